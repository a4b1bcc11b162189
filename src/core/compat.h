#pragma once
// Descriptor-safe wrappers: when the system or the process runs out of
// descriptors they free the pooled connections and try once more. Every
// descriptor they return is close-on-exec.

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <cstdio>
#include <sys/socket.h>
#include <sys/types.h>

int s_open(const char* path, int flags, mode_t mode = 0);
int s_open64(const char* path, int flags, mode_t mode = 0);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
int s_socket(int family, int type, int protocol);
int s_accept(int socket, struct sockaddr* address, socklen_t* length);

// Closes every pooled client and server connection to free descriptors.
void fd_failure();
// The pools register what fd_failure runs; handlers run in registration order.
void fd_failure_register(void (*release)());

int p_poll(struct pollfd* fds, nfds_t count, int timeout);
// A mutex that spins briefly before it sleeps: for locks that every request
// takes for a few instructions, where sleeping and waking cost far more.
void mutex_init_adaptive(pthread_mutex_t* mutex);
int p_setenv(const char* name, const char* value, int overwrite);
int p_clearenv();
void* p_mremap(void* address, size_t old_size, size_t new_size, int fd);

struct HOSTENT {
    char* addr;
    int len;
};
HOSTENT* p_gethostbyname(const char* name);

int create_recursive_directory(const char* path);
