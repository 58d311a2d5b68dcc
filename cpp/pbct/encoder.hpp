// The encoder front: what every encoding of a pseudo-Boolean constraint
// shares. It normalises the constraint, settles whatever needs no encoding
// (bounds that always or never hold, terms the bounds force true or false,
// single clauses), hands the rest to the encoding the configuration names,
// holds the clause limit and takes a refused constraint back whole.
//
// An encoding is one function from a BoundedSum to clauses; adding one is a
// new file, a value of EncoderType and a line in the dispatcher.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/int128.hpp"
#include "pbct/clause_database.hpp"
#include "pbct/constraint.hpp"
#include "pbct/normalize.hpp"

namespace velt::pb {

// Raised when a constraint would need more clauses than the configuration
// allows; nothing is added to the database then.
class ClauseLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the clauses of one constraint into the caller's database and refuses
// to grow past the limit; the front rolls a refused constraint back.
class ClauseSink {
public:
    ClauseSink(ClauseDatabase& db, std::int64_t limit) : db_(db), limit_(limit) {}

    void add(std::initializer_list<lit_t> lits) { add(lits.begin(), lits.size()); }
    void add(const std::vector<lit_t>& lits) { add(lits.data(), lits.size()); }
    void add(const lit_t* lits, std::size_t n);

private:
    ClauseDatabase& db_;
    std::int64_t limit_;
    std::int64_t count_ = 0;
};

// What an encoding receives: lower <= sum(terms) <= upper, every coefficient
// positive, each bound given only where it cuts (0 < lower, upper < sum of
// the coefficients), and both only for an equality (lower == upper).
struct BoundedSum {
    std::vector<Term> terms;
    std::optional<i128> lower;
    std::optional<i128> upper;
};

using Encoding = void (*)(const BoundedSum& sum, ClauseSink& sink, AuxVarManager& aux);

// Picks the encoding named by the configuration.
class PB2CNF {
public:
    explicit PB2CNF(const PBConfig& config) : config_(config) {}

    // Adds the clauses of `constraint` to `db`, drawing every auxiliary
    // variable from `aux`. A constraint that always holds adds nothing; one
    // that can never hold adds one empty clause. On any error, the clause
    // limit included, `db` and `aux` are left as they were.
    void encode(const PBConstraint& constraint, ClauseDatabase& db, AuxVarManager& aux) const;

    const PBConfig& config() const { return config_; }

private:
    PBConfig config_;
};

}  // namespace velt::pb
