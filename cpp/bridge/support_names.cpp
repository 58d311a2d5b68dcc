// Support names of an encoded formula (see support_names.hpp).
#include "bridge/support_names.hpp"

#include "bxpr/expr.hpp"

namespace velt::bridge {

bool NameFilter::constant_element(std::string_view name) const {
    const std::size_t open = name.find('(');
    if (open == std::string_view::npos || name.back() != ')') return false;
    const auto family = families.find(std::string(name.substr(0, open)));
    if (family == families.end()) return false;
    const std::vector<std::int64_t>& sizes = family->second;
    std::string_view items = name.substr(open + 1, name.size() - open - 2);
    std::size_t k = 0;
    while (true) {
        const std::size_t comma = items.find(',');
        const std::string_view item = items.substr(0, comma);
        // plain decimal digits as the host reads an integer constant: no
        // sign, space or leading zero; anything else goes to the full check
        if (item.empty() || item.size() > 18 || (item[0] == '0' && item.size() > 1)) return false;
        std::int64_t value = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (k == sizes.size() || value >= sizes[k]) return false;
        ++k;
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
    }
    return k == sizes.size();
}

void SupportNames::take(std::string_view name, const NameFilter& filter) {
    if (name.find(filter.counted) != std::string_view::npos) ++containing;
    for (const std::string& prefix : filter.skipped_prefixes)
        if (name.substr(0, prefix.size()) == prefix) return;
    if (filter.constant_element(name)) return;
    others.emplace_back(name);
}

SupportNames support_names(const bx::NodePtr& formula, const NameFilter& filter) {
    SupportNames out;
    for (const auto& variable : bx::support(formula)) out.take(variable->name(), filter);
    return out;
}

}  // namespace velt::bridge
