// Python face of the display names and the pickled mapping
// (zantor.velt_engine._core.names).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>


#include <cstring>
#include <stdexcept>

#include "bindings/bind.hpp"
#include "bindings/without_gil.hpp"
#include "common/write_all.hpp"
#include "names/family_names.hpp"
#include "names/pickled_mapping.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

using names::Entry;
using names::FamilyNames;
using names::PickledMapping;

// The check covers the name's bytes alone: any byte above 127 makes it false, and an empty name
// counts as ASCII. family_names uses the result to choose how every key of the family is built.
bool is_ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c > 127) return false;
    return true;
}

// A family's display names as a dict in key order.
nb::dict family_names(const FamilyNames& family, bool ascii) {
    // The dict is sized for family.count() entries up front, so the inserts below need not grow
    // it. A null return leaves a Python error set, which python_error carries out.
    PyObject* made = _PyDict_NewPresized(static_cast<Py_ssize_t>(family.count()));
    if (!made) throw nb::python_error();
    // Stealing the new reference puts the dict under `out`, so it is released if any later step
    // throws.
    nb::dict out = nb::steal<nb::dict>(made);
    family.for_each([&](const char* key, std::size_t size, std::int64_t number) {
        nb::object k;
        if (ascii) {
            // the characters copied straight in
            k = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
            if (k.is_valid()) std::memcpy(PyUnicode_1BYTE_DATA(k.ptr()), key, size);
        } else {
            // For a name with other bytes, each key is decoded strictly as UTF-8, so a malformed
            // sequence yields null rather than replacement characters.
            k = nb::steal(PyUnicode_DecodeUTF8(key, static_cast<Py_ssize_t>(size), "strict"));
        }
        // A null from either route leaves Python's error set, and python_error raises it.
        if (!k.is_valid()) throw nb::python_error();
        nb::object v = nb::steal(PyLong_FromLongLong(number));
        // PyDict_SetItem takes its own references to k and v, so both handles still drop theirs
        // when the callback returns. A key seen twice keeps the later number.
        if (!v.is_valid() || PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
    });
    return out;
}

// Every entry of a dict of texts to integers, or an error naming the first
// that a mapping file's pickle cannot take here.
std::vector<Entry> entries_of(nb::dict mapping) {
    std::vector<Entry> out;
    out.reserve(mapping.size());
    PyObject *key, *value;
    Py_ssize_t position = 0;
    // PyDict_Next walks the dict in insertion order, lending key and value without new references.
    // `position` is its private cursor and starts at 0.
    while (PyDict_Next(mapping.ptr(), &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) throw nb::type_error("pickled mapping: a key is not a text");
        // a subclass of int (a truth value) pickles otherwise
        if (!PyLong_CheckExact(value)) throw nb::type_error("pickled mapping: a number is not an integer");
        Py_ssize_t size = 0;
        // The UTF-8 text is cached on the key and lives as long as the key does. A key holding a
        // lone surrogate cannot be encoded, so this returns null with a UnicodeEncodeError set.
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) throw nb::python_error();
        // The limit is on UTF-8 bytes, not characters: a key of 30000 three-byte characters counts
        // as 90000.
        if (static_cast<std::size_t>(size) > PickledMapping::kLongestKey)
            throw nb::value_error("pickled mapping: a key of 64 KiB or more is not framed");
        int overflow = 0;
        // `overflow` becomes nonzero when the value lies outside long long. For 2**63 it is set to
        // 1 and the return is -1.
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0) throw nb::value_error("pickled mapping: a number does not fit in 64 bits");
        // -1 is also a valid number, so it means failure only when an error is pending.
        if (number == -1 && PyErr_Occurred()) throw nb::python_error();
        // The key bytes are copied into a std::string, so each entry stays valid after the
        // borrowed key is gone.
        out.emplace_back(std::string(text, static_cast<std::size_t>(size)), number);
    }
    return out;
}

}  // namespace

void bind_names(nb::module_ m) {
    m.def(
        "family_names",
        [](const std::string& name, std::vector<std::int64_t> sizes, std::vector<std::int64_t> strides,
           std::int64_t first) {
            // Only the family's name decides which way family_names builds its keys.
            return family_names(FamilyNames(name, std::move(sizes), std::move(strides), first), is_ascii(name));
        },
        nb::arg("name"), nb::arg("sizes"), nb::arg("strides"), nb::arg("first"),
        "The display names of a declared family with their numbers, as a dict in key order");

    nb::class_<PickledMapping>(m, "PickledMapping",
                               "The pickle (protocol 5) of a dict of texts to integers, formed entry by entry")
        .def(nb::init<>())
        .def_prop_ro("count", &PickledMapping::count)
        .def(
            "add_family",
            [](PickledMapping& p, const std::string& name, std::vector<std::int64_t> sizes,
               std::vector<std::int64_t> strides, std::int64_t first) {
                // The family is built while the GIL is still held. The GIL is then released only
                // for add_family, which works on C++ data alone.
                const FamilyNames family(name, std::move(sizes), std::move(strides), first);
                nb::gil_scoped_release release;
                p.add_family(family);
            },
            nb::arg("name"), nb::arg("sizes"), nb::arg("strides"), nb::arg("first"),
            "Appends a family's display names")
        .def(
            "add_dict",
            [](PickledMapping& p, nb::dict mapping) {
                // every entry is checked before the first is added
                const std::vector<Entry> entries = entries_of(mapping);
                // The entries are already plain C++ strings and integers, so the loop touches no
                // Python object without the GIL. Because entries_of ran first, a refused dict
                // leaves `p` unchanged.
                nb::gil_scoped_release release;
                for (const Entry& e : entries) p.add(e.first, e.second);
            },
            nb::arg("mapping"), "Appends the entries of a dict, in its order; its keys must be new")
        .def_prop_ro("head_size", [](const PickledMapping& p) { return p.head().size(); },
                     "Bytes of the stream's head: every finished frame of the entries added")
        .def(
            "write_head",
            [](const PickledMapping& p, int fd) {
                // The head is written without the GIL. The descriptor belongs to the caller and is
                // neither opened nor closed here.
                without_gil([&] { write_all(fd, p.head().data(), p.head().size()); });
            },
            nb::arg("fd"), "Writes the stream's head to a file descriptor")
        .def(
            "rest",
            [](const PickledMapping& p, nb::dict more) {
                // Converting `more` first means a bad entry raises before anything else is done.
                const std::vector<Entry> entries = entries_of(more);
                std::string rest;
                {
                    nb::gil_scoped_release release;
                    // rest_with is called through a const reference, so `p` keeps no trace of
                    // `more`. Two calls with different dicts give streams after the same head.
                    rest = p.rest_with(entries);
                }
                // The GIL is held again once the scope above ends; nb::bytes then copies `rest`
                // into a Python bytes object.
                return nb::bytes(rest.data(), rest.size());
            },
            nb::arg("more"),
            "The stream after its head: the entries added since, then those of `more` (keys new "
            "too), closed; nothing is kept of `more`");
}

}  // namespace velt
