#pragma once
// The configuration the configuration targets share: a schema of two
// sections that use every value type, section-level fields and items
// alike ("alpha" with the subsections "allow" and "deny", "beta" with
// section-level fields only), the sections built on it once, and loads.

#include <tinyxml2.h>

#include <string>
#include <vector>

#include "config/document.h"
#include "config/schema.h"
#include "config/section.h"
#include "fuzz_support.h"

inline const char FUZZ_SCHEMA[] = R"(<section>
<alpha>
  <comment>Alpha</comment><desc>Every value type.</desc>
  <select>
    <colours><red><comment>Red</comment><desc/></red><green><value>true</value></green><blue/></colours>
  </select>
  <global>
    <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
    <count n="1"><comment>Count</comment><value>5</value><type>INT</type><desc/></count>
    <limit n="2"><comment>Limit</comment><value>7</value><type>UINT</type><desc/></limit>
    <name n="3"><comment>Name</comment><value>x</value><type>STRING</type><desc/></name>
    <colour n="4"><comment>Colour</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/></colour>
    <colours n="5"><comment>Colours</comment><value>colours</value><type>STRING_SELECT_MANY</type><desc/></colours>
    <words n="6"><comment>Words</comment><value>a,b</value><type>STRING_LIST</type><desc/></words>
    <clients n="7"><comment>Clients</comment><value/><type>IP_RANGE_LIST</type><desc/></clients>
    <ports n="8"><comment>Ports</comment><value>80,443</value><type>PORT_RANGE_LIST</type><desc/></ports>
    <span n="9"><comment>Span</comment><value>colours</value><type>STRING_RANGE</type><desc/></span>
    <hours n="10"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/><optional>true</optional></hours>
    <size n="11"><comment>Size</comment><value>1K</value><type>FILE_SIZE</type><desc/></size>
    <note n="12"><comment>Note</comment><value/><type>MULTILINE_STRING</type><desc/><optional>true</optional></note>
    <quota n="13"><comment>Quota</comment><value>1G</value><type>LONG_FILE_SIZE</type><desc/></quota>
    <ratio n="14"><comment>Ratio</comment><value>0.5</value><type>DOUBLE</type><desc/></ratio>
  </global>
  <template>
    <rule>
      <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
      <comment n="1"><comment>Comment</comment><value/><type>STRING</type><desc/></comment>
      <profiles n="2"><comment>Profiles</comment><value/><type>STRING_LIST</type><desc/></profiles>
      <size n="3"><comment>Size</comment><value>2K</value><type>FILE_SIZE</type><desc/></size>
    </rule>
  </template>
  <subsection>
    <allow><comment>Allow</comment><template>rule</template><desc>Rules that allow.</desc></allow>
    <deny><comment>Deny</comment><template>rule</template><desc>Rules that deny.</desc></deny>
  </subsection>
</alpha>
<beta>
  <comment>Beta</comment><desc>Section-level fields only.</desc>
  <global>
    <greeting n="0"><comment>Greeting</comment><value>hi</value><type>STRING</type><desc/></greeting>
    <count n="1"><comment>Count</comment><value>3</value><type>INT</type><desc/></count>
  </global>
</beta>
</section>
)";

inline SectionLayout fuzz_alpha_layout() {
    const std::vector<int> rule = {BOOL, STRING, STRING_LIST, FILE_SIZE};
    return SectionLayout{{BOOL, INT, UINT, STRING, STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_LIST,
                          IP_RANGE_LIST, PORT_RANGE_LIST, STRING_RANGE, INT_RANGE, FILE_SIZE, MULTILINE_STRING,
                          LONG_FILE_SIZE, DOUBLE},
                         {rule, rule}};
}

class FuzzSection : public Section {
public:
    FuzzSection(const std::string& name, const SectionLayout& layout) : Section(name, SECTION_RWLOCK, layout) {
        update_under_write_lock();
    }
    void update() override {}
};

// Loads a document text in place of what the sections hold; false when it
// does not parse.
inline bool fuzz_document_load(const std::string& text) {
    std::string error;
    tinyxml2::XMLDocument* parsed = config_document_parse(text.data(), text.size(), &error);
    if (parsed == NULL) return false;
    config_document_take(parsed, LOAD_REPLACE, nullptr);
    return true;
}

// Builds the sections once, and returns the export of their defaults.
inline const std::string& fuzz_defaults_document() {
    static std::string defaults;
    if (!defaults.empty()) return defaults;
    static tinyxml2::XMLDocument schema;
    FUZZ_CHECK(schema.Parse(FUZZ_SCHEMA) == tinyxml2::XML_SUCCESS);
    sectionxml = &schema;
    // Kept here as well as in the registry, which goes before them at exit.
    static FuzzSection* alpha = new FuzzSection("alpha", fuzz_alpha_layout());
    static FuzzSection* beta = new FuzzSection("beta", SectionLayout{{STRING, INT}, {}});
    (void)alpha;
    (void)beta;
    defaults = config_export(NULL);
    return defaults;
}

