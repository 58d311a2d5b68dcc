// Support names of an encoded formula (see support_names.hpp).
#include "bridge/support_names.hpp"

#include <algorithm>

#include "bxpr/expr.hpp"
#include "dump/index_program.hpp"

namespace velt::bridge {

bool NameFilter::constant_element(std::string_view name) const {
    // plain decimal constants as the host reads them: no sign, space or
    // leading zero; anything else goes to the full check
    std::string_view family_name;
    std::vector<std::int64_t> indexes;
    if (!dump::constant_reference(name, family_name, indexes)) return false;
    const auto family = families.find(std::string(family_name));
    if (family == families.end()) return false;
    const std::vector<std::int64_t>& sizes = family->second;
    if (indexes.size() != sizes.size()) return false;
    for (std::size_t k = 0; k < sizes.size(); ++k)
        if (indexes[k] >= sizes[k]) return false;
    return true;
}

bool NameFilter::handed_back(std::string_view name) const {
    for (const std::string& prefix : skipped_prefixes)
        if (name.substr(0, prefix.size()) == prefix) return false;
    return !constant_element(name);
}

void SupportNames::take(std::string_view name, const NameFilter& filter) {
    if (name.find(filter.counted) != std::string_view::npos) ++containing;
    if (filter.handed_back(name)) others.emplace_back(name);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FreshNames::FreshNames(std::string prefix, const NameFilter& filter) : prefix_(std::move(prefix)) {
    // A name is `fixed` followed by decimal digits. A text found in it either
    // lies in `fixed` or ends in the digits, which only a text ending in a
    // digit can. Such a name ends in a digit, never in ")": no element.
    const std::string fixed = prefix_ + "_";
    const std::string& counted = filter.counted;
    if (counted.empty() || fixed.find(counted) != std::string::npos) counted_ = true;
    else if (!is_digit(counted.back())) counted_ = false;
    // A skipped prefix no longer than `fixed` decides by `fixed` alone; a
    // longer one that starts with `fixed` and goes on in digits depends on k.
    skipped_ = false;
    for (const std::string& p : filter.skipped_prefixes) {
        if (p.size() <= fixed.size()) {
            if (fixed.compare(0, p.size(), p) == 0) {
                skipped_ = true;
                break;
            }
        } else if (p.compare(0, fixed.size(), fixed) == 0 &&
                   std::all_of(p.begin() + static_cast<std::ptrdiff_t>(fixed.size()), p.end(), is_digit)) {
            skipped_.reset();
        }
    }
}

void SupportNames::take(const FreshNames& fresh, std::int64_t k, const NameFilter& filter) {
    if (!fresh.counted() || !fresh.skipped()) {
        take(fresh.name(k), filter);
        return;
    }
    if (*fresh.counted()) ++containing;
    if (!*fresh.skipped()) others.push_back(fresh.name(k));
}

std::vector<std::string> handed_back(const std::vector<std::string_view>& names, const NameFilter& filter) {
    std::vector<std::string> out;
    for (std::string_view name : names)
        if (filter.handed_back(name)) out.emplace_back(name);
    return out;
}

SupportNames support_names(const bx::NodePtr& formula, const NameFilter& filter) {
    SupportNames out;
    for (const auto& variable : bx::support(formula)) out.take(variable->name(), filter);
    return out;
}

}  // namespace velt::bridge
