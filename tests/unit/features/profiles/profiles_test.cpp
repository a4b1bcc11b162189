// Profile rules: their conditions, the pass that adds and removes names, the
// access-log column, and the shipped sample configuration.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "config/document.h"
#include "core/options.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/settings/ftp_settings.h"
#include "engine/settings/general.h"
#include "features/profiles/profiles.h"
#include "shipped_sections_support.h"

namespace {

const ElementTexts PROFILE_DEFAULTS = {{"enabled", "true"}, {"verbose", "false"}};

std::string profile_rule(const ElementTexts& values) {
    return xml_element("profile", element_texts_merge(PROFILE_DEFAULTS, values));
}

// A time in March 2024.
tm march(int mday, int wday, int hour, int minute) { return moment(2024, 3, mday, wday, hour, minute); }

const tm WEDNESDAY_10 = march(13, 3, 10, 0);

// A request for http://www.example.org/index.html?q=1 before its response.
ProfileRequest sample_request() {
    ProfileRequest request;
    request.protocol = "http";
    request.host = "www.example.org";
    request.file = "/index.html?q=1";
    request.port = 80;
    request.request_header =
        "GET http://www.example.org/index.html?q=1 HTTP/1.1\r\nHost: www.example.org\r\n"
        "User-Agent: TestAgent/1.0\r\n\r\n";
    request.proxy_hostname = "proxy.example.org";
    return request;
}

class ProfileSectionTest : public ::testing::Test {
protected:
    void load(const std::string& rules) {
        auto doc = parse_xml(section_document("profiles", rules));
        ASSERT_EQ(0, profiles.load(doc.get(), LOAD_REPLACE));
    }
    StringList pass(StringList have, const ProfileRequest& request, const tm& now = WEDNESDAY_10) {
        profiles.profiles_apply(&have, request, now);
        return have;
    }

    ShippedSchema schema;
    ProfileSection profiles;
};

struct ConditionCase {
    const char* name;
    ElementTexts rule;
    std::function<void(ProfileRequest&)> change;  // turns the sample into the request tested
    bool applies;
    const char* have;
    tm now;
};

void unchanged(ProfileRequest&) {}

TEST_F(ProfileSectionTest, EachConditionTakesPartWhenSet) {
    const ConditionCase cases[] = {
        {"no condition", {}, unchanged, true, "", WEDNESDAY_10},
        {"disabled", {{"enabled", "false"}}, unchanged, false, "", WEDNESDAY_10},
        {"profiles carried", {{"profiles", "staff"}}, unchanged, true, "staff", WEDNESDAY_10},
        {"profiles not carried", {{"profiles", "staff"}}, unchanged, false, "guest", WEDNESDAY_10},
        {"port in a range", {{"ports", "443,8000-8080"}}, [](ProfileRequest& r) { r.port = 8080; }, true, "",
         WEDNESDAY_10},
        {"port outside", {{"ports", "443,8000-8080"}}, unchanged, false, "", WEDNESDAY_10},
        {"scheme", {{"protocol", "^https?$"}}, unchanged, true, "", WEDNESDAY_10},
        {"other scheme", {{"protocol", "^https?$"}}, [](ProfileRequest& r) { r.protocol = "ftp"; }, false, "",
         WEDNESDAY_10},
        {"no scheme", {{"protocol", "^https?$"}}, [](ProfileRequest& r) { r.protocol = NULL; }, false, "",
         WEDNESDAY_10},
        {"host, case ignored", {{"host", "EXAMPLE\\.org$"}}, unchanged, true, "", WEDNESDAY_10},
        {"other host", {{"host", "example\\.org$"}}, [](ProfileRequest& r) { r.host = "example.org.test"; }, false,
         "", WEDNESDAY_10},
        {"no host", {{"host", "example"}}, [](ProfileRequest& r) { r.host = NULL; }, false, "", WEDNESDAY_10},
        {"path and query", {{"file", "\\?q="}}, unchanged, true, "", WEDNESDAY_10},
        {"other path", {{"file", "\\.html"}}, [](ProfileRequest& r) { r.file = "/logo.png"; }, false, "",
         WEDNESDAY_10},
        {"request header", {{"request_header", "^user-agent: testagent/"}}, unchanged, false, "", WEDNESDAY_10},
        {"request header anywhere", {{"request_header", "user-agent: testagent/"}}, unchanged, true, "",
         WEDNESDAY_10},
        {"content type before the response", {{"mimetype", "^text/html"}}, unchanged, false, "", WEDNESDAY_10},
        {"content type with parameters",
         {{"mimetype", "^text/html; charset=utf-8$"}},
         [](ProfileRequest& r) {
             r.response_header = "HTTP/1.1 200 OK\r\n\r\n";
             r.content_type = "text/html; charset=utf-8";
         },
         true, "", WEDNESDAY_10},
        {"response header before the response", {{"response_header", "200 OK"}}, unchanged, false, "",
         WEDNESDAY_10},
        {"response header", {{"response_header", "200 OK"}},
         [](ProfileRequest& r) { r.response_header = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"; }, true, "",
         WEDNESDAY_10},
        {"no URL command", {{"urlcommands", "nocache,https"}}, unchanged, false, "", WEDNESDAY_10},
        {"a listed URL command", {{"urlcommands", "nocache,https"}},
         [](ProfileRequest& r) { r.url_commands = StringList("raw,https", ','); }, true, "", WEDNESDAY_10},
        {"URL command names compare exactly", {{"urlcommands", "nocache,https"}},
         [](ProfileRequest& r) { r.url_commands = StringList("HTTPS", ','); }, false, "", WEDNESDAY_10},
        {"proxy host name", {{"proxy_hostname", "^proxy\\."}}, unchanged, true, "", WEDNESDAY_10},
        {"other proxy host name", {{"proxy_hostname", "^proxy\\."}},
         [](ProfileRequest& r) { r.proxy_hostname = "cache.example.org"; }, false, "", WEDNESDAY_10},
        {"inside the hours", {{"hour active=\"true\"", "9,17"}}, unchanged, true, "", WEDNESDAY_10},
        {"outside the hours", {{"hour active=\"true\"", "9,17"}}, unchanged, false, "", march(13, 3, 18, 0)},
        {"inactive hours", {{"hour active=\"false\"", "9,17"}}, unchanged, true, "", march(13, 3, 18, 0)},
        {"weekdays by name", {{"wday active=\"true\"", "monday,friday"}}, unchanged, true, "", WEDNESDAY_10},
        {"weekend", {{"wday active=\"true\"", "monday,friday"}}, unchanged, false, "", march(16, 6, 10, 0)},
        {"pattern that does not compile", {{"host", "(unclosed"}}, [](ProfileRequest& r) { r.host = NULL; }, true,
         "", WEDNESDAY_10},
    };
    for (const ConditionCase& c : cases) {
        SCOPED_TRACE(c.name);
        load(profile_rule(element_texts_merge(c.rule, {{"add", "hit"}})));
        ProfileRequest request = sample_request();
        c.change(request);
        StringList result = pass(StringList(c.have, ','), request, c.now);
        EXPECT_EQ(c.applies, result.has("hit"));
    }
}

TEST_F(ProfileSectionTest, RulesApplyInOrderAndSeeEarlierChanges) {
    load(profile_rule({{"add", "x,y"}}) +
         profile_rule({{"profiles", "x"}, {"add", "z"}, {"verbose", "true"}}) +
         profile_rule({{"remove", "x"}, {"verbose", "true"}}) +
         profile_rule({{"profiles", "x"}, {"add", "never"}}) +               // x is gone again
         profile_rule({{"add", "y"}, {"verbose", "true"}}) +                 // already there: nothing logged
         profile_rule({{"remove", "absent"}, {"verbose", "true"}}) +         // logged all the same
         profile_rule({{"add", "quiet"}, {"remove", "quiet"}}));             // not verbose: no line
    LogCapture log;
    StringList result = pass(StringList("a,x,b,x", ','), sample_request());
    EXPECT_EQ(StringList("a,b,y,z", ','), result);  // the pass never clears what was there
    EXPECT_EQ("a,b,y,z", profiles_join(result));
    EXPECT_EQ(1, log.count("profiles: Added Profile: z")) << log.text();
    EXPECT_EQ(1, log.count("profiles: Removed Profile: x"));
    EXPECT_EQ(1, log.count("profiles: Removed Profile: absent"));
    EXPECT_EQ(0, log.count("Profile: y"));
    EXPECT_EQ(0, log.count("quiet"));
    EXPECT_EQ(3, log.count("Profile: "));
}

TEST_F(ProfileSectionTest, TimeModeChoosesSpanOrEachRange) {
    const struct {
        const char* mode;
        tm now;
        bool applies;
    } cases[] = {
        {"0", march(13, 3, 12, 59), true},   // 9:00 to 17:30 as one span
        {"0", march(13, 3, 17, 31), false},
        {"1", march(13, 3, 12, 59), false},  // minutes 0-30 of every hour from 9 to 17
        {"1", march(13, 3, 17, 30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + " at " + std::to_string(c.now.tm_hour) + ":" +
                     std::to_string(c.now.tm_min));
        load(profile_rule({{"hour active=\"true\"", "9,17"}, {"minute active=\"true\"", "0,30"},
                           {"time_mode", c.mode}, {"add", "hit"}}));
        EXPECT_EQ(c.applies, pass(StringList(), sample_request(), c.now).has("hit"));
    }
}

// A pass over a real connection: the request and response heads, the
// proxy's name, the local time and the access-log column.
class ProfilesUpdate : public ProfileSectionTest {
protected:
    ProfilesUpdate() : connection(connection_new()) {
        auto doc = parse_xml(section_document("general", "<hostname>cache.example.org</hostname>"));
        general.load(doc.get(), LOAD_REPLACE);
        general_section = &general;
    }
    ~ProfilesUpdate() {
        general_section = NULL;
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection_free(connection);
    }

    GeneralSection general;
    CONNECTION_T* connection;
};

TEST_F(ProfilesUpdate, ReadsTheHeadsOfTheConnection) {
    load(profile_rule({{"host", "example\\.org$"}, {"add", "site"}}) +
         profile_rule({{"ports", "8080"}, {"add", "port"}}) +
         profile_rule({{"protocol", "^http$"}, {"file", "^/index"}, {"add", "page"}}) +
         profile_rule({{"request_header", "user-agent: testagent"}, {"add", "agent"}}) +
         profile_rule({{"proxy_hostname", "^cache\\."}, {"add", "named"}}) +
         profile_rule({{"mimetype", "^text/html"}, {"add", "html"}}) +
         profile_rule({{"response_header", "^HTTP/1\\.1 404"}, {"add", "missing"}}));
    profiles.profiles_update(connection);
    EXPECT_EQ("named", connection->logentry.profiles);  // without a request only the proxy's name fits

    connection->request = http_header_parse_request(
        "GET http://www.example.org:8080/index.html?q=1 HTTP/1.1\r\nHost: www.example.org:8080\r\n"
        "User-Agent: TestAgent/1.0\r\n\r\n");
    ASSERT_NE(nullptr, connection->request);
    profiles.profiles_update(connection);
    EXPECT_EQ(StringList("named,site,port,page,agent", ','), connection->profiles);
    EXPECT_EQ("named,site,port,page,agent", connection->logentry.profiles);

    connection->response =
        http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
    ASSERT_NE(nullptr, connection->response);
    profiles.profiles_update(connection);
    EXPECT_EQ("named,site,port,page,agent,html", connection->logentry.profiles);
}

TEST_F(ProfilesUpdate, UrlCommandsOfTheConnectionCount) {
    load(profile_rule({{"urlcommands", "nocache,bypass"}, {"add", "commanded"}}));
    profiles.profiles_update(connection);
    EXPECT_FALSE(connection->profiles.has("commanded"));
    char text[] = "xx--nocache.www.example.org";
    connection->url_commands = url_command_parse(text);
    ASSERT_NE(nullptr, connection->url_commands);
    profiles.profiles_update(connection);
    EXPECT_TRUE(connection->profiles.has("commanded"));
}

TEST_F(ProfilesUpdate, TheOptionNameStandsForTheProxy) {
    load(profile_rule({{"proxy_hostname", "^cache\\."}, {"add", "named"}}));
    snprintf(proxyhost, sizeof(proxyhost), "%s", "other.example.org");
    profiles.profiles_update(connection);
    options_reset();
    EXPECT_TRUE(connection->profiles.empty());
    EXPECT_EQ("-", connection->logentry.profiles);  // an empty list leaves the column as it was
}

// The window is compared with the local time of the zone the process runs in.
TEST_F(ProfilesUpdate, TimeWindowsFollowTheLocalZone) {
    for (const std::string& zone : test_time_zones()) {
        SCOPED_TRACE(zone);
        ScopedTimeZone scope(zone);
        for (;;) {
            time_t before = time(NULL);
            tm local, utc;
            localtime_r(&before, &local);
            gmtime_r(&before, &utc);
            std::string local_hour = std::to_string(local.tm_hour) + "," + std::to_string(local.tm_hour);
            std::string utc_hour = std::to_string(utc.tm_hour) + "," + std::to_string(utc.tm_hour);
            load(profile_rule({{"hour active=\"true\"", local_hour}, {"time_mode", "1"}, {"add", "local"}}) +
                 profile_rule({{"hour active=\"true\"", utc_hour}, {"time_mode", "1"}, {"add", "utc"}}));
            connection->profiles.clear();
            profiles.profiles_update(connection);
            if (time(NULL) / 3600 != before / 3600) continue;  // the hour turned meanwhile: again
            EXPECT_TRUE(connection->profiles.has("local"));
            EXPECT_EQ(zone == "UTC0", connection->profiles.has("utc"));
            break;
        }
    }
}

TEST(ProfilesJoin, KeepsTheColumnWithinItsBounds) {
    EXPECT_EQ("", profiles_join(StringList()));
    EXPECT_EQ("a", profiles_join(StringList("a", ',')));
    const std::string long_name(300, 'n');
    EXPECT_EQ("a," + std::string(PROFILE_NAME_MAX, 'n') + ",b", profiles_join(StringList("a," + long_name + ",b", ',')));
    StringList many;
    for (int i = 0; i < 20; i++) many.push_back(std::string(200, static_cast<char>('a' + i)));
    std::string joined = profiles_join(many);
    EXPECT_LE(joined.size(), PROFILE_COLUMN_MAX);
    EXPECT_EQ(9u * 201u + 200u, joined.size());  // ten whole names fit, the eleventh does not
    EXPECT_EQ(std::string(200, 'j'), joined.substr(joined.size() - 200));
}

TEST(ProfileUrlCommands, AnEmptyListIsNoCondition) {
    EXPECT_TRUE(profile_urlcommands_hold(StringList(), StringList()));
    EXPECT_TRUE(profile_urlcommands_hold(StringList(), StringList("raw", ',')));
    EXPECT_FALSE(profile_urlcommands_hold(StringList("raw", ','), StringList()));
    EXPECT_TRUE(profile_urlcommands_hold(StringList("raw,score", ','), StringList("https,score", ',')));
}

// The shipped sample configuration loads in start-up mode, where any flawed
// value would end the process, and its sections carry its values.
TEST(ShippedConfiguration, LoadsWithTheShippedSchemaInStartUpMode) {
    ShippedSchema schema;
    GeneralSection general;
    FtpSection ftp;
    ProfileSection profiles;
    LogCapture log;
    ASSERT_EQ(1, config_load(LOAD_STARTUP, CORVADINE_SOURCE_DIR "conf/corvadine.xml")) << log.text();
    EXPECT_EQ(0, log.count("flawed")) << log.text();
    EXPECT_EQ("proxy.example.org", general.hostname_get());
    CONNECTION_T* connection = connection_new();
    EXPECT_EQ(30, general.keeptimeout_get(connection));
    EXPECT_TRUE(general.encodemime_check(connection, "text/html"));
    connection_free(connection);
    EXPECT_EQ(1, ftp.sortfield_get());

    StringList monday_morning, saturday;
    profiles.profiles_apply(&monday_morning, sample_request(), march(11, 1, 8, 0));
    profiles.profiles_apply(&saturday, sample_request(), march(16, 6, 9, 0));
    EXPECT_EQ(StringList("workhours", ','), monday_morning);
    EXPECT_TRUE(saturday.empty());
    pthread_mutex_lock(&documentlock);
    delete document;
    document = NULL;
    pthread_mutex_unlock(&documentlock);
}

}  // namespace
