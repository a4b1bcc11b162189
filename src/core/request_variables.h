#pragma once
// The template variables of one request: a dozen fixed names and one per
// head line of the request and the answer, set on every request and read
// only when a page is built from a template. Set appends to one packed text
// and a table of entries, so a request costs a few allocations instead of a
// tree node and two strings per variable; the last value set under a name is
// the one found.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

class RequestVariables {
public:
    // Sets name to value (either may hold any byte, NUL included).
    void Set(std::string_view name, std::string_view value);
    // Sets "family[index]" with the index lower-cased, so that one index in
    // any case names one variable (head lines are named so).
    void SetIndexed(std::string_view family, std::string_view index, std::string_view value);

    // The value last set under name, or nothing when it was never set. The
    // view holds until the next Set or Clear.
    std::optional<std::string_view> Find(std::string_view name) const;
    // The value last set under name; empty when it was never set.
    std::string_view Get(std::string_view name) const;

    // Forgets every variable and gives back the storage: an idle connection
    // holds no variable memory.
    void Clear();
    bool Empty() const { return entries_.empty(); }
    // Every name set, each once, in the order first set.
    std::vector<std::string_view> Names() const;
    // Bytes of storage held now (what Clear gives back).
    size_t StorageBytes() const;

private:
    // One Set: the name's bytes, then the value's, at offset in text_.
    struct Entry {
        size_t offset;
        size_t name_length;
        size_t value_length;
    };

    std::string_view NameOf(const Entry& entry) const;
    std::string_view ValueOf(const Entry& entry) const;
    const Entry* Latest(std::string_view name) const;
    // Room for the names set before a head arrives, taken on the first Set,
    // and for a typical request's, taken with its first head line.
    void ReserveOnFirstUse();
    void ReserveForHeadLines();
    void Append(std::string_view bytes);

    // A vector rather than a string: its appends are inline code, which
    // counts with some thirty variables set on every request.
    std::vector<char> text_;
    std::vector<Entry> entries_;
};
