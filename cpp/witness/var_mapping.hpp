// The name-to-number mapping of a built formula: which variable number each
// named variable (and each named auxiliary) received.
//
// It is kept as the parts it is merged from -- plain entries, a declared
// family's numbering, a dump's auxiliary blocks -- and its entries are formed
// only when something walks it: a model of millions of declared names hands
// over a few records instead of millions of texts, and the witness
// interpreter forms only the names it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dump/aux_blocks.hpp"
#include "names/family_names.hpp"

namespace velt {

class VarMapping {
public:
    using Entry = std::pair<std::string, std::int64_t>;
    // Plain entries (with distinct keys), a family's display names, or the
    // auxiliary blocks of a dump.
    using Part = std::variant<std::vector<Entry>, names::FamilyNames, dump::AuxBlocks>;

    // The mapping of one part of plain entries with distinct keys.
    void set_var_map(std::vector<Entry> entries);

    // The parts merged in order as dictionary updates: a key keeps the place
    // of its first entry and takes the number of its last. Refuses a merged
    // number below 1; numbers need not be distinct.
    void set_parts(std::vector<Part> parts);

    bool empty() const;

    // Calls f(key, number) for every merged entry in order, leaving out every
    // key that begins with one of `skipped_prefixes`.
    void for_each(const std::vector<std::string>& skipped_prefixes,
                  const std::function<void(std::string_view, std::int64_t)>& f) const;
    // How many entries for_each calls f for at most.
    std::size_t count_at_most(const std::vector<std::string>& skipped_prefixes) const;
    // The same entries, formed.
    std::vector<Entry> entries(const std::vector<std::string>& skipped_prefixes = {}) const;

private:
    // The entries merged through a look-up of every key of a shared stem;
    // `whole` tells per part what `skipped_prefixes` leave of it.
    std::vector<Entry> merged(const std::vector<int>& whole, const std::vector<std::string>& skipped_prefixes) const;

    std::vector<Part> parts_;
    // Per part: no other part can hold one of its keys, and its own keys are
    // distinct, so its entries need no look-up when merged.
    std::vector<bool> alone_;
};

}  // namespace velt
