#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "config/section.h"
#include "config/xml.h"
#include "config_test_support.h"
#include "core/log.h"
#include "core/options.h"

namespace {

class AlphaSection : public TestSection {
public:
    AlphaSection() : TestSection("alpha", alpha_layout()) {}
};

const std::string ALPHA_DOCUMENT = "<corvadine>\n" + alpha_document_element() + "</corvadine>\n";

// A test with the alpha schema in force and the section built from it.
class ConfigAlpha : public ::testing::Test {
protected:
    ConfigAlpha() : schema(schema_text({alpha_section_schema()})) {}

    void load_alpha_document() {
        auto doc = parse_xml(ALPHA_DOCUMENT);
        ASSERT_EQ(0, alpha.load(doc.get(), 1));
    }

    SchemaScope schema;
    AlphaSection alpha;
};

std::vector<std::string> item_names(const Subsection& subsection) {
    std::vector<std::string> names;
    for (const Item& item : subsection.items) names.push_back(item.fields[0].value);
    return names;
}

TEST_F(ConfigAlpha, ReadsItsDefinitionFromTheSchema) {
    EXPECT_TRUE(alpha.registered());
    EXPECT_EQ("alpha", alpha.name_get());
    EXPECT_EQ("Alpha", alpha.comment_get());
    ASSERT_EQ(4u, alpha.globals.size());
    EXPECT_EQ(1, alpha.globals[0].int_value);
    EXPECT_EQ(5, alpha.globals[1].int_value);
    EXPECT_TRUE(alpha.globals[2].port_ranges.has(443));  // defaults are in force before any document
    EXPECT_FALSE(alpha.globals[2].port_ranges.has(8080));
    ASSERT_EQ(2u, alpha.subsections.size());
    const Subsection& allow = alpha.subsections[0];
    EXPECT_EQ("allow", allow.name);
    EXPECT_EQ("alpha", allow.section);
    EXPECT_EQ("Allow", allow.comment);
    EXPECT_EQ("Rules that allow.", allow.desc);
    EXPECT_TRUE(allow.enabled);
    EXPECT_FALSE(alpha.subsections[1].enabled);
    EXPECT_TRUE(allow.items.empty());
    const Field& colour = allow.item_template[1];
    ASSERT_EQ(3u, colour.choices.size());
    EXPECT_EQ("Red", colour.choices[0].comment);
    EXPECT_EQ("The colour red.", colour.choices[0].desc);
    EXPECT_EQ("green", colour.choices[1].comment);  // the label defaults to the value
    EXPECT_FALSE(colour.choices[0].selected);
    EXPECT_TRUE(colour.choices[1].selected);
    EXPECT_EQ(1, alpha.updates);  // built from its defaults at construction
    EXPECT_EQ(&alpha.subsections[0], alpha.subsection_get("allow"));
    EXPECT_EQ(nullptr, alpha.subsection_get("Allow"));
}

// The alpha schema with every `from` replaced by `to`.
std::string alpha_with(const std::string& from, const std::string& to) {
    std::string text = alpha_section_schema();
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

std::string schema_defect(const std::string& schema_text) {
    auto schema = parse_xml(schema_text);
    SectionDefinition definition;
    std::string defect;
    EXPECT_FALSE(schema_section_read(schema.get(), "alpha", &definition, &defect));
    return defect;
}

TEST(ConfigSection, SchemaDefectsNameTheSectionAndTheField) {
    EXPECT_EQ("section alpha: the schema has no element section", schema_defect("<other/>"));
    EXPECT_EQ("section alpha: not defined in the schema", schema_defect(schema_text({})));
    // Each case changes the alpha schema in one place.
    const struct {
        const char* from;
        const char* to;
        const char* defect;
    } cases[] = {
        {"<comment>Alpha</comment>", "", "section alpha: missing element comment"},
        {"<desc>The alpha test section.</desc>", "<desc/>", "section alpha: element desc is empty"},
        {"global>", "globals>", "section alpha: missing element global"},
        {"<green><value>true</value></green>", "<green><comment/></green>",
         "section alpha: choice list colours, choice green: element comment is empty"},
        {"<type>BOOL</type>", "<type>BOOLEAN</type>",
         "section alpha: global fields, field enabled: unknown type BOOLEAN"},
        {"<size n=\"2\">", "<size n=\"3\">",
         "section alpha: template rule, field size at position 2: its attribute n must be 2"},
        {"<value>1K</value>", "<value>1Q</value>",
         "section alpha: template rule, field size: its type FILE_SIZE refuses the default value 1Q"},
        {"<template>rule</template><desc>Rules that deny.", "<template>rules</template><desc>Rules that deny.",
         "section alpha: subsection deny: unknown template rules"},
        {"<comment>Allow</comment>", "", "section alpha: subsection allow: missing element comment"},
        {"<desc>Rules that allow.</desc>", "", "section alpha: subsection allow: missing element desc"},
        {"<enabled>false</enabled></deny>", "<enabled/></deny>",
         "section alpha: subsection deny: element enabled is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.defect);
        EXPECT_EQ(c.defect, schema_defect(schema_text({alpha_with(c.from, c.to)})));
    }
    SectionDefinition definition;
    std::string defect;
    EXPECT_FALSE(schema_section_read(NULL, "alpha", &definition, &defect));
}

TEST(ConfigSection, LayoutCheckNamesTheFieldThatDiffers) {
    auto schema = parse_xml(schema_text({alpha_section_schema()}));
    SectionDefinition definition;
    std::string defect;
    ASSERT_TRUE(schema_section_read(schema.get(), "alpha", &definition, &defect)) << defect;
    ASSERT_TRUE(schema_layout_check("alpha", definition, alpha_layout(), &defect)) << defect;

    const std::vector<int> rule = {STRING, STRING_SELECT_ONE, FILE_SIZE, INT_RANGE};
    const struct {
        SectionLayout layout;
        const char* defect;
    } cases[] = {
        {{{BOOL, UINT, PORT_RANGE_LIST, MULTILINE_STRING}, {rule, rule}},
         "section alpha, global fields, field count at position 1: the schema gives type INT, the section reads UINT"},
        {{{BOOL, INT, PORT_RANGE_LIST, MULTILINE_STRING, STRING}, {rule, rule}},
         "section alpha, global fields: the field at position 4 (STRING) is missing from the schema"},
        {{{BOOL, INT, PORT_RANGE_LIST}, {rule, rule}},
         "section alpha, global fields, field note at position 3: the section reads no such field"},
        {{{BOOL, INT, PORT_RANGE_LIST, MULTILINE_STRING}, {rule}},
         "section alpha: the schema defines 2 subsections, the section reads 1"},
        {{{BOOL, INT, PORT_RANGE_LIST, MULTILINE_STRING}, {rule, {STRING, STRING_SELECT_ONE, FILE_SIZE, STRING_RANGE}}},
         "section alpha, subsection deny, field hours at position 3: the schema gives type INT_RANGE, the section "
         "reads STRING_RANGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.defect);
        EXPECT_FALSE(schema_layout_check("alpha", definition, c.layout, &defect));
        EXPECT_EQ(c.defect, defect);
    }
}

TEST(ConfigSectionDeathTest, SchemaDefectStopsStartUpWithItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SchemaScope schema(schema_text({alpha_section_schema()}));
    SectionLayout wrong = alpha_layout();
    wrong.globals[0] = STRING;
    EXPECT_EXIT(
        {
            // The log's console copy goes to standard error, where the test reads it.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            daemonize = 0;
            loglevel = LOG_DEFAULT_MASK;
            TestSection section("alpha", wrong);
        },
        ::testing::ExitedWithCode(1),
        "section schema defect: section alpha, global fields, field enabled at position 0: the schema gives type "
        "BOOL, the section reads STRING");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            daemonize = 0;
            loglevel = LOG_DEFAULT_MASK;
            TestSection section("missing", SectionLayout());
        },
        ::testing::ExitedWithCode(1), "Please correct errors in section.xml: section missing: not defined");
}

TEST_F(ConfigAlpha, ARegisteredNameIsNeverReplaced) {
    LogCapture log;
    AlphaSection second;
    EXPECT_FALSE(second.registered());
    EXPECT_EQ(&alpha, Section::map["alpha"]);
    EXPECT_TRUE(log.contains("section alpha is already registered: the new one is refused"));
    EXPECT_NE(std::string::npos, log.text().find(log_level_prefix(LOG_ERROR)));
}

TEST(ConfigSection, RegistryOrderIsByteOrderAndDestructionUnregisters) {
    const char* names[] = {"urlblacklist", "url-filtering", "access", "Zelvarine", "cache"};
    std::vector<std::string> sections;
    for (const char* name : names) sections.push_back(schema_section(name, ""));
    SchemaScope schema(schema_text(sections));
    {
        std::vector<std::unique_ptr<TestSection>> built;
        for (const char* name : names) built.emplace_back(new TestSection(name, SectionLayout()));
        std::vector<std::string> order;
        for (const auto& entry : Section::map) order.push_back(entry.first);
        EXPECT_EQ((std::vector<std::string>{"Zelvarine", "access", "cache", "url-filtering", "urlblacklist"}), order);
    }
    EXPECT_TRUE(Section::map.empty());
}

TEST_F(ConfigAlpha, LoadTakesValuesAndItems) {
    LogCapture log;
    load_alpha_document();
    EXPECT_EQ("", log.text());
    EXPECT_EQ(2, alpha.updates);
    EXPECT_EQ(0, alpha.globals[0].int_value);
    EXPECT_EQ(12, alpha.globals[1].int_value);
    EXPECT_TRUE(alpha.globals[2].port_ranges.has(8080));
    EXPECT_EQ("first\nsecond", alpha.globals[3].value);
    EXPECT_TRUE(alpha.globals[3].active);
    EXPECT_EQ((std::vector<std::string>{"one", "three"}), item_names(alpha.subsections[0]));
    EXPECT_EQ((std::vector<std::string>{"two"}), item_names(alpha.subsections[1]));
    const Item& one = alpha.subsections[0].items.front();
    EXPECT_EQ("alpha", one.section);
    EXPECT_EQ("allow", one.subsection);
    EXPECT_EQ(2, one.fields[1].int_value);
    EXPECT_EQ(2048u, one.fields[2].uint_value);
    EXPECT_EQ(8, one.fields[3].int_value);
    EXPECT_EQ(17, one.fields[3].int_value2);
    // The deny item lacks the optional hours: the template's value stays.
    const Item& two = alpha.subsections[1].items.front();
    EXPECT_FALSE(two.fields[3].active);
    EXPECT_EQ("0,23", two.fields[3].value);
}

TEST_F(ConfigAlpha, MergeAddsItemsAndReplaceReplacesThem) {
    auto doc = parse_xml(ALPHA_DOCUMENT);
    alpha.load(doc.get(), 0);
    alpha.load(doc.get(), 0);
    EXPECT_EQ((std::vector<std::string>{"one", "three", "one", "three"}), item_names(alpha.subsections[0]));
    EXPECT_EQ(2u, alpha.subsections[1].items.size());
    alpha.load(doc.get(), 1);
    EXPECT_EQ((std::vector<std::string>{"one", "three"}), item_names(alpha.subsections[0]));
    EXPECT_EQ(1u, alpha.subsections[1].items.size());
}

TEST_F(ConfigAlpha, ADocumentWithoutTheSectionChangesNothing) {
    load_alpha_document();
    auto other = parse_xml("<corvadine><beta><count>1</count></beta></corvadine>");
    EXPECT_THROW(alpha.load(other.get(), 1), ConfigError);
    EXPECT_EQ(2, alpha.updates);
    EXPECT_EQ(12, alpha.globals[1].int_value);
    EXPECT_EQ(2u, alpha.subsections[0].items.size());
}

TEST_F(ConfigAlpha, FlawedValuesAreCountedAndRefused) {
    auto doc = parse_xml(
        "<corvadine><alpha><enabled>true</enabled><count>many</count><ports>80</ports>"
        "<allow><name>x</name><colour>red</colour><size>lots</size></allow></alpha></corvadine>");
    LogCapture log;
    EXPECT_EQ(2, alpha.load(doc.get(), 1));
    EXPECT_TRUE(log.contains("flawed XML file, section alpha, element : count must be an integer, but it is given "
                             "value many"));
    EXPECT_TRUE(log.contains("flawed XML file, section alpha, element allow: size must be a file size (for example "
                             "120, 10K, 1M), but it is given value lots"));
    EXPECT_EQ(5, alpha.globals[1].int_value);
    EXPECT_EQ("5", alpha.globals[1].value);
    EXPECT_TRUE(alpha.globals[2].port_ranges.has(80));
    ASSERT_EQ(1u, alpha.subsections[0].items.size());
    EXPECT_EQ("1K", alpha.subsections[0].items.front().fields[2].value);  // the template's value
}

TEST_F(ConfigAlpha, SaveRewritesItsElementAndLoadsBackTheSame) {
    load_alpha_document();

    auto saved = parse_xml("<corvadine><beta><x>1</x></beta><alpha><stale>1</stale><!--c--></alpha></corvadine>");
    alpha.save(saved.get());
    alpha.save(saved.get());
    const std::string first_text = xml_print(saved.get());
    const tinyxml2::XMLElement* root = saved->RootElement();
    EXPECT_STREQ("beta", root->FirstChildElement()->Name());
    EXPECT_EQ(root->FirstChildElement("alpha"), root->LastChildElement("alpha"));  // one element, not two
    EXPECT_EQ(nullptr, root->FirstChildElement("alpha")->FirstChildElement("stale"));

    // The section as saved loads into an equal section (unregistered: the
    // name is taken) and saves identically.
    AlphaSection reloaded;
    EXPECT_EQ(0, reloaded.load(saved.get(), 1));
    auto again = parse_xml("<corvadine><beta><x>1</x></beta></corvadine>");
    reloaded.save(again.get());
    EXPECT_EQ(first_text, xml_print(again.get()));
    EXPECT_EQ(alpha.globals[3].value, reloaded.globals[3].value);
    EXPECT_EQ(item_names(alpha.subsections[0]), item_names(reloaded.subsections[0]));
}

TEST_F(ConfigAlpha, SaveAppendsAMissingSectionAfterTheOthers) {
    auto saved = parse_xml("<corvadine><zeta/><beta/></corvadine>");
    alpha.save(saved.get());
    EXPECT_STREQ("alpha", saved->RootElement()->LastChildElement()->Name());
    EXPECT_EQ("true", xml_text(saved->RootElement()->LastChildElement()->FirstChildElement("enabled")));
}

TEST_F(ConfigAlpha, ItemIdsAreUniqueAndCopiesTakeNewOnes) {
    load_alpha_document();
    Item& first = alpha.subsections[0].items.front();
    Item& second = alpha.subsections[0].items.back();
    EXPECT_LT(first.id_get(), second.id_get());
    Item copy(first);
    EXPECT_GT(copy.id_get(), second.id_get());
    const int64_t own = copy.id_get();
    copy = second;
    EXPECT_EQ(own, copy.id_get());
    EXPECT_EQ("three", copy.fields[0].value);

    EXPECT_EQ(&second, alpha.item_get(second.id_get()));
    ItemPosition position = alpha.item_iterator_get(alpha.subsections[1].items.front().id_get());
    ASSERT_TRUE(position.found());
    EXPECT_EQ(&alpha.subsections[1], position.subsection);
    EXPECT_EQ("two", position.item->fields[0].value);
    EXPECT_EQ(nullptr, alpha.item_get(own));
    EXPECT_FALSE(alpha.item_iterator_get(-1).found());

    // Ids are 64-bit: they go on past 2^31 without wrapping.
    const int64_t saved_count = Item::count;
    Item::count = INT64_C(2147483647);
    Item far(alpha.subsections[0]);
    Item farther(far);
    EXPECT_EQ(INT64_C(2147483647), far.id_get());
    EXPECT_EQ(INT64_C(2147483648), farther.id_get());
    Item::count = saved_count + 2;
}

TEST(ConfigSection, MutexSectionWaitsWithItsMutex) {
    SchemaScope schema(schema_text({schema_section("waiting", "")}));
    TestSection section("waiting", SectionLayout(), SECTION_MUTEX);
    pthread_cond_t cond;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_REALTIME);
    pthread_cond_init(&cond, &attributes);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 20 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    section.mutex_lock();
    EXPECT_EQ(ETIMEDOUT, section.cond_timedwait(&cond, &deadline));
    section.unlock();
    int value = 7;
    unsigned long big = 1UL << 40;
    EXPECT_EQ(7, section.atomic_read(&value));  // would deadlock if the mutex were still held
    EXPECT_EQ(1UL << 40, section.atomic_read(&big));
    pthread_cond_destroy(&cond);
    pthread_condattr_destroy(&attributes);
}

}  // namespace
