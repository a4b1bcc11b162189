#pragma once
// URL commands: a user steers the proxy for one request by putting commands
// in front of the host name, each "xx--" followed by the command's name,
// options in square brackets if any, and a dot, as in
// xx--fresh.xx--bypass[k].www.example.com. They are taken off the request
// before anything else looks at the host, so the rest of the proxy sees the
// real host. Origin-form requests without a Host header carry them in the
// first path segment, and a Referer carrying them passes them on to the
// links followed from a page fetched with commands.

#include <cstddef>

struct CONNECTION_T;

struct url_command_t {
    char* name;     // the text after "xx--" up to '[' or '.'
    char* options;  // the text between '[' and ']'; NULL when absent
};

// Bypass letters of the "bypass" command's options (CONNECTION_T.bypass).
constexpr unsigned BYPASS_URLFILTER = 0x1;        // f
constexpr unsigned BYPASS_HEADER = 0x2;           // h
constexpr unsigned BYPASS_MIMEFILTER = 0x4;       // m
constexpr unsigned BYPASS_REDIRECT = 0x8;         // r
constexpr unsigned BYPASS_COOKIEFILTER = 0x10;    // c
constexpr unsigned BYPASS_REWRITE = 0x20;         // w
constexpr unsigned BYPASS_EXTERNAL = 0x40;        // e
constexpr unsigned BYPASS_FORWARDING = 0x80;      // p
constexpr unsigned BYPASS_KEYWORDFILTER = 0x100;  // k
constexpr unsigned BYPASS_DNSBL = 0x200;          // d
constexpr unsigned BYPASS_LIMITS = 0x400;         // no letter: a bare "bypass" or an access rule
constexpr unsigned BYPASS_ANTIVIRUS = 0x800;      // a
constexpr unsigned BYPASS_ICAP = 0x1000;          // i
constexpr unsigned BYPASS_URLBLACKLIST = 0x2000;  // no letter, likewise
constexpr unsigned BYPASS_ALL = 4294967295u;

// At most this many commands are taken from one text; the rest stays in it.
constexpr int URL_COMMAND_MAX = 32;
// The longest link url_command_add makes.
constexpr size_t URL_COMMAND_LINK_MAX = 4095;

// Takes every leading command off `text`, in place, and returns them as a
// new NULL-terminated array, or NULL when there are none. A command that
// does not end in a dot ends the parsing and stays in the text. Options
// that hold a dot run to their ']', and the command to the first dot after.
url_command_t** url_command_parse(char* text);

// Takes the commands off the connection's request (its host, its Host
// header, or for an origin-form request without one the first path
// segment), and off its Referer. Returns 1 to go on, or 0 when it has
// redirected the client so that a GET without commands of its own asks
// again with those of its Referer (the request then ends).
int url_command_extract(CONNECTION_T* connection);

// The first command of that name (case-insensitive), or NULL; a NULL array
// gives NULL.
url_command_t* url_command_find(url_command_t** commands, const char* name);

// The commands as host prefixes, "xx--name[options]." or "xx--name.", in
// order; "" for none. Heap text.
char* url_command_create(url_command_t** commands);

// A link found in a response (a redirect's Location) made absolute against
// the request, with the request's commands in front of its host: at most
// URL_COMMAND_LINK_MAX characters. Heap text.
char* url_command_add(CONNECTION_T* connection, const char* link);

// Logs every command (URL commands level).
void url_command_log(url_command_t** commands);

// Frees the commands and the array; NULL is ignored.
void url_command_free(url_command_t** commands);

// True when the request carries the URL command (case-insensitive).
bool command_given(const CONNECTION_T* connection, const char* name);
// Drops the request's URL commands.
void commands_drop(CONNECTION_T* connection);

// The bit of a bypass letter, 0 for any other character.
unsigned bypass_letter_bit(char letter);
// Applies the option text of a "bypass" command to a mask: starting in set
// mode, '+' selects set mode and '-' clear mode, each bypass letter sets or
// clears its bit, every other character is ignored.
unsigned bypass_options_apply(unsigned bypass, const char* options);

// The "template" command's page: the template its options name ("unknown"
// without options) with status 200. 1 when the request carries the
// command (the page was sent), else 0.
int url_command_template_send(CONNECTION_T* connection);
