// Python face of the pseudo-Boolean encoder (zantor.velt_engine.pbct).
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/bind.hpp"
#include "bindings/py_int.hpp"
#include "bridge/clauses_to_bx.hpp"
#include "pbct/encoder.hpp"
#include "pbct/clause_database.hpp"
#include "pbct/constraint.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

using namespace velt::pb;

std::string repr(const WeightedLit& wl) {
    // Each field is printed as a decimal number: a literal 3 with coefficient -2 reads
    // "WeightedLit(3, -2)".
    return "WeightedLit(" + std::to_string(wl.lit) + ", " + std::to_string(wl.coef) + ")";
}

const char* comparator_name(Comparator c) {
    switch (c) {
        case Comparator::LEQ: return "LEQ";
        case Comparator::GEQ: return "GEQ";
        case Comparator::BOTH: return "BOTH";
    }
    // A value outside the three enumerators falls out of the switch and prints as "?".
    return "?";
}

std::vector<WeightedLit> to_literals(nb::handle seq) {
    // A str is itself a sequence, so it is refused here as a whole rather than failing character
    // by character below.
    if (!nb::isinstance<nb::sequence>(seq) || nb::isinstance<nb::str>(seq))
        throw nb::type_error("the literals of a PBConstraint must be a sequence of WeightedLit");
    std::vector<WeightedLit> out;
    out.reserve(nb::len(seq));
    for (nb::handle item : nb::iter(seq)) {
        WeightedLit* wl = nullptr;
        // try_cast can succeed with a null pointer, so the null check is needed as well. Each
        // accepted literal is copied by value into `out`.
        if (!nb::try_cast<WeightedLit*>(item, wl) || wl == nullptr)
            throw nb::type_error(("the literals of a PBConstraint must be WeightedLit objects, got " +
                                  py::describe(item)).c_str());
        out.push_back(*wl);
    }
    return out;
}

// The same literals given as two columns: numbers[i] weighted by coefficients[i].
// Each pair is converted and checked in order, as a WeightedLit of it would be,
// so a bad pair is refused with the same error; no Python object per literal.
std::vector<WeightedLit> to_literals(nb::handle numbers, nb::handle coefficients) {
    const auto column = [](nb::handle seq, const char* what) {
        // Only a list or a tuple passes, because the PySequence_Fast macros below read their item
        // arrays directly and convert nothing.
        if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr()))
            throw nb::type_error((std::string("the ") + what + " of a PBConstraint must be a list or a tuple").c_str());
        return nb::borrow<nb::sequence>(seq);
    };
    const nb::sequence lits = column(numbers, "numbers");
    const nb::sequence coefs = column(coefficients, "coefficients");
    // The size is read once and compared with the coefficients: numbers (1, 2, 3) against
    // coefficients [5, 7] gives 3 against 2, which is refused.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(lits.ptr());
    if (PySequence_Fast_GET_SIZE(coefs.ptr()) != size)
        throw std::invalid_argument("the numbers and coefficients of a PBConstraint must be of the same length");
    std::vector<WeightedLit> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // A conversion may run Python code (an __index__) that changes the lists:
        // the pair is held before either is converted, and the lengths checked again.
        if (PySequence_Fast_GET_SIZE(lits.ptr()) != size || PySequence_Fast_GET_SIZE(coefs.ptr()) != size)
            throw std::runtime_error("the numbers or coefficients of a PBConstraint changed while being read");
        // Each borrow takes its own reference, so the item outlives its removal from the list by
        // code run during the other conversion.
        const nb::object number = nb::borrow(PySequence_Fast_ITEMS(lits.ptr())[i]);
        const nb::object coefficient = nb::borrow(PySequence_Fast_ITEMS(coefs.ptr())[i]);
        // The number is converted before its coefficient, so when both are bad the error names the
        // variable number.
        const lit_t lit = py::to_int<lit_t>(number, "variable number");
        out.emplace_back(lit, py::to_int(coefficient, "coefficient"));
    }
    return out;
}

// Every clause becomes a fresh list of ints, and the clauses keep the database's order.
nb::list clause_lists(const ClauseDatabase& db) {
    nb::list out;
    for (const ClauseDatabase::ClauseView c : db) {
        nb::list clause;
        for (lit_t l : c) clause.append(l);
        out.append(clause);
    }
    return out;
}

// Every literal is checked before anything is returned, so add_clause receives either the whole
// clause or nothing.
std::vector<lit_t> to_clause(nb::handle seq) {
    if (!nb::isinstance<nb::sequence>(seq) || nb::isinstance<nb::str>(seq))
        throw nb::type_error("a clause must be a sequence of nonzero integers");
    std::vector<lit_t> out;
    out.reserve(nb::len(seq));
    for (nb::handle item : nb::iter(seq)) {
        const lit_t l = py::to_int<lit_t>(item, "a clause literal");
        if (l == 0) throw std::invalid_argument("a clause literal must be nonzero");
        // The smallest lit_t has no positive counterpart to negate into: for 32 bits that is
        // -2147483648.
        if (l == std::numeric_limits<lit_t>::min())
            throw std::overflow_error("clause literal " + std::to_string(l) + " has no negation in 32 bits");
        out.push_back(l);
    }
    return out;
}

}  // namespace

void bind_pbct(nb::module_ m) {
    m.doc() = "Pseudo-Boolean constraints and their adder encoding into clauses";

    // The C++ ClauseLimitError maps to a Python exception deriving from RuntimeError, so `except
    // RuntimeError` also catches it.
    nb::exception<ClauseLimitError>(m, "ClauseLimitError", PyExc_RuntimeError);

    // ADDER is the only encoder type offered.
    nb::enum_<EncoderType>(m, "PB_Encoder_type").value("ADDER", EncoderType::ADDER);
    nb::enum_<Comparator>(m, "Comparator_type")
        .value("LEQ", Comparator::LEQ)
        .value("GEQ", Comparator::GEQ)
        .value("BOTH", Comparator::BOTH);

    nb::class_<PBConfig>(m, "PBConfig")
        .def(nb::init<>())
        .def_rw("pb_encoder", &PBConfig::pb_encoder)
        .def_prop_rw(
            "max_clauses_per_constraint", [](const PBConfig& c) { return c.max_clauses_per_constraint; },
            [](PBConfig& c, nb::handle v) {
                // Any integer to_int accepts is allowed, including zero; only a negative value is
                // refused.
                const auto limit = py::to_int(v, "max_clauses_per_constraint");
                if (limit < 0) throw std::invalid_argument("max_clauses_per_constraint must not be negative");
                c.max_clauses_per_constraint = limit;
            });

    nb::class_<AuxVarManager>(m, "AuxVarManager")
        .def("__init__",
             [](AuxVarManager* self, nb::handle first) {
                 // Letting None through (arg none()) hands the value to to_int, so to_int rather
                 // than nanobind's overload matching decides and words the error.
                 new (self) AuxVarManager(py::to_int<lit_t>(first, "first variable number"));
             },
             nb::arg("first").none())
        .def("get_variable", &AuxVarManager::get_variable)
        .def_prop_ro("next", &AuxVarManager::peek, "The number the next get_variable() returns.")
        .def("__repr__", [](const AuxVarManager& a) {
            return "AuxVarManager(next=" + std::to_string(a.peek()) + ")";
        });

    nb::class_<WeightedLit>(m, "WeightedLit")
        .def("__init__",
             [](WeightedLit* self, nb::handle number, nb::handle coefficient) {
                 // As in from_columns, the number is converted before the coefficient.
                 new (self) WeightedLit(py::to_int<lit_t>(number, "variable number"), py::to_int(coefficient, "coefficient"));
             },
             nb::arg("number").none(), nb::arg("coefficient").none())
        .def_prop_ro("number", [](const WeightedLit& w) { return w.lit; })
        .def_prop_ro("coefficient", [](const WeightedLit& w) { return w.coef; })
        .def("__eq__",
             [](const WeightedLit& a, nb::handle b) {
                 WeightedLit* other = nullptr;
                 // Any object may be compared: one that is not a WeightedLit gives False rather
                 // than NotImplemented.
                 return nb::try_cast<WeightedLit*>(b, other) && other && a.lit == other->lit && a.coef == other->coef;
             })
        .def("__hash__", [](const WeightedLit& w) { return nb::hash(nb::make_tuple(w.lit, w.coef)); })
        .def("__repr__", &repr);

    nb::class_<PBConstraint>(m, "PBConstraint")
        .def("__init__",
             [](PBConstraint* self, nb::handle literals, Comparator comparator, nb::handle bound) {
                 // The literals are converted before the bound, so a bad literal is reported
                 // first.
                 new (self) PBConstraint{to_literals(literals), comparator, py::to_int(bound, "bound")};
             },
             nb::arg("literals").none(), nb::arg("comparator"), nb::arg("bound").none())
        .def_static(
            "from_columns",
            [](nb::handle numbers, nb::handle coefficients, Comparator comparator, nb::handle bound) {
                // The constraint is built and returned by value, and nanobind wraps it as a new
                // PBConstraint.
                return PBConstraint{to_literals(numbers, coefficients), comparator, py::to_int(bound, "bound")};
            },
            nb::arg("numbers").none(), nb::arg("coefficients").none(), nb::arg("comparator"), nb::arg("bound").none(),
            "The constraint of the literals numbers[i] with the coefficients coefficients[i] (two lists or tuples "
            "of equal length), without a WeightedLit object per literal.")
        .def_prop_ro("literals", [](const PBConstraint& c) { return c.literals; })
        .def_prop_ro("comparator", [](const PBConstraint& c) { return c.comparator; })
        .def_prop_ro("bound", [](const PBConstraint& c) { return c.bound; })
        .def("__repr__", [](const PBConstraint& c) {
            std::string s = "PBConstraint([";
            for (std::size_t i = 0; i < c.literals.size(); ++i) {
                if (i) s += ", ";
                // At most 8 literals are printed: with 10, the first 8 are shown, followed by "...
                // 2 more".
                if (i == 8) {
                    s += "... " + std::to_string(c.literals.size() - 8) + " more";
                    break;
                }
                s += repr(c.literals[i]);
            }
            return s + "], " + comparator_name(c.comparator) + ", " + std::to_string(c.bound) + ")";
        });

    nb::class_<ClauseDatabase>(m, "VectorClauseDatabase")
        .def("__init__", [](ClauseDatabase* self, const PBConfig&) { new (self) ClauseDatabase(); })
        .def("get_clauses", &clause_lists)
        .def("add_clause", [](ClauseDatabase& db, nb::handle lits) { db.add_clause(to_clause(lits)); },
             nb::arg("literals").none(), "Appends one clause: a sequence of nonzero signed variable numbers.")
        .def("get_variables", &bridge::variables_in_order,
             "The distinct variable numbers of the clauses, in order of first appearance in either sign.")
        .def("to_bx", &bridge::clauses_to_formula, nb::arg("variables"),
             "bx.and_s of one bx.or_s per clause, in order; `variables` holds the formula of each number "
             "of get_variables(), in that order, and a negative literal stands for its negation.")
        .def("clear", &ClauseDatabase::clear)
        .def("__len__", &ClauseDatabase::size);

    nb::class_<PB2CNF>(m, "pb2cnf")
        .def(nb::init<const PBConfig&>())
        .def("encode2", [](const PB2CNF& enc, const PBConstraint& c, ClauseDatabase& db, AuxVarManager& aux) {
            // The encoder is used through a const reference. The clauses go into `db`, and any
            // fresh variable numbers are drawn from `aux`.
            enc.encode(c, db, aux);
        });
}

}  // namespace velt
