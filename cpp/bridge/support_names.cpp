// Support names of an encoded formula (see support_names.hpp).
#include "bridge/support_names.hpp"

#include "bxpr/expr.hpp"

namespace velt::bridge {

void SupportNames::take(std::string_view name, const std::string& counted,
                        const std::vector<std::string>& skipped_prefixes) {
    if (name.find(counted) != std::string_view::npos) ++containing;
    for (const std::string& prefix : skipped_prefixes)
        if (name.substr(0, prefix.size()) == prefix) return;
    others.emplace_back(name);
}

SupportNames support_names(const bx::NodePtr& formula, const std::string& counted,
                           const std::vector<std::string>& skipped_prefixes) {
    SupportNames out;
    for (const auto& variable : bx::support(formula)) out.take(variable->name(), counted, skipped_prefixes);
    return out;
}

}  // namespace velt::bridge
