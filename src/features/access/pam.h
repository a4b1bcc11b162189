#pragma once
// Password verification through Linux-PAM, for the access rules of the PAM
// kind, with the service name of the -x option.

#include <string>

struct pam_message;
struct pam_response;

// 0 when PAM authenticates the user with the password and the account is
// usable; otherwise the PAM result code. Each call has its own PAM handle,
// so workers verify concurrently.
int auth_pam(const char* user, const char* password);

// The conversation: every message, whatever its style, is answered with a
// fresh copy of the password (the user and password come in appdata).
int auth_pam_talker(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* appdata);

// The access check asks PAM through this pointer; tests put a counting
// stand-in in its place.
typedef int (*pam_verifier_t)(const char* user, const char* password);
extern pam_verifier_t pam_verifier;

// The log text of a PAM result code: "[pam: <code>: <name>] <meaning>", or
// "" for a code outside 1 to 32.
std::string pam_result_text(int code);
// Whether a failure of this kind is remembered as a rejection: the user or
// password is wrong or unusable, not the PAM stack itself.
bool pam_result_cached(int code);
