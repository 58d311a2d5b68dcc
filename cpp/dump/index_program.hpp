// Literal programs of clause templates. A template literal is either a
// variable reference (optional "-", a family name and one integer expression
// per index over the job's index names, with + - * and parentheses) or a
// quoted auxiliary name ('_pbct_aux_3', '~_bxpr_aux_0'). Each text is parsed
// once per job into a small program; anything outside that grammar is not
// guessed at: the parser refuses it and the job is left to the evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt::dump {

// Numbers written out and every intermediate value stay inside this bound,
// so no arithmetic on the hot path can overflow.
constexpr std::int64_t kValueLimit = std::int64_t(1) << 62;

// An integer expression over index slots, as stack code.
class IndexProgram {
public:
    enum class Op : std::uint8_t { Const, Slot, Add, Sub, Mul, Neg };
    struct Instr {
        Op op;
        std::int64_t arg;  // constant value or index slot
    };

    void push(Op op, std::int64_t arg = 0) { code_.push_back({op, arg}); }
    const std::vector<Instr>& code() const { return code_; }

    // The value for the index values `slots` (no overflow check: callers
    // have bounded every intermediate with `bounds`).
    std::int64_t eval(const std::int64_t* slots) const;
    // Range of every intermediate over index values in [lo[s], hi[s]];
    // nullopt when some intermediate may leave +-kValueLimit.
    std::optional<std::pair<std::int64_t, std::int64_t>> bounds(const std::int64_t* lo,
                                                                const std::int64_t* hi) const;
    // constant + sum coef[s] * slot[s] when the program is affine.
    bool affine(std::int64_t& constant, std::vector<std::int64_t>& coefs) const;

private:
    std::vector<Instr> code_;
};

struct ReferenceLiteral {
    std::string family;
    int sign = 1;
    std::vector<IndexProgram> indexes;
};

struct AuxiliaryLiteral {
    bool pbct = false;  // pseudo-Boolean encoder auxiliary, else Tseytin
    std::int64_t index = 0;
    int sign = 1;
};

struct ParsedLiteral {
    bool is_reference = false;
    ReferenceLiteral reference;
    AuxiliaryLiteral auxiliary;
};

// nullopt for any text the compiled path does not take.
std::optional<IndexProgram> parse_index(std::string_view text, const std::vector<std::string>& index_names);
std::optional<ParsedLiteral> parse_literal(std::string_view text,
                                           const std::vector<std::string>& index_names);

// The quoted auxiliary names prefix + "_" + number ('~' before one when
// negated), read as parse_literal reads their texts, without forming them.
class AuxiliaryNames {
public:
    explicit AuxiliaryNames(std::string_view prefix);
    // nullopt where the prefix or the number does not make the answer
    // plain: the caller then parses the text.
    std::optional<AuxiliaryLiteral> literal(std::int64_t number, bool negated) const;

private:
    bool plain_ = false;  // name characters and one of the two markers
    bool pbct_ = false;
};

// A name written as an element at constant indexes, x(3,0) (no spaces, no
// sign, plain decimals), read as parse_literal reads it: its family, and its
// index values in `indexes`. False for any other name, which the caller then
// parses as a text.
bool constant_reference(std::string_view name, std::string_view& family, std::vector<std::int64_t>& indexes);

}  // namespace velt::dump
