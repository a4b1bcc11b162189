// Configuration values: every converter and range parser, and every typed
// field parsing the text as a loaded value. Values come from documents
// loaded over HTTP and from the web editor's forms.

#include <string>
#include <vector>

#include "config/converters.h"
#include "config/field.h"
#include "config/ranges.h"
#include "config/values.h"
#include "fuzz_support.h"

namespace {

template <typename Fn>
void refused_or_done(Fn fn) {
    try {
        fn();
    } catch (const ConfigError&) {
    }
}

void check_converters(const std::string& text) {
    refused_or_done([&] { string_to_int(text); });
    refused_or_done([&] { string_to_uint(text); });
    refused_or_done([&] { string_to_double(text); });
    refused_or_done([&] { string_to_filesize(text); });
    refused_or_done([&] { string_to_longfilesize(text); });
    refused_or_done([&] { address_to_int(text); });
    refused_or_done([&] { Couple couple(text); FUZZ_CHECK(couple.size() == 2); });
    StringList(text, ',').has(text);
}

void check_ranges(const std::string& text) {
    refused_or_done([&] {
        IpRange range(text);
        range.has(text.c_str());
        range.has("10.1.2.3");
    });
    refused_or_done([&] {
        IpRangeList list(text);
        list.has("192.168.0.1");
    });
    refused_or_done([&] {
        PortRange range(text);
        FUZZ_CHECK(range.first >= 1 && range.last <= 65535);
    });
    refused_or_done([&] {
        PortRangeList list(text);
        list.has(443);
    });
}

StringSelectVector choices() {
    StringSelectVector list;
    for (const char* value : {"red", "green", "blue"}) list.push_back(StringSelect(value, value, "", false));
    return list;
}

// One field of every type, as a schema would define them.
std::vector<Field> fields() {
    std::vector<Field> list;
    const struct {
        int type;
        const char* default_text;
    } typed[] = {
        {INT, "5"}, {UINT, "5"}, {BOOL, "true"}, {STRING, "text"}, {STRING_LIST, "a,b"},
        {IP_RANGE_LIST, "10.0.0.0-10.255.255.255"}, {PORT_RANGE_LIST, "80,443"}, {INT_RANGE, "0,23"},
        {FILE_SIZE, "1K"}, {MULTILINE_STRING, "a\nb"}, {LONG_FILE_SIZE, "1G"}, {DOUBLE, "1.5"},
    };
    for (const auto& entry : typed)
        list.push_back(Field(true, "f", "Field", "", entry.default_text, entry.type, false));
    for (int type : {STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE})
        list.push_back(Field(true, "f", "Field", "", choices(), type, false));
    return list;
}

bool parses(Field* field, const std::string& text) {
    try {
        field->parse(text);
        return true;
    } catch (const ConfigError&) {
        return false;
    }
}

void check_fields(const std::string& text) {
    static const std::vector<Field> prototypes = fields();
    for (const Field& prototype : prototypes) {
        Field field(prototype);
        field.nature();
        if (!parses(&field, text)) continue;
        if (field.type == INT_RANGE) {
            FUZZ_CHECK(field.int_value >= field.min && field.int_value <= field.max);
            FUZZ_CHECK(field.int_value2 >= field.min && field.int_value2 <= field.max);
        }
        if (field.type == STRING_RANGE) {
            FUZZ_CHECK(field.int_value >= 0 && field.int_value < static_cast<int>(field.choices.size()));
            FUZZ_CHECK(field.int_value2 >= 0 && field.int_value2 < static_cast<int>(field.choices2.size()));
        }
        // The text a field keeps, which is what a save writes, loads again
        // unchanged.
        Field reloaded(prototype);
        FUZZ_CHECK(parses(&reloaded, field.value));
        FUZZ_CHECK(reloaded.value == field.value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    check_converters(text);
    check_ranges(text);
    check_fields(text);
    return 0;
}
