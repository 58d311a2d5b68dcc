// Normalisation of a weighted sum before encoding (Een and Soerensson 2006,
// section 4): the adder only handles positive coefficients on distinct
// variables, so a negative coefficient c on x becomes |c| on ~x with c moved
// into the constant, and repeated variables are added up first.
#include "pbct/normalize.hpp"

#include <stdexcept>
#include <unordered_map>

namespace velt::pb {

NormalSum normalize(const std::vector<WeightedLit>& input) {
    // Net coefficient on the positive literal of each variable, in order of
    // first occurrence so that the result does not depend on hashing.
    std::vector<std::pair<lit_t, i128>> net;
    std::unordered_map<lit_t, std::size_t> position;
    NormalSum out;
    for (const WeightedLit& wl : input) {
        const lit_t var = wl.lit > 0 ? wl.lit : -wl.lit;
        auto [it, fresh] = position.emplace(var, net.size());
        if (fresh) net.emplace_back(var, 0);
        i128& coef = net[it->second].second;
        if (wl.lit > 0) {
            coef += wl.coef;
        } else {
            // c * ~x == c - c * x
            out.offset += wl.coef;
            coef -= wl.coef;
        }
    }
    out.terms.reserve(net.size());
    for (const auto& [var, coef] : net) {
        if (coef > 0) {
            out.terms.push_back({var, coef});
        } else if (coef < 0) {
            // c * x == c + |c| * ~x
            out.offset += coef;
            out.terms.push_back({-var, -coef});
        }
    }
    return out;
}

}  // namespace velt::pb
