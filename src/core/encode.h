#pragma once
// Text encodings that travel with URLs and pages: form encoding, HTML
// escaping, a path as a trail of links, and the FTP PORT address notation.
// Every returned char* is heap memory the caller releases with free.

#include <netinet/in.h>

#include <cstddef>
#include <string>

// Form-encodes at most n characters of text: a blank becomes "+"; letters,
// digits and ",-./" stay; every other byte becomes "%" and two lower-case hex
// digits. n of -1 means the whole text.
char* url_encode(const char* text, size_t n);
// Decodes at most n characters of form-encoded text: "+" becomes a blank and
// "%" with two hex digits that byte. An escape that is not two hex digits, or
// that would give a zero byte, stays as written, so the result is never cut.
char* url_decode(const char* text, size_t n);

// 1 when the text is a dotted-decimal IPv4 address, else 0.
int isip(const char* text);

// string_to_html flags.
constexpr int HTML_LINE_BREAKS = 1;   // newline becomes <br>; long words are wrapped
constexpr int HTML_SPACES = 2;        // blank becomes &nbsp;
constexpr int HTML_SCRIPT_QUOTE = 4;  // backslash before ';.?/\[]{}()+*|$ for a script string

// HTML-escapes text (& < > " and ') as the flags ask. With flags exactly
// HTML_LINE_BREAKS a word is broken after every L characters, L being the
// line length the registered source gives (no breaks while none is
// registered or when it gives less than 1).
char* string_to_html(const char* text, int flags);
// The same as a standard string.
std::string html_escape(const std::string& text, int flags = 0);
// The general section registers where the line length comes from; the source
// is called on every string_to_html that wraps, from any thread.
void string_to_html_linelength_source(int (*linelength_get)());

// HTML links to "/" and to every level of the path, each escaped.
char* path_to_url(const char* path);

// "a,b,c,d,p1,p2": the four address bytes, then the port's high and low byte.
char* ftpport_create(const struct sockaddr_in* address);
// The address in that notation as a new sockaddr_in, or NULL unless there are
// exactly six numbers from 0 to 255. The last may be followed by the rest of
// a reply line, such as the ")." of a PASV reply.
struct sockaddr_in* ftpport_parse(const char* text);
