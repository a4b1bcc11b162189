// The batching writer of the log files: lines wait in memory, reach the file
// within a second in order, and none is lost at a flush, a rotation, exit,
// SIGTERM or a crash.
#include "core/log_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/flow_runtime.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/signals.h"
#include "test_support.h"

namespace {

// Batching on for the test's scope, as in a detached daemon.
class Batching {
public:
    Batching() { log_writers_set_batching(true); }
    ~Batching() { log_writers_set_batching(false); }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

std::vector<std::string> rotated_files(const ScratchDir& dir, const std::string& name) {
    std::vector<std::string> found;
    std::regex pattern("[0-9]{14}-" + name + "(\\.[0-9]+)?");
    for (const std::string& entry : dir.entries())
        if (std::regex_match(entry, pattern)) found.push_back(dir.file(entry));
    return found;
}

TEST(LogWriterTest, LinesWaitInMemoryAndReachTheFileWithinASecond) {
    Batching batching;
    ScratchDir dir;
    // A flush of the flusher may fall between the line and the look; one of
    // a few tries finds the line still in memory.
    bool seen_waiting = false;
    for (int attempt = 0; attempt < 5 && !seen_waiting; attempt++) {
        std::string path = dir.file("try" + std::to_string(attempt) + ".log");
        LogFileWriter writer(path.c_str(), nullptr);
        writer.append("one\n", 4);
        seen_waiting = read_file(path).empty();
        auto start = std::chrono::steady_clock::now();
        while (read_file(path) != "one\n" && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ("one\n", read_file(path));
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
        writer.close();
    }
    EXPECT_TRUE(seen_waiting) << "every line was written at once";
}

TEST(LogWriterTest, WithoutBatchingEachLineIsWrittenAtOnce) {
    ScratchDir dir;
    std::string path = dir.file("direct.log");
    LogFileWriter writer(path.c_str(), nullptr);
    writer.append("now\n", 4);
    EXPECT_EQ("now\n", read_file(path));
    writer.close();
}

TEST(LogWriterTest, ConcurrentLinesKeepTheirOrderAndNoneIsLostOrTorn) {
    Batching batching;
    ScratchDir dir;
    std::string path = dir.file("many.log");
    LogFileWriter writer(path.c_str(), "#legend\n");
    constexpr int THREADS = 8;
    constexpr int LINES = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; i++) {
                std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                writer.append(line.data(), line.size());
            }
        });
    for (std::thread& thread : threads) thread.join();
    writer.flush();
    std::vector<std::string> lines = split_lines(read_file(path));
    ASSERT_EQ(static_cast<size_t>(THREADS * LINES + 1), lines.size());
    EXPECT_EQ("#legend", lines[0]);
    std::vector<int> next(THREADS, 0);
    const std::regex shape("thread ([0-9]+) line ([0-9]+)");
    for (size_t i = 1; i < lines.size(); i++) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        int t = std::stoi(match[1]);
        EXPECT_EQ(next[t]++, std::stoi(match[2]));
    }
    writer.close();
}

// Memory stays bounded: a full buffer goes out at once, not at the next tick.
TEST(LogWriterTest, AFullBufferIsWrittenAtOnce) {
    Batching batching;
    ScratchDir dir;
    std::string path = dir.file("full.log");
    LogFileWriter writer(path.c_str(), nullptr);
    std::string line(1000, 'x');
    line.back() = '\n';
    size_t total = 0;
    while (total < 3 * LogFileWriter::CAPACITY) {
        writer.append(line.data(), line.size());
        total += line.size();
    }
    EXPECT_GE(read_file(path).size(), total - LogFileWriter::CAPACITY);
    writer.flush();
    EXPECT_EQ(total, read_file(path).size());
    writer.close();
}

TEST(LogWriterTest, ALineLargerThanABufferKeepsItsPlace) {
    Batching batching;
    ScratchDir dir;
    std::string path = dir.file("large.log");
    LogFileWriter writer(path.c_str(), nullptr);
    std::string large(3 * LogFileWriter::CAPACITY, 'L');
    writer.append("before\n", 7);
    writer.append(large.data(), large.size());
    writer.append("after\n", 6);
    writer.flush();
    EXPECT_EQ("before\n" + large + "after\n", read_file(path));
    writer.close();
}

// The first line after a request rotates the file; what was buffered before
// the request goes to the old file.
TEST(LogWriterTest, RotationSplitsTheBufferWhereItWasAskedFor) {
    Batching batching;
    for (const std::string& zone : test_time_zones()) {
        ScopedTimeZone tz(zone);
        ScratchDir dir;
        std::string path = dir.file("access.log");
        LogFileWriter writer(path.c_str(), "#legend\n");
        for (int i = 0; i < 4; i++) {
            std::string line = "\nline " + std::to_string(i);
            writer.append(line.data(), line.size());
            writer.request_rotation();
        }
        writer.append("\nlast", 5);
        writer.flush();
        std::vector<std::string> rotated = rotated_files(dir, "access\\.log");
        ASSERT_EQ(4u, rotated.size()) << zone;
        std::string all;
        for (const std::string& name : rotated) {
            std::string text = read_file(name);
            EXPECT_EQ(0u, text.rfind("#legend\n", 0)) << name;
            all += text;
        }
        for (int i = 0; i < 4; i++) EXPECT_NE(std::string::npos, all.find("\nline " + std::to_string(i)));
        EXPECT_EQ("#legend\n\nlast", read_file(path)) << zone;
        writer.close();
    }
}

TEST(LogWriterTest, ARequestWhileClosedWaitsForTheLineAfterTheOpeningOne) {
    Batching batching;
    ScratchDir dir;
    std::string path = dir.file("access.log");
    LogFileWriter writer(path.c_str(), "#legend\n");
    writer.request_rotation();
    writer.append("\nopens", 6);
    writer.flush();
    EXPECT_TRUE(rotated_files(dir, "access\\.log").empty());
    writer.append("\nrotates", 8);
    writer.flush();
    EXPECT_EQ(1u, rotated_files(dir, "access\\.log").size());
    EXPECT_EQ("#legend\n\nrotates", read_file(path));
    writer.close();
}

// The daemon's diagnostic log, batched: what was logged reaches the file
// at a flush, and a rotation request splits it.
TEST(LogWriterTest, TheDiagnosticLogBatchesAndRotates) {
    Batching batching;
    ScratchDir dir;
    std::string path = dir.file("diag.log");
    s_strncpy(logfile, path.c_str(), sizeof(logfile));
    putlog(LOG_ERROR, "first");
    putlog(LOG_ERROR, "second");
    log_request_rotation();
    putlog(LOG_ERROR, "third");
    log_flush();
    std::string current = read_file(path);
    std::vector<std::string> rotated = rotated_files(dir, "diag\\.log");
    log_close_file();
    logfile[0] = '\0';
    ASSERT_EQ(1u, rotated.size());
    std::string old = read_file(rotated[0]);
    EXPECT_LT(old.find("error: first\n"), old.find("error: second\n"));
    EXPECT_EQ(std::string::npos, old.find("third"));
    EXPECT_NE(std::string::npos, current.find("error: third\n"));
    EXPECT_EQ(std::string::npos, current.find("first"));
}

// Lines a process had buffered when it forked are the parent's to write.
TEST(LogWriterTest, AForkedChildDoesNotWriteTheParentsLinesAgain) {
    Batching batching;
    ScratchDir dir;
    std::string path = dir.file("fork.log");
    static char fork_path[512];
    s_strncpy(fork_path, path.c_str(), sizeof(fork_path));
    static LogFileWriter writer(fork_path, nullptr);
    writer.append("parent\n", 7);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what is safe after fork in a threaded process: no exit
        // handlers, which may allocate while another thread's lock is copied
        // held.
        writer.append("child\n", 6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    writer.flush();
    std::string text = read_file(path);
    EXPECT_EQ(1, std::count(text.begin(), text.end(), 'p')) << text;
    EXPECT_NE(std::string::npos, text.find("parent\n"));
    EXPECT_NE(std::string::npos, text.find("child\n"));
    writer.close();
}

// The ways a process ends, each in a child: what it logged is in the file.
std::string ending_log_path() {
    static std::string path = "/tmp/corvadine-log-ending-" + std::to_string(getpid()) + ".log";
    return path;
}

void log_lines_in_batches() {
    s_strncpy(logfile, ending_log_path().c_str(), sizeof(logfile));
    log_writers_set_batching(true);
    for (int i = 0; i < 100; i++) putlog(LOG_ERROR, "line %d before the end", i);
}

class LogEndingDeathTest : public ::testing::Test {
protected:
    void SetUp() override { unlink(ending_log_path().c_str()); }
    void TearDown() override { unlink(ending_log_path().c_str()); }
    void expect_every_line() {
        std::string text = read_file(ending_log_path());
        for (int i = 0; i < 100; i++)
            EXPECT_NE(std::string::npos, text.find("line " + std::to_string(i) + " before the end\n")) << i;
    }
};

TEST_F(LogEndingDeathTest, ExitWritesEveryBufferedLine) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            log_lines_in_batches();
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    expect_every_line();
}

TEST_F(LogEndingDeathTest, SigtermWritesEveryBufferedLine) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            signal_setup();
            log_lines_in_batches();
            raise(SIGTERM);
            sleep(30);
            exit(2);
        },
        testing::ExitedWithCode(0), "");
    expect_every_line();
    EXPECT_NE(std::string::npos, read_file(ending_log_path()).find("Recieved TERM Signal to EXIT"));
}

TEST_F(LogEndingDeathTest, ACrashReportFollowsEveryBufferedLine) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            signal_setup();
            log_lines_in_batches();
            raise(SIGSEGV);
            exit(2);
        },
        testing::ExitedWithCode(1), "");
    expect_every_line();
    std::string text = read_file(ending_log_path());
    EXPECT_LT(text.find("line 99 before the end"), text.find("Segmentation violation"));
}

}  // namespace
