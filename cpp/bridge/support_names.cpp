// Support names of an encoded formula (see support_names.hpp).
#include "bridge/support_names.hpp"

#include <string_view>

#include "bxpr/expr.hpp"

namespace velt::bridge {

SupportNames support_names(const bx::NodePtr& formula, const std::string& counted,
                           const std::vector<std::string>& skipped_prefixes) {
    SupportNames out;
    for (const auto& variable : bx::support(formula)) {
        const std::string_view name = variable->name();
        if (name.find(counted) != std::string_view::npos) ++out.containing;
        bool skipped = false;
        for (const std::string& prefix : skipped_prefixes)
            if (name.substr(0, prefix.size()) == prefix) {
                skipped = true;
                break;
            }
        if (!skipped) out.others.emplace_back(name);
    }
    return out;
}

}  // namespace velt::bridge
