// The adder encoding of pseudo-Boolean constraints into clauses.
#pragma once

#include <stdexcept>
#include <string>

#include "pbct/clause_database.hpp"
#include "pbct/constraint.hpp"

namespace velt::pb {

// Raised when a constraint would need more clauses than the configuration
// allows; nothing is added to the database then.
class ClauseLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Adds the clauses of `constraint` to `db`, drawing every auxiliary variable
// from `aux`. A constraint that always holds adds nothing; one that can never
// hold adds one empty clause.
void encode_adder(const PBConstraint& constraint, const PBConfig& config, ClauseDatabase& db,
                  AuxVarManager& aux);

// The encoder front: picks the encoding named by the configuration.
class PB2CNF {
public:
    explicit PB2CNF(const PBConfig& config) : config_(config) {}
    void encode(const PBConstraint& constraint, ClauseDatabase& db, AuxVarManager& aux) const;
    const PBConfig& config() const { return config_; }

private:
    PBConfig config_;
};

}  // namespace velt::pb
