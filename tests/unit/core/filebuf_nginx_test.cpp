// The byte buffer decodes what nginx's gzip filter sends. The test runs its
// own nginx in the foreground on a free loopback port, with every path in a
// scratch directory.

#include "core/filebuf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "test_support.h"

namespace {

// The largest answer the test reads.
constexpr size_t MAX_RESPONSE = 16 << 20;

int loopback_socket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago.
int free_loopback_port() {
    int fd = loopback_socket();
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

int connect_loopback(int port) {
    int fd = loopback_socket();
    sockaddr_in address = loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    close(fd);
    return -1;
}

// Sends an HTTP/1.0 GET and returns the whole answer ("" on a failure).
std::string http_get(int port, const std::string& path) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    char block[16384];
    pollfd readable = {fd, POLLIN, 0};
    while (answer.size() < MAX_RESPONSE && poll(&readable, 1, 10000) == 1) {
        ssize_t got = read(fd, block, sizeof(block));
        if (got <= 0) break;
        answer.append(block, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
}

class NginxGzip : public testing::Test {
protected:
    void SetUp() override {
        nginx = find_program("nginx");
        if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(mkdir(dir.file("html").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
        // Several times gzip's buffers, so nginx sends several flushed blocks.
        for (int i = 0; large.size() < 600000; i++) large += "<p>paragraph " + std::to_string(i) + "</p>\n";
        std::mt19937 generator(5);
        for (int i = 0; i < 100000; i++) large += static_cast<char>('a' + generator() % 26);
        write_file(dir.file("html/large.txt"), large);
        write_file(dir.file("html/small.txt"), "hello from nginx\n");
        for (int attempt = 0; attempt < 3 && pid <= 0; attempt++) start_nginx();
        ASSERT_GT(pid, 0) << read_file(dir.file("logs/error.log"));
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, NULL, 0);
            pid = -1;
        }
    }

    void write_config() {
        std::string prefix = dir.path();
        write_file(dir.file("nginx.conf"),
                   "daemon off;\n"
                   "master_process off;\n"
                   "pid " + prefix + "/nginx.pid;\n"
                   "error_log " + prefix + "/logs/error.log;\n"
                   "events { worker_connections 64; }\n"
                   "http {\n"
                   "  access_log off;\n"
                   "  default_type text/plain;\n"
                   "  gzip on;\n"
                   "  gzip_types text/plain;\n"
                   "  gzip_min_length 1;\n"
                   "  gzip_http_version 1.0;\n"
                   "  gzip_buffers 4 8k;\n"
                   "  server {\n"
                   "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                   "    root " + prefix + "/html;\n"
                   "  }\n"
                   "}\n");
    }

    // Starts nginx and waits until it answers; pid stays -1 when it exits.
    void start_nginx() {
        port = free_loopback_port();
        write_config();
        // Everything the child needs is built before the fork.
        const std::string prefix = dir.path() + "/", error_log = dir.file("logs/error.log"),
                          config = dir.file("nginx.conf"), output = dir.file("logs/stderr.log");
        pid_t child = fork();
        if (child == 0) {
            int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
            execl(nginx.c_str(), "nginx", "-p", prefix.c_str(), "-e", error_log.c_str(), "-c", config.c_str(),
                  static_cast<char*>(NULL));
            _exit(127);
        }
        if (child < 0) return;
        for (int tries = 0; tries < 200; tries++) {
            if (waitpid(child, NULL, WNOHANG) == child) return;
            int fd = connect_loopback(port);
            if (fd >= 0) {
                close(fd);
                pid = child;
                return;
            }
            usleep(50000);
        }
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
    }

    // The body of a gzip-coded answer, after checking its header says so.
    std::string gzip_body(const std::string& path) {
        std::string answer = http_get(port, path);
        size_t end_of_head = answer.find("\r\n\r\n");
        EXPECT_NE(end_of_head, std::string::npos) << path;
        if (end_of_head == std::string::npos) return "";
        std::string head = answer.substr(0, end_of_head);
        EXPECT_NE(head.find("\r\nContent-Encoding: gzip"), std::string::npos) << head;
        return answer.substr(end_of_head + 4);
    }

    ScratchDir dir;
    std::string nginx;
    std::string large;
    int port = -1;
    pid_t pid = -1;
};

TEST_F(NginxGzip, BodiesDecodeWhole) {
    struct Case {
        const char* path;
        std::string plain;
    } cases[] = {{"/large.txt", large}, {"/small.txt", "hello from nginx\n"}};
    for (const Case& c : cases) {
        std::string body = gzip_body(c.path);
        ASSERT_FALSE(body.empty()) << c.path;
        Filebuf buf;
        fill(buf, body);
        ASSERT_EQ(buf.Uncompress(ENCODING_GZIP), 1) << c.path;
        EXPECT_TRUE(content(buf) == c.plain) << c.path;
    }
}

TEST_F(NginxGzip, ACutBodyIsRefused) {
    std::string body = gzip_body("/large.txt");
    ASSERT_GT(body.size(), 1000u);
    Filebuf buf;
    buf.Add(body.data(), static_cast<int64_t>(body.size()) - 100);
    EXPECT_EQ(buf.Uncompress(ENCODING_GZIP), 0);
    EXPECT_EQ(buf.size, static_cast<int64_t>(body.size()) - 100);
}

}  // namespace
