#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "config/field.h"
#include "config/values.h"
#include "config/xml.h"
#include "config_test_support.h"

namespace {

TEST(ConfigXml, SectionSelectTakesTheFirstElementOfThatName) {
    auto doc = parse_xml(
        "<corvadine><!--access--><general><a>1</a></general><access><a>first</a></access>"
        "<access><a>second</a></access></corvadine>");
    EXPECT_EQ("first", xml_text(section_select(doc.get(), "access")->FirstChildElement("a")));
    EXPECT_THROW(section_select(doc.get(), "cache"), ConfigError);
    EXPECT_THROW(section_select(doc.get(), "Access"), ConfigError);  // names are case-sensitive
}

TEST(ConfigXml, SectionSelectRefusesDocumentsWithoutTheConfigurationRoot) {
    auto other_root = parse_xml("<config><access/></config>");
    EXPECT_THROW(section_select(other_root.get(), "access"), ConfigError);
    tinyxml2::XMLDocument empty;
    EXPECT_THROW(section_select(&empty, "access"), ConfigError);
    EXPECT_THROW(section_select(NULL, "access"), ConfigError);
    EXPECT_THROW(XmlElement(other_root.get(), "access"), ConfigError);
    EXPECT_THROW(XmlElement(other_root.get(), "access", "rule"), ConfigError);
}

TEST(ConfigXml, ItemCursorVisitsOnlyItsOwnElementsInOrder) {
    auto doc = parse_xml(
        "<corvadine><s><allow><n>1</n></allow><deny><n>x</n></deny><allow><n>2</n></allow>"
        "<level>3</level><allow><n>3</n></allow></s></corvadine>");
    XmlElement cursor(doc.get(), "s", "allow");
    std::vector<std::string> seen;
    for (; cursor.full(); cursor.next()) seen.push_back(cursor.string_read("n"));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), seen);
    EXPECT_FALSE(cursor.next());
    EXPECT_EQ("s", cursor.section_get());
    EXPECT_EQ("allow", cursor.element_get());

    XmlElement none(doc.get(), "s", "absent");
    EXPECT_FALSE(none.full());
    EXPECT_EQ("", none.string_read("n"));
}

TEST(ConfigXml, StringReadGivesTheTextOrNothing) {
    auto doc = parse_xml(
        "<corvadine><s><full>text</full><empty></empty><short/><commented><!--note-->value</commented>"
        "<escaped>a &amp; b &lt;c&gt;</escaped></s></corvadine>");
    XmlElement cursor(doc.get(), "s");
    EXPECT_EQ("", cursor.element_get());
    EXPECT_EQ("text", cursor.string_read("full"));
    EXPECT_EQ("", cursor.string_read("empty"));
    EXPECT_EQ("", cursor.string_read("short"));
    EXPECT_EQ("", cursor.string_read("missing"));
    EXPECT_EQ("value", cursor.string_read("commented"));  // a comment is not a value
    EXPECT_EQ("a & b <c>", cursor.string_read("escaped"));
}

TEST(ConfigXml, CheckActive) {
    auto doc = parse_xml(
        "<corvadine><s><plain>1</plain><on active=\"true\"/><upper active=\"TRUE\"/><mixed active=\"True\"/>"
        "<off active=\"false\"/><offmixed active=\"FaLsE\"/><yes active=\"yes\"/><blank active=\"\"/></s>"
        "</corvadine>");
    XmlElement cursor(doc.get(), "s");
    const struct {
        const char* name;
        bool throws;
        bool active;
    } cases[] = {
        {"plain", false, true},   {"on", false, true},     {"upper", false, true},
        {"mixed", false, true},   {"off", false, false},   {"offmixed", false, false},
        {"yes", true, false},     {"blank", true, false},  {"missing", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.throws) {
            EXPECT_THROW(cursor.check_active(c.name), ConfigError);
        } else {
            EXPECT_EQ(c.active, cursor.check_active(c.name));
        }
    }
}

// The whitespace policy: text as written for free text, surrounding blanks
// and line breaks dropped for every other type.
TEST(ConfigXml, HandWrittenMultiLineValueKeepsItsLineBreaks) {
    const std::string text = "first line\n    second line, indented\n\nlast line\n";
    auto doc = parse_xml("<corvadine>\n  <s>\n    <note>" + text + "</note>\n  </s>\n</corvadine>\n");
    Field note(true, "note", "Note", "", "", MULTILINE_STRING, false);
    ASSERT_TRUE(note.load(XmlElement(doc.get(), "s")));
    EXPECT_EQ(text, note.value);

    tinyxml2::XMLDocument saved;
    saved.InsertEndChild(saved.NewElement("s"));
    note.save(saved.RootElement());
    auto reread = parse_xml(xml_print(&saved));
    EXPECT_EQ(text, xml_text(reread->RootElement()->FirstChildElement("note")));
}

// A value of either free-text type, saved, printed and read again.
void expect_free_text_survives_a_save(const std::string& text) {
    SCOPED_TRACE(::testing::PrintToString(text));
    for (int type : {STRING, MULTILINE_STRING}) {
        Field note(true, "note", "Note", "", "", type, false);
        note.parse(text);
        tinyxml2::XMLDocument saved;
        saved.InsertEndChild(saved.NewElement("s"));
        note.save(saved.RootElement());
        auto reread = parse_xml(xml_print(&saved));
        EXPECT_EQ(text, xml_text(reread->RootElement()->FirstChildElement("note")));
    }
}

// A browser posts a text area's line ends as CR LF, and a value may hold a
// lone CR; a reader turns raw ones into LF, so a save must keep them apart.
TEST(ConfigXml, CarriageReturnsInValuesSurviveASaveAndALoad) {
    const std::string texts[] = {"first\r\nsecond", "a\rb", "\r", "tail\r\n\r\n", "a\r\n\nb"};
    for (const std::string& text : texts) expect_free_text_survives_a_save(text);
}

// A reader drops a text that is blank as written, so a save must keep a
// blank value, and a blank text between elements, some other way.
TEST(ConfigXml, BlankTextsSurviveASaveAndALoad) {
    const std::string texts[] = {" ", "\n", "\t \r\n", "\n\n"};
    for (const std::string& text : texts) expect_free_text_survives_a_save(text);
    auto between = parse_xml("<corvadine><s/>&#10;<t>&#32;</t></corvadine>");
    std::string printed = xml_print(between.get());
    EXPECT_EQ(printed, xml_print(parse_xml(printed).get()));
}

TEST(ConfigXml, PrettyPrintedValuesOfOtherTypesStillParse) {
    auto doc = parse_xml(
        "<corvadine>\n  <s>\n    <port>\n      8080\n    </port>\n    <flag>\n\ttrue\n    </flag>\n"
        "    <ports>\n      80,443\n    </ports>\n    <label>\n  spaced  \n</label>\n  </s>\n</corvadine>\n");
    XmlElement cursor(doc.get(), "s");
    Field port(true, "port", "Port", "", "0", INT, false);
    Field flag(true, "flag", "Flag", "", "false", BOOL, false);
    Field ports(true, "ports", "Ports", "", "", PORT_RANGE_LIST, false);
    Field label(true, "label", "Label", "", "", STRING, false);
    ASSERT_TRUE(port.load(cursor));
    ASSERT_TRUE(flag.load(cursor));
    ASSERT_TRUE(ports.load(cursor));
    ASSERT_TRUE(label.load(cursor));
    EXPECT_EQ(8080, port.int_value);
    EXPECT_EQ("8080", port.value);
    EXPECT_EQ(1, flag.int_value);
    EXPECT_TRUE(ports.port_ranges.has(443));
    EXPECT_FALSE(ports.port_ranges.has(8080));
    EXPECT_EQ("\n  spaced  \n", label.value);
}

// The parser would end a value at a NUL, or drop a reference to no
// character, without a word, and the document saved from it would not read
// back the same.
TEST(ConfigXml, ANulOrAReferenceToNoCharacterRefusesTheText) {
    const std::string NUL(1, '\0');
    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {"<corvadine><s><a>kept&#0;lost</a></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine>\n<s>\n<a>&#x0;</a></s></corvadine>", "invalid character reference at line 3"},
        {"<corvadine><s><a>&#0000;</a></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s><a>&#x100000000;</a></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s><a>&#;</a></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s><a>x&#888888880;y</a></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s><a>&#4294967296;</a></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s><a active=\"&#0;true\"/></s></corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s/>&#0;</corvadine>", "invalid character reference at line 1"},
        {"<corvadine><s/>\n&#888888880;</corvadine>", "invalid character reference at line 2"},
        {"<corvadine><s>\n  <a>\n\n  x\n&#x1x0;</a></s></corvadine>", "invalid character reference at line 5"},
        {"<corvadine><s>\n<a\nb=\"&#65;\" c=\"x&#0;\"/></s></corvadine>", "invalid character reference at line 3"},
        {"<corvadine><s><a>kept" + NUL + "lost</a></s></corvadine>", "NUL character at line 1"},
        {"<corvadine/>\n" + NUL + "<s/>", "NUL character at line 2"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        tinyxml2::XMLDocument doc;
        std::string error;
        EXPECT_FALSE(xml_parse(&doc, c.text.data(), c.text.size(), &error));
        EXPECT_EQ(c.error, error);
    }

    // Comments, CDATA sections and processing instructions keep references as
    // written, a malformed reference is text, and others decode as usual.
    const std::string kept =
        "<?note &#0;?><corvadine><!-- &#0; --><s><a><![CDATA[&#0;]]></a>"
        "<b>&#65;&#x42;&amp;#0;&#1a;&#x10FFFF;</b></s></corvadine>";
    tinyxml2::XMLDocument doc;
    std::string error;
    ASSERT_TRUE(xml_parse(&doc, kept.data(), kept.size(), &error)) << error;
    XmlElement cursor(&doc, "s");
    EXPECT_EQ("&#0;", cursor.string_read("a"));
    EXPECT_EQ("AB&#0;&#1a;\xf4\x8f\xbf\xbf", cursor.string_read("b"));
}

TEST(ConfigXml, LoadFileReportsWhatWentWrong) {
    TempDir dir;
    dir.write("good.xml", "<corvadine><s/></corvadine>");
    dir.write("broken.xml", "<corvadine><s></corvadine>");
    tinyxml2::XMLDocument doc;
    std::string error;
    EXPECT_TRUE(xml_load_file(&doc, dir.path("good.xml").c_str(), &error));
    EXPECT_FALSE(xml_load_file(&doc, dir.path("broken.xml").c_str(), &error));
    EXPECT_NE(std::string::npos, error.find("Line number=1")) << error;
    EXPECT_FALSE(xml_load_file(&doc, dir.path("absent.xml").c_str(), &error));
    EXPECT_EQ("No such file or directory", error);
    EXPECT_FALSE(xml_load_file(&doc, dir.path().c_str(), &error));
    EXPECT_EQ("not a regular file", error);
}

}  // namespace
