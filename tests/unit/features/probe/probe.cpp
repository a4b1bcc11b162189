#include "probe.h"

#include "config/field_binding.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"

ProbeSection* probe_section = NULL;

const FeatureRow PROBE_ROW = {"probe", feature_section<ProbeSection, &probe_section>};

namespace {

const FieldTable<ProbeSettings> PROBE_GLOBALS = {
    bind<&ProbeSettings::enabled>("enabled", BOOL),
};

}  // namespace

std::string probe_schema() {
    return "<probe><comment>Probe</comment><desc>A feature of the tests.</desc><global>"
           "<enabled n=\"0\"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>"
           "</global></probe>";
}

ProbeSection::ProbeSection() : Section("probe", SECTION_RWLOCK, section_layout(PROBE_GLOBALS)) {
    update_under_write_lock();
    road_attach(ROAD_LIMITS_CHECK, probe_check);
    request_slot_reserve<ProbeRequest>();
}

ProbeSection::~ProbeSection() { road_detach(ROAD_LIMITS_CHECK, probe_check); }

void ProbeSection::update() { fields_read(PROBE_GLOBALS, globals, &settings); }

bool ProbeSection::enabled() const {
    SectionReadLock lock(*this);
    return settings.enabled != 0;
}

void ProbeSection::visit_add(const ProbeVisit& visit) {
    std::lock_guard<std::mutex> guard(visits_mutex);
    visits.push_back(visit);
}

std::vector<ProbeVisit> ProbeSection::visits_get() const {
    std::lock_guard<std::mutex> guard(visits_mutex);
    return visits;
}

RoadVerdict probe_check(CONNECTION_T* connection, RoadStop* stop) {
    if (probe_section == NULL || !probe_section->enabled()) return ROAD_GO_ON;
    ProbeRequest& state = request_slot<ProbeRequest>(connection);
    const char* url = connection->request != NULL ? connection->request->url : NULL;
    probe_section->visit_add(ProbeVisit{stop->point, url != NULL ? url : "", state.runs});
    state.runs++;
    return ROAD_GO_ON;
}
