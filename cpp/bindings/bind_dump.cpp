// Python face of the compiled dump job (zantor.velt_engine._core.dump).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <limits>

#include "bindings/bind.hpp"
#include "bindings/py_int.hpp"
#include "bindings/without_gil.hpp"
#include "bridge/clause_templates.hpp"
#include "bridge/clauses_to_templates.hpp"
#include "bridge/support_names.hpp"
#include "common/thread_shares.hpp"
#include "bxpr/node.hpp"
#include "bxpr/ptr_map.hpp"
#include "dump/dump_job.hpp"
#include "dump/index_range.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

using dump::CompiledJob;

// A value sequence: a range object or a sequence of integers.
std::vector<std::int64_t> to_values(nb::handle seq) {
    // A range is expanded from its start, step and len without iterating it in Python: range(2,
    // 11, 3) has len 3 and gives 2, 5, 8, and an empty range gives an empty vector.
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
    // Any other object is read item by item, but nb::len above also requires it to have a length.
    for (nb::handle v : nb::iter(seq)) out.push_back(py::to_int(v, "index value"));
    return out;
}

// Clause templates as lists of texts: one str object per distinct text,
// shared by every clause that holds it.
nb::list template_lists(const bridge::ClauseTemplates& t) {
    std::vector<nb::object> texts;
    texts.reserve(t.distinct());
    for (std::size_t k = 0; k < t.distinct(); ++k) {
        const std::string text = t.text(k);
        // Each text is decoded as UTF-8; a failed decode raises the Python error it leaves set.
        nb::object s = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!s.is_valid()) throw nb::python_error();
        texts.push_back(std::move(s));
    }
    // t.ends[c] is where clause c's literals end in t.literals, so clause c spans [ends[c-1],
    // ends[c]). For example, ends {2, 3} with literals {0, 1, 0} and texts {a, -b} give [[a, -b],
    // [a]], and both a's are one object.
    nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(t.ends.size())));
    if (!out.is_valid()) throw nb::python_error();
    std::size_t begin = 0;
    for (std::size_t c = 0; c < t.ends.size(); ++c) {
        PyObject* clause = PyList_New(static_cast<Py_ssize_t>(t.ends[c] - begin));
        if (!clause) throw nb::python_error();
        // The clause is placed in `out` before it is filled, so if a later step throws, freeing
        // `out` frees it too.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), clause);
        // PyList_SET_ITEM takes over a reference, so each use of a shared text adds one through
        // inc_ref.
        for (std::size_t p = begin; p < t.ends[c]; ++p)
            PyList_SET_ITEM(clause, static_cast<Py_ssize_t>(p - begin), texts[t.literals[p]].inc_ref().ptr());
        // a list of texts holds no cycle: the collector need not walk a
        // million of them at every pass while the templates live
        PyObject_GC_UnTrack(clause);
        begin = t.ends[c];
    }
    // `out` already owns the list; borrow takes a second reference, and `out` drops its own on
    // return.
    return nb::borrow<nb::list>(out);
}

// Clause templates given as lists (or tuples) of texts, each distinct text
// object read once; nullopt for anything else.
std::optional<bridge::ClauseTemplates> templates_of(nb::handle templates) {
    PyObject* outer = templates.ptr();
    // Anything but a list or tuple, at either level, gives nullopt, which makes compile return
    // None.
    if (!PyList_Check(outer) && !PyTuple_Check(outer)) return std::nullopt;
    bridge::ClauseTemplates t;
    // The map is keyed by the str object's address, not its content, so a text object repeated
    // across clauses is converted to UTF-8 only once.
    bx::PtrHashMap<std::uint32_t> position;
    const Py_ssize_t clauses = PySequence_Fast_GET_SIZE(outer);
    t.ends.reserve(static_cast<std::size_t>(clauses));
    for (Py_ssize_t c = 0; c < clauses; ++c) {
        // the list may not change under us: nothing here calls back into Python
        PyObject* clause = PySequence_Fast_GET_ITEM(outer, c);
        if (!PyList_Check(clause) && !PyTuple_Check(clause)) return std::nullopt;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(clause);
        for (Py_ssize_t p = 0; p < n; ++p) {
            PyObject* text = PySequence_Fast_GET_ITEM(clause, p);
            // Only exact str objects qualify; a str subclass also gives nullopt.
            if (!PyUnicode_CheckExact(text)) return std::nullopt;
            // t.distinct() is the position the next new text takes, so `at` points to the text's
            // position whether it was just added or seen before.
            const auto [at, added] = position.insert(text, static_cast<std::uint32_t>(t.distinct()));
            if (added) {
                Py_ssize_t size = 0;
                // This fails, leaving a Python error set, for a str that cannot be encoded as
                // UTF-8, such as one holding a lone surrogate.
                const char* data = PyUnicode_AsUTF8AndSize(text, &size);
                if (!data) throw nb::python_error();
                t.add_text(std::string(data, static_cast<std::size_t>(size)));
            }
            t.literals.push_back(*at);
        }
        // Each clause closes by recording the running literal count, the ends layout that
        // template_lists reads back.
        t.ends.push_back(t.literals.size());
    }
    return t;
}

// The names of a dict of variable numbers to names, viewed in place: the
// dict must outlive the result and not change while it is used (the caller
// holds the GIL throughout). A number outside 32 bits names no clause
// variable and is left out.
bridge::KnownNames known_names(nb::dict known) {
    std::vector<std::pair<pb::lit_t, std::string_view>> entries;
    entries.reserve(static_cast<std::size_t>(PyDict_Size(known.ptr())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(known.ptr(), &at, &key, &value)) {
        // PyLong_Check also accepts bool keys, read as 0 and 1; a non-int key or non-str value
        // refuses the whole dict.
        if (!PyLong_Check(key) || !PyUnicode_Check(value))
            throw nb::type_error("known names: a variable number (int) to its name (str) is expected");
        int overflow = 0;
        // For an int beyond long long, this sets overflow and returns -1 without an error; only a
        // real failure leaves an error set.
        const long long number = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (number == -1 && PyErr_Occurred()) throw nb::python_error();
        // Numbers that fit in long long but not in pb::lit_t are skipped the same way as those
        // beyond long long.
        if (overflow != 0 || number < std::numeric_limits<pb::lit_t>::min() ||
            number > std::numeric_limits<pb::lit_t>::max())
            continue;
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) throw nb::python_error();
        // The view points into the UTF-8 buffer the str object keeps for itself, so no text is
        // copied.
        entries.emplace_back(static_cast<pb::lit_t>(number), std::string_view(data, static_cast<std::size_t>(size)));
    }
    return bridge::KnownNames(entries);
}

// The str keys of a dict, viewed in place (as `known_names`).
std::vector<std::string_view> key_names(nb::dict names) {
    std::vector<std::string_view> out;
    out.reserve(static_cast<std::size_t>(PyDict_Size(names.ptr())));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(names.ptr(), &at, &key, &value)) {
        // A non-str key stops the whole call with a TypeError; the values are never read.
        if (!PyUnicode_Check(key)) throw nb::type_error("names: a dict with str keys is expected");
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (!data) throw nb::python_error();
        out.emplace_back(data, static_cast<std::size_t>(size));
    }
    return out;
}

// A dict of ASCII keys to numbers, sized for its entries up front; `source`
// hands out (key, size, number) in key order through `for_each`.
template <class Source>
nb::dict ascii_keyed_dict(const Source& source) {
    PyObject* made = _PyDict_NewPresized(static_cast<Py_ssize_t>(source.count()));
    if (!made) throw nb::python_error();
    // The dict is owned from here on, so a throw inside for_each frees the partly filled dict.
    nb::dict out = nb::steal<nb::dict>(made);
    source.for_each([&](const char* key, std::size_t size, std::int64_t number) {
        // keys are ASCII: their characters copied straight in
        nb::object k = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
        if (!k.is_valid()) throw nb::python_error();
        // PyUnicode_New(size, 127) makes a one-byte ASCII str, so the bytes are copied without
        // decoding; a source must hand out only bytes below 128.
        std::memcpy(PyUnicode_1BYTE_DATA(k.ptr()), key, size);
        nb::object v = nb::steal(PyLong_FromLongLong(number));
        // PyDict_SetItem adds its own references, so k and v drop theirs at the end of each call.
        if (!v.is_valid() || PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
    });
    return out;
}

// The auxiliary mapping as a dict.
nb::dict aux_mapping_of(const dump::AuxBlocks& blocks) { return ascii_keyed_dict(blocks); }

// Gives the job's mapping the same dict shape as the module-level aux_mapping_of.
nb::dict aux_mapping(const CompiledJob& job) { return aux_mapping_of(job.aux_blocks()); }

using EntryTuple = std::tuple<bool, std::int64_t, std::int64_t>;

dump::AuxOrder order_of(const std::vector<EntryTuple>& entries) {
    dump::AuxOrder order;
    // Tuple fields map in order to pbct, index and offset; entry_tuples below reverses this, so
    // entries() returns what __init__ was given.
    for (const auto& [pbct, index, offset] : entries) order.push_back({pbct, index, offset});
    return order;
}

std::vector<EntryTuple> entry_tuples(const dump::AuxOrder& order) {
    std::vector<EntryTuple> out;
    out.reserve(order.size());
    for (const dump::AuxEntry& e : order) out.emplace_back(e.pbct, e.index, e.offset);
    return out;
}

}  // namespace

void bind_dump(nb::module_ m) {
    nb::class_<CompiledJob>(m, "CompiledDumpJob", "A dump job compiled once for all its index combinations")
        .def_static(
            "compile",
            [](nb::handle templates, std::optional<std::vector<std::int64_t>> weights,
               std::vector<std::string> index_names, nb::list index_values,
               std::vector<std::tuple<std::string, std::int64_t, std::vector<std::int64_t>, std::vector<std::int64_t>>>
                   families,
               std::int64_t num_formula, std::int64_t init, std::int64_t pb, std::int64_t bx, bool all_at_once,
               std::int64_t number_limit) -> std::optional<CompiledJob> {
                dump::JobSpec spec;
                // An engine-held ClauseTemplates is shared with the job through its shared_ptr;
                // any other object must be lists of str, converted by templates_of.
                if (nb::isinstance<bridge::ClauseTemplates>(templates)) {
                    // the job holds the Python object: its clauses are not copied
                    spec.templates = nb::cast<std::shared_ptr<bridge::ClauseTemplates>>(templates);
                } else {
                    std::optional<bridge::ClauseTemplates> texts = templates_of(templates);
                    // Templates not in list form make compile return None before any other
                    // argument is used.
                    if (!texts) return std::nullopt;
                    spec.templates = std::make_shared<const bridge::ClauseTemplates>(std::move(*texts));
                }
                // has_weights tells a None weights argument apart from an empty list.
                spec.has_weights = weights.has_value();
                if (weights) spec.weights = std::move(*weights);
                spec.index_names = std::move(index_names);
                // Each index's values may be a range or a sequence of ints, as to_values reads
                // them.
                for (nb::handle seq : index_values) spec.index_values.push_back(to_values(seq));
                // Each family tuple is (name, first, sizes, strides), moved into the spec in that
                // order.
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
        .def("aux_count", &CompiledJob::aux_count)
        .def(
            "refuses_a_literal",
            [](const CompiledJob& job, int threads) {
                // The job is only read, through a const reference, while the GIL is released.
                nb::gil_scoped_release release;
                return job.refuses_a_literal(threads);
            },
            nb::arg("threads"), "Whether some combination refuses a reference the evaluator evaluates")
        .def(
            "write_lines",
            [](const CompiledJob& job, int fd, int threads, std::int64_t block_literals) {
                // The GIL is released for the whole write, so `fd` is used only from C++ until the
                // call returns.
                without_gil([&] { job.write_lines(fd, threads, block_literals); });
            },
            nb::arg("fd"), nb::arg("threads"), nb::arg("block_literals") = dump::kBlockLiterals)
        .def(
            "append_to",
            [](const CompiledJob& job, WcnfStorage& storage, int threads, std::int64_t block_literals) {
                // The storage object is passed by reference and filled with the GIL released.
                without_gil([&] { job.append_to(storage, threads, block_literals); });
            },
            nb::arg("storage"), nb::arg("threads"), nb::arg("block_literals") = dump::kBlockLiterals)
        .def("aux_mapping", &aux_mapping)
        .def("aux_order", &CompiledJob::aux_order, "The auxiliaries of one combination, in the mapping's order");
    using bridge::ClauseTemplates;
    nb::class_<ClauseTemplates>(m, "ClauseTemplates",
                                "Clause templates held by the engine: a sequence of clauses, each a list of "
                                "literal texts, formed when read")
        .def("__len__", [](const ClauseTemplates& t) { return t.ends.size(); })
        .def("__getitem__",
             [](const ClauseTemplates& t, Py_ssize_t c) {
                 const auto n = static_cast<Py_ssize_t>(t.ends.size());
                 // Negative clause indexes count from the end: with 5 clauses, -1 is clause 4.
                 if (c < 0) c += n;
                 if (c < 0 || c >= n) throw nb::index_error("clause index out of range");
                 // select_clauses makes a one-clause ClauseTemplates, template_lists turns it into
                 // a one-element list, and that element is the clause's list of str.
                 nb::list one = template_lists(bridge::select_clauses(t, {static_cast<std::size_t>(c)}));
                 return nb::object(one[0]);
             })
        .def("__getitem__",
             [](const ClauseTemplates& t, nb::slice range) {
                 // compute gives the slice's start, step and length for the current size: with 5
                 // clauses, [::-2] gives start 4, step -2 and length 3, so clauses 4, 2 and 0.
                 const auto [start, stop, step, length] = range.compute(t.ends.size());
                 std::vector<std::size_t> clauses;
                 clauses.reserve(length);
                 for (std::size_t i = 0; i < length; ++i)
                     clauses.push_back(static_cast<std::size_t>(static_cast<Py_ssize_t>(start) +
                                                                static_cast<Py_ssize_t>(i) * step));
                 // A slice returns a new ClauseTemplates, not lists, unlike an integer index.
                 return bridge::select_clauses(t, clauses);
             })
        .def("__iter__", [](const ClauseTemplates& t) { return nb::iter(template_lists(t)); })
        .def("__eq__", [](const ClauseTemplates& t, nb::handle other) {
            // Compares as lists of lists of str: a ClauseTemplates equals another with the same
            // texts, and equals a plain list of lists holding those texts.
            nb::object lists = template_lists(t);
            if (nb::isinstance<ClauseTemplates>(other))
                return lists.equal(template_lists(nb::cast<const ClauseTemplates&>(other)));
            return lists.equal(other);
        })
        .def("__repr__", [](const ClauseTemplates& t) { return nb::repr(template_lists(t)); })
        // pickled as the lists it stands for: a worker process reads lists
        .def("__reduce__", [](const ClauseTemplates& t) {
            // Unpickling calls list() on the one argument, giving a plain list of lists; compile
            // accepts that form again through templates_of.
            return nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type)),
                                  nb::make_tuple(template_lists(t)));
        });
    m.def(
        "clause_templates", [](const bx::NodePtr& formula) { return bridge::clause_templates(*formula); },
        nb::arg("formula"),
        "The clause templates of an encoded formula: per clause (an argument of a conjunction, or the "
        "formula) the texts of its literals (the arguments of a disjunction, or the clause)");
    using Families = std::unordered_map<std::string, std::vector<std::int64_t>>;
    m.def(
        "support_names",
        [](const bx::NodePtr& formula, std::string counted, std::vector<std::string> skipped, Families families) {
            const bridge::NameFilter filter{std::move(counted), std::move(skipped), std::move(families)};
            bridge::SupportNames names = bridge::support_names(formula, filter);
            return std::make_tuple(names.containing, std::move(names.others));
        },
        nb::arg("formula"), nb::arg("counted"), nb::arg("skipped_prefixes"), nb::arg("families"),
        "Over the formula's variables in support order: how many names hold `counted`, and the names "
        "that start with none of `skipped_prefixes` and are no element x(3,0) at constant indexes in "
        "range of `families` (name -> index sizes)");
    m.def("refuse_thread_starts", &refuse_thread_starts, nb::arg("after"),
          "Test hook: from now on `after` more of the engine's thread starts succeed and every one after them "
          "is refused as the system would refuse it (negative: none is refused, the default). Returns how many "
          "starts were refused since the previous call.");
    m.def(
        "names_to_check",
        [](nb::dict names, std::vector<std::string> skipped, Families families) {
            // No counted text is given, so only the prefix and family rules of the filter matter
            // here.
            const bridge::NameFilter filter{std::string(), std::move(skipped), std::move(families)};
            // Keys are read in the dict's insertion order, and each view stays valid because the
            // dict is held and the GIL is not released.
            return bridge::handed_back(key_names(names), filter);
        },
        nb::arg("names"), nb::arg("skipped_prefixes"), nb::arg("families"),
        "The keys of `names` (a dict keyed by variable names) that support_names would hand back, in order: "
        "those that start with none of `skipped_prefixes` and are no element x(3,0) at constant indexes in "
        "range of `families` (name -> index sizes)");
    m.def(
        "clauses_to_templates",
        [](const pb::ClauseDatabase& db, nb::dict known, const std::string& fresh_prefix, std::size_t first_fresh,
           std::string counted, std::vector<std::string> skipped, Families families) {
            const bridge::NameFilter filter{std::move(counted), std::move(skipped), std::move(families)};
            // This runs with the GIL held, which the string views from known_names need while
            // clauses_to_templates reads them.
            bridge::TemplatesOfClauses r =
                bridge::clauses_to_templates(db, known_names(known), fresh_prefix, first_fresh, filter);
            nb::object truth = nb::none();
            // Truth::Clauses leaves truth as None; otherwise the formula is a constant, given as
            // True or False.
            if (r.truth != bridge::Truth::Clauses) truth = nb::bool_(r.truth == bridge::Truth::True);
            return nb::make_tuple(truth, r.fresh, std::move(r.templates), r.support.containing,
                                  std::move(r.support.others));
        },
        nb::arg("database"), nb::arg("known"), nb::arg("fresh_prefix"), nb::arg("first_fresh"), nb::arg("counted"),
        nb::arg("skipped_prefixes"), nb::arg("families"),
        "What the formula of the clauses (database.to_bx) gives as clause templates, without building it: "
        "(None, or False or True for a formula that is a constant; how many variables were named "
        "fresh_prefix_k from first_fresh on; the clause templates; support_names' count and names). The "
        "variables are named by `known` (number -> name) where it holds them.");
    m.def(
        "first_index_outside",
        [](const std::string& text, const std::vector<std::string>& names, nb::handle values, std::int64_t size,
           int threads) -> std::optional<std::int64_t> {
            // An index text that parse_index cannot handle returns None before `values` is read.
            const auto program = dump::parse_index(text, names);
            if (!program) return std::nullopt;
            std::vector<std::vector<std::int64_t>> sequences;
            for (nb::handle v : nb::iter(values)) sequences.push_back(to_values(v));
            // values must give exactly one sequence per name, checked only after all of them are
            // read.
            if (sequences.size() != names.size()) throw nb::value_error("one value sequence per index name");
            std::optional<std::int64_t> first;
            // The sequences are C++ copies, so the search runs with the GIL released without
            // touching Python objects.
            without_gil([&] { first = dump::first_outside(*program, sequences, size, threads); });
            return first;
        },
        nb::arg("text"), nb::arg("names"), nb::arg("values"), nb::arg("size"), nb::arg("threads"),
        "The position, in product order (the last index fastest), of the first combination of `values` "
        "(one sequence of integers per name) at which the index expression `text` over `names` is outside "
        "[0, size); -1 when it is inside at every combination; None when the expression is no plain "
        "arithmetic of + - * over the names or may leave 62 bits");
    nb::class_<dump::AuxOrder>(m, "AuxOrder",
                               "The auxiliaries of one combination, first occurrence first: (is "
                               "pseudo-Boolean, index, offset in the block) each")
        .def("__init__", [](dump::AuxOrder* self, const std::vector<EntryTuple>& entries) {
            // nanobind hands __init__ uninitialized storage, so the AuxOrder is built there with
            // placement new.
            new (self) dump::AuxOrder(order_of(entries));
        }, nb::arg("entries"))
        .def("__len__", &dump::AuxOrder::size)
        .def("entries", &entry_tuples, "The entries as (is pseudo-Boolean, index, offset) tuples")
        .def_prop_ro(
            "high", [](const dump::AuxOrder& o) -> std::optional<std::int64_t> {
                // An empty order has no largest offset, so None is returned without calling
                // high().
                if (o.empty()) return std::nullopt;
                return o.high();
            },
            "The largest offset, or None without entries");
    // This goes through checked_aux_blocks and then the same dict builder as
    // CompiledJob.aux_mapping, so both give dicts of one shape.
    m.def(
        "aux_mapping_of",
        [](const dump::AuxOrder& order, std::int64_t combinations, std::int64_t num_formula, std::int64_t init,
           std::int64_t step) { return aux_mapping_of(dump::checked_aux_blocks(order, combinations, num_formula, init, step)); },
        nb::arg("order"), nb::arg("combinations"), nb::arg("num_formula"), nb::arg("init"), nb::arg("step"),
        "The auxiliary mapping of blocks given by their entries, as a dict in the evaluator's order");
}

}  // namespace velt
