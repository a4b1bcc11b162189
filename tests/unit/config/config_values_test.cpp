#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/converters.h"
#include "config/ranges.h"
#include "config/values.h"
#include "config_test_support.h"
#include "core/log.h"

namespace {

std::vector<std::string> elements(const StringList& list) { return std::vector<std::string>(list.begin(), list.end()); }

TEST(ConfigValues, StringListSplitsWithoutTrimming) {
    const struct {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a"}},
        {" a , b", {" a ", " b"}},
        {",", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, elements(StringList(c.text, ',')));
    }
}

TEST(ConfigValues, StringListHasComparesExactly) {
    StringList list("Admin,users", ',');
    EXPECT_TRUE(list.has("Admin"));
    EXPECT_FALSE(list.has("admin"));
    EXPECT_FALSE(list.has("user"));
}

TEST(ConfigValues, CoupleNeedsExactlyTwoWords) {
    Couple couple("mon,fri");
    EXPECT_EQ("mon", couple.first());
    EXPECT_EQ("fri", couple.second());
    for (const char* refused : {"", "one", "one,", "a,b,c"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(Couple{refused}, ConfigError);
    }
}

TEST(ConfigValues, CaseIndexofFindsTheFirstChoiceIgnoringCase) {
    StringSelectVector choices;
    choices.push_back(StringSelect("Mon", "Monday", "", true));
    choices.push_back(StringSelect("tue", "Tuesday", "", false));
    choices.push_back(StringSelect("MON", "again", "", false));
    EXPECT_EQ(0, choices.case_indexof("mon"));
    EXPECT_EQ(1, choices.case_indexof("TUE"));
    EXPECT_THROW(choices.case_indexof("wed"), ConfigError);
    choices.reset();
    for (const StringSelect& choice : choices) EXPECT_FALSE(choice.selected);
}

TEST(ConfigValues, IpRangeBounds) {
    const struct {
        const char* text;
        const char* inside;
        const char* outside;  // NULL when every address is inside
    } cases[] = {
        {"", "0.0.0.0", NULL},
        {"-", "255.255.255.255", NULL},
        {"10.0.0.5", "10.0.0.5", "10.0.0.6"},
        {"10.0.0.0-10.0.0.255", "10.0.0.128", "10.0.1.0"},
        {"10.0.0.0-", "255.255.255.255", "9.255.255.255"},
        {"-10.0.0.0", "0.0.0.0", "10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IpRange range(c.text);
        EXPECT_TRUE(range.has(c.inside));
        if (c.outside != NULL) {
            EXPECT_FALSE(range.has(c.outside));
        }
    }
    IpRange inverted("10.0.0.9-10.0.0.1");
    EXPECT_FALSE(inverted.has("10.0.0.5"));
    EXPECT_THROW(IpRange("10.0.0"), ConfigError);
    EXPECT_THROW(IpRange("10.0.0.1-x"), ConfigError);
}

TEST(ConfigValues, IpRangeHasRefusesTextThatIsNotAnAddress) {
    IpRange everything("");
    for (const char* text : {"", "localhost", "10.0.0", "10.0.0.1 ", "1.2.3.4.5", "::1", "300.1.1.1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(everything.has(text));
    }
    EXPECT_FALSE(everything.has(NULL));
}

// A client's address is read by a quick path for the plain dotted quad and
// by the converter otherwise: both must judge every text as the converter
// alone does.
TEST(ConfigValues, IpRangeListJudgesAddressesAsTheConverterDoes) {
    IpRangeList list("10.0.0.0-10.0.0.255,192.168.1.1");
    for (const char* text : {"10.0.0.1", "10.0.0.255", "10.0.1.0", "192.168.1.1", "192.168.1.2", "010.000.000.001",
                             "0010.0.0.1", " 10.0.0.1", "10.0.0.1 ", "10.0.0", "10.0.0.1.", "10..0.1", "10.0.0.256",
                             "1.2.3.4x", "+10.0.0.1", "10.0.0.-1", "", ".", "::1", "9999999999.0.0.1"}) {
        SCOPED_TRACE(text);
        bool expected = false;
        try {
            uint32_t value = address_to_int(text);
            expected = (value >= address_to_int("10.0.0.0") && value <= address_to_int("10.0.0.255")) ||
                       value == address_to_int("192.168.1.1");
        } catch (const ConfigError&) {
        }
        EXPECT_EQ(expected, list.has(text));
    }
    EXPECT_FALSE(list.has(NULL));
}

TEST(ConfigValues, IpRangeListParsesAndMatches) {
    IpRangeList list("10.0.0.1, 192.168.0.0-192.168.255.255");
    EXPECT_EQ(2u, list.ranges.size());
    EXPECT_EQ("10.0.0.1, 192.168.0.0-192.168.255.255", list.text);
    EXPECT_TRUE(list.has("192.168.7.7"));
    EXPECT_FALSE(list.has("10.0.0.2"));
    EXPECT_FALSE(list.has("not an address"));
    EXPECT_TRUE(IpRangeList().has("1.2.3.4"));  // an empty list admits everything
    EXPECT_THROW(IpRangeList("10.0.0.1 ,10.0.0.2"), ConfigError);  // blank before a comma

    IpRangeList partial;
    EXPECT_THROW(partial.parse("10.0.0.1,bad,10.0.0.3"), ConfigError);
    EXPECT_EQ(1u, partial.ranges.size());  // ranges before the bad piece stay
}

TEST(ConfigValues, PortRanges) {
    PortRangeList list("80,8000-8080");
    EXPECT_TRUE(list.has(80));
    EXPECT_TRUE(list.has(8080));
    EXPECT_FALSE(list.has(81));
    EXPECT_TRUE(PortRangeList().has(1));
    EXPECT_EQ(1, PortRange("1").first);
    EXPECT_EQ(65535, PortRange("65535").last);
    for (const char* refused : {"0", "65536", "80-", "-80", "http", "", "80-90-100", "99999999999999999999"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(PortRange{refused}, ConfigError);
    }
}

TEST(ConfigValues, StringListCallbacks) {
    char buf[8] = "";
    StringList::display("ab", buf, sizeof(buf));
    StringList::display("cd", buf, sizeof(buf));
    EXPECT_STREQ("ab,cd,", buf);
    StringList::display("toolong", buf, sizeof(buf));  // bounded by the buffer
    EXPECT_STREQ("ab,cd,t", buf);

    char copy[4];
    StringList::get_strlist("profile", copy, sizeof(copy));
    EXPECT_STREQ("pro", copy);

    LogCapture log;
    EXPECT_EQ(1, StringList::show_p("Zelvarine: Added: ", "staff"));
    EXPECT_TRUE(log.contains("Zelvarine: Added:  Profile: staff"));
}

}  // namespace
