#include "config/rules/time_window.h"

namespace {

constexpr int TM_YEAR_BASE = 1900;

// Sets a component of both bounds from one range field.
void bounds_set(const Field& range, int offset, tm_partial_field* lower, tm_partial_field* upper) {
    if (!range.active) return;
    *lower = {1, range.int_value - offset};
    *upper = {1, range.int_value2 - offset};
}

}  // namespace

TimeWindow::TimeWindow() : from(), to(), mode(0) {}

TimeWindow::TimeWindow(const FieldVector& fields, size_t first, int mode, TimeWindowYear year)
    : from(), to(), mode(mode) {
    size_t at = first;
    if (year == TIME_WINDOW_WITH_YEAR) range_set(TIME_WINDOW_YEAR, fields[at++]);
    for (TimeWindowPart part : {TIME_WINDOW_MONTH, TIME_WINDOW_MDAY, TIME_WINDOW_WDAY, TIME_WINDOW_HOUR})
        range_set(part, fields[at++]);
    range_set(TIME_WINDOW_MINUTE, fields[at]);
}

void TimeWindow::range_set(TimeWindowPart part, const Field& range) {
    switch (part) {
    case TIME_WINDOW_YEAR: bounds_set(range, TM_YEAR_BASE, &from.year, &to.year); return;
    case TIME_WINDOW_MONTH: bounds_set(range, 0, &from.month, &to.month); return;
    case TIME_WINDOW_MDAY: bounds_set(range, 0, &from.mday, &to.mday); return;
    case TIME_WINDOW_WDAY: bounds_set(range, 0, &from.wday, &to.wday); return;
    case TIME_WINDOW_HOUR: bounds_set(range, 0, &from.hour, &to.hour); return;
    case TIME_WINDOW_MINUTE: bounds_set(range, 0, &from.minute, &to.minute); return;
    }
}

bool TimeWindow::holds(const tm& t) const {
    return (mode != 0 ? in_alltimerange(t, from, to) : in_absolutetimerange(t, from, to)) == 1;
}

tm time_window_now() { return local_time_now(); }
