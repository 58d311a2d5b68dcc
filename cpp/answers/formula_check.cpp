// The scan behind the answer check. Every token is read from the buffer in
// place: before a token the scanner makes sure that 64 bytes (more than any
// 64-bit number takes, without leading zeros) or the rest of the file are in
// the buffer, so the integer loops run without a bounds check, stopping at
// the '\0' after the data at the latest. A longer token (a number written
// with many leading zeros) that runs into the buffer's end is read again once
// the rest of it is in: a token reads the same wherever it sits in the file,
// whatever its length. Lines are counted as they pass, for the messages.
#include "answers/formula_check.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "answers/answer_values.hpp"
#include "answers/text_blocks.hpp"

namespace velt::answers {

namespace {

// 1 MiB blocks: large enough that a read costs nothing beside the scan, small
// enough to stay in the processor's caches.
constexpr std::size_t kBlock = std::size_t{1} << 20;
// A token is read once this many of its bytes are in the buffer (or the file
// ends): no number of 64 bits takes more unless written with leading zeros,
// so a longer token, the only one that can run into the buffer's end, is rare.
constexpr std::ptrdiff_t kWindow = 64;
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value of the digits [first, last) when it is at most `limit`.
bool digits_value(const char* first, const char* last, std::uint64_t limit, std::uint64_t& value) {
    value = 0;
    for (const char* q = first; q != last; ++q) {
        const auto digit = static_cast<std::uint64_t>(*q - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

struct Literal {
    std::uint64_t variable;  // 0 closes the clause
    bool negative;
};

// Tokens of the formula text, with the line they stand on. Blanks are spaces,
// tabs and the carriage return of a "\r\n" line end.
class Scanner {
public:
    Scanner(TextBlocks& blocks, const std::string& path)
        : blocks_(blocks), path_(path), p_(blocks.begin()), end_(blocks.end()) {}

    // Moves to the next token, past blanks, line ends and comment lines, with
    // the whole token in the buffer; false at the end of the text.
    bool next_token() { return advance<true>(); }

    // The same within the current line: false at its end.
    bool next_token_on_line() { return advance<false>(); }

    char peek() const { return *p_; }
    bool at_line_start() const { return token_at_line_start_; }
    std::uint64_t line() const { return line_; }

    // True when the token is the single character `c`.
    bool single(char c) const { return *p_ == c && ends_token(p_ + 1); }
    void skip_single() { ++p_; }

    Literal literal() {
        const char* q = p_;
        const bool negative = *q == '-';
        q += negative;
        const char* digits = q;
        std::uint64_t variable = 0;
        while (is_digit(*q)) {
            variable = variable * 10 + static_cast<std::uint64_t>(*q - '0');
            ++q;
        }
        if (q == digits || !ends_token(q)) return literal_not_ended(q);
        // Up to 18 digits never pass the int64 range; longer ones are read again with checks.
        if (q - digits > 18 && !digits_value(digits, q, kInt64Max + negative, variable))
            fail("the literal " + token_text() + " is past the 64-bit range");
        p_ = q;
        return {variable, negative};
    }

    // A number without sign (a weight, a count); `what` names it in errors.
    std::uint64_t unsigned_number(const char* what) {
        const char* q = p_;
        std::uint64_t value = 0;
        while (is_digit(*q)) {
            value = value * 10 + static_cast<std::uint64_t>(*q - '0');
            ++q;
        }
        if (q == p_ || !ends_token(q)) return number_not_ended(q, what);
        // Up to 19 digits always fit in 64 bits.
        if (q - p_ > 19 && !digits_value(p_, q, std::numeric_limits<std::uint64_t>::max(), value))
            fail(std::string(what) + " " + token_text() + " is past the 64-bit range");
        p_ = q;
        return value;
    }

    // Any token as text (the header's words).
    std::string word() {
        const char* q = p_;
        while (!ends_token(q)) {
            if (cut_by_buffer_end(q)) {
                read_rest_of_token();
                q = p_;
                continue;
            }
            ++q;
        }
        std::string text(p_, q);
        p_ = q;
        return text;
    }

    [[noreturn]] void fail(const std::string& what) const { fail_at(line_, what); }
    [[noreturn]] void fail_at(std::uint64_t line, const std::string& what) const {
        throw FormulaTextError(path_ + ", line " + std::to_string(line) + ": " + what);
    }

private:
    // The scan behind both: a line end ends it within a line, and comment
    // lines can only be met across lines.
    template <bool kAcrossLines>
    bool advance() {
        for (;;) {
            const char c = *p_;
            if (is_blank(c)) {
                ++p_;
            } else if (c == '\n') {
                if constexpr (!kAcrossLines) return false;
                ++p_;
                ++line_;
                line_start_ = true;
            } else if (p_ == end_) {
                if (blocks_.at_end()) return false;
                refill();
            } else if (end_ - p_ < kWindow && !blocks_.at_end()) {
                refill();
            } else if (kAcrossLines && c == 'c' && line_start_) {
                skip_line();
            } else {
                token_at_line_start_ = line_start_;
                line_start_ = false;
                return true;
            }
        }
    }

    // A token ends at a blank, a line end or the end of the file.
    bool ends_token(const char* q) const {
        return is_blank(*q) || *q == '\n' || (q == end_ && blocks_.at_end());
    }

    // Whether the token goes on past the buffer's end, into bytes not read yet.
    bool cut_by_buffer_end(const char* q) const { return q == end_ && !blocks_.at_end(); }

    // Keeps the current token and reads on until all of it is in the buffer;
    // its reader then reads it again from its start. Each read brings at
    // least as much again, so a token of any length costs linear time.
    void read_rest_of_token() {
        for (;;) {
            refill();
            const char* q = p_;
            while (q != end_ && !is_blank(*q) && *q != '\n') ++q;
            if (!cut_by_buffer_end(q)) return;
        }
    }

    // Where a number's digits stop short of its token's end: a token that
    // runs on past the buffer is read again with the rest of it in; any other
    // is no number. Out of line, so that the common case stays small.
    [[gnu::noinline]] Literal literal_not_ended(const char* q) {
        if (!cut_by_buffer_end(q)) fail("a literal must be an integer, got " + token_text());
        read_rest_of_token();
        return literal();
    }

    [[gnu::noinline]] std::uint64_t number_not_ended(const char* q, const char* what) {
        if (!cut_by_buffer_end(q)) fail(std::string(what) + " must be a non-negative integer, got " + token_text());
        read_rest_of_token();
        return unsigned_number(what);
    }

    // The current token for an error message, cut when long.
    std::string token_text() const {
        const char* q = p_;
        while (q != end_ && !is_blank(*q) && *q != '\n' && q - p_ < 24) ++q;
        std::string text(p_, q);
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
        return "'" + text + (q != end_ && !is_blank(*q) && *q != '\n' ? "...'" : "'");
    }

    void skip_line() {
        for (;;) {
            const void* line_end = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
            if (line_end) {
                p_ = static_cast<const char*>(line_end);
                return;
            }
            p_ = end_;
            if (blocks_.at_end()) return;
            refill();
        }
    }

    void refill() {
        p_ = blocks_.refill(p_);
        end_ = blocks_.end();
    }

    TextBlocks& blocks_;
    const std::string& path_;
    const char* p_;
    const char* end_;
    std::uint64_t line_ = 1;
    bool line_start_ = true;
    bool token_at_line_start_ = true;
};

struct Header {
    bool present = false;
    bool weighted = true;  // a file without a header is a weighted one
    std::uint64_t variables = 0;
    bool has_top = false;
    std::uint64_t top = 0;
};

bool parse_count(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return digits_value(text.data(), text.data() + text.size(), std::numeric_limits<std::uint64_t>::max(), value);
}

Header read_header(Scanner& scan) {
    std::vector<std::string> fields;
    do fields.push_back(scan.word());
    while (fields.size() <= 5 && scan.next_token_on_line());
    Header header;
    header.present = true;
    header.weighted = fields.size() >= 2 && fields[1] == "wcnf";
    std::uint64_t clauses = 0;
    const bool fits = fields[0] == "p" &&
                      ((fields.size() == 4 && fields[1] == "cnf") ||
                       (header.weighted && (fields.size() == 4 || fields.size() == 5))) &&
                      parse_count(fields[2], header.variables) && parse_count(fields[3], clauses) &&
                      (fields.size() == 4 || parse_count(fields[4], header.top));
    if (!fits) scan.fail("the header must read 'p cnf VARIABLES CLAUSES' or 'p wcnf VARIABLES CLAUSES [TOP]'");
    header.has_top = fields.size() == 5;
    return header;
}

std::string count_of_variables(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " variable" : " variables"); }

AnswerVerdict refused(std::string why) { return {std::move(why), 0}; }

AnswerVerdict check_clauses(Scanner& scan, const AnswerValues& values) {
    Header header;
    bool clause_seen = false;
    u128 falsified = 0;
    while (scan.next_token()) {
        if (scan.peek() == 'p' && scan.at_line_start()) {
            if (header.present) scan.fail("a second header line");
            if (clause_seen) scan.fail("the header line comes after a clause");
            header = read_header(scan);
            if (const std::uint64_t past = values.first_past(header.variables))
                return refused("variable " + std::to_string(past) + " is past the formula's " +
                               count_of_variables(header.variables));
            continue;
        }
        clause_seen = true;
        const std::uint64_t clause_line = scan.line();
        bool hard = true;
        std::uint64_t weight = 0;
        if (header.weighted) {
            if (scan.single('h')) {
                scan.skip_single();
            } else {
                weight = scan.unsigned_number("a weight");
                hard = header.has_top && weight >= header.top;
            }
        }
        bool satisfied = false;
        for (;;) {
            if (!scan.next_token()) scan.fail_at(clause_line, "the clause is not closed by 0");
            const Literal literal = scan.literal();
            if (literal.variable == 0) break;
            const int value = values.value(literal.variable);
            if (value == 0)
                return refused("variable " + std::to_string(literal.variable) + " occurs in a clause but has no value");
            satisfied |= (value < 0) == literal.negative;
        }
        if (!satisfied) {
            if (hard) return refused("the hard clause on line " + std::to_string(clause_line) + " has no true literal");
            falsified += weight;
        }
    }
    return {std::string(), falsified};
}

}  // namespace

AnswerVerdict check_answer(const std::string& formula_path, const std::int64_t* literals, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (literals[i] == 0 || literals[i] == std::numeric_limits<std::int64_t>::min())
            throw std::invalid_argument("the literal " + std::to_string(literals[i]) + " names no variable");
    TextBlocks blocks(formula_path, kBlock);
    const AnswerValues values(literals, count);
    if (const std::uint64_t variable = values.both_signs())
        return refused("variable " + std::to_string(variable) + " has both signs");
    Scanner scan(blocks, formula_path);
    return check_clauses(scan, values);
}

}  // namespace velt::answers
