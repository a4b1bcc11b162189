#include "core/request_variables.h"

namespace {

// The names a request sets before its head has come: a client that
// trickles its head holds no more than these while it waits.
constexpr size_t FIRST_TEXT_BYTES = 256;
constexpr size_t FIRST_ENTRIES = 8;
// Enough for the fixed names, a URL and the head lines of an ordinary
// request and answer, taken with the first head line, so that most requests
// never grow either store again.
constexpr size_t TYPICAL_TEXT_BYTES = 2048;
constexpr size_t TYPICAL_ENTRIES = 40;

void ascii_lower(char* text, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
}

}  // namespace

void RequestVariables::ReserveOnFirstUse() {
    if (!entries_.empty()) return;
    text_.reserve(FIRST_TEXT_BYTES);
    entries_.reserve(FIRST_ENTRIES);
}

void RequestVariables::ReserveForHeadLines() {
    if (text_.capacity() < TYPICAL_TEXT_BYTES) text_.reserve(TYPICAL_TEXT_BYTES);
    if (entries_.capacity() < TYPICAL_ENTRIES) entries_.reserve(TYPICAL_ENTRIES);
}

void RequestVariables::Append(std::string_view bytes) { text_.insert(text_.end(), bytes.begin(), bytes.end()); }

void RequestVariables::Set(std::string_view name, std::string_view value) {
    ReserveOnFirstUse();
    const size_t offset = text_.size();
    Append(name);
    Append(value);
    entries_.push_back({offset, name.size(), value.size()});
}

void RequestVariables::SetIndexed(std::string_view family, std::string_view index, std::string_view value) {
    ReserveForHeadLines();
    const size_t offset = text_.size();
    Append(family);
    text_.push_back('[');
    const size_t index_offset = text_.size();
    Append(index);
    ascii_lower(text_.data() + index_offset, index.size());
    text_.push_back(']');
    Append(value);
    entries_.push_back({offset, family.size() + index.size() + 2, value.size()});
}

std::string_view RequestVariables::NameOf(const Entry& entry) const {
    return std::string_view(text_.data() + entry.offset, entry.name_length);
}

std::string_view RequestVariables::ValueOf(const Entry& entry) const {
    return std::string_view(text_.data() + entry.offset + entry.name_length, entry.value_length);
}

const RequestVariables::Entry* RequestVariables::Latest(std::string_view name) const {
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry->name_length == name.size() && NameOf(*entry) == name) return &*entry;
    }
    return nullptr;
}

std::optional<std::string_view> RequestVariables::Find(std::string_view name) const {
    const Entry* entry = Latest(name);
    if (entry == nullptr) return std::nullopt;
    return ValueOf(*entry);
}

std::string_view RequestVariables::Get(std::string_view name) const {
    const Entry* entry = Latest(name);
    return entry != nullptr ? ValueOf(*entry) : std::string_view();
}

void RequestVariables::Clear() {
    std::vector<char>().swap(text_);
    std::vector<Entry>().swap(entries_);
}

std::vector<std::string_view> RequestVariables::Names() const {
    std::vector<std::string_view> names;
    for (const Entry& entry : entries_) {
        std::string_view name = NameOf(entry);
        bool seen = false;
        for (std::string_view earlier : names) seen = seen || earlier == name;
        if (!seen) names.push_back(name);
    }
    return names;
}

size_t RequestVariables::StorageBytes() const { return text_.capacity() + entries_.capacity() * sizeof(Entry); }
