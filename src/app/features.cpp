#include "app/features.h"

#include "engine/cache/cache.h"
#include "engine/net/network.h"
#include "engine/pages/templates.h"
#include "engine/settings/ftp_settings.h"
#include "engine/settings/general.h"
#include "engine/settings/network_section.h"
#include "engine/upstream/forward.h"
#include "features/access/access.h"
#include "features/limits/limits.h"
#include "features/profiles/profiles.h"
#include "features/url_filter/url_filter.h"
#include "web/interface.h"

const FeatureRow FEATURES[] = {
    {"access", feature_section<AccessSection, &access_section>},
    {"url-filtering", feature_section<FilterSection, &filter_section>},
    {"cache", feature_section<CacheSection, &cache_section>},
    {"general", feature_section<GeneralSection, &general_section>},
    {"network", feature_section<NetworkSection, &network_section>},
    {"templates", feature_section<TemplateSection, &template_section>},
    {"ftp", feature_section<FtpSection, &ftp_section>},
    {"profiles", feature_section<ProfileSection, &profile_section>},
    {"forward", feature_section<ForwardSection, &forward_section>},
    {"limits", feature_section<LimitSection, &limit_section>},
    // The web interface has no section of its own: its row attaches its
    // hand-off to the road.
    {"interface", web_interface_attach, false},
};

const size_t FEATURE_COUNT = sizeof(FEATURES) / sizeof(FEATURES[0]);

void features_build(const FeatureRow* rows, size_t count) {
    for (size_t i = 0; i < count; i++) rows[i].build();
}
