#include "config_test_support.h"

#include <gtest/gtest.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/state.h"
#include "core/global.h"
#include "core/log.h"
#include "core/threads.h"

namespace {

// Logging needs the calling thread's slot, and the captures need the ring.
class ConfigTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        threads_init();
        if (global == NULL) process_state_create();
    }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ConfigTestEnvironment);

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

std::vector<std::string> update_visits;

std::unique_ptr<tinyxml2::XMLDocument> parse_xml(const std::string& text) {
    std::unique_ptr<tinyxml2::XMLDocument> doc(new tinyxml2::XMLDocument());
    EXPECT_EQ(tinyxml2::XML_SUCCESS, doc->Parse(text.c_str(), text.size())) << text;
    return doc;
}

SchemaScope::SchemaScope(const std::string& schema_text) : schema(parse_xml(schema_text)), previous(sectionxml) {
    sectionxml = schema.get();
}

SchemaScope::~SchemaScope() { sectionxml = previous; }

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != NULL ? base : "/tmp") + "/corvadine-config-XXXXXX";
    if (mkdtemp(&pattern[0]) == NULL) ADD_FAILURE() << "mkdtemp failed";
    folder = pattern;
}

TempDir::~TempDir() { nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream file(path(name), std::ios::binary);
    file << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TestSection::TestSection(const std::string& name, const SectionLayout& layout, int lock_kind)
    : Section(name, lock_kind, layout) {
    update_under_write_lock();
}

void TestSection::update() {
    updates++;
    update_visits.push_back(name);
}

std::string schema_text(const std::vector<std::string>& sections) {
    std::string text = "<section>\n";
    for (const std::string& section : sections) text += section;
    return text + "</section>\n";
}

std::string schema_section(const std::string& name, const std::string& global_fields) {
    return "<" + name + "><comment>Section " + name + "</comment><desc>The section " + name +
           ".</desc><global>" + global_fields + "</global></" + name + ">\n";
}

std::string schema_field(const std::string& name, int position, const std::string& type,
                         const std::string& default_text, const std::string& extra) {
    return "<" + name + " n=\"" + std::to_string(position) + "\"><comment>Field " + name + "</comment><value>" +
           default_text + "</value><type>" + type + "</type><desc>Help for " + name + ".</desc>" + extra + "</" +
           name + ">";
}

std::string alpha_section_schema() {
    return R"(<alpha>
    <comment>Alpha</comment>
    <desc>The alpha test section.</desc>
    <select>
        <colours>
            <red><comment>Red</comment><desc>The colour red.</desc></red>
            <green><value>true</value></green>
            <blue/>
        </colours>
    </select>
    <global>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <count n="1"><comment>Count</comment><value>5</value><type>INT</type><desc/></count>
        <ports n="2"><comment>Ports</comment><value>80,443</value><type>PORT_RANGE_LIST</type><desc/></ports>
        <note n="3"><comment>Note</comment><value/><type>MULTILINE_STRING</type><desc/><optional>true</optional></note>
    </global>
    <template>
        <rule>
            <name n="0"><comment>Name</comment><value/><type>STRING</type><desc/></name>
            <colour n="1"><comment>Colour</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/></colour>
            <size n="2"><comment>Size</comment><value>1K</value><type>FILE_SIZE</type><desc/></size>
            <hours n="3"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/><optional>true</optional></hours>
        </rule>
    </template>
    <subsection>
        <allow><comment>Allow</comment><template>rule</template><desc>Rules that allow.</desc></allow>
        <deny><comment>Deny</comment><template>rule</template><desc>Rules that deny.</desc><enabled>false</enabled></deny>
    </subsection>
</alpha>
)";
}

SectionLayout alpha_layout() {
    const std::vector<int> rule = {STRING, STRING_SELECT_ONE, FILE_SIZE, INT_RANGE};
    return SectionLayout{{BOOL, INT, PORT_RANGE_LIST, MULTILINE_STRING}, {rule, rule}};
}

std::string alpha_document_element() {
    return R"(    <alpha>
        <enabled>false</enabled>
        <count>12</count>
        <ports>8080</ports>
        <note active="true">first
second</note>
        <allow>
            <name>one</name>
            <colour>blue</colour>
            <size>2K</size>
            <hours active="true">8,17</hours>
        </allow>
        <deny>
            <name>two</name>
            <colour>red</colour>
            <size>3K</size>
        </deny>
        <allow>
            <name>three</name>
            <colour>green</colour>
            <size>4K</size>
            <hours active="false">1,2</hours>
        </allow>
    </alpha>
)";
}
