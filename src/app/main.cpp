#include "app/main.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "app/features.h"
#include "app/modules.h"
#include "app/state.h"
#include "config/document.h"
#include "config/schema.h"
#include "config/sync.h"
#include "core/accesslog.h"
#include "core/flow_runtime.h"
#include "core/global.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/log_writer.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/signals.h"
#include "core/ssl.h"
#include "core/stats.h"
#include "core/threads.h"
#include "core/timers.h"
#include "engine/cache/cache.h"
#include "engine/http/fetch.h"
#include "engine/net/clientpool.h"
#include "engine/net/connection.h"
#include "engine/net/dnscache.h"
#include "engine/net/listeners.h"
#include "engine/net/network.h"
#include "engine/net/serverpool.h"
#include "engine/pages/templates.h"
#include "engine/road/road.h"
#include "engine/settings/general.h"
#include "engine/settings/network_section.h"
#include "engine/upstream/icp_responder.h"
#include "features/access/password_cache.h"

namespace {

bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Returns the exit status when the required files are missing, else -1.
int check_required_files() {
    if (configfile[0] != '\0' && !path_exists(configfile)) {
        fprintf(stderr, "couldn't stat %s\n", configfile);
        return 1;
    }
    if (configfile[0] == '\0' && slave == 0) {
        fprintf(stderr, "config file option missing\n");
        return 1;
    }
    if (sectionfile[0] == '\0') {
        fprintf(stderr, "section file option missing\n");
        return 1;
    }
    if (!path_exists(sectionfile)) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return 1;
    }
    return -1;
}

// The arguments may hold secrets (a master's address, paths): they are
// wiped from the process's memory once parsed.
void wipe_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));
}

// Standard descriptors of a daemon point to /dev/null, so nothing later
// writes into a socket or file that happens to get numbers 0 to 2.
void reopen_standard_descriptors() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int target = 0; target <= 2; target++)
        if (fd != target) dup2(fd, target);
    if (fd > 2) close(fd);
}

// Write end of the pipe on which a detached daemon tells the command that
// started it that start-up is complete; -1 in the foreground.
int startup_report_fd = -1;

// Detaches by a double fork. The first parent waits for the daemon's word on
// a pipe, so that a daemon refusing to start (a live pid file, a broken
// configuration) is reported by the exit status of the command that started it.
void daemonise() {
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        exit(1);
    }
    if (pid > 0) {
        close(status_pipe[1]);
        char status = '1';
        ssize_t got;
        do got = read(status_pipe[0], &status, 1);
        while (got < 0 && errno == EINTR);
        exit(got == 1 && status == '0' ? 0 : 1);
    }
    close(status_pipe[0]);
    if (chdir("/") != 0) exit(1);
    setsid();
    umask(0);
    close(0);
    close(1);
    close(2);
    reopen_standard_descriptors();
    pid = fork();
    if (pid < 0) exit(1);  // descriptor 2 is closed: the message would go nowhere
    if (pid > 0) exit(0);

    umask(022);
    fix_gid();
    fix_uid();
    if (pidfile[0] != '\0' && pid_check(pidfile) != 0) exit(1);
    startup_report_fd = status_pipe[1];
    umask(027);
}

void report_started() {
    if (startup_report_fd < 0) return;
    ssize_t ignored = write(startup_report_fd, "0", 1);
    (void)ignored;
    close(startup_report_fd);
    startup_report_fd = -1;
}

void read_resource_limits() {
    static const int resources[] = {RLIMIT_AS,      RLIMIT_CORE,   RLIMIT_CPU,   RLIMIT_DATA,
                                    RLIMIT_FSIZE,   RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                    RLIMIT_RSS,     RLIMIT_STACK};
    for (int resource : resources) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) != 0)
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", errno,
                   strerror(errno), "config");
    }
}

// How long the accept loop pauses while accepting fails (descriptors or
// memory exhausted), instead of spinning on the ready listener.
constexpr useconds_t ACCEPT_BACKOFF_US = 100000;

// A proxy that was given listeners and could open none of them would run
// serving nobody: it stops instead, and the command that started a
// detached daemon, still waiting for its word, exits 1 too.
void open_listeners() {
    int asked = 0;
    if (listenip[0] != '\0') {
        net_listen(listenport, listenip);
        asked++;
    }
    asked += network_section->check();
    if (asked > 0 && net_listener_count() == 0) {
        putlog(LOG_ERROR, "no listening socket could be opened, the proxy stops");
        exit(1);
    }
}

// Seconds between two returns of freed memory to the kernel.
constexpr int MEMORY_RELEASE_INTERVAL = 5;

void add_timers() {
    timers_add(global->timers, DNSCACHE_PURGE_INTERVAL, 1, dnscache_clean, NULL);
    timers_add(global->timers, MEMORY_RELEASE_INTERVAL, 1, mem_release_free, NULL);
    // A cache switched off by a zero size has nothing to expire.
    if (global->password_cache != NULL) timers_add(global->timers, password_cachexpire, 1, password_cache_clean, NULL);
    // The timer only wakes the synchronisation thread: a step waits on the
    // network, and timers run under the timer list's lock.
    if (slave != 0) timers_add(global->timers, syncinterval, 1, config_sync_wake, NULL);
}

// Request workers are flows on one event loop per CPU the process may run
// on; blocking calls go to the runtime's helper threads.
void start_flow_runtime() {
    static Runtime* runtime = new Runtime(RuntimeOptions());
    if (!runtime->start()) {
        putlog(LOG_ERROR, "[system: flow runtime:%d:%s], in %s, the event loops could not be started", errno,
               strerror(errno), "config");
        exit(1);
    }
    threads_use_runtime(runtime);
    // Idle connections wait in the loops, not in a pool polled by a thread.
    global->clientpool->UseLoops(runtime);
}

void start_background_threads() {
    thread_create_internal(serverpool_clean, NULL);
    thread_create_internal(unlink_thread, NULL);
    thread_create_internal(timer_thread, NULL);
    thread_create_internal(performance_check, NULL);
    thread_create_internal(icp_thread, NULL);
    if (slave != 0) thread_create_internal(config_sync_thread, NULL);
}

}  // namespace

int compute_gmtoffset() {
    // The zone's own offset for now, daylight saving included: converting a
    // GMT date back through mktime guesses wrong in the hours around a change.
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    return static_cast<int>(-local.tm_gmtoff);
}

int pid_check(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {0};
        ssize_t got = read(fd, text, sizeof(text) - 1);
        close(fd);
        char* end = NULL;
        long pid = got > 0 ? strtol(text, &end, 10) : 0;
        if (got > 0 && end != text && pid > 0 && pid <= INT32_MAX && kill(static_cast<pid_t>(pid), SIGCHLD) == 0)
            return static_cast<int>(pid);
    }
    unlink(path);
    // O_EXCL never follows a symbolic link planted at the path.
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int length = snprintf(text, sizeof(text), "%u\n", static_cast<unsigned>(getpid()));
    bool written = write(fd, text, length) == length;
    close(fd);
    return written ? 0 : 1;
}

void fix_gid() {
    if (group[0] == '\0') {
        gid_t gid = getgid();
        struct group* entry = getgrgid(gid);
        if (entry != NULL) s_strncpy(group, entry->gr_name, sizeof(group));
        else snprintf(group, sizeof(group), "%u", static_cast<unsigned>(gid));
        return;
    }
    struct group* entry = getgrnam(group);
    if (entry == NULL) {
        fprintf(stderr, "getgrnam: unknown group\n");
        exit(1);
    }
    gid_t gid = entry->gr_gid;
    // Supplementary groups of the starting user (root's) must not survive.
    if (geteuid() == 0 && setgroups(1, &gid) != 0) {
        perror("setgroups");
        exit(1);
    }
    if (setgid(gid) != 0) {
        perror("setgid");
        exit(1);
    }
}

void fix_uid() {
    if (username[0] == '\0') {
        uid_t uid = getuid();
        struct passwd* entry = getpwuid(uid);
        if (entry != NULL) s_strncpy(username, entry->pw_name, sizeof(username));
        else snprintf(username, sizeof(username), "%u", static_cast<unsigned>(uid));
        return;
    }
    struct passwd* entry = getpwnam(username);
    if (entry == NULL) {
        fprintf(stderr, "getpwnam: unknown user\n");
        exit(1);
    }
    gid_t gid = getgid();
    if (geteuid() == 0 && setgroups(1, &gid) != 0) {
        perror("setgroups");
        exit(1);
    }
    if (setuid(entry->pw_uid) != 0) {
        perror("setuid");
        exit(1);
    }
}

void config() {
    gmtoffset = compute_gmtoffset();
    SSL_thread_setup();
    process_state_create();
    read_resource_limits();
    if (!schema_load(sectionfile)) exit(1);
    performance_log = new PerformanceLog;
    features_build(FEATURES, FEATURE_COUNT);
    modules_load();
    globalstats_init();
    signal_on_rotation(accesslog_request_rotation);
    signal_setup();
    net_init();
    config_fetcher_set(http_fetch_text);
    if (configfile[0] != '\0' && !config_load(LOAD_STARTUP, configfile)) exit(1);
    if (slave != 0) config_sync(NULL);
    hooks.Execute(HOOK_STARTUP, NULL, NULL);
    putlog(LOG_NETWORK, "proxy hostname: %s", proxy_hostname_get().c_str());
    // The loops' descriptors exist before the listeners say they listen.
    worker_entry = process_entry;
    start_flow_runtime();
    open_listeners();
    add_timers();
    start_background_threads();
    // West of GMT the offset is positive and reads "-18000"; east of it the
    // sign turns, rather than printing a wrapped unsigned number.
    putlog(LOG_DEBUG, "GMT offset is %c%u seconds", gmtoffset >= 0 ? '-' : '+',
           static_cast<unsigned>(gmtoffset >= 0 ? gmtoffset : -gmtoffset));
}

unsigned clientid_next() {
    unsigned id = clientid++;
    if (id == 0) {
        // The counter wrapped: 0 is never an id, and 1 is given now.
        id = 1;
        clientid = 2;
    }
    if (performance_log != NULL) performance_log->set_connections_handled(id);
    return id;
}

void mainloop() {
    config();
    report_started();
    for (;;) {
        CONNECTION_T* connection = net_accept(-1);
        if (connection == NULL) {
            if (net_accept_failing()) usleep(ACCEPT_BACKOFF_US);
            continue;
        }
        connection->clientid = clientid_next();
        global->clientpool->Add(connection);
    }
}

int corvadine_main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    srand(static_cast<unsigned>(time(NULL) + getpid()));
    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    switch (parse_options(argc, argv)) {
    case OPTIONS_EXIT_OK: return 0;
    case OPTIONS_EXIT_ERROR: return 1;
    case OPTIONS_RUN: break;
    }
    threads_init();
    wipe_arguments(argc, argv);
    int status = check_required_files();
    if (status >= 0) return status;

    if (daemonize == 0) {
        fix_gid();
        fix_uid();
        umask(027);
    } else {
        daemonise();
        // Detached, nobody watches the files line by line: lines wait in
        // memory and go out in batches.
        log_writers_set_batching(true);
    }
    mainloop();
}
