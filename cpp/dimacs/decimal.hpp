// Decimal text of the numbers on a DIMACS line: literals, weights, counts.
// Every clause writer of the engine formats its numbers here, so a clause
// line reads the same whichever writer produced it. Variable numbers are
// mostly below 10^8, which takes two independent halves of four digits from
// a table of digit pairs; anything longer goes to std::to_chars.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

namespace velt::dimacs {

// Characters the longest number takes: "-9223372036854775808".
inline constexpr int kMaxDecimal = 20;

namespace detail {

// Two decimal digits of every number below 100.
struct DigitPairs {
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kPairs;

inline char* put_pair(char* p, std::uint32_t v) {  // v < 100, always two digits
    std::memcpy(p, kPairs.text + 2 * v, 2);
    return p + 2;
}

// 0 < v < 10^4, without leading zeros
inline char* put_small(char* p, std::uint32_t v) {
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100) return put_pair(p, v);
    if (v < 1000) {
        *p = static_cast<char>('0' + v / 100);
        return put_pair(p + 1, v % 100);
    }
    return put_pair(put_pair(p, v / 100), v % 100);
}

}  // namespace detail

// Writes the decimal text of v at p (room for kMaxDecimal characters up to
// `end`), exactly as std::to_chars writes it, and returns the end of it.
inline char* put_decimal(char* p, char* end, std::int64_t v) {
    if (v <= -100000000 || v >= 100000000) return std::to_chars(p, end, v).ptr;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    const auto u = static_cast<std::uint32_t>(v);
    if (u < 10000) {
        if (u == 0) {
            *p = '0';
            return p + 1;
        }
        return detail::put_small(p, u);
    }
    const std::uint32_t high = u / 10000, low = u % 10000;
    p = detail::put_small(p, high);
    return detail::put_pair(detail::put_pair(p, low / 100), low % 100);
}

}  // namespace velt::dimacs
