#pragma once
// The "@NAME@" placeholders of templates and replacement texts. One rule for
// every reader of such texts, so a name means the same wherever it is written.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Longest placeholder name; the name ends at the next "@" within the 63 bytes
// after the opening one.
constexpr size_t PLACEHOLDER_NAME_MAX = 62;

// The value a placeholder's name stands for (empty for an unknown name). The
// view need only hold until the next look-up.
using PlaceholderLookup = std::function<std::string_view(std::string_view name)>;

// Looks names up in the map, where a name it lacks is added with an empty
// value (so the map ends up naming every placeholder met).
PlaceholderLookup placeholder_map_lookup(std::map<std::string, std::string>& variables);

// Expands the construct that starts at text[0], which must be "@", and
// returns how many of the `remaining` bytes it takes up (at least 1):
// - "@@" gives one "@";
// - otherwise the bytes up to the next "@" name a variable, whose value is
//   appended to out as it stands (it is never read again as a placeholder).
//   Without a closing "@" in reach the whole window (at most
//   PLACEHOLDER_NAME_MAX + 1 bytes) is the name, and the construct takes name
//   length plus two bytes, never more than remain.
size_t placeholder_expand(const char* text, size_t remaining, const PlaceholderLookup& lookup, std::string& out);
// The same over a map, which is left naming every name met (with an empty
// value for one it lacked).
size_t placeholder_expand(const char* text, size_t remaining, std::map<std::string, std::string>& variables,
                          std::string& out);
