// Tseytin transformation with polarity (Tseitin, "On the complexity of
// derivation in propositional calculus", 1968; the one-sided definitions of
// Plaisted and Greenbaum, "A structure-preserving clause form translation",
// 1986).
//
// The top of the formula is asserted directly: conjunctions split into
// separate clauses, disjunctions become one clause, negations are pushed
// through And, Or and Impl. Every other subformula gets a new variable l and
// only the half of the definition l <-> f that its occurrences need: l -> f
// where it occurs positively, f -> l where negatively, both under Xor, Eq and
// the condition of Ite. Each shared subformula is defined once per polarity,
// so the result is linear in the size of the DAG. An n-ary exclusive or is a
// chain of binary ones with one more variable per link.
//
// Clauses already in clause form at the top are reused as they are, and a
// formula that is entirely in clause form comes back unchanged. New variables
// are named in order of first appearance in the result, which is the order of
// the walk: arguments left to right, definitions first come first served.
#include "bxpr/tseytin.hpp"

#include "bxpr/ptr_map.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velt::bx {

namespace {

// A literal over the transformer's slots; slot kConst is the constant true,
// negated the constant false.
constexpr std::uint32_t kConst = std::numeric_limits<std::uint32_t>::max();

struct Lit {
    std::uint32_t slot;
    bool neg;
    Lit operator~() const { return {slot, !neg}; }
    bool is_true() const { return slot == kConst && !neg; }
};

constexpr Lit kTrue{kConst, false};
constexpr Lit kFalse{kConst, true};

// Literals of the finished clauses are kept packed, slot and sign in 32 bits:
// a large formula gives tens of millions of them.
constexpr std::uint32_t kMaxSlots = std::uint32_t{1} << 31;
std::uint32_t pack(Lit l) { return l.slot << 1 | (l.neg ? 1 : 0); }
Lit unpack(std::uint32_t p) { return {p >> 1, (p & 1) != 0}; }

template <class Container>
void free_memory(Container& c) {
    Container().swap(c);
}

// A clause argument: a fixed literal, or a subformula taken as it is
// (positive) or negated.
struct Term {
    const NodePtr* node;  // null: `lit`
    bool positive;
    Lit lit;
    static Term of(const NodePtr& n, bool positive) { return {&n, positive, kTrue}; }
    static Term fixed(Lit l) { return {nullptr, true, l}; }
    Term operator~() const {
        return node ? Term{node, !positive, lit} : Term{nullptr, true, ~lit};
    }
};

// The constant value of a term (-1 when not constant), without scheduling any
// definition.
int constant_of(const Term& t) {
    if (!t.node) return t.lit.slot == kConst ? (t.lit.neg ? 0 : 1) : -1;
    const Node* n = t.node->get();
    bool neg = !t.positive;
    while (n->kind() == Kind::Not) {
        n = n->args()[0].get();
        neg = !neg;
    }
    if (n->kind() == Kind::One) return neg ? 0 : 1;
    if (n->kind() == Kind::Zero) return neg ? 1 : 0;
    return -1;
}

bool complete_clause_form(const Node& f) {
    if (f.kind() == Kind::Zero || f.kind() == Kind::One || is_clause(f)) return true;
    if (f.kind() != Kind::And || f.args().empty()) return false;
    for (const auto& a : f.args())
        if (!is_clause(*a)) return false;
    return true;
}

class Transformer {
public:
    Transformer(Context& ctx, std::string prefix) : ctx_(ctx), prefix_(std::move(prefix)) {}

    NodePtr run(const NodePtr& root) {
        assert_top(root);
        while (!unsat_ && work_head_ < work_.size()) {
            auto [slot, positive] = work_[work_head_++];
            define(slot, positive);
        }
        if (unsat_) return zero();
        release_working_state();
        return assemble(root);
    }

private:

    // --- slots: input variables and new variables -------------------------

    std::uint32_t new_slot(const Node* key, const NodePtr* input_var) {
        auto slot = static_cast<std::uint32_t>(slot_var_.size());
        if (slot >= kMaxSlots - 1) throw std::length_error("tseytin: formula too large");
        slot_var_.push_back(input_var);
        slot_node_.push_back(key);
        polarity_.push_back(0);
        stamp_.push_back(0);
        stamp_neg_.push_back(0);
        if (key) slot_of_.insert(key, slot);
        return slot;
    }

    void request(std::uint32_t slot, bool positive) {
        const std::uint8_t bit = positive ? 1 : 2;
        if (polarity_[slot] & bit) return;
        polarity_[slot] |= bit;
        work_.emplace_back(slot, positive);
    }

    // The literal standing for a term; schedules the definition half that the
    // occurrence needs.
    Lit lit_of(const Term& t) {
        if (!t.node) return t.lit;
        const NodePtr* p = t.node;
        bool neg = !t.positive;
        while ((*p)->kind() == Kind::Not) {
            p = &(*p)->args()[0];
            neg = !neg;
        }
        const Node* n = p->get();
        switch (n->kind()) {
            case Kind::One: return neg ? kFalse : kTrue;
            case Kind::Zero: return neg ? kTrue : kFalse;
            default: break;
        }
        std::uint32_t slot;
        if (const std::uint32_t* known = slot_of_.find(n)) {
            slot = *known;
        } else {
            slot = new_slot(n, n->kind() == Kind::Var ? p : nullptr);
        }
        if (n->kind() != Kind::Var) request(slot, !neg);
        return {slot, neg};
    }

    // --- clauses ----------------------------------------------------------

    void add_clause(const std::vector<Term>& terms) {
        for (const auto& t : terms)
            if (constant_of(t) == 1) return;  // satisfied: schedule nothing
        const std::size_t begin = lits_.size();
        ++stamp_now_;
        bool tautology = false;
        for (const auto& t : terms) {
            const Lit l = lit_of(t);
            if (l.slot == kConst) continue;  // constant false
            if (stamp_[l.slot] == stamp_now_) {
                if (stamp_neg_[l.slot] != l.neg) tautology = true;
                continue;
            }
            stamp_[l.slot] = stamp_now_;
            stamp_neg_[l.slot] = l.neg;
            lits_.push_back(pack(l));
        }
        if (tautology) {
            lits_.resize(begin);
            return;
        }
        if (lits_.size() == begin) unsat_ = true;
        clauses_.push_back(std::uint64_t{lits_.size()} << 1);
    }

    // An input clause taken over as it is.
    void reuse_clause(const NodePtr* clause) {
        clauses_.push_back(std::uint64_t{reused_.size()} << 1 | 1);
        reused_.push_back(clause);
    }

    void add_clause(std::initializer_list<Term> terms) {
        buffer_.assign(terms.begin(), terms.end());
        add_clause(buffer_);
    }

    // --- the asserted top --------------------------------------------------

    void assert_top(const NodePtr& root) {
        std::vector<std::pair<const NodePtr*, bool>> stack{{&root, true}};
        std::vector<Term> terms;
        while (!stack.empty() && !unsat_) {
            auto [p, positive] = stack.back();
            stack.pop_back();
            const Node& n = **p;
            const auto& args = n.args();
            switch (n.kind()) {
                case Kind::Zero:
                    if (positive) unsat_ = true;
                    break;
                case Kind::One:
                    if (!positive) unsat_ = true;
                    break;
                case Kind::Var:
                    if (positive)
                        reuse_clause(p);
                    else
                        add_clause({Term::of(*p, false)});
                    break;
                case Kind::Not:
                    if (positive && is_literal(n))
                        reuse_clause(p);
                    else
                        stack.emplace_back(&args[0], !positive);
                    break;
                case Kind::And:
                    if (positive) {
                        for (auto it = args.rbegin(); it != args.rend(); ++it)
                            stack.emplace_back(&*it, true);
                    } else {
                        terms.clear();
                        for (const auto& a : args) terms.push_back(Term::of(a, false));
                        add_clause(terms);
                    }
                    break;
                case Kind::Or:
                    if (positive && is_clause(n)) {
                        reuse_clause(p);
                    } else if (positive) {
                        terms.clear();
                        for (const auto& a : args) terms.push_back(Term::of(a, true));
                        add_clause(terms);
                    } else {
                        for (auto it = args.rbegin(); it != args.rend(); ++it)
                            stack.emplace_back(&*it, false);
                    }
                    break;
                case Kind::Impl:
                    if (positive) {
                        add_clause({Term::of(args[0], false), Term::of(args[1], true)});
                    } else {
                        stack.emplace_back(&args[1], false);
                        stack.emplace_back(&args[0], true);
                    }
                    break;
                default:  // Xor, Eq, Ite: one new variable as a unit clause
                    add_clause({Term::of(*p, positive)});
                    break;
            }
        }
    }

    // --- definitions -------------------------------------------------------

    // Clauses for l -> f (positive) or f -> l (negative), f the node of `slot`.
    void define(std::uint32_t slot, bool positive) {
        const Node& n = *slot_node_[slot];
        const auto& a = n.args();
        const Term l = Term::fixed({slot, false});
        // The clauses of one half all hold the literal `head`.
        const Term head = positive ? ~l : l;
        std::vector<Term>& terms = terms_;
        switch (n.kind()) {
            case Kind::And:
                if (positive) {
                    for (const auto& x : a) add_clause({head, Term::of(x, true)});  // l -> x
                } else {
                    terms.assign(1, head);  // x1 & ... & xn -> l
                    for (const auto& x : a) terms.push_back(Term::of(x, false));
                    add_clause(terms);
                }
                break;
            case Kind::Or:
                if (positive) {
                    terms.assign(1, head);  // l -> x1 | ... | xn
                    for (const auto& x : a) terms.push_back(Term::of(x, true));
                    add_clause(terms);
                } else {
                    for (const auto& x : a) add_clause({head, Term::of(x, false)});  // x -> l
                }
                break;
            case Kind::Impl:
                if (positive) {
                    add_clause({head, Term::of(a[0], false), Term::of(a[1], true)});
                } else {
                    add_clause({head, Term::of(a[0], true)});   // ~x -> l
                    add_clause({head, Term::of(a[1], false)});  // y -> l
                }
                break;
            case Kind::Ite: {
                const Term c = Term::of(a[0], true);
                const Term t = Term::of(a[1], positive);
                const Term e = Term::of(a[2], positive);
                add_clause({head, ~c, t});  // l & c -> t   (c & t -> l)
                add_clause({head, c, e});   // l & ~c -> e  (~c & e -> l)
                break;
            }
            case Kind::Eq:
                if (positive) {
                    // l -> each neighbour pair equal
                    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
                        add_clause({head, Term::of(a[i], false), Term::of(a[i + 1], true)});
                        add_clause({head, Term::of(a[i], true), Term::of(a[i + 1], false)});
                    }
                } else {
                    terms.assign(1, head);  // all true -> l
                    for (const auto& x : a) terms.push_back(Term::of(x, false));
                    add_clause(terms);
                    terms.assign(1, head);  // all false -> l
                    for (const auto& x : a) terms.push_back(Term::of(x, true));
                    add_clause(terms);
                }
                break;
            case Kind::Xor:
                define_xor(slot, n, head, positive);
                break;
            default:
                throw std::logic_error("tseytin: unexpected node kind");
        }
    }

    void define_xor(std::uint32_t slot, const Node& n, Term head, bool positive) {
        const auto& a = n.args();
        if (a.empty()) {
            if (positive) add_clause({head});
            return;
        }
        if (a.size() == 1) {
            add_clause({head, Term::of(a[0], positive)});
            return;
        }
        // p accumulates a[0] ^ ... ^ a[k]; links before the last get their own
        // variable with both halves, made once per node.
        Term p = Term::of(a[0], true);
        if (a.size() > 2) {
            auto it = xor_tail_.find(slot);
            if (it != xor_tail_.end()) {
                p = Term::fixed(it->second);
            } else {
                for (std::size_t i = 1; i + 1 < a.size(); ++i) {
                    const Term t = Term::fixed({new_slot(nullptr, nullptr), false});
                    const Term x = Term::of(a[i], true);
                    add_clause({~t, p, x});    // t -> p | x
                    add_clause({~t, ~p, ~x});  // t -> ~p | ~x
                    add_clause({t, ~p, x});    // p & ~x -> t
                    add_clause({t, p, ~x});    // ~p & x -> t
                    p = t;
                }
                xor_tail_.emplace(slot, p.lit);
            }
        }
        const Term x = Term::of(a.back(), true);
        if (positive) {
            add_clause({head, p, x});
            add_clause({head, ~p, ~x});
        } else {
            add_clause({head, ~p, x});
            add_clause({head, p, ~x});
        }
    }

    // --- the result ----------------------------------------------------------

    // Names of the input's variables that could clash with new names.
    std::unordered_set<std::string> names_with_prefix(const NodePtr& root) const {
        std::unordered_set<std::string> names;
        const std::string start = prefix_ + "_";
        for (const auto& v : support(root)) {
            if (v->name().compare(0, start.size(), start) == 0) names.insert(v->name());
        }
        return names;
    }

    // The working state of the walk is done with once all definitions are
    // made; freeing it first lowers the peak while the result is built.
    void release_working_state() {
        free_memory(slot_node_);
        free_memory(polarity_);
        slot_of_ = PtrHashMap<std::uint32_t>();
        free_memory(xor_tail_);
        free_memory(work_);
        free_memory(stamp_);
        free_memory(stamp_neg_);
        free_memory(buffer_);
        free_memory(terms_);
    }

    // The variable of a slot, named on first use.
    const NodePtr& slot_variable(std::uint32_t slot, std::vector<NodePtr>& vars, std::size_t& next_index,
                                 const std::unordered_set<std::string>& taken) {
        NodePtr& v = vars[slot];
        if (!v) {
            if (slot_var_[slot]) {
                v = *slot_var_[slot];
            } else {
                std::string name = prefix_ + "_" + std::to_string(next_index++);
                if (taken.count(name))
                    throw std::invalid_argument("tseytin: the formula already has a variable named '" +
                                                name + "'; use another prefix");
                v = ctx_.get_var(name);
            }
        }
        return v;
    }

    NodePtr assemble(const NodePtr& root) {
        const bool has_new = std::any_of(slot_var_.begin(), slot_var_.end(),
                                         [](const NodePtr* v) { return v == nullptr; });
        std::unordered_set<std::string> taken;
        if (has_new) taken = names_with_prefix(root);
        std::vector<NodePtr> vars(slot_var_.size());
        std::size_t next_index = 0;
        std::vector<NodePtr> out;
        out.reserve(clauses_.size());
        std::vector<NodePtr> lits;
        std::size_t begin = 0;
        for (const std::uint64_t c : clauses_) {
            if (c & 1) {
                out.push_back(*reused_[c >> 1]);
                continue;
            }
            const std::size_t end = c >> 1;
            lits.clear();
            for (std::size_t i = begin; i < end; ++i) {
                const Lit l = unpack(lits_[i]);
                const NodePtr& v = slot_variable(l.slot, vars, next_index, taken);
                // a variable keeps its negation while anything holds it, so
                // every clause shares one node per negative literal
                lits.push_back(l.neg ? negate(v) : v);
            }
            begin = end;
            if (lits.size() == 1)
                out.push_back(std::move(lits[0]));
            else
                out.push_back(std::make_shared<Or>(ArgSpan(lits.data(), lits.size())));
        }
        free_memory(lits_);
        free_memory(clauses_);
        free_memory(reused_);
        if (out.empty()) return one();
        if (out.size() == 1) return out[0];
        return std::make_shared<And>(std::move(out));
    }

    Context& ctx_;
    std::string prefix_;

    // Per slot: the input variable (null for a new variable), the subformula
    // it stands for (null for variables and xor links), requested halves.
    // Input nodes are pointed to where the input holds them.
    std::vector<const NodePtr*> slot_var_;
    std::vector<const Node*> slot_node_;
    std::vector<std::uint8_t> polarity_;
    PtrHashMap<std::uint32_t> slot_of_;
    std::unordered_map<std::uint32_t, Lit> xor_tail_;
    std::vector<std::pair<std::uint32_t, bool>> work_;
    std::size_t work_head_ = 0;

    // The clauses in order, 8 bytes each: a clause of new literals is its end
    // in lits_ (it begins where the one before ended), shifted left; an input
    // clause kept as it is is its index in reused_, shifted left, plus one.
    std::vector<std::uint64_t> clauses_;
    std::vector<std::uint32_t> lits_;  // packed
    std::vector<const NodePtr*> reused_;
    bool unsat_ = false;

    // Per-clause marks that drop repeated literals and tautologies.
    std::vector<std::uint32_t> stamp_;
    std::vector<std::uint8_t> stamp_neg_;
    std::uint32_t stamp_now_ = 0;

    std::vector<Term> buffer_, terms_;
};

}  // namespace

NodePtr tseytin(const NodePtr& f, Context& ctx, const std::string& prefix) {
    if (!f) throw std::invalid_argument("tseytin: the formula is None");
    if (complete_clause_form(*f)) return f;
    // An empty conjunction is true; naming it so lets callers test for One.
    if (f->kind() == Kind::And && f->args().empty()) return one();
    return Transformer(ctx, prefix).run(f);
}

}  // namespace velt::bx
