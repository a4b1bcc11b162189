#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/modules.h"
#include "config/document.h"
#include "config/section.h"
#include "config_test_support.h"
#include "core/hooks.h"
#include "core/misc.h"
#include "core/options.h"

namespace {

const std::string BUILT_MODULE = CORVADINE_TEST_MODULE_DIR "libtestmod.so";
const std::string BUILT_SCHEMA = CORVADINE_TEST_MODULE_DIR "testmod.xml";

std::string file_content(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A module directory of its own for each test, set as -m would set it; the
// proxy's own schema defines "beta". Whatever a test's modules registered is
// taken back afterwards.
class ConfigModules : public ::testing::Test {
protected:
    ConfigModules()
        : schema(schema_text({schema_section("beta", schema_field("word", 0, "STRING", "proxy")),
                              schema_section("testmod", "")})),
          hooks_before(hooks.Count()) {
        s_strncpy(moduledir, dir.path().c_str(), sizeof(moduledir));
    }

    ~ConfigModules() override {
        auto entry = Section::map.find("testmod");
        if (entry != Section::map.end()) delete entry->second;
        hooks.Truncate(hooks_before);
        unsetenv("CORVADINE_TESTMOD_DECLINE");
    }

    void add_module(const std::string& file_name) const { dir.write(file_name, file_content(BUILT_MODULE)); }
    void add_schema() const { dir.write("testmod.xml", file_content(BUILT_SCHEMA)); }

    SchemaScope schema;
    TempDir dir;
    size_t hooks_before;
};

TEST_F(ConfigModules, LoadsOnlySharedObjectsWithTheirOwnSchemaAndEntryPoint) {
    add_module("libtestmod.so");
    add_module("bar.so.1");
    add_schema();
    dir.write("README", "not a module");
    tinyxml2::XMLDocument* proxy_schema = sectionxml;
    LogCapture log;
    modules_load();
    EXPECT_TRUE(log.contains("loaded " + dir.path("libtestmod.so"))) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("bar")) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("README")) << log.text();
    EXPECT_EQ(proxy_schema, sectionxml);
    ASSERT_EQ(1u, Section::map.count("testmod"));
    EXPECT_EQ("Test module", Section::map["testmod"]->comment_get());  // from testmod.xml, not the proxy's schema
    EXPECT_EQ(hooks_before + 1, hooks.Count());

    // Its section is loaded from the configuration like any other, and its
    // hook runs at the start-up point.
    dir.write("c.xml", "<corvadine><testmod><greeting>hey</greeting><count>7</count></testmod></corvadine>");
    ASSERT_EQ(1, config_load(LOAD_STARTUP, dir.path("c.xml")));
    EXPECT_EQ(0, hooks.Execute(HOOK_STARTUP, NULL, NULL));
    EXPECT_TRUE(log.contains("testmod: start-up hook ran with greeting hey and count 7")) << log.text();
    delete document;
    document = NULL;
}

TEST_F(ConfigModules, ANameWithoutTheLibPrefixNamesTheModuleToo) {
    add_module("testmod.so");
    add_module("a.b.so");
    add_schema();
    LogCapture log;
    modules_load();
    EXPECT_TRUE(log.contains("loaded " + dir.path("testmod.so"))) << log.text();
    // "a.b.so" is the module a.b, whose entry point would be a.b_load.
    EXPECT_TRUE(log.contains("undefined symbol: a.b_load loading " + dir.path("a.b.so") + " ")) << log.text();
}

TEST_F(ConfigModules, AMissingSchemaStopsTheModuleAndLeavesTheProxySchema) {
    add_module("libtestmod.so");
    tinyxml2::XMLDocument* proxy_schema = sectionxml;
    LogCapture log;
    modules_load();
    EXPECT_TRUE(log.contains("module: Error: No such file or directory when parsing " + dir.path("testmod.xml")))
        << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("loaded")) << log.text();
    EXPECT_EQ(0u, Section::map.count("testmod"));
    EXPECT_EQ(hooks_before, hooks.Count());
    EXPECT_EQ(proxy_schema, sectionxml);
    // Sections built afterwards read the proxy's own schema.
    TestSection beta("beta", SectionLayout{{STRING}, {}});
    EXPECT_EQ("proxy", beta.globals[0].value);
}

TEST_F(ConfigModules, AModuleThatDeclinesLeavesNothingRegistered) {
    add_module("libtestmod.so");
    add_schema();
    setenv("CORVADINE_TESTMOD_DECLINE", "1", 1);
    LogCapture log;
    EXPECT_EQ(0, module_load("testmod", dir.path("libtestmod.so").c_str(), dir.path("testmod.xml").c_str()));
    EXPECT_TRUE(log.contains("error: failed to load " + dir.path("libtestmod.so"))) << log.text();
    EXPECT_EQ(0u, Section::map.count("testmod"));
    EXPECT_EQ(hooks_before, hooks.Count());
}

TEST_F(ConfigModules, AModuleCannotReplaceARegisteredSection) {
    add_module("libtestmod.so");
    add_schema();
    TestSection own("testmod", SectionLayout());
    LogCapture log;
    EXPECT_EQ(0, module_load("testmod", dir.path("libtestmod.so").c_str(), dir.path("testmod.xml").c_str()));
    EXPECT_TRUE(log.contains("section testmod is already registered: the new one is refused")) << log.text();
    EXPECT_EQ(&own, Section::map["testmod"]);
    EXPECT_EQ(hooks_before, hooks.Count());
}

TEST_F(ConfigModules, ReportsWhatCannotBeLoaded) {
    dir.write("libjunk.so", "not an object");
    add_module("libother.so");
    LogCapture log;
    modules_load();
    EXPECT_TRUE(log.contains("failed to load " + dir.path("libjunk.so"))) << log.text();
    EXPECT_TRUE(log.contains("undefined symbol: other_load loading " + dir.path("libother.so") + " ")) << log.text();
    EXPECT_EQ(hooks_before, hooks.Count());

    s_strncpy(moduledir, dir.path("absent/").c_str(), sizeof(moduledir));
    modules_load();
    EXPECT_TRUE(log.contains("error: cannot read module directory " + dir.path("absent/"))) << log.text();
}

}  // namespace
