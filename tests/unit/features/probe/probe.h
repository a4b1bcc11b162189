#pragma once
// A feature that exists for the tests only, in the shape every feature
// has: its section with its field table and schema entries, its row, one
// road-point handler and one request slot. The handler, at the limits
// check, counts its runs for the request in the slot and notes what it
// found there when it began, so that a test sees both where it ran and that
// the slot was reset between requests.

#include <mutex>
#include <string>
#include <vector>

#include "app/features.h"
#include "config/section.h"
#include "engine/net/request_slots.h"
#include "engine/road/road_points.h"

struct CONNECTION_T;

// The section-level values.
struct ProbeSettings {
    int enabled = 0;
};

// The probe's state for one request.
struct ProbeRequest : RequestSlot {
    int runs = 0;
    void Reset() override { runs = 0; }
};

// One run of the handler: where, for which request, and the runs its slot
// held when it began.
struct ProbeVisit {
    RoadPoint point;
    std::string url;
    int runs_before;
};

class ProbeSection : public Section {
public:
    ProbeSection();
    ~ProbeSection() override;
    void update() override;

    bool enabled() const;
    void visit_add(const ProbeVisit& visit);
    std::vector<ProbeVisit> visits_get() const;

private:
    ProbeSettings settings;
    mutable std::mutex visits_mutex;  // the worker adds, the test reads
    std::vector<ProbeVisit> visits;
};

extern ProbeSection* probe_section;

// The handler at ROAD_LIMITS_CHECK: never answers.
RoadVerdict probe_check(CONNECTION_T* connection, RoadStop* stop);

// The section's schema entries.
std::string probe_schema();
// Its row of a feature table.
extern const FeatureRow PROBE_ROW;
