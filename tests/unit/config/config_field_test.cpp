#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "config/field.h"
#include "config/text.h"
#include "config/xml.h"
#include "config_test_support.h"

namespace {

// The typed members a field fills, as text, so that tables can compare them.
std::string marks(const StringSelectVector& choices) {
    std::string text;
    for (const StringSelect& choice : choices) text += choice.selected ? "x" : "-";
    return text;
}

std::string joined(const StringList& list) {
    std::string text;
    for (const std::string& element : list) text += (text.empty() ? "" : "|") + element;
    return text;
}

std::string typed(const Field& field) {
    std::string text;
    switch (field.type) {
    case INT:
    case BOOL: return std::to_string(field.int_value);
    case UINT:
    case FILE_SIZE: return std::to_string(field.uint_value);
    case LONG_FILE_SIZE: return std::to_string(field.long_value);
    case DOUBLE: return text_printf("%g", field.double_value);
    case STRING_LIST: return joined(field.list_value);
    case IP_RANGE_LIST:
        for (const IpRange& range : field.ip_ranges.ranges)
            text += text_printf("%s%u-%u", text.empty() ? "" : "|", range.first, range.last);
        return text;
    case PORT_RANGE_LIST:
        for (const PortRange& range : field.port_ranges)
            text += text_printf("%s%d-%d", text.empty() ? "" : "|", range.first, range.last);
        return text;
    case INT_RANGE: return text_printf("%d,%d", field.int_value, field.int_value2);
    case STRING_SELECT_ONE: return text_printf("%d:", field.int_value) + marks(field.choices);
    case STRING_SELECT_MANY:
        return text_printf("%d:", field.int_value) + marks(field.choices) + ":" + joined(field.list_value);
    case STRING_RANGE:
        return text_printf("%d,%d:", field.int_value, field.int_value2) + marks(field.choices) + "/" +
               marks(field.choices2);
    default: return field.value;
    }
}

// A document whose section "t" holds `element` (nothing when it is empty).
std::unique_ptr<tinyxml2::XMLDocument> document_with(const std::string& element) {
    return parse_xml("<corvadine><t>" + element + "</t></corvadine>");
}

std::string flawed_line(const Field& field, const std::string& text) {
    return "flawed XML file, section t, element : f must be " + field.nature() + ", but it is given value " + text;
}

struct LoadCase {
    int type;
    const char* default_text;
    const char* text;  // the element's text; NULL: no element
    bool valid;
    const char* expected;  // the typed members after a valid load
};

TEST(ConfigField, LoadsEachTypeAndRefusesFlawedValues) {
    const LoadCase cases[] = {
        {INT, "0", "42", true, "42"},
        {INT, "0", NULL, true, "0"},
        {INT, "7", "4x", false, NULL},
        {INT, "7", "99999999999", false, NULL},
        {UINT, "0", "4000000000", true, "4000000000"},
        {UINT, "7", "-1", false, NULL},
        {BOOL, "false", "TRUE", true, "1"},
        {BOOL, "true", "FALSE", true, "0"},
        {BOOL, "false", "true", true, "1"},
        {BOOL, "true", "True", false, NULL},
        {BOOL, "true", "", false, NULL},
        {BOOL, "true", NULL, false, NULL},
        {STRING, "", "any text", true, "any text"},
        {MULTILINE_STRING, "", "one\ntwo", true, "one\ntwo"},
        {STRING_LIST, "", "a,,b", true, "a||b"},
        {STRING_LIST, "x", NULL, true, ""},
        {IP_RANGE_LIST, "", "10.0.0.1-10.0.0.9", true, "167772161-167772169"},
        {IP_RANGE_LIST, "10.0.0.1", NULL, true, ""},
        {IP_RANGE_LIST, "", "10.0.0.1 ,10.0.0.2", false, NULL},
        {PORT_RANGE_LIST, "", "80,8000-8080", true, "80-80|8000-8080"},
        {PORT_RANGE_LIST, "80", NULL, true, ""},
        {PORT_RANGE_LIST, "", "0", false, NULL},
        {INT_RANGE, "0,23", "23,0", true, "23,0"},
        {INT_RANGE, "0,23", "5,24", false, NULL},
        {INT_RANGE, "0,23", "-1,3", false, NULL},
        {INT_RANGE, "0,23", "5", false, NULL},
        {INT_RANGE, "0,23", NULL, false, NULL},
        {FILE_SIZE, "0", "10K", true, "10240"},
        {FILE_SIZE, "1K", "4G", false, NULL},
        {FILE_SIZE, "1K", NULL, false, NULL},
        {LONG_FILE_SIZE, "0", "5g", true, "5368709120"},
        {LONG_FILE_SIZE, "1K", NULL, false, NULL},
        {DOUBLE, "0", "2.5", true, "2.5"},
        {DOUBLE, "1", NULL, true, "0"},
        {DOUBLE, "1", "nan", false, NULL},
    };
    for (const LoadCase& c : cases) {
        Field field(true, "f", "Field", "", c.default_text, c.type, false);
        const std::string before_value = field.value;
        const std::string before_typed = typed(field);
        SCOPED_TRACE(std::string(Field::type_name(c.type)) + " [" + (c.text ? c.text : "(no element)") + "]");
        auto doc = document_with(c.text ? std::string("<f>") + c.text + "</f>" : "");
        LogCapture log;
        bool loaded = field.load(XmlElement(doc.get(), "t"));
        EXPECT_EQ(c.valid, loaded);
        if (c.valid) {
            EXPECT_EQ(c.expected, typed(field));
            EXPECT_EQ(c.text ? c.text : "", field.value);
            EXPECT_EQ("", log.text());
        } else {
            EXPECT_TRUE(log.contains(flawed_line(field, c.text ? c.text : ""))) << log.text();
            // Refused: the text and the typed members stay together.
            EXPECT_EQ(before_value, field.value);
            EXPECT_EQ(before_typed, typed(field));
        }
    }
}

TEST(ConfigField, NatureTexts) {
    const struct {
        int type;
        const char* default_text;
        const char* nature;
    } cases[] = {
        {INT, "0", "an integer"},
        {UINT, "0", "a positive integer"},
        {BOOL, "true", "true or false"},
        {STRING, "", "a string"},
        {STRING_LIST, "", "a string list"},
        {IP_RANGE_LIST, "", "an IP range list (see manual)"},
        {PORT_RANGE_LIST, "", "a port range list (see manual)"},
        {INT_RANGE, "-5,10", "a couple of integers between -5 and 10 inclusive"},
        {FILE_SIZE, "0", "a file size (for example 120, 10K, 1M)"},
        {MULTILINE_STRING, "", "a multi-line string"},
        {LONG_FILE_SIZE, "0", "a file size (for example 120, 10K, 1M)"},
        {DOUBLE, "0", "a floating point number"},
        {FIELD_TYPE_RESERVED, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nature);
        EXPECT_EQ(c.nature, Field(true, "f", "F", "", c.default_text, c.type, false).nature());
    }
}

StringSelectVector choices_of(std::initializer_list<const char*> values) {
    StringSelectVector choices;
    for (const char* value : values) choices.push_back(StringSelect(value, value, "", false));
    return choices;
}

bool load_text(Field* field, const std::string& text) {
    auto doc = document_with("<f>" + text + "</f>");
    return field->load(XmlElement(doc.get(), "t"));
}

TEST(ConfigField, SelectOne) {
    StringSelectVector choices = choices_of({"a", "b", "c"});
    choices[2].selected = true;
    Field field(true, "f", "F", "", choices, STRING_SELECT_ONE, false);
    EXPECT_EQ("0:--x", typed(field));  // the schema's mark; the index starts at 0
    EXPECT_EQ("a string among these values : a,b,c", field.nature());
    EXPECT_EQ(0, field.size);
    ASSERT_TRUE(load_text(&field, "b"));
    EXPECT_EQ("1:-x-", typed(field));
    ASSERT_TRUE(load_text(&field, "B"));  // no choice: nothing marked, index kept, not flawed
    EXPECT_EQ("1:---", typed(field));
}

TEST(ConfigField, SelectManyRebuildsTheMaskOnEveryLoad) {
    Field field(true, "f", "F", "", choices_of({"a", "b", "c"}), STRING_SELECT_MANY, false);
    ASSERT_TRUE(load_text(&field, "a,b"));
    EXPECT_EQ("3:xx-:a|b", typed(field));
    ASSERT_TRUE(load_text(&field, "c,other"));
    EXPECT_EQ("4:--x:c|other", typed(field));
    EXPECT_EQ("a list of strings among these values : a,b,c", field.nature());
}

TEST(ConfigField, StringRange) {
    Field field(true, "f", "F", "", choices_of({"mon", "tue", "wed", "thu", "fri", "sat", "sun"}), STRING_RANGE,
                false);
    ASSERT_TRUE(load_text(&field, "MON,fri"));
    EXPECT_EQ("0,4:x------/----x--", typed(field));
    LogCapture log;
    for (const char* flawed : {"mon", "mon,xyz", "mon,tue,wed"}) {
        SCOPED_TRACE(flawed);
        EXPECT_FALSE(load_text(&field, flawed));
        EXPECT_TRUE(log.contains(flawed_line(field, flawed)));
        EXPECT_EQ("0,4:x------/----x--", typed(field));
    }
    EXPECT_EQ("a couple of strings among these values : mon,tue,wed,thu,fri,sat,sun", field.nature());
}

TEST(ConfigField, OptionalFields) {
    Field field(true, "f", "F", "", "5", INT, true);
    EXPECT_FALSE(field.active);

    // Switched off: the text and the flag are taken, the value is not parsed.
    auto off = document_with("<f active=\"false\">abc</f>");
    EXPECT_TRUE(field.load(XmlElement(off.get(), "t")));
    EXPECT_FALSE(field.active);
    EXPECT_EQ("abc", field.value);
    EXPECT_EQ(5, field.int_value);

    auto on = document_with("<f active=\"true\">9</f>");
    EXPECT_TRUE(field.load(XmlElement(on.get(), "t")));
    EXPECT_TRUE(field.active);
    EXPECT_EQ(9, field.int_value);

    // A missing element or an invalid flag is not flawed: everything stays.
    for (const char* element : {"", "<f active=\"maybe\">1</f>"}) {
        SCOPED_TRACE(element);
        auto doc = document_with(element);
        LogCapture log;
        EXPECT_TRUE(field.load(XmlElement(doc.get(), "t")));
        EXPECT_EQ("", log.text());
        EXPECT_TRUE(field.active);
        EXPECT_EQ("9", field.value);
        EXPECT_EQ(9, field.int_value);
    }

    // Flawed while switched on: text, flag and value stay together.
    field.active = false;
    field.value = "9";
    auto flawed = document_with("<f active=\"true\">x</f>");
    EXPECT_FALSE(field.load(XmlElement(flawed.get(), "t")));
    EXPECT_FALSE(field.active);
    EXPECT_EQ("9", field.value);
    EXPECT_EQ(9, field.int_value);
}

TEST(ConfigField, DisabledFieldIgnoresLoadsAndIsSavedWithItsDefault) {
    Field field(false, "f", "F", "", "5", INT, false);
    auto doc = document_with("<f>7</f>");
    EXPECT_TRUE(field.load(XmlElement(doc.get(), "t")));
    EXPECT_EQ(5, field.int_value);

    tinyxml2::XMLDocument saved;
    saved.InsertEndChild(saved.NewElement("t"));
    field.save(saved.RootElement());
    EXPECT_EQ("<t>\n    <f>5</f>\n</t>\n", xml_print(&saved));
}

TEST(ConfigField, SaveWritesTheRawTextAndTheActiveFlag) {
    Field optional(true, "opt", "O", "", "", STRING, true);
    optional.value = "a & b";
    Field plain(true, "plain", "P", "", "", STRING, false);
    tinyxml2::XMLDocument saved;
    saved.InsertEndChild(saved.NewElement("t"));
    optional.save(saved.RootElement());
    plain.save(saved.RootElement());
    EXPECT_EQ("<t>\n    <opt active=\"false\">a &amp; b</opt>\n    <plain></plain>\n</t>\n", xml_print(&saved));
}

TEST(ConfigField, ConstructorParsesEveryDefault) {
    Field ports(true, "f", "F", "", "80,443", PORT_RANGE_LIST, false);
    EXPECT_EQ("80-80|443-443", typed(ports));
    EXPECT_EQ(80, ports.size);
    Field list(true, "f", "F", "", "a,b", STRING_LIST, false);
    EXPECT_EQ("a|b", typed(list));
    Field number(true, "f", "F", "", "0.5", DOUBLE, false);
    EXPECT_EQ(0.5, number.double_value);
    EXPECT_EQ(20, number.size);
    Field range(true, "f", "F", "", "0,23", INT_RANGE, false);
    EXPECT_EQ(0, range.min);
    EXPECT_EQ(23, range.max);
    EXPECT_EQ("0,23", typed(range));  // text and values agree from the start
    Field size(true, "f", "F", "", " 2M ", FILE_SIZE, false);
    EXPECT_EQ(2097152u, size.uint_value);
    EXPECT_EQ("2M", size.value);

    const struct {
        int type;
        const char* default_text;
    } refused[] = {{INT, "x"}, {UINT, "-1"}, {BOOL, "True"}, {BOOL, ""}, {FILE_SIZE, ""},
                   {INT_RANGE, "5"}, {INT_RANGE, "9,1"}, {IP_RANGE_LIST, "bad"}, {DOUBLE, "inf"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.default_text);
        EXPECT_THROW(Field(true, "f", "F", "", c.default_text, c.type, false), ConfigError);
    }
}

TEST(ConfigField, TypeKeywords) {
    EXPECT_EQ(INT, Field::type_get("INT"));
    EXPECT_EQ(STRING_RANGE, Field::type_get("STRING_RANGE"));
    EXPECT_EQ(DOUBLE, Field::type_get("DOUBLE"));
    EXPECT_EQ(-1, Field::type_get("int"));
    EXPECT_EQ(-1, Field::type_get(""));
    for (int type = 0; type <= DOUBLE; type++) {
        SCOPED_TRACE(type);
        EXPECT_EQ(type == FIELD_TYPE_RESERVED ? -1 : type, Field::type_get(Field::type_name(type)));
    }
}

std::string field_xml(const std::string& name, const std::string& attributes, const std::string& children) {
    return "<" + name + attributes + ">" + children + "</" + name + ">";
}

const char* const GOOD_CHILDREN = "<comment>C</comment><value>1</value><type>INT</type><desc></desc>";

TEST(ConfigField, SchemaFieldListDefects) {
    const struct {
        std::string list;
        const char* defect;
    } cases[] = {
        {field_xml("a", " n=\"0\"", GOOD_CHILDREN) + field_xml("b", " n=\"1\"", GOOD_CHILDREN) +
             field_xml("c", " n=\"3\"", GOOD_CHILDREN),
         "field c at position 2: its attribute n must be 2"},
        {field_xml("a", "", GOOD_CHILDREN), "field a at position 0: its attribute n must be 0"},
        {field_xml("a", " n=\"0x\"", GOOD_CHILDREN), "field a at position 0: its attribute n must be 0"},
        {field_xml("a", " n=\"0\"", "<value>1</value><type>INT</type><desc/>"), "field a: missing element comment"},
        {field_xml("a", " n=\"0\"", "<comment> </comment><value>1</value><type>INT</type><desc/>"),
         "field a: element comment is empty"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><type>INT</type><desc/>"), "field a: missing element value"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><value>1</value><desc/>"), "field a: missing element type"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><value>1</value><type/><desc/>"),
         "field a: element type is empty"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><value>1</value><type>INTEGER</type><desc/>"),
         "field a: unknown type INTEGER"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><value>1</value><type>INT</type>"),
         "field a: missing element desc"},
        {field_xml("a", " n=\"0\"", std::string(GOOD_CHILDREN) + "<optional/>"), "field a: element optional is empty"},
        {field_xml("a", " n=\"0\"", std::string(GOOD_CHILDREN) + "<enabled></enabled>"),
         "field a: element enabled is empty"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><value>x</value><type>INT</type><desc/>"),
         "field a: its type INT refuses the default value x"},
        {field_xml("a", " n=\"0\"", "<comment>C</comment><value>True</value><type>BOOL</type><desc/>"),
         "field a: its type BOOL refuses the default value True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto schema = parse_xml("<global>" + c.list + "</global>");
        FieldVector fields;
        std::string defect;
        EXPECT_FALSE(FieldVector::parse(*schema->RootElement(), ChoiceLists(), &fields, &defect));
        EXPECT_EQ(c.defect, defect);
    }
}

TEST(ConfigField, SchemaFieldListBuildsFields) {
    ChoiceLists lists;
    lists["colours"] = choices_of({"red", "green"});
    auto schema = parse_xml(
        "<global>" +
        field_xml("port", " n=\"0\"",
                  "<comment>\n  Port\n</comment><value>8080</value><type> INT </type><desc>Help</desc>") +
        field_xml("colour", " n=\"1\"",
                  "<comment>Colour</comment><value>colours</value><type>STRING_SELECT_ONE</type><desc/>"
                  "<optional>TRUE</optional><enabled>false</enabled>") +
        field_xml("shade", " n=\"2\"",
                  "<comment>Shade</comment><value>unknown</value><type>STRING_SELECT_MANY</type><desc/>") +
        "</global>");
    FieldVector fields;
    std::string defect;
    ASSERT_TRUE(FieldVector::parse(*schema->RootElement(), lists, &fields, &defect)) << defect;
    ASSERT_EQ(3u, fields.size());
    EXPECT_EQ("port", fields[0].name);
    EXPECT_EQ("Port", fields[0].comment);
    EXPECT_EQ("Help", fields[0].desc);
    EXPECT_EQ(8080, fields[0].int_value);
    EXPECT_TRUE(fields[0].enabled);
    EXPECT_FALSE(fields[0].optional);
    EXPECT_EQ(2u, fields[1].choices.size());
    EXPECT_EQ(2u, fields[1].choices2.size());
    EXPECT_TRUE(fields[1].optional);
    EXPECT_FALSE(fields[1].enabled);
    EXPECT_EQ("", fields[1].value);
    EXPECT_TRUE(fields[2].choices.empty());  // a list no "select" defines
}

}  // namespace
