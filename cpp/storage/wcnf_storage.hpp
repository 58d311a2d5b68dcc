// In-memory store of a CNF or WCNF formula: hard and weighted soft clauses in
// flat, zero-terminated literal buffers (the DIMACS layout), with the model
// name and the counts that complete it. This header is the C++ entry for code
// that appends clauses without going through Python lists.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velt {

class WcnfStorage {
public:
    // Solvers read variable numbers as 32-bit integers, so clauses are kept
    // that way: half the memory of 64-bit literals.
    using lit_t = std::int32_t;
    using weight_t = std::int64_t;

    // Both refuse a literal 0 (it would end the clause early) and, for a soft
    // clause, a negative weight. An empty clause is allowed.
    void add_hard_clause(const lit_t* lits, std::size_t size);
    void add_soft_clause(const lit_t* lits, std::size_t size, weight_t weight);
    void add_hard_clause(const std::vector<lit_t>& lits) { add_hard_clause(lits.data(), lits.size()); }
    void add_soft_clause(const std::vector<lit_t>& lits, weight_t weight) {
        add_soft_clause(lits.data(), lits.size(), weight);
    }
    // Hard clauses in the buffer layout, each clause's literals followed by
    // 0, appended at once; a buffer that does not end with 0 is refused.
    void add_hard_clauses(const lit_t* clauses, std::size_t size);
    // Room for `literals` more hard literals (clause ends included), so a
    // writer that knows its size appends without the buffer moving.
    void reserve_hard(std::size_t literals) { hard_lits_.reserve(hard_lits_.size() + literals); }

    // Appends the hard clauses of `other` to the hard clauses and its soft
    // clauses to the soft ones, keeping their order; `other` may be this one.
    void merge(const WcnfStorage& other);

    // The name must be UTF-8 text: it is given back to the host as a text.
    void set_model_name(std::string name);
    void set_variable_count(std::int64_t count);
    void set_clause_count(std::int64_t count);
    void set_weight_limit(weight_t weight);

    const std::string& model_name() const { return model_name_; }
    std::optional<std::int64_t> variable_count() const { return variable_count_; }
    std::optional<std::int64_t> clause_count() const { return clause_count_; }
    std::optional<weight_t> weight_limit() const { return weight_limit_; }

    std::size_t hard_count() const { return hard_count_; }
    std::size_t soft_count() const { return soft_weights_.size(); }
    // The largest variable number in any clause, 0 when there is none.
    lit_t max_variable() const { return max_variable_; }
    // Bytes held, the buffers' reserved room included.
    std::size_t memory_bytes() const {
        return sizeof(*this) + (hard_lits_.capacity() + soft_lits_.capacity()) * sizeof(lit_t) +
               soft_weights_.capacity() * sizeof(weight_t) + model_name_.capacity();
    }

    // Calls f(const lit_t* lits, size_t size) for each hard clause, in order.
    template <class F>
    void for_each_hard(F&& f) const {
        for_each(hard_lits_, [&](const lit_t* l, std::size_t n, std::size_t) { f(l, n); });
    }
    // Calls f(const lit_t* lits, size_t size, weight_t weight) per soft clause.
    template <class F>
    void for_each_soft(F&& f) const {
        for_each(soft_lits_, [&](const lit_t* l, std::size_t n, std::size_t i) {
            assert(i < soft_weights_.size() && "one weight per soft clause");
            f(l, n, soft_weights_[i]);
        });
    }

    // "p cnf V C" and one line per clause; refused when soft clauses exist.
    // V is the variable count set, raised to the largest variable used; C is
    // the number of clause lines written, so the header always fits the body.
    void write_dimacs(std::ostream& out) const;
    // "p wcnf V C", hard clauses as lines beginning "h ", then soft clauses as
    // lines beginning with their weight.
    void write_wcnf(std::ostream& out) const;

    // Compact binary form for pickling; `deserialize` checks every size and
    // refuses a damaged or foreign buffer.
    std::string serialize() const;
    static WcnfStorage deserialize(const char* data, std::size_t size);

private:
    template <class F>
    static void for_each(const std::vector<lit_t>& buffer, F&& f) {
        std::size_t begin = 0, index = 0;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] != 0) continue;
            f(buffer.data() + begin, i - begin, index++);
            begin = i + 1;
        }
    }
    void append_clause(std::vector<lit_t>& buffer, const lit_t* lits, std::size_t size);
    std::int64_t header_variable_count() const;

    std::vector<lit_t> hard_lits_;  // each clause followed by 0
    std::size_t hard_count_ = 0;
    std::vector<lit_t> soft_lits_;  // each clause followed by 0
    std::vector<weight_t> soft_weights_;
    lit_t max_variable_ = 0;

    std::string model_name_;
    std::optional<std::int64_t> variable_count_;
    std::optional<std::int64_t> clause_count_;
    std::optional<weight_t> weight_limit_;
};

}  // namespace velt
