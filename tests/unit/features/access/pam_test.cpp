// PAM verification: the result texts, the conversation, and the real PAM
// stack. The last runs this test binary again under pam_wrapper, whose
// pam_matrix module checks users against a password file the test writes;
// the cache is shown to answer without PAM by changing that file between
// two checks.
#include <gtest/gtest.h>

#include <security/pam_appl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access_test_support.h"
#include "core/global.h"
#include "core/misc.h"
#include "core/options.h"
#include "features/access/pam.h"
#include "features/access/password_cache.h"

namespace {

TEST(PamResults, TextsAndWhichFailuresAreRemembered) {
    const struct {
        int code;
        const char* text;
        bool cached;
    } cases[] = {
        {0, "", false},
        {1, "[pam: 1: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module", false},
        {6, "[pam: 6: PAM_PERM_DENIED] Permission denied", true},
        {7, "[pam: 7: PAM_AUTH_ERR] Authentication failure", true},
        {9, "[pam: 9: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
            "information",
         false},
        {10, "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module", true},
        {11, "[pam: 11: PAM_MAXTRIES] An authentication service has maintained a retry count which has been reached. "
             "No further retries should be attempted",
         true},
        {12, "[pam: 12: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the "
             "machine security policies require that the password should be changed beccause the password is NULL "
             "or it has aged",
         true},
        {13, "[pam: 13: PAM_ACCT_EXPIRED] User account has expired", false},
        {26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ", false},
        {32, "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values", false},
        {33, "", false},
        {-1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.text, pam_result_text(c.code));
        EXPECT_EQ(c.cached, pam_result_cached(c.code));
    }
}

struct Credentials {
    const char* user;
    const char* password;
};

TEST(PamConversation, EveryPromptIsAnsweredWithThePassword) {
    const pam_message prompts[] = {{PAM_PROMPT_ECHO_OFF, "Password: "},
                                   {PAM_PROMPT_ECHO_ON, "Token: "},
                                   {PAM_TEXT_INFO, "Welcome"}};
    const pam_message* messages[] = {&prompts[0], &prompts[1], &prompts[2]};
    Credentials credentials = {"bob", "s3cret"};
    pam_response* responses = nullptr;
    ASSERT_EQ(PAM_SUCCESS, auth_pam_talker(3, messages, &responses, &credentials));
    ASSERT_NE(nullptr, responses);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ("s3cret", responses[i].resp);
        EXPECT_EQ(0, responses[i].resp_retcode);
        free(responses[i].resp);
    }
    free(responses);
    EXPECT_EQ(PAM_CONV_ERR, auth_pam_talker(0, messages, &responses, &credentials));
}

// The marker by which the copy of this binary started under pam_wrapper
// knows it runs the wrapped tests.
constexpr const char WRAPPED[] = "CORVADINE_PAM_WRAPPED";
constexpr const char SERVICE[] = "corvadine";

std::string first_existing(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (access(path.c_str(), R_OK) == 0) return path;
    return "";
}

void write_passdb(const std::string& lines) { write_file(getenv("PAM_MATRIX_PASSWD"), lines); }

// Runs `--gtest_filter=PamWrapped*` of this binary with pam_wrapper
// preloaded; the output and the exit status. Sanitizer builds need the
// wrapper's deep binding off, and Debian's 1.1.4 reads that switch under the
// name UID_WRAPPER_DISABLE_DEEPBIND; the sanitizer's runtime must also
// accept not being the first library loaded.
int run_wrapped(const std::string& library, const std::string& services, const std::string& passdb,
                std::string* output) {
    std::string asan = getenv("ASAN_OPTIONS") != NULL ? std::string(getenv("ASAN_OPTIONS")) + ":" : "";
    std::string command = std::string("env LD_PRELOAD='") + library + "' PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR='" +
                          services + "' PAM_MATRIX_PASSWD='" + passdb +
                          "' PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1 ASAN_OPTIONS='" + asan +
                          "verify_asan_link_order=0' " + WRAPPED + "=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter='PamWrapped*' 2>&1";
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == NULL) return -1;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output->append(chunk, got);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PamStack, RealPamThroughPamWrapper) {
    std::string library = first_existing({"/usr/lib/x86_64-linux-gnu/libpam_wrapper.so",
                                          "/usr/lib/aarch64-linux-gnu/libpam_wrapper.so", "/usr/lib64/libpam_wrapper.so",
                                          "/usr/lib/libpam_wrapper.so"});
    ASSERT_FALSE(library.empty()) << "libpam-wrapper is not installed (scripts/install-deps.sh installs it)";
    std::string directory = library.substr(0, library.rfind('/')) + "/pam_wrapper/pam_matrix.so";
    std::string module = first_existing({directory});
    ASSERT_FALSE(module.empty()) << directory;

    ScratchDir scratch;
    ASSERT_EQ(0, mkdir(scratch.file("services").c_str(), 0700));
    // "other" too, which PAM reads as the fallback of every service.
    for (const char* service : {SERVICE, "other"})
        write_file(scratch.file("services/") + service, "auth required " + module + "\naccount required " + module + "\n");
    std::string output;
    int status = run_wrapped(library, scratch.file("services"), scratch.file("passdb"), &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 3 tests.")) << output;
}

// The tests of the copy started under pam_wrapper; registered only there.
class PamWrapped : public AccessTest {
protected:
    PamWrapped() : cache(31) {
        s_strncpy(pamfile, SERVICE, sizeof(pamfile));
        write_passdb("alice:wonderland:corvadine\nbob:builder:otherservice\n");
        rules(1, allow_rule({{"auth_type", "1"}, {"rights", "proxy_request"}}));
    }

    ScopedPasswordCache cache;
};

class PamAnswersForItsUsers : public PamWrapped {
    void TestBody() override {
        EXPECT_EQ(PAM_SUCCESS, auth_pam("alice", "wonderland"));
        EXPECT_EQ(PAM_AUTH_ERR, auth_pam("alice", "looking-glass"));
        EXPECT_NE(PAM_SUCCESS, auth_pam("bob", "builder"));  // the account is not for this service
        EXPECT_NE(PAM_SUCCESS, auth_pam("nobody", "x"));
    }
};

// Accepted once by PAM, the credentials are answered by the cache although
// PAM itself would now refuse them; bypassing the cache asks PAM again.
class CacheAnswersTheSecondCheckWithoutPam : public PamWrapped {
    void TestBody() override {
        EXPECT_EQ(0, attempt("alice:wonderland"));
        EXPECT_EQ(ACCESS_PROXY_REQUEST, connection->access_flags);
        EXPECT_EQ("alice@10.0.0.5", label());
        write_passdb("alice:changed:corvadine\n");
        EXPECT_EQ(0, attempt("alice:wonderland"));
        EXPECT_EQ(ACCESS_PROXY_REQUEST, connection->access_flags);
        authflag = 1;
        EXPECT_EQ(1, attempt("alice:wonderland"));
        EXPECT_EQ(407, connection->response->code);
    }
};

// Refused once by PAM, the credentials stay refused until they expire, even
// when PAM would now accept them.
class RefusalIsRememberedToo : public PamWrapped {
    void TestBody() override {
        LogCapture log;
        EXPECT_EQ(1, attempt("alice:looking-glass"));
        EXPECT_EQ(407, connection->response->code);
        EXPECT_EQ(1, log.count("[pam: 7: PAM_AUTH_ERR] Authentication failure")) << log.text();
        EXPECT_EQ(std::string::npos, log.text().find("looking-glass"));
        write_passdb("alice:looking-glass:corvadine\n");
        EXPECT_EQ(0, attempt("alice:looking-glass"));
        EXPECT_EQ(0u, connection->access_flags);
        EXPECT_EQ(1, log.count("authentication failed for alice@10.0.0.5 by cache"));
    }
};

template <typename Test>
void register_wrapped(const char* name) {
    ::testing::RegisterTest("PamWrapped", name, nullptr, nullptr, __FILE__, __LINE__,
                            []() -> PamWrapped* { return new Test; });
}

const bool wrapped_registered = [] {
    if (getenv(WRAPPED) == NULL) return false;
    register_wrapped<PamAnswersForItsUsers>("PamAnswersForItsUsers");
    register_wrapped<CacheAnswersTheSecondCheckWithoutPam>("CacheAnswersTheSecondCheckWithoutPam");
    register_wrapped<RefusalIsRememberedToo>("RefusalIsRememberedToo");
    return true;
}();

}  // namespace
