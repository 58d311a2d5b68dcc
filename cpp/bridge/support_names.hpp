// The names of an encoded formula's variables, as the model checks them.
//
// When a formula is added the model counts its Tseytin auxiliaries and checks
// every other variable's reference text. A long sum has a few hundred
// thousand variables, most of them auxiliaries: one walk over the formula
// serves both, and only the names the check reads cross into Python.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bxpr/node.hpp"

namespace velt::bridge {

struct SupportNames {
    std::size_t containing = 0;         // names holding the counted text anywhere
    std::vector<std::string> others;    // names starting with none of the skipped prefixes, in support order

    // Takes the next name of the support.
    void take(std::string_view name, const std::string& counted, const std::vector<std::string>& skipped_prefixes);
};

// Over the variables of `formula` in support order (bx::support).
SupportNames support_names(const bx::NodePtr& formula, const std::string& counted,
                           const std::vector<std::string>& skipped_prefixes);

}  // namespace velt::bridge
