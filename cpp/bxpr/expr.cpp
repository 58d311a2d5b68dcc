// Simplifying constructors, support and debug text of formulas.
//
// The constructors do only local, cheap work: constants decide or vanish,
// nested operators of the same associative kind are flattened, repeated
// arguments are dropped and complementary literals decide the result. Every
// walk over a formula uses an explicit stack, so deep formulas are safe.
//
// A reduced node (one these constructors made) already holds its arguments as
// walking it would give them. So when the first argument of and_s, or_s or
// xor_s is such a node of the same kind, the usual case of a chain built link
// by link, its arguments are taken over as they are: from the second link on
// they live in a storage the links share (arg_chain.hpp), looked up through
// its key index, and only the new arguments are walked.
#include "bxpr/expr.hpp"

#include "bxpr/arg_chain.hpp"
#include "bxpr/ptr_map.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace velt::bx {

std::size_t Context::slot_of(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>()(name) & mask;; i = (i + 1) & mask)
        if (!slots_[i] || slots_[i]->name() == name) return i;
}

void Context::grow() {
    std::vector<std::shared_ptr<Variable>> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    for (auto& v : old)
        if (v) slots_[slot_of(v->name())] = std::move(v);
}

std::shared_ptr<Variable> Context::get_var(const std::string& name) {
    // at most three quarters full, so a probe always ends at an empty slot
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    std::shared_ptr<Variable>& slot = slots_[slot_of(name)];
    if (!slot) {
        slot = std::make_shared<Variable>(name);
        ++count_;
    }
    return slot;
}

std::shared_ptr<Variable> Context::find(const std::string& name) const {
    if (slots_.empty()) return nullptr;
    return slots_[slot_of(name)];
}

NodePtr zero() {
    static const NodePtr node = std::make_shared<Zero>(std::vector<NodePtr>{});
    return node;
}

NodePtr one() {
    static const NodePtr node = std::make_shared<One>(std::vector<NodePtr>{});
    return node;
}

NodePtr negate(const NodePtr& f) {
    switch (f->kind()) {
        case Kind::Zero: return one();
        case Kind::One: return zero();
        case Kind::Not: return f->args()[0];
        case Kind::Var: return static_cast<const Variable&>(*f).negation();
        default: return std::make_shared<Not>(std::vector<NodePtr>{f});
    }
}

namespace {

void check_args(const std::vector<NodePtr>& args) {
    for (const auto& a : args)
        if (!a) throw std::invalid_argument("a formula argument is None");
}

}  // namespace

NodePtr and_(std::vector<NodePtr> args) {
    // kept as given, so a missing argument would only fail later, in a walk
    check_args(args);
    return std::make_shared<And>(std::move(args));
}

namespace {

// Identity of an argument up to negation: f and ~f share the key node and
// differ in the flag. For literals this compares variables.
struct Key {
    const Node* node;
    bool negated;
};
Key key_of(const Node& n) {
    if (n.kind() == Kind::Not) return {n.args()[0].get(), true};
    return {&n, false};
}
bool same(const Node& a, const Node& b) {
    Key x = key_of(a), y = key_of(b);
    return x.node == y.node && x.negated == y.negated;
}
bool complementary(const Node& a, const Node& b) {
    Key x = key_of(a), y = key_of(b);
    return x.node == y.node && x.negated != y.negated;
}

// Pointer-keyed map that stays a flat inline array while small: clauses have
// a handful of literals and are built a million times, so the small case
// must not allocate.
class PtrMap {
public:
    std::uint64_t* find(const Node* k) {
        if (big_mode_) return big_.find(k);
        for (std::size_t i = 0; i < small_size_; ++i)
            if (small_[i].first == k) return &small_[i].second;
        return nullptr;
    }
    void insert(const Node* k, std::uint64_t v) {
        if (!big_mode_ && small_size_ < kSmall) {
            small_[small_size_++] = {k, v};
            return;
        }
        if (!big_mode_) {
            big_mode_ = true;
            for (std::size_t i = 0; i < small_size_; ++i) big_.insert(small_[i].first, small_[i].second);
            small_size_ = 0;
        }
        big_.insert(k, v);
    }
    void erase(const Node* k) {
        if (big_mode_) {
            big_.erase(k);
            return;
        }
        for (std::size_t i = 0; i < small_size_; ++i)
            if (small_[i].first == k) {
                std::copy(small_.begin() + i + 1, small_.begin() + small_size_, small_.begin() + i);
                --small_size_;
                return;
            }
    }

private:
    static constexpr std::size_t kSmall = 16;
    bool big_mode_ = false;
    std::size_t small_size_ = 0;
    std::array<std::pair<const Node*, std::uint64_t>, kSmall> small_;
    PtrHashMap<std::uint64_t> big_;
};

// Walks the arguments left to right, descending into arguments of kind
// `flat` (associativity), and calls visit(arg, inner_negation) on the rest.
// With `flat_negated`, ~(flat ...) is flattened too and reported through the
// flag (used by exclusive or, where a negation is one more true argument).
// visit returns false to stop early.
template <class Visit>
void walk_flat(ArgSpan args, Kind flat, bool flat_negated, Visit visit) {
    struct Frame {
        ArgSpan list;
        std::size_t pos;
    };
    // The list being walked stays out of the stack, which only holds lists
    // suspended while a nested operator is walked: flat argument lists, the
    // common case, allocate nothing.
    Frame current{args, 0};
    std::vector<Frame> suspended;
    for (;;) {
        if (current.pos == current.list.size()) {
            if (suspended.empty()) return;
            current = suspended.back();
            suspended.pop_back();
            continue;
        }
        const NodePtr& a = current.list[current.pos++];
        if (a->kind() == flat) {
            suspended.push_back(current);
            current = {a->args(), 0};
            continue;
        }
        if (flat_negated && a->kind() == Kind::Not && a->args()[0]->kind() == flat) {
            if (!visit(a, true)) return;
            suspended.push_back(current);
            current = {a->args()[0]->args(), 0};
            continue;
        }
        if (!visit(a, false)) return;
    }
}

ArgSpan span_of(const std::vector<NodePtr>& v) { return {v.data(), v.size()}; }
ArgSpan tail_of(const std::vector<NodePtr>& v) { return {v.data() + 1, v.size() - 1}; }

template <class Result>
NodePtr make_reduced(std::vector<NodePtr> out, bool extends) {
    return std::make_shared<Result>(std::move(out), extends ? Shape::Grown : Shape::Reduced);
}

// --- extending a reduced node ------------------------------------------------

// Key node -> negation flag, for every argument of `args`.
std::unique_ptr<KeyIndex> index_of(ArgSpan args) {
    auto index = std::make_unique<KeyIndex>();
    for (const auto& a : args) {
        Key k = key_of(*a);
        index->insert(k.node, k.negated);
    }
    return index;
}

// Whether `f` is a reduced node of kind `kind`, whose arguments stand for
// themselves when it is walked as a first argument.
bool extensible(const Node& f, Kind kind) { return f.kind() == kind && f.shape() != Shape::AsGiven; }

// The storage to extend `f` in, with the key index of f's arguments: f's own
// when f is its tip, else a copy. Null for a node that was never extended
// itself: it is walked as usual, so that extending a large node once costs
// no extra storage; its extension is the chain's second link.
ChainRef chain_to_extend(const Node& f, std::size_t room) {
    const ArgSpan args = f.args();
    ArgChain* own = f.chain();
    if (own && own->size() == args.size()) {
        if (!own->index()) own->set_index(index_of(args));
        return ChainRef(own);
    }
    if (f.shape() != Shape::Grown) return {};
    ChainRef copy = ArgChain::make(args, room);
    copy->set_index(index_of(args));
    return copy;
}

// The node of kind `Result` holding the first `base` items of `chain`
// followed by `extra`, whose keys are new to the chain.
template <class Result>
NodePtr append_to_chain(ChainRef chain, std::size_t base, std::vector<NodePtr>& extra) {
    if (chain->size() + extra.size() > chain->capacity()) {
        ChainRef bigger = ArgChain::make(ArgSpan(chain->items(), base), extra.size());
        // the index moves on with the chain; extending `f` again would rebuild it
        bigger->set_index(chain->take_index());
        chain = std::move(bigger);
    }
    KeyIndex& index = *chain->index();
    for (auto& a : extra) {
        Key k = key_of(*a);
        index.insert(k.node, k.negated);
        chain->append(std::move(a));
    }
    return std::make_shared<Result>(ChainSlice(chain, base + extra.size()));
}

// and_s / or_s: `kind` is And or Or.
NodePtr junction(const std::vector<NodePtr>& args, Kind kind) {
    check_args(args);
    const Kind absorbing = kind == Kind::And ? Kind::Zero : Kind::One;
    const Kind neutral = kind == Kind::And ? Kind::One : Kind::Zero;
    const NodePtr decided_result = kind == Kind::And ? zero() : one();
    const bool extends = !args.empty() && extensible(*args[0], kind);

    if (extends) {
        if (ChainRef chain = chain_to_extend(*args[0], args.size())) {
            // the first argument's arguments are known through the index
            KeyIndex& known = *chain->index();
            std::vector<NodePtr> extra;
            PtrMap seen;  // the new arguments: key node -> negation flag
            bool decided = false;
            walk_flat(tail_of(args), kind, false, [&](const NodePtr& a, bool) {
                if (a->kind() == absorbing) {
                    decided = true;
                    return false;
                }
                if (a->kind() == neutral) return true;
                Key k = key_of(*a);
                const std::uint64_t* flag = known.find(k.node);
                if (!flag) flag = seen.find(k.node);
                if (flag) {
                    if (*flag == k.negated) return true;  // repeated argument
                    decided = true;  // f together with ~f
                    return false;
                }
                seen.insert(k.node, k.negated);
                extra.push_back(a);
                return true;
            });
            if (decided) return decided_result;
            const std::size_t base = args[0]->args().size();
            if (kind == Kind::And) return append_to_chain<And>(std::move(chain), base, extra);
            return append_to_chain<Or>(std::move(chain), base, extra);
        }
    }

    std::vector<NodePtr> out;
    out.reserve(args.size());
    PtrMap seen;  // key node -> negation flag
    bool decided = false;
    walk_flat(span_of(args), kind, false, [&](const NodePtr& a, bool) {
        if (a->kind() == absorbing) {
            decided = true;
            return false;
        }
        if (a->kind() == neutral) return true;
        Key k = key_of(*a);
        if (std::uint64_t* flag = seen.find(k.node)) {
            if (*flag == k.negated) return true;  // repeated argument
            decided = true;  // f together with ~f
            return false;
        }
        seen.insert(k.node, k.negated);
        out.push_back(a);
        return true;
    });
    if (decided) return decided_result;
    if (out.empty()) return kind == Kind::And ? one() : zero();
    if (out.size() == 1) return out[0];
    if (kind == Kind::And) return make_reduced<And>(std::move(out), extends);
    return make_reduced<Or>(std::move(out), extends);
}

// The exclusive or of `list` joined to what is already in `out`: pairs of
// equal arguments cancel (f ^ f = 0, f ^ ~f = 1) and leave a hole (`alive`),
// constants and negated exclusive ors flip `parity`.
struct XorList {
    std::vector<NodePtr> out;
    std::vector<bool> alive;
    bool parity = false;
    PtrMap where;  // key node -> 2 * position in out + negation flag

    // Walks `list`; stops and returns false at the first argument that
    // `stop_at` holds, if any.
    bool add(ArgSpan list, KeyIndex* stop_at = nullptr) {
        bool stopped = false;
        walk_flat(list, Kind::Xor, true, [&](const NodePtr& a, bool flattened_negation) {
            if (flattened_negation) {  // ~(p ^ q) = p ^ q ^ 1
                parity = !parity;
                return true;
            }
            if (a->kind() == Kind::Zero) return true;
            if (a->kind() == Kind::One) {
                parity = !parity;
                return true;
            }
            Key k = key_of(*a);
            if (stop_at && stop_at->find(k.node)) {
                stopped = true;
                return false;
            }
            if (std::uint64_t* slot = where.find(k.node)) {
                alive[*slot >> 1] = false;
                if (((*slot & 1) != 0) != k.negated) parity = !parity;
                where.erase(k.node);
                return true;
            }
            where.insert(k.node, 2 * out.size() + (k.negated ? 1 : 0));
            out.push_back(a);
            alive.push_back(true);
            return true;
        });
        return !stopped;
    }

    std::vector<NodePtr> kept() {
        std::vector<NodePtr> k;
        k.reserve(out.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            if (alive[i]) k.push_back(std::move(out[i]));
        return k;
    }
};

// The xor of a reduced Xor node `f`, negated when `negated`, and the rest of
// `args`; null when a new argument cancels one of f's: the result then
// loses one from the middle and is built as usual.
NodePtr extend_xor(const Node& f, bool negated, const std::vector<NodePtr>& args) {
    ChainRef chain = chain_to_extend(f, args.size());
    if (!chain) return nullptr;
    XorList rest;
    rest.parity = negated;
    if (!rest.add(tail_of(args), chain->index())) return nullptr;
    std::vector<NodePtr> extra = rest.kept();
    NodePtr x = append_to_chain<Xor>(std::move(chain), f.args().size(), extra);
    return rest.parity ? negate(x) : x;
}

}  // namespace

NodePtr and_s(const std::vector<NodePtr>& args) { return junction(args, Kind::And); }

NodePtr or_s(const std::vector<NodePtr>& args) { return junction(args, Kind::Or); }

NodePtr xor_s(const std::vector<NodePtr>& args) {
    check_args(args);
    const Node* first = args.empty() ? nullptr : args[0].get();
    const bool first_negated = first && first->kind() == Kind::Not;
    if (first_negated) first = first->args()[0].get();
    const bool extends = first && extensible(*first, Kind::Xor);
    if (extends)
        if (NodePtr x = extend_xor(*first, first_negated, args)) return x;

    XorList all;
    all.add(span_of(args));
    std::vector<NodePtr> kept = all.kept();
    if (kept.empty()) return all.parity ? one() : zero();
    if (kept.size() == 1) return all.parity ? negate(kept[0]) : kept[0];
    NodePtr x = make_reduced<Xor>(std::move(kept), extends);
    return all.parity ? negate(x) : x;
}

NodePtr eq_s(const std::vector<NodePtr>& args) {
    check_args(args);
    bool has_one = false, has_zero = false;
    std::vector<NodePtr> out;
    PtrMap seen;
    for (const auto& a : args) {
        if (a->kind() == Kind::One) {
            has_one = true;
            continue;
        }
        if (a->kind() == Kind::Zero) {
            has_zero = true;
            continue;
        }
        Key k = key_of(*a);
        if (std::uint64_t* flag = seen.find(k.node)) {
            if (*flag == k.negated) continue;
            return zero();  // f and ~f can never be equal
        }
        seen.insert(k.node, k.negated);
        out.push_back(a);
    }
    if (has_one && has_zero) return zero();
    if (has_one) return and_s(out);
    if (has_zero) {
        for (auto& a : out) a = negate(a);
        return and_s(out);
    }
    if (out.size() <= 1) return one();
    return std::make_shared<Eq>(std::move(out));
}

NodePtr impl_s(const NodePtr& a, const NodePtr& b) {
    if (!a || !b) throw std::invalid_argument("a formula argument is None");
    if (a->kind() == Kind::Zero || b->kind() == Kind::One) return one();
    if (a->kind() == Kind::One) return b;
    if (b->kind() == Kind::Zero) return negate(a);
    if (same(*a, *b)) return one();
    if (complementary(*a, *b)) return b;  // f -> ~f is ~f, ~f -> f is f
    return std::make_shared<Impl>(std::vector<NodePtr>{a, b});
}

NodePtr ite_s(const NodePtr& c, const NodePtr& t, const NodePtr& e) {
    if (!c || !t || !e) throw std::invalid_argument("a formula argument is None");
    if (c->kind() == Kind::One) return t;
    if (c->kind() == Kind::Zero) return e;
    if (same(*t, *e)) return t;
    const Kind tk = t->kind(), ek = e->kind();
    if (tk == Kind::One && ek == Kind::Zero) return c;
    if (tk == Kind::Zero && ek == Kind::One) return negate(c);
    if (tk == Kind::One) return or_s({c, e});
    if (tk == Kind::Zero) return and_s({negate(c), e});
    if (ek == Kind::One) return or_s({negate(c), t});
    if (ek == Kind::Zero) return and_s({c, t});
    if (complementary(*t, *e)) return eq_s({c, t});  // c ? f : ~f
    return std::make_shared<Ite>(std::vector<NodePtr>{c, t, e});
}

std::vector<std::shared_ptr<Variable>> support(const NodePtr& f) {
    std::vector<std::shared_ptr<Variable>> out;
    PtrHashMap<char> vars;
    // A node owned once is reached once (its only owner is visited at most
    // once), so only shared nodes need remembering. An argument in a chain's
    // storage is owned once but reached from every link on it: remembered too.
    PtrHashMap<char> visited;
    std::vector<std::pair<const NodePtr*, bool>> stack{{&f, false}};
    while (!stack.empty()) {
        const auto [top, in_chain] = stack.back();
        stack.pop_back();
        const NodePtr& p = *top;
        if (p->kind() == Kind::Var) {
            if (vars.insert(p.get(), 0).second) out.push_back(std::static_pointer_cast<Variable>(p));
            continue;
        }
        const ArgSpan args = p->args();
        if (args.empty()) continue;
        if ((in_chain || p.use_count() > 1) && !visited.insert(p.get(), 0).second) continue;
        const bool chained = p->shares_args();
        for (auto it = args.rbegin(); it != args.rend(); ++it) stack.emplace_back(&*it, chained);
    }
    return out;
}

namespace {

const char* operator_name(Kind k) {
    switch (k) {
        case Kind::Not: return "Not";
        case Kind::And: return "And";
        case Kind::Or: return "Or";
        case Kind::Xor: return "Xor";
        case Kind::Eq: return "Eq";
        case Kind::Impl: return "Impl";
        case Kind::Ite: return "Ite";
        default: return "?";
    }
}

// Writes the text of a node that has no argument list to walk, or the opening
// of one that has; returns true in the second case.
bool open_text(const Node& n, std::string& out) {
    switch (n.kind()) {
        case Kind::Zero: out += '0'; return false;
        case Kind::One: out += '1'; return false;
        case Kind::Var: out += static_cast<const Variable&>(n).name(); return false;
        default: break;
    }
    if (is_literal(n)) {
        out += '~';
        out += static_cast<const Variable&>(*n.args()[0]).name();
        return false;
    }
    out += operator_name(n.kind());
    out += '(';
    return true;
}

}  // namespace

std::string to_text(const Node& f, std::size_t limit) {
    std::string out;
    if (!open_text(f, out)) return out;  // literals and constants in full
    struct Frame {
        const Node* node;
        std::size_t pos;
    };
    std::vector<Frame> stack{{&f, 0}};
    while (!stack.empty() && out.size() <= limit) {
        Frame& fr = stack.back();
        if (fr.pos == fr.node->args().size()) {
            out += ')';
            stack.pop_back();
            continue;
        }
        if (fr.pos > 0) out += ", ";
        const Node& child = *fr.node->args()[fr.pos++];
        if (open_text(child, out)) stack.push_back({&child, 0});
    }
    if (!stack.empty() || out.size() > limit) {
        std::size_t cut = std::min(out.size(), limit);
        // names are UTF-8: step back over continuation bytes so that no
        // character is split
        while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "...";
    }
    return out;
}

}  // namespace velt::bx
