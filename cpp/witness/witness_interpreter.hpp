// Reads a solver's model back by variable name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "witness/var_mapping.hpp"

namespace velt {

class WitnessInterpreter {
public:
    void set_var_mapping(std::shared_ptr<const VarMapping> mapping) { mapping_ = std::move(mapping); built_ = false; }
    const std::shared_ptr<const VarMapping>& var_mapping() const { return mapping_; }

    // Names that begin with one of these prefixes are auxiliaries: the
    // prefixes "_bxpr_aux" and "_pbct_aux" skip every dump's auxiliaries
    // without forming their names.
    void set_auxiliary_vars(std::vector<std::string> prefixes) { prefixes_ = std::move(prefixes); built_ = false; }
    const std::vector<std::string>& auxiliary_vars() const { return prefixes_; }

    // Builds the lookup tables from the mapping; with `skip_auxiliary` the
    // auxiliaries are left out of them. False when there is no mapping or it
    // is empty, true once the tables are built.
    bool build_mapping_tables(bool skip_auxiliary);
    bool tables_built() const { return built_; }

    // Values of a model given as signed literals (n true, -n false; 0 is
    // ignored, so a DIMACS "v" line may be passed with its final 0). Every
    // name of the tables whose number the model assigns gets that value, in
    // the mapping's order: two names of one number both get it. Refuses a
    // model that assigns a number both ways.
    std::vector<std::pair<std::string, bool>> interpret(const std::vector<std::int64_t>& model) const;

private:
    // The i-th name of the tables, in mapping order.
    std::string_view name(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : name_ends_[i - 1];
        return std::string_view(name_text_).substr(begin, name_ends_[i] - begin);
    }

    std::shared_ptr<const VarMapping> mapping_;
    std::vector<std::string> prefixes_;
    bool built_ = false;

    // Table entries sorted by number, ties in mapping order: (number, name).
    std::vector<std::pair<std::int64_t, std::size_t>> by_number_;
    // The table's names in mapping order, one after another: a few bytes per
    // name where a string each would take 32.
    std::string name_text_;
    std::vector<std::size_t> name_ends_;
};

}  // namespace velt
