// URL commands: taken off a host name, written back as host prefixes and
// taken off again; and taken off a whole request (its host, Host line,
// first path segment and Referer) as the road does.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "fuzz_support.h"

namespace {

struct Command {
    std::string name;
    bool has_options;
    std::string options;
    bool operator==(const Command& other) const {
        return name == other.name && has_options == other.has_options && options == other.options;
    }
};

std::vector<Command> commands_of(url_command_t** commands) {
    std::vector<Command> list;
    for (url_command_t** command = commands; command != NULL && *command != NULL; command++) {
        const char* options = (*command)->options;
        list.push_back(Command{(*command)->name, options != NULL, options != NULL ? options : ""});
    }
    return list;
}

void check_host_commands(const std::string& text) {
    std::vector<char> host(text.c_str(), text.c_str() + text.size() + 1);
    url_command_t** commands = url_command_parse(host.data());
    std::vector<Command> taken = commands_of(commands);
    FUZZ_CHECK(taken.size() <= static_cast<size_t>(URL_COMMAND_MAX));
    FUZZ_CHECK(strlen(host.data()) <= strlen(text.c_str()));

    char* written = url_command_create(commands);
    std::vector<char> again(written, written + strlen(written) + 1);
    url_command_t** reread = url_command_parse(again.data());
    FUZZ_CHECK(commands_of(reread) == taken);
    FUZZ_CHECK(again[0] == '\0');
    for (const Command& command : taken)
        if (command.has_options) bypass_options_apply(0, command.options.c_str());
    url_command_log(commands);
    url_command_free(reread);
    free(written);
    url_command_free(commands);
}

void check_request_commands(const std::string& text) {
    HEADER* request = http_header_parse_request(text.c_str());
    if (request == NULL) return;
    CONNECTION_T* connection = fuzz_connection();
    connection->request = request;
    int go_on = url_command_extract(connection);
    FUZZ_CHECK(go_on == 0 || go_on == 1);
    FUZZ_CHECK(commands_of(connection->url_commands).size() <= static_cast<size_t>(URL_COMMAND_MAX));
    char* link = url_command_add(connection, request->location != NULL ? request->location : "/next");
    FUZZ_CHECK(strlen(link) <= URL_COMMAND_LINK_MAX);
    free(link);
    fuzz_connection_free(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    check_host_commands(text);
    check_request_commands(text);
    return 0;
}
