#include "core/options.h"

#include <getopt.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/misc.h"

char configfile[256];
char sectionfile[256];
char logfile[256];
char slogfile[256];
char elogfile[256];
char plogfile[512];
char pidfile[256];
int loglevel;
int daemonize;
int MAXTHREADS;
int THREAD_TIMEOUT;
int CLIENT_POOL_TIMEOUT;
int overload_factor;
long max_opt_stack;
int SND_BUF;
int RCV_BUF;
int BLOCKSIZE;
int TCP_KEEPIDLE_TIME;
int TCP_KEEPINTVL_TIME;
int TCP_KEEPCNT_COUNTS;
char listenip[16];
int listenport;
char proxyhost[256];
char masterhost[256];
int masterport;
int slave;
char syncsections[256];
char nosyncsections[256];
int syncinterval;
int password_cachesize;
int password_cachexpire;
int authflag;
char moduledir[256];
char pamfile[256];
char authsockdir[256];
char username[256];
char group[256];

namespace {

constexpr const char* OPTION_STRING = "hfvp:t:L:H:M:m:S:E:I:c:s:l:d:u:g:r:a:e:x:z:P:T:C:o:b:k:y:";
constexpr const char* DEFAULT_PLOGFILE = "/opt/corvadine/corvadine/logs/performance/performance.log";
constexpr const char* DEFAULT_MODULEDIR = "/opt/corvadine/modules/";
constexpr const char* DEFAULT_PAMFILE = "corvadine";
constexpr const char* DEFAULT_AUTHSOCKDIR = "/var/run/httpauthd/";
constexpr int DEFAULT_PASSWORD_CACHESIZE = 100;
constexpr int DEFAULT_PASSWORD_CACHEXPIRE = 600;
// Largest socket buffer accepted by -b; the relay block is one byte more.
constexpr long MAX_SOCKET_BUFFER = 64L * 1024 * 1024;
// -z: 2^14 is the smallest stack a thread can be given, 2^30 already absurd.
constexpr long MIN_STACK_POWER = 14;
constexpr long MAX_STACK_POWER = 30;

// A whole decimal number within [min, max]; anything else is refused.
bool parse_number(const char* text, long min, long max, long* out) {
    if (text == NULL || *text == '\0') return false;
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

bool parse_int(const char* text, long min, long max, int* out) {
    long value;
    if (!parse_number(text, min, max, &value)) return false;
    *out = static_cast<int>(value);
    return true;
}

// Copies a path or name into its fixed buffer; a value that does not fit is
// refused rather than cut.
bool copy_option(char* dst, size_t size, const char* src) {
    if (strlen(src) >= size) return false;
    s_strncpy(dst, src, size);
    return true;
}

bool copy_directory(char* dst, size_t size, const char* src) {
    size_t length = strlen(src);
    bool needs_slash = length == 0 || src[length - 1] != '/';
    if (length + (needs_slash ? 1 : 0) >= size) return false;
    s_strncpy(dst, src, size);
    if (needs_slash) s_strncat(dst, "/", size);
    return true;
}

// Splits "a:b[:c]" into exactly `count` numbers within [min, max]. Returns 1
// when taken, 0 when the part count differs (the option is ignored), -1 when
// a part is not such a number.
int parse_number_list(const char* text, int count, long min, long max, long* values) {
    char** parts = string_break(text, ':');
    int result = array_length(parts) == count ? 1 : 0;
    for (int i = 0; result == 1 && i < count; i++)
        if (!parse_number(parts[i], min, max, &values[i])) result = -1;
    array_free(parts);
    return result;
}

// "host:port" with at most max_host characters before the colon.
bool split_host_port(const char* text, size_t max_host, char* host, int* port) {
    const char* colon = strchr(text, ':');
    if (colon == NULL || static_cast<size_t>(colon - text) > max_host) return false;
    if (!parse_int(colon + 1, 0, 65535, port)) return false;
    memcpy(host, text, colon - text);
    host[colon - text] = '\0';
    return true;
}

bool take_listen_address(const char* text) {
    return split_host_port(text, sizeof(listenip) - 1, listenip, &listenport);
}

bool take_master(const char* text) {
    if (!split_host_port(text, sizeof(masterhost) - 1, masterhost, &masterport)) return false;
    slave = 1;
    return true;
}

bool take_password_cache(const char* text) {
    if (strchr(text, ':') == NULL) return false;
    long values[2];
    int taken = parse_number_list(text, 2, INT_MIN, INT_MAX, values);
    if (taken < 0) return false;
    if (taken == 0) return true;
    if (values[0] > 0 || values[1] > 0) {
        password_cachesize = static_cast<int>(values[0]);
        password_cachexpire = static_cast<int>(values[1]);
        authflag = 0;
    } else if (values[0] == 0 && values[1] == 0) {
        authflag = 1;
    }
    return true;
}

bool take_socket_buffers(const char* text) {
    long values[2];
    int taken = parse_number_list(text, 2, 1, MAX_SOCKET_BUFFER, values);
    if (taken < 0) return false;
    if (taken == 1) {
        SND_BUF = static_cast<int>(values[0]);
        RCV_BUF = static_cast<int>(values[1]);
        BLOCKSIZE = RCV_BUF + 1;
    }
    return true;
}

bool take_keepalive(const char* text) {
    long values[3];
    int taken = parse_number_list(text, 3, 1, INT_MAX, values);
    if (taken < 0) return false;
    if (taken == 1) {
        TCP_KEEPIDLE_TIME = static_cast<int>(values[0]);
        TCP_KEEPINTVL_TIME = static_cast<int>(values[1]);
        TCP_KEEPCNT_COUNTS = static_cast<int>(values[2]);
    }
    return true;
}

bool take_thread_limit(const char* text) {
    long value;
    if (!parse_number(text, 1, LONG_MAX, &value)) return false;
    // The table has a fixed size: a larger request is ignored.
    if (value <= THREAD_TABLE_SIZE) MAXTHREADS = static_cast<int>(value);
    return true;
}

bool take_stack_power(const char* text) {
    long power;
    if (!parse_number(text, MIN_STACK_POWER, MAX_STACK_POWER, &power)) return false;
    max_opt_stack = xpow(static_cast<int>(power));
    return true;
}

void print_version() {
    printf("%s - VERSION - %s - BUILD - %d\n", PRODUCT_EDITION, PRODUCT_VERSION, PRODUCT_BUILD);
}

// Applies one option; false means the value is refused.
bool apply_option(int letter, const char* arg) {
    switch (letter) {
    case 'c': return copy_option(configfile, sizeof(configfile), arg);
    case 's': return copy_option(sectionfile, sizeof(sectionfile), arg);
    case 'l': return copy_option(logfile, sizeof(logfile), arg);
    case 'a': return copy_option(slogfile, sizeof(slogfile), arg);
    case 'e': return copy_option(elogfile, sizeof(elogfile), arg);
    case 'r': return copy_option(plogfile, sizeof(plogfile), arg);
    case 'p': return copy_option(pidfile, sizeof(pidfile), arg);
    case 'H': return copy_option(proxyhost, sizeof(proxyhost), arg);
    case 'S': return copy_option(syncsections, sizeof(syncsections), arg);
    case 'E': return copy_option(nosyncsections, sizeof(nosyncsections), arg);
    case 'x': return copy_option(pamfile, sizeof(pamfile), arg);
    case 'u': return copy_option(username, sizeof(username), arg);
    case 'g': return copy_option(group, sizeof(group), arg);
    case 'm': return copy_directory(moduledir, sizeof(moduledir), arg);
    case 'y': return copy_directory(authsockdir, sizeof(authsockdir), arg);
    case 'd': return parse_int(arg, INT_MIN, INT_MAX, &loglevel);
    case 'I': return parse_int(arg, 0, INT_MAX, &syncinterval);
    case 'T': return parse_int(arg, 0, INT_MAX, &THREAD_TIMEOUT);
    case 'C': return parse_int(arg, 0, INT_MAX, &CLIENT_POOL_TIMEOUT);
    case 'o': return parse_int(arg, INT_MIN, INT_MAX, &overload_factor);
    case 't': return take_thread_limit(arg);
    case 'z': return take_stack_power(arg);
    case 'L': return take_listen_address(arg);
    case 'M': return take_master(arg);
    case 'P': return take_password_cache(arg);
    case 'b': return take_socket_buffers(arg);
    case 'k': return take_keepalive(arg);
    case 'f': daemonize = 0; return true;
    default: return true;  // unknown letters are ignored
    }
}

}  // namespace

void options_reset() {
    configfile[0] = sectionfile[0] = logfile[0] = slogfile[0] = elogfile[0] = pidfile[0] = '\0';
    s_strncpy(plogfile, DEFAULT_PLOGFILE, sizeof(plogfile));
    loglevel = LOG_DEFAULT_MASK;
    daemonize = 1;
    MAXTHREADS = THREAD_TABLE_SIZE;
    THREAD_TIMEOUT = 1;
    CLIENT_POOL_TIMEOUT = 1;
    overload_factor = 1;
    max_opt_stack = 1048576;
    // Socket buffers are left to the kernel's automatic sizing: a fixed
    // buffer of a few KiB switches that off and cuts a loopback or LAN
    // transfer to a tenth of what the link carries.
    SND_BUF = RCV_BUF = 0;
    BLOCKSIZE = DEFAULT_RELAY_BLOCK;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 60;
    TCP_KEEPCNT_COUNTS = 6;
    listenip[0] = '\0';
    listenport = 0;
    proxyhost[0] = masterhost[0] = '\0';
    masterport = slave = 0;
    syncsections[0] = nosyncsections[0] = '\0';
    syncinterval = 60;
    password_cachesize = DEFAULT_PASSWORD_CACHESIZE;
    password_cachexpire = DEFAULT_PASSWORD_CACHEXPIRE;
    authflag = 0;
    s_strncpy(moduledir, DEFAULT_MODULEDIR, sizeof(moduledir));
    s_strncpy(pamfile, DEFAULT_PAMFILE, sizeof(pamfile));
    s_strncpy(authsockdir, DEFAULT_AUTHSOCKDIR, sizeof(authsockdir));
    username[0] = group[0] = '\0';
}

OptionResult parse_options(int argc, char** argv) {
    optind = 0;  // full re-initialisation, so the parser can run again
    int letter;
    while ((letter = getopt(argc, argv, OPTION_STRING)) != -1) {
        if (letter == 'v') {
            print_version();
            return OPTIONS_EXIT_OK;
        }
        if (letter == 'h') {
            show_help(argv);
            return OPTIONS_EXIT_OK;
        }
        if (!apply_option(letter, optarg)) {
            show_help(argv);
            return OPTIONS_EXIT_ERROR;
        }
    }
    return OPTIONS_RUN;
}

void show_help(char** argv) {
    fprintf(stderr, "\nCorvadine - filtering, caching HTTP and FTP proxy server");
    fprintf(stderr, "\n%s", PRODUCT_EDITION);
    fprintf(stderr, " - VERSION - %s - BUILD - %d", PRODUCT_VERSION, PRODUCT_BUILD);
    fprintf(stderr, "\nUsage: %s [options]\n\n", argv[0]);
    fprintf(stderr,
            " -c <file>            : location of config file (required)\n"
            " -s <file>            : location of section file (required)\n"
            " -l <file>            : file to log activity to (native log)\n"
            " -a <file>            : alternate format log file (access log)\n"
            " -e <file>            : alternate format log file (extended log)\n"
            " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
            " -L <ip:port>         : specify address and port to listen on\n"
            " -M <host:port>       : master host and port to syncronize configuration from\n"
            " -S <sections>        : comma separated list of sections to syncronize from master (default: all sections)\n"
            " -E <sections>        : comma separated list of sections to not syncronize from master (default: none)\n"
            " -I <seconds>         : time interval between syncronization attempts to master\n"
            " -m <dir>             : module directory\n"
            " -y <dir>             : directory holding the NTLM authentication daemon's socket\n"
            " -p <file>            : PID file\n"
            " -u <username>        : run as alternate user\n"
            " -g <groupname>       : run in alternate group\n");
    fprintf(stderr, " -x <pam>             : set the file containing PAM directives (default: %s) \n", DEFAULT_PAMFILE);
    fprintf(stderr, " -P <size:age>        : set the maximum size and age of the password_cache (default: %d:%d)\n",
            DEFAULT_PASSWORD_CACHESIZE, DEFAULT_PASSWORD_CACHEXPIRE);
    fprintf(stderr,
            " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: %d)\n",
            THREAD_TABLE_SIZE);
    fprintf(stderr,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the stack size "
            "to %d) \n",
            1048576);
    fprintf(stderr,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another connection "
            "(default: %d)\n",
            THREAD_TIMEOUT);
    fprintf(stderr,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be presumed available "
            "(default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    fprintf(stderr, " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes (default: %d:%d)\n", SND_BUF,
            RCV_BUF);
    fprintf(stderr,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters (default: "
            "%d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(stderr, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fprintf(stderr,
            " -f                   : don't daemonize (log written to stdout)\n"
            " -h                   : show this help, message and exit \n"
            " -v                   : show corvadine version, and exit \n");
    fprintf(stderr, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fprintf(stderr, " Add any of the following to specify logging detail:\n");
    for (int bit = LOG_REQUEST; bit <= LOG_DEBUG; bit <<= 1)
        fprintf(stderr, " %9d = %s\n", bit, log_level_help_word(bit));
}

// Tests and the daemon both start from the defaults without calling anything.
static const bool defaults_applied = (options_reset(), true);
