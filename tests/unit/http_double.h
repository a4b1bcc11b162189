#pragma once
// A loopback HTTP peer for the tests of the proxy's server side: one thread
// accepts connections on a free port of 127.0.0.1, reads each request head
// (and a body of Content-Length bytes) and answers with what the test's
// function returns for it; an empty answer closes that connection. Every
// request is recorded with the number of the connection it came on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpDouble {
public:
    struct Request {
        int connection;    // 1 for the first connection accepted
        std::string head;  // request line through the blank line
        std::string body;
    };
    typedef std::function<std::string(const Request&)> Answerer;

    // With close_after_answer every connection is closed after its first
    // answer.
    explicit HttpDouble(Answerer answerer, bool close_after_answer = false)
        : answerer(std::move(answerer)), close_after_answer(close_after_answer) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
            abort();
        port = ntohs(address.sin_port);
        if (pipe2(wake, O_CLOEXEC) != 0) abort();
        thread = std::thread([this] { Serve(); });
    }
    ~HttpDouble() {
        stopping = true;
        if (write(wake[1], "x", 1) != 1) abort();
        thread.join();
        for (auto& entry : connections) close(entry.first);
        close(listener);
        close(wake[0]);
        close(wake[1]);
    }
    HttpDouble(const HttpDouble&) = delete;
    HttpDouble& operator=(const HttpDouble&) = delete;

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
    int accepted() {
        std::lock_guard<std::mutex> guard(mutex);
        return connection_count;
    }

    int port;

private:
    struct Peer {
        int number;
        std::string input;
    };

    void Serve() {
        while (!stopping) {
            std::vector<struct pollfd> watched = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (auto& entry : connections) watched.push_back({entry.first, POLLIN, 0});
            if (poll(watched.data(), watched.size(), -1) <= 0) continue;
            if (watched[1].revents & POLLIN) Accept();
            for (size_t i = 2; i < watched.size(); i++)
                if (watched[i].revents) Receive(watched[i].fd);
        }
    }

    void Accept() {
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> guard(mutex);
        connections[fd] = Peer{++connection_count, ""};
    }

    void Receive(int fd) {
        char block[65536];
        ssize_t got = read(fd, block, sizeof(block));
        if (got <= 0) {
            Drop(fd);
            return;
        }
        Peer& peer = connections[fd];
        peer.input.append(block, static_cast<size_t>(got));
        for (;;) {
            size_t end = peer.input.find("\r\n\r\n");
            if (end == std::string::npos) return;
            std::string head = peer.input.substr(0, end + 4);
            size_t length = ContentLength(head);
            if (peer.input.size() < end + 4 + length) return;
            Request request{peer.number, head, peer.input.substr(end + 4, length)};
            peer.input.erase(0, end + 4 + length);
            {
                std::lock_guard<std::mutex> guard(mutex);
                seen.push_back(request);
            }
            std::string answer = answerer(request);
            if (answer.empty() || write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) ||
                close_after_answer) {
                Drop(fd);
                return;
            }
        }
    }

    static size_t ContentLength(const std::string& head) {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
                return static_cast<size_t>(strtoul(head.c_str() + at + 15, NULL, 10));
        }
        return 0;
    }

    void Drop(int fd) {
        close(fd);
        connections.erase(fd);
    }

    Answerer answerer;
    bool close_after_answer;
    int listener;
    int wake[2];
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex mutex;  // guards seen and connection_count
    std::vector<Request> seen;
    int connection_count = 0;
    std::map<int, Peer> connections;  // the serving thread's own
};

// An HTTP/1.1 answer with a length.
inline std::string http_answer(int status, const std::string& body, const std::string& extra_lines = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra_lines + "\r\n" + body;
}
