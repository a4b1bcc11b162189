#pragma once
// The "@NAME@" placeholders of templates and replacement texts. One rule for
// every reader of such texts, so a name means the same wherever it is written.

#include <cstddef>
#include <map>
#include <string>

// Longest placeholder name; the name ends at the next "@" within the 63 bytes
// after the opening one.
constexpr size_t PLACEHOLDER_NAME_MAX = 62;

// Expands the construct that starts at text[0], which must be "@", and
// returns how many of the `remaining` bytes it takes up (at least 1):
// - "@@" gives one "@";
// - otherwise the bytes up to the next "@" name a variable. A name missing
//   from the map is added to it with an empty value; a non-empty value is
//   appended to out as it stands (it is never read again as a placeholder).
//   Without a closing "@" in reach the whole window (at most
//   PLACEHOLDER_NAME_MAX + 1 bytes) is the name, and the construct takes name
//   length plus two bytes, never more than remain.
size_t placeholder_expand(const char* text, size_t remaining, std::map<std::string, std::string>& variables,
                          std::string& out);
