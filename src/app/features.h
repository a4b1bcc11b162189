#pragma once
// The feature table: one row per section the proxy builds (and per feature
// without a section), in the fixed construction order. A row's build constructs its section (and sets the
// section's global); the constructor registers the section's processor
// handlers, attaches its road-point handlers and reserves its request slot,
// so the table's order is the order in which those handlers run. Adding a
// feature is adding its row.

#include <cstddef>

struct FeatureRow {
    const char* name;  // the section's name, as the schema and the document write it
    void (*build)();
    // A feature without a section of its own (the web interface) has a row
    // all the same, for the place of its handlers in the order.
    bool builds_section = true;
};

// The build of a row whose section class has a global pointer.
template <class SectionClass, SectionClass** Global>
void feature_section() {
    *Global = new SectionClass;
}

// The proxy's own table, in construction order.
extern const FeatureRow FEATURES[];
extern const size_t FEATURE_COUNT;

// Builds the rows in order.
void features_build(const FeatureRow* rows, size_t count);
