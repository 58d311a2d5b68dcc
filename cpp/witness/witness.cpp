// Witness interpretation: from a solver's signed literals back to named
// values. The tables are sorted by number so that a model of millions of
// literals is read in one pass plus a binary search per literal, and one
// number may carry several names.
#include <algorithm>
#include <cassert>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "witness/var_mapping.hpp"
#include "witness/witness_interpreter.hpp"

namespace velt {

namespace {

using Table = std::vector<std::pair<std::int64_t, std::size_t>>;

// Sorts the table by number, ties in mapping order (the second member). The
// numbers of a model are dense -- every declared name and auxiliary has one
// from 1 up -- so two counting passes do it; sparse numbers are compared.
void sort_by_number(Table& table) {
    std::int64_t high = 0;
    for (const auto& entry : table) high = std::max(high, entry.first);
    if (table.size() < 2 || static_cast<std::uint64_t>(high) / 4 > table.size()) {
        std::sort(table.begin(), table.end());
        return;
    }
    // where each number's entries begin in the sorted table
    std::vector<std::size_t> start(static_cast<std::size_t>(high) + 2, 0);
    for (const auto& entry : table) ++start[static_cast<std::size_t>(entry.first) + 1];
    for (std::size_t n = 1; n < start.size(); ++n) start[n] += start[n - 1];
    Table sorted(table.size());
    for (const auto& entry : table) sorted[start[static_cast<std::size_t>(entry.first)]++] = entry;
    table.swap(sorted);
}

}  // namespace

bool WitnessInterpreter::build_mapping_tables(bool skip_auxiliary) {
    built_ = false;
    by_number_.clear();
    name_text_.clear();
    name_ends_.clear();
    if (!mapping_ || mapping_->empty()) return false;
    // only the names the tables keep are formed
    const std::vector<std::string> skipped = skip_auxiliary ? prefixes_ : std::vector<std::string>{};
    const std::size_t most = mapping_->count_at_most(skipped);
    by_number_.reserve(most);
    name_ends_.reserve(most);
    mapping_->for_each(skipped, [&](std::string_view name, std::int64_t number) {
        assert(number >= 1 && "the mapping refuses numbers below 1");
        by_number_.emplace_back(number, name_ends_.size());
        name_text_ += name;
        name_ends_.push_back(name_text_.size());
    });
    sort_by_number(by_number_);
    assert(by_number_.size() == name_ends_.size());
    built_ = true;
    return true;
}

std::vector<std::pair<std::string, bool>> WitnessInterpreter::interpret(
    const std::vector<std::int64_t>& model) const {
    if (!built_) throw std::invalid_argument("the mapping tables are not built; call build_mapping_tables first");
    // value per table entry: -1 unassigned, 0 false, 1 true
    std::vector<signed char> value(name_ends_.size(), -1);
    for (std::int64_t lit : model) {
        if (lit == 0) continue;
        if (lit == std::numeric_limits<std::int64_t>::min())
            throw std::overflow_error("literal " + std::to_string(lit) + " is outside the 64-bit range");
        const std::int64_t number = lit < 0 ? -lit : lit;
        const signed char v = lit > 0 ? 1 : 0;
        auto it = std::lower_bound(by_number_.begin(), by_number_.end(), number,
                                   [](const auto& entry, std::int64_t n) { return entry.first < n; });
        for (; it != by_number_.end() && it->first == number; ++it) {
            assert(it->second < value.size() && "table entries point into the names");
            signed char& slot = value[it->second];
            if (slot != -1 && slot != v)
                throw std::invalid_argument("the model assigns variable " + std::to_string(number) +
                                            " both true and false");
            slot = v;
        }
    }
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(name_ends_.size());
    for (std::size_t i = 0; i < name_ends_.size(); ++i)
        if (value[i] != -1) out.emplace_back(std::string(name(i)), value[i] == 1);
    return out;
}

}  // namespace velt
