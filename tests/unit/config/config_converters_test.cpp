#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/converters.h"
#include "config/values.h"

namespace {

template <typename T>
struct Conversion {
    const char* text;
    bool valid;
    T expected;  // when valid
};

// Each valid text converts to its value; every other one is refused.
template <typename T, size_t N, typename Convert>
void expect_conversions(const Conversion<T> (&cases)[N], Convert convert) {
    for (const Conversion<T>& c : cases) {
        SCOPED_TRACE(std::string("text [") + c.text + "]");
        if (c.valid) {
            EXPECT_EQ(c.expected, static_cast<T>(convert(c.text)));
        } else {
            EXPECT_THROW(convert(c.text), ConfigError);
        }
    }
}

TEST(ConfigConverters, StringToInt) {
    const Conversion<long long> cases[] = {
        {"", true, 0},
        {"42", true, 42},
        {"-17", true, -17},
        {"+8", true, 8},
        {" 12", true, 12},
        {"2147483647", true, 2147483647LL},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},    // beyond 32 bits: refused, not saturated
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"12 ", false, 0},           // trailing blank
        {"0x10", false, 0},          // hexadecimal prefix
        {"12abc", false, 0},
        {"abc", false, 0},
        {"-", false, 0},
        {"   ", false, 0},
    };
    expect_conversions(cases, string_to_int);
}

TEST(ConfigConverters, StringToUint) {
    const Conversion<long long> cases[] = {
        {"", true, 0},
        {"4294967295", true, 4294967295LL},
        {" 7", true, 7},
        {"4294967296", false, 0},
        {"-1", false, 0},  // a negative number is not a positive integer
        {"-0", false, 0},
        {"5 ", false, 0},
        {"x", false, 0},
    };
    expect_conversions(cases, string_to_uint);
}

TEST(ConfigConverters, StringToDouble) {
    EXPECT_DOUBLE_EQ(0, string_to_double(""));
    EXPECT_DOUBLE_EQ(1.5, string_to_double("1.5"));
    EXPECT_DOUBLE_EQ(-2e3, string_to_double("-2e3"));
    EXPECT_DOUBLE_EQ(0.25, string_to_double(" .25"));
    for (const char* refused : {"nan", "NaN", "inf", "-infinity", "1e999", "1.5x", "1.5 ", "x", " "}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(string_to_double(refused), ConfigError);
    }
}

TEST(ConfigConverters, StringToFilesize) {
    const Conversion<uint64_t> cases[] = {
        {"120", true, 120},
        {"10K", true, 10240},
        {"10 kb", true, 10240},
        {"10kbit", true, 10240},
        {"1M", true, 1048576},
        {"1 mbit", true, 1048576},
        {"2G", true, 2147483648ULL},
        {"3gb", true, 3221225472ULL},
        {"4294967295", true, 4294967295ULL},
        {" 7 k and the rest", true, 7168},  // text after the unit word is ignored
        {"4G", false, 0},                   // does not fit 32 bits: refused, not wrapped
        {"5g", false, 0},
        {"4294967296", false, 0},
        {"10 kilobytes", false, 0},  // unknown unit
        {"10 t", false, 0},
        {"K", false, 0},             // no number
        {"", false, 0},
        {"-5", false, 0},
    };
    expect_conversions(cases, string_to_filesize);
}

TEST(ConfigConverters, StringToLongFilesize) {
    const Conversion<uint64_t> cases[] = {
        {"5g", true, 5ULL << 30},
        {"4G", true, 4ULL << 30},
        {"18446744073709551615", true, UINT64_MAX},
        {"17179869184 G", false, 0},  // the product passes 64 bits
        {"18446744073709551616", false, 0},
        {"12 xb", false, 0},
        {"", false, 0},
    };
    expect_conversions(cases, string_to_longfilesize);
}

TEST(ConfigConverters, AddressToInt) {
    const Conversion<uint64_t> cases[] = {
        {"10.0.0.1", true, (10u << 24) + 1},
        {"  192.168.1.2", true, (192u << 24) + (168u << 16) + (1u << 8) + 2},
        {"10..0.1", true, (10u << 24) + 1},  // an empty part counts as 0
        {"255.255.255.255", true, 0xffffffffu},
        {"10.0.0.1 ", false, 0},
        {"10.0.1", false, 0},
        {"10.0.0.1.5", false, 0},
        {"10.0.0.256", false, 0},
        {"10.0.0.-1", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
    };
    expect_conversions(cases, address_to_int);
}

}  // namespace
