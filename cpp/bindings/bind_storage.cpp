// Python face of the clause storage, the engine manager, the variable mapping
// and the witness interpreter (zantor.velt_engine.wcnf_storage, ...).
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bindings/bind.hpp"
#include "bindings/py_int.hpp"
#include "storage/wcnf_storage.hpp"
#include "witness/manager.hpp"
#include "witness/var_mapping.hpp"
#include "witness/witness_interpreter.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

using lit_t = WcnfStorage::lit_t;

// True when every item is a plain int, whose conversion runs no Python code.
bool all_plain_ints(PyObject* seq) {
    // Size and item array are read in place without taking references; PyLong_CheckExact runs no
    // Python code, so the list cannot change while it is scanned.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyLong_CheckExact(items[i])) return false;
    return true;
}

// The dumpers call add_*_clause once per clause, so the list is read through
// the fast sequence protocol rather than nanobind's generic vector caster.
// Any other item than a plain int is converted through its __index__, which
// may run code that changes the list and frees its item array: such a clause
// is read from a tuple copy that owns its items.
std::vector<lit_t> to_clause(nb::handle lits) {
    // Only a list or a tuple is taken: any other iterable, such as a range or a generator, raises
    // TypeError with a short repr of the value.
    if (!PyList_Check(lits.ptr()) && !PyTuple_Check(lits.ptr()))
        throw nb::type_error(("a clause must be a list of integers, got " + py::describe(lits)).c_str());
    // A reference of its own, so that `seq` can later be replaced by the copy while `lits` stays
    // untouched.
    nb::object seq = nb::borrow(lits);
    // A tuple's item array cannot change, so only a list with an item that is not an exact int is
    // copied. For example, [1, numpy.int32(-2)] is read from a tuple copy, but [1, -2] is read in
    // place.
    if (PyList_Check(seq.ptr()) && !all_plain_ints(seq.ptr())) {
        // PyList_AsTuple returns a new reference or null; null means the copy failed with a Python
        // error already set.
        seq = nb::steal(PyList_AsTuple(seq.ptr()));
        if (!seq.is_valid()) throw nb::python_error();
    }
    // The fast-sequence macros serve both lists and tuples, which are the only kinds `seq` can be
    // here.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<lit_t> out(static_cast<std::size_t>(n));
    // Each literal goes through to_int, which raises TypeError for floats and texts and
    // OverflowError when the value does not fit lit_t. On a throw the vector is dropped, and the
    // caller's storage has not been touched yet.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = py::to_int<lit_t>(items[i], "literal");
    return out;
}

// `for_each` hands each clause as a pointer and a count, and the unnamed pack swallows any extra
// argument, such as a soft clause's weight. The result is one Python list of ints per clause, in
// the order the iterator gives them.
template <class F>
nb::list clause_lists(F&& for_each) {
    nb::list out;
    for_each([&](const lit_t* l, std::size_t n, auto...) {
        nb::list clause;
        for (std::size_t i = 0; i < n; ++i) clause.append(l[i]);
        out.append(clause);
    });
    return out;
}

// An unset count or limit comes back as None, not as 0.
nb::object optional_int(const std::optional<std::int64_t>& v) {
    if (!v) return nb::none();
    return nb::int_(*v);
}

// Binary mode keeps line ends as the writers emit them. trunc replaces any earlier content of the
// file.
void write_file(const std::string& path, const WcnfStorage& s, bool wcnf) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open '" + path + "' for writing");
    if (wcnf) s.write_wcnf(out);
    else s.write_dimacs(out);
    // Buffered bytes are flushed before the state check, so a write that fails only when flushed
    // is still reported as a RuntimeError.
    out.flush();
    if (!out) throw std::runtime_error("writing '" + path + "' failed");
}

// The same writers as write_file, but into memory. Moving out of the stream lets str() hand over
// its buffer instead of copying it.
std::string to_text(const WcnfStorage& s, bool wcnf) {
    std::ostringstream out;
    if (wcnf) s.write_wcnf(out);
    else s.write_dimacs(out);
    return std::move(out).str();
}

// A dict of variable names to numbers, in its order.
std::vector<VarMapping::Entry> entries_of(nb::dict mapping) {
    // The result keeps the dict's insertion order.
    std::vector<VarMapping::Entry> entries;
    // Reserved from the dict's size, and kept when the slow path clears the vector.
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping.ptr())));
    // Texts and plain integers are read in place: nothing in their reading
    // runs Python code that could change the dict.
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next's cursor; it must start at 0.
    Py_ssize_t at = 0;
    bool plain = true;
    // The fast path holds only while every key is an exact str and every value an exact int.
    while (plain && PyDict_Next(mapping.ptr(), &at, &key, &value)) {
        plain = PyUnicode_CheckExact(key) && PyLong_CheckExact(value);
        if (!plain) break;
        Py_ssize_t size = 0;
        // The UTF-8 text is held by the str itself. It fails, with a Python error set, for a str
        // that cannot be encoded, such as one with a lone surrogate.
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) throw nb::python_error();
        // An exact int's conversion runs no Python code, so the dict cannot change between
        // PyDict_Next calls.
        entries.emplace_back(std::string(text, static_cast<std::size_t>(size)), py::to_int(value, "variable number"));
    }
    if (plain) return entries;
    // The fast path met another kind of key or value. Entries read so far are dropped and every
    // pair is read again from the start, so order is kept. For example, {"x": 1, "y":
    // numpy.int64(2)} reads x, stops at y, then reads both from the copy.
    entries.clear();
    // Anything else from a copy of the items that owns them: a number's
    // __index__ may change the dict while it is being read.
    nb::list items = nb::steal<nb::list>(PyDict_Items(mapping.ptr()));
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        // On this path str subclasses are accepted as keys; anything else raises TypeError.
        if (!nb::isinstance<nb::str>(key))
            throw nb::type_error(("variable names must be texts, got " + py::describe(key)).c_str());
        // A value that fails to convert throws, and nothing reaches the mapping.
        entries.emplace_back(nb::cast<std::string>(key), py::to_int(value, "variable number"));
    }
    return entries;
}

// One part of a mapping: a dict, a family (name, sizes, strides, first) or
// auxiliary blocks (order, combinations, formula number, first number, step).
VarMapping::Part part_of(nb::handle part) {
    // A dict part becomes plain name/number entries, read as set_var_map reads them.
    if (PyDict_Check(part.ptr())) return entries_of(nb::borrow<nb::dict>(part));
    if (PyTuple_Check(part.ptr())) {
        nb::tuple t = nb::borrow<nb::tuple>(part);
        // A family is told apart by its length of 4 and a str first item. Sizes and strides go
        // through nanobind's vector cast, which raises if they are not sequences of integers.
        if (t.size() == 4 && nb::isinstance<nb::str>(t[0]))
            return names::FamilyNames(nb::cast<std::string>(t[0]), nb::cast<std::vector<std::int64_t>>(t[1]),
                                      nb::cast<std::vector<std::int64_t>>(t[2]), py::to_int(t[3], "first number"));
        // Auxiliary blocks are told apart by a length of 5 and an AuxOrder first item, and are
        // passed to checked_aux_blocks.
        if (t.size() == 5 && nb::isinstance<dump::AuxOrder>(t[0]))
            return dump::checked_aux_blocks(nb::cast<const dump::AuxOrder&>(t[0]), py::to_int(t[1], "combinations"),
                                            py::to_int(t[2], "formula number"), py::to_int(t[3], "first number"),
                                            py::to_int(t[4], "step"));
    }
    // Lists, tuples of other shapes, and any other type all end here.
    throw nb::type_error(("a mapping part must be a dict, a family or auxiliary blocks, got " + py::describe(part)).c_str());
}

}  // namespace

void bind_storage(nb::module_ m) {
    nb::class_<WcnfStorage>(m, "wcnf_storage",
                            "Hard and weighted soft clauses of a formula, kept in flat buffers")
        .def(nb::init<>())
        .def("add_hard_clause", [](WcnfStorage& s, nb::handle lits) { s.add_hard_clause(to_clause(lits)); },
             nb::arg("literals"), "Append a hard clause given as a list of nonzero literals")
        .def("add_soft_clause",
             [](WcnfStorage& s, nb::handle lits, nb::handle weight) {
                 // The clause is converted before the weight, and both before the storage is
                 // called, so a bad literal or weight leaves the storage as it was.
                 auto clause = to_clause(lits);
                 s.add_soft_clause(clause, py::to_int(weight, "weight"));
             },
             nb::arg("literals"), nb::arg("weight"), "Append a soft clause with its non-negative weight")
        .def("merge", &WcnfStorage::merge, nb::arg("other"), "Append all clauses of another storage, hard to hard, soft to soft")
        .def("set_model_name", &WcnfStorage::set_model_name)
        .def("set_variable_count",
             [](WcnfStorage& s, nb::handle v) { s.set_variable_count(py::to_int(v, "variable count")); })
        .def("set_clause_count",
             [](WcnfStorage& s, nb::handle v) { s.set_clause_count(py::to_int(v, "clause count")); })
        .def("set_weight_limit",
             [](WcnfStorage& s, nb::handle v) { s.set_weight_limit(py::to_int(v, "weight limit")); })
        .def("get_model_name", &WcnfStorage::model_name)
        .def("get_variable_count", [](const WcnfStorage& s) { return optional_int(s.variable_count()); })
        .def("get_clause_count", [](const WcnfStorage& s) { return optional_int(s.clause_count()); })
        .def("get_weight_limit", [](const WcnfStorage& s) { return optional_int(s.weight_limit()); })
        .def("num_hard_clauses", &WcnfStorage::hard_count)
        .def("num_soft_clauses", &WcnfStorage::soft_count)
        .def("max_variable", &WcnfStorage::max_variable)
        .def("__sizeof__", &WcnfStorage::memory_bytes, "Bytes held, the buffers' reserved room included")
        .def("get_hard_clauses",
             [](const WcnfStorage& s) { return clause_lists([&](auto&& f) { s.for_each_hard(f); }); })
        .def("get_soft_clauses",
             [](const WcnfStorage& s) { return clause_lists([&](auto&& f) { s.for_each_soft(f); }); })
        .def("get_soft_weights",
             [](const WcnfStorage& s) {
                 // Weights come from for_each_soft, as get_soft_clauses's lists do, so the n-th
                 // weight belongs to the n-th soft clause.
                 nb::list out;
                 s.for_each_soft([&](const lit_t*, std::size_t, WcnfStorage::weight_t w) { out.append(w); });
                 return out;
             })
        .def("to_dimacs", [](const WcnfStorage& s) { return to_text(s, false); }, "The hard clauses as DIMACS CNF text")
        .def("to_wcnf", [](const WcnfStorage& s) { return to_text(s, true); }, "The formula as WCNF text (hard lines begin \"h \")")
        .def("write_dimacs", [](const WcnfStorage& s, const std::string& path) { write_file(path, s, false); })
        .def("write_wcnf", [](const WcnfStorage& s, const std::string& path) { write_file(path, s, true); })
        .def("__getstate__",
             [](const WcnfStorage& s) {
                 // The storage's own byte form, used for pickling together with __setstate__.
                 const std::string state = s.serialize();
                 return nb::bytes(state.data(), state.size());
             })
        .def("__setstate__",
             [](WcnfStorage& s, nb::bytes state) {
                 // nanobind hands __setstate__ an object whose C++ part is not yet built, so the
                 // storage is constructed in place from the decoded state.
                 new (&s) WcnfStorage(WcnfStorage::deserialize(state.c_str(), state.size()));
             })
        .def("__repr__", [](const WcnfStorage& s) {
            // The model name is inserted between quotes as it stands.
            return "wcnf_storage(name='" + s.model_name() + "', hard=" + std::to_string(s.hard_count()) +
                   ", soft=" + std::to_string(s.soft_count()) + ")";
        });

    // Names are kept as UTF-8 std::strings and numbers as integers.
    nb::class_<VarMapping>(m, "var_mapping", "Name-to-number mapping of a built formula")
        .def(nb::init<>())
        .def("set_var_map", [](VarMapping& vm, nb::dict mapping) { vm.set_var_map(entries_of(mapping)); },
             nb::arg("mapping"), "Takes a dict of variable names to numbers")
        .def("set_var_map_parts",
             [](VarMapping& vm, nb::list parts) {
                 // Every part is converted before set_parts is called, so a bad part raises and
                 // leaves the mapping unchanged.
                 std::vector<VarMapping::Part> read;
                 read.reserve(parts.size());
                 // Parts are read in list order, which set_parts receives as is.
                 for (nb::handle part : parts) read.push_back(part_of(part));
                 vm.set_parts(std::move(read));
             },
             nb::arg("parts"),
             "Takes the mapping as the parts it is merged from, in order, a later number winning on an "
             "equal key: dicts of names to numbers, families as (name, sizes, strides, first) and "
             "auxiliary blocks as (AuxOrder, combinations, formula number, first number, step)")
        .def("get_var_map", [](const VarMapping& vm) {
            nb::dict out;
            // Keys are built with an explicit length, so a name holding a NUL byte is not cut
            // short.
            for (const auto& [name, number] : vm.entries()) out[nb::str(name.c_str(), name.size())] = number;
            return out;
        });

    // Variable mappings are shared with the interpreter through shared_ptr.
    nb::class_<WitnessInterpreter>(m, "witness_interpreter", "Reads a solver's model back by variable name")
        .def(nb::init<>())
        .def("set_var_mapping",
             [](WitnessInterpreter& w, std::shared_ptr<VarMapping> vm) { w.set_var_mapping(std::move(vm)); })
        .def("get_var_mapping",
             [](const WitnessInterpreter& w) { return std::const_pointer_cast<VarMapping>(w.var_mapping()); })
        .def("set_auxiliary_vars", &WitnessInterpreter::set_auxiliary_vars)
        .def("get_auxiliary_vars", &WitnessInterpreter::auxiliary_vars)
        .def("build_mapping_tables", &WitnessInterpreter::build_mapping_tables, nb::arg("skip_auxiliary"))
        .def("interpret",
             [](const WitnessInterpreter& w, nb::handle model) {
                 // Any sequence but a str is accepted, since a str is itself a sequence whose
                 // items are not integers.
                 if (!nb::isinstance<nb::sequence>(model) || nb::isinstance<nb::str>(model))
                     throw nb::type_error("a model must be a sequence of signed integers");
                 std::vector<std::int64_t> lits;
                 // The reserve relies on len(), which every accepted sequence has.
                 lits.reserve(nb::len(model));
                 // Each literal goes through to_int, so numpy integers pass while floats raise
                 // TypeError.
                 for (nb::handle l : nb::iter(model)) lits.push_back(py::to_int(l, "literal"));
                 nb::dict out;
                 // The dict is filled in the order interpret returns its pairs; a repeated name
                 // keeps its last value.
                 for (const auto& [name, value] : w.interpret(lits))
                     out[nb::str(name.c_str(), name.size())] = value;
                 return out;
             },
             nb::arg("model"),
             "Values by variable name of a model given as signed literals (auxiliaries left out when the "
             "tables were built with skip_auxiliary)");

    // Both setters accept None as well as an object.
    nb::class_<Manager>(m, "manager", "Holds the clause storage and witness interpreter of the last build")
        .def(nb::init<>())
        .def("set_cnf_storage", &Manager::set_cnf_storage, nb::arg("storage").none())
        .def("get_cnf_storage", &Manager::cnf_storage)
        .def("set_witness_interpreter", &Manager::set_witness_interpreter, nb::arg("interpreter").none())
        .def("get_witness_interpreter", &Manager::witness_interpreter);
}

}  // namespace velt
