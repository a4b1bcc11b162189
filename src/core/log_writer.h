#pragma once
// The writer behind the diagnostic log and the two access logs. A line is
// copied into a buffer in memory, with no system call; a flusher thread
// writes each file's buffer at least every FLUSH_INTERVAL_MS, and a buffer
// that fills up is written at once by the writer whose line did not fit, so
// memory stays bounded. Lines keep their order. Nothing is lost on a clean
// stop: exit() and SIGTERM flush every file, and a crash report writes what
// is buffered before its own words.
//
// Rotation keeps its meaning: a request rotates the file at the first line
// written after it. That line marks the place in the buffer; what was
// buffered before goes to the old file, then the file is moved aside.
//
// Batching is off until the daemon turns it on (it does when detached): in
// the foreground every line is printed to standard output as it is made, and
// the files keep step with it, one write per line.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>

#include "core/flow_waiter.h"

constexpr int FLUSH_INTERVAL_MS = 500;

class LogFileWriter {
public:
    // `path` is read at every open: it is an option buffer, empty for no file.
    // `legend`, when given, starts every new or empty file.
    constexpr LogFileWriter(const char* path, const char* legend) : path_(path), legend_(legend) {}
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    void append(const char* data, size_t length);
    // Rotates the file at the next line; a request made while the file is
    // closed waits for the line after the one that opens it.
    void request_rotation();
    // Writes what is buffered.
    void flush();
    // Flushes and closes; the next line opens the file again.
    void close();

    // For a crash handler: writes what is buffered, without a lock, and
    // returns the file's descriptor (opening it if need be), or -1.
    int emergency_descriptor();

    // Size of each of the two buffers a file has.
    static constexpr size_t CAPACITY = 64 * 1024;

private:
    static constexpr int MAX_MARKERS = 8;
    struct Marker {
        size_t offset;  // the rotation comes before this byte of the buffer
        time_t when;    // the time of the line that asked for it
    };
    struct Batch {
        const char* data;
        size_t used;
        Marker markers[MAX_MARKERS];
        int marker_count;
    };
    friend class LogWriterRegistry;

    bool ensure_buffers();
    // Under buffer_lock_: takes the buffered lines for writing.
    Batch take_batch();
    // Under file_mutex_.
    void write_batch(const Batch& batch);
    void write_to_file(const char* data, size_t length);
    void rotate(time_t when);
    bool open_file();
    // A line larger than a buffer goes to the file directly, in order.
    void append_oversized(const char* data, size_t length);
    // For a forked child: the parent writes what was buffered.
    void forget_buffered();
    void release_buffers();

    const char* const path_;
    const char* const legend_;
    std::mutex file_mutex_;    // the descriptor, the spare buffer, rotations
    // What follows. Every line of every loop takes it for one copy, so it
    // spins instead of sleeping; nothing under it waits or writes to a file.
    SpinLock buffer_lock_;
    char* active_ = nullptr;
    char* spare_ = nullptr;
    std::atomic<size_t> active_used_{0};
    Marker markers_[MAX_MARKERS] = {};
    int marker_count_ = 0;
    bool rotation_requested_ = false;
    // Open once every line queued so far is written.
    bool logically_open_ = false;
    std::atomic<int> fd_{-1};
    // Link of the list of files the flusher writes.
    LogFileWriter* next_ = nullptr;
    std::atomic<bool> registered_{false};
};

// On: lines wait in the buffers (a detached daemon). Off: each is written at
// once (the default, and the foreground).
void log_writers_set_batching(bool on);
bool log_writers_batching();
// Writes the buffers of every file (SIGTERM, exit, tests).
void log_writers_flush_all();

// Renames an open log file to "<dir>/<YYYYmmddHHMMSS>-<name>" after syncing
// it, closing *fd; when that name is taken, ".1", ".2"... is appended to it.
// Returns false (and leaves the file open) for a path without "/".
bool log_rotate_file(const char* path, int* fd, time_t when);
