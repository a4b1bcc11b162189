#pragma once
// Test support: a scratch directory removed with its contents, the time-zone
// settings the time-sensitive tests run under, and the worker slot that
// logging needs.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/threads.h"

class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/corvadine-test-XXXXXX";
        path = mkdtemp(name) != NULL ? name : "";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Names of the directory's entries, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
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

inline std::string local_stamp(time_t when, const char* format) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof(text), format, &local);
    return text;
}

// putlog needs the calling thread to own a worker slot.
inline void ensure_worker_slot() {
    static bool done = false;
    if (!done) threads_init();
    done = true;
}
