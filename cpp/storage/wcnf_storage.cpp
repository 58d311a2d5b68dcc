// Clause storage of the engine. Clauses live in zero-terminated int32 buffers
// exactly as they appear on a DIMACS line, which keeps a million clauses in a
// few megabytes, makes merging a block copy and pickling a memcpy.
#include "storage/wcnf_storage.hpp"

#include "dimacs/decimal.hpp"

#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace velt {

namespace {

// Builds the message the three count setters throw when given a negative value; the caller names
// the field, for example "the clause count".
std::string count_error(const char* what, std::int64_t value) {
    return std::string(what) + " must not be negative, got " + std::to_string(value);
}

// Buffered text output: numbers formatted into a block, flushed to the stream.
class LineWriter {
public:
    // The reserve leaves room past the block size: a clause is flushed only after it is appended,
    // so the buffer can run over kBlock by one line before being written out.
    explicit LineWriter(std::ostream& out) : out_(out) { buf_.reserve(kBlock + 64); }
    // The destructor flushes, so a writer that goes out of scope still writes its last partial
    // block.
    ~LineWriter() { flush(); }

    void text(const char* s) { buf_.append(s); }
    void number(std::int64_t v) {
        char tmp[dimacs::kMaxDecimal];
        buf_.append(tmp, dimacs::put_decimal(tmp, tmp + sizeof tmp, v));
    }
    // Writes the literals, each followed by a space, then the terminating "0\n"; {1, -2} becomes
    // "1 -2 0". The counter feeds the asserts in write_dimacs and write_wcnf that check the header
    // count against the lines written.
    void clause(const WcnfStorage::lit_t* lits, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            number(lits[i]);
            buf_.push_back(' ');
        }
        buf_.append("0\n");
        ++clauses_;
        if (buf_.size() >= kBlock) flush();
    }
    std::size_t clauses() const { return clauses_; }
    void flush() {
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }

private:
    static constexpr std::size_t kBlock = 1 << 16;
    std::ostream& out_;
    std::string buf_;
    std::size_t clauses_ = 0;
};

// Binary form: magic, byte-order probe, then fixed-width fields and raw
// buffers in native byte order (the form only travels between processes of
// one machine, and the probe refuses anything else).
constexpr char kMagic[8] = {'V', 'W', 'C', 'N', 'F', 'S', 'T', '1'};
// Written in native byte order. A machine with the other byte order reads these four bytes
// reversed, so the comparison in deserialize fails.
constexpr std::uint32_t kByteOrder = 0x01020304u;
// Flags record which optional fields are set. The values themselves are stored as value_or(0), so
// without the flags an unset field could not be told apart from a field set to 0.
enum : std::uint32_t { kHasVariables = 1, kHasClauses = 2, kHasWeight = 4 };

// Raw object bytes in native order, with no padding or length; put and Reader::get must be called
// for the same types in the same order.
template <class T>
void put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
void put_array(std::string& out, const std::vector<T>& values) {
    put(out, static_cast<std::uint64_t>(values.size()));
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

class Reader {
public:
    Reader(const char* data, std::size_t size) : p_(data), left_(size) {}
    template <class T>
    T get() {
        T value;
        take(&value, sizeof value);
        return value;
    }
    template <class T>
    std::vector<T> get_array() {
        const auto n = get<std::uint64_t>();
        // Dividing the remaining bytes, rather than multiplying n by sizeof(T), rejects an absurd
        // count before anything is allocated and cannot overflow; n = 2^62 with four-byte elements
        // fails here instead of in the vector constructor.
        if (n > left_ / sizeof(T)) fail();
        std::vector<T> values(static_cast<std::size_t>(n));
        take(values.data(), values.size() * sizeof(T));
        return values;
    }
    // serialize writes the model name as a uint64 length followed by its bytes, which is exactly
    // the get_array<char> layout.
    std::string get_string() {
        std::vector<char> chars = get_array<char>();
        return std::string(chars.begin(), chars.end());
    }
    // Every read passes through here, so running past the end of the buffer always ends in fail()
    // and never in an out-of-range memcpy.
    void take(void* dst, std::size_t n) {
        if (n > left_) fail();
        if (n) std::memcpy(dst, p_, n);
        p_ += n;
        left_ -= n;
    }
    bool done() const { return left_ == 0; }
    [[noreturn]] static void fail() {
        throw std::invalid_argument("not a valid wcnf_storage state: the data is truncated or damaged");
    }

private:
    const char* p_;
    std::size_t left_;
};

// Well-formed UTF-8 as the host reads text: no overlong forms, no
// surrogates, nothing above U+10FFFF. A stored model name is given back as a
// text, so a name that is not UTF-8 would fail only when it is read.
bool is_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80) continue;
        int more;
        // Each branch sets more to the count of continuation bytes and narrows the allowed range
        // of the first continuation byte. For example, E0 80 80 is refused because after E0 the
        // second byte must be at least A0, and ED A0 80 is refused because after ED the second
        // byte may be at most 9F.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;       // overlong
            else if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lo = 0x90;       // overlong
            else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            // Refuses stray continuation bytes (80 to BF), the overlong lead bytes C0 and C1, and
            // everything from F5 up.
            return false;
        }
        // Checks that enough bytes remain before reading *p, then checks the second byte against
        // its narrowed range; the loop below only needs the 10xxxxxx pattern for the rest.
        if (end - p < more || *p < lo || *p > hi) return false;
        ++p;
        for (int i = 1; i < more; ++i, ++p)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

// Number of clauses in a zero-terminated buffer, and its largest variable;
// refuses a buffer that does not end with a terminator.
std::size_t scan_clauses(const std::vector<WcnfStorage::lit_t>& buffer, WcnfStorage::lit_t& max_var) {
    // A buffer that does not end in 0 would leave its last clause with no terminator, and for_each
    // would silently drop it.
    if (!buffer.empty() && buffer.back() != 0) Reader::fail();
    std::size_t count = 0;
    for (WcnfStorage::lit_t l : buffer) {
        if (l == 0) {
            ++count;
        } else {
            // INT32_MIN cannot be negated within 32 bits, so it is refused here just as
            // append_clause refuses it.
            if (l == std::numeric_limits<WcnfStorage::lit_t>::min()) Reader::fail();
            const WcnfStorage::lit_t v = l < 0 ? -l : l;
            if (v > max_var) max_var = v;
        }
    }
    return count;
}

// Appends a copy of `from` to `to`, which may be the same vector. `resize`
// grows the buffer geometrically, so a storage filled by many merges moves
// each literal a bounded number of times on average; an exact reserve per
// merge would move the whole buffer at every merge.
template <class T>
void append_copy(std::vector<T>& to, const std::vector<T>& from) {
    static_assert(std::is_trivially_copyable_v<T>, "copied as bytes");
    const std::size_t old_size = to.size(), count = from.size();
    // Copies the element count before resizing. When to and from are the same vector, count keeps
    // the original size, so a self-append copies the buffer exactly once.
    if (count == 0) return;
    to.resize(old_size + count);
    // read after the resize: `from` may have moved with `to`
    std::memcpy(to.data() + old_size, from.data(), count * sizeof(T));
}

}  // namespace

void WcnfStorage::append_clause(std::vector<lit_t>& buffer, const lit_t* lits, std::size_t size) {
    // The new maximum is kept in a local and stored only after the literals are appended, so a
    // literal refused by a throw leaves both the buffer and max_variable_ unchanged.
    lit_t max_var = max_variable_;
    for (std::size_t i = 0; i < size; ++i) {
        const lit_t l = lits[i];
        if (l == 0) throw std::invalid_argument("a clause literal must not be 0");
        if (l == std::numeric_limits<lit_t>::min())
            throw std::overflow_error("literal " + std::to_string(l) + " is outside the 32-bit range");
        const lit_t v = l < 0 ? -l : l;
        if (v > max_var) max_var = v;
    }
    // The terminator is added here, not taken from the caller, so an empty clause is stored as a
    // lone 0.
    buffer.insert(buffer.end(), lits, lits + size);
    buffer.push_back(0);
    max_variable_ = max_var;
}

void WcnfStorage::add_hard_clause(const lit_t* lits, std::size_t size) {
    append_clause(hard_lits_, lits, size);
    ++hard_count_;
}

void WcnfStorage::add_hard_clauses(const lit_t* clauses, std::size_t size) {
    if (size == 0) return;
    // Every 0 ends a clause, so {1, -2, 0, 3, 0} adds two clauses and {0, 0} adds two empty ones.
    // Validation runs before the insert, so a refused buffer adds nothing.
    if (clauses[size - 1] != 0) throw std::invalid_argument("the last clause of a clause buffer must end with 0");
    lit_t max_var = max_variable_;
    std::size_t count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const lit_t l = clauses[i];
        if (l == 0) {
            ++count;
            continue;
        }
        if (l == std::numeric_limits<lit_t>::min())
            throw std::overflow_error("literal " + std::to_string(l) + " is outside the 32-bit range");
        const lit_t v = l < 0 ? -l : l;
        if (v > max_var) max_var = v;
    }
    hard_lits_.insert(hard_lits_.end(), clauses, clauses + size);
    hard_count_ += count;
    max_variable_ = max_var;
}

void WcnfStorage::add_soft_clause(const lit_t* lits, std::size_t size, weight_t weight) {
    if (weight < 0)
        throw std::invalid_argument("a soft clause weight must not be negative, got " + std::to_string(weight));
    append_clause(soft_lits_, lits, size);
    // Soft clauses are matched to weights by position: the n-th terminator in soft_lits_ belongs
    // to soft_weights_[n].
    soft_weights_.push_back(weight);
}

void WcnfStorage::merge(const WcnfStorage& other) {
    // Sizes first: `other` may be this storage, and its buffers grow below.
    const std::size_t hard_clauses = other.hard_count_;
    const lit_t other_max = other.max_variable_;
    append_copy(hard_lits_, other.hard_lits_);
    append_copy(soft_lits_, other.soft_lits_);
    append_copy(soft_weights_, other.soft_weights_);
    hard_count_ += hard_clauses;
    if (other_max > max_variable_) max_variable_ = other_max;
}

void WcnfStorage::set_model_name(std::string name) {
    assert(is_utf8(name) && "callers hand over host texts");
    model_name_ = std::move(name);
}

void WcnfStorage::set_variable_count(std::int64_t count) {
    if (count < 0) throw std::invalid_argument(count_error("the variable count", count));
    variable_count_ = count;
}

void WcnfStorage::set_clause_count(std::int64_t count) {
    if (count < 0) throw std::invalid_argument(count_error("the clause count", count));
    clause_count_ = count;
}

void WcnfStorage::set_weight_limit(weight_t weight) {
    if (weight < 0) throw std::invalid_argument(count_error("the weight limit", weight));
    weight_limit_ = weight;
}

std::int64_t WcnfStorage::header_variable_count() const {
    // The header may not name fewer variables than the clauses use; a set count of 5 with variable
    // 8 present gives 8, and with nothing set the result is just the largest variable.
    const std::int64_t set = variable_count_.value_or(0);
    return set > max_variable_ ? set : max_variable_;
}

void WcnfStorage::write_dimacs(std::ostream& out) const {
    // This throws before the LineWriter exists, so a refused write puts nothing on the stream.
    if (!soft_weights_.empty())
        throw std::invalid_argument("the storage holds " + std::to_string(soft_weights_.size()) +
                                    " soft clauses; write it as WCNF");
    LineWriter w(out);
    w.text("p cnf ");
    w.number(header_variable_count());
    w.text(" ");
    w.number(static_cast<std::int64_t>(hard_count_));
    w.text("\n");
    for_each_hard([&](const lit_t* l, std::size_t n) { w.clause(l, n); });
    assert(w.clauses() == hard_count_ && "the header counts every clause line");
}

void WcnfStorage::write_wcnf(std::ostream& out) const {
    LineWriter w(out);
    w.text("p wcnf ");
    w.number(header_variable_count());
    w.text(" ");
    w.number(static_cast<std::int64_t>(hard_count_ + soft_weights_.size()));
    w.text("\n");
    for_each_hard([&](const lit_t* l, std::size_t n) {
        w.text("h ");
        w.clause(l, n);
    });
    for_each_soft([&](const lit_t* l, std::size_t n, weight_t weight) {
        w.number(weight);
        w.text(" ");
        w.clause(l, n);
    });
    assert(w.clauses() == hard_count_ + soft_weights_.size() && "the header counts every clause line");
}

std::string WcnfStorage::serialize() const {
    std::string out;
    // The 64 bytes cover the fixed part: 8 magic, 4 probe, 4 flags, three 8-byte values and four
    // 8-byte lengths.
    out.reserve(64 + model_name_.size() + (hard_lits_.size() + soft_lits_.size()) * sizeof(lit_t) +
                soft_weights_.size() * sizeof(weight_t));
    out.append(kMagic, sizeof kMagic);
    put(out, kByteOrder);
    // The write order here is the exact read order in deserialize; the two must change together.
    std::uint32_t flags = 0;
    if (variable_count_) flags |= kHasVariables;
    if (clause_count_) flags |= kHasClauses;
    if (weight_limit_) flags |= kHasWeight;
    put(out, flags);
    put(out, variable_count_.value_or(0));
    put(out, clause_count_.value_or(0));
    put(out, weight_limit_.value_or(0));
    put(out, static_cast<std::uint64_t>(model_name_.size()));
    out.append(model_name_);
    put_array(out, hard_lits_);
    put_array(out, soft_lits_);
    put_array(out, soft_weights_);
    return out;
}

WcnfStorage WcnfStorage::deserialize(const char* data, std::size_t size) {
    Reader in(data, size);
    char magic[sizeof kMagic];
    in.take(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0 || in.get<std::uint32_t>() != kByteOrder)
        Reader::fail();
    const auto flags = in.get<std::uint32_t>();
    const auto variables = in.get<std::int64_t>();
    const auto clauses = in.get<std::int64_t>();
    const auto weight = in.get<std::int64_t>();
    WcnfStorage s;
    // From here on the storage is built with raw members, not the add methods, so every check
    // those methods make is repeated below.
    s.model_name_ = in.get_string();
    if (!is_utf8(s.model_name_))
        throw std::invalid_argument("not a valid wcnf_storage state: the model name is not UTF-8 text");
    s.hard_lits_ = in.get_array<lit_t>();
    s.soft_lits_ = in.get_array<lit_t>();
    s.soft_weights_ = in.get_array<weight_t>();
    // Trailing bytes and unknown flag bits are both refused, so a buffer written by a different
    // layout fails instead of being read partly.
    if (!in.done() || (flags & ~std::uint32_t{kHasVariables | kHasClauses | kHasWeight}) != 0) Reader::fail();
    // The clause count and the largest variable are not stored; they are recomputed from the
    // buffers, which also checks their terminators and literals.
    s.hard_count_ = scan_clauses(s.hard_lits_, s.max_variable_);
    if (scan_clauses(s.soft_lits_, s.max_variable_) != s.soft_weights_.size()) Reader::fail();
    for (weight_t w : s.soft_weights_)
        if (w < 0) Reader::fail();
    // Checked for every value, flagged or not, so a negative value fails with the same
    // damaged-data message; the setters below therefore never throw.
    if (variables < 0 || clauses < 0 || weight < 0) Reader::fail();
    if (flags & kHasVariables) s.set_variable_count(variables);
    if (flags & kHasClauses) s.set_clause_count(clauses);
    if (flags & kHasWeight) s.set_weight_limit(weight);
    return s;
}

}  // namespace velt
