#include "core/compat.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"

namespace {

std::vector<void (*)()> release_handlers;
pthread_mutex_t release_handlers_lock = PTHREAD_MUTEX_INITIALIZER;

// The system's file table (ENFILE) or the process's own limit (EMFILE).
bool out_of_descriptors(int error) { return error == ENFILE || error == EMFILE; }

// Runs `call`; when it fails for want of descriptors, frees the pooled
// connections and runs it once more. `failed` tells a failure result apart.
template <typename Result, typename Call, typename Failed, typename Report>
Result with_descriptor_retry(Call call, Failed failed, Report report) {
    Result result = call();
    if (!failed(result) || !out_of_descriptors(errno)) return result;
    fd_failure();
    result = call();
    if (failed(result)) report();
    return result;
}

bool negative(int fd) { return fd < 0; }

}  // namespace

void fd_failure_register(void (*release)()) {
    pthread_mutex_lock(&release_handlers_lock);
    release_handlers.push_back(release);
    pthread_mutex_unlock(&release_handlers_lock);
}

void fd_failure() {
    putlog(LOG_ERROR, "failure opening file descriptor, attempting to free resources");
    pthread_mutex_lock(&release_handlers_lock);
    std::vector<void (*)()> handlers = release_handlers;
    pthread_mutex_unlock(&release_handlers_lock);
    for (void (*release)() : handlers) release();
}

static int open_with_retry(const char* call_name, const char* wrapper, const char* path, int flags, mode_t mode) {
    return with_descriptor_retry<int>(
        [&] { return open(path, flags | O_CLOEXEC, mode); }, negative,
        [&] {
            int error = errno;
            putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, failed to open file %s", call_name, error, strerror(error),
                   wrapper, path);
            errno = error;
        });
}

int s_open(const char* path, int flags, mode_t mode) { return open_with_retry("open", "s_open", path, flags, mode); }

int s_open64(const char* path, int flags, mode_t mode) {
    return open_with_retry("open64", "s_open64", path, flags | O_LARGEFILE, mode);
}

FILE* s_fopen(const char* path, const char* mode) {
    std::string cloexec_mode = std::string(mode) + "e";
    return with_descriptor_retry<FILE*>(
        [&] { return fopen(path, cloexec_mode.c_str()); }, [](FILE* f) { return f == NULL; },
        [&] {
            int error = errno;
            putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", error, strerror(error), "s_fopen");
            errno = error;
        });
}

DIR* s_opendir(const char* path) {
    return with_descriptor_retry<DIR*>(
        [&] { return opendir(path); }, [](DIR* d) { return d == NULL; },
        [&] {
            int error = errno;
            putlog(LOG_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", error, strerror(error),
                   "s_opendir");
            errno = error;
        });
}

int s_socket(int family, int type, int protocol) {
    return with_descriptor_retry<int>(
        [&] { return socket(family, type | SOCK_CLOEXEC, protocol); }, negative,
        [&] {
            int error = errno;
            putlog(LOG_ERROR, "[system: socket:%d:%s], in %s unable to create socket", error, strerror(error),
                   "s_socket");
            errno = error;
        });
}

static void log_accept_failure(int error) {
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", error, strerror(error),
           "s_accept");
    errno = error;
}

int s_accept(int socket, struct sockaddr* address, socklen_t* length) {
    int fd = accept4(socket, address, length, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int error = errno;
    if (error != ENOTSOCK) log_accept_failure(error);
    if (!out_of_descriptors(error)) return fd;
    fd_failure();
    fd = accept4(socket, address, length, SOCK_CLOEXEC);
    if (fd < 0 && errno != ENOTSOCK) log_accept_failure(errno);
    return fd;
}

int p_poll(struct pollfd* fds, nfds_t count, int timeout) { return poll(fds, count, timeout); }

int p_setenv(const char* name, const char* value, int overwrite) { return setenv(name, value, overwrite); }

int p_clearenv() { return clearenv(); }

void* p_mremap(void* address, size_t old_size, size_t new_size, int) {
    return mremap(address, old_size, new_size, MREMAP_MAYMOVE);
}

HOSTENT* p_gethostbyname(const char* name) {
    struct hostent entry;
    struct hostent* result = NULL;
    char work[1024];
    int error = 0;
    if (gethostbyname_r(name, &entry, work, sizeof(work), &result, &error) != 0 || result == NULL) return NULL;
    if (result->h_addrtype != AF_INET || result->h_addr_list[0] == NULL) return NULL;
    HOSTENT* host = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    if (host == NULL) FATAL_ALLOC(sizeof(HOSTENT));
    host->addr = static_cast<char*>(xmalloc(4));
    if (host->addr == NULL) FATAL_ALLOC(4);
    memcpy(host->addr, result->h_addr_list[0], 4);
    host->len = 4;
    return host;
}

// Creates one directory of a path; one that exists already is fine, but a
// file of that name is not a directory and fails with ENOTDIR.
static bool make_directory_level(const char* path) {
    if (mkdir(path, 0755) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat status;
    if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

int create_recursive_directory(const char* path) {
    if (path == NULL || strlen(path) > 255) return -1;
    char** parts = string_break(path, '/');
    std::string built;
    int result = 1;
    for (int i = 0; parts[i] != NULL && parts[i][0] != '\0'; i++) {
        built += "/";
        built += parts[i];
        if (!make_directory_level(built.c_str())) {
            int error = errno;
            putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", error, strerror(error),
                   "create_recursive_directory", path);
            result = -1;
            break;
        }
    }
    array_free(parts);
    return result;
}

void mutex_init_adaptive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
