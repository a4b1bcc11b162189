#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <dirent.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/document.h"
#include "config/schema.h"
#include "config/section.h"
#include "config/xml.h"
#include "config_test_support.h"
#include "core/options.h"

namespace {

const std::string BETA_SCHEMA =
    schema_section("beta", schema_field("greeting", 0, "STRING", "hi") + schema_field("count", 1, "INT", "3"));
const SectionLayout BETA_LAYOUT{{STRING, INT}, {}};

const std::string DOCUMENT = R"(<corvadine>
    <beta>
        <greeting>hello</greeting>
        <count>4</count>
    </beta>
    <unknown>
        <kept>yes</kept>
    </unknown>
)" + alpha_document_element() + "</corvadine>\n";

// Each test starts without a document and with the sections alpha and beta.
class ConfigDocument : public ::testing::Test {
protected:
    ConfigDocument()
        : schema(schema_text({alpha_section_schema(), BETA_SCHEMA})), alpha("alpha", alpha_layout()),
          beta("beta", BETA_LAYOUT) {
        clear_document();
        update_visits.clear();
    }
    ~ConfigDocument() override { clear_document(); }

    static void clear_document() {
        delete document;
        document = NULL;
        documentsynctime = 0;
    }

    SchemaScope schema;
    TestSection alpha;
    TestSection beta;
    TempDir dir;
};

TEST_F(ConfigDocument, LoadsEverySectionInByteOrderOfNames) {
    dir.write("c.xml", DOCUMENT);
    time_t before = time(NULL);
    EXPECT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), update_visits);
    EXPECT_EQ("hello", beta.globals[0].value);
    EXPECT_EQ(4, beta.globals[1].int_value);
    EXPECT_EQ(12, alpha.globals[1].int_value);
    EXPECT_GE(documentsynctime, before);
    ASSERT_NE(nullptr, document);
}

TEST_F(ConfigDocument, ASlaveKeepsItsSynchronisationTime) {
    dir.write("c.xml", DOCUMENT);
    slave = 1;
    documentsynctime = 1234;
    int loaded = config_load(LOAD_REPLACE, dir.path("c.xml"));
    slave = 0;
    EXPECT_EQ(1, loaded);
    EXPECT_EQ(1234, documentsynctime);
}

TEST_F(ConfigDocument, AFileThatCannotBeLoadedChangesNothing) {
    dir.write("c.xml", DOCUMENT);
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    tinyxml2::XMLDocument* loaded = document;
    dir.write("broken.xml", "<corvadine><beta><count>9</count></corvadine>");
    dir.write("other.xml", "<config><beta><count>9</count></beta></config>");
    dir.write("trailing.xml", "<corvadine><beta><count>9</count></beta></corvadine>ount></beta></corvadine>");
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"absent.xml", "No such file or directory"},
        {"broken.xml", "Error=XML_ERROR_MISMATCHED_ELEMENT"},
        {"other.xml", "the root element is not corvadine"},
        {"trailing.xml", "text outside the root element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        update_visits.clear();
        LogCapture log;
        EXPECT_EQ(0, config_load(LOAD_REPLACE, dir.path(c.file)));
        EXPECT_TRUE(log.contains("config: cannot load " + dir.path(c.file) + ": " + c.reason)) << log.text();
        EXPECT_EQ(loaded, document);
        EXPECT_TRUE(update_visits.empty());
        EXPECT_EQ(4, beta.globals[1].int_value);
    }
}

TEST_F(ConfigDocument, ALaterLoadRefusesAFlawedValueAndKeepsTheRest) {
    dir.write("c.xml", DOCUMENT);
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    dir.write("flawed.xml",
              "<corvadine><beta><greeting>bonjour</greeting><count>four</count></beta>"
              "<alpha><count>13</count><enabled>yes</enabled><ports>81</ports></alpha></corvadine>");
    LogCapture log;
    EXPECT_EQ(0, config_load(LOAD_REPLACE, dir.path("flawed.xml")));
    EXPECT_TRUE(log.contains("flawed XML file, section beta, element : count must be an integer, but it is given "
                             "value four"));
    EXPECT_TRUE(log.contains("flawed XML file, section alpha, element : enabled must be true or false, but it is "
                             "given value yes"));
    EXPECT_EQ("bonjour", beta.globals[0].value);
    EXPECT_EQ(4, beta.globals[1].int_value);
    EXPECT_EQ("4", beta.globals[1].value);
    EXPECT_EQ(0, alpha.globals[0].int_value);
    EXPECT_EQ(13, alpha.globals[1].int_value);

    // A save afterwards writes only values that load again.
    ASSERT_TRUE(config_save(dir.path("saved.xml")));
    EXPECT_EQ(1, config_load(LOAD_STARTUP, dir.path("saved.xml")));
}

TEST_F(ConfigDocument, ASectionMissingFromTheDocumentKeepsItsValues) {
    beta.globals[1].parse("8");
    dir.write("c.xml", "<corvadine><alpha><count>2</count><enabled>true</enabled></alpha></corvadine>");
    EXPECT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    EXPECT_EQ((std::vector<std::string>{"alpha"}), update_visits);
    EXPECT_EQ(8, beta.globals[1].int_value);
    EXPECT_EQ("hi", beta.globals[0].value);
}

TEST_F(ConfigDocument, MergeAddsItemsAndReplaceReplacesThem) {
    dir.write("c.xml", DOCUMENT);
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    ASSERT_EQ(1, config_load(LOAD_MERGE, dir.path("c.xml")));
    EXPECT_EQ(4u, alpha.subsections[0].items.size());
    ASSERT_EQ(1, config_load(LOAD_REPLACE, dir.path("c.xml")));
    EXPECT_EQ(2u, alpha.subsections[0].items.size());
}

TEST_F(ConfigDocument, APathWithAColonIsAFile) {
    // Only a text beginning with "http://" is fetched.
    for (const char* name : {"a:b", "c.xml:", "http:x"}) {
        SCOPED_TRACE(name);
        dir.write(name, DOCUMENT);
        EXPECT_EQ(1, config_load(LOAD_REPLACE, dir.path(name)));
        EXPECT_EQ(4, beta.globals[1].int_value);
    }
}

TEST_F(ConfigDocument, LoadSaveLoadGivesTheSameDocument) {
    dir.write("c.xml", DOCUMENT);
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    ASSERT_TRUE(config_save(dir.path("first.xml")));
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("first.xml")));
    ASSERT_TRUE(config_save(dir.path("second.xml")));
    const std::string first = dir.read("first.xml");
    EXPECT_EQ(first, dir.read("second.xml"));
    // Elements no section knows survive; the multi-line value keeps its lines.
    EXPECT_NE(std::string::npos, first.find("<kept>yes</kept>"));
    EXPECT_NE(std::string::npos, first.find("<note active=\"true\">first\nsecond</note>"));
    EXPECT_EQ(12, alpha.globals[1].int_value);
    EXPECT_EQ(2u, alpha.subsections[0].items.size());
}

std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    while (struct dirent* entry = folder != NULL ? readdir(folder) : NULL)
        if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.'))
            names.push_back(entry->d_name);
    if (folder != NULL) closedir(folder);
    return names;
}

TEST_F(ConfigDocument, SaveReplacesTheFileWholeAndKeepsItsMode) {
    dir.write("c.xml", "old content");
    chmod(dir.path("c.xml").c_str(), 0600);
    ASSERT_TRUE(config_save(dir.path("c.xml")));
    struct stat st;
    ASSERT_EQ(0, stat(dir.path("c.xml").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, dir.read("c.xml").find("<corvadine>"));
    EXPECT_EQ((std::vector<std::string>{"c.xml"}), folder_entries(dir.path()));

    ASSERT_TRUE(config_save(dir.path("new.xml")));
    ASSERT_EQ(0, stat(dir.path("new.xml").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(ConfigDocument, SaveReportsFailure) {
    LogCapture log;
    EXPECT_FALSE(config_save(dir.path("absent/c.xml")));
    EXPECT_TRUE(log.contains("[system: mkostemp:2:No such file or directory], in config_save, unable to save "
                             "configuration file " + dir.path("absent/c.xml")))
        << log.text();

    // A folder in the way: the rename fails and no temporary file stays.
    mkdir(dir.path("taken").c_str(), 0700);
    EXPECT_FALSE(config_save(dir.path("taken")));
    EXPECT_TRUE(log.contains("[system: rename:21:Is a directory]")) << log.text();
    EXPECT_EQ((std::vector<std::string>{"taken"}), folder_entries(dir.path()));
    EXPECT_FALSE(config_save(""));
}

TEST_F(ConfigDocument, ExportWithoutADocumentWritesTheSectionsInByteOrder) {
    documentsynctime = 777;
    time_t last_modified = 0;
    std::string body = config_export(&last_modified);
    EXPECT_EQ(777, last_modified);
    auto exported = parse_xml(body);
    const tinyxml2::XMLElement* root = exported->RootElement();
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("corvadine", root->Name());
    std::vector<std::string> order;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element != NULL;
         element = element->NextSiblingElement())
        order.push_back(element->Name());
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), order);
    EXPECT_EQ("hi", xml_text(root->FirstChildElement("beta")->FirstChildElement("greeting")));
    // A save without a document works on the same empty document.
    ASSERT_TRUE(config_save(dir.path("c.xml")));
    EXPECT_EQ(body, dir.read("c.xml"));
}

TEST_F(ConfigDocument, ExportIsTheCurrentDocumentRebuiltFromTheSections) {
    dir.write("c.xml", DOCUMENT);
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    beta.globals[0].parse("changed");
    time_t last_modified;
    std::string body = config_export(&last_modified);
    EXPECT_EQ(documentsynctime, last_modified);
    auto exported = parse_xml(body);
    const tinyxml2::XMLElement* root = exported->RootElement();
    std::vector<std::string> order;
    for (const tinyxml2::XMLElement* element = root->FirstChildElement(); element != NULL;
         element = element->NextSiblingElement())
        order.push_back(element->Name());
    EXPECT_EQ((std::vector<std::string>{"beta", "unknown", "alpha"}), order);  // the document's own order
    EXPECT_EQ("changed", xml_text(root->FirstChildElement("beta")->FirstChildElement("greeting")));
    EXPECT_EQ("8,17", xml_text(root->FirstChildElement("alpha")->FirstChildElement("allow")->FirstChildElement(
                          "hours")));
}

TEST_F(ConfigDocument, ParseRequiresTheConfigurationRoot) {
    std::string error;
    const std::string good = "<corvadine/>";
    tinyxml2::XMLDocument* parsed = config_document_parse(good.data(), good.size(), &error);
    ASSERT_NE(nullptr, parsed);
    ConfigLoadResult result = config_document_take(parsed, LOAD_REPLACE, [](const std::string& name) {
        return name == "beta";
    });
    EXPECT_EQ((std::vector<std::string>{"beta"}), result.missing);
    EXPECT_TRUE(result.loaded.empty());
    EXPECT_EQ(parsed, document);
    const std::string bad = "<corvadine>";
    EXPECT_EQ(nullptr, config_document_parse(bad.data(), bad.size(), &error));
    EXPECT_NE(std::string::npos, error.find("Error=")) << error;
}

// The shipped schema and sample configuration go together in start-up mode.
TEST(ConfigShipped, SampleConfigurationLoadsWithTheShippedSchema) {
    tinyxml2::XMLDocument* previous = sectionxml;
    sectionxml = NULL;
    ASSERT_TRUE(schema_load(CORVADINE_SOURCE_DIR "conf/section.xml"));
    EXPECT_EQ(1, config_load(LOAD_STARTUP, CORVADINE_SOURCE_DIR "conf/corvadine.xml"));
    delete sectionxml;
    sectionxml = previous;
    delete document;
    document = NULL;
}

TEST(ConfigShipped, SchemaThatDoesNotParseIsReportedAndKeepsThePrevious) {
    TempDir dir;
    dir.write("section.xml", "<section><a></section>");
    tinyxml2::XMLDocument* previous = sectionxml;
    LogCapture log;
    EXPECT_FALSE(schema_load(dir.path("section.xml").c_str()));
    EXPECT_TRUE(log.contains("Error when parsing section.xml: Error=XML_ERROR_MISMATCHED_ELEMENT")) << log.text();
    EXPECT_TRUE(log.contains("Please correct errors in section.xml: Error=XML_ERROR_MISMATCHED_ELEMENT"));
    EXPECT_EQ(previous, sectionxml);
}

}  // namespace
