// The encoder front (see encoder.hpp). Normalisation follows Een and
// Soerensson, "Translating Pseudo-Boolean Constraints into SAT", JSAT 2006,
// section 4; what is left after the cheap cases goes to the encoding.
#include "pbct/encoder.hpp"

#include <string>
#include <utility>

#include "pbct/adder.hpp"

namespace velt::pb {

void ClauseSink::add(const lit_t* lits, std::size_t n) {
    if (count_ >= limit_)
        throw ClauseLimitError("the pseudo-Boolean constraint needs more than " + std::to_string(limit_) +
                               " clauses (max_clauses_per_constraint); nothing was encoded");
    db_.add_clause(lits, n);
    ++count_;
}

namespace {

Encoding encoding_of(EncoderType type) {
    switch (type) {
        case EncoderType::ADDER: return encode_adder;
    }
    throw std::invalid_argument("unknown pseudo-Boolean encoder");
}

std::vector<lit_t> literals_of(const std::vector<Term>& terms, bool negated) {
    std::vector<lit_t> lits;
    lits.reserve(terms.size());
    for (const Term& t : terms) lits.push_back(negated ? -t.lit : t.lit);
    return lits;
}

void encode_normalized(const NormalSum& sum, Comparator comparator, coef_t bound, ClauseSink& sink,
                       AuxVarManager& aux, Encoding encoding) {
    const bool has_upper = comparator != Comparator::GEQ;
    const bool has_lower = comparator != Comparator::LEQ;
    // The bound on sum(terms) = original sum - offset.
    const i128 target = static_cast<i128>(bound) - sum.offset;
    i128 all_terms = 0;
    for (const Term& t : sum.terms) all_terms += t.coef;

    // A term heavier than the upper bound must be false; a term without which
    // the others cannot reach the lower bound must be true.
    BoundedSum rest;
    std::vector<lit_t> forced;
    i128 forced_true = 0;
    i128 total = 0;  // of the rest
    for (const Term& t : sum.terms) {
        if (has_upper && t.coef > target) {
            forced.push_back(-t.lit);
        } else if (has_lower && all_terms - t.coef < target) {
            forced.push_back(t.lit);
            forced_true += t.coef;
        } else {
            rest.terms.push_back(t);
            total += t.coef;
        }
    }
    // Bounds on the sum of the rest.
    const i128 upper = target - forced_true;
    const i128 lower = upper;
    if ((has_upper && upper < 0) || (has_lower && lower > total)) {
        sink.add({});
        return;
    }
    for (lit_t l : forced) sink.add({l});
    const bool need_upper = has_upper && total > upper;
    const bool need_lower = has_lower && lower > 0;
    // Cheap special cases first: "not all of them" and "at least one".
    const bool upper_is_not_all = need_upper && [&] {
        for (const Term& t : rest.terms)
            if (total - t.coef > upper) return false;
        return true;
    }();
    const bool lower_is_some = need_lower && [&] {
        for (const Term& t : rest.terms)
            if (t.coef < lower) return false;
        return true;
    }();
    if (upper_is_not_all) sink.add(literals_of(rest.terms, true));
    if (lower_is_some) sink.add(literals_of(rest.terms, false));
    if (need_upper && !upper_is_not_all) rest.upper = upper;
    if (need_lower && !lower_is_some) rest.lower = lower;
    if (rest.upper || rest.lower) encoding(rest, sink, aux);
}

}  // namespace

void PB2CNF::encode(const PBConstraint& constraint, ClauseDatabase& db, AuxVarManager& aux) const {
    const Encoding encoding = encoding_of(config_.pb_encoder);
    const NormalSum sum = normalize(constraint.literals);
    const ClauseDatabase::Mark before = db.mark();
    const AuxVarManager aux_before = aux;
    ClauseSink sink(db, config_.max_clauses_per_constraint);
    try {
        encode_normalized(sum, constraint.comparator, constraint.bound, sink, aux, encoding);
    } catch (...) {
        // All or nothing: no clause and no drawn number of a refused constraint stays.
        db.truncate(before);
        aux = aux_before;
        throw;
    }
}

}  // namespace velt::pb
