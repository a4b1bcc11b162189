// The interface's login and the Referer check. The login lives only in the
// cookie "login": it holds a token made from the interface user and
// password of the access rule that admitted the connection, computed afresh
// on every request, so a change of either invalidates every issued cookie.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/blowfish.h"
#include "core/cgimap.h"
#include "core/encode.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/http/cookie_header.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/settings/general.h"
#include "web/interface.h"
#include "web/interface_frame.h"

namespace {

// Seconds a login lasts after the last request that carried it.
constexpr time_t LOGIN_LIFETIME = 3600;
// The user and password text the token is made of is cut to this length.
constexpr size_t LOGIN_TEXT_MAX = 1023;
// A Referer prefix is cut to this length.
constexpr size_t REFERER_PREFIX_MAX = 127;

std::string login_token(const CONNECTION_T* connection) {
    std::string text = connection->interface_user + ":" + connection->interface_password;
    if (text.size() > LOGIN_TEXT_MAX) text.resize(LOGIN_TEXT_MAX);
    char* enciphered = blowfish_encrypt(text.c_str(), text.c_str());
    char* encoded = url_encode(enciphered, static_cast<size_t>(-1));
    std::string token = encoded;
    free(encoded);
    free(enciphered);
    return token;
}

// The value of the first "login" cookie of the first line named exactly
// "Cookie": false when that line has none, or there is no such line.
bool login_cookie_find(const HEADER* request, std::string* value) {
    for (const HTTP_HEADER& line : request->headers) {
        if (line.name != "Cookie") continue;
        CookieHeader cookie(line.value);
        for (const auto& pair : cookie.pairs) {
            if (pair.first != "login") continue;
            *value = pair.second;
            return true;
        }
        return false;
    }
    return false;
}

// The cookie "login" alone, for the whole site, an hour from now (an HTTP
// date in UTC), kept from scripts.
void login_cookie_set(HEADER* response, const std::string& token) {
    CookieHeader cookie;
    cookie.pairs.emplace_back("login", token);
    cookie.path = "/";
    time_t expiry = time(NULL) + LOGIN_LIFETIME;
    cookie.has_expires = gmtime_r(&expiry, &cookie.expires) != NULL;
    cookie.http_only = true;
    response->headers.push_back(HTTP_HEADER{1, "Set-Cookie", cookie.Build()});
}

void login_form(const CONNECTION_T* connection, Filebuf* page) {
    const char* path = connection->request->file != NULL ? connection->request->file : "/";
    interface_add(page, "<table class=\"bigdialog\">\n<form action=\"" + html_escape(path) +
                            "\" method=\"POST\">\n<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Web "
                            "interface login</td></tr>\n<tr><td>Username</td><td><input type=\"text\" "
                            "name=\"username\" size=\"80\"></td></tr>\n<tr><td>Password</td><td><input "
                            "type=\"password\" name=\"password\" size=\"80\"></td></tr>\n<tr><td colspan=\"2\" "
                            "align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</form>\n</table>\n");
}

// Whether the Referer is "http://" and the host, followed by ":" or "/".
bool referer_names(const char* referer, const std::string& host) {
    if (host.empty()) return false;
    std::string prefix = "http://" + host;
    if (prefix.size() > REFERER_PREFIX_MAX) prefix.resize(REFERER_PREFIX_MAX);
    size_t length = prefix.size();
    return strncasecmp(referer, prefix.c_str(), length) == 0 && (referer[length] == ':' || referer[length] == '/');
}

}  // namespace

int interface_check_referer(CONNECTION_T* connection) {
    const char* referer = connection->request->referer;
    if (referer == NULL) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }
    if (referer_names(referer, INTERFACE_HOST) || referer_names(referer, proxy_hostname_get())) return 1;
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer);
    return 0;
}

int interface_login(CONNECTION_T* connection, CGIMap& args, HEADER* response, Filebuf* page) {
    if (connection->interface_user.empty() || connection->interface_password.empty()) return 1;
    std::string token = login_token(connection);
    std::string cookie;
    bool by_cookie = login_cookie_find(connection->request, &cookie) && cookie == token;
    bool by_form = !by_cookie && args.value("username") == connection->interface_user &&
                   args.value("password") == connection->interface_password;
    if (by_cookie || by_form) {
        login_cookie_set(response, token);
        return 1;
    }
    login_form(connection, page);
    return 0;
}
