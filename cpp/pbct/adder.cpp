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
#include <utility>
#include <vector>

namespace velt::pb {

namespace {

bool bit(i128 value, unsigned i) { return ((static_cast<u128>(value) >> i) & 1u) != 0; }

unsigned bit_length(i128 value) {
    unsigned n = 0;
    for (u128 v = static_cast<u128>(value); v != 0; v >>= 1) ++n;
    return n;
}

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
void encode_at_most(const std::vector<Bit>& bits, i128 bound, ClauseSink& sink) {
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
void encode_at_least(const std::vector<Bit>& bits, i128 bound, ClauseSink& sink) {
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

}  // namespace

void encode_adder(const BoundedSum& sum, ClauseSink& sink, AuxVarManager& aux) {
    AdderNetwork network(sink, aux);
    const std::vector<Bit> bits = network.build(sum.terms);
    if (sum.upper) encode_at_most(bits, *sum.upper, sink);
    if (sum.lower) encode_at_least(bits, *sum.lower, sink);
}

}  // namespace velt::pb
