// Building formulas: the variable context, the simplifying constructors, and
// read access (support, debug text).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bxpr/node.hpp"

namespace velt::bx {

// Hands out one variable per name; asking twice gives the same node.
class Context {
public:
    std::shared_ptr<Variable> get_var(const std::string& name);
    // The variable of a name, or null when the name was never asked for.
    std::shared_ptr<Variable> find(const std::string& name) const;

private:
    // The slot of `name`: the one holding its variable, or the empty one
    // where it belongs.
    std::size_t slot_of(std::string_view name) const;
    void grow();

    // Open addressing over the variables themselves, keyed by their own
    // names: a context of millions of auxiliary variables keeps each name
    // once and needs no entry node per variable.
    std::vector<std::shared_ptr<Variable>> slots_;
    std::size_t count_ = 0;
};

NodePtr zero();
NodePtr one();

// Negation: constants flip, a double negation cancels.
NodePtr negate(const NodePtr& f);

// The simplifying constructors. All fold constants, flatten nested operators
// of the same kind where that is sound, drop repeated arguments and detect
// complementary literals. Results depend only on the argument order.
// Extending a chain link by link (`f = xor_s({f, g})`) costs time in the new
// arguments only, not in the earlier ones.
NodePtr and_s(const std::vector<NodePtr>& args);
NodePtr or_s(const std::vector<NodePtr>& args);
NodePtr xor_s(const std::vector<NodePtr>& args);
// True when all arguments have the same value.
NodePtr eq_s(const std::vector<NodePtr>& args);
NodePtr impl_s(const NodePtr& a, const NodePtr& b);
NodePtr ite_s(const NodePtr& c, const NodePtr& t, const NodePtr& e);

// A conjunction holding exactly the given arguments, in order.
NodePtr and_(std::vector<NodePtr> args);

// The variables of a formula, in order of first appearance (depth first,
// arguments left to right).
std::vector<std::shared_ptr<Variable>> support(const NodePtr& f);

// Text of a formula: a variable's name, "~" and the name for a negated
// variable; anything else a short debug form cut after about `limit`
// characters.
std::string to_text(const Node& f, std::size_t limit = 240);

}  // namespace velt::bx
