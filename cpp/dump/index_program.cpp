// Parser and evaluator of template literals. The grammar is the small part of
// the host's expression syntax that the formula container produces for
// variable references; a text it does not cover is refused, never
// approximated, because the evaluator that would otherwise read it decides
// what it means.
#include "dump/index_program.hpp"

#include <algorithm>

#include "common/int128.hpp"

namespace velt::dump {

namespace {

// Strict bounds, so |v| < kValueLimit. Working in i128 lets bounds and affine test a sum or
// product of two in-range values before narrowing. Such a product stays below 2^124, so the test
// itself cannot overflow.
bool inside(i128 v) { return v > -i128(kValueLimit) && v < i128(kValueLimit); }

// ASCII letters and '_' only. A name never starts with a digit, which lets atom tell a number from
// a name by its first character.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Appends a decimal digit to `v`; false once the value would reach
// kValueLimit, checked before the product so that it cannot overflow.
bool append_digit(std::int64_t& v, char digit) {
    const int d = digit - '0';
    // Integer division makes this exact: the test passes precisely when v * 10 + d <= kValueLimit
    // - 1. A number at or above the limit therefore fails partway through its digits.
    if (v > (kValueLimit - 1 - d) / 10) return false;
    v = v * 10 + d;
    return true;
}

// Recursive descent over s_ that emits postfix code into the IndexProgram as it reads. p_ is the
// one cursor every method advances. After a false return it is left mid-text, so a failed parse is
// abandoned, not retried.
class Parser {
public:
    Parser(std::string_view text, const std::vector<std::string>& names) : s_(text), names_(names) {}

    // One index expression and nothing after it.
    std::optional<IndexProgram> index() {
        IndexProgram prog;
        if (!expr(prog)) return std::nullopt;
        skip();
        // Text left after a complete expression, such as "i j", refuses the whole input rather
        // than being ignored.
        if (p_ != s_.size()) return std::nullopt;
        return prog;
    }

    // Accepts an optional '-', a family name, then parentheses holding comma-separated index
    // expressions. The parentheses may be empty, which gives a reference with no indexes.
    std::optional<ReferenceLiteral> reference() {
        ReferenceLiteral ref;
        skip();
        if (peek() == '-') {
            ref.sign = -1;
            ++p_;
            skip();
        }
        if (!name(ref.family)) return std::nullopt;
        skip();
        if (!eat('(')) return std::nullopt;
        skip();
        if (!eat(')')) {
            for (;;) {
                IndexProgram prog;
                if (!expr(prog)) return std::nullopt;
                ref.indexes.push_back(std::move(prog));
                skip();
                if (eat(')')) break;
                if (!eat(',')) return std::nullopt;
                skip();
                // a trailing comma is valid host syntax but never produced
                if (peek() == ')') return std::nullopt;
            }
        }
        skip();
        if (p_ != s_.size()) return std::nullopt;
        return ref;
    }

private:
    // Past the end this yields '\0', which matches no character the parser tests, so the end of
    // text needs no separate check.
    char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
    // Only spaces are skipped. A tab or newline is an unexpected character and fails the parse.
    void skip() {
        while (p_ < s_.size() && s_[p_] == ' ') ++p_;
    }
    bool eat(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }
    bool name(std::string& out) {
        if (!is_name_start(peek())) return false;
        const std::size_t b = p_;
        while (is_name_char(peek())) ++p_;
        out.assign(s_.substr(b, p_ - b));
        return true;
    }

    // expr := term (('+' | '-') term)*
    bool expr(IndexProgram& prog) {
        // Each operator is pushed after its right operand, which makes the chain left-associative:
        // "a - b - c" compiles to a b Sub c Sub, that is (a - b) - c.
        if (!term(prog)) return false;
        for (;;) {
            skip();
            const char c = peek();
            if (c != '+' && c != '-') return true;
            ++p_;
            if (!term(prog)) return false;
            prog.push(c == '+' ? IndexProgram::Op::Add : IndexProgram::Op::Sub);
        }
    }
    // term := factor ('*' factor)*; '**' and the division operators are refused
    bool term(IndexProgram& prog) {
        if (!factor(prog)) return false;
        for (;;) {
            skip();
            const char c = peek();
            if (c == '/' || c == '%' || c == '@') return false;
            if (c != '*') return true;
            ++p_;
            if (peek() == '*') return false;
            if (!factor(prog)) return false;
            prog.push(IndexProgram::Op::Mul);
        }
    }
    // factor := ('+' | '-') factor | atom
    bool factor(IndexProgram& prog) {
        // the evaluator's stack is small too; deeper texts are not produced
        if (++depth_ > kMaxDepth) return false;
        // Guard that undoes the increment on every return after this point, so depth_ counts only
        // the current nesting. Parenthesised atoms recurse back through factor, so both "((i))"
        // and "--i" add depth.
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth_};
        skip();
        const char c = peek();
        if (c == '+' || c == '-') {
            ++p_;
            if (!factor(prog)) return false;
            // Unary '+' emits nothing. '-' emits Neg after its operand, so "-(i+1)" becomes i 1
            // Add Neg.
            if (c == '-') prog.push(IndexProgram::Op::Neg);
            return true;
        }
        if (!atom(prog)) return false;
        skip();
        // calls, subscripts, attributes and powers after an atom are refused
        const char n = peek();
        // Refuses texts such as "f(i)", "a[0]" or "x.y".
        if (n == '(' || n == '[' || n == '.') return false;
        // Spaces were skipped just before this, so "i ** 2" is caught here as well as "i**2".
        if (n == '*' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') return false;
        return true;
    }
    bool atom(IndexProgram& prog) {
        const char c = peek();
        if (c == '(') {
            ++p_;
            if (!expr(prog)) return false;
            skip();
            return eat(')');  // a comma here would make a tuple
        }
        if (is_digit(c)) {
            const std::size_t b = p_;
            std::int64_t v = 0;
            while (is_digit(peek())) {
                // A literal at or above kValueLimit refuses the parse instead of wrapping.
                if (!append_digit(v, peek())) return false;
                ++p_;
            }
            // leading zeros, underscores, exponents, floats, suffixes
            if (p_ - b > 1 && s_[b] == '0') return false;
            if (is_name_char(peek()) || peek() == '.') return false;
            prog.push(IndexProgram::Op::Const, v);
            return true;
        }
        std::string id;
        if (!name(id)) return false;
        // The slot is the position of the first equal entry in names_. A name absent from the
        // list, such as another family's name, refuses the parse.
        const auto it = std::find(names_.begin(), names_.end(), id);
        if (it == names_.end()) return false;
        prog.push(IndexProgram::Op::Slot, it - names_.begin());
        return true;
    }

    std::string_view s_;
    const std::vector<std::string>& names_;
    std::size_t p_ = 0;
    int depth_ = 0;
    static constexpr int kMaxDepth = 64;
};

constexpr std::string_view kPbctAux = "_pbct_aux";
constexpr std::string_view kBxprAux = "_bxpr_aux";
// Fifteen digits stay below 10^15, far under kValueLimit, so the accumulation in auxiliary cannot
// overflow.
constexpr std::size_t kMaxIndexDigits = 15;

// Example: "'~_bxpr_aux_12'" yields sign -1, pbct false and index 12. When both markers appear,
// pbct wins because it is tested first.
std::optional<AuxiliaryLiteral> auxiliary(std::string_view text) {
    // the quotes, an optional '~', then a plain name ending in "_" and digits
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
    std::string_view name = text.substr(1, text.size() - 2);
    AuxiliaryLiteral aux;
    if (!name.empty() && name.front() == '~') {
        aux.sign = -1;
        name.remove_prefix(1);
    }
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return std::nullopt;
    if (name.find(kPbctAux) != std::string_view::npos) aux.pbct = true;
    else if (name.find(kBxprAux) == std::string_view::npos) return std::nullopt;
    // rfind never misses here, since both markers contain '_'. Unlike atom, leading zeros are
    // accepted: "_bxpr_aux_007" reads as 7.
    const std::string_view digits = name.substr(name.rfind('_') + 1);
    if (digits.empty() || digits.size() > kMaxIndexDigits || !std::all_of(digits.begin(), digits.end(), is_digit))
        return std::nullopt;
    for (char c : digits) aux.index = aux.index * 10 + (c - '0');
    return aux;
}

}  // namespace

// Runs the postfix code on a fixed 32-entry stack with no depth or overflow checks; bounds refuses
// deeper programs. Example: "i*2+1" with i = 5 gives stacks [5], [5,2], [10], [10,1], [11], and
// stack[0] is returned.
std::int64_t IndexProgram::eval(const std::int64_t* slots) const {
    std::int64_t stack[32];
    int top = 0;
    for (const Instr& in : code_) {
        switch (in.op) {
            case Op::Const: stack[top++] = in.arg; break;
            case Op::Slot: stack[top++] = slots[in.arg]; break;
            // Decrementing top leaves the right operand at stack[top] and the left at stack[top -
            // 1], so Sub computes left minus right.
            case Op::Add: --top; stack[top - 1] += stack[top]; break;
            case Op::Sub: --top; stack[top - 1] -= stack[top]; break;
            case Op::Mul: --top; stack[top - 1] *= stack[top]; break;
            case Op::Neg: stack[top - 1] = -stack[top - 1]; break;
        }
    }
    return stack[0];
}

// Interval arithmetic: each stack entry is the [min, max] of one intermediate over the box lo..hi.
// When a slot appears twice the result is not tight: i - i over [0, 3] gives [-3, 3].
std::optional<std::pair<std::int64_t, std::int64_t>> IndexProgram::bounds(const std::int64_t* lo,
                                                                         const std::int64_t* hi) const {
    // an element at a constant index, as every name of encoder clauses is
    if (code_.size() == 1 && code_[0].op == Op::Const && inside(code_[0].arg))
        return std::make_pair(code_[0].arg, code_[0].arg);
    std::vector<std::pair<i128, i128>> st;
    int depth = 0;
    for (const Instr& in : code_) {
        switch (in.op) {
            case Op::Const: st.emplace_back(in.arg, in.arg); break;
            case Op::Slot: st.emplace_back(lo[in.arg], hi[in.arg]); break;
            // Negation swaps the ends: [2, 5] becomes [-5, -2].
            case Op::Neg: st.back() = {-st.back().second, -st.back().first}; break;
            default: {
                const auto b = st.back();
                st.pop_back();
                auto& a = st.back();
                if (in.op == Op::Add) a = {a.first + b.first, a.second + b.second};
                else if (in.op == Op::Sub) a = {a.first - b.second, a.second - b.first};
                else {
                    // A product's extremes lie at the corners. [-2, 3] * [4, 5] gives the products
                    // -8, -10, 12 and 15, so the result is [-10, 15].
                    const i128 p[4] = {a.first * b.first, a.first * b.second, a.second * b.first,
                                       a.second * b.second};
                    a = {*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
                }
            }
        }
        // This runs after every instruction, so every intermediate, not only the result, stays
        // inside the limit. Hence eval's int64 arithmetic cannot overflow over the box.
        if (!inside(st.back().first) || !inside(st.back().second)) return std::nullopt;
        depth = std::max(depth, static_cast<int>(st.size()));
    }
    // Refuses code that does not leave exactly one value, and any program deeper than eval's
    // 32-entry stack.
    if (st.size() != 1 || depth > 32) return std::nullopt;
    return std::make_pair(static_cast<std::int64_t>(st[0].first), static_cast<std::int64_t>(st[0].second));
}

// Each stack entry is an affine form [constant, coef per slot]. Example: "2*(i+1) - j" over slots
// i, j: 2*(i+1) becomes [2, 2, 0]; subtracting j gives [2, 2, -1], so constant 2 and coefs {2,
// -1}.
bool IndexProgram::affine(std::int64_t& constant, std::vector<std::int64_t>& coefs) const {
    if (code_.size() == 1 && code_[0].op == Op::Const && inside(code_[0].arg)) {
        constant = code_[0].arg;
        // coefs keeps the caller's size, one entry per slot; only its values are cleared.
        std::fill(coefs.begin(), coefs.end(), 0);
        return true;
    }
    // stack of affine forms: [constant, coef per slot]
    const std::size_t width = coefs.size() + 1;
    std::vector<std::vector<i128>> st;
    auto is_const = [&](const std::vector<i128>& f) {
        return std::all_of(f.begin() + 1, f.end(), [](i128 c) { return c == 0; });
    };
    for (const Instr& in : code_) {
        switch (in.op) {
            // Every form has width entries, so slot s is stored at position 1 + s.
            case Op::Const: st.emplace_back(width, 0); st.back()[0] = in.arg; break;
            case Op::Slot: st.emplace_back(width, 0); st.back()[1 + in.arg] = 1; break;
            case Op::Neg: for (auto& c : st.back()) c = -c; break;
            default: {
                auto b = std::move(st.back());
                st.pop_back();
                auto& a = st.back();
                if (in.op == Op::Add) for (std::size_t i = 0; i < width; ++i) a[i] += b[i];
                else if (in.op == Op::Sub) for (std::size_t i = 0; i < width; ++i) a[i] -= b[i];
                else if (is_const(b)) for (auto& c : a) c *= b[0];
                else if (is_const(a)) {
                    const i128 k = a[0];
                    for (auto& c : b) c *= k;
                    a = std::move(b);
                } else return false;
            }
        }
        // Checking after each step keeps every coefficient in range, which makes the casts below
        // exact. constant and coefs are written only on success.
        if (!std::all_of(st.back().begin(), st.back().end(), inside)) return false;
    }
    constant = static_cast<std::int64_t>(st[0][0]);
    for (std::size_t i = 1; i < width; ++i) coefs[i - 1] = static_cast<std::int64_t>(st[0][i]);
    return true;
}

// A fresh Parser is made per text, so no cursor or depth state carries over between calls.
std::optional<IndexProgram> parse_index(std::string_view text, const std::vector<std::string>& index_names) {
    return Parser(text, index_names).index();
}

std::optional<ParsedLiteral> parse_literal(std::string_view text, const std::vector<std::string>& index_names) {
    ParsedLiteral lit;
    // Any quote sends the text to the auxiliary reading, and a quoted text that does not match is
    // refused outright.
    if (text.find('\'') != std::string_view::npos) {
        auto aux = auxiliary(text);
        if (!aux) return std::nullopt;
        lit.auxiliary = *aux;
        return lit;
    }
    // A reference always has parentheses, even "x()", so a bare name like "x" is refused without
    // parsing.
    if (text.find('(') == std::string_view::npos) return std::nullopt;
    auto ref = Parser(text, index_names).reference();
    if (!ref) return std::nullopt;
    lit.is_reference = true;
    lit.reference = std::move(*ref);
    return lit;
}

AuxiliaryNames::AuxiliaryNames(std::string_view prefix) {
    // A prefix of name characters makes a name with no "(", which the
    // container quotes, and the digits after the last "_" are the number.
    // Either marker ends in a letter, so it is in the name exactly when it
    // is in the prefix.
    if (!std::all_of(prefix.begin(), prefix.end(), is_name_char)) return;
    // The pbct test comes first, as in auxiliary, so a prefix containing both markers reads as
    // pbct.
    pbct_ = prefix.find(kPbctAux) != std::string_view::npos;
    plain_ = pbct_ || prefix.find(kBxprAux) != std::string_view::npos;
}

std::optional<AuxiliaryLiteral> AuxiliaryNames::literal(std::int64_t number, bool negated) const {
    static_assert(kMaxIndexDigits == 15);
    // 10^15 is the smallest 16-digit number, so the accepted numbers have at most kMaxIndexDigits
    // digits, as auxiliary requires. A negative number would carry a '-', which auxiliary refuses.
    if (!plain_ || number < 0 || number >= 1'000'000'000'000'000) return std::nullopt;
    AuxiliaryLiteral aux;
    aux.pbct = pbct_;
    aux.index = number;
    aux.sign = negated ? -1 : 1;
    return aux;
}

// Example: "x(3,0)" gives family "x", then reads 3, steps over ',', reads 0 and stops at close,
// giving indexes {3, 0}. "x()" and "x (3)" return false. family and indexes may already be
// overwritten when false is returned.
bool constant_reference(std::string_view name, std::string_view& family, std::vector<std::int64_t>& indexes) {
    std::size_t p = 0;
    if (name.empty() || !is_name_start(name[0])) return false;
    while (p < name.size() && is_name_char(name[p])) ++p;
    family = name.substr(0, p);
    if (p == name.size() || name[p] != '(' || name.back() != ')') return false;
    indexes.clear();
    ++p;
    const std::size_t close = name.size() - 1;
    while (true) {
        // the constants the parser takes: no leading zero, below the limit
        const std::size_t b = p;
        std::int64_t v = 0;
        while (p < close && is_digit(name[p])) {
            if (!append_digit(v, name[p])) return false;
            ++p;
        }
        // An empty index, as in "x(3,)", or a leading zero, as in "x(03)", returns false, as atom
        // refuses them; a lone "0" is accepted.
        if (p == b || (p - b > 1 && name[b] == '0')) return false;
        indexes.push_back(v);
        if (p == close) return true;
        if (name[p] != ',') return false;
        ++p;
    }
}

}  // namespace velt::dump
