// The buffered socket over socketpairs: reads with buffered and fresh bytes,
// lines, pushed-back input, write queueing, callbacks and their veto, and the
// bandwidth groups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/atom.h"
#include "core/filebuf.h"
#include "core/ssl.h"
#include "engine/net/socket.h"

namespace {

// A connected pair: `socket` is the Socket under test, `peer` the raw other end.
class SocketPair {
public:
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        socket = new Socket(fds[0]);
        peer = fds[1];
    }
    ~SocketPair() {
        delete socket;
        if (peer >= 0) close(peer);
    }
    void Send(const std::string& bytes) const {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
    }
    std::string Receive(size_t at_most = 65536) const {
        std::string bytes(at_most, '\0');
        ssize_t got = read(peer, &bytes[0], at_most);
        bytes.resize(got > 0 ? got : 0);
        return bytes;
    }
    void ClosePeer() {
        close(peer);
        peer = -1;
    }
    Socket* socket;
    int peer;
};

std::string buffered(const Socket& s) { return std::string(s.in_buf != NULL ? s.in_buf : "", s.in_len); }

TEST(SocketRead, DeliversBufferedThenFreshBytes) {
    struct Case {
        const char* name;
        std::string pushed;  // already in the input buffer
        std::string sent;    // waiting on the descriptor
        int len;
        int expected_result;
        std::string expected_data;
        std::string left_buffered;
    };
    const Case cases[] = {
        {"enough buffered: no read", "abcdef", "XYZ", 4, 4, "abcd", "ef"},
        {"exactly buffered", "abcd", "XYZ", 4, 4, "abcd", ""},
        {"buffered plus one read", "ab", "XYZ", 5, 5, "abXYZ", ""},
        {"buffered plus a shorter read", "ab", "X", 5, 3, "abX", ""},
        {"nothing buffered", "", "hello", 3, 3, "hel", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.socket->PushFront(c.pushed.data(), static_cast<int>(c.pushed.size()));
        pair.Send(c.sent);
        char data[64] = {0};
        EXPECT_EQ(c.expected_result, pair.socket->Read(data, c.len, 1));
        EXPECT_EQ(c.expected_data, std::string(data, c.expected_result > 0 ? c.expected_result : 0));
        EXPECT_EQ(c.left_buffered, buffered(*pair.socket));
    }
}

TEST(SocketRead, BufferedBytesNeedNoPollEvenWithATimeout) {
    SocketPair pair;
    pair.socket->PushFront("ready", 5);
    auto start = std::chrono::steady_clock::now();
    char data[8];
    EXPECT_EQ(5, pair.socket->Read(data, 5, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SocketRead, EndOfStreamTimeOutAndFill) {
    SocketPair pair;
    char data[8];
    EXPECT_EQ(-1, pair.socket->Read(data, 4, 0)) << "nothing ready within the time-out";
    pair.Send("abc");
    EXPECT_EQ(3, pair.socket->Read(NULL, -1, 1)) << "a fill returns the raw count";
    EXPECT_EQ("abc", buffered(*pair.socket));
    pair.ClosePeer();
    EXPECT_EQ(0, pair.socket->Read(NULL, -1, 1)) << "end of stream after the hang-up";
    EXPECT_EQ(3, pair.socket->Read(data, 8, 1)) << "buffered bytes outlive the end of the stream";
    EXPECT_EQ(0, pair.socket->Read(data, 8, 1));
}

TEST(SocketRead, BytesSentWithAHangUpAreReadFirst) {
    SocketPair pair;
    pair.Send("last words");
    pair.ClosePeer();
    char data[32];
    EXPECT_EQ(10, pair.socket->Read(data, 32, 1));
    EXPECT_EQ("last words", std::string(data, 10));
}

TEST(SocketGetLine, CopiesCutsAndKeepsPartialLines) {
    struct Case {
        const char* name;
        std::string input;
        bool close_after;
        int dst_len;
        int expected_result;
        std::string expected_dst;  // up to the NUL
        std::string left_buffered;
    };
    const Case cases[] = {
        {"line with room", "abc\r\nrest", false, 16, 5, "abc\r\n", "rest"},
        {"line cut to the destination", "abc\r\nrest", false, 3, 3, "ab", "rest"},
        {"exactly as long as the destination", "abcd\n", false, 5, 5, "abcd", ""},
        {"discarded line", "abc\nrest", false, -1, 8, "", "rest"},
        {"partial line at end of stream", "abc", true, 16, 0, "", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.Send(c.input);
        if (c.close_after) pair.ClosePeer();
        char dst[32];
        memset(dst, 'x', sizeof(dst));
        EXPECT_EQ(c.expected_result, pair.socket->GetLine(c.dst_len == -1 ? NULL : dst, c.dst_len, 1));
        if (c.dst_len > 0 && c.expected_result > 0) {
            EXPECT_EQ(c.expected_dst, std::string(dst));
        }
        EXPECT_EQ(c.left_buffered, buffered(*pair.socket));
    }
}

TEST(SocketGetLine, AnAlreadyBufferedLineNeedsNoRead) {
    SocketPair pair;
    pair.socket->PushFront("one\ntwo\n", 8);
    char dst[16];
    EXPECT_EQ(4, pair.socket->GetLine(dst, sizeof(dst), 0));
    EXPECT_EQ(0, pair.socket->GetLine(NULL, -1, 0)) << "discarding a buffered line reports no fill";
    EXPECT_EQ(0, pair.socket->in_len);
}

TEST(SocketGetLine, ALineWithoutEndPastTheCapFails) {
    SocketPair pair;
    std::thread writer([&] {
        std::string chunk(8192, 'a');
        for (int i = 0; i < SOCKET_LINE_MAX / 8192 + 2; i++)
            if (write(pair.peer, chunk.data(), chunk.size()) < 0) break;
    });
    char dst[64];
    EXPECT_EQ(-1, pair.socket->GetLine(dst, sizeof(dst), 2));
    EXPECT_LT(pair.socket->in_len, SOCKET_LINE_MAX + 65536);
    pair.ClosePeer();
    writer.join();
}

TEST(SocketPushFront, PushedBytesComeFirst) {
    SocketPair pair;
    pair.Send("world");
    ASSERT_EQ(5, pair.socket->Read(NULL, -1, 1));
    EXPECT_EQ(5, pair.socket->PushFront("hello ", 6));
    char data[16];
    EXPECT_EQ(11, pair.socket->Read(data, 11));
    EXPECT_EQ("hello world", std::string(data, 11));
}

TEST(SocketWrite, BlockingWritesEverythingAndCounts) {
    SocketPair pair;
    std::string text(300000, 'z');
    std::string received;
    std::thread reader([&] {
        while (received.size() < text.size()) {
            std::string part = pair.Receive();
            if (part.empty()) break;
            received += part;
        }
    });
    EXPECT_EQ(static_cast<int>(text.size()), pair.socket->Write(text.data(), static_cast<int>(text.size())));
    reader.join();
    EXPECT_EQ(text, received);
    EXPECT_EQ(0, pair.socket->out_len);
    EXPECT_EQ(text.size(), pair.socket->bytes_out);
}

// A corked head waits for the write after it, or for Flush, and goes out
// with it in one send.
TEST(SocketWrite, ACorkedWriteWaitsForTheNextOne) {
    for (bool flush_instead : {false, true}) {
        SocketPair pair;
        pair.socket->CorkNext();
        EXPECT_EQ(5, pair.socket->Write("head|", 5));
        struct pollfd peer = {pair.peer, POLLIN, 0};
        EXPECT_EQ(0, poll(&peer, 1, 0)) << "nothing sent yet";
        if (flush_instead)
            pair.socket->Flush();
        else
            EXPECT_EQ(4, pair.socket->Write("body", 4));
        EXPECT_EQ(flush_instead ? "head|" : "head|body", pair.Receive());
        EXPECT_EQ(flush_instead ? 5u : 9u, pair.socket->bytes_out);
        EXPECT_EQ(0, pair.socket->out_len);
    }
}

TEST(SocketWrite, NonBlockingQueuesWhatTheKernelRefuses) {
    SocketPair pair;
    ASSERT_EQ(0, pair.socket->Blocking(false));
    std::string block(65536, 'q');
    // Fill the kernel's buffers until a write is only partly taken.
    int written;
    int64_t accepted = 0;
    do {
        written = pair.socket->Write(block.data(), static_cast<int>(block.size()));
        ASSERT_GE(written, 0);
        accepted += block.size();
    } while (pair.socket->out_len == 0);
    int queued = pair.socket->out_len;
    EXPECT_EQ(0, pair.socket->Write("tail", 4)) << "queued output goes first";
    EXPECT_EQ(queued + 4, pair.socket->out_len);

    std::string received;
    std::thread reader([&] {
        while (static_cast<int64_t>(received.size()) < accepted + 4) {
            std::string part = pair.Receive();
            if (part.empty()) break;
            received += part;
        }
    });
    pair.socket->Flush();
    reader.join();
    EXPECT_EQ(0, pair.socket->out_len);
    EXPECT_EQ(accepted + 4, static_cast<int64_t>(received.size()));
    EXPECT_EQ("tail", received.substr(received.size() - 4));
}

TEST(SocketWrite, AFailedWriteFiresErrorAndKeepsNothing) {
    SocketPair pair;
    static int errors;
    errors = 0;
    pair.socket->CallBackAdd([](void*, int len, char* data) {
        if (len == -1 && data == NULL) errors++;
        return 0;
    }, NULL, SOCKET_EVENT_ERROR);
    pair.ClosePeer();
    EXPECT_EQ(-1, pair.socket->Write("lost", 4));
    EXPECT_EQ(1, errors);
    EXPECT_EQ(0, pair.socket->out_len);
}

TEST(SocketWrite, PutSockAndFilebuf) {
    SocketPair pair;
    EXPECT_EQ(6, pair.socket->PutSock("%x-%s", 255, "abc"));
    Filebuf buf;
    buf.Add("body", 4);
    EXPECT_EQ(4, pair.socket->WriteFilebuf(&buf));
    EXPECT_EQ("ff-abcbody", pair.Receive());
    std::string long_text(9000, 'l');
    EXPECT_EQ(8191, pair.socket->PutSock("%s", long_text.c_str()));
}

struct Recorded {
    std::vector<std::string> events;
    int veto_at = -1;  // the number of the event to veto
};

int record_event(void* user, int len, char* data) {
    Recorded* r = static_cast<Recorded*>(user);
    r->events.push_back(len < 0 ? std::string("(none)") : std::string(data, len));
    return static_cast<int>(r->events.size()) == r->veto_at ? -1 : 0;
}

TEST(SocketCallBacks, FireInOrderAndCanVeto) {
    SocketPair pair;
    Recorded first, second;
    int id_first = pair.socket->CallBackAdd(record_event, &first, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    int id_second = pair.socket->CallBackAdd(record_event, &second, SOCKET_EVENT_READ);
    EXPECT_EQ(0, id_first);
    EXPECT_EQ(1, id_second);

    pair.Send("abcdef");
    char data[8];
    EXPECT_EQ(3, pair.socket->Read(data, 3, 1));
    EXPECT_EQ(std::vector<std::string>{"abc"}, first.events);
    EXPECT_EQ(std::vector<std::string>{"abc"}, second.events);

    pair.socket->Write("out", 3);
    EXPECT_EQ((std::vector<std::string>{"abc", "out"}), first.events);
    EXPECT_EQ(1u, second.events.size()) << "the write event is not in its mask";

    // A switched-off callback misses reads; a veto makes the read fail.
    EXPECT_EQ(0, pair.socket->CallBackMaskSet(id_second, 0));
    first.veto_at = 3;
    EXPECT_EQ(-1, pair.socket->Read(data, 3, 1));
    EXPECT_EQ(1u, second.events.size());
    EXPECT_EQ(0, pair.socket->CallBackMaskGet(id_second));

    EXPECT_EQ(1, pair.socket->CallBackRemove(id_first));
    EXPECT_EQ(2, pair.socket->CallBackAdd(record_event, &second, SOCKET_EVENT_READ));
    EXPECT_EQ(0, pair.socket->CallBackEvent(SOCKET_EVENT_READ, 1, data));
    EXPECT_EQ(3u, first.events.size());
}

TEST(SocketBuffers, ChunkRule) {
    Socket socket;
    socket.Resize(10, SOCKET_IN);
    EXPECT_EQ(65536u, socket.in_capacity);
    socket.Resize(65536, SOCKET_IN);
    EXPECT_EQ(65536u, socket.in_capacity);
    socket.Resize(200000, SOCKET_IN);
    EXPECT_EQ(262144u, socket.in_capacity);
    socket.Resize(196609, SOCKET_IN);
    EXPECT_EQ(262144u, socket.in_capacity) << "less than a chunk above the length: kept";
    socket.Resize(196608, SOCKET_IN);
    EXPECT_EQ(196608u, socket.in_capacity) << "a whole chunk above the length: given back";
    socket.Resize(100000, SOCKET_IN);
    EXPECT_EQ(131072u, socket.in_capacity);
    socket.Clear(SOCKET_IN);
    EXPECT_EQ(0u, socket.in_capacity) << "more than a chunk is given back";
    socket.Resize(100, SOCKET_OUT);
    socket.Clear(SOCKET_OUT);
    EXPECT_EQ(65536u, socket.out_capacity) << "one chunk is kept for reuse";
    EXPECT_EQ(0, socket.out_len);
}

TEST(SocketTls, OnlyClientModeOnAConnectedSocket) {
    SocketPair pair;
    EXPECT_EQ(0, pair.socket->Encrypt(0));
    EXPECT_EQ(0, pair.socket->Encrypt(2));
    EXPECT_EQ(0, pair.socket->ssl_active);
    pair.socket->Write("plain", 5);
    EXPECT_EQ("plain", pair.Receive());
}

TEST(SocketTls, AHandshakeTimesOut) {
    SSL_thread_setup();
    ASSERT_NE(nullptr, ssl_client_context());
    SocketPair pair;
    pair.socket->SetTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, pair.socket->Encrypt(SOCKET_SSL_CLIENT, "example.test")) << "the peer never answers";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(0, pair.socket->ssl_active);
}

TEST(LimitGroupTest, QuantumAndWindow) {
    struct Case {
        unsigned rate;
        int64_t quantum;
        int window_ms;
    };
    const Case cases[] = {{100000, 10000, 100}, {10, 1, 100}, {5, 1, 200}, {1, 1, 1000}, {0, 0, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        LimitGroup* group = new LimitGroup(c.rate);
        EXPECT_EQ(c.quantum, group->quantum);
        EXPECT_EQ(c.window_ms, group->window_ms);
        EXPECT_EQ(1, group->count);
        EXPECT_EQ(5, group->Incr(5));
        limitgroup_release(group);
    }
}

TEST(LimitGroupTest, ASpentWindowSleepsUntilItsEnd) {
    SocketPair pair;
    LimitGroup* group = new LimitGroup(100000);
    pair.socket->SetRate(NULL, group);
    auto window_start = std::chrono::steady_clock::now();
    EXPECT_EQ(10000u, pair.socket->Throttle(SOCKET_OUT));
    group->Incr(4000);
    EXPECT_EQ(6000u, pair.socket->Throttle(SOCKET_OUT));
    group->Incr(6000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(10000u, pair.socket->Throttle(SOCKET_OUT));
    auto now = std::chrono::steady_clock::now();
    // The spent window is waited out, from its own start; the upper bound is
    // generous because a loaded machine oversleeps.
    EXPECT_GE(now - window_start, std::chrono::milliseconds(95));
    EXPECT_LE(now - start, std::chrono::milliseconds(1000)) << "never much longer than one window";
    EXPECT_EQ(0u, pair.socket->Throttle(SOCKET_IN)) << "no read group: unlimited";
    limitgroup_release(group);
}

// Two sockets granted the same window move twice its quantum: the group then
// waits two windows, not one, before it grants again, and a window that
// passed idle still pays its quantum.
TEST(LimitGroupTest, SocketsThatOvershootTogetherPayForEveryByte) {
    SocketPair first, second;
    LimitGroup* group = new LimitGroup(100000);
    first.socket->SetRate(NULL, group);
    second.socket->SetRate(NULL, group);
    auto window_start = std::chrono::steady_clock::now();
    EXPECT_EQ(10000u, first.socket->Throttle(SOCKET_OUT));
    EXPECT_EQ(10000u, second.socket->Throttle(SOCKET_OUT));
    group->Incr(20000);
    EXPECT_EQ(10000u, first.socket->Throttle(SOCKET_OUT));
    EXPECT_GE(std::chrono::steady_clock::now() - window_start, std::chrono::milliseconds(195));
    EXPECT_EQ(0, group->used);

    // Whether one window or up to four pass idle, each pays 10000 of the
    // 45000 moved, the rest are waited out, and 5000 stay charged.
    group->Incr(45000);
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    EXPECT_EQ(5000u, second.socket->Throttle(SOCKET_OUT));
    limitgroup_release(group);
}

TEST(LimitGroupTest, SharedGroupOutlivesOneSocket) {
    LimitGroup* group = new LimitGroup(1000);
    {
        SocketPair first, second;
        first.socket->SetRate(group, group);
        second.socket->SetRate(NULL, group);
        EXPECT_EQ(4, group->count);
        delete first.socket;
        first.socket = NULL;
        EXPECT_EQ(2, group->count);
        second.socket->SetRate(NULL, NULL);
        EXPECT_EQ(1, group->count);
    }
    EXPECT_EQ(1, group->count);
    limitgroup_release(group);
}

// 300000 bytes through a group of 100000 B/s take about three seconds, and
// the writer's output buffer stays empty however fast it produces.
TEST(LimitGroupTest, ThrottledWritesKeepTheirPaceAndMemoryFlat) {
    SocketPair pair;
    LimitGroup* group = new LimitGroup(100000);
    pair.socket->SetRate(NULL, group);
    const int64_t total = 300000;
    int64_t received = 0;
    std::thread reader([&] {
        while (received < total) {
            std::string part = pair.Receive();
            if (part.empty()) break;
            received += part.size();
        }
    });
    std::string block(8192, 'b');
    int max_queued = 0;
    auto start = std::chrono::steady_clock::now();
    for (int64_t sent = 0; sent < total; sent += block.size()) {
        int length = static_cast<int>(std::min<int64_t>(block.size(), total - sent));
        ASSERT_EQ(length, pair.socket->Write(block.data(), length));
        max_queued = std::max(max_queued, pair.socket->out_len);
    }
    reader.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(total, received);
    EXPECT_EQ(0, max_queued);
    EXPECT_GT(seconds, 1.8);
    EXPECT_LT(seconds, 6.0);
    limitgroup_release(group);
}

}  // namespace
