// The configuration web editor: actions posted as forms, and the HTML of a
// section, its dialog and its item rows.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/document.h"
#include "config/section.h"
#include "config_test_support.h"
#include "core/cgimap.h"
#include "core/filebuf.h"

namespace {

std::string gamma_schema() {
    return R"(<gamma>
    <comment>Gamma</comment>
    <desc>The gamma test section.</desc>
    <select>
        <kinds>
            <a><comment>Kind A</comment><desc>The first kind.</desc></a>
            <b><comment>Kind B</comment><desc>The proxy's second kind.</desc></b>
        </kinds>
        <tags>
            <x><comment>Tag X</comment><desc/></x>
            <y><comment>Tag Y</comment><desc/></y>
            <z><comment>Tag Z</comment><desc/></z>
        </tags>
        <days>
            <sun><comment>Sunday</comment><desc/></sun>
            <mon><comment>Monday</comment><desc/></mon>
            <tue><comment>Tuesday</comment><desc/></tue>
            <wed><comment>Wednesday</comment><desc/></wed>
            <thu><comment>Thursday</comment><desc/></thu>
            <fri><comment>Friday</comment><desc/></fri>
        </days>
    </select>
    <global>
        <count n="0"><comment>Count</comment><value>5</value><type>INT</type><desc>How many.</desc></count>
        <title n="1"><comment>Title</comment><value>plain</value><type>STRING</type><desc/></title>
        <flag n="2"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag>
    </global>
    <template>
        <rule>
            <name n="0"><comment>Name</comment><value/><type>STRING</type><desc>The rule's name.</desc></name>
            <port n="1"><comment>Port</comment><value>0</value><type>INT</type><desc/></port>
            <kind n="2"><comment>Kind</comment><value>kinds</value><type>STRING_SELECT_ONE</type><desc/></kind>
            <tags n="3"><comment>Tags</comment><value>tags</value><type>STRING_SELECT_MANY</type><desc/></tags>
            <span n="4"><comment>Days</comment><value>days</value><type>STRING_RANGE</type><desc/></span>
            <note n="5"><comment>Note</comment><value/><type>STRING</type><desc/><optional>true</optional></note>
            <ports n="6"><comment>Ports</comment><value/><type>PORT_RANGE_LIST</type><desc/></ports>
            <hours n="7"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><desc/></hours>
        </rule>
    </template>
    <subsection>
        <rules><comment>Rules</comment><template>rule</template><desc>The rules, in order.</desc></rules>
        <others><comment>Others</comment><template>rule</template><desc>More rules.</desc></others>
        <hidden><comment>Hidden</comment><template>rule</template><desc>Not shown.</desc><enabled>false</enabled></hidden>
    </subsection>
</gamma>
)";
}

SectionLayout gamma_layout() {
    const std::vector<int> rule = {STRING, INT, STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE,
                                   STRING, PORT_RANGE_LIST, INT_RANGE};
    return SectionLayout{{INT, STRING, BOOL}, {rule, rule, rule}};
}

std::string rule_element(const std::string& tag, const std::string& name, int port, const std::string& note) {
    return "<" + tag + "><name>" + name + "</name><port>" + std::to_string(port) +
           "</port><kind>a</kind><tags>x</tags><span>mon,fri</span><note active=\"true\">" + note +
           "</note><ports>80</ports><hours>1,2</hours></" + tag + ">";
}

const std::string GAMMA_DOCUMENT = "<corvadine><gamma><count>5</count><title>plain</title><flag>false</flag>" +
                                   rule_element("rules", "one", 1, "first") + rule_element("rules", "two", 2, "second") +
                                   rule_element("rules", "three", 3, "third") +
                                   rule_element("others", "other", 9, "other") +
                                   rule_element("hidden", "secret", 7, "secret") + "</gamma></corvadine>";

class GammaSection : public TestSection {
public:
    GammaSection() : TestSection("gamma", gamma_layout()) {}
};

// The gamma section built on its schema and loaded with GAMMA_DOCUMENT.
struct Gamma {
    Gamma() : schema(schema_text({gamma_schema()})) {
        auto doc = parse_xml(GAMMA_DOCUMENT);
        EXPECT_EQ(0, gamma.load(doc.get(), 1));
    }

    Subsection& rules() { return gamma.subsections[0]; }

    // The id of the item of that name in any subsection, or -2 for none.
    int64_t id_of(const std::string& name) {
        for (Subsection& subsection : gamma.subsections)
            for (Item& item : subsection.items)
                if (item.fields[0].value == name) return item.id;
        return -2;
    }

    const Item* item_named(const std::string& name) {
        for (Subsection& subsection : gamma.subsections)
            for (Item& item : subsection.items)
                if (item.fields[0].value == name) return &item;
        return NULL;
    }

    std::vector<std::string> names(const Subsection& subsection) {
        std::vector<std::string> found;
        for (const Item& item : subsection.items) found.push_back(item.fields[0].value);
        return found;
    }

    StringList act(const std::string& arguments) {
        CGIMap args(arguments.c_str());
        return gamma.interface_action(NULL, args, NULL);
    }

    std::string draw(const std::string& arguments, const StringList& errors = StringList()) {
        CGIMap args(arguments.c_str());
        Filebuf page;
        gamma.interface(&page, args, NULL, errors);
        return content(page);
    }

    std::string dialog(const std::string& arguments, const StringList& errors = StringList()) {
        CGIMap args(arguments.c_str());
        Filebuf page;
        gamma.interface_dialog(&page, args, NULL, errors);
        return content(page);
    }

    SchemaScope schema;
    GammaSection gamma;
};

class Editor : public ::testing::Test, public Gamma {};

const char* const NOT_AN_ID = "unknown";

TEST(EditorActions, Table) {
    const std::string add = "action=add&subsection=rules&F0=four&F1=4&F2=b&F3_y=on&F3_z=on&F4=tue&F4_2=thu"
                            "&F5_active=on&F5=fourth&F6=8080&F7=3&F7_2=4";
    const struct {
        const char* label;
        std::string arguments;
        const char* id_of;  // the item whose id is posted; NULL for none
        std::vector<std::string> rules_after;
        std::vector<std::string> errors;
        bool updated;
    } cases[] = {
        {"add appends", add, NULL, {"one", "two", "three", "four"}, {}, true},
        {"add with an id still adds", add, "one", {"one", "two", "three", "four"}, {}, true},
        {"add with a flawed field adds nothing", add + "&F1=4x", NULL, {"one", "two", "three"},
         {"Port must be an integer"}, true},
        {"add to a missing subsection", "action=add&subsection=nowhere&F0=x", NULL, {"one", "two", "three"}, {}, false},
        {"add to a disabled subsection", "action=add&subsection=hidden&F0=x", NULL, {"one", "two", "three"}, {}, false},
        {"edit", "action=edit&subsection=rules&F0=deux&F1=22&F2=a&F4=mon&F4_2=fri&F5_active=on&F5=x&F7=1&F7_2=2",
         "two", {"one", "deux", "three"}, {}, true},
        {"edit is all or nothing", "action=edit&subsection=rules&F0=deux&F1=22x&F2=a&F4=mon&F4_2=fri&F7=1&F7_2=2",
         "two", {"one", "two", "three"}, {"Port must be an integer"}, true},
        {"edit lists every flawed field in order",
         "action=edit&subsection=rules&F0=deux&F1=x&F4=mon&F4_2=fri&F6=http&F7=1&F7_2=99", "two",
         {"one", "two", "three"},
         {"Port must be an integer", "Ports must be a port range list (see manual)",
          "Hours must be a couple of integers between 0 and 23 inclusive"},
         true},
        {"delete", "action=delete&subsection=rules", "two", {"one", "three"}, {}, true},
        {"clone goes before its item", "action=clone&subsection=rules", "two", {"one", "two", "two", "three"}, {},
         true},
        {"up", "action=shift&direction=up&subsection=rules", "two", {"two", "one", "three"}, {}, true},
        {"up from the top", "action=shift&direction=up&subsection=rules", "one", {"one", "two", "three"}, {}, true},
        {"down", "action=shift&direction=down&subsection=rules", "two", {"one", "three", "two"}, {}, true},
        {"down from the bottom", "action=shift&direction=down&subsection=rules", "three", {"one", "two", "three"}, {},
         true},
        {"top", "action=shift&direction=top&subsection=rules", "three", {"three", "one", "two"}, {}, true},
        {"bottom", "action=shift&direction=bottom&subsection=rules", "one", {"two", "three", "one"}, {}, true},
        {"another direction", "action=shift&direction=sideways&subsection=rules", "two", {"one", "two", "three"}, {},
         true},
        {"another action word", "action=frobnicate&subsection=rules", "two", {"one", "two", "three"}, {}, true},
        {"an id no item has", "action=delete&subsection=rules", NOT_AN_ID, {"one", "two", "three"},
         {"Entry ID doesn't exist"}, false},
        {"an id of another subsection", "action=delete&subsection=rules", "other", {"one", "two", "three"},
         {"Entry ID doesn't exist"}, false},
        {"an id with a missing subsection", "action=delete&subsection=nowhere", "two", {"one", "two", "three"},
         {"Entry ID doesn't exist"}, false},
        {"a disabled subsection", "action=delete&subsection=hidden", "secret", {"one", "two", "three"}, {}, false},
        {"no action", "subsection=rules", "two", {"one", "two", "three"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Gamma fresh;
        std::string arguments = c.arguments;
        if (c.id_of != NULL)
            arguments += "&id=" + (c.id_of == NOT_AN_ID ? std::string("999999999") : std::to_string(fresh.id_of(c.id_of)));
        int updates = fresh.gamma.updates;
        pthread_mutex_lock(&documentlock);
        documentsynctime = 1;
        pthread_mutex_unlock(&documentlock);
        StringList errors = fresh.act(arguments);
        EXPECT_EQ(c.errors, std::vector<std::string>(errors.begin(), errors.end()));
        EXPECT_EQ(c.rules_after, fresh.names(fresh.rules()));
        EXPECT_EQ(c.updated ? updates + 1 : updates, fresh.gamma.updates);
        EXPECT_EQ(c.updated, documentsynctime != 1) << "documentsynctime follows the update";
        EXPECT_EQ(std::vector<std::string>{"other"}, fresh.names(fresh.gamma.subsections[1]));
    }
}

TEST_F(Editor, AddedItemsTakeTheFormsValues) {
    ASSERT_TRUE(act("action=add&subsection=rules&F0=four&F1=4&F2=b&F3_y=on&F3_z=on&F4=tue&F4_2=thu&F5=n&F6=8080"
                    "&F7=3&F7_2=4")
                    .empty());
    const Item* four = item_named("four");
    ASSERT_NE(nullptr, four);
    const FieldVector& f = four->fields;
    EXPECT_EQ(4, f[1].int_value);
    EXPECT_EQ(1, f[2].int_value);
    EXPECT_EQ("y,z", f[3].value);
    EXPECT_EQ(6, f[3].int_value);  // bits 1 and 2
    EXPECT_EQ("tue,thu", f[4].value);
    EXPECT_EQ(2, f[4].int_value);
    EXPECT_EQ(4, f[4].int_value2);
    EXPECT_FALSE(f[5].active) << "the active box was not ticked";
    EXPECT_TRUE(f[6].port_ranges.has(8080));
    EXPECT_EQ(3, f[7].int_value);
    EXPECT_EQ(4, f[7].int_value2);
}

TEST_F(Editor, MovedItemsTakeNewIdsAndTheOthersKeepTheirs) {
    int64_t one = id_of("one"), two = id_of("two"), three = id_of("three");
    ASSERT_TRUE(act("action=shift&direction=up&subsection=rules&id=" + std::to_string(two)).empty());
    EXPECT_NE(two, id_of("two"));
    EXPECT_EQ(one, id_of("one"));
    EXPECT_EQ(three, id_of("three"));
    ASSERT_TRUE(act("action=clone&subsection=rules&id=" + std::to_string(one)).empty());
    ASSERT_EQ(4u, rules().items.size());
    auto second = std::next(rules().items.begin());
    auto third = std::next(second);
    EXPECT_EQ("one", second->fields[0].value);
    EXPECT_EQ("one", third->fields[0].value);
    EXPECT_EQ(one, third->id) << "the clone goes before the item, which keeps its id";
    EXPECT_NE(one, second->id);
}

TEST_F(Editor, AnUntickedOptionalFieldKeepsItsTextAndLeavesTheTable) {
    int64_t two = id_of("two");
    ASSERT_TRUE(act("action=edit&subsection=rules&F0=two&F1=2&F2=a&F4=mon&F4_2=fri&F5=replaced&F7=1&F7_2=2&id=" +
                    std::to_string(two))
                    .empty());
    const Item* item = item_named("two");
    ASSERT_NE(nullptr, item);
    EXPECT_FALSE(item->fields[5].active);
    EXPECT_EQ("second", item->fields[5].value);
    EXPECT_EQ(std::string::npos, draw("section=gamma").find("<td>second</td>"));
    EXPECT_NE(std::string::npos, draw("section=gamma").find("<td>first</td>"));
}

TEST_F(Editor, TheSectionLevelForm) {
    EXPECT_TRUE(act("action=global&F0=7&F1=Title&F2=true").empty());
    EXPECT_EQ(7, gamma.globals[0].int_value);
    EXPECT_EQ("Title", gamma.globals[1].value);
    EXPECT_EQ(1, gamma.globals[2].int_value);
    StringList errors = act("action=global&F0=eight&F1=Other&F2=false");
    EXPECT_EQ(std::vector<std::string>{"Count must be an integer"}, std::vector<std::string>(errors.begin(), errors.end()));
    EXPECT_EQ("Title", gamma.globals[1].value) << "nothing of a flawed form is taken";
    // Any action without an id but "add" is the section-level form.
    EXPECT_TRUE(act("action=delete&F0=9&F1=x&F2=maybe").empty());
    EXPECT_EQ(9, gamma.globals[0].int_value);
    EXPECT_EQ("false", gamma.globals[2].value) << "anything but true is no";
}

TEST_F(Editor, ARangeOfTheThirdAndFifthChoices) {
    int64_t one = id_of("one");
    ASSERT_TRUE(act("action=edit&subsection=rules&F0=one&F1=1&F2=a&F4=tue&F4_2=thu&F7=1&F7_2=2&id=" +
                    std::to_string(one))
                    .empty());
    const Field& span = item_named("one")->fields[4];
    EXPECT_EQ(2, span.int_value);
    EXPECT_EQ(4, span.int_value2);
    std::string html = dialog("subsection=rules&id=" + std::to_string(one));
    EXPECT_NE(std::string::npos, html.find("<select name=\"F4\"><option value=\"sun\" >Sunday\n<option value=\"mon\" "
                                           ">Monday\n<option value=\"tue\" selected>Tuesday\n"));
    EXPECT_NE(std::string::npos, html.find("<option value=\"fri\" >Friday\n</select>&nbsp;to <select "
                                           "name=\"F4_2\"><option value=\"sun\" >Sunday\n"));
    EXPECT_NE(std::string::npos, html.find("<option value=\"thu\" selected>Thursday\n<option value=\"fri\" >Friday\n"
                                           "</select></td></tr>\n"));
    size_t selected = 0;
    for (size_t at = html.find(" selected>"); at != std::string::npos; at = html.find(" selected>", at + 1)) selected++;
    EXPECT_EQ(2u, selected);
}

TEST_F(Editor, TheSectionPage) {
    std::string html = draw("section=gamma");
    EXPECT_EQ(0u, html.find("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n<tr><td "
                            "align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td "
                            "align=\"center\">gamma section</td></tr><tr><td>The gamma test "
                            "section.</tr></td></table> <tr><td><br></td></tr>\n"));
    const char* expected[] = {
        "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\"><tr "
        "class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n<tr></td><form action=\"config\" "
        "method=\"POST\">\n<input type=\"hidden\" name=\"section\" value=\"gamma\">\n<input type=\"hidden\" "
        "name=\"action\" value=\"global\">\n",
        "<tr class=\"entryfieldeven\"><td width=\"20%\" onMouseOver=\"EnterContent('Count', 'How many\\.'); "
        "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">Count</td><td><input type=\"text\" "
        "name=\"F0\" value=\"5\" size=\"20\"></td></tr>\n",
        "<tr class=\"entryfieldodd\"><td width=\"20%\"",
        "Yes: <input type=\"radio\" name=\"F2\" value=\"true\" > No: <input type=\"radio\" name=\"F2\" value=\"false\" "
        "checked> </td></tr>\n",
        "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr>\n</form></td></tr></table></td></tr> <tr><td><br></td></tr>\n",
        "<tr><td align=\"center\"><table class=\"subsectionheader\">\n<tr class=\"listhead\"><td colspan=\"2\" "
        "align=\"center\" onMouseOver=\"EnterContent('Rules', 'The rules, in order\\.'); Activate();\" "
        "onMouseOut=\"deActivate();\"><b>Rules</b></td></tr>\n<tr><td colspan=\"2\" align=\"center\"><a "
        "href=\"config?section=gamma&amp;subsection=rules&amp;dialog=show\">Add</a></td></tr>\n</table></td></tr> "
        "<tr><td><br></td></tr>\n",
        "<tr><td align=\"center\">\n<table class=\"entrydialog\"  cellspacing=\"0\" cellpadding=\"0\" >\n<tr "
        "class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n<tr class=\"entryfieldeven\"><td "
        "width=\"20%\">Name</td><td>one</td></tr>\n<tr class=\"entryfieldodd\"><td width=\"20%\">Port</td><td>1</td></tr>\n",
    };
    for (const char* fragment : expected) EXPECT_NE(std::string::npos, html.find(fragment)) << fragment << "\n" << html;
    std::string id = std::to_string(id_of("one"));
    std::string links =
        "<tr class=\"entrydialogfoot\"><td align=\"center\"><a "
        "href=\"config?section=gamma&amp;subsection=rules&amp;dialog=show&amp;id=" + id + "\">Edit</a> <a "
        "href=\"config?section=gamma&amp;subsection=rules&amp;action=delete&amp;id=" + id + "\">Delete</a> <a "
        "href=\"config?section=gamma&amp;subsection=rules&amp;action=clone&amp;id=" + id + "\">Clone</a> </td>\n"
        "<td align=\"center\"><a href=\"config?section=gamma&amp;subsection=rules&amp;action=shift&amp;id=" + id +
        "&amp;direction=up\">Up</a> <a href=\"config?section=gamma&amp;subsection=rules&amp;action=shift&amp;id=" + id +
        "&amp;direction=down\">Down</a></td>\n<td align=\"center\"><a "
        "href=\"config?section=gamma&amp;subsection=rules&amp;action=shift&amp;id=" + id +
        "&amp;direction=top\">Top</a> <a href=\"config?section=gamma&amp;subsection=rules&amp;action=shift&amp;id=" + id +
        "&amp;direction=bottom\">Bottom</a></td></tr>\n</table></td></tr>\n";
    EXPECT_NE(std::string::npos, html.find(links)) << html;
    EXPECT_EQ(std::string::npos, html.find("secret")) << "a disabled subsection is not shown";
    EXPECT_EQ("</table>\n</table>\n", html.substr(html.size() - 18));
}

TEST_F(Editor, ErrorsStandAboveTheSectionLevelForm) {
    StringList errors;
    errors.push_back("Count must be an integer");
    std::string html = draw("section=gamma", errors);
    EXPECT_NE(std::string::npos,
              html.find("<td>Option</td><td>Value</td></tr>\n<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, "
                        "0);\"> <br><ul>\n<li>Count must be an integer</li>\n</ul></span></td></tr>\n<tr></td><form"));
}

TEST_F(Editor, ASearchShowsMatchingItemsAndNoSectionLevelForm) {
    std::string html = draw("section=gamma&matchname=^name$&matchvalue=^tw");
    EXPECT_EQ(std::string::npos, html.find("name=\"action\" value=\"global\""));
    EXPECT_NE(std::string::npos, html.find("<td>two</td>"));
    EXPECT_EQ(std::string::npos, html.find("<td>one</td>"));
    html = draw("section=gamma&matchvalue=SECOND");
    EXPECT_NE(std::string::npos, html.find("<td>two</td>")) << "values are searched without regard to case";
    EXPECT_EQ(std::string::npos, html.find("<td>three</td>"));
    html = draw("section=gamma&matchvalue=(");
    EXPECT_NE(std::string::npos, html.find("<td>three</td>")) << "a pattern that does not compile counts as absent";
}

TEST_F(Editor, TheDialog) {
    std::string add = dialog("subsection=rules");
    EXPECT_EQ(0u, add.find("<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" "
                           "cellpadding=\"0\">\n<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n"
                           "<form action=\"config\" method=\"POST\">\n<input type=\"hidden\" name=\"section\" "
                           "value=\"gamma\">\n<input type=\"hidden\" name=\"subsection\" value=\"rules\">\n<input "
                           "type=\"hidden\" name=\"action\" value=\"add\">\n"));
    EXPECT_NE(std::string::npos, add.find("<input type=\"text\" name=\"F0\" value=\"\" size=\"80\">"));
    EXPECT_NE(std::string::npos, add.find("<input type=\"checkbox\" name=\"F5_active\" >active &nbsp;&nbsp;&nbsp;"));
    EXPECT_NE(std::string::npos, add.find("onMouseOver=\"EnterContent('Kind B', 'The proxy\\'s second kind\\.'); "
                                          "Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" "
                                          "align=\"left\">Kind B: </font><input type=\"radio\" name=\"F2\" "
                                          "value=\"b\" > "));
    EXPECT_NE(std::string::npos, add.find("<input type=\"text\" name=\"F7\" size=\"20\" value=\"0\"> to <input "
                                          "type=\"input\" name=\"F7_2\" size=\"20\" value=\"23\">"));
    EXPECT_EQ(add.size() - 26, add.rfind("</form></table></td></tr>\n")) << add;

    std::string id = std::to_string(id_of("two"));
    std::string edit = dialog("subsection=rules&id=" + id);
    EXPECT_NE(std::string::npos, edit.find("<input type=\"hidden\" name=\"action\" value=\"edit\">\n<input "
                                           "type=\"hidden\" name=\"id\" value=\"" + id + "\">\n"));
    EXPECT_NE(std::string::npos, edit.find("value=\"two\""));
    EXPECT_NE(std::string::npos, edit.find("<input type=\"checkbox\" name=\"F3_x\" checked>"));
    EXPECT_NE(std::string::npos, edit.find("<input type=\"checkbox\" name=\"F5_active\" checked>"));

    StringList errors;
    errors.push_back("Port must be an integer");
    std::string failed = dialog("subsection=rules&id=" + id, errors);
    EXPECT_EQ("<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">\n<tr "
              "class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n<tr><td colspan=\"2\"><span "
              "style=\"color: rgb(102, 0, 0);\">  <br><ul>\n<li>Port must be an integer</li>\n</ul></span></td></tr>\n",
              failed);
    EXPECT_EQ("", dialog("subsection=hidden"));
    EXPECT_EQ("", dialog("subsection=nowhere"));
}

TEST_F(Editor, ValuesAreEscapedWhereTheyAreShown) {
    int64_t one = id_of("one");
    ASSERT_TRUE(act("action=edit&subsection=rules&F0=%3Cb%3E%22x%22%26&F1=1&F2=a&F4=mon&F4_2=fri&F7=1&F7_2=2&id=" +
                    std::to_string(one))
                    .empty());
    EXPECT_NE(std::string::npos, draw("section=gamma").find("<td>&lt;b&gt;&quot;x&quot;&amp;</td>"));
    EXPECT_NE(std::string::npos,
              dialog("subsection=rules&id=" + std::to_string(one)).find("value=\"&lt;b&gt;&quot;x&quot;&amp;\""));
    EXPECT_EQ(std::string::npos, draw("section=gamma").find("<b>\"x\""));
}

TEST_F(Editor, WhatTheEditorTakesASaveWritesAndALoadReadsBack) {
    ASSERT_TRUE(act("action=add&subsection=rules&F0=four&F1=4&F2=b&F3_y=on&F4=tue&F4_2=thu&F5_active=on&F5=n"
                    "&F6=8080&F7=3&F7_2=4")
                    .empty());
    ASSERT_TRUE(act("action=global&F0=7&F1=Title").empty());
    auto doc = parse_xml("<corvadine/>");
    gamma.save(doc.get());
    EXPECT_EQ(0, gamma.load(doc.get(), 1)) << "no flawed value";
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three", "four"}), names(rules()));
    EXPECT_EQ("false", gamma.globals[2].value);
}

}  // namespace
