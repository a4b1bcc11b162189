// The hash table, the reference count and the descriptor-safe wrappers.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/state.h"
#include "core/atom.h"
#include "core/compat.h"
#include "core/global.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"

namespace {

// Logging needs a worker-table slot and, to be read back, the log ring.
class LoggingEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (MAXTHREADS == 0) options_reset();
        threads_init();
        if (global == NULL) process_state_create();
    }
};
const auto* const logging_environment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// The messages (the text after the category word) of the lines logged while
// `action` runs, oldest first.
std::vector<std::string> lines_logged_by(const std::function<void()>& action) {
    logbuffer_clear(global->logbuffer);
    action();
    std::vector<std::string> lines;
    pthread_rwlock_rdlock(&global->logbuffer->lock);
    for (LOGBUFFER_LIST* entry = global->logbuffer->tail; entry != NULL; entry = entry->prev) {
        std::string line = entry->line;
        size_t id_end = line.find("] ");
        lines.push_back(id_end == std::string::npos ? line : line.substr(id_end + 2));
    }
    pthread_rwlock_unlock(&global->logbuffer->lock);
    return lines;
}

char* heap_value(const char* text) { return strdup(text); }

// ---------------------------------------------------------------------------
// Hash table

struct KeyCase {
    std::string key;
    int size;
    int expected;
};

TEST(HashTable, KeyIndices) {
    const KeyCase cases[] = {
        {"a", 16, 1},                              // 20 x 97 + 8111 + 24 + 6 = 10081
        {"A", 16, 7},                              // case gives another index
        {"", 16, 0},
        {"", 1, 0},
        {"\xe9", 8111, 7643},                      // 0xE9 counts as -23
        {"\xe9", 16, 11},
        {"ab", 8111, 3960},
        {std::string(500000, 'a'), 8111, 2028},   // the sum wraps at 2^32
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(hash_key(c.size, c.key.c_str()), c.expected) << c.key.substr(0, 8) << " size " << c.size;
}

TEST(HashTable, InsertAndSearch) {
    HASH_TABLE* table = hash_create(16);
    HASH_LIST* entry = hash_insert(table, "example.org", heap_value("one"));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->key, "example.org");
    EXPECT_STREQ(static_cast<char*>(entry->value), "one");
    EXPECT_EQ(entry->time, 0);
    EXPECT_EQ(hash_search(table, "example.org"), entry);
    EXPECT_EQ(hash_search(table, "example.com"), nullptr);
    EXPECT_EQ(hash_search(table, NULL), nullptr);
    hash_destroy(table);
}

TEST(HashTable, KeyCaseMattersOnlyThroughTheBucket) {
    HASH_TABLE* spread = hash_create(16);
    hash_insert(spread, "a", heap_value("x"));
    EXPECT_EQ(hash_search(spread, "A"), nullptr);  // bucket 7, stored in bucket 1
    hash_destroy(spread);

    HASH_TABLE* single = hash_create(1);
    HASH_LIST* entry = hash_insert(single, "Key", heap_value("x"));
    EXPECT_EQ(hash_search(single, "KEY"), entry);
    EXPECT_EQ(hash_insert(single, "kEy", heap_value("y")), entry);
    hash_destroy(single);
}

TEST(HashTable, InsertingTwiceKeepsTheFirstValue) {
    HASH_TABLE* table = hash_create(16);
    HASH_LIST* first = hash_insert(table, "key", heap_value("first"));
    first->time = 42;
    // The second value is freed by the table; the leak checker would see it otherwise.
    HASH_LIST* second = hash_insert(table, "key", heap_value("second"));
    EXPECT_EQ(second, first);
    EXPECT_STREQ(static_cast<char*>(first->value), "first");
    EXPECT_EQ(first->time, 42);
    EXPECT_EQ(first->next, nullptr);
    hash_destroy(table);
}

TEST(HashTable, NullKeyIsRefusedAndItsValueFreed) {
    HASH_TABLE* table = hash_create(16);
    EXPECT_EQ(hash_insert(table, NULL, heap_value("orphan")), nullptr);
    hash_purge(table, NULL);
    hash_destroy(table);
}

std::vector<std::string> chain_keys(HASH_TABLE* table, int bucket) {
    std::vector<std::string> keys;
    for (HASH_LIST* entry = table->buckets[bucket]; entry != NULL; entry = entry->next) keys.push_back(entry->key);
    return keys;
}

TEST(HashTable, NewEntriesGoToTheEndOfTheChain) {
    HASH_TABLE* table = hash_create(1);
    for (const char* key : {"k1", "k2", "k3"}) hash_insert(table, key, heap_value(key));
    EXPECT_EQ(chain_keys(table, 0), (std::vector<std::string>{"k1", "k2", "k3"}));
    hash_destroy(table);
}

TEST(HashTable, PurgeUnlinksOnlyTheGivenKey) {
    HASH_TABLE* table = hash_create(1);
    for (const char* key : {"k1", "k2", "k3"}) hash_insert(table, key, heap_value(key));
    hash_purge(table, "missing");
    EXPECT_EQ(chain_keys(table, 0), (std::vector<std::string>{"k1", "k2", "k3"}));
    hash_purge(table, "K2");
    EXPECT_EQ(chain_keys(table, 0), (std::vector<std::string>{"k1", "k3"}));
    hash_purge(table, "k1");
    hash_purge(table, "k3");
    EXPECT_EQ(table->buckets[0], nullptr);
    hash_purge(table, "k3");
    hash_destroy(table);
}

// Expiry works on the epoch clock, so the time zone must not matter.
class HashExpiry : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        had_tz = old != NULL;
        if (had_tz) saved_tz = old;
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz) setenv("TZ", saved_tz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_tz = false;
    std::string saved_tz;
};

TEST_P(HashExpiry, RemovesEntriesStampedAtLeastTheAgeAgo) {
    // Retried when the clock ticks between stamping and expiring, which would
    // move the boundary by a second.
    for (int attempt = 0; attempt < 5; attempt++) {
        HASH_TABLE* table = hash_create(16);
        time_t now = time(NULL);
        const std::pair<const char*, time_t> stamps[] = {
            {"never-stamped", 0},   {"older", now - 7200}, {"exactly-the-age", now - 3600},
            {"just-younger", now - 3599}, {"now", now},   {"future", now + 60},
        };
        for (const auto& stamp : stamps) hash_insert(table, stamp.first, heap_value("v"))->time = stamp.second;
        int removed = hash_expire(table, 3600);
        bool clock_ticked = time(NULL) != now;
        if (!clock_ticked) {
            EXPECT_EQ(removed, 3);
            for (const char* gone : {"never-stamped", "older", "exactly-the-age"})
                EXPECT_EQ(hash_search(table, gone), nullptr) << gone;
            for (const char* kept : {"just-younger", "now", "future"})
                EXPECT_NE(hash_search(table, kept), nullptr) << kept;
            EXPECT_EQ(hash_expire(table, 3600), 0);
        }
        hash_destroy(table);
        if (!clock_ticked) return;
    }
    FAIL() << "the clock ticked during every attempt";
}

INSTANTIATE_TEST_SUITE_P(TimeZones, HashExpiry, ::testing::Values("UTC", "Pacific/Chatham", "America/St_Johns"));

TEST(HashTableDeathTest, NullTableIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hash_search(NULL, "a"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(hash_expire(NULL, 1), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Reference count

struct Shared : public Atom {
    explicit Shared(int* destroyed) : destroyed(destroyed) {}
    ~Shared() { (*destroyed)++; }
    int* destroyed;
};

// The owners' release pattern: the last reference destroys under atomlock.
void release(Shared* shared) {
    pthread_mutex_lock(&atomlock);
    if (shared->Delete()) delete shared;
    pthread_mutex_unlock(&atomlock);
}

TEST(Atom, LastReleaseDestroys) {
    int destroyed = 0;
    Shared* shared = new Shared(&destroyed);
    EXPECT_EQ(shared->count, 1);
    pthread_mutex_lock(&atomlock);
    EXPECT_EQ(shared->New(), shared);
    pthread_mutex_unlock(&atomlock);
    EXPECT_EQ(shared->count, 2);
    release(shared);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(shared->count, 1);
    release(shared);
    EXPECT_EQ(destroyed, 1);
}

TEST(AtomDeathTest, DestroyingAReferencedObjectIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({ Atom atom; }, ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------
// Descriptor-safe wrappers

bool close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A listening loopback socket with one connection waiting to be accepted.
struct PendingConnection {
    int listener = -1;
    int client = -1;

    PendingConnection() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(client);
            client = -1;
        }
    }
    ~PendingConnection() {
        if (client >= 0) close(client);
        if (listener >= 0) close(listener);
    }
    bool ready() const { return client >= 0; }
};

TEST(DescriptorWrappers, EveryDescriptorIsCloseOnExec) {
    int fd = s_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd)) << "s_open";
    close(fd);

    fd = s_open64("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd)) << "s_open64";
    close(fd);

    FILE* file = s_fopen("/dev/null", "r");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(close_on_exec(fileno(file))) << "s_fopen";
    fclose(file);

    DIR* directory = s_opendir("/");
    ASSERT_NE(directory, nullptr);
    EXPECT_TRUE(close_on_exec(dirfd(directory))) << "s_opendir";
    closedir(directory);

    fd = s_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd)) << "s_socket";
    close(fd);

    PendingConnection pending;
    ASSERT_TRUE(pending.ready());
    fd = s_accept(pending.listener, NULL, NULL);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd)) << "s_accept";
    close(fd);
}

// What a forked child found wrong; empty when all held.
class ChildReport {
public:
    void check(bool held, const std::string& what) {
        if (!held) failures += what + "\n";
    }
    std::string failures;
};

// Runs `scenario` in a forked child, so that its lowered descriptor limit and
// its release handler never reach the test process; returns its failures.
std::string run_in_child(const std::function<void(ChildReport&)>& scenario) {
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) return "pipe failed";
    fflush(NULL);
    pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(report_pipe[0]);
        ChildReport report;
        scenario(report);
        ssize_t written = write(report_pipe[1], report.failures.data(), report.failures.size());
        _exit(written == static_cast<ssize_t>(report.failures.size()) ? 0 : 2);
    }
    close(report_pipe[1]);
    std::string failures;
    char block[512];
    ssize_t got;
    while ((got = read(report_pipe[0], block, sizeof(block))) > 0) failures.append(block, got);
    close(report_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += "child did not finish cleanly\n";
    return failures;
}

// The child's descriptors: a table filled up to a lowered limit, and a
// release handler that gives back as many as it is told to.
std::vector<int> filler;
int release_budget = 0;
int release_calls = 0;

void release_filler() {
    release_calls++;
    for (; release_budget > 0 && !filler.empty(); release_budget--) {
        close(filler.back());
        filler.pop_back();
    }
}

// Lowers the soft descriptor limit a little above the highest open descriptor.
bool lower_descriptor_limit() {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = atoi(entry.path().filename().c_str());
        if (fd > highest) highest = fd;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = highest + 16;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Opens descriptors until the process runs out of them.
bool fill_descriptor_table() {
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == EMFILE;
        filler.push_back(fd);
    }
}

// Prepares a child for the exhaustion scenarios.
bool prepare_exhaustion(ChildReport& report) {
    putlog(LOG_DEBUG, "loads the time zone before the table is full");
    fd_failure_register(release_filler);
    bool ready = lower_descriptor_limit();
    report.check(ready, "could not lower RLIMIT_NOFILE");
    return ready;
}

const char* const RELEASE_LINE = "error: failure opening file descriptor, attempting to free resources";
const std::string TOO_MANY = std::to_string(EMFILE) + ":" + strerror(EMFILE);

struct RetryCase {
    const char* name;
    std::function<int()> call;  // the new descriptor or -1
};

std::vector<RetryCase> retry_cases(int listener) {
    return {
        {"s_open", [] { return s_open("/dev/null", O_RDONLY); }},
        {"s_open64", [] { return s_open64("/dev/null", O_RDONLY); }},
        {"s_fopen",
         [] {
             FILE* file = s_fopen("/dev/null", "r");
             return file != NULL ? fileno(file) : -1;  // left open: the child exits
         }},
        {"s_opendir",
         [] {
             DIR* directory = s_opendir("/");
             return directory != NULL ? dirfd(directory) : -1;
         }},
        {"s_socket", [] { return s_socket(AF_INET, SOCK_STREAM, 0); }},
        {"s_accept", [listener] { return s_accept(listener, NULL, NULL); }},
    };
}

TEST(DescriptorWrappers, FreeDescriptorsAndRetryOnceWhenTheTableIsFull) {
    std::string failures = run_in_child([](ChildReport& report) {
        PendingConnection pending;
        report.check(pending.ready(), "no pending loopback connection");
        if (!pending.ready() || !prepare_exhaustion(report)) return;
        for (const RetryCase& c : retry_cases(pending.listener)) {
            std::string name = c.name;
            report.check(fill_descriptor_table(), name + ": table not filled");
            release_budget = 2;
            int calls_before = release_calls;
            int fd = -1;
            std::vector<std::string> lines = lines_logged_by([&] { fd = c.call(); });
            report.check(fd >= 0, name + ": retry failed");
            report.check(fd < 0 || close_on_exec(fd), name + ": not close-on-exec");
            report.check(release_calls == calls_before + 1, name + ": release handler not run once");
            std::vector<std::string> expected = {RELEASE_LINE};
            if (name == "s_accept")
                expected.insert(expected.begin(), "error: [system: accept:" + TOO_MANY +
                                                      "], in s_accept, unable to connect on a socket");
            report.check(lines == expected, name + ": logged " + std::to_string(lines.size()) + " unexpected lines");
        }
    });
    EXPECT_EQ(failures, "");
}

TEST(DescriptorWrappers, ReportAFailedRetry) {
    std::string failures = run_in_child([](ChildReport& report) {
        PendingConnection pending;
        report.check(pending.ready(), "no pending loopback connection");
        if (!pending.ready() || !prepare_exhaustion(report)) return;
        const std::string accept_line = "error: [system: accept:" + TOO_MANY + "], in s_accept, unable to connect on a socket";
        const std::pair<const char*, std::vector<std::string>> expected_lines[] = {
            {"s_open", {RELEASE_LINE, "error: [system: open:" + TOO_MANY + "], in s_open, failed to open file /dev/null"}},
            {"s_open64",
             {RELEASE_LINE, "error: [system: open64:" + TOO_MANY + "], in s_open64, failed to open file /dev/null"}},
            {"s_fopen", {RELEASE_LINE, "error: [system: fopen:" + TOO_MANY + "], in s_fopen, unable to open file"}},
            {"s_opendir",
             {RELEASE_LINE, "error: [system: opendir:" + TOO_MANY + "], in s_opendir, unable to open directory"}},
            {"s_socket", {RELEASE_LINE, "error: [system: socket:" + TOO_MANY + "], in s_socket unable to create socket"}},
            {"s_accept", {accept_line, RELEASE_LINE, accept_line}},
        };
        report.check(fill_descriptor_table(), "table not filled");
        release_budget = 0;
        int index = 0;
        for (const RetryCase& c : retry_cases(pending.listener)) {
            std::string name = c.name;
            int calls_before = release_calls;
            int fd = 0, error = 0;
            std::vector<std::string> lines = lines_logged_by([&] {
                fd = c.call();
                error = errno;
            });
            report.check(fd < 0 && error == EMFILE, name + ": did not fail with EMFILE");
            report.check(release_calls == calls_before + 1, name + ": release handler not run once");
            report.check(lines == expected_lines[index].second, name + ": unexpected lines");
            index++;
        }
    });
    EXPECT_EQ(failures, "");
}

TEST(DescriptorWrappers, OtherFailuresLogNothingAndFreeNothing) {
    std::string failures = run_in_child([](ChildReport& report) {
        fd_failure_register(release_filler);
        int fd = 0, error = 0;
        std::vector<std::string> lines = lines_logged_by([&] {
            fd = s_open("/nonexistent/file", O_RDONLY);
            error = errno;
        });
        report.check(fd == -1 && error == ENOENT, "s_open did not fail with ENOENT");
        report.check(lines.empty(), "s_open logged");

        const std::pair<const char*, std::function<bool()>> missing[] = {
            {"s_open64", [] { return s_open64("/nonexistent/file", O_RDONLY) < 0; }},
            {"s_fopen", [] { return s_fopen("/nonexistent/file", "r") == NULL; }},
            {"s_opendir", [] { return s_opendir("/nonexistent/dir") == NULL; }},
            {"s_socket", [] { return s_socket(-1, SOCK_STREAM, 0) < 0; }},
        };
        for (const auto& call : missing) {
            bool failed = false;
            lines = lines_logged_by([&] { failed = call.second(); });
            report.check(failed, std::string(call.first) + " did not fail");
            report.check(lines.empty(), std::string(call.first) + " logged");
        }

        // accept stays silent only for a descriptor that is no socket.
        int not_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
        lines = lines_logged_by([&] { s_accept(not_socket, NULL, NULL); });
        report.check(lines.empty(), "s_accept logged ENOTSOCK");
        close(not_socket);

        int unbound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        lines = lines_logged_by([&] { s_accept(unbound, NULL, NULL); });
        std::string expected = "error: [system: accept:" + std::to_string(EINVAL) + ":" + strerror(EINVAL) +
                               "], in s_accept, unable to connect on a socket";
        report.check(lines == std::vector<std::string>{expected}, "s_accept did not log EINVAL once");
        close(unbound);

        report.check(release_calls == 0, "release handler ran");
    });
    EXPECT_EQ(failures, "");
}

// ---------------------------------------------------------------------------
// Recursive directories

class RecursiveDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdirXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    static bool is_directory(const std::string& path) {
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    std::string base;
};

TEST_F(RecursiveDirectory, CreatesEveryLevel) {
    std::string path = base + "/a/b/c";
    EXPECT_EQ(create_recursive_directory(path.c_str()), 1);
    for (const char* level : {"/a", "/a/b", "/a/b/c"}) EXPECT_TRUE(is_directory(base + level)) << level;
    EXPECT_EQ(create_recursive_directory(path.c_str()), 1);
}

TEST_F(RecursiveDirectory, PathsAreTakenAsAbsolute) {
    std::string relative = base.substr(1) + "//x/y/";
    EXPECT_EQ(create_recursive_directory(relative.c_str()), 1);
    EXPECT_TRUE(is_directory(base + "/x/y"));
}

TEST_F(RecursiveDirectory, AFileInTheWayFails) {
    std::string file = base + "/file";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string expected_error = std::to_string(ENOTDIR) + ":" + strerror(ENOTDIR);
    for (const std::string& path : {file + "/sub", file}) {
        int result = 0;
        std::vector<std::string> lines = lines_logged_by([&] { result = create_recursive_directory(path.c_str()); });
        EXPECT_EQ(result, -1) << path;
        EXPECT_EQ(lines, std::vector<std::string>{"error: [system: mkdir:" + expected_error +
                                                  "], in create_recursive_directory, failed to create directory " +
                                                  path})
            << path;
    }
}

TEST_F(RecursiveDirectory, PathsLongerThan255CharactersAreRefused) {
    std::string path = base + "/" + std::string(255, 'd');
    EXPECT_EQ(create_recursive_directory(path.c_str()), -1);
    EXPECT_FALSE(is_directory(path));
}

}  // namespace
