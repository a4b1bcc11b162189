// The strict reader of the numbers that frame messages and records.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/number.h"

namespace {

struct Accepted {
    const char* text;
    int base;
    uint64_t value;
};

const Accepted ACCEPTED[] = {
    {"0", 10, 0},
    {"007", 10, 7},
    {"3000000000", 10, UINT64_C(3000000000)},
    {"9223372036854775807", 10, UINT64_C(9223372036854775807)},
    {"00000000000000000000009223372036854775807", 10, UINT64_C(9223372036854775807)},
    {"0", 16, 0},
    {"fF", 16, 255},
    {"7fffffffffffffff", 16, UINT64_C(0x7fffffffffffffff)},
    {"0000000000000000000a", 16, 10},
};

TEST(NumberParse, DigitsWithinSixtyThreeBits) {
    for (const Accepted& c : ACCEPTED) {
        SCOPED_TRACE(c.text);
        uint64_t value = 1;
        EXPECT_TRUE(number_parse(c.text, c.base, &value));
        EXPECT_EQ(c.value, value);
    }
}

struct Refused {
    std::string text;
    int base;
};

const Refused REFUSED[] = {
    // Past 63 bits, including the values that wrap a 64-bit reader round to
    // a small number.
    {"9223372036854775808", 10},
    {"18446744073709551615", 10},
    {"18446744073709551617", 10},
    {"18446744073709551621", 10},
    {"99999999999999999999999", 10},
    {"8000000000000000", 16},
    {"10000000000000005", 16},
    {"ffffffffffffffffffff1", 16},
    // Anything but digits.
    {"", 10},
    {"+5", 10},
    {"-1", 10},
    {" 5", 10},
    {"5 ", 10},
    {"1 2", 10},
    {"5\t", 10},
    {"5x", 10},
    {"0x10", 10},
    {"0x10", 16},
    {"a", 10},
    {"g", 16},
    {"5;", 16},
    {std::string("5\0" "5", 3), 10},
    // Only the two bases.
    {"5", 8},
    {"5", 0},
};

TEST(NumberParse, RefusesSignsBlanksOtherBytesAndOverflow) {
    for (const Refused& c : REFUSED) {
        SCOPED_TRACE(c.text);
        uint64_t value = 42;
        EXPECT_FALSE(number_parse(c.text, c.base, &value));
        EXPECT_EQ(42u, value);
    }
}

}  // namespace
