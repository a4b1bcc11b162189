#include "features/access/pam.h"

#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/options.h"

pam_verifier_t pam_verifier = auth_pam;

namespace {

struct PamCredentials {
    const char* user;
    const char* password;
};

void responses_free(struct pam_response* responses, int count) {
    for (int i = 0; i < count; i++) free(responses[i].resp);
    free(responses);
}

struct PamResult {
    const char* text;  // after "[pam: <code>: "
    bool cached;
};

// Indexed by the result code; the texts are the log's, word for word.
const PamResult PAM_RESULTS[] = {
    {"", false},
    {"PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module", false},
    {"PAM_SYMBOL_ERR] Symbol not found", false},
    {"PAM_SERVICE_ERR] Error in service module", false},
    {"PAM_SYSTEM_ERR] System error", false},
    {"PAM_BUF_ERR] Memory buffer error", false},
    {"PAM_PERM_DENIED] Permission denied", true},
    {"PAM_AUTH_ERR] Authentication failure", true},
    {"PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials", false},
    {"PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication information", false},
    {"PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module", true},
    {"PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. No further "
     "retries should be attempted",
     true},
    {"PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the machine security "
     "policies require that the password should be changed beccause the password is NULL or it has aged",
     true},
    {"PAM_ACCT_EXPIRED] User account has expired", false},
    {"PAM_SESSION_ERR] Can not make/remove an entry for the specified session", false},
    {"PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials unavailable", false},
    {"PAM_CRED_EXPIRED] User credentials expired", false},
    {"PAM_CRED_ERR] Failure setting user credentials", false},
    {"PAM_NO_MODULE_DATA] No module specific data is present", false},
    {"PAM_CONV_ERR] Conversation error", false},
    {"PAM_AUTHTOK_ERR] Authentication token manipulation error", false},
    {"PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered", false},
    {"PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy", false},
    {"PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled", false},
    {"PAM_TRY_AGAIN] Preliminary check by password service", false},
    {"PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is required, optional, "
     "or sufficient",
     false},
    {"PAM_ABORT] Critical error (?module fail now request) ", false},
    {"PAM_AUTHTOK_EXPIRED] user's authentication token has expired", false},
    {"PAM_MODULE_UNKNOWN] module is not known", false},
    {"PAM_BAD_ITEM] Bad item passed to pam_*_item()", false},
    {"PAM_CONV_AGAIN] conversation function is event driven and data is not available yet", false},
    {"PAM_INCOMPLETE] please call this function again to complete authentication stack. Before calling again, "
     "verify that conversation is completed",
     false},
    {"_PAM_RETURN_VALUES] this is the number of return values", false},
};
constexpr int PAM_RESULT_LAST = static_cast<int>(sizeof(PAM_RESULTS) / sizeof(PAM_RESULTS[0])) - 1;

bool known_result(int code) { return code >= 1 && code <= PAM_RESULT_LAST; }

}  // namespace

int auth_pam_talker(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* appdata) {
    (void)messages;
    if (count <= 0 || count > PAM_MAX_NUM_MSG || responses == NULL || appdata == NULL) return PAM_CONV_ERR;
    const PamCredentials* credentials = static_cast<const PamCredentials*>(appdata);
    struct pam_response* answers = static_cast<struct pam_response*>(calloc(count, sizeof(struct pam_response)));
    if (answers == NULL) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        answers[i].resp = strdup(credentials->password);
        answers[i].resp_retcode = 0;
        if (answers[i].resp == NULL) {
            responses_free(answers, count);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

int auth_pam(const char* user, const char* password) {
    PamCredentials credentials = {user, password};
    struct pam_conv conversation = {auth_pam_talker, &credentials};
    pam_handle_t* handle = NULL;
    int result = pam_start(pamfile, user, &conversation, &handle);
    if (result == PAM_SUCCESS) {
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (handle != NULL) pam_end(handle, PAM_SUCCESS);
    return result;
}

std::string pam_result_text(int code) {
    if (!known_result(code)) return "";
    char text[512];
    snprintf(text, sizeof(text), "[pam: %d: %s", code, PAM_RESULTS[code].text);
    return text;
}

bool pam_result_cached(int code) { return known_result(code) && PAM_RESULTS[code].cached; }
