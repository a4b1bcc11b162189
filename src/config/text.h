#pragma once
// Small text helpers of the configuration framework.

#include <string>

// printf into a standard string, of any length.
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text without the blanks, tabs and line breaks around it: pretty-printed
// XML puts them around values that were written on their own lines.
std::string text_trim(const std::string& text);
