#include "core/log_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

std::atomic<bool> batching{false};
// Set at exit: from then on lines go straight to their files, and the files'
// memory is left to the end of the process.
std::atomic<bool> exiting{false};

void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// Renames unless `to` exists; returns 0 or the error number.
int rename_without_replacing(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the no-replace flag: test, then rename.
    if (access(to, F_OK) == 0) return EEXIST;
    return rename(from, to) == 0 ? 0 : errno;
}

// Two rotations within one second would give the same name: the later one
// takes the first free name with a numeric suffix instead of overwriting.
void rename_to_free_name(const char* from, const char* to) {
    if (rename_without_replacing(from, to) != EEXIST) return;
    char candidate[1100];
    for (int suffix = 1; suffix < 1000; suffix++) {
        snprintf(candidate, sizeof(candidate), "%s.%d", to, suffix);
        if (rename_without_replacing(from, candidate) != EEXIST) return;
    }
}

}  // namespace

// Every file that has had a line, and the thread that flushes them.
class LogWriterRegistry {
public:
    static LogWriterRegistry& instance() {
        // Never destroyed: files may be written until the very end.
        static LogWriterRegistry* registry = new LogWriterRegistry();
        return *registry;
    }

    void enroll(LogFileWriter* writer) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (writer->registered_) return;
        writer->next_ = head_;
        head_ = writer;
        writer->registered_ = true;
        if (!hooks_installed_) {
            hooks_installed_ = true;
            atexit(at_exit);
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        }
    }

    void withdraw(LogFileWriter* writer) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (LogFileWriter** link = &head_; *link != nullptr; link = &(*link)->next_) {
            if (*link == writer) {
                *link = writer->next_;
                break;
            }
        }
        writer->registered_ = false;
    }

    void flush_all() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (LogFileWriter* writer = head_; writer != nullptr; writer = writer->next_) writer->flush();
    }

    // Cheap once the flusher runs: every batched line asks.
    void ensure_flusher() {
        if (!flusher_running_.load(std::memory_order_acquire)) start_flusher();
    }

    void start_flusher() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (flusher_running_ || exiting.load()) return;
        flusher_running_ = true;
        stop_ = false;
        flusher_ = std::thread([this] { flush_periodically(); });
    }

private:
    void flush_periodically() {
        pthread_setname_np(pthread_self(), "log flusher");
        std::unique_lock<std::mutex> hold(tick_mutex_);
        while (!stop_) {
            tick_.wait_for(hold, std::chrono::milliseconds(FLUSH_INTERVAL_MS));
            hold.unlock();
            flush_all();
            hold.lock();
        }
    }

    void stop_flusher() {
        std::thread flusher;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!flusher_running_) return;
            flusher_running_ = false;
            flusher = std::move(flusher_);
        }
        {
            std::lock_guard<std::mutex> hold(tick_mutex_);
            stop_ = true;
        }
        tick_.notify_all();
        flusher.join();
    }

    static void at_exit() {
        exiting = true;
        instance().stop_flusher();
        instance().flush_all();
    }

    // A forked child must find every lock free and no lines of the parent's.
    static void before_fork() {
        LogWriterRegistry& registry = instance();
        registry.mutex_.lock();
        for (LogFileWriter* writer = registry.head_; writer != nullptr; writer = writer->next_) {
            writer->file_mutex_.lock();
            writer->buffer_lock_.lock();
        }
    }

    static void unlock_after_fork(bool child) {
        LogWriterRegistry& registry = instance();
        for (LogFileWriter* writer = registry.head_; writer != nullptr; writer = writer->next_) {
            if (child) writer->forget_buffered();
            writer->buffer_lock_.unlock();
            writer->file_mutex_.unlock();
        }
        if (child) {
            // The flusher stayed in the parent. A child of a threaded process
            // may only do what is safe after fork until it execs or ends, and
            // starting a flusher of its own is not, so its lines go out at once.
            new (&registry.flusher_) std::thread();
            registry.flusher_running_ = false;
            batching = false;
        }
        registry.mutex_.unlock();
    }

    static void after_fork_in_parent() { unlock_after_fork(false); }
    static void after_fork_in_child() { unlock_after_fork(true); }

    std::mutex mutex_;  // the list and the flusher's state
    LogFileWriter* head_ = nullptr;
    bool hooks_installed_ = false;
    std::atomic<bool> flusher_running_{false};
    std::thread flusher_;
    std::mutex tick_mutex_;
    std::condition_variable tick_;
    bool stop_ = false;
};

LogFileWriter::~LogFileWriter() {
    close();
    if (registered_.load()) LogWriterRegistry::instance().withdraw(this);
    // At exit other threads may still log through a static file.
    if (!exiting.load()) release_buffers();
}

void LogFileWriter::release_buffers() {
    std::lock_guard<std::mutex> file(file_mutex_);
    std::lock_guard<SpinLock> buffer(buffer_lock_);
    free(active_);
    free(spare_);
    active_ = spare_ = nullptr;
    active_used_ = 0;
}

bool LogFileWriter::ensure_buffers() {
    if (active_ != nullptr) return true;
    active_ = static_cast<char*>(malloc(CAPACITY));
    spare_ = static_cast<char*>(malloc(CAPACITY));
    if (active_ != nullptr && spare_ != nullptr) return true;
    free(active_);
    free(spare_);
    active_ = spare_ = nullptr;
    return false;
}

void LogFileWriter::append(const char* data, size_t length) {
    if (path_[0] == '\0' || length == 0) return;
    if (!registered_.load(std::memory_order_acquire)) LogWriterRegistry::instance().enroll(this);
    bool batch = batching.load(std::memory_order_relaxed) && !exiting.load(std::memory_order_relaxed);
    if (batch) LogWriterRegistry::instance().ensure_flusher();
    for (;;) {
        std::unique_lock<SpinLock> hold(buffer_lock_);
        if (!ensure_buffers() || length > CAPACITY) {
            hold.unlock();
            append_oversized(data, length);
            return;
        }
        bool marks = rotation_requested_ && logically_open_;
        bool fits = length <= CAPACITY - active_used_ && (!marks || marker_count_ < MAX_MARKERS);
        if (fits) {
            if (marks) {
                markers_[marker_count_++] = {active_used_, time(NULL)};
                rotation_requested_ = false;
            }
            memcpy(active_ + active_used_, data, length);
            active_used_ += length;
            logically_open_ = true;
            hold.unlock();
            if (!batch) flush();
            return;
        }
        // A full buffer is written at once; the line goes into the next one.
        hold.unlock();
        flush();
    }
}

void LogFileWriter::append_oversized(const char* data, size_t length) {
    std::lock_guard<std::mutex> file(file_mutex_);
    Batch batch;
    {
        std::lock_guard<SpinLock> hold(buffer_lock_);
        batch = take_batch();
        if (rotation_requested_ && logically_open_ && batch.marker_count < MAX_MARKERS) {
            batch.markers[batch.marker_count++] = {batch.used, time(NULL)};
            rotation_requested_ = false;
        }
        logically_open_ = true;
    }
    write_batch(batch);
    write_to_file(data, length);
}

LogFileWriter::Batch LogFileWriter::take_batch() {
    Batch batch;
    batch.used = active_used_;
    batch.marker_count = marker_count_;
    memcpy(batch.markers, markers_, sizeof(markers_));
    marker_count_ = 0;
    active_used_ = 0;
    // The full buffer becomes the spare, written outside the buffer lock.
    char* full = active_;
    active_ = spare_;
    spare_ = full;
    batch.data = full;
    return batch;
}

void LogFileWriter::flush() {
    std::lock_guard<std::mutex> file(file_mutex_);
    Batch batch;
    {
        std::lock_guard<SpinLock> hold(buffer_lock_);
        if (active_used_ == 0 && marker_count_ == 0) return;
        batch = take_batch();
    }
    write_batch(batch);
}

void LogFileWriter::write_batch(const Batch& batch) {
    size_t from = 0;
    for (int i = 0; i < batch.marker_count; i++) {
        write_to_file(batch.data + from, batch.markers[i].offset - from);
        rotate(batch.markers[i].when);
        from = batch.markers[i].offset;
    }
    write_to_file(batch.data + from, batch.used - from);
}

bool LogFileWriter::open_file() {
    int fd = open(path_, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    if (legend_ != nullptr && lseek(fd, 0, SEEK_END) == 0) write_all(fd, legend_, strlen(legend_));
    fd_ = fd;
    return true;
}

void LogFileWriter::write_to_file(const char* data, size_t length) {
    if (length == 0) return;
    // A file that cannot be opened drops the lines; the next ones try again.
    if (fd_ < 0 && !open_file()) return;
    write_all(fd_, data, length);
}

void LogFileWriter::rotate(time_t when) {
    int fd = fd_;
    if (fd < 0) return;
    log_rotate_file(path_, &fd, when);
    fd_ = fd;
}

void LogFileWriter::request_rotation() {
    std::lock_guard<SpinLock> hold(buffer_lock_);
    rotation_requested_ = true;
}

void LogFileWriter::close() {
    flush();
    std::lock_guard<std::mutex> file(file_mutex_);
    {
        std::lock_guard<SpinLock> hold(buffer_lock_);
        rotation_requested_ = false;
        logically_open_ = false;
    }
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void LogFileWriter::forget_buffered() {
    active_used_ = 0;
    marker_count_ = 0;
}

int LogFileWriter::emergency_descriptor() {
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0 && path_[0] != '\0') fd = open(path_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    // Best effort, without the lock another thread may hold for ever now.
    const char* buffered = active_;
    size_t used = active_used_.load(std::memory_order_relaxed);
    if (fd >= 0 && buffered != nullptr && used <= CAPACITY) write_all(fd, buffered, used);
    return fd;
}

void log_writers_set_batching(bool on) {
    batching = on;
    if (!on) log_writers_flush_all();
}

bool log_writers_batching() { return batching.load(); }

void log_writers_flush_all() { LogWriterRegistry::instance().flush_all(); }

bool log_rotate_file(const char* path, int* fd, time_t when) {
    if (*fd >= 0) fsync(*fd);
    const char* slash = strrchr(path, '/');
    if (slash == NULL) return false;
    char stamp[32];
    struct tm tm;
    localtime_r(&when, &tm);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
    char rotated[1024];
    int written = snprintf(rotated, sizeof(rotated), "%.*s/%s-%s", static_cast<int>(slash - path), path, stamp, slash + 1);
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
    if (written > 0 && static_cast<size_t>(written) < sizeof(rotated)) rename_to_free_name(path, rotated);
    return true;
}
