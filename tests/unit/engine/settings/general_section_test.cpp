// The general and FTP settings sections on the shipped schema.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/document.h"
#include "core/options.h"
#include "engine/net/connection.h"
#include "engine/settings/ftp_settings.h"
#include "engine/settings/general.h"
#include "shipped_sections_support.h"

namespace {

// Every field an entry needs to load without a flaw, with the values of an
// entry that changes nothing.
const ElementTexts SETTING_DEFAULTS = {
    {"enabled", "true"},       {"comment", ""},         {"profiles", ""},      {"ctimeout", "60"},
    {"timeout", "60"},         {"keeptimeout", "60"},   {"maxdbuffer", "0"},   {"maxubuffer", "0"},
    {"bufferwait", "0"},       {"cportrange", ""},      {"encodemime", ""},    {"compressout", "false"},
    {"compressin", "false"},   {"xforwardedfor", "false"}, {"via", "false"},
};

typedef std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T*)> Connection;

// A connection carrying the profiles of a comma-separated text.
Connection with_profiles(const std::string& profiles) {
    Connection connection(connection_new(), connection_free);
    connection->profiles = StringList(profiles, ',');
    return connection;
}

std::string setting(const ElementTexts& values) {
    return xml_element("setting", element_texts_merge(SETTING_DEFAULTS, values));
}

class GeneralSectionTest : public ::testing::Test {
protected:
    void load(const std::string& content) {
        auto doc = parse_xml(section_document("general", content));
        ASSERT_EQ(0, general.load(doc.get(), LOAD_REPLACE));
    }

    ShippedSchema schema;
    GeneralSection general;
};

TEST_F(GeneralSectionTest, WithoutAnEntryEveryGetterGivesItsDefault) {
    const Connection connection = with_profiles("");
    const CONNECTION_T* none = connection.get();
    EXPECT_EQ(60, general.ctimeout_get(none));
    EXPECT_EQ(60, general.timeout_get(none));
    EXPECT_EQ(60, general.keeptimeout_get(none));
    EXPECT_EQ(0, general.maxdbuffer_get(none));
    EXPECT_EQ(0, general.maxubuffer_get(none));
    EXPECT_EQ(0, general.bufferwait_get(none));
    EXPECT_EQ(0, general.compressout_get(none));
    EXPECT_EQ(0, general.compressin_get(none));
    EXPECT_EQ(0, general.xforwardedfor_get(none));
    EXPECT_EQ(0, general.via_get(none));
    EXPECT_TRUE(general.cportrange_check(none, 1));
    EXPECT_TRUE(general.cportrange_check(none, 65535));
    EXPECT_FALSE(general.encodemime_check(none, "text/html"));
}

// One getter's answer for each profile list a request may carry.
struct GetterRow {
    const char* getter;
    std::function<uint64_t(const GeneralSection&, const CONNECTION_T*)> read;
    uint64_t no_profiles, staff, guest, staff_and_guest;
};

TEST_F(GeneralSectionTest, GettersUseTheFirstEnabledEntryWhoseProfilesMatch) {
    load(setting({{"enabled", "false"}, {"ctimeout", "5"}, {"via", "true"}}) +  // skipped: disabled
         setting({{"profiles", "staff"}, {"ctimeout", "10"}, {"timeout", "20"}, {"keeptimeout", "30"},
                  {"maxdbuffer", "3G"}, {"maxubuffer", "1K"}, {"bufferwait", "7"}, {"cportrange", "443,8000-8080"},
                  {"encodemime", "^text/"}, {"compressout", "true"}, {"compressin", "true"},
                  {"xforwardedfor", "true"}, {"via", "true"}}) +
         setting({{"profiles", "guest"}, {"ctimeout", "11"}, {"cportrange", "443"}, {"encodemime", "(broken"}}) +
         setting({{"profiles", "!staff"}, {"ctimeout", "12"}}));

    const GetterRow rows[] = {
        {"ctimeout", [](const GeneralSection& g, const CONNECTION_T* p) { return g.ctimeout_get(p); }, 12, 10, 11, 10},
        {"timeout", [](const GeneralSection& g, const CONNECTION_T* p) { return g.timeout_get(p); }, 60, 20, 60, 20},
        {"keeptimeout", [](const GeneralSection& g, const CONNECTION_T* p) { return g.keeptimeout_get(p); }, 60, 30, 60,
         30},
        // 64-bit all the way: 3 GiB does not wrap.
        {"maxdbuffer", [](const GeneralSection& g, const CONNECTION_T* p) { return g.maxdbuffer_get(p); }, 0,
         3221225472LL, 0, 3221225472LL},
        {"maxubuffer", [](const GeneralSection& g, const CONNECTION_T* p) { return g.maxubuffer_get(p); }, 0, 1024, 0,
         1024},
        {"bufferwait", [](const GeneralSection& g, const CONNECTION_T* p) { return g.bufferwait_get(p); }, 0, 7, 0, 7},
        {"compressout", [](const GeneralSection& g, const CONNECTION_T* p) { return g.compressout_get(p); }, 0, 1, 0, 1},
        {"compressin", [](const GeneralSection& g, const CONNECTION_T* p) { return g.compressin_get(p); }, 0, 1, 0, 1},
        {"xforwardedfor", [](const GeneralSection& g, const CONNECTION_T* p) { return g.xforwardedfor_get(p); }, 0, 1,
         0, 1},
        {"via", [](const GeneralSection& g, const CONNECTION_T* p) { return g.via_get(p); }, 0, 1, 0, 1},
        {"CONNECT to 8080", [](const GeneralSection& g, const CONNECTION_T* p) { return g.cportrange_check(p, 8080); },
         1, 1, 0, 1},
        {"CONNECT to 443", [](const GeneralSection& g, const CONNECTION_T* p) { return g.cportrange_check(p, 443); }, 1,
         1, 1, 1},
        // An empty port list allows every port.
        {"CONNECT to 25", [](const GeneralSection& g, const CONNECTION_T* p) { return g.cportrange_check(p, 25); }, 1, 0,
         0, 0},
        // An empty or broken pattern never compresses.
        {"compress text/html",
         [](const GeneralSection& g, const CONNECTION_T* p) { return g.encodemime_check(p, "TEXT/html"); }, 0, 1, 0, 1},
        {"compress image/png",
         [](const GeneralSection& g, const CONNECTION_T* p) { return g.encodemime_check(p, "image/png"); }, 0, 0, 0, 0},
    };
    const Connection no_profiles = with_profiles(""), staff = with_profiles("staff"), guest = with_profiles("guest"),
                     staff_and_guest = with_profiles("guest,staff");
    for (const GetterRow& row : rows) {
        SCOPED_TRACE(row.getter);
        EXPECT_EQ(row.no_profiles, row.read(general, no_profiles.get()));
        EXPECT_EQ(row.staff, row.read(general, staff.get()));
        EXPECT_EQ(row.guest, row.read(general, guest.get()));
        EXPECT_EQ(row.staff_and_guest, row.read(general, staff_and_guest.get()));
    }
    EXPECT_FALSE(general.encodemime_check(staff.get(), NULL));
}

TEST_F(GeneralSectionTest, TimeOutsStayBetweenASecondAndADay) {
    LogCapture log;
    load("<pooltimeout>-1</pooltimeout>" +
         setting({{"profiles", "!long"}, {"ctimeout", "0"}, {"timeout", "100000"}, {"keeptimeout", "-5"}, {"bufferwait", "-3"}}) +
         setting({{"profiles", "long"}, {"bufferwait", "90000"}}));
    const Connection none = with_profiles(""), long_wait = with_profiles("long");
    EXPECT_EQ(1, general.ctimeout_get(none.get()));
    EXPECT_EQ(86400, general.timeout_get(none.get()));
    EXPECT_EQ(1, general.keeptimeout_get(none.get()));
    EXPECT_EQ(0, general.bufferwait_get(none.get()));  // 0 keeps its meaning: no limit
    EXPECT_EQ(86400, general.bufferwait_get(long_wait.get()));
    EXPECT_EQ(1, general.pooltimeout_get());
    EXPECT_TRUE(log.contains("general: ctimeout of 0 seconds is out of range, 1 used")) << log.text();
    EXPECT_TRUE(log.contains("general: timeout of 100000 seconds is out of range, 86400 used"));
    EXPECT_TRUE(log.contains("general: pooltimeout of -1 seconds is out of range, 1 used"));
    EXPECT_EQ(1, timeout_clamp(-2147483647 - 1));
    EXPECT_EQ(86400, timeout_clamp(2147483647));
    EXPECT_EQ(300, timeout_clamp(300));
}

TEST_F(GeneralSectionTest, SectionLevelValuesAndTheProxyName) {
    load("<hostname>cache.example.com</hostname><tempdir>/var/tmp</tempdir><linelength>72</linelength>"
         "<poolsize>25</poolsize><pooltimeout>30</pooltimeout>");
    EXPECT_EQ("cache.example.com", general.hostname_get());
    EXPECT_EQ("/var/tmp", general.tempdir_get());
    EXPECT_EQ(72, general.linelength_get());
    EXPECT_EQ(25, general.poolsize_get());
    EXPECT_EQ(30, general.pooltimeout_get());

    general_section = &general;
    options_reset();
    EXPECT_EQ("cache.example.com", proxy_hostname_get());
    snprintf(proxyhost, sizeof(proxyhost), "%s", "override.example.net");
    EXPECT_EQ("override.example.net", proxy_hostname_get());
    options_reset();
    general_section = NULL;
    EXPECT_EQ("", proxy_hostname_get());
}

// Getters hold the read lock while reloads rebuild the entries.
TEST_F(GeneralSectionTest, GettersRunSafelyBesideReloads) {
    std::atomic<bool> done(false);
    std::atomic<int> wrong(0);
    std::thread reader([&] {
        const Connection staff = with_profiles("staff");
        while (!done) {
            int seconds = general.ctimeout_get(staff.get());
            if (seconds != 60 && seconds != 15) wrong++;
            general.encodemime_check(staff.get(), "text/plain");  // the pattern may go at any reload
        }
    });
    const std::string documents[] = {
        section_document("general", setting({{"profiles", "staff"}, {"ctimeout", "15"}, {"encodemime", "^text/"}})),
        section_document("general", ""),
    };
    for (int i = 0; i < 200; i++) {
        auto doc = parse_xml(documents[i % 2]);
        general.load(doc.get(), LOAD_REPLACE);
    }
    done = true;
    reader.join();
    EXPECT_EQ(0, wrong.load());
}

class FtpSectionTest : public ::testing::Test {
protected:
    ShippedSchema schema;
    FtpSection ftp;
};

TEST_F(FtpSectionTest, DefaultsUntilADocumentBringsValues) {
    EXPECT_EQ(1, ftp.passive_get());
    EXPECT_EQ(60, ftp.timeout_get());
    EXPECT_EQ("anonymous", ftp.default_user_get());
    EXPECT_EQ(FTP_SORT_ASCENDING, ftp.sortorder_get());
    EXPECT_EQ(0, ftp.sortfield_get());

    auto doc = parse_xml(section_document(
        "ftp", "<passive>false</passive><timeout>0</timeout><default_user>ftpuser</default_user>"
               "<default_password>secret</default_password><sortorder>descending</sortorder>"
               "<sortfield>date</sortfield>"));
    ASSERT_EQ(0, ftp.load(doc.get(), LOAD_REPLACE));
    EXPECT_EQ(0, ftp.passive_get());
    EXPECT_EQ(1, ftp.timeout_get());
    EXPECT_EQ("ftpuser", ftp.default_user_get());
    EXPECT_EQ("secret", ftp.default_password_get());
    EXPECT_EQ(FTP_SORT_DESCENDING, ftp.sortorder_get());
    EXPECT_EQ(3, ftp.sortfield_get());  // none, name, size, date
}

}  // namespace
