// The feature table: every row builds its section, in the table's order,
// and the field tables of each name the fields of the shipped schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/features.h"
#include "config/schema.h"
#include "config/section.h"
#include "engine/cache/cache.h"
#include "engine/pages/templates.h"
#include "engine/settings/ftp_settings.h"
#include "engine/settings/general.h"
#include "engine/settings/network_section.h"
#include "engine/upstream/forward.h"
#include "features/access/access.h"
#include "features/limits/limits.h"
#include "features/profiles/profiles.h"
#include "engine/road/road_points.h"
#include "features/url_filter/url_filter.h"
#include "shipped_sections_support.h"
#include "web/interface.h"

namespace {

// Builds the proxy's table on the shipped schema, and puts the section
// globals back as they were when it goes.
class BuiltTable {
public:
    BuiltTable()
        : access(access_section),
          url_filter(filter_section),
          cache(cache_section),
          general(general_section),
          network(network_section),
          templates(template_section),
          ftp(ftp_section),
          profiles(profile_section),
          forward(forward_section),
          limits(limit_section) {
        features_build(FEATURES, FEATURE_COUNT);
    }
    ~BuiltTable() {
        for (size_t i = FEATURE_COUNT; i-- > 0;)
            if (FEATURES[i].builds_section) delete Section::map.at(FEATURES[i].name);
        road_detach(ROAD_INTERFACE, interface_road);
        access_section = access;
        filter_section = url_filter;
        cache_section = cache;
        general_section = general;
        network_section = network;
        template_section = templates;
        ftp_section = ftp;
        profile_section = profiles;
        forward_section = forward;
        limit_section = limits;
    }

private:
    ShippedSchema schema;
    AccessSection* access;
    FilterSection* url_filter;
    CacheSection* cache;
    GeneralSection* general;
    NetworkSection* network;
    TemplateSection* templates;
    FtpSection* ftp;
    ProfileSection* profiles;
    ForwardSection* forward;
    LimitSection* limits;
};

std::vector<std::string> names_of(const FieldVector& fields) {
    std::vector<std::string> names;
    for (const Field& field : fields) names.push_back(field.name);
    return names;
}

TEST(FeatureTable, EveryRowBuildsItsSectionOnce) {
    BuiltTable built;
    std::vector<std::string> expected = {"access",   "url-filtering", "cache",   "general", "network",
                                         "templates", "ftp",           "profiles", "forward", "limits",
                                         "interface"};
    ASSERT_EQ(expected.size(), FEATURE_COUNT);
    for (size_t i = 0; i < FEATURE_COUNT; i++) {
        EXPECT_EQ(expected[i], FEATURES[i].name);
        if (!FEATURES[i].builds_section) {
            EXPECT_EQ(0u, Section::map.count(FEATURES[i].name)) << FEATURES[i].name;
            continue;
        }
        ASSERT_EQ(1u, Section::map.count(FEATURES[i].name)) << FEATURES[i].name;
        EXPECT_TRUE(Section::map.at(FEATURES[i].name)->registered());
    }
    EXPECT_EQ(Section::map.at("access"), access_section);
    EXPECT_EQ(Section::map.at("profiles"), profile_section);
    EXPECT_TRUE(road_attached(ROAD_INTERFACE)) << "the interface's row attaches its hand-off";
}

// The schema's element names must be the ones the code declares: a field
// renamed on one side only would load nothing into it.
TEST(FeatureTable, EveryTableNamesTheShippedSchema) {
    BuiltTable built;
    for (size_t i = 0; i < FEATURE_COUNT; i++) {
        if (!FEATURES[i].builds_section) continue;
        const std::string name = FEATURES[i].name;
        SCOPED_TRACE(name);
        const SectionLayout& layout = Section::map.at(name)->layout_get();
        SectionDefinition definition;
        std::string defect;
        ASSERT_TRUE(schema_section_read(sectionxml, name, &definition, &defect)) << defect;
        EXPECT_EQ(names_of(definition.globals), layout.global_names);
        ASSERT_EQ(definition.subsections.size(), layout.subsection_names.size());
        for (size_t j = 0; j < definition.subsections.size(); j++)
            EXPECT_EQ(names_of(definition.subsections[j].item_template), layout.subsection_names[j])
                << definition.subsections[j].name;
    }
}

}  // namespace
