// Adder encoding of pseudo-Boolean constraints (N. Een and N. Soerensson,
// "Translating Pseudo-Boolean Constraints into SAT", JSAT 2006, section 5.2).
//
// After normalisation the constraint reads L <= sum(c_i * l_i) <= U with every
// c_i > 0. Each literal goes into the bucket of every set bit of its
// coefficient; each bucket is compressed from the lowest bit up with full
// adders (three literals in, the sum bit stays in the bucket, the carry goes
// one bucket up) and a half adder for a last pair. What remains is one output
// literal per bit, which is the binary value of the sum; it is compared with
// the bounds lexicographically. Adders are encoded as equivalences, so the
// outputs are functions of the inputs: 14 clauses and 2 auxiliaries per full
// adder, about one full adder per set coefficient bit.
#include "pbct/adder.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "pbct/constraint.hpp"
#include "pbct/normalize.hpp"

namespace velt::pb {

namespace {

using uwide_t = unsigned __int128;

bool bit(wide_t value, unsigned i) { return ((static_cast<uwide_t>(value) >> i) & 1u) != 0; }

unsigned bit_length(wide_t value) {
    unsigned n = 0;
    for (uwide_t v = static_cast<uwide_t>(value); v != 0; v >>= 1) ++n;
    return n;
}

// Writes the clauses of one constraint into the caller's database and refuses
// to grow past the limit; the caller rolls a refused constraint back.
class ClauseSink {
public:
    ClauseSink(ClauseDatabase& db, std::int64_t limit) : db_(db), limit_(limit) {}

    void add(std::initializer_list<lit_t> lits) { add(lits.begin(), lits.size()); }
    void add(const std::vector<lit_t>& lits) { add(lits.data(), lits.size()); }
    void add(const lit_t* lits, std::size_t n) {
        if (count_ >= limit_)
            throw ClauseLimitError("the pseudo-Boolean constraint needs more than " + std::to_string(limit_) +
                                   " clauses (max_clauses_per_constraint); nothing was encoded");
        db_.add_clause(lits, n);
        ++count_;
    }

private:
    ClauseDatabase& db_;
    std::int64_t limit_;
    std::int64_t count_ = 0;
};

// An output bit of the adder network: a literal, or 0 for constant false.
using Bit = lit_t;
constexpr Bit kFalse = 0;

class AdderNetwork {
public:
    AdderNetwork(ClauseSink& sink, AuxVarManager& aux) : sink_(sink), aux_(aux) {}

    // The binary value of sum(terms), lowest bit first.
    std::vector<Bit> build(const std::vector<Term>& terms) {
        std::vector<std::vector<lit_t>> buckets;
        for (const Term& t : terms) {
            const unsigned width = bit_length(t.coef);
            if (buckets.size() < width) buckets.resize(width);
            for (unsigned i = 0; i < width; ++i)
                if (bit(t.coef, i)) buckets[i].push_back(t.lit);
        }
        std::vector<Bit> out;
        for (std::size_t k = 0; k < buckets.size(); ++k) {
            // The bucket is used as a queue: adder outputs join at the back, so
            // the adders of one bucket form a balanced tree.
            std::size_t head = 0;
            while (buckets[k].size() - head >= 3) {
                const lit_t x = buckets[k][head], y = buckets[k][head + 1], z = buckets[k][head + 2];
                head += 3;
                auto [sum, carry] = full_adder(x, y, z);
                buckets[k].push_back(sum);
                carry_into(buckets, k + 1, carry);
            }
            const std::size_t left = buckets[k].size() - head;
            if (left == 2) {
                auto [sum, carry] = half_adder(buckets[k][head], buckets[k][head + 1]);
                out.push_back(sum);
                carry_into(buckets, k + 1, carry);
            } else {
                out.push_back(left == 1 ? buckets[k][head] : kFalse);
            }
            std::vector<lit_t>().swap(buckets[k]);  // done with this bit
        }
        return out;
    }

private:
    static void carry_into(std::vector<std::vector<lit_t>>& buckets, std::size_t k, lit_t carry) {
        if (buckets.size() <= k) buckets.resize(k + 1);
        buckets[k].push_back(carry);
    }

    std::pair<lit_t, lit_t> full_adder(lit_t x, lit_t y, lit_t z) {
        const lit_t s = aux_.get_variable();
        const lit_t c = aux_.get_variable();
        // s <-> x ^ y ^ z: one clause per assignment of x, y, z
        sink_.add({-x, -y, -z, s});
        sink_.add({-x, y, z, s});
        sink_.add({x, -y, z, s});
        sink_.add({x, y, -z, s});
        sink_.add({x, y, z, -s});
        sink_.add({x, -y, -z, -s});
        sink_.add({-x, y, -z, -s});
        sink_.add({-x, -y, z, -s});
        // c <-> at least two of x, y, z
        sink_.add({-x, -y, c});
        sink_.add({-x, -z, c});
        sink_.add({-y, -z, c});
        sink_.add({x, y, -c});
        sink_.add({x, z, -c});
        sink_.add({y, z, -c});
        return {s, c};
    }

    std::pair<lit_t, lit_t> half_adder(lit_t x, lit_t y) {
        const lit_t s = aux_.get_variable();
        const lit_t c = aux_.get_variable();
        // s <-> x ^ y
        sink_.add({-x, -y, -s});
        sink_.add({x, y, -s});
        sink_.add({-x, y, s});
        sink_.add({x, -y, s});
        // c <-> x & y
        sink_.add({-x, -y, c});
        sink_.add({x, -c});
        sink_.add({y, -c});
        return {s, c};
    }

    ClauseSink& sink_;
    AuxVarManager& aux_;
};

// value(bits) <= bound: for every bit i where the bound has a 0, the output
// may not have a 1 there while agreeing with the bound's 1s above i.
void encode_at_most(const std::vector<Bit>& bits, wide_t bound, ClauseSink& sink) {
    std::vector<lit_t> clause;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bit(bound, static_cast<unsigned>(i)) || bits[i] == kFalse) continue;
        clause.assign(1, -bits[i]);
        bool satisfied = false;
        for (std::size_t j = i + 1; j < bits.size() && !satisfied; ++j) {
            if (!bit(bound, static_cast<unsigned>(j))) continue;
            if (bits[j] == kFalse) satisfied = true;  // ~false holds
            else clause.push_back(-bits[j]);
        }
        if (!satisfied) sink.add(clause);
    }
}

// value(bits) >= bound: the same on the complemented bits.
void encode_at_least(const std::vector<Bit>& bits, wide_t bound, ClauseSink& sink) {
    std::vector<lit_t> clause;
    const std::size_t width = std::max<std::size_t>(bits.size(), bit_length(bound));
    for (std::size_t i = 0; i < width; ++i) {
        if (!bit(bound, static_cast<unsigned>(i))) continue;
        clause.clear();
        for (std::size_t j = i; j < width; ++j) {
            const Bit b = j < bits.size() ? bits[j] : kFalse;
            if ((j == i || !bit(bound, static_cast<unsigned>(j))) && b != kFalse) clause.push_back(b);
        }
        sink.add(clause);
    }
}

std::vector<lit_t> literals_of(const std::vector<Term>& terms, bool negated) {
    std::vector<lit_t> lits;
    lits.reserve(terms.size());
    for (const Term& t : terms) lits.push_back(negated ? -t.lit : t.lit);
    return lits;
}

void encode_normalized(const NormalSum& sum, Comparator comparator, coef_t bound, ClauseSink& sink,
                       AuxVarManager& aux) {
    const bool has_upper = comparator != Comparator::GEQ;
    const bool has_lower = comparator != Comparator::LEQ;
    // Bounds on sum(terms) = original sum - offset.
    const wide_t upper = static_cast<wide_t>(bound) - sum.offset;
    const wide_t lower = upper;

    // A term heavier than the upper bound must be false.
    std::vector<Term> kept;
    std::vector<lit_t> forced_false;
    wide_t total = 0;
    for (const Term& t : sum.terms) {
        if (has_upper && t.coef > upper) {
            forced_false.push_back(-t.lit);
        } else {
            kept.push_back(t);
            total += t.coef;
        }
    }
    const bool infeasible = (has_upper && upper < 0) || (has_lower && lower > total);
    if (infeasible) {
        sink.add({});
    } else {
        for (lit_t l : forced_false) sink.add({l});
        const bool need_upper = has_upper && total > upper;
        const bool need_lower = has_lower && lower > 0;
        // Cheap special cases first: "not all of them" and "at least one".
        const bool upper_is_not_all = need_upper && [&] {
            for (const Term& t : kept)
                if (total - t.coef > upper) return false;
            return true;
        }();
        const bool lower_is_some = need_lower && [&] {
            for (const Term& t : kept)
                if (t.coef < lower) return false;
            return true;
        }();
        if (upper_is_not_all) sink.add(literals_of(kept, true));
        if (lower_is_some) sink.add(literals_of(kept, false));
        const bool need_adder = (need_upper && !upper_is_not_all) || (need_lower && !lower_is_some);
        if (need_adder) {
            AdderNetwork network(sink, aux);
            const std::vector<Bit> bits = network.build(kept);
            if (need_upper && !upper_is_not_all) encode_at_most(bits, upper, sink);
            if (need_lower && !lower_is_some) encode_at_least(bits, lower, sink);
        }
    }
}

}  // namespace

void encode_adder(const PBConstraint& constraint, const PBConfig& config, ClauseDatabase& db,
                  AuxVarManager& aux) {
    const NormalSum sum = normalize(constraint.literals);
    const std::size_t clauses_before = db.size();
    const AuxVarManager aux_before = aux;
    ClauseSink sink(db, config.max_clauses_per_constraint);
    try {
        encode_normalized(sum, constraint.comparator, constraint.bound, sink, aux);
    } catch (...) {
        // All or nothing: no clause and no drawn number of a refused constraint stays.
        db.truncate(clauses_before);
        aux = aux_before;
        throw;
    }
}

void PB2CNF::encode(const PBConstraint& constraint, ClauseDatabase& db, AuxVarManager& aux) const {
    switch (config_.pb_encoder) {
        case EncoderType::ADDER:
            encode_adder(constraint, config_, db, aux);
            return;
    }
    throw std::invalid_argument("unknown pseudo-Boolean encoder");
}

}  // namespace velt::pb
