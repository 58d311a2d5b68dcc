// Storage and release of formula nodes.
//
// Releasing a formula must not recurse: a chain of a million nested nodes
// would need a million nested destructor calls. A dying node instead hands
// its arguments to an explicit stack; each argument it was the last owner of
// hands its own arguments over in turn and then dies with nothing left to
// recurse into. Arguments that something else still holds are only let go
// of, so a subterm shared anywhere in the DAG (twice under one parent, under
// two parents, or in the storage of a chain) dies exactly once, when its
// last owner lets go of it, and always from the stack.
#include "bxpr/arg_chain.hpp"
#include "bxpr/node.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velt::bx {

namespace {

std::uint32_t checked_count(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a formula cannot have that many arguments");
    return static_cast<std::uint32_t>(n);
}

}  // namespace

Node::Node(Kind kind, std::vector<NodePtr> args, Shape shape)
    : size_(checked_count(args.size())), kind_(kind), shape_(shape), chained_(false) {
    store_.own = nullptr;
    if (args.empty()) return;
    auto own = std::make_unique<NodePtr[]>(args.size());
    std::move(args.begin(), args.end(), own.get());
    store_.own = own.release();
}

Node::Node(Kind kind, ArgSpan args, Shape shape)
    : size_(checked_count(args.size())), kind_(kind), shape_(shape), chained_(false) {
    store_.own = nullptr;
    if (args.empty()) return;
    auto own = std::make_unique<NodePtr[]>(args.size());
    std::copy(args.begin(), args.end(), own.get());
    store_.own = own.release();
}

Node::Node(Kind kind, const ChainSlice& args)
    : size_(checked_count(args.size())), kind_(kind), shape_(Shape::Grown), chained_(true) {
    ArgChain* chain = args.chain();
    ++chain->refs_;
    store_.chain = chain;
}

ArgChain* Node::chain() const { return chained_ ? static_cast<ArgChain*>(store_.chain) : nullptr; }

void Node::release_args(std::vector<NodePtr>& out) {
    if (chained_) {
        ArgChain* chain = static_cast<ArgChain*>(store_.chain);
        store_.chain = nullptr;
        chained_ = false;
        if (--chain->refs_ == 0) {
            std::unique_ptr<ArgChain> last(chain);
            // every item, also those of longer links that died before
            std::move(chain->items_.get(), chain->items_.get() + chain->used_, std::back_inserter(out));
        }
    } else if (store_.own) {
        std::unique_ptr<NodePtr[]> own(store_.own);
        store_.own = nullptr;
        std::move(own.get(), own.get() + size_, std::back_inserter(out));
    }
    size_ = 0;
}

Node::~Node() {
    std::vector<NodePtr> pending;
    release_args(pending);
    while (!pending.empty()) {
        NodePtr n = std::move(pending.back());
        pending.pop_back();
        if (n.use_count() == 1) n->release_args(pending);
        // `n` dies here, or lives on with its other owners; either way no
        // destructor below it recurses.
    }
}

ChainRef ArgChain::make(ArgSpan prefix, std::size_t room) {
    const std::size_t want = prefix.size() + room;
    if (want > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a formula cannot have that many arguments");
    const std::size_t cap = std::min<std::size_t>(std::max<std::size_t>(16, 2 * want),
                                                  std::numeric_limits<std::uint32_t>::max());
    ChainRef ref(std::make_unique<ArgChain>(cap).release());
    for (const NodePtr& a : prefix) ref->append(a);
    return ref;
}

NodePtr Variable::negation() const {
    NodePtr n = negation_.lock();
    if (!n) {
        n = std::make_shared<Not>(std::vector<NodePtr>{std::const_pointer_cast<Node>(shared_from_this())});
        negation_ = n;
    }
    return n;
}

bool is_clause(const Node& n) {
    if (is_literal(n)) return true;
    if (n.kind() != Kind::Or || n.args().empty()) return false;
    return std::all_of(n.args().begin(), n.args().end(), [](const NodePtr& a) { return is_literal(*a); });
}

}  // namespace velt::bx
