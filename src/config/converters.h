#pragma once
// Text-to-number converters for configuration values. Each throws ConfigError
// on text that is not a number of its kind or does not fit: nothing wraps or
// saturates, so a value is either exact or refused.

#include <cstdint>
#include <string>

// Base-10 integer; a leading blank or sign is accepted, a trailing blank is
// not; the empty text gives 0.
int string_to_int(const std::string& text);
// As string_to_int, without a minus sign.
uint32_t string_to_uint(const std::string& text);
// A finite floating point number; the empty text gives 0.
double string_to_double(const std::string& text);
// A byte count: a number, then optionally a unit word (k, kb, kbit: 1024;
// m, mb, mbit: 1048576; g, gb, gbit: 1073741824; any case) after optional
// blanks; text after the unit word is ignored.
uint32_t string_to_filesize(const std::string& text);
uint64_t string_to_longfilesize(const std::string& text);
// A dotted quad in host order; leading blanks are skipped and an empty part
// counts as 0.
uint32_t address_to_int(const std::string& text);
