// Merging the parts of a variable mapping. A key's stem, the text before its
// first '[', tells most parts apart without forming a key: a family's keys
// all have the family's name as stem, a dump's auxiliaries "_pbct_aux" or
// "_bxpr_aux". A part whose stems no other part has keeps its entries as
// they come; only keys of shared stems are looked up while merging.
#include "witness/var_mapping.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velt {

namespace {

using Entry = VarMapping::Entry;
using Part = VarMapping::Part;

constexpr std::string_view kPbctHead = "_pbct_aux[";
constexpr std::string_view kBxprHead = "_bxpr_aux[";

bool begins_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool begins_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
    for (const std::string& p : prefixes)
        if (begins_with(text, p)) return true;
    return false;
}

std::string_view stem(std::string_view key) { return key.substr(0, key.find('[')); }

std::int64_t count_of(const Part& part) {
    if (const auto* entries = std::get_if<std::vector<Entry>>(&part))
        return static_cast<std::int64_t>(entries->size());
    if (const auto* family = std::get_if<names::FamilyNames>(&part)) return family->count();
    return std::get<dump::AuxBlocks>(part).count();
}

// Calls f(key, key size, number) for every entry of a part, in its order.
template <class F>
void for_each_entry(const Part& part, F&& f) {
    if (const auto* entries = std::get_if<std::vector<Entry>>(&part)) {
        for (const auto& [key, number] : *entries) f(key.data(), key.size(), number);
    } else if (const auto* family = std::get_if<names::FamilyNames>(&part)) {
        family->for_each(f);
    } else {
        std::get<dump::AuxBlocks>(part).for_each(f);
    }
}

// The texts every key of a family or of auxiliary blocks begins with (none
// for plain entries, whose keys are read one by one).
std::vector<std::string> heads_of(const Part& part) {
    if (const auto* family = std::get_if<names::FamilyNames>(&part)) return {family->name() + "["};
    std::vector<std::string> heads;
    if (const auto* blocks = std::get_if<dump::AuxBlocks>(&part)) {
        const auto has = [&](bool pbct) {
            return std::any_of(blocks->order.begin(), blocks->order.end(),
                               [&](const dump::AuxEntry& e) { return e.pbct == pbct; });
        };
        if (has(true)) heads.emplace_back(kPbctHead);
        if (has(false)) heads.emplace_back(kBxprHead);
    }
    return heads;
}

// The stems of a part's keys, and whether its own keys are distinct.
struct PartKeys {
    std::unordered_set<std::string> stems;
    bool distinct = true;
};

PartKeys keys_of(const Part& part) {
    PartKeys keys;
    if (count_of(part) == 0) return keys;
    if (const auto* entries = std::get_if<std::vector<Entry>>(&part)) {
        // keys of a dictionary: distinct; neighbours mostly share their stem
        std::string_view last;
        bool any = false;
        for (const auto& entry : *entries) {
            const std::string_view s = stem(entry.first);
            if (any && s == last) continue;
            keys.stems.emplace(s);
            last = s;
            any = true;
        }
        return keys;
    }
    if (const auto* blocks = std::get_if<dump::AuxBlocks>(&part)) {
        // the keys of one combination differ by kind and index
        std::vector<std::pair<bool, std::int64_t>> ids;
        ids.reserve(blocks->order.size());
        for (const dump::AuxEntry& e : blocks->order) ids.emplace_back(e.pbct, e.index);
        std::sort(ids.begin(), ids.end());
        keys.distinct = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
    }
    // a family's keys differ by their index values
    for (const std::string& head : heads_of(part)) keys.stems.emplace(stem(head));
    return keys;
}

// Whether every key of a part begins with a skipped prefix (1), none can (0),
// or each key has to be read (-1).
int skipped_whole(const Part& part, const std::vector<std::string>& skipped) {
    if (skipped.empty()) return 0;
    const std::vector<std::string> heads = heads_of(part);
    if (heads.empty()) return -1;
    bool all = true, none = true;
    for (const std::string& head : heads) {
        all = all && begins_with_any(head, skipped);
        // a prefix longer than the head may still begin some of its keys
        for (const std::string& p : skipped)
            if (begins_with(head, p) || begins_with(p, head)) none = false;
    }
    return all ? 1 : none ? 0 : -1;
}

std::int64_t lowest_of(const Part& part) {
    if (const auto* entries = std::get_if<std::vector<Entry>>(&part)) {
        std::int64_t low = entries->front().second;
        for (const auto& entry : *entries) low = std::min(low, entry.second);
        return low;
    }
    if (const auto* family = std::get_if<names::FamilyNames>(&part)) return family->first();
    return std::get<dump::AuxBlocks>(part).lowest();
}

void refuse_number(const Entry& entry) {
    throw std::invalid_argument("variable '" + entry.first + "' has the number " + std::to_string(entry.second) +
                                "; variable numbers start at 1");
}

}  // namespace

void VarMapping::set_var_map(std::vector<Entry> entries) {
    for (const Entry& e : entries)
        if (e.second < 1) refuse_number(e);
    parts_.clear();
    alone_.clear();
    parts_.emplace_back(std::move(entries));
    alone_.push_back(true);
}

void VarMapping::set_parts(std::vector<Part> parts) {
    std::vector<PartKeys> keys;
    keys.reserve(parts.size());
    std::unordered_map<std::string, int> parts_of_stem;
    for (const Part& part : parts) {
        keys.push_back(keys_of(part));
        for (const std::string& s : keys.back().stems) ++parts_of_stem[s];
    }
    std::vector<bool> alone;
    alone.reserve(parts.size());
    for (const PartKeys& k : keys)
        alone.push_back(k.distinct && std::all_of(k.stems.begin(), k.stems.end(),
                                                  [&](const std::string& s) { return parts_of_stem[s] == 1; }));
    const bool low = std::any_of(parts.begin(), parts.end(),
                                 [](const Part& p) { return count_of(p) > 0 && lowest_of(p) < 1; });
    if (low) {
        // the merged number decides: a later part may renumber a key
        VarMapping merged;
        merged.parts_ = std::move(parts);
        merged.alone_ = std::move(alone);
        merged.for_each({}, [](std::string_view key, std::int64_t number) {
            if (number < 1) refuse_number({std::string(key), number});
        });
        parts = std::move(merged.parts_);
        alone = std::move(merged.alone_);
    }
    parts_ = std::move(parts);
    alone_ = std::move(alone);
}

bool VarMapping::empty() const {
    return std::all_of(parts_.begin(), parts_.end(), [](const Part& p) { return count_of(p) == 0; });
}

void VarMapping::for_each(const std::vector<std::string>& skipped_prefixes,
                          const std::function<void(std::string_view, std::int64_t)>& f) const {
    std::vector<int> whole(parts_.size());
    bool streamed = true;  // no key to look up: the parts' entries come as they are
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        whole[i] = skipped_whole(parts_[i], skipped_prefixes);
        if (whole[i] != 1 && !alone_[i]) streamed = false;
    }
    if (!streamed) {
        for (const auto& [key, number] : merged(whole, skipped_prefixes)) f(key, number);
        return;
    }
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (whole[i] == 1) continue;
        const bool read_each = whole[i] == -1;
        for_each_entry(parts_[i], [&](const char* key, std::size_t size, std::int64_t number) {
            const std::string_view text(key, size);
            if (!read_each || !begins_with_any(text, skipped_prefixes)) f(text, number);
        });
    }
}

std::size_t VarMapping::count_at_most(const std::vector<std::string>& skipped_prefixes) const {
    std::size_t most = 0;
    for (const Part& part : parts_)
        if (skipped_whole(part, skipped_prefixes) != 1) most += static_cast<std::size_t>(count_of(part));
    return most;
}

std::vector<Entry> VarMapping::entries(const std::vector<std::string>& skipped_prefixes) const {
    std::vector<Entry> out;
    for_each(skipped_prefixes, [&](std::string_view key, std::int64_t number) { out.emplace_back(key, number); });
    return out;
}

std::vector<Entry> VarMapping::merged(const std::vector<int>& whole,
                                      const std::vector<std::string>& skipped_prefixes) const {
    std::vector<Entry> out;
    out.reserve(count_at_most(skipped_prefixes));
    std::unordered_map<std::string, std::size_t> place;  // keys of shared stems -> their entry
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (whole[i] == 1) continue;
        const bool read_each = whole[i] == -1;
        const bool alone = alone_[i];
        for_each_entry(parts_[i], [&](const char* key, std::size_t size, std::int64_t number) {
            const std::string_view text(key, size);
            if (read_each && begins_with_any(text, skipped_prefixes)) return;
            if (alone) {
                out.emplace_back(std::string(text), number);
                return;
            }
            const auto [at, fresh] = place.try_emplace(std::string(text), out.size());
            if (fresh) out.emplace_back(at->first, number);
            else out[at->second].second = number;
        });
    }
    return out;
}

}  // namespace velt
