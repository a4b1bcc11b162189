#pragma once
// The option globals, written by main() before any other thread exists and
// read without locks afterwards, and the constants of the product.

#include <cstddef>

constexpr const char* PRODUCT_EDITION = "Varimonde Edition";
constexpr const char* PRODUCT_VERSION = "ntlm.RC1.0";
constexpr int PRODUCT_BUILD = CORVADINE_BUILD;
constexpr int THREAD_TABLE_SIZE = 16384;
// The reserved host name (13 characters, any case) under which the proxy
// serves its own pages; the built-in pages take their images from "http://"
// and this name, and a slave fetches its master's configuration there.
constexpr const char INTERFACE_HOST[] = "corvadine.lan";
constexpr size_t INTERFACE_HOST_LENGTH = sizeof(INTERFACE_HOST) - 1;

extern char configfile[256];
extern char sectionfile[256];
extern char logfile[256];
extern char slogfile[256];
extern char elogfile[256];
extern char plogfile[512];
extern char pidfile[256];
extern int loglevel;
extern int daemonize;
extern int MAXTHREADS;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int overload_factor;
extern long max_opt_stack;
extern int SND_BUF;
extern int RCV_BUF;
extern int BLOCKSIZE;
// The relay block while -b has not set one (-b gives RCV_BUF + 1).
constexpr int DEFAULT_RELAY_BLOCK = 65536;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern char listenip[16];
extern int listenport;
extern char proxyhost[256];
extern char masterhost[256];
extern int masterport;
extern int slave;
extern char syncsections[256];
extern char nosyncsections[256];
extern int syncinterval;
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern char moduledir[256];
extern char pamfile[256];
extern char authsockdir[256];
extern char username[256];
extern char group[256];

enum OptionResult {
    OPTIONS_RUN,         // go on starting
    OPTIONS_EXIT_OK,     // help or version printed: exit 0
    OPTIONS_EXIT_ERROR,  // bad option: help printed, exit 1
};

// Parses the command line into the option globals, printing the help or the
// version where the options ask for it.
OptionResult parse_options(int argc, char** argv);
void show_help(char** argv);
// Puts every option global back to its default (for tests).
void options_reset();
