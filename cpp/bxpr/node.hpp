// Formula nodes.
//
// A formula is an immutable DAG of reference-counted nodes. Each operator has
// its own (empty) subclass so that the bindings can hand Python an object of
// the right class; all the data sits in the base: the kind and the ordered
// arguments. Variables carry their name. Nodes are never changed after
// construction, so subformulas are shared freely between formulas.
//
// A node is kept small (formulas and their clause forms hold millions): its
// arguments are one exactly sized array, or a prefix of a storage that a
// chain of conjunctions, disjunctions or exclusive ors built link by link
// shares (see arg_chain.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velt::bx {

enum class Kind : std::uint8_t { Zero, One, Var, Not, And, Or, Xor, Eq, Impl, Ite };

class Node;
using NodePtr = std::shared_ptr<Node>;
class ArgChain;
class ChainSlice;

// What a node reads of the storage a chain shares: its items, which never
// move (the rest of the storage is in arg_chain.hpp).
class ChainItems {
public:
    const NodePtr* items() const { return items_.get(); }

protected:
    explicit ChainItems(std::size_t capacity) : items_(std::make_unique<NodePtr[]>(capacity)) {}
    std::unique_ptr<NodePtr[]> items_;
};

// Read-only view of a node's arguments; valid while the node lives.
class ArgSpan {
public:
    ArgSpan(const NodePtr* data, std::size_t size) : data_(data), size_(size) {}
    const NodePtr* begin() const { return data_; }
    const NodePtr* end() const { return data_ + size_; }
    std::reverse_iterator<const NodePtr*> rbegin() const { return std::reverse_iterator<const NodePtr*>(end()); }
    std::reverse_iterator<const NodePtr*> rend() const { return std::reverse_iterator<const NodePtr*>(begin()); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const NodePtr& operator[](std::size_t i) const { return data_[i]; }
    const NodePtr& back() const { return data_[size_ - 1]; }

private:
    const NodePtr* data_;
    std::size_t size_;
};

// How a node's arguments came about; lets a builder that extends the node
// take its argument list as it is instead of walking it again.
enum class Shape : std::uint8_t {
    AsGiven,  // anything, e.g. the order-keeping conjunction
    Reduced,  // as the simplifying builder of the kind leaves them
    Grown,    // reduced, and made by extending another reduced node
};

// Shared ownership lives in one control block per node (enable_shared_from_this
// lets the bindings take ownership from a Python object without a second one).
class Node : public std::enable_shared_from_this<Node> {
public:
    Node(Kind kind, std::vector<NodePtr> args, Shape shape = Shape::AsGiven);
    Node(Kind kind, ArgSpan args, Shape shape = Shape::AsGiven);  // copies them
    Node(Kind kind, const ChainSlice& args);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Releases the arguments with an explicit stack: a chain of a million
    // nested nodes must not recurse through a million destructors.
    virtual ~Node();

    Kind kind() const { return kind_; }
    ArgSpan args() const { return {chained_ ? store_.chain->items() : store_.own, size_}; }
    Shape shape() const { return shape_; }
    // Whether the arguments are a prefix of a chain's storage rather than the
    // node's own. Walks that skip nodes reached before must know: an argument
    // held once by such storage is reachable from every node sharing it.
    bool shares_args() const { return chained_; }
    // That storage, or null.
    ArgChain* chain() const;

private:
    // Hands the arguments to `out` when this node is their last owner, and
    // leaves the node without arguments.
    void release_args(std::vector<NodePtr>& out);

    union Store {
        NodePtr* own;  // exactly size_ arguments, owned
        ChainItems* chain;  // the first size_ items of an ArgChain, shared
    } store_;
    std::uint32_t size_;
    Kind kind_;
    Shape shape_;
    bool chained_;
};

class Variable final : public Node {
public:
    explicit Variable(std::string name) : Node(Kind::Var, std::vector<NodePtr>{}), name_(std::move(name)) {}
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
#define VELT_BX_NODE_CLASS(Name)                                                          \
    class Name final : public Node {                                                      \
    public:                                                                               \
        explicit Name(std::vector<NodePtr> args, Shape shape = Shape::AsGiven)            \
            : Node(Kind::Name, std::move(args), shape) {}                                 \
        explicit Name(ArgSpan args, Shape shape = Shape::AsGiven)                         \
            : Node(Kind::Name, args, shape) {}                                            \
        explicit Name(const ChainSlice& args) : Node(Kind::Name, args) {}                 \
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
