// Python face of the compiled dump job (zantor.velt_engine._core.dump).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "bindings/bind.hpp"
#include "bindings/py_int.hpp"
#include "dump/background.hpp"
#include "dump/dump_job.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

using dump::CompiledJob;
using dump::Failure;

using FailureTuple = std::tuple<std::int64_t, std::size_t, std::size_t>;

std::optional<Failure> to_failure(const std::optional<FailureTuple>& t) {
    if (!t) return std::nullopt;
    return Failure{std::get<0>(*t), std::get<1>(*t), std::get<2>(*t)};
}

// A value sequence: a range object or a sequence of integers.
std::vector<std::int64_t> to_values(nb::handle seq) {
    std::vector<std::int64_t> out;
    if (PyRange_Check(seq.ptr())) {
        const auto start = py::to_int(seq.attr("start"), "range start");
        const auto step = py::to_int(seq.attr("step"), "range step");
        const auto len = static_cast<std::int64_t>(nb::len(seq));
        out.reserve(static_cast<std::size_t>(len));
        for (std::int64_t i = 0; i < len; ++i) out.push_back(start + i * step);
        return out;
    }
    out.reserve(nb::len(seq));
    for (nb::handle v : nb::iter(seq)) out.push_back(py::to_int(v, "index value"));
    return out;
}

// Runs `f` without the GIL; a failed write of the file becomes OSError.
template <class F>
void without_gil(F&& f) {
    int code = 0;
    {
        nb::gil_scoped_release release;
        try {
            f();
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
    }
    if (code != 0) {
        errno = code;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

// The auxiliary mapping as a dict, sized for its entries up front.
nb::dict aux_mapping(const CompiledJob& job) {
    PyObject* made = _PyDict_NewPresized(static_cast<Py_ssize_t>(job.aux_count()));
    if (!made) throw nb::python_error();
    nb::dict out = nb::steal<nb::dict>(made);
    job.for_each_aux([&](const char* key, std::size_t size, std::int64_t number) {
        // keys are ASCII: their characters copied straight in
        nb::object k = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
        if (!k.is_valid()) throw nb::python_error();
        std::memcpy(PyUnicode_1BYTE_DATA(k.ptr()), key, size);
        nb::object v = nb::steal(PyLong_FromLongLong(number));
        if (!v.is_valid() || PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
    });
    return out;
}

// Runs `emit` on a thread of its own while the mapping is formed here (the
// GIL held), then waits for it without the GIL: the mapping once every clause
// is out, or the failed write's OSError.
template <class Emit>
nb::dict emit_and_map(const CompiledJob& job, Emit&& emit) {
    dump::Background run(std::forward<Emit>(emit));
    nb::dict mapping = aux_mapping(job);
    without_gil([&] { run.join(); });
    return mapping;
}

}  // namespace

void bind_dump(nb::module_ m) {
    nb::class_<CompiledJob>(m, "CompiledDumpJob", "A dump job compiled once for all its index combinations")
        .def_static(
            "compile",
            [](std::vector<std::vector<std::string>> templates, std::optional<std::vector<std::int64_t>> weights,
               std::vector<std::string> index_names, nb::list index_values,
               std::vector<std::tuple<std::string, std::int64_t, std::vector<std::int64_t>, std::vector<std::int64_t>>>
                   families,
               std::int64_t num_formula, std::int64_t init, std::int64_t pb, std::int64_t bx, bool all_at_once,
               std::int64_t number_limit) -> std::optional<CompiledJob> {
                dump::JobSpec spec;
                spec.templates = std::move(templates);
                spec.has_weights = weights.has_value();
                if (weights) spec.weights = std::move(*weights);
                spec.index_names = std::move(index_names);
                for (nb::handle seq : index_values) spec.index_values.push_back(to_values(seq));
                for (auto& [name, first, sizes, strides] : families)
                    spec.families.push_back({std::move(name), first, std::move(sizes), std::move(strides)});
                spec.num_formula = num_formula;
                spec.init = init;
                spec.pb = pb;
                spec.bx = bx;
                spec.all_at_once = all_at_once;
                spec.number_limit = number_limit;
                return CompiledJob::compile(spec);
            },
            nb::arg("templates"), nb::arg("weights").none(), nb::arg("index_names"), nb::arg("index_values"),
            nb::arg("families"), nb::arg("num_formula"), nb::arg("init"), nb::arg("pb"), nb::arg("bx"),
            nb::arg("all_at_once"), nb::arg("number_limit"),
            "The compiled job, or None when the job needs the evaluator")
        .def("combinations", &CompiledJob::combinations)
        .def("may_fail", &CompiledJob::may_fail)
        .def("aux_count", &CompiledJob::aux_count)
        .def(
            "first_failure",
            [](const CompiledJob& job, int threads) -> std::optional<FailureTuple> {
                std::optional<Failure> f;
                {
                    nb::gil_scoped_release release;
                    f = job.first_failure(threads);
                }
                if (!f) return std::nullopt;
                return FailureTuple{f->combination, f->clause, f->literal};
            },
            nb::arg("threads"), "(combination, clause, literal) of the first refused reference, or None")
        .def(
            "write_lines",
            [](const CompiledJob& job, int fd, std::optional<FailureTuple> stop, int threads,
               std::int64_t block_literals) {
                const auto at = to_failure(stop);
                without_gil([&] { job.write_lines(fd, at, threads, block_literals); });
            },
            nb::arg("fd"), nb::arg("stop").none(), nb::arg("threads"),
            nb::arg("block_literals") = dump::kBlockLiterals)
        .def(
            "append_to",
            [](const CompiledJob& job, WcnfStorage& storage, std::optional<FailureTuple> stop, int threads,
               std::int64_t block_literals) {
                const auto at = to_failure(stop);
                without_gil([&] { job.append_to(storage, at, threads, block_literals); });
            },
            nb::arg("storage"), nb::arg("stop").none(), nb::arg("threads"),
            nb::arg("block_literals") = dump::kBlockLiterals)
        .def(
            "write_lines_and_map",
            [](const CompiledJob& job, int fd, int threads, std::int64_t block_literals) {
                return emit_and_map(job, [&] { job.write_lines(fd, std::nullopt, threads, block_literals); });
            },
            nb::arg("fd"), nb::arg("threads"), nb::arg("block_literals") = dump::kBlockLiterals,
            "Every clause line written while the mapping is formed; the mapping")
        .def(
            "append_to_and_map",
            [](const CompiledJob& job, WcnfStorage& storage, int threads, std::int64_t block_literals) {
                return emit_and_map(job,
                                    [&] { job.append_to(storage, std::nullopt, threads, block_literals); });
            },
            nb::arg("storage"), nb::arg("threads"), nb::arg("block_literals") = dump::kBlockLiterals,
            "Every clause appended while the mapping is formed; the mapping")
        .def("aux_mapping", &aux_mapping);
}

}  // namespace velt
