// Python face of the answer check (zantor.velt_engine._core.answers).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "answers/formula_check.hpp"
#include "bindings/bind.hpp"
#include "bindings/py_int.hpp"
#include "bindings/without_gil.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

using LiteralArray = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

constexpr const char* kCheckDoc =
    "check_answer(formula_path, literals) -> (refusal, falsified_soft_weight)\n\n"
    "Reads the CNF or WCNF file once and judges the answer given as signed variable numbers\n"
    "(without the closing 0): refusal is '' when every variable of a clause has a value, none has\n"
    "both signs or is past the header's count, and every hard clause has a true literal; else the\n"
    "first fault found. falsified_soft_weight sums the weights of the soft clauses without a true\n"
    "literal (0 for a CNF, and when the answer is refused).";

nb::tuple check(const std::string& path, const std::int64_t* literals, std::size_t count) {
    answers::AnswerVerdict verdict;
    // verdict is written inside without_gil and read only after it returns; for the array
    // overload, `literals` is the array's own memory, read in place for the whole check.
    without_gil([&] { verdict = answers::check_answer(path, literals, count); }, path.c_str());
    // The refusal is built with its explicit size, and the 128-bit weight sum goes through
    // py::from_u128 instead of a 64-bit cast.
    return nb::make_tuple(nb::str(verdict.refusal.c_str(), verdict.refusal.size()),
                          py::from_u128(verdict.falsified_soft_weight));
}

}  // namespace

void bind_answers(nb::module_ m) {
    // An int64 array is read in place; any other sequence is converted item by item.
    m.def(
        "check_answer",
        [](const std::string& path, LiteralArray literals) {
            // With noconvert, only a one-dimensional, C-contiguous int64 CPU array matches, and
            // shape(0) is its number of literals.
            return check(path, literals.data(), literals.shape(0));
        },
        nb::arg("formula_path"), nb::arg("literals").noconvert(), kCheckDoc);
    // nanobind tries overloads in registration order, so this one serves what the array overload
    // rejects, such as a list or an int32 array.
    m.def(
        "check_answer",
        [](const std::string& path, nb::sequence literals) {
            std::vector<std::int64_t> values;
            values.reserve(nb::len(literals));
            // Each item is converted on its own; 0 and the int64 minimum are not refused here but
            // by check_answer.
            for (nb::handle literal : literals) values.push_back(py::to_int(literal, "literal"));
            return check(path, values.data(), values.size());
        },
        nb::arg("formula_path"), nb::arg("literals"));
}

}  // namespace velt
