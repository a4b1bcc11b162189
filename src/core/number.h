#pragma once
// The one reader of the unsigned numbers that frame messages and records:
// Content-Length values, chunk sizes, the sizes and times of the cache
// journal. Two readers that took "+5", "5 5" or a number past 64 bits
// differently (one stopping, one wrapping) would frame the same bytes
// differently, so every such number is read strictly, and the same way.

#include <cstdint>
#include <string_view>

// The largest value read: every size fits the signed 64-bit sizes that
// bodies and files travel in.
constexpr uint64_t NUMBER_MAX = INT64_MAX;

// Reads `text` as a number in `base` (10 or 16, either letter case): true
// with the value when the text is one or more digits and nothing else (no
// sign, blank or prefix) and the value is at most NUMBER_MAX.
bool number_parse(std::string_view text, int base, uint64_t* value);
