// The internal HTTP client against loopback peers, and the configuration
// load from an http URL served by python3's http.server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/document.h"
#include "config_test_support.h"
#include "core/base64.h"
#include "core/filebuf.h"
#include "core/url.h"
#include "engine/http/fetch.h"
#include "engine/http/header.h"
#include "http_double.h"
#include "test_support.h"

namespace {

std::string body_of(const HTTPRESPONSE* response) {
    return std::string(response->body->data, static_cast<size_t>(response->body->size));
}

HTTPRESPONSE* fetch(const std::string& text, const std::vector<HTTP_HEADER>* lines = NULL) {
    URL* url = url_parse(text.c_str());
    EXPECT_NE(nullptr, url) << text;
    HTTPRESPONSE* response = http_fetch(url, lines);
    url_free(url);
    return response;
}

TEST(HttpFetch, CredentialsGoWithTheOneRequest) {
    HttpDouble server([](const HttpDouble::Request&) { return http_answer(200, "<corvadine/>\n"); });
    HTTPRESPONSE* response = fetch("http://user:pass@127.0.0.1:" + std::to_string(server.port) + "/conf.xml");
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(200, response->header->code);
    EXPECT_EQ("<corvadine/>\n", body_of(response));
    httpresponse_free(response);
    std::vector<HttpDouble::Request> seen = server.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(0u, seen[0].head.rfind("GET /conf.xml HTTP/1.1\r\n", 0)) << seen[0].head;
    EXPECT_NE(std::string::npos, seen[0].head.find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n")) << seen[0].head;
    EXPECT_NE(std::string::npos, seen[0].head.find("\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.5;"));
}

TEST(HttpFetch, TheCallersLinesReplaceTheUserAgent) {
    HttpDouble server([](const HttpDouble::Request&) { return http_answer(404, "gone"); });
    std::vector<HTTP_HEADER> lines = {{1, "X-Asked-By", "test"}};
    HTTPRESPONSE* response = fetch("http://127.0.0.1:" + std::to_string(server.port) + "/x", &lines);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(404, response->header->code);
    EXPECT_EQ("gone", body_of(response));
    httpresponse_free(response);
    std::string head = server.requests().at(0).head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-Asked-By: test\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("User-Agent")) << head;
    EXPECT_EQ(std::string::npos, head.find("Authorization")) << head;
}

TEST(HttpFetch, AKeptConnectionServesTheNextFetch) {
    HttpDouble server([](const HttpDouble::Request&) { return http_answer(200, "again"); });
    for (int i = 0; i < 3; i++) {
        HTTPRESPONSE* response = fetch("http://127.0.0.1:" + std::to_string(server.port) + "/again");
        ASSERT_NE(nullptr, response);
        httpresponse_free(response);
    }
    EXPECT_EQ(3u, server.requests().size());
    EXPECT_EQ(1, server.accepted());
}

TEST(HttpFetch, NoAnswerIsNoResponse) {
    int closed;
    {
        HttpDouble gone([](const HttpDouble::Request&) { return std::string(); });
        closed = gone.port;
    }
    EXPECT_EQ(nullptr, fetch("http://127.0.0.1:" + std::to_string(closed) + "/"));
    // A server that closes without answering.
    HttpDouble silent([](const HttpDouble::Request&) { return std::string(); });
    EXPECT_EQ(nullptr, fetch("http://127.0.0.1:" + std::to_string(silent.port) + "/"));
    EXPECT_EQ(1u, silent.requests().size());
    // A body cut short.
    HttpDouble cut([](const HttpDouble::Request&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
    }, true);
    EXPECT_EQ(nullptr, fetch("http://127.0.0.1:" + std::to_string(cut.port) + "/"));
}

TEST(HttpFetch, ABodyBeyondTheCapFails) {
    std::string huge(static_cast<size_t>(HTTP_FETCH_BODY_MAX) + 1, 'x');
    HttpDouble server([&huge](const HttpDouble::Request&) { return http_answer(200, huge); });
    EXPECT_EQ(nullptr, fetch("http://127.0.0.1:" + std::to_string(server.port) + "/huge"));
}

// ---- the configuration load over HTTP ----

// python3's http.server on a free loopback port, serving a scratch folder.
class PythonHttpServer {
public:
    PythonHttpServer() {
        std::string python = find_program("python3");
        if (python.empty()) return;
        for (int attempt = 0; attempt < 3 && pid <= 0; attempt++) {
            {
                HttpDouble probe([](const HttpDouble::Request&) { return std::string(); });
                port = probe.port;
            }
            pid = fork();
            if (pid == 0) {
                std::string port_text = std::to_string(port);
                freopen("/dev/null", "w", stderr);
                execl(python.c_str(), "python3", "-m", "http.server", port_text.c_str(), "--bind", "127.0.0.1",
                      "--directory", dir.path().c_str(), (char*)NULL);
                _exit(127);
            }
            if (!WaitForPort()) Stop();
        }
    }
    ~PythonHttpServer() { Stop(); }
    bool running() const { return pid > 0; }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
    void write(const std::string& name, const std::string& text) const { write_file(dir.file(name), text); }

private:
    bool WaitForPort() {
        for (int i = 0; i < 200; i++) {
            URL* url = url_parse(this->url("").c_str());
            HTTPRESPONSE* response = http_fetch(url, NULL);
            url_free(url);
            bool answered = response != NULL;
            httpresponse_free(response);
            if (answered) return true;
            if (waitpid(pid, NULL, WNOHANG) == pid) return false;
            usleep(50000);
        }
        return false;
    }
    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
        pid = -1;
    }

    ScratchDir dir;
    int port = 0;
    pid_t pid = -1;
};

const std::string BETA_SCHEMA =
    schema_section("beta", schema_field("greeting", 0, "STRING", "hi") + schema_field("count", 1, "INT", "3"));
const SectionLayout BETA_LAYOUT{{STRING, INT}, {}};

class ConfigUrlLoad : public ::testing::Test {
protected:
    ConfigUrlLoad()
        : schema(schema_text({alpha_section_schema(), BETA_SCHEMA})), alpha("alpha", alpha_layout()),
          beta("beta", BETA_LAYOUT) {
        delete document;
        document = NULL;
        documentsynctime = 0;
        update_visits.clear();
        config_fetcher_set(http_fetch_text);
    }
    ~ConfigUrlLoad() override {
        config_fetcher_set(nullptr);
        delete document;
        document = NULL;
    }
    void SetUp() override {
        if (!server.running()) GTEST_SKIP() << "python3 is needed";
        server.write("conf.xml", "<corvadine><beta><greeting>hello</greeting><count>4</count></beta>" +
                                     alpha_document_element() + "</corvadine>\n");
    }

    SchemaScope schema;
    TestSection alpha;
    TestSection beta;
    PythonHttpServer server;
};

TEST_F(ConfigUrlLoad, ChangesTheSectionsAsAFileLoadWould) {
    EXPECT_EQ(1, config_load(LOAD_REPLACE, server.url("conf.xml")));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), update_visits);
    EXPECT_EQ("hello", beta.globals[0].value);
    EXPECT_EQ(4, beta.globals[1].int_value);
    EXPECT_EQ(12, alpha.globals[1].int_value);
    EXPECT_EQ(0, documentsynctime);
}

TEST_F(ConfigUrlLoad, AFailedLoadChangesNothing) {
    ASSERT_EQ(1, config_load(LOAD_REPLACE, server.url("conf.xml")));
    server.write("broken.xml", "<corvadine><beta><count>9</count></corvadine>");
    server.write("other.xml", "<config><beta><count>9</count></beta></config>");
    // Merged, this would add an item to alpha; its flawed value undoes that too.
    server.write("flawed.xml",
                 "<corvadine><beta><greeting>bonjour</greeting><count>four</count></beta><alpha><allow><name>extra"
                 "</name><colour>blue</colour><size>1K</size></allow></alpha></corvadine>");
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"missing.xml", "the server answered 404"},
        {"broken.xml", "Error=XML_ERROR_MISMATCHED_ELEMENT"},
        {"other.xml", "the root element is not corvadine"},
        {"flawed.xml", "flawed value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(0, config_load(LOAD_MERGE, server.url(c.name)));
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_EQ("hello", beta.globals[0].value);
        EXPECT_EQ(4, beta.globals[1].int_value);
        EXPECT_EQ(2u, alpha.subsections[0].items.size());
    }
}

TEST_F(ConfigUrlLoad, NoServerIsAFailure) {
    int port;
    {
        HttpDouble probe([](const HttpDouble::Request&) { return std::string(); });
        port = probe.port;
    }
    LogCapture log;
    EXPECT_EQ(0, config_load(LOAD_REPLACE, "http://127.0.0.1:" + std::to_string(port) + "/conf.xml"));
    EXPECT_TRUE(log.contains("no answer")) << log.text();
    EXPECT_TRUE(update_visits.empty());
}

TEST_F(ConfigUrlLoad, AnUpperCaseSchemeIsAUrlToo) {
    std::string url = server.url("conf.xml");
    EXPECT_EQ(1, config_load(LOAD_REPLACE, "HTTP" + url.substr(4)));
    EXPECT_EQ(4, beta.globals[1].int_value);
}

}  // namespace
