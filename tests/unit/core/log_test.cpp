#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> ring_lines(LOGBUFFER* ring) {
    std::vector<std::string> lines;
    pthread_rwlock_rdlock(&ring->lock);
    for (LOGBUFFER_LIST* node = ring->head; node != NULL; node = node->next) lines.push_back(node->line);
    pthread_rwlock_unlock(&ring->lock);
    return lines;
}

// Sends the diagnostic log to a fresh file in a private folder, with the
// given mask, and restores the defaults afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvadine-log-XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/native.log";
        s_strncpy(logfile, path.c_str(), sizeof(logfile));
        logbuffer_clear(global->logbuffer);
    }
    void TearDown() override {
        log_close_file();
        logfile[0] = '\0';
        loglevel = LOG_DEFAULT_MASK;
        daemonize = 1;
        std::string command = "rm -rf " + folder;
        ASSERT_EQ(0, system(command.c_str()));
    }
    std::string folder;
    std::string path;
};

TEST_F(LogTest, LineHasTimeClientIdAndCategoryOnFileAndStandardOutput) {
    daemonize = 0;
    testing::internal::CaptureStdout();
    putlog(LOG_NETWORK, "proxy hostname: %s", "example");
    std::string printed = testing::internal::GetCapturedStdout();
    const std::regex line(R"(\d{4} \d\d \d\d \d\d:\d\d:\d\d \[0\] network: proxy hostname: example\n)");
    EXPECT_TRUE(std::regex_match(printed, line)) << printed;
    EXPECT_EQ(printed, read_file(path));
    ASSERT_EQ(1u, ring_lines(global->logbuffer).size());
    EXPECT_EQ(printed.substr(0, printed.size() - 1), ring_lines(global->logbuffer)[0]);
}

struct MaskCase {
    int mask;
    int level;
    bool in_file;
    bool in_ring;
    const char* prefix;
};

TEST_F(LogTest, MaskFiltersFileButNotTheRing) {
    const MaskCase cases[] = {
        {LOG_DEFAULT_MASK, LOG_ERROR, true, true, "error: "},
        {LOG_DEFAULT_MASK, LOG_DEBUG, false, false, "debug: "},
        {LOG_DEBUG, LOG_DEBUG, true, false, "debug: "},
        {0, LOG_ADVICE, true, true, "advice: "},
        {0, LOG_WARNING, false, true, "warning: "},
        {LOG_NETWORK, LOG_ERROR | LOG_NETWORK, true, true, ""},
        {LOG_ERROR, LOG_ERROR | LOG_NETWORK, true, true, ""},
        {LOG_REQUEST, LOG_ERROR | LOG_NETWORK, false, true, ""},
        {LOG_VERIFY, LOG_VERIFY, true, true, "verify: "},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " level " << c.level);
        unlink(path.c_str());
        log_close_file();
        logbuffer_clear(global->logbuffer);
        loglevel = c.mask;
        putlog(c.level, "message %d", 42);
        std::string expected_end = std::string("] ") + c.prefix + "message 42";
        std::string written = read_file(path);
        EXPECT_EQ(c.in_file, written.find(expected_end + "\n") != std::string::npos) << written;
        std::vector<std::string> ring = ring_lines(global->logbuffer);
        EXPECT_EQ(c.in_ring ? 1u : 0u, ring.size());
    }
}

TEST_F(LogTest, NewlineAddedOnlyWhenMissingAndRingCopyHasNone) {
    putlog(LOG_ERROR, "first\n");
    putlog(LOG_ERROR, "second");
    std::string written = read_file(path);
    EXPECT_NE(std::string::npos, written.find("error: first\n2"));
    EXPECT_EQ('\n', written.back());
    EXPECT_EQ(std::string::npos, written.find("\n\n"));
    std::vector<std::string> ring = ring_lines(global->logbuffer);
    ASSERT_EQ(2u, ring.size());
    EXPECT_NE('\n', ring[0].back());
    EXPECT_EQ('\n', ring[1].back());
}

TEST_F(LogTest, LongMessageIsCutToOneBufferEndingInNewline) {
    std::string message(10000, 'x');
    putlog(LOG_ERROR, "%s", message.c_str());
    std::string written = read_file(path);
    EXPECT_LE(written.size(), static_cast<size_t>(LOG_LINE_MAX));
    EXPECT_GT(written.size(), static_cast<size_t>(LOG_LINE_MAX - 64));
    EXPECT_EQ('\n', written.back());
    EXPECT_EQ(1, std::count(written.begin(), written.end(), '\n'));
}

TEST_F(LogTest, ControlCharactersFromPeersCannotForgeLines) {
    putlog(LOG_REQUEST, "GET %s", "/a\r\n2026 01 01 00:00:00 [0] advice: forged\x1b[0m");
    std::string written = read_file(path);
    EXPECT_EQ(1, std::count(written.begin(), written.end(), '\n'));
    EXPECT_NE(std::string::npos, written.find("/a\\x0d\\x0a2026"));
    EXPECT_NE(std::string::npos, written.find("\\x1b[0m"));
}

// What follows the category word, in the file and in the ring, for messages
// that fit, that fill the line to its last byte or one past it, and that
// hold control characters, a NUL or newlines inside.
TEST_F(LogTest, MessagesKeepTheirBytesAtEveryLength) {
    putlog(LOG_ERROR, "probe");
    std::string probe = read_file(path);
    const size_t head = probe.find("error: ") + strlen("error: ");
    // The clock may pass a second between the probe and a case.
    const size_t date_end = probe.find(" [");
    // The line holds LOG_LINE_MAX - 2 characters before its newline.
    const size_t room = LOG_LINE_MAX - 2 - head;
    const std::string fits(room, 'x');
    struct Case {
        std::string message;
        std::string in_file;  // after the head
        std::string in_ring;
    } cases[] = {
        {"plain", "plain\n", "plain"},
        {"ends\n", "ends\n", "ends\n"},
        {"tab\there", "tab\there\n", "tab\there"},
        {"del\x7f", "del\\x7f\n", "del\\x7f"},
        {std::string("a\0b", 3), "a\n", "a"},
        {"inner\nnewline\n", "inner\\x0anewline\n", "inner\\x0anewline\n"},
        {"", "\n", ""},
        {fits, fits + "\n", fits},
        {fits + "y", fits + "\n", fits},
        {fits + "\n", fits + "\n", fits},
        {fits.substr(1) + "\n", fits.substr(1) + "\n", fits.substr(1) + "\n"},
        {fits.substr(3) + "\x01", fits.substr(3) + "\n", fits.substr(3)},
        {fits.substr(4) + "\x01", fits.substr(4) + "\\x01\n", fits.substr(4) + "\\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message of " << c.message.size() << " bytes");
        unlink(path.c_str());
        log_close_file();
        logbuffer_clear(global->logbuffer);
        // %s stops at a NUL as any C string does; %c puts one in.
        size_t nul = c.message.find('\0');
        if (nul == std::string::npos) putlog(LOG_ERROR, "%s", c.message.c_str());
        else putlog(LOG_ERROR, "%s%c%s", c.message.substr(0, nul).c_str(), 0, c.message.c_str() + nul + 1);
        std::string written = read_file(path);
        ASSERT_GE(written.size(), head);
        EXPECT_EQ(written.substr(date_end, head - date_end), probe.substr(date_end, head - date_end));
        EXPECT_TRUE(written.substr(head) == c.in_file) << written.substr(head, 40);
        std::vector<std::string> ring = ring_lines(global->logbuffer);
        ASSERT_EQ(1u, ring.size());
        EXPECT_TRUE(ring[0].substr(head) == c.in_ring) << ring[0].substr(head, 40);
    }
}

// The date heads every line in the zone the process runs in, also when the
// zone changes within a second.
TEST_F(LogTest, TheDateIsLocalTimeInEveryZone) {
    for (const char* zone : {"UTC0", "XYZ-9", "EST5EDT,M3.2.0,M11.1.0", "UTC0"}) {
        setenv("TZ", zone, 1);
        tzset();
        unlink(path.c_str());
        log_close_file();
        time_t before = time(NULL);
        putlog(LOG_ERROR, "zoned");
        time_t after = time(NULL);
        std::string written = read_file(path);
        bool matches = false;
        for (time_t t = before; t <= after; t++) {
            struct tm local;
            localtime_r(&t, &local);
            char stamp[32];
            strftime(stamp, sizeof(stamp), "%Y %m %d %H:%M:%S [", &local);
            matches = matches || written.rfind(stamp, 0) == 0;
        }
        EXPECT_TRUE(matches) << zone << ": " << written;
    }
    unsetenv("TZ");
    tzset();
}

TEST_F(LogTest, RotationRenamesTheFileAtTheNextWrite) {
    putlog(LOG_ERROR, "before");
    log_request_rotation();
    time_t before = time(NULL);
    putlog(LOG_ERROR, "after");
    EXPECT_NE(std::string::npos, read_file(path).find("after"));
    EXPECT_EQ(std::string::npos, read_file(path).find("before"));

    std::vector<std::string> rotated;
    for (time_t t = before - 1; t <= time(NULL); t++) {
        char stamp[32];
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
        std::string name = folder + "/" + stamp + "-native.log";
        if (access(name.c_str(), F_OK) == 0) rotated.push_back(name);
    }
    ASSERT_EQ(1u, rotated.size());
    EXPECT_NE(std::string::npos, read_file(rotated[0]).find("before"));
}

TEST_F(LogTest, PathWithoutSlashIsNeverRotated) {
    char cwd[512];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(folder.c_str()));
    s_strncpy(logfile, "plain.log", sizeof(logfile));
    putlog(LOG_ERROR, "one");
    log_request_rotation();
    putlog(LOG_ERROR, "two");
    std::string written = read_file("plain.log");
    log_close_file();
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_NE(std::string::npos, written.find("one"));
    EXPECT_NE(std::string::npos, written.find("two"));
}

TEST(LogRing, KeepsTheNewestLinesUpToCapacity) {
    LOGBUFFER* ring = logbuffer_create(3);
    for (const char* line : {"1", "2", "3", "4", "5"}) logbuffer_add(ring, line);
    EXPECT_EQ((std::vector<std::string>{"5", "4", "3"}), ring_lines(ring));
    EXPECT_EQ(3, ring->count);
    logbuffer_resize(ring, 1);
    EXPECT_EQ((std::vector<std::string>{"5"}), ring_lines(ring));
    logbuffer_resize(ring, -1);
    EXPECT_EQ(1, ring->capacity);
    logbuffer_clear(ring);
    EXPECT_EQ(0, ring->count);
    EXPECT_EQ(1, ring->capacity);
    EXPECT_TRUE(ring_lines(ring).empty());
    logbuffer_resize(ring, 0);
    logbuffer_add(ring, "kept nowhere");
    EXPECT_TRUE(ring_lines(ring).empty());
    free(ring);
}

// A full ring writes each new line into the oldest line's buffer when it fits:
// lines longer and shorter than the ones they replace must come out whole.
TEST(LogRing, ReusedBuffersHoldLinesOfEveryLength) {
    LOGBUFFER* ring = logbuffer_create(2);
    std::vector<std::string> lines;
    for (size_t length : {10, 300, 5, 5000, 1, 256, 255, 0, 4000, 3})
        lines.push_back(std::string(length, static_cast<char>('a' + lines.size())));
    for (size_t i = 0; i < lines.size(); i++) {
        logbuffer_add(ring, lines[i].data(), lines[i].size());
        std::vector<std::string> expected{lines[i]};
        if (i > 0) expected.push_back(lines[i - 1]);
        EXPECT_EQ(expected, ring_lines(ring)) << "after line " << i;
    }
    // The buffers long lines grew do not stay with the short lines after them.
    logbuffer_add(ring, "short");
    logbuffer_add(ring, "short");
    for (LOGBUFFER_LIST* node = ring->head; node != NULL; node = node->next)
        EXPECT_LT(malloc_usable_size(node->line), 2048u);
    logbuffer_clear(ring);
    free(ring);
}

TEST(LogRing, ConcurrentWritersKeepCountAndCapacity) {
    LOGBUFFER* ring = logbuffer_create(100);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; t++)
        writers.emplace_back([ring] {
            for (int i = 0; i < 2000; i++) logbuffer_add(ring, "line");
        });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(100, ring->count);
    EXPECT_EQ(100u, ring_lines(ring).size());
    logbuffer_clear(ring);
    free(ring);
}

TEST(Memory, DuplicatesAreBoundedAndTerminated) {
    char* cut = xstrndup("abcdef", 3);
    EXPECT_STREQ("abc", cut);
    free(cut);
    char* whole = xstrndup("ab", 10);
    EXPECT_STREQ("ab", whole);
    free(whole);
    EXPECT_EQ(nullptr, xstrdup(NULL));
    char* zeroed = static_cast<char*>(xmalloc(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(0, zeroed[i]);
    free(zeroed);
}

TEST(FatalDeathTest, ZeroByteAllocationEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(xmalloc(0), testing::ExitedWithCode(1), "");
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, ThreadWithoutSlotLogsItsLastWordsOnceAndExits) {
    // The child must write to this test's own file: fork without re-running.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            std::thread slotless([] { putlog(LOG_ERROR, "from nowhere"); });
            slotless.join();
        },
        testing::ExitedWithCode(1), "");
    std::string written = read_file(path);
    EXPECT_NE(std::string::npos, written.find("[0] advice: System Unstable: Please Restart")) << written;
    EXPECT_NE(std::string::npos, written.find("[0] advice: ASSERTION: "));
    EXPECT_EQ(written.find("System Unstable"), written.rfind("System Unstable"));
}

}  // namespace
