// The name-to-number mapping of a built formula: which variable number each
// named variable (and each named auxiliary) received.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velt {

class VarMapping {
public:
    using Entry = std::pair<std::string, std::int64_t>;

    // Refuses a number below 1; names are unique by construction of the
    // caller's dictionary, numbers need not be.
    void set_var_map(std::vector<Entry> entries);
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;  // in the order given
};

}  // namespace velt
