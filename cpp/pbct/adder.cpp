// Adder encoding of pseudo-Boolean constraints (N. Een and N. Soerensson,
// "Translating Pseudo-Boolean Constraints into SAT", JSAT 2006, section 5.2).
//
// The front hands over sum(c_i * l_i) <= U or == U with every c_i > 0 (a
// lower bound alone is turned into an upper bound on the negated literals).
// Each literal goes into the bucket of every set bit of its coefficient; each
// bucket is compressed from the lowest bit up with full adders (the top three
// items of the bucket in, the sum bit back on top, the carry one bucket up)
// and a half adder for a last pair. What remains is one output literal per
// bit, which is the binary value of the sum; it is compared with the bound
// lexicographically. Adders are encoded as equivalences, so the outputs are
// functions of the inputs: 14 clauses and 2 auxiliaries per full adder, about
// one full adder per set coefficient bit.
//
// The bound is known before the network is built, so an output bit that it
// fixes (above U's length, or any bit of an equality) gets no auxiliary: its
// definition is written with the constant put in, and where the bit's last
// two items would meet in a half adder, one is the other or its negation.
// Above the bound's length every carry is 0, not only the bit. An output bit
// that no comparison clause reads (U's bits below its lowest 0) is not
// defined at all.
#include "pbct/adder.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace velt::pb {

namespace {

bool bit(i128 value, std::size_t i) { return i < 128 && ((static_cast<u128>(value) >> i) & 1u) != 0; }

unsigned bit_length(i128 value) {
    unsigned n = 0;
    for (u128 v = static_cast<u128>(value); v != 0; v >>= 1) ++n;
    return n;
}

// What the comparison with the bound needs of one output bit of the network.
enum class Need : std::uint8_t {
    Literal,  // a literal that the comparison's clauses read
    Unread,   // no clause reads it, so none defines it
    Zero,     // the bound fixes it
    One,
};

// The needs of every output bit. An upper bound U reads the bits from its
// lowest 0 up (below it U's bits are all 1, and no clause looks there) and
// fixes every bit above its length to 0; an equality fixes every bit.
class Needs {
public:
    Needs(i128 bound, bool exact) : bound_(bound), exact_(exact), top_(bit_length(bound)) {
        while (bit(bound, lowest_zero_)) ++lowest_zero_;
    }

    // The bound is below 2^k, so every item of bucket k must be 0, not only
    // their sum bit: no carry into it needs an auxiliary.
    bool beyond(std::size_t k) const { return k >= top_; }

    Need operator()(std::size_t k) const {
        if (exact_) return bit(bound_, k) ? Need::One : Need::Zero;
        if (k >= top_) return Need::Zero;
        return k >= lowest_zero_ ? Need::Literal : Need::Unread;
    }

private:
    i128 bound_;
    bool exact_;
    std::size_t top_;
    std::size_t lowest_zero_ = 0;
};

// The clauses that hold the sum to the bound: the comparison's, and those of
// output bits the bound fixes. They are a handful per bit and are written
// last, each literal once and without a clause that another one implies (a
// subset of its literals): a term in several bits of the sum is several
// output bits, and two adders over the same pair of terms can fix the same
// clause.
class BoundClauses {
public:
    void add(std::initializer_list<lit_t> lits) { add(lits.begin(), lits.size()); }
    void add(const lit_t* lits, std::size_t n) {
        std::vector<lit_t> clause;
        for (std::size_t i = 0; i < n; ++i)
            if (std::find(clause.begin(), clause.end(), lits[i]) == clause.end()) clause.push_back(lits[i]);
        clauses_.push_back(std::move(clause));
    }

    void write(ClauseSink& sink) const {
        for (std::size_t a = 0; a < clauses_.size(); ++a) {
            bool implied = false;
            for (std::size_t b = 0; b < clauses_.size() && !implied; ++b)
                implied = b != a && subset(clauses_[b], clauses_[a]) &&
                          (clauses_[b].size() < clauses_[a].size() || b < a);
            if (!implied) sink.add(clauses_[a]);
        }
    }

private:
    static bool subset(const std::vector<lit_t>& small, const std::vector<lit_t>& large) {
        if (small.size() > large.size()) return false;
        for (lit_t l : small)
            if (std::find(large.begin(), large.end(), l) == large.end()) return false;
        return true;
    }

    std::vector<std::vector<lit_t>> clauses_;
};

// An output bit of the adder network: a literal, or 0 where the bit is
// constant false, fixed by the bound or read by no clause.
using Bit = lit_t;
constexpr Bit kFalse = 0;

class AdderNetwork {
public:
    AdderNetwork(ClauseSink& sink, AuxVarManager& aux, const Needs& needs, BoundClauses& fixed)
        : sink_(sink), aux_(aux), needs_(needs), fixed_(fixed) {}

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
            // Two or more items make carries; the next bucket is there first,
            // so that no carry moves this one.
            if (buckets[k].size() >= 2 && buckets.size() == k + 1) buckets.resize(k + 2);
            out.push_back(compress(buckets, k));
            std::vector<lit_t>().swap(buckets[k]);  // done with this bit
        }
        return out;
    }

private:
    // An adder output: a fresh auxiliary where a clause reads it, else the
    // constant the bound gives it, or nothing at all.
    struct Output {
        Need need;
        lit_t lit;
    };

    // Adds the items of bucket k up to one output bit, carrying into bucket
    // k + 1. The bucket is used as a stack: the last three items go into a
    // full adder and its sum goes back on top, so the adders of one bucket
    // form a chain. Each sum in the chain is a partial sum of the bucket,
    // which a solver propagates as soon as the items below it are set; a
    // balanced tree of adders hides them behind its upper levels.
    Bit compress(std::vector<std::vector<lit_t>>& buckets, std::size_t k) {
        std::vector<lit_t>& bucket = buckets[k];
        const Need need = needs_(k);
        const bool fixed = need == Need::Zero || need == Need::One;
        if (bucket.empty()) {
            if (need == Need::One) fixed_.add({});  // the bit is always 0
            return kFalse;
        }
        if (bucket.size() == 1) return settle(bucket[0], need);
        std::vector<lit_t>& next = buckets[k + 1];
        // Two or three items give one adder; if the next bucket holds no
        // input, that adder's carry is the output bit k + 1.
        const bool carry_is_output = bucket.size() <= 3 && next.empty();
        const Need carry_need = carry_is_output || needs_.beyond(k + 1) ? needs_(k + 1) : Need::Literal;
        while (bucket.size() >= 3) {
            if (fixed && bucket.size() == 4) return meet_last_four(buckets, k, need, carry_need);
            const std::size_t count = bucket.size();
            const lit_t x = bucket[count - 1], y = bucket[count - 2], z = bucket[count - 3];
            bucket.resize(count - 3);
            const bool last = count == 3;  // its sum is the output bit k
            auto [sum, carry] = full_adder(x, y, z, output(last ? need : Need::Literal), carry_need);
            bucket.push_back(sum);
            carry_out(next, carry, carry_need);
        }
        if (bucket.size() == 1) return settle(bucket[0], need);
        if (fixed) return meet_last_two(buckets, k, need);
        auto [sum, carry] = half_adder(bucket[0], bucket[1], need, carry_need);
        carry_out(next, carry, carry_need);
        return sum;
    }

    // The last four items of a bit that the bound fixes: a full adder's sum
    // and the item r left beside it make the bit, so the sum is r or ~r; it
    // needs no auxiliary and no half adder follows. r + ~r carries nothing,
    // r + r carries r.
    Bit meet_last_four(std::vector<std::vector<lit_t>>& buckets, std::size_t k, Need need, Need carry_need) {
        std::vector<lit_t>& bucket = buckets[k];
        const bool one = need == Need::One;
        if (!one) {
            // r is carried: keep below the item that meets its twin in the
            // most buckets in a row (see meet_last_two).
            std::size_t best = 0, best_run = twin_run(buckets, k + 1, bucket[0]);
            for (std::size_t i = 1; i < 4; ++i) {
                const std::size_t run = twin_run(buckets, k + 1, bucket[i]);
                if (run > best_run) best = i, best_run = run;
            }
            std::swap(bucket[0], bucket[best]);
        }
        const lit_t r = bucket[0];
        const lit_t carry = full_adder(bucket[3], bucket[2], bucket[1], Output{Need::Literal, one ? -r : r}, carry_need).second;
        carry_out(buckets[k + 1], carry, carry_need);
        if (!one) carry_item(buckets, k + 1, r);
        return kFalse;
    }

    // The last two items of a bit that the bound fixes: for 1 they differ and
    // never carry, for 0 they are equal and carry one of them. That is the
    // one that meets its twin in more buckets in a row, since each such
    // meeting takes an item out of a bucket (p + p = 2p goes one bucket up);
    // on a tie p, which lies lower and so is more often an input.
    Bit meet_last_two(std::vector<std::vector<lit_t>>& buckets, std::size_t k, Need need) {
        lit_t p = buckets[k][0], q = buckets[k][1];
        if (need == Need::One) {
            fixed_.add({p, q});
            fixed_.add({-p, -q});
        } else {
            fixed_.add({-p, q});
            fixed_.add({p, -q});
            if (twin_run(buckets, k + 1, q) > twin_run(buckets, k + 1, p)) std::swap(p, q);
            carry_item(buckets, k + 1, p);
        }
        return kFalse;
    }

    // An adder's carry joins the next bucket, unless the bound fixes it to 0
    // or nothing reads it. A carry fixed to 1 is the next bit alone, settled
    // already: it joins as kFalse, so that the bit is not taken for empty.
    static void carry_out(std::vector<lit_t>& next, lit_t carry, Need need) {
        if (need == Need::Literal || need == Need::One) next.push_back(carry);
    }

    // Puts an item that is carried as it is into bucket j. Where the bucket
    // holds it already (a term with two neighbouring bits set), p + p = 2p
    // goes one bucket up instead, so that no adder sees an item twice.
    static void carry_item(std::vector<std::vector<lit_t>>& buckets, std::size_t j, lit_t item) {
        for (;; ++j) {
            if (buckets.size() <= j) buckets.resize(j + 1);
            std::vector<lit_t>& bucket = buckets[j];
            const auto twin = std::find(bucket.begin(), bucket.end(), item);
            if (twin == bucket.end()) {
                bucket.push_back(item);
                return;
            }
            bucket.erase(twin);
        }
    }

    // In how many buckets in a row from j an item carried into j would meet
    // its twin (see carry_item).
    static std::size_t twin_run(const std::vector<std::vector<lit_t>>& buckets, std::size_t j, lit_t item) {
        std::size_t run = 0;
        for (; j < buckets.size(); ++j, ++run)
            if (std::find(buckets[j].begin(), buckets[j].end(), item) == buckets[j].end()) break;
        return run;
    }

    Output output(Need need) { return {need, need == Need::Literal ? aux_.get_variable() : kFalse}; }

    // One defining clause: `inputs` or the output (its negation if not
    // `positive`). A fixed output that makes the clause true leaves it out;
    // one that makes its literal false leaves the inputs alone.
    void define(std::initializer_list<lit_t> inputs, const Output& o, bool positive) {
        lit_t clause[4];
        std::size_t n = 0;
        for (lit_t l : inputs) clause[n++] = l;
        switch (o.need) {
            case Need::Literal:
                clause[n++] = positive ? o.lit : -o.lit;
                sink_.add(clause, n);
                return;
            case Need::Unread: return;
            case Need::Zero:
                if (positive) fixed_.add(clause, n);
                return;
            case Need::One:
                if (!positive) fixed_.add(clause, n);
                return;
        }
    }

    // The output bit of a bucket left with one item: an input literal that
    // the bound fixes becomes a unit clause; an adder output is settled
    // already (a fixed or unread one is kFalse).
    Bit settle(lit_t item, Need need) {
        if (need == Need::Literal) return item;
        if (item != kFalse && need == Need::Zero) fixed_.add({-item});
        if (item != kFalse && need == Need::One) fixed_.add({item});
        return kFalse;
    }

    // The sum output is drawn by the caller, since it may be a given literal.
    std::pair<lit_t, lit_t> full_adder(lit_t x, lit_t y, lit_t z, const Output& s, Need carry_need) {
        const Output c = output(carry_need);
        // s <-> x ^ y ^ z: one clause per assignment of x, y, z
        define({-x, -y, -z}, s, true);
        define({-x, y, z}, s, true);
        define({x, -y, z}, s, true);
        define({x, y, -z}, s, true);
        define({x, y, z}, s, false);
        define({x, -y, -z}, s, false);
        define({-x, y, -z}, s, false);
        define({-x, -y, z}, s, false);
        // c <-> at least two of x, y, z
        define({-x, -y}, c, true);
        define({-x, -z}, c, true);
        define({-y, -z}, c, true);
        define({x, y}, c, false);
        define({x, z}, c, false);
        define({y, z}, c, false);
        return {s.lit, c.lit};
    }

    std::pair<lit_t, lit_t> half_adder(lit_t x, lit_t y, Need sum_need, Need carry_need) {
        const Output s = output(sum_need);
        const Output c = output(carry_need);
        // s <-> x ^ y
        define({-x, -y}, s, false);
        define({x, y}, s, false);
        define({-x, y}, s, true);
        define({x, -y}, s, true);
        // c <-> x & y
        define({-x, -y}, c, true);
        define({x}, c, false);
        define({y}, c, false);
        return {s.lit, c.lit};
    }

    ClauseSink& sink_;
    AuxVarManager& aux_;
    const Needs& needs_;
    BoundClauses& fixed_;
};

// value(bits) <= bound: for every bit i where the bound has a 0, the output
// may not have a 1 there while agreeing with the bound's 1s above i.
void compare_at_most(const std::vector<Bit>& bits, i128 bound, BoundClauses& out) {
    std::vector<lit_t> clause;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bit(bound, i) || bits[i] == kFalse) continue;
        clause.assign(1, -bits[i]);
        bool satisfied = false;
        for (std::size_t j = i + 1; j < bits.size() && !satisfied; ++j) {
            if (!bit(bound, j)) continue;
            if (bits[j] == kFalse) satisfied = true;  // ~false holds
            else clause.push_back(-bits[j]);
        }
        if (!satisfied) out.add(clause.data(), clause.size());
    }
}

}  // namespace

void encode_adder(const BoundedSum& sum, ClauseSink& sink, AuxVarManager& aux) {
    if (sum.lower && !sum.upper) {
        // sum(c * x) >= L is sum(c * ~x) <= sum(c) - L: an upper bound fixes
        // the bits above its length, a lower bound fixes none.
        BoundedSum complement;
        complement.terms.reserve(sum.terms.size());
        i128 total = 0;
        for (const Term& t : sum.terms) {
            complement.terms.push_back({-t.lit, t.coef});
            total += t.coef;
        }
        complement.upper = total - *sum.lower;
        encode_adder(complement, sink, aux);
        return;
    }
    assert(sum.upper && (!sum.lower || *sum.lower == *sum.upper));
    const bool exact = sum.lower.has_value();  // then equal to the upper bound
    const Needs needs(*sum.upper, exact);
    BoundClauses bound_clauses;
    AdderNetwork network(sink, aux, needs, bound_clauses);
    const std::vector<Bit> bits = network.build(sum.terms);
    if (!exact) compare_at_most(bits, *sum.upper, bound_clauses);  // an equality's bits are all fixed
    bound_clauses.write(sink);
}

}  // namespace velt::pb
