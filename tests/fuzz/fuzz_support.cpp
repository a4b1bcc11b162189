#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/state.h"
#include "core/base64.h"
#include "core/global.h"
#include "core/options.h"
#include "core/threads.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"

namespace {

// Room for what a socket target writes, and for what the code under test
// writes back, several times over.
constexpr int FUZZ_SOCKET_BUFFER = 262144;

void make_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        perror("socketpair");
        abort();
    }
    for (int i = 0; i < 2; i++) {
        setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &FUZZ_SOCKET_BUFFER, sizeof(FUZZ_SOCKET_BUFFER));
        setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &FUZZ_SOCKET_BUFFER, sizeof(FUZZ_SOCKET_BUFFER));
    }
}

// Writes at most FUZZ_SOCKET_INPUT_MAX bytes, which the buffers surely take.
void write_capped(int fd, const std::string& bytes) {
    size_t length = bytes.size() < FUZZ_SOCKET_INPUT_MAX ? bytes.size() : FUZZ_SOCKET_INPUT_MAX;
    size_t written = 0;
    while (written < length) {
        ssize_t done = write(fd, bytes.data() + written, length - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            perror("write");
            abort();
        }
        written += static_cast<size_t>(done);
    }
}

}  // namespace

void fuzz_init() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    threads_init();
    if (global == NULL) process_state_create();
    // Lines still reach the log ring, whose escaping is exercised too, but
    // neither standard output nor a file.
    daemonize = 1;
    logfile[0] = '\0';
}

std::string fuzz_base64(const std::string& bytes) {
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    to64frombits(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return reinterpret_cast<const char*>(text.data());
}

FuzzSplit fuzz_split(const std::string& bytes) {
    size_t newline = bytes.find('\n');
    if (newline == std::string::npos) return FuzzSplit{std::string(), bytes};
    return FuzzSplit{bytes.substr(0, newline), bytes.substr(newline + 1)};
}

void fuzz_fail(const char* file, int line, const char* condition) {
    fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    fflush(stderr);
    abort();
}

Socket* fuzz_socket_sending(const std::string& bytes) {
    int fds[2];
    make_pair(fds);
    write_capped(fds[1], bytes);
    close(fds[1]);
    return new Socket(fds[0]);
}

FuzzSink::FuzzSink() { open(NULL); }

FuzzSink::FuzzSink(const std::string& bytes) { open(&bytes); }

void FuzzSink::open(const std::string* reply) {
    int fds[2];
    make_pair(fds);
    own = new Socket(fds[0]);
    peer = fds[1];
    if (reply != NULL) {
        write_capped(peer, *reply);
        shutdown(peer, SHUT_WR);
    }
    collector = std::thread([this] {
        char block[8192];
        for (;;) {
            ssize_t got = read(peer, block, sizeof(block));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            arrived.append(block, static_cast<size_t>(got));
        }
    });
}

FuzzSink::~FuzzSink() {
    delete own;
    own = NULL;
    if (collector.joinable()) {
        // The collector ends when the writing end is gone; if the caller
        // still holds it, the collector is stopped from this side.
        shutdown(peer, SHUT_RD);
        collector.join();
    }
    close(peer);
}

Socket* FuzzSink::socket() {
    Socket* taken = own;
    own = NULL;
    return taken;
}

std::string FuzzSink::take() {
    if (collector.joinable()) collector.join();
    return arrived;
}

CONNECTION_T* fuzz_connection() {
    CONNECTION_T* connection = connection_new();
    connection->flags |= CONN_NO_CLIENT;
    return connection;
}

void fuzz_connection_free(CONNECTION_T* connection) {
    delete connection->client;
    delete connection->server;
    connection->client = connection->server = NULL;
    http_header_free(connection->request);
    http_header_free(connection->response);
    connection->request = connection->response = NULL;
    connection_free(connection);
}
