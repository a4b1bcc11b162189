#pragma once
// The time window of a rule: a lower and an upper partial calendar time
// built from the rule's optional range fields, and the switch that selects
// how the current time is compared with them. A range field that is not
// active leaves its component out of both bounds; a window without active
// ranges always holds.

#include <cstddef>
#include <ctime>

#include "config/field.h"
#include "core/timeutil.h"

// Whether the rule's ranges begin with a year range (in calendar years).
enum TimeWindowYear { TIME_WINDOW_NO_YEAR, TIME_WINDOW_WITH_YEAR };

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

    tm_partial from;
    tm_partial to;
    int mode;
};

// The current local time, taken once by a caller that tests many windows.
tm time_window_now();
