// Formula nodes.
//
// A formula is an immutable DAG of reference-counted nodes. Each operator has
// its own (empty) subclass so that the bindings can hand Python an object of
// the right class; all the data sits in the base: the kind and the ordered
// arguments. Variables carry their name. Nodes are never changed after
// construction, so subformulas are shared freely between formulas.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velt::bx {

enum class Kind : std::uint8_t { Zero, One, Var, Not, And, Or, Xor, Eq, Impl, Ite };

class Node;
using NodePtr = std::shared_ptr<Node>;

// Shared ownership lives in one control block per node (enable_shared_from_this
// lets the bindings take ownership from a Python object without a second one).
class Node : public std::enable_shared_from_this<Node> {
public:
    Node(Kind kind, std::vector<NodePtr> args) : kind_(kind), args_(std::move(args)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Releases the arguments with an explicit stack: a chain of a million
    // nested nodes must not recurse through a million destructors.
    virtual ~Node();

    Kind kind() const { return kind_; }
    const std::vector<NodePtr>& args() const { return args_; }

private:
    Kind kind_;
    std::vector<NodePtr> args_;
};

class Variable final : public Node {
public:
    explicit Variable(std::string name) : Node(Kind::Var, {}), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // The negated literal, shared while anything holds it: clause sets name
    // the same negative literal millions of times. Like Context, not for
    // concurrent use.
    NodePtr negation() const;

private:
    std::string name_;
    mutable std::weak_ptr<Node> negation_;
};

// One class per operator; they add nothing but their identity.
#define VELT_BX_NODE_CLASS(Name)                                                  \
    class Name final : public Node {                                              \
    public:                                                                       \
        explicit Name(std::vector<NodePtr> args) : Node(Kind::Name, std::move(args)) {} \
    };
VELT_BX_NODE_CLASS(Zero)
VELT_BX_NODE_CLASS(One)
VELT_BX_NODE_CLASS(Not)
VELT_BX_NODE_CLASS(And)
VELT_BX_NODE_CLASS(Or)
VELT_BX_NODE_CLASS(Xor)
VELT_BX_NODE_CLASS(Eq)
VELT_BX_NODE_CLASS(Impl)
VELT_BX_NODE_CLASS(Ite)
#undef VELT_BX_NODE_CLASS

// A literal is a variable or the negation of one.
inline bool is_literal(const Node& n) {
    return n.kind() == Kind::Var || (n.kind() == Kind::Not && n.args()[0]->kind() == Kind::Var);
}
// The variable of a literal, and whether it is negated.
inline const Node* literal_var(const Node& n) {
    return n.kind() == Kind::Var ? &n : n.args()[0].get();
}
inline bool literal_negated(const Node& n) { return n.kind() == Kind::Not; }

// A clause is a literal or a disjunction of literals.
bool is_clause(const Node& n);

}  // namespace velt::bx
