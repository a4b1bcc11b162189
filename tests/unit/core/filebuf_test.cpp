// The byte buffer: growth granules, editing, hand-over, files and lines.

#include "core/filebuf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/misc.h"
#include "test_support.h"

namespace {

std::vector<std::string> lines_of(STACK_T* first) {
    std::vector<std::string> lines;
    for (STACK_T* node = first; node != NULL; node = node->next) lines.push_back(node->data);
    return lines;
}

TEST(FilebufGrowth, AddGrowsInWholeGranules) {
    Filebuf buf;
    buf.Add("x", 1);
    EXPECT_EQ(buf.size, 1);
    EXPECT_EQ(buf.capacity, 65536);
    std::string rest(65535, 'y');
    buf.Add(rest.data(), static_cast<int64_t>(rest.size()));
    EXPECT_EQ(buf.size, 65536);
    EXPECT_EQ(buf.capacity, 65536);
    buf.Add("z", 1);
    EXPECT_EQ(buf.size, 65537);
    EXPECT_EQ(buf.capacity, 131072);
    EXPECT_EQ(buf.data[0], 'x');
    EXPECT_EQ(buf.data[65536], 'z');
}

TEST(FilebufGrowth, ResizeKeepsStorageWithinOneGranuleOfTheSize) {
    struct Case {
        int64_t to;
        int64_t capacity;
    } cases[] = {
        {100000, 131072},  // shrinks by more than a granule: gives memory back
        {196607, 196608},  // just outside the hysteresis
        {196608, 262144},  // the hysteresis keeps the storage
        {230000, 262144},
        {262144, 262144},
        {262145, 327680},  // grows
        {0, 262144},       // empty keeps the storage
    };
    for (const Case& c : cases) {
        Filebuf buf;
        buf.Resize(200000);
        ASSERT_EQ(buf.capacity, 262144);
        buf.Resize(c.to);
        EXPECT_EQ(buf.size, c.to) << c.to;
        EXPECT_EQ(buf.capacity, c.capacity) << c.to;
    }
}

TEST(FilebufGrowth, ReserveTakesExactlyWhatIsAskedUntilOutgrown) {
    Filebuf buf;
    buf.Reserve(100);
    EXPECT_EQ(buf.capacity, 100);
    EXPECT_EQ(buf.size, 0);
    std::string text(100, 'r');
    buf.Add(text.data(), 60);
    buf.Add(text.data() + 60, 40);
    EXPECT_EQ(buf.capacity, 100) << "a content within the reserve stays in it";
    EXPECT_EQ(content(buf), text);
    buf.Reserve(50);
    EXPECT_EQ(buf.capacity, 100) << "a smaller reserve gives nothing back";
    buf.Add("!", 1);
    EXPECT_EQ(buf.capacity, 65536) << "outgrown, it grows by granules";
    EXPECT_EQ(content(buf), text + "!");
}

TEST(FilebufGrowth, ReserveKeepsTheContent) {
    Filebuf buf;
    fill(buf, "abc");
    buf.Reserve(70000);
    EXPECT_EQ(buf.capacity, 70000);
    EXPECT_EQ(content(buf), "abc");
}

TEST(FilebufEdit, AddWithinTheStorageAcceptsItsOwnBytes) {
    Filebuf buf;
    buf.Reserve(16);
    buf.Add("abcd", 4);
    buf.Add(buf.data + 1, 2);
    EXPECT_EQ(content(buf), "abcdbc");
    EXPECT_EQ(buf.capacity, 16);
}

TEST(FilebufGrowth, AGranuleGivenBackServesTheNextBufferWithoutItsBytes) {
    const char* storage = NULL;
    {
        Filebuf first;
        fill(first, std::string(1000, 'o'));
        ASSERT_EQ(first.capacity, 65536);
        storage = first.data;
    }
    Filebuf second;
    second.Add("n", 1);
    EXPECT_EQ(second.data, storage) << "the granule of the first buffer is kept for the next";
    EXPECT_EQ(content(second), "n");
    EXPECT_EQ(second.capacity, 65536);
    Filebuf third;
    third.Add("t", 1);
    EXPECT_NE(third.data, second.data) << "a kept granule serves one buffer only";
    EXPECT_EQ(content(third), "t");
    Filebuf larger;
    larger.Resize(65537);
    EXPECT_EQ(larger.capacity, 131072);
}

TEST(FilebufGrowth, SizesPastTwoGigabytesAreHeld) {
    Filebuf buf;
    const int64_t big = (INT64_C(1) << 31) + 5;
    buf.Resize(big);
    ASSERT_EQ(buf.size, big);
    EXPECT_EQ(buf.capacity, (INT64_C(1) << 31) + 65536);
    buf.data[big - 1] = 'e';
    buf.Add("!", 1);
    EXPECT_EQ(buf.size, big + 1);
    EXPECT_EQ(buf.data[big - 1], 'e');
    EXPECT_EQ(buf.data[big], '!');
}

TEST(FilebufEdit, AddfCutsAtItsLocalBuffer) {
    Filebuf buf;
    buf.Addf("%d-%s;", 42, "abc");
    EXPECT_EQ(content(buf), "42-abc;");
    std::string long_text(10000, 'q');
    buf.Addf("%s", long_text.c_str());
    EXPECT_EQ(buf.size, 7 + 8191);
    EXPECT_EQ(content(buf).substr(7), std::string(8191, 'q'));
}

TEST(FilebufEdit, AddAcceptsItsOwnBytesAcrossAReallocation) {
    Filebuf buf;
    std::string text(65536, 'a');
    text[0] = 'b';
    fill(buf, text);
    buf.Add(buf.data, buf.size);
    EXPECT_EQ(content(buf), text + text);
}

TEST(FilebufEdit, ReplaceTable) {
    struct Case {
        const char* name;
        const char* before;
        int64_t from, to;
        const char* text;
        const char* after;
    } cases[] = {
        {"longer text moves the tail on", "0123456789", 4, 6, "abcde", "0123abcde6789"},
        {"empty text removes the range", "0123456789", 4, 6, "", "01236789"},
        {"same length overwrites", "0123456789", 0, 3, "xyz", "xyz3456789"},
        {"shorter text pulls the tail in", "0123456789", 2, 8, "-", "01-89"},
        {"insertion at the end", "0123", 4, 4, "45", "012345"},
        {"NULL text removes", "0123", 1, 3, NULL, "03"},
        {"end past the content is clamped", "0123", 2, 99, "x", "01x"},
        {"negative start is clamped", "0123", -5, 1, "x", "x123"},
        {"end before start replaces nothing", "0123", 3, 1, "x", "012x3"},
        {"start past the content appends", "0123", 10, 12, "x", "0123x"},
    };
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, c.before);
        buf.Replace(c.from, c.to, c.text);
        EXPECT_EQ(content(buf), c.after) << c.name;
    }
}

TEST(FilebufEdit, ReplaceAcrossGranulesKeepsEveryByte) {
    Filebuf buf;
    std::string text(70000, 'a');
    text += "MARK";
    text += std::string(70000, 'b');
    fill(buf, text);
    std::string large(100000, 'L');
    buf.Replace(70000, 70004, large.c_str());
    std::string expected = std::string(70000, 'a') + large + std::string(70000, 'b');
    EXPECT_EQ(content(buf), expected);
    buf.Replace(70000, 170000, "");
    EXPECT_EQ(content(buf), std::string(70000, 'a') + std::string(70000, 'b'));
    EXPECT_EQ(buf.capacity, 196608);
}

TEST(FilebufEdit, TrimTable) {
    struct Case {
        int64_t n;
        const char* after;
    } cases[] = {{0, "abcdef"}, {3, "def"}, {6, ""}, {99, ""}, {-1, "abcdef"}};
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, "abcdef");
        buf.Trim(c.n);
        EXPECT_EQ(content(buf), c.after) << c.n;
    }
}

TEST(FilebufEdit, OutOfRangeArgumentsAreLogged) {
    Filebuf buf;
    fill(buf, "abc");
    LogCapture log;
    buf.Trim(5);
    buf.Replace(1, 9, "x");
    std::string text = log.text();
    EXPECT_NE(text.find("buffer: trim of 5 bytes from 3 clamped"), std::string::npos) << text;
    EXPECT_NE(text.find("buffer: replace of bytes 1 to 9 of 0 clamped"), std::string::npos) << text;
}

TEST(FilebufEdit, ResizeToZeroEmptiesEveryBuffer) {
    Filebuf fresh, used;
    fill(used, "abc");
    for (Filebuf* buf : {&fresh, &used}) {
        buf->Resize(0);
        EXPECT_EQ(buf->size, 0);
    }
    EXPECT_EQ(used.capacity, 65536);
}

TEST(FilebufEdit, ShortenFitsTheStorageToTheContent) {
    Filebuf buf;
    fill(buf, "hello");
    buf.Shorten();
    EXPECT_EQ(buf.capacity, 5);
    EXPECT_EQ(content(buf), "hello");
    buf.Add("!", 1);
    EXPECT_EQ(buf.capacity, 65536);
    buf.Resize(0);
    buf.Shorten();
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.capacity, 0);
}

TEST(FilebufOwnership, SwapTakesTheOtherContent) {
    Filebuf mine, other;
    fill(mine, "mine");
    mine.mimetype = strdup("text/plain");
    fill(other, "other");
    mine.Swap(&other);
    EXPECT_EQ(content(mine), "other");
    EXPECT_STREQ(mine.mimetype, "text/plain");
    EXPECT_EQ(other.data, nullptr);
    EXPECT_EQ(other.size, 0);
    EXPECT_EQ(other.capacity, 0);

    mine.Swap(&mine);
    EXPECT_EQ(content(mine), "other");
    mine.Swap(NULL);
    EXPECT_EQ(mine.data, nullptr);
    EXPECT_EQ(mine.size, 0);
}

TEST(FilebufOwnership, DupCopiesExactlyTheContent) {
    Filebuf buf;
    fill(buf, std::string("a\0b", 3));
    buf.mimetype = strdup("text/html");
    Filebuf* copy = buf.Dup();
    EXPECT_EQ(content(*copy), std::string("a\0b", 3));
    EXPECT_EQ(copy->capacity, 3);
    EXPECT_EQ(copy->mimetype, nullptr);
    delete copy;

    Filebuf empty;
    Filebuf* empty_copy = empty.Dup();
    EXPECT_EQ(empty_copy->size, 0);
    EXPECT_EQ(empty_copy->data, nullptr);
    delete empty_copy;
}

TEST(FilebufOwnership, TakenBytesLeaveAnEmptyBuffer) {
    Filebuf buf;
    fill(buf, "handed over");
    char* taken = buf.data;
    buf.data = NULL;

    EXPECT_EQ(buf.to_stack(), nullptr);
    Filebuf* copy = buf.Dup();
    EXPECT_EQ(copy->size, 0);
    delete copy;
    buf.Trim(3);
    buf.Replace(0, 4, "new");
    EXPECT_EQ(content(buf), "new");
    EXPECT_EQ(std::string(taken, 11), "handed over");
    free(taken);
}

TEST(FilebufOwnership, ASizeBeyondTheStorageIsClamped) {
    Filebuf buf;
    fill(buf, "abc");
    buf.size = buf.capacity + 10;
    LogCapture log;
    buf.Add("d", 1);
    EXPECT_NE(log.text().find("outside its storage"), std::string::npos);
    EXPECT_EQ(buf.size, 65537);
}

TEST(FilebufFiles, SaveThenReadGivesTheSameBytes) {
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < 30000; i++) text += std::to_string(i) + '\0';
    Filebuf buf;
    fill(buf, text);
    int fd = open(dir.file("saved").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(buf.Save(fd), static_cast<int64_t>(text.size()));
    close(fd);

    Filebuf read_back;
    fill(read_back, "head:");
    EXPECT_EQ(read_back.Read(dir.file("saved").c_str()), static_cast<int64_t>(text.size()));
    EXPECT_EQ(content(read_back), "head:" + text);
}

TEST(FilebufFiles, ReadFailuresLeaveTheContent) {
    ScratchDir dir;
    write_file(dir.file("big"), std::string(100000, 'b'));
    struct Case {
        const char* name;
        std::string path;
        int64_t limit;
    } cases[] = {
        {"missing file", dir.file("missing"), FILEBUF_DEFAULT_LIMIT},
        {"read error", dir.path(), FILEBUF_DEFAULT_LIMIT},
        {"larger than the limit", dir.file("big"), 99999},
    };
    for (const Case& c : cases) {
        Filebuf buf;
        fill(buf, "kept");
        EXPECT_EQ(buf.Read(c.path.c_str(), c.limit), -1) << c.name;
        EXPECT_EQ(content(buf), "kept") << c.name;
    }
    Filebuf exact;
    EXPECT_EQ(exact.Read(dir.file("big").c_str(), 100000), 100000);
}

TEST(FilebufFiles, SaveReportsAFailedWrite) {
    Filebuf buf;
    fill(buf, "lost");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    LogCapture log;
    EXPECT_EQ(buf.Save(fds[1]), -1);
    EXPECT_NE(log.text().find("[system: write:32:"), std::string::npos);
    sigaction(SIGPIPE, &saved, NULL);
    close(fds[1]);
}

// Drains a pipe slowly so that the writer sees short writes when a signal
// interrupts it.
void* drain_pipe(void* arg) {
    auto* state = static_cast<std::pair<int, std::string>*>(arg);
    char block[4096];
    ssize_t got;
    while ((got = read(state->first, block, sizeof(block))) != 0) {
        if (got > 0) state->second.append(block, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    return NULL;
}

void on_alarm(int) {}

TEST(FilebufFiles, SaveGoesOnAfterShortWritesAndInterruptions) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::pair<int, std::string> reader_state(fds[0], std::string());
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, NULL, drain_pipe, &reader_state), 0);

    // Without SA_RESTART a blocked write returns what it had written so far
    // (or EINTR) each time the timer fires.
    struct sigaction alarm_action = {}, saved;
    alarm_action.sa_handler = on_alarm;
    sigaction(SIGALRM, &alarm_action, &saved);
    struct itimerval every_ms = {{0, 1000}, {0, 1000}}, stop = {};
    setitimer(ITIMER_REAL, &every_ms, NULL);

    std::string text;
    for (int64_t i = 0; text.size() < 16 * 1048576; i++) text += std::to_string(i * 7919) + ',';
    Filebuf buf;
    fill(buf, text);
    int64_t written = buf.Save(fds[1]);

    setitimer(ITIMER_REAL, &stop, NULL);
    sigaction(SIGALRM, &saved, NULL);
    close(fds[1]);
    pthread_join(reader, NULL);
    close(fds[0]);
    EXPECT_EQ(written, static_cast<int64_t>(text.size()));
    EXPECT_TRUE(reader_state.second == text);
}

TEST(FilebufLines, ToStackTable) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}},
        {"\n", {""}},
        {"single", {"single"}},
        {"", {""}},  // allocated but empty
    };
    for (const Case& c : cases) {
        Filebuf buf;
        buf.Add("allocate", 8);
        fill(buf, c.text);
        STACK_T* first = buf.to_stack();
        EXPECT_EQ(lines_of(first), c.lines) << c.text;
        stack_free(first);
    }
    Filebuf never_stored;
    EXPECT_EQ(never_stored.to_stack(), nullptr);
}

TEST(FilebufLines, ToStackLinksBothWaysAndKeepsBinaryBytes) {
    Filebuf buf;
    fill(buf, std::string("x\0y\nlast", 8));
    STACK_T* first = buf.to_stack();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(first->next->prev, first);
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_EQ(std::string(first->data, 4), std::string("x\0y\0", 4));
    EXPECT_STREQ(first->next->data, "last");
    stack_free(first);
}

}  // namespace
