// The names of an encoded formula's variables, as the model checks them.
//
// When a formula is added the model counts its Tseytin auxiliaries and checks
// every other variable's reference text. A long sum has a few hundred
// thousand variables, most of them auxiliaries: one walk over the formula
// serves both, and only the names the check must read cross into Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/clause_templates.hpp"
#include "bxpr/node.hpp"

namespace velt::bridge {

// Which names the model wants back, and which it only counts.
struct NameFilter {
    std::string counted;                          // names holding it anywhere are counted
    std::vector<std::string> skipped_prefixes;    // auxiliaries: not handed back
    // The index sizes of each family. An element at constant indexes in
    // range, x(3,0), exists whatever the foralls: not handed back either.
    std::unordered_map<std::string, std::vector<std::int64_t>> families;

    bool constant_element(std::string_view name) const;
    // Whether the check must read `name`: neither an auxiliary nor a constant element.
    bool handed_back(std::string_view name) const;
};

// The names prefix + "_" + k of encoder auxiliaries, with what the filter
// decides for all of them at once where that does not depend on k.
class FreshNames {
public:
    FreshNames(std::string prefix, const NameFilter& filter);

    std::string name(std::int64_t k) const { return auxiliary_name(prefix_, k); }
    // Whether every such name holds the counted text, and whether every one
    // is skipped; unset where it depends on the digits.
    std::optional<bool> counted() const { return counted_; }
    std::optional<bool> skipped() const { return skipped_; }

private:
    std::string prefix_;
    std::optional<bool> counted_, skipped_;
};

struct SupportNames {
    std::size_t containing = 0;         // names holding the counted text
    std::vector<std::string> others;    // the names handed back, in support order

    // Takes the next name of the support.
    void take(std::string_view name, const NameFilter& filter);
    // Takes fresh.name(k): the name is formed only when it is handed back.
    void take(const FreshNames& fresh, std::int64_t k, const NameFilter& filter);
};

// Over the variables of `formula` in support order (bx::support).
SupportNames support_names(const bx::NodePtr& formula, const NameFilter& filter);

// The names among `names` that the filter hands back, in order: the
// references a formula was written with, before its encoding simplified any away.
std::vector<std::string> handed_back(const std::vector<std::string_view>& names, const NameFilter& filter);

}  // namespace velt::bridge
