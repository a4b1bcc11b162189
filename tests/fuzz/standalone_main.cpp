// Runs a fuzz target without libFuzzer: over every file of the corpus
// directories (or single files) named on the command line, then over a
// bounded number of deterministic mutations of them, so that a build without
// clang still exercises more than the seeds. The mutations depend only on
// the seeds and the run number: a failure found in CI is found again by the
// same command.
//
//   <target> [-runs=N] [-max_total_time=S] [-max_len=N] [-artifact_prefix=P]
//            [-verbose=1] PATH...
//
// -runs counts the mutations (default 1000); -max_total_time ends the
// mutation phase early after S seconds (the seeds always run whole).
// An input that fails is written to P + "crash-<run>" before the process
// dies, P defaulting to the working directory.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present when the sanitizers are linked in: called before a report ends
// the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

struct Options {
    uint64_t runs = 1000;
    double max_total_time = 0;  // seconds; 0 = no limit
    size_t max_len = 65536;
    std::string artifact_prefix = "./";
    bool verbose = false;
    std::vector<std::string> paths;
};

// ---- saving the input that fails ----

// Filled before each run, read by the crash handlers: only what a signal
// handler may touch.
const uint8_t* current_data = nullptr;
size_t current_size = 0;
char crash_path[4096];

// A sanitizer report calls save_current_input and may then abort, which
// calls it again.
volatile sig_atomic_t saved = 0;

void save_current_input() {
    if (saved || current_data == nullptr || crash_path[0] == '\0') return;
    saved = 1;
    int fd = open(crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t written = 0;
    while (written < current_size) {
        ssize_t done = write(fd, current_data + written, current_size - written);
        if (done <= 0) break;
        written += static_cast<size_t>(done);
    }
    close(fd);
    static const char note[] = "standalone fuzz driver: failing input written to ";
    ssize_t ignored = write(STDERR_FILENO, note, sizeof(note) - 1);
    ignored = write(STDERR_FILENO, crash_path, strlen(crash_path));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

void on_fatal_signal(int signal_number) {
    save_current_input();
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void install_crash_handlers() {
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_current_input);
    // Under the sanitizers a fault is theirs to report; an abort is ours.
    std::vector<int> signals = {SIGABRT};
    if (__sanitizer_set_death_callback == nullptr) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL});
    for (int signal_number : signals) ::signal(signal_number, on_fatal_signal);
}

// label names the input in the file written when it fails.
void run_one(const std::string& input, const std::string& artifact_prefix, const std::string& label) {
    snprintf(crash_path, sizeof(crash_path), "%scrash-%s", artifact_prefix.c_str(), label.c_str());
    current_data = reinterpret_cast<const uint8_t*>(input.data());
    current_size = input.size();
    // libFuzzer never passes a NULL pointer, even for an empty input.
    static const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(input.empty() ? &empty : current_data, input.size());
    current_data = nullptr;
}

// ---- reading the seeds ----

bool read_whole(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *content = text.str();
    return true;
}

// The regular files of a directory, sorted so the order does not depend on
// the file system; or the path itself when it is a file.
std::vector<std::string> files_of(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "cannot read %s: %s\n", path.c_str(), strerror(errno));
        exit(2);
    }
    if (!S_ISDIR(info.st_mode)) return {path};
    std::vector<std::string> files;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return files;
    while (struct dirent* entry = readdir(dir)) {
        std::string file = path + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(file);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

// ---- deterministic mutations ----

// splitmix64: small, fast and the same everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

private:
    uint64_t state;
};

// Bytes and words that parsers of text protocols treat specially.
const char* const TOKENS[] = {
    "\r\n", "\n", "\r", " ", "\t", ":", ";", ",", ".", "/", "//", "@", "%", "%00", "%zz", "+", "-", "=", "[", "]",
    "<", ">", "&", "\"", "'", "#", "?", "\\", "$", "$1", "@@", "\0", "\x7f", "\x80", "\xff",
    "0", "1", "9", "f", "F", "x", "-1", "65535", "65536", "2147483647", "2147483648", "4294967295", "4294967296",
    "9223372036854775807", "18446744073709551616", "ffffffffffffffff", "00000000000000001",
    "HTTP/1.1", "HTTP/1.0", "chunked", "Content-Length: ", "Transfer-Encoding: ", "Host: ", "xx--", "://",
    "<![CDATA[", "]]>", "<!--", "-->", "&amp;", "&#13;", "&#0;",
};

void mutate_once(std::string& input, const std::vector<std::string>& seeds, Random& random, size_t max_len) {
    switch (random.below(9)) {
    case 0:  // flip one bit
        if (!input.empty()) input[random.below(input.size())] ^= static_cast<char>(1u << random.below(8));
        break;
    case 1:  // set one byte
        if (!input.empty()) input[random.below(input.size())] = static_cast<char>(random.below(256));
        break;
    case 2: {  // insert a token
        const char* token = TOKENS[random.below(sizeof(TOKENS) / sizeof(TOKENS[0]))];
        size_t length = token[0] == '\0' ? 1 : strlen(token);
        input.insert(random.below(input.size() + 1), token, length);
        break;
    }
    case 3:  // delete a range
        if (!input.empty()) {
            size_t at = random.below(input.size());
            input.erase(at, 1 + random.below(std::min<size_t>(input.size() - at, 16)));
        }
        break;
    case 4:  // repeat a range
        if (!input.empty()) {
            size_t at = random.below(input.size());
            std::string piece = input.substr(at, 1 + random.below(std::min<size_t>(input.size() - at, 64)));
            size_t times = 1 + random.below(random.below(2) == 0 ? 4 : 256);
            for (size_t i = 0; i < times && input.size() + piece.size() <= max_len; i++) input.insert(at, piece);
        }
        break;
    case 5:  // cut the end off
        if (!input.empty()) input.resize(random.below(input.size()));
        break;
    case 6: {  // splice in a piece of another seed
        const std::string& other = seeds[random.below(seeds.size())];
        if (other.empty()) break;
        size_t from = random.below(other.size());
        std::string piece = other.substr(from, 1 + random.below(other.size() - from));
        input.insert(random.below(input.size() + 1), piece);
        break;
    }
    case 7:  // swap two bytes
        if (input.size() >= 2) std::swap(input[random.below(input.size())], input[random.below(input.size())]);
        break;
    default: {  // insert a run of one digit: numbers that overflow
        size_t at = random.below(input.size() + 1);
        input.insert(at, std::string(1 + random.below(20), static_cast<char>('0' + random.below(10))));
        break;
    }
    }
    if (input.size() > max_len) input.resize(max_len);
}

std::string mutation(const std::vector<std::string>& seeds, uint64_t run, size_t max_len) {
    Random random(run * 0x2545f4914f6cdd1dULL + 1);
    std::string input = seeds[random.below(seeds.size())];
    size_t steps = 1 + random.below(random.below(4) == 0 ? 16 : 4);
    for (size_t i = 0; i < steps; i++) mutate_once(input, seeds, random, max_len);
    return input;
}

// ---- the command line ----

bool number_option(const char* arg, const char* name, double* value) {
    size_t length = strlen(name);
    if (strncmp(arg, name, length) != 0) return false;
    char* end = nullptr;
    *value = strtod(arg + length, &end);
    if (end == arg + length || *end != '\0' || *value < 0) {
        fprintf(stderr, "bad value in %s\n", arg);
        exit(2);
    }
    return true;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        double value;
        if (number_option(arg, "-runs=", &value)) options.runs = static_cast<uint64_t>(value);
        else if (number_option(arg, "-max_total_time=", &value)) options.max_total_time = value;
        else if (number_option(arg, "-max_len=", &value)) options.max_len = static_cast<size_t>(value);
        else if (number_option(arg, "-verbose=", &value)) options.verbose = value != 0;
        else if (strncmp(arg, "-artifact_prefix=", 17) == 0) options.artifact_prefix = arg + 17;
        else if (arg[0] == '-') fprintf(stderr, "ignoring option %s\n", arg);
        else options.paths.push_back(arg);
    }
    if (options.paths.empty()) {
        fprintf(stderr, "usage: %s [-runs=N] [-max_total_time=S] [-max_len=N] [-artifact_prefix=P] PATH...\n",
                argv[0]);
        exit(2);
    }
    return options;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    install_crash_handlers();
    auto start = std::chrono::steady_clock::now();

    std::vector<std::string> seeds;
    for (const std::string& path : options.paths) {
        for (const std::string& file : files_of(path)) {
            std::string content;
            if (!read_whole(file, &content)) {
                fprintf(stderr, "cannot read %s\n", file.c_str());
                return 2;
            }
            if (options.verbose) fprintf(stderr, "seed %s\n", file.c_str());
            run_one(content, options.artifact_prefix, "seed-" + file.substr(file.rfind('/') + 1));
            seeds.push_back(content);
        }
    }
    if (seeds.empty()) seeds.push_back(std::string());

    uint64_t done = 0;
    for (; done < options.runs; done++) {
        if (options.max_total_time > 0 && seconds_since(start) >= options.max_total_time) break;
        run_one(mutation(seeds, done, options.max_len), options.artifact_prefix, std::to_string(done));
    }
    fprintf(stderr, "%zu seeds and %llu of %llu mutations passed in %.1f s\n", seeds.size(),
            static_cast<unsigned long long>(done), static_cast<unsigned long long>(options.runs),
            seconds_since(start));
    return 0;
}
