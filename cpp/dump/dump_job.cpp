// Compiled dump job. The walk visits the combinations in the evaluator's
// order (the last index varies fastest), the clause templates in their order
// within a combination; large jobs are cut into blocks of clauses that
// worker threads fill in parallel and the calling thread hands over strictly
// in block order, so the output is the serial output byte for byte whatever
// the thread count or the block size.
#include "dump/dump_job.hpp"

#include "dimacs/decimal.hpp"


#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/int128.hpp"
#include "common/thread_shares.hpp"
#include "common/write_all.hpp"
#include "dump/combination_walk.hpp"

namespace velt::dump {

// A variable reference whose number depends on the combination; its sign
// is its `Quick` entry's.
struct CompiledJob::Lit {
    enum class Kind : std::uint8_t { Fixed, Checked, Refused };
    Kind kind = Kind::Refused;
    // Fixed: number = base + sum coef * slot value (every index proven in range)
    std::int64_t base = 0;
    std::vector<std::pair<std::size_t, std::int64_t>> terms;
    // Checked: programs evaluated and range-checked per combination.
    std::size_t family = 0;
    std::vector<IndexProgram> indexes;
};

CompiledJob::CompiledJob() = default;
CompiledJob::CompiledJob(CompiledJob&&) noexcept = default;
CompiledJob& CompiledJob::operator=(CompiledJob&&) noexcept = default;
CompiledJob::~CompiledJob() = default;

namespace {

// Clause lines of one block of clauses.
class TextBlock {
public:
    void clear() { used_ = 0; }
    std::size_t size() const { return used_; }
    const char* data() const { return buf_.data(); }

    template <class Lits>
    void clause(const Lits* lits, std::size_t n, const std::int64_t* weight) {
        const std::size_t need = (n + 1) * (dimacs::kMaxDecimal + 1) + 4;
        if (buf_.size() < used_ + need) buf_.resize(std::max(buf_.size() * 2, used_ + need + (1 << 16)));
        char* p = buf_.data() + used_;
        char* const end = buf_.data() + buf_.size();
        if (weight) {
            p = dimacs::put_decimal(p, end, *weight);
            *p++ = ' ';
        }
        for (std::size_t i = 0; i < n; ++i) {
            p = dimacs::put_decimal(p, end, lits[i]);
            *p++ = ' ';
        }
        *p++ = '0';
        *p++ = '\n';
        used_ = static_cast<std::size_t>(p - buf_.data());
    }

private:
    std::vector<char> buf_;
    std::size_t used_ = 0;
};

// Storage clauses of one block: zero-terminated literals (and weights).
class LitBlock {
public:
    void clear() {
        lits_.clear();
        weights_.clear();
    }
    template <class Lits>
    void clause(const Lits* lits, std::size_t n, const std::int64_t* weight) {
        for (std::size_t i = 0; i < n; ++i) lits_.push_back(static_cast<WcnfStorage::lit_t>(lits[i]));
        lits_.push_back(0);
        if (weight) weights_.push_back(*weight);
    }
    void append_to(WcnfStorage& storage, bool soft) const {
        if (!soft) {
            storage.add_hard_clauses(lits_.data(), lits_.size());
            return;
        }
        std::size_t begin = 0, index = 0;
        for (std::size_t i = 0; i < lits_.size(); ++i) {
            if (lits_[i] != 0) continue;
            storage.add_soft_clause(lits_.data() + begin, i - begin, weights_[index++]);
            begin = i + 1;
        }
    }

private:
    std::vector<WcnfStorage::lit_t> lits_;
    std::vector<std::int64_t> weights_;
};

// Stable sort by absolute value: insertion sort moves an element only past
// strictly larger ones, so equal absolute values keep their template order.
void sort_by_abs(std::int64_t* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t v = a[i];
        const std::int64_t key = v < 0 ? -v : v;
        std::size_t j = i;
        while (j > 0 && (a[j - 1] < 0 ? -a[j - 1] : a[j - 1]) > key) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

}  // namespace

std::optional<CompiledJob> CompiledJob::compile(const JobSpec& spec) {
    CompiledJob job;
    const std::size_t slots = spec.index_names.size();
    if (spec.index_values.size() != slots) return std::nullopt;
    if (!spec.templates) return std::nullopt;
    const bridge::ClauseTemplates& t = *spec.templates;
    if (spec.has_weights && spec.weights.size() < t.ends.size()) return std::nullopt;
    if (spec.init < 1 || spec.pb < 0 || spec.bx < 0 || spec.number_limit > kValueLimit) return std::nullopt;

    i128 combinations = 1;
    std::vector<std::int64_t> lo(slots), hi(slots);
    for (std::size_t s = 0; s < slots; ++s) {
        const auto& v = spec.index_values[s];
        combinations *= static_cast<i128>(v.size());
        if (combinations > kValueLimit) return std::nullopt;
        if (v.empty()) continue;
        for (std::int64_t x : v)
            if (x <= -kValueLimit || x >= kValueLimit) return std::nullopt;
        lo[s] = *std::min_element(v.begin(), v.end());
        hi[s] = *std::max_element(v.begin(), v.end());
    }
    // clauses are numbered across the combinations
    if (combinations * static_cast<i128>(t.ends.size()) > kValueLimit) return std::nullopt;
    job.combinations_ = static_cast<std::int64_t>(combinations);
    job.values_ = spec.index_values;
    job.families_ = spec.families;
    job.num_formula_ = spec.num_formula;
    job.init_ = spec.init;
    job.pb_ = spec.pb;
    job.bx_ = spec.bx;
    job.soft_ = spec.has_weights;
    job.all_at_once_ = spec.all_at_once;
    const bool walked = job.combinations_ > 0;

    const i128 block = i128(spec.pb) + spec.bx;
    // the start of the last combination's block
    const i128 last_base = spec.init + (walked ? (job.combinations_ - 1) * block : 0);
    if (block > 0 && last_base + block - 1 > spec.number_limit) return std::nullopt;

    for (const Family& f : spec.families) {
        if (f.sizes.size() != f.strides.size() || f.first < 1) return std::nullopt;
        i128 top = f.first;
        bool empty = false;
        for (std::size_t d = 0; d < f.sizes.size(); ++d) {
            if (f.sizes[d] < 0 || f.strides[d] < 0) return std::nullopt;
            if (f.sizes[d] == 0) empty = true;
            else top += i128(f.sizes[d] - 1) * f.strides[d];
            if (top > kValueLimit) return std::nullopt;
        }
        if (!empty && top > spec.number_limit) return std::nullopt;
    }

    // the first family of a name, as a look-up in a namespace finds it
    std::unordered_map<std::string_view, std::size_t> family_of;
    for (std::size_t f = 0; f < spec.families.size(); ++f) family_of.try_emplace(spec.families[f].name, f);
    // auxiliary indexes already in the mapping's order: pseudo-Boolean, Tseytin
    std::unordered_set<std::int64_t> aux_seen[2];

    // Each distinct literal is compiled once; whatever the compiled path does
    // not take declines the whole job, wherever the literal stands.
    // Templates of encoder clauses hold variables. An encoder auxiliary is
    // compiled from its number; a literal whose variable's other literal is
    // compiled already is that literal negated: "-" before a reference, "~"
    // inside an auxiliary's quotes. Its parse would give the same literal
    // with the other sign exactly when the compiled literal's sign matches
    // the sign its origin gives it (a name that itself starts with "-" or
    // "~" does not).
    constexpr std::uint32_t kUncompiled = std::numeric_limits<std::uint32_t>::max();
    const bridge::ClauseVariables* variables = t.variables();
    std::vector<std::uint32_t> compiled_literal;  // variable * 2 + negated
    if (variables) compiled_literal.assign(2 * variables->size(), kUncompiled);
    const AuxiliaryNames auxiliary_names(variables ? std::string_view(variables->auxiliary_prefix())
                                                   : std::string_view());
    // A known name at constant indexes in range is an element of fixed
    // number, as its text parses; any other goes through its text.
    std::string_view family;
    std::vector<std::int64_t> indexes;  // reused by every name
    auto add_element = [&](const std::string& name, bool negated) {
        if (!walked || !constant_reference(name, family, indexes)) return false;
        const auto found = family_of.find(family);
        if (found == family_of.end()) return false;
        const Family& fam = spec.families[found->second];
        if (indexes.size() != fam.sizes.size()) return false;
        i128 base = fam.first;
        for (std::size_t d = 0; d < indexes.size(); ++d) {
            if (indexes[d] >= fam.sizes[d]) return false;
            base += i128(indexes[d]) * fam.strides[d];
        }
        if (base <= -kValueLimit || base >= kValueLimit) return false;
        Quick q;
        q.kind = Quick::Kind::Constant;
        q.sign = negated ? -1 : 1;
        q.base = static_cast<std::int64_t>(base);
        job.quick_.push_back(q);
        return true;
    };
    auto add_auxiliary = [&](const AuxiliaryLiteral& a) {
        // a Tseytin index above bx would be reported once per occurrence
        if (!a.pbct && a.index > spec.bx && job.combinations_ > 1) return false;
        Quick q;
        q.kind = a.pbct ? Quick::Kind::PbAux : Quick::Kind::BxAux;
        q.sign = static_cast<std::int8_t>(a.sign);
        q.base = a.pbct ? a.index : spec.pb + a.index;
        if (last_base + q.base > spec.number_limit) return false;
        job.quick_.push_back(q);
        return true;
    };
    job.quick_.reserve(t.distinct());
    for (std::size_t k = 0; k < t.distinct(); ++k) {
        if (variables) {
            // either sign of a variable takes the same road
            const auto& o = t.origin(k);
            if (variables->is_auxiliary(o.variable)) {
                if (const auto a = auxiliary_names.literal(variables->auxiliary(o.variable), o.negated)) {
                    if (!add_auxiliary(*a)) return std::nullopt;
                    continue;
                }
            } else if (add_element(variables->known_name(o.variable), o.negated)) {
                continue;
            }
            const std::size_t slot = 2 * std::size_t{o.variable};
            const std::uint32_t other = compiled_literal[slot + (o.negated ? 0 : 1)];
            if (other != kUncompiled && job.quick_[other].sign == (o.negated ? 1 : -1)) {
                Quick q = job.quick_[other];
                q.sign = static_cast<std::int8_t>(-q.sign);
                job.quick_.push_back(q);
                continue;
            }
            if (compiled_literal[slot + (o.negated ? 1 : 0)] == kUncompiled)
                compiled_literal[slot + (o.negated ? 1 : 0)] = static_cast<std::uint32_t>(k);
        }
        auto parsed = parse_literal(t.text(k), spec.index_names);
        if (!parsed) return std::nullopt;
        if (!parsed->is_reference) {
            if (!add_auxiliary(parsed->auxiliary)) return std::nullopt;
            continue;
        }
        Lit lit;
        ReferenceLiteral& r = parsed->reference;
        const auto found = family_of.find(r.family);
        if (found == family_of.end()) return std::nullopt;
        const Family& fam = spec.families[found->second];
        lit.family = found->second;
        lit.indexes = std::move(r.indexes);
        if (lit.indexes.size() != fam.sizes.size()) {
            lit.kind = Lit::Kind::Refused;
        } else {
            // Fixed when every index expression is affine and provably in range.
            bool fixed = walked;
            i128 base = fam.first;
            std::vector<i128> coefs(slots, 0);
            for (std::size_t d = 0; d < lit.indexes.size() && walked; ++d) {
                const auto b = lit.indexes[d].bounds(lo.data(), hi.data());
                if (!b) return std::nullopt;
                std::int64_t constant = 0;
                std::vector<std::int64_t> cs(slots, 0);
                if (b->first < 0 || b->second >= fam.sizes[d] || !lit.indexes[d].affine(constant, cs)) {
                    fixed = false;
                    continue;
                }
                base += i128(constant) * fam.strides[d];
                for (std::size_t s = 0; s < slots; ++s) coefs[s] += i128(cs[s]) * fam.strides[d];
            }
            for (std::size_t s = 0; s < slots && fixed; ++s)
                if (coefs[s] <= -kValueLimit || coefs[s] >= kValueLimit) fixed = false;
            if (fixed && (base <= -kValueLimit || base >= kValueLimit)) fixed = false;
            if (fixed) {
                lit.kind = Lit::Kind::Fixed;
                lit.base = static_cast<std::int64_t>(base);
                for (std::size_t s = 0; s < slots; ++s)
                    if (coefs[s] != 0) lit.terms.emplace_back(s, static_cast<std::int64_t>(coefs[s]));
                lit.indexes.clear();
            } else {
                lit.kind = Lit::Kind::Checked;
            }
        }
        Quick q;
        q.sign = static_cast<std::int8_t>(r.sign);
        if (lit.kind == Lit::Kind::Fixed && lit.terms.empty()) {
            q.kind = Quick::Kind::Constant;
            q.base = lit.base;
        } else {
            q.lit = static_cast<std::uint32_t>(job.lits_.size());
            job.lits_.push_back(std::move(lit));
        }
        job.quick_.push_back(q);
    }

    // The clauses, in template order: the mapping's order and whether some
    // evaluated literal may be refused depend on where the texts stand.
    if (spec.has_weights) job.weights_.assign(spec.weights.begin(), spec.weights.begin() + t.ends.size());
    std::vector<char> placed(job.quick_.size(), 0);  // literal already in the mapping's order
    std::size_t begin = 0;
    for (std::size_t c = 0; c < t.ends.size(); ++c) {
        const std::size_t end = t.ends[c];
        if (end < begin || end > t.literals.size()) return std::nullopt;
        const bool active = job.active(c);
        const bool evaluated = active || spec.all_at_once;
        for (std::size_t p = begin; p < end; ++p) {
            if (t.literals[p] >= job.quick_.size()) return std::nullopt;
            const Quick& q = job.quick_[t.literals[p]];
            if (q.auxiliary()) {
                // two literals name one auxiliary when one negates the other
                if (active && !placed[t.literals[p]]) {
                    placed[t.literals[p]] = 1;
                    const bool pbct = q.kind == Quick::Kind::PbAux;
                    const std::int64_t index = pbct ? q.base : q.base - spec.pb;
                    if (aux_seen[pbct ? 0 : 1].insert(index).second)
                        job.aux_order_.push_back({pbct, index, q.base});
                }
            } else if (q.kind == Quick::Kind::Other && evaluated && walked &&
                       job.lits_[q.lit].kind != Lit::Kind::Fixed) {
                job.may_fail_ = true;
            }
        }
        begin = end;
    }
    job.templates_ = spec.templates;
    return job;
}

namespace {

// The literal's number, without its sign; false when the evaluator would refuse it.
inline bool literal_value(const CompiledJob::Lit& l, const std::vector<Family>& families, const std::int64_t* vals,
                          std::int64_t& out) {
    using Kind = CompiledJob::Lit::Kind;
    switch (l.kind) {
        case Kind::Fixed: {
            std::int64_t n = l.base;
            for (const auto& [slot, coef] : l.terms) n += coef * vals[slot];
            out = n;
            return true;
        }
        case Kind::Checked: {
            const Family& f = families[l.family];
            std::int64_t n = f.first;
            for (std::size_t d = 0; d < l.indexes.size(); ++d) {
                const std::int64_t v = l.indexes[d].eval(vals);
                if (v < 0 || v >= f.sizes[d]) return false;
                n += v * f.strides[d];
            }
            out = n;
            return true;
        }
        case Kind::Refused: return false;
    }
    return false;
}

}  // namespace

bool CompiledJob::scan_refuses(std::int64_t k_begin, std::int64_t k_end) const {
    if (k_begin >= k_end) return false;
    CombinationWalk walk(values_, k_begin);
    std::int64_t unused = 0;
    const bridge::ClauseTemplates& t = *templates_;
    for (std::int64_t k = k_begin; k < k_end; ++k) {
        for (std::size_t c = 0; c < t.ends.size(); ++c) {
            // WriteType.All evaluates a weight-0 clause too; Part skips it
            if (!active(c) && !all_at_once_) continue;
            for (std::size_t p = clause_begin(c); p < t.ends[c]; ++p) {
                const Quick& q = quick_[t.literals[p]];
                if (q.kind != Quick::Kind::Other) continue;
                const Lit& l = lits_[q.lit];
                if (l.kind != Lit::Kind::Checked && l.kind != Lit::Kind::Refused) continue;
                if (!literal_value(l, families_, walk.values(), unused)) return true;
            }
        }
        if (k + 1 < k_end) walk.next();
    }
    return false;
}

bool CompiledJob::refuses_a_literal(int threads) const {
    if (!may_fail_) return false;
    const std::int64_t n = combinations_;
    const int t = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, n / 4096)));
    if (t <= 1) return scan_refuses(0, n);
    std::vector<char> found(static_cast<std::size_t>(t), 0);
    run_shares(t, [&](int i) { found[static_cast<std::size_t>(i)] = scan_refuses(n * i / t, n * (i + 1) / t); });
    return std::find(found.begin(), found.end(), 1) != found.end();
}

template <class Block>
void CompiledJob::fill(Block& block, std::int64_t u_begin, std::int64_t u_end) const {
    const bridge::ClauseTemplates& t = *templates_;
    const auto clauses = static_cast<std::int64_t>(t.ends.size());
    std::int64_t k = u_begin / clauses;
    auto c = static_cast<std::size_t>(u_begin % clauses);
    CombinationWalk walk(values_, k);
    std::int64_t aux_base = init_ + k * (pb_ + bx_);
    std::vector<std::int64_t> lits;
    for (std::int64_t u = u_begin; u < u_end; ++u) {
        if (active(c)) {
            const std::size_t begin = clause_begin(c);
            const std::size_t n = t.ends[c] - begin;
            lits.resize(n);
            for (std::size_t p = 0; p < n; ++p) {
                const Quick& q = quick_[t.literals[begin + p]];
                std::int64_t number = q.base;
                if (q.auxiliary()) {
                    number += aux_base;
                } else if (q.kind == Quick::Kind::Other &&
                           !literal_value(lits_[q.lit], families_, walk.values(), number)) {
                    throw std::logic_error("compiled dump: a refused literal in a job that was scanned clean");
                }
                lits[p] = number * q.sign;
            }
            sort_by_abs(lits.data(), lits.size());
            block.clause(lits.data(), lits.size(), soft_ ? &weights_[c] : nullptr);
        }
        if (++c == t.ends.size() && u + 1 < u_end) {
            c = 0;
            ++k;
            aux_base = init_ + k * (pb_ + bx_);
            walk.next();
        }
    }
}

std::int64_t CompiledJob::combination_literals() const {
    std::int64_t literals = 0;
    for (std::size_t c = 0; c < templates_->ends.size(); ++c)
        if (active(c)) literals += static_cast<std::int64_t>(templates_->ends[c] - clause_begin(c)) + 1;
    return literals;
}

template <class Block, class Out>
void CompiledJob::run_blocks(int threads, std::int64_t block_literals, Out&& out) const {
    const std::int64_t literals = combination_literals();
    if (combinations_ <= 0 || literals == 0) return;
    const auto clauses = static_cast<std::int64_t>(templates_->ends.size());
    const std::int64_t end = combinations_ * clauses;  // bounded when compiled
    // clauses per block for about `block_literals` literals on average
    const i128 wanted = i128(std::max<std::int64_t>(1, block_literals)) * clauses / literals;
    const auto per_block = static_cast<std::int64_t>(std::clamp<i128>(wanted, 1, end));
    const std::int64_t blocks = (end + per_block - 1) / per_block;
    // From four threads on, one processor is left to the hand-over: it
    // copies every byte into the output and must not wait for a processor.
    const int workers = threads >= 4 ? threads - 1 : threads;
    const int t = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(workers, blocks)));
    auto fill_block = [&](Block& block, std::int64_t b) {
        block.clear();
        fill(block, b * per_block, std::min(end, (b + 1) * per_block));
    };
    if (t == 1) {
        Block block;
        for (std::int64_t b = 0; b < blocks; ++b) {
            fill_block(block, b);
            out(block);
        }
        return;
    }
    // Workers claim blocks in order and fill them into a ring of slots, block
    // b into slot b % ring once block b - ring has been handed over; the
    // calling thread hands the blocks to `out` strictly in block order, and
    // fills a block itself when no worker has claimed it yet (so the blocks
    // come out when the system starts no worker at all). Which thread filled
    // a block never shows in the output.
    const std::int64_t ring = 3 * static_cast<std::int64_t>(t);
    // a cache line each: a block's fill position changes at every clause
    struct alignas(64) Slot {
        Block block;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(ring));
    std::vector<std::int64_t> filled(static_cast<std::size_t>(ring), -1);  // block each slot holds
    std::mutex m;
    std::condition_variable block_filled, slot_freed;
    std::int64_t next = 0, handed = 0;
    bool failed = false;
    std::exception_ptr error;
    auto fail = [&](std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!failed) error = e;
            failed = true;
        }
        block_filled.notify_all();
        slot_freed.notify_all();
    };
    auto worker = [&] {
        for (;;) {
            std::int64_t b;
            {
                std::unique_lock<std::mutex> lock(m);
                b = next++;
                if (b >= blocks || failed) return;
                slot_freed.wait(lock, [&] { return b < handed + ring || failed; });
                if (failed) return;
            }
            const auto slot = static_cast<std::size_t>(b % ring);
            try {
                fill_block(slots[slot].block, b);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            {
                std::lock_guard<std::mutex> lock(m);
                filled[slot] = b;
            }
            block_filled.notify_one();
        }
    };
    auto hand_over = [&] {
        for (std::int64_t b = 0; b < blocks; ++b) {
            const auto slot = static_cast<std::size_t>(b % ring);
            bool fill_here = false;
            {
                std::unique_lock<std::mutex> lock(m);
                if (failed) break;
                // block b - ring is handed over, so its slot is free
                if (next == b) {
                    ++next;
                    fill_here = true;
                } else {
                    block_filled.wait(lock, [&] { return filled[slot] == b || failed; });
                    if (failed) break;
                }
            }
            try {
                if (fill_here) fill_block(slots[slot].block, b);
                out(slots[slot].block);
            } catch (...) {
                fail(std::current_exception());
                break;
            }
            {
                std::lock_guard<std::mutex> lock(m);
                handed = b + 1;
            }
            slot_freed.notify_all();
        }
    };
    // the hand-over is share 0, on the calling thread; a worker whose thread
    // cannot start runs after it and finds every block claimed
    run_shares(t + 1, [&](int i) {
        if (i == 0) hand_over();
        else worker();
    });
    if (error) std::rethrow_exception(error);
}

void CompiledJob::write_lines(int fd, int threads, std::int64_t block_literals) const {
    run_blocks<TextBlock>(threads, block_literals, [fd](const TextBlock& b) { write_all(fd, b.data(), b.size()); });
}

void CompiledJob::append_to(WcnfStorage& storage, int threads, std::int64_t block_literals) const {
    const bool soft = soft_;
    // the storage takes every literal written: room made once, when it is a sane size
    const i128 total = i128(combinations_) * combination_literals();
    if (!soft && total > 0 && total <= (i128(1) << 32)) storage.reserve_hard(static_cast<std::size_t>(total));
    run_blocks<LitBlock>(threads, block_literals, [&storage, soft](const LitBlock& b) { b.append_to(storage, soft); });
}

}  // namespace velt::dump
