#include "engine/road/road_points.h"

#include <algorithm>
#include <vector>

namespace {

// Written only while no worker runs, so the road reads it without a lock.
std::vector<road_handler_t> attached[ROAD_POINT_COUNT];

bool valid(RoadPoint point) { return point >= 0 && point < ROAD_POINT_COUNT; }

}  // namespace

int road_attach(RoadPoint point, road_handler_t handler) {
    if (!valid(point) || handler == nullptr) return 0;
    std::vector<road_handler_t>& handlers = attached[point];
    if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end()) return 0;
    handlers.push_back(handler);
    return 1;
}

int road_detach(RoadPoint point, road_handler_t handler) {
    if (!valid(point)) return 0;
    std::vector<road_handler_t>& handlers = attached[point];
    auto found = std::find(handlers.begin(), handlers.end(), handler);
    if (found == handlers.end()) return 0;
    handlers.erase(found);
    return 1;
}

bool road_attached(RoadPoint point) { return valid(point) && !attached[point].empty(); }

RoadVerdict road_run(RoadPoint point, CONNECTION_T* connection, RoadStop* stop) {
    if (!valid(point) || attached[point].empty()) return ROAD_GO_ON;
    RoadStop plain;
    if (stop == nullptr) stop = &plain;
    stop->point = point;
    for (road_handler_t handler : attached[point])
        if (handler(connection, stop) == ROAD_ANSWERED) return ROAD_ANSWERED;
    return ROAD_GO_ON;
}
