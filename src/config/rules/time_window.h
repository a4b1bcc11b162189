#pragma once
// The time window of a rule: a lower and an upper partial calendar time
// built from the rule's optional range fields, and the switch that selects
// how the current time is compared with them. A range field that is not
// active leaves its component out of both bounds; a window without active
// ranges always holds.

#include <cstddef>
#include <ctime>

#include "config/field.h"
#include "config/field_binding.h"
#include "core/timeutil.h"

// Whether the rule's ranges begin with a year range (in calendar years).
enum TimeWindowYear { TIME_WINDOW_NO_YEAR, TIME_WINDOW_WITH_YEAR };

// The components of a window, each set from one range field.
enum TimeWindowPart {
    TIME_WINDOW_YEAR,  // in calendar years
    TIME_WINDOW_MONTH,
    TIME_WINDOW_MDAY,
    TIME_WINDOW_WDAY,
    TIME_WINDOW_HOUR,
    TIME_WINDOW_MINUTE,
};

class TimeWindow {
public:
    // A window that always holds.
    TimeWindow();
    // The ranges at consecutive positions from `first`: month, day of
    // month, weekday, hour and minute, preceded by the year when `year` says
    // so. Each range field gives its active flag and its two integers (the
    // first value to the lower bound, the second to the upper one). `mode`
    // non-zero tests every component by itself; 0 reads the bounds as two
    // points of one span.
    TimeWindow(const FieldVector& fields, size_t first, int mode, TimeWindowYear year = TIME_WINDOW_NO_YEAR);

    bool holds(const tm& t) const;

    // The component's range field, taken into both bounds (nothing when it
    // is not active): its first value to the lower bound, its second to the
    // upper one.
    void range_set(TimeWindowPart part, const Field& range);

    tm_partial from;
    tm_partial to;
    int mode;
};

// The rows of a rule's time window kept in `Window`: one per range, and the
// switch that selects how the current time is compared.
template <class Rule, TimeWindow Rule::*Window, TimeWindowPart Part>
FieldBinding<Rule> time_window_field(const char* name, int type) {
    return {name, type, [](Rule& rule, const Field& field) { (rule.*Window).range_set(Part, field); }};
}
template <class Rule, TimeWindow Rule::*Window>
FieldBinding<Rule> time_window_mode_field(const char* name) {
    return {name, INT, [](Rule& rule, const Field& field) { (rule.*Window).mode = field.int_value; }};
}

// The current local time, taken once by a caller that tests many windows.
tm time_window_now();
