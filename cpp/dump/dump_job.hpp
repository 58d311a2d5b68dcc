// Compiled execution of one dump job: the clause templates of a formula
// instantiated for every combination of its index values, auxiliaries
// numbered in one block per combination, every clause sorted stably by
// absolute value and written as a clause line or appended to a clause
// storage. The job is compiled once (each literal text parsed into a
// program, each reference checked against its family); `compile` refuses
// whatever it cannot reproduce exactly, and the caller then runs the job
// through the evaluator instead.
#pragma once

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/clause_templates.hpp"
#include "dump/aux_blocks.hpp"
#include "dump/index_program.hpp"
#include "storage/wcnf_storage.hpp"

namespace velt::dump {

struct Family {
    std::string name;
    std::int64_t first = 1;              // number of the element (0, ..., 0)
    std::vector<std::int64_t> sizes;     // per index
    std::vector<std::int64_t> strides;   // per index
};

struct JobSpec {
    // the clause templates, each distinct literal once; the job keeps them
    // (a long sum's million clauses are read in place, not copied)
    std::shared_ptr<const bridge::ClauseTemplates> templates;
    bool has_weights = false;
    std::vector<std::int64_t> weights;  // one per template when has_weights
    std::vector<std::string> index_names;
    std::vector<std::vector<std::int64_t>> index_values;  // one sequence per name
    std::vector<Family> families;
    std::int64_t num_formula = 0;
    std::int64_t init = 1;  // first auxiliary number
    std::int64_t pb = 0;    // pseudo-Boolean auxiliaries per combination
    std::int64_t bx = 0;    // Tseytin auxiliaries per combination
    // WriteType.All: every template is evaluated before anything is emitted
    bool all_at_once = false;
    std::int64_t number_limit = kValueLimit;  // largest number the output takes
};

// Literals per block of clauses: big enough to amortise the hand-over.
inline constexpr std::int64_t kBlockLiterals = std::int64_t(1) << 16;

class CompiledJob {
public:
    // nullopt when the job holds anything the compiled path does not take.
    static std::optional<CompiledJob> compile(const JobSpec& spec);

    std::int64_t combinations() const { return combinations_; }
    // Entries of the auxiliary mapping.
    std::int64_t aux_count() const { return combinations_ * static_cast<std::int64_t>(aux_order_.size()); }
    // Whether some combination refuses a reference the evaluator evaluates
    // (a wrong number of index values, a value out of its index's range).
    // Such a job is the evaluator's: it is the one authority on errors and
    // on the output written before them.
    bool refuses_a_literal(int threads) const;

    // Emit every clause: clause lines to the open file descriptor, or clauses
    // appended to the storage. The clauses of all combinations, one after
    // the other, go in blocks of about `block_literals` literals, so one
    // combination of a million clauses is spread over the threads as well
    // as a million combinations of one clause. Only for a job that refuses
    // no literal.
    void write_lines(int fd, int threads, std::int64_t block_literals = kBlockLiterals) const;
    void append_to(WcnfStorage& storage, int threads, std::int64_t block_literals = kBlockLiterals) const;

    // The auxiliary mapping as its blocks, in the order the evaluator builds
    // it: for every combination the auxiliaries in order of first occurrence.
    AuxBlocks aux_blocks() const { return {aux_order_, combinations_, num_formula_, init_, pb_ + bx_}; }
    const AuxOrder& aux_order() const { return aux_order_; }

    struct Lit;  // compiled literal text (dump_job.cpp)

    CompiledJob();
    CompiledJob(CompiledJob&&) noexcept;
    CompiledJob& operator=(CompiledJob&&) noexcept;
    ~CompiledJob();

private:
    template <class Block, class Out>
    void run_blocks(int threads, std::int64_t block_literals, Out&& out) const;
    // Clauses number k * clauses + c (clause c of combination k).
    template <class Block>
    void fill(Block& block, std::int64_t u_begin, std::int64_t u_end) const;
    bool scan_refuses(std::int64_t k_begin, std::int64_t k_end) const;

    // One small entry per distinct literal: a long sum's clauses visit its
    // few hundred thousand literals in no cache-friendly order, and nearly
    // all of them are auxiliaries or elements of fixed number. Only a
    // literal whose number depends on the combination has a `Lit`.
    struct Quick {
        enum class Kind : std::uint8_t { PbAux, BxAux, Constant, Other };
        Kind kind = Kind::Other;
        std::int8_t sign = 1;
        std::uint32_t lit = 0;  // Other: its entry in `lits_`
        // PbAux, BxAux: offset in the block (the index, after the pb
        // auxiliaries for BxAux); Constant: the number
        std::int64_t base = 0;
        bool auxiliary() const { return kind == Kind::PbAux || kind == Kind::BxAux; }
    };

    std::size_t clause_begin(std::size_t c) const { return c == 0 ? 0 : templates_->ends[c - 1]; }
    // WriteType.Part never evaluates a weight-0 clause, and no weight-0 clause is emitted.
    bool active(std::size_t c) const { return !soft_ || weights_[c] != 0; }
    // Literals the active clauses of one combination emit, a clause's end counted as one.
    std::int64_t combination_literals() const;

    std::shared_ptr<const bridge::ClauseTemplates> templates_;  // `literals` are positions in `quick_`
    std::vector<Quick> quick_;          // one per distinct literal
    std::vector<Lit> lits_;             // one per literal of kind Other
    std::vector<std::int64_t> weights_;  // one per clause of a soft job
    std::vector<std::vector<std::int64_t>> values_;
    std::vector<Family> families_;
    AuxOrder aux_order_;
    std::int64_t combinations_ = 0;
    std::int64_t num_formula_ = 0, init_ = 1, pb_ = 0, bx_ = 0;
    bool soft_ = false;
    bool all_at_once_ = false;
    bool may_fail_ = false;
};

}  // namespace velt::dump
