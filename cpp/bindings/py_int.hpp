// Conversion of Python integers to fixed-width C++ integers with a clear
// error instead of nanobind's generic "incompatible arguments" or a silent
// wrap-around.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/int128.hpp"

namespace velt::py {

namespace nb = nanobind;

inline std::string describe(nb::handle value) {
    nb::str text = nb::repr(value);
    std::string s = text.c_str();
    if (s.size() > 60) {
        // UTF-8: never cut inside a character
        std::size_t cut = 57;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s = s.substr(0, cut) + "...";
    }
    return s;
}

// `what` names the value in the message, e.g. "coefficient".
template <class Int = std::int64_t>
Int to_int(nb::handle value, const char* what) {
    // Integers of other integral types (numpy's, for one) come through their
    // __index__; floats and texts have none and are refused.
    nb::object index;
    PyObject* number = value.ptr();
    if (!PyLong_Check(number)) {
        if (!PyIndex_Check(number))
            throw nb::type_error((std::string(what) + " must be an integer, got " + describe(value)).c_str());
        index = nb::steal(PyNumber_Index(number));
        if (!index.is_valid()) throw nb::python_error();
        number = index.ptr();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        v > static_cast<long long>(std::numeric_limits<Int>::max()))
        throw std::overflow_error(std::string(what) + " " + describe(value) + " does not fit in " +
                                  std::to_string(8 * sizeof(Int)) + " bits");
    return static_cast<Int>(v);
}

// A Python integer of every value of 128 bits (sums of 64-bit weights).
inline nb::int_ from_u128(u128 value) {
    const auto low = static_cast<unsigned long long>(value);
    const auto high = static_cast<unsigned long long>(value >> 64);
    nb::object result = nb::steal(PyLong_FromUnsignedLongLong(low));
    if (!result.is_valid()) throw nb::python_error();
    if (high != 0) {
        nb::object upper = nb::steal(PyLong_FromUnsignedLongLong(high));
        nb::object shift = nb::steal(PyLong_FromLong(64));
        if (!upper.is_valid() || !shift.is_valid()) throw nb::python_error();
        nb::object shifted = nb::steal(PyNumber_Lshift(upper.ptr(), shift.ptr()));
        if (!shifted.is_valid()) throw nb::python_error();
        result = nb::steal(PyNumber_Or(shifted.ptr(), result.ptr()));
        if (!result.is_valid()) throw nb::python_error();
    }
    return nb::borrow<nb::int_>(result);
}

}  // namespace velt::py
