#include "engine/http/urlcommand.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode.h"
#include "core/log.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/pages/templates.h"

namespace {

constexpr char PREFIX[] = "xx--";
constexpr size_t PREFIX_LENGTH = sizeof(PREFIX) - 1;

const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

// Where the parts of the command at the start of a text lie.
struct CommandSpan {
    const char* name_end;
    const char* options;  // NULL without options
    const char* options_end;
    const char* dot;  // the dot that ends the command
};

// The command at the start of text, which begins with the prefix; false
// when it does not end in a dot.
bool command_span(const char* text, CommandSpan* span) {
    const char* name = text + PREFIX_LENGTH;
    const char* dot = strchr(name, '.');
    if (dot == NULL) return false;
    const char* bracket = static_cast<const char*>(memchr(name, '[', static_cast<size_t>(dot - name)));
    span->name_end = bracket != NULL ? bracket : dot;
    span->options = NULL;
    span->options_end = NULL;
    span->dot = dot;
    const char* close = bracket != NULL ? strchr(bracket + 1, ']') : NULL;
    if (close == NULL) return true;
    span->options = bracket + 1;
    span->options_end = close;
    // Options holding a dot: the command runs to the first dot after them.
    if (close > dot) span->dot = strchr(close, '.');
    return span->dot != NULL;
}

url_command_t* command_new(const char* text, const CommandSpan& span) {
    url_command_t* command = static_cast<url_command_t*>(xmalloc(sizeof(url_command_t)));
    if (command == NULL) FATAL_ALLOC(sizeof(url_command_t));
    const char* name = text + PREFIX_LENGTH;
    command->name = xstrndup(name, static_cast<size_t>(span.name_end - name));
    if (span.options != NULL)
        command->options = xstrndup(span.options, static_cast<size_t>(span.options_end - span.options));
    return command;
}

// Appends to an array of `count` commands, keeping it NULL-terminated.
url_command_t** commands_append(url_command_t** commands, int count, url_command_t* command) {
    size_t bytes = sizeof(url_command_t*) * static_cast<size_t>(count + 2);
    commands = static_cast<url_command_t**>(xrealloc(commands, bytes));
    if (commands == NULL) FATAL_ALLOC(bytes);
    commands[count] = command;
    commands[count + 1] = NULL;
    return commands;
}

// The first path segment of an origin-form request without a Host header:
// its commands, the segment then dropped from the path.
url_command_t** path_commands(HEADER* request) {
    const char* file = request->file;
    if (file == NULL || file[0] != '/') return NULL;
    const char* end = strchr(file + 1, '/');
    if (end == NULL) return NULL;
    char* segment = url_decode(file + 1, static_cast<size_t>(end - file - 1));
    url_command_t** commands = url_command_parse(segment);
    free(segment);
    if (commands != NULL) header_field_set(&request->file, end);
    return commands;
}

url_command_t** request_commands(HEADER* request) {
    if (request->type == HEADER_PROXY_REQUEST || request->type == HEADER_CONNECT) {
        url_command_t** commands = url_command_parse(request->host);
        if (commands != NULL) header_complete(request);
        return commands;
    }
    if (request->type != HEADER_ORIGIN_REQUEST) return NULL;
    if (request->host_header != NULL) return url_command_parse(request->host_header);
    return path_commands(request);
}

// Percent-escapes what cannot stand in a URL inside a header line: the
// escape character itself, blanks, control bytes and bytes beyond ASCII.
// Everything else, the URL's own delimiters included, stays as it is.
std::string url_text_escape(const char* text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte > ' ' && byte < 0x7f && byte != '%') {
            out += *p;
            continue;
        }
        out += '%';
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

bool has_host(const HEADER* request) {
    return (request->host != NULL && request->host[0] != '\0') || request->host_header != NULL;
}

bool body_unread(const HEADER* request) {
    return ((request->flags & HEADER_HAS_LENGTH) && request->content_length > 0) || request->chunked == 1;
}

// "host:port" of the request; a Host header text that names its port
// already is taken as it stands.
std::string request_authority(const HEADER* request) {
    std::string port = std::to_string(request->port);
    if (request->host != NULL && request->host[0] != '\0') return std::string(request->host) + ":" + port;
    const char* text = text_or_empty(request->host_header);
    if (strchr(text, ':') != NULL) return text;
    return std::string(text) + ":" + port;
}

std::string heap_to_string(char* text) {
    std::string copy = text_or_empty(text);
    free(text);
    return copy;
}

// Sends the client a 302 to the request's URL with the commands in front of
// its host, so that the browser asks again with them.
void redirect_with_commands(CONNECTION_T* connection, url_command_t** commands) {
    HEADER* request = connection->request;
    std::string location = std::string(text_or_empty(request->protocol)) + "://" +
                           heap_to_string(url_command_create(commands)) + request_authority(request) +
                           text_or_empty(request->file);
    HEADER* response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = 302;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 0;
    header_field_set(&response->location, location.c_str());
    // A body still in the socket must not be read as the next request.
    if (body_unread(request)) connection->keepalive_client = 0;
    header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT);
    http_header_free(response);
}

int referer_commands(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->referer == NULL) return 1;
    const char* separator = strstr(request->referer, "://");
    char* remainder = url_decode(separator != NULL ? separator + 3 : request->referer, static_cast<size_t>(-1));
    url_command_t** commands = url_command_parse(remainder);
    if (commands != NULL) {
        std::string referer = std::string(text_or_empty(request->protocol)) + "://" + url_text_escape(remainder);
        header_field_set(&request->referer, referer.c_str());
    }
    free(remainder);
    if (commands == NULL) return 1;

    if (connection->url_commands != NULL) {
        url_command_free(commands);
        return 1;
    }
    if (strcasecmp(text_or_empty(request->method), "GET") != 0 || !has_host(request)) {
        connection->url_commands = commands;
        return 1;
    }
    redirect_with_commands(connection, commands);
    url_command_free(commands);
    return 0;
}

struct BypassLetter {
    char letter;
    unsigned bit;
};

const BypassLetter BYPASS_LETTERS[] = {
    {'a', BYPASS_ANTIVIRUS}, {'c', BYPASS_COOKIEFILTER}, {'d', BYPASS_DNSBL},    {'e', BYPASS_EXTERNAL},
    {'f', BYPASS_URLFILTER}, {'h', BYPASS_HEADER},       {'i', BYPASS_ICAP},     {'k', BYPASS_KEYWORDFILTER},
    {'m', BYPASS_MIMEFILTER}, {'p', BYPASS_FORWARDING},  {'r', BYPASS_REDIRECT}, {'w', BYPASS_REWRITE},
};

}  // namespace

url_command_t** url_command_parse(char* text) {
    if (text == NULL) return NULL;
    url_command_t** commands = NULL;
    int count = 0;
    CommandSpan span;
    while (count < URL_COMMAND_MAX && strncasecmp(text, PREFIX, PREFIX_LENGTH) == 0 && command_span(text, &span)) {
        commands = commands_append(commands, count++, command_new(text, span));
        const char* rest = span.dot + 1;
        memmove(text, rest, strlen(rest) + 1);
    }
    return commands;
}

int url_command_extract(CONNECTION_T* connection) {
    url_command_free(connection->url_commands);
    connection->url_commands = NULL;
    if (connection->request == NULL) return 1;
    connection->url_commands = request_commands(connection->request);
    return referer_commands(connection);
}

url_command_t* url_command_find(url_command_t** commands, const char* name) {
    if (commands == NULL || name == NULL) return NULL;
    for (url_command_t** command = commands; *command != NULL; command++)
        if (strcasecmp((*command)->name, name) == 0) return *command;
    return NULL;
}

char* url_command_create(url_command_t** commands) {
    std::string text;
    for (url_command_t** command = commands; command != NULL && *command != NULL; command++) {
        text += PREFIX;
        text += (*command)->name;
        if ((*command)->options != NULL) text += std::string("[") + (*command)->options + "]";
        text += '.';
    }
    return xstrdup(text.c_str());
}

char* url_command_add(CONNECTION_T* connection, const char* link) {
    const HEADER* request = connection->request;
    std::string result = std::string(text_or_empty(request != NULL ? request->protocol : NULL)) + "://" +
                         heap_to_string(url_command_create(connection->url_commands));
    const char* separator = strstr(link, "://");
    if (separator != NULL) {
        result += separator + 3;
    } else {
        result += std::string(text_or_empty(request != NULL ? request->host : NULL)) + ":" +
                  std::to_string(request != NULL ? request->port : 0);
        if (link[0] != '/') {
            // A relative link lies beside the requested path.
            std::string path = text_or_empty(request != NULL ? request->file : NULL);
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) result += path.substr(0, slash + 1);
        }
        result += link;
    }
    if (result.size() > URL_COMMAND_LINK_MAX) result.resize(URL_COMMAND_LINK_MAX);
    return xstrdup(result.c_str());
}

void url_command_log(url_command_t** commands) {
    for (url_command_t** command = commands; command != NULL && *command != NULL; command++) {
        if ((*command)->options != NULL)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", (*command)->name, (*command)->options);
        else
            putlog(LOG_URLCOMMAND, "command: %s", (*command)->name);
    }
}

void url_command_free(url_command_t** commands) {
    if (commands == NULL) return;
    for (url_command_t** command = commands; *command != NULL; command++) {
        free((*command)->name);
        free((*command)->options);
        free(*command);
    }
    free(commands);
}

unsigned bypass_letter_bit(char letter) {
    for (const BypassLetter& entry : BYPASS_LETTERS)
        if (entry.letter == letter) return entry.bit;
    return 0;
}

unsigned bypass_options_apply(unsigned bypass, const char* options) {
    bool setting = true;
    for (const char* p = options; p != NULL && *p != '\0'; p++) {
        if (*p == '+' || *p == '-') {
            setting = *p == '+';
            continue;
        }
        unsigned bit = bypass_letter_bit(*p);
        bypass = setting ? bypass | bit : bypass & ~bit;
    }
    return bypass;
}

int url_command_template_send(CONNECTION_T* connection) {
    url_command_t* command = url_command_find(connection->url_commands, "template");
    if (command == NULL) return 0;
    const char* name = command->options != NULL && command->options[0] != '\0' ? command->options : "unknown";
    if (template_section != NULL) template_section->send(name, connection, 200);
    return 1;
}

bool command_given(const CONNECTION_T* connection, const char* name) {
    return url_command_find(connection->url_commands, name) != NULL;
}

void commands_drop(CONNECTION_T* connection) {
    url_command_free(connection->url_commands);
    connection->url_commands = NULL;
}
