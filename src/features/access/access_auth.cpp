// The stage-7 handler: reads the client's credentials header, runs the
// access checks, and answers with a challenge or the "noaccess" page.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/stats.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/pages/templates.h"
#include "engine/settings/general.h"
#include "features/access/access.h"
#include "features/access/ntlm_talk.h"

namespace {

// Schemes longer than this are not recognised.
constexpr size_t SCHEME_MAX = 9;

// Origin-form requests are authenticated as by a server: Authorization,
// 401 and WWW-Authenticate; every other request as by a proxy.
bool origin_form(const CONNECTION_T* connection) { return connection->request->type == HEADER_ORIGIN_REQUEST; }

std::string realm() { return general_section != NULL ? general_section->hostname_get() : std::string(); }

void response_replace(CONNECTION_T* connection, HEADER* response) {
    http_header_free(connection->response);
    connection->response = response;
}

HEADER* response_new(int code, uint64_t length) {
    HEADER* response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = code;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = length;
    return response;
}

// The body goes out behind the response: the road may hold the buffer, so
// its content is replaced, not the buffer.
void body_replace(CONNECTION_T* connection, Filebuf* page) {
    if (connection->body == NULL) {
        connection->body = page;
        return;
    }
    connection->body->Swap(page);
    delete page;
}

// The "noaccess" page, and its own status in *code (-1 when it has none).
// No refusal goes out empty: without the page, a plain one of its status.
Filebuf* noaccess_page(CONNECTION_T* connection, int* code) {
    *code = -1;
    Filebuf* page = template_section != NULL ? template_section->get(connection, "noaccess", code) : NULL;
    return page != NULL ? page : template_fallback_page("noaccess", *code > 0 ? *code : 200);
}

int answer_noaccess(CONNECTION_T* connection) {
    int code;
    Filebuf* page = noaccess_page(connection, &code);
    HEADER* response = response_new(code > 0 ? code : 200, static_cast<uint64_t>(page->size));
    header_field_set(&response->content_type, page->mimetype);
    body_replace(connection, page);
    connection->keepalive_client = 0;
    response_replace(connection, response);
    return 1;
}

// The challenge lines: the NTLM offer (with the stored challenge) unless
// NTLM is not offered, then Basic for the proxy's realm. They go out as two
// lines of the same header, in this order, written as they stand: one
// header field could not carry both, since the serialiser never lets a
// value break its line.
void challenge_lines_add(HEADER* response, const CONNECTION_T* connection, bool origin, bool ntlm_offered) {
    const char* name = origin ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (ntlm_offered) {
        std::string offer = "NTLM";
        if (connection->ntlm_challenge != NULL) offer += std::string(" ") + connection->ntlm_challenge;
        response->headers.push_back(HTTP_HEADER{1, name, offer});
    }
    response->headers.push_back(HTTP_HEADER{1, name, "Basic realm=\"" + realm() + "\""});
}

// A challenge has no body: whatever the client sent with its request never
// goes back to it.
int send_challenge(CONNECTION_T* connection, bool ntlm_offered) {
    bool origin = origin_form(connection);
    HEADER* response = response_new(origin ? 401 : 407, 0);
    challenge_lines_add(response, connection, origin, ntlm_offered);
    if (connection->body != NULL) connection->body->Resize(0);
    connection->keepalive_client = 1;
    response_replace(connection, response);
    return 1;
}

// After credentials that did not admit: NTLM is offered again unless the
// daemon, asked now or earlier in this call, cannot be reached.
int send_renewed_challenge(CONNECTION_T* connection, std::optional<int> ntlm_result) {
    if (!ntlm_result.has_value()) ntlm_result = ntlm_communicate(connection);
    return send_challenge(connection, *ntlm_result != NTLM_DAEMON_UNREACHABLE);
}

int answer_without_credentials(CONNECTION_T* connection) {
    if (!access_section->check_and_setup(connection)) {
        putlog(LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions", access_client_text(connection));
        return answer_noaccess(connection);
    }
    statincr_ipaddresses(connection->client_ip);
    if (connection->ntlm_state == NTLM_AUTHENTICATED) {
        access_section->check_and_setup(connection, connection->ntlm_user, connection->ntlm_user);
        if (!(connection->auth_flags & AUTH_REQUIRED)) {
            connection->keepalive_client = 1;
            return 0;
        }
        putlog(LOG_SECURITY, "warn: [IP:%s] Session not yet authenticated!", access_client_text(connection));
    }
    if (!(connection->auth_flags & AUTH_REQUIRED)) {
        connection->keepalive_client = 1;
        return 0;
    }
    return send_challenge(connection, true);
}

// Basic credentials: "user:password" in base64. A value that does not
// decode, or holds no colon or a NUL byte, leaves the decision to the state
// the connection already has.
void basic_check(CONNECTION_T* connection, const char* encoded) {
    std::vector<char> decoded(ACCESS_BASIC_MAX);
    long length = from64tobits(decoded.data(), encoded, decoded.size());
    if (length < 0) return;
    std::string text(decoded.data(), static_cast<size_t>(length));
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find('\0') != std::string::npos) return;
    std::string user = text.substr(0, colon);
    std::string password = text.substr(colon + 1);
    if (access_section->check_and_setup(connection, user.c_str(), password.c_str()) && !origin_form(connection))
        connection->request->flags |= HEADER_PROXY_CREDENTIALS_USED;
}

// NTLM messages go to the authentication daemon unless the connection is
// authenticated already; the daemon's result, when it was asked. A
// Negotiate value carries no message the daemon takes: it is never sent,
// the daemon is only reached to learn whether NTLM can be offered again.
std::optional<int> ntlm_check(CONNECTION_T* connection, const char* value, bool negotiate) {
    int type = negotiate ? 0 : ntlm_get_msg_type(value);
    std::optional<int> result;
    if (connection->ntlm_state != NTLM_AUTHENTICATED) result = ntlm_communicate(connection);
    connection->keepalive_client = 1;
    const char* ip = access_client_text(connection);
    if (connection->ntlm_state == NTLM_AUTHENTICATED) {
        const char* user = connection->ntlm_user != NULL ? connection->ntlm_user : "";
        access_section->check_and_setup(connection, user, user);
        if (connection->auth_flags & AUTH_REQUIRED)
            putlog(LOG_SECURITY, "warn: httpauthd: [IP:%s] NTLM user [%s] denied by access restrictions", ip, user);
        return result;
    }
    access_section->check_and_setup(connection);
    if (type == 3)
        putlog(LOG_SECURITY, "error: httpauthd:%d [IP:%s] failed to complete NTLM authentication ", *result, ip);
    else if (type == 1 && *result != 401)
        putlog(LOG_SECURITY, "error: httpauthd:%d [IP:%s] failed to initialize authentication ", *result, ip);
    return result;
}

}  // namespace

int access_auth(CONNECTION_T* connection, Filebuf*) {
    if (access_section == NULL || connection->request == NULL) return 0;
    const HEADER* request = connection->request;
    const char* value = origin_form(connection) ? request->authorization : request->proxy_authorization;
    if (value == NULL) return answer_without_credentials(connection);

    std::optional<int> ntlm_result;
    const char* blank = strchr(value, ' ');
    if (blank != NULL && static_cast<size_t>(blank - value) <= SCHEME_MAX) {
        if (strncmp(value, "Basic", 5) == 0)
            basic_check(connection, blank + 1);
        else if (strncmp(value, "NTLM", 4) == 0)
            ntlm_result = ntlm_check(connection, value, false);
        else if (strncmp(value, "Negotiate", 9) == 0)
            ntlm_result = ntlm_check(connection, value, true);
    }
    if (!(connection->auth_flags & AUTH_REQUIRED)) return 0;
    return send_renewed_challenge(connection, ntlm_result);
}
