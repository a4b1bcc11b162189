#pragma once
// Helpers shared by the unit tests (environment.cpp gives the test thread
// its worker slot): a scratch directory, whole-file reads and writes, running a shell command,
// capturing the diagnostic log of one call, and byte buffer contents.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"

// A directory under /tmp removed with everything in it at the end of scope.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/corvadine-test-XXXXXX";
        if (mkdtemp(pattern) != NULL) path_ = pattern;
    }
    ~ScratchDir() {
        if (!path_.empty()) run_quietly("rm -rf '" + path_ + "'");
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the directory's entries, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static void run_quietly(const std::string& command) {
        int ignored = system(command.c_str());
        (void)ignored;
    }
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The exit status of a shell command, -1 when it did not exit normally.
inline int run_shell(const std::string& command) {
    int status = system(command.c_str());
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// The path of an executable found on PATH or in the system directories, or
// the empty string.
inline std::string find_program(const std::string& name) {
    std::string directories = getenv("PATH") != NULL ? getenv("PATH") : "";
    directories += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream parts(directories);
    std::string directory;
    while (std::getline(parts, directory, ':')) {
        std::string candidate = directory + "/" + name;
        if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Collects the lines logged while it lives, from the log ring, which keeps
// every line but debug ones whatever the mask and whichever thread logged.
class LogCapture {
public:
    LogCapture() { logbuffer_clear(global->logbuffer); }

    // The lines logged since, oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> collected;
        pthread_rwlock_rdlock(&global->logbuffer->lock);
        for (LOGBUFFER_LIST* node = global->logbuffer->tail; node != NULL; node = node->prev)
            collected.push_back(node->line);
        pthread_rwlock_unlock(&global->logbuffer->lock);
        return collected;
    }
    // The same lines, each ended by a newline.
    std::string text() const {
        std::string joined;
        for (const std::string& line : lines()) joined += line + "\n";
        return joined;
    }
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
    // How many lines contain the fragment.
    int count(const std::string& fragment) const {
        int found = 0;
        for (const std::string& line : lines())
            if (line.find(fragment) != std::string::npos) found++;
        return found;
    }
};

// Debug lines do not reach the log ring: they are read from the foreground
// copy of the log on standard output.
class DebugLog {
public:
    DebugLog() : saved_daemonize(daemonize), saved_level(loglevel) {
        daemonize = 0;
        loglevel = LOG_DEFAULT_MASK | LOG_DEBUG;
        testing::internal::CaptureStdout();
    }
    ~DebugLog() {
        if (!taken) text();
    }
    std::string text() {
        if (!taken) {
            captured = testing::internal::GetCapturedStdout();
            taken = true;
            daemonize = saved_daemonize;
            loglevel = saved_level;
        }
        return captured;
    }

private:
    int saved_daemonize;
    int saved_level;
    bool taken = false;
    std::string captured;
};

// The content of a byte buffer as a string of exactly its bytes.
inline std::string content(const Filebuf& buf) {
    return buf.data == NULL ? std::string() : std::string(buf.data, static_cast<size_t>(buf.size));
}

// Makes bytes the whole content of a byte buffer.
inline void fill(Filebuf& buf, const std::string& bytes) {
    buf.Resize(0);
    buf.Add(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// POSIX rules, so no time-zone database is needed: UTC, and two zones with
// daylight saving on either side of it.
inline const std::vector<std::string>& test_time_zones() {
    static const std::vector<std::string> zones = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"};
    return zones;
}

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        const char* old = getenv("TZ");
        had_old = old != NULL;
        if (had_old) previous = old;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_old) setenv("TZ", previous.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_old;
    std::string previous;
};

// A broken-down time with the calendar fields the time windows compare
// (2024-03-13 was a Wednesday, weekday 3).
inline tm moment(int year, int month, int mday, int wday, int hour, int minute) {
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

inline std::string local_stamp(time_t when, const char* format) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof(text), format, &local);
    return text;
}

// Writes every byte to a socket (or stops at its first failure).
inline void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Everything a socket delivers until its peer ends the stream.
inline std::string receive_all(int fd) {
    std::string bytes;
    char block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof(block))) > 0) bytes.append(block, static_cast<size_t>(n));
    return bytes;
}
