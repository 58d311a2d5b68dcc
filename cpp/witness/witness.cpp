// Variable mapping and witness interpretation: from a solver's signed
// literals back to named values. The tables are sorted by number so that a
// model of millions of literals is read in one pass plus a binary search per
// literal, and one number may carry several names.
#include <algorithm>
#include <cassert>
#include <limits>
#include <stdexcept>
#include <string>

#include "witness/var_mapping.hpp"
#include "witness/witness_interpreter.hpp"

namespace velt {

void VarMapping::set_var_map(std::vector<Entry> entries) {
    for (const Entry& e : entries)
        if (e.second < 1)
            throw std::invalid_argument("variable '" + e.first + "' has the number " + std::to_string(e.second) +
                                        "; variable numbers start at 1");
    entries_ = std::move(entries);
}

bool WitnessInterpreter::is_auxiliary(const std::string& name) const {
    for (const std::string& p : prefixes_)
        if (name.compare(0, p.size(), p) == 0) return true;
    return false;
}

bool WitnessInterpreter::build_mapping_tables(bool skip_auxiliary) {
    built_ = false;
    by_number_.clear();
    names_.clear();
    if (!mapping_ || mapping_->entries().empty()) return false;
    for (const auto& [name, number] : mapping_->entries()) {
        if (skip_auxiliary && is_auxiliary(name)) continue;
        assert(number >= 1 && "set_var_map refuses numbers below 1");
        by_number_.emplace_back(number, names_.size());
        names_.push_back(name);
    }
    std::stable_sort(by_number_.begin(), by_number_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    assert(by_number_.size() == names_.size());
    built_ = true;
    return true;
}

std::vector<std::pair<std::string, bool>> WitnessInterpreter::interpret(
    const std::vector<std::int64_t>& model) const {
    if (!built_) throw std::invalid_argument("the mapping tables are not built; call build_mapping_tables first");
    // value per table entry: -1 unassigned, 0 false, 1 true
    std::vector<signed char> value(names_.size(), -1);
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
    out.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (value[i] != -1) out.emplace_back(names_[i], value[i] == 1);
    return out;
}

}  // namespace velt
