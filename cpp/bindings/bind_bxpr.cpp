// Python binding of the Boolean-formula module. Each node class is bound under
// its Python name, so a formula arrives in Python as an object of its
// operator's class (nanobind looks up the dynamic type).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nanobind/make_iterator.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bind.hpp"
#include "bxpr/expr.hpp"
#include "bxpr/tseytin.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velt {

namespace {

// Read-only view of a node's arguments: len() without copying a million of them.
struct ArgsView {
    // Holds only the node pointer, so len() and indexing read the node's argument span on each
    // call and nothing is copied.
    bx::NodePtr node;
};

}  // namespace

void bind_bxpr(nb::module_ m) {
    using bx::Node;
    using bx::NodePtr;

    nb::class_<bx::Context>(m, "Context", "Hands out one variable per name.")
        .def(nb::init<>())
        .def("get_var", [](bx::Context& ctx, const std::string& name) {
            // An empty name is refused here, before the context ever sees it.
            if (name.empty()) throw nb::value_error("a variable name must not be empty");
            return ctx.get_var(name);
        }, "name"_a, "The variable of `name`: the same object for the same name.")
        .def("get_vars", [](bx::Context& ctx, const std::vector<std::string>& names) {
            std::vector<NodePtr> out;
            out.reserve(names.size());
            for (const std::string& name : names) {
                // Names are checked as they are looked up, so an empty one raises after the names
                // before it have already gone to get_var.
                if (name.empty()) throw nb::value_error("a variable name must not be empty");
                out.push_back(ctx.get_var(name));
            }
            return out;
        }, "names"_a, "The variable of each name, as `get_var` gives it, in one call.");

    nb::class_<ArgsView>(m, "Args", "The arguments of a formula, in order.")
        .def("__len__", [](const ArgsView& v) { return v.node->args().size(); })
        .def("__getitem__", [](const ArgsView& v, Py_ssize_t i) {
            const bx::ArgSpan args = v.node->args();
            const auto n = static_cast<Py_ssize_t>(args.size());
            // Negative indexes count from the end as in Python: with 3 arguments, -1 becomes 2,
            // while -4 becomes -1 and is refused.
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw nb::index_error("argument index out of range");
            return args[static_cast<std::size_t>(i)];
        })
        .def("__iter__", [](const ArgsView& v) {
            // a node's arguments never move while it lives, and the iterator
            // keeps the view, which keeps the node
            const bx::ArgSpan args = v.node->args();
            // keep_alive<0, 1> makes the returned iterator (result 0) keep the view (argument 1)
            // alive.
            return nb::make_iterator(nb::type<ArgsView>(), "ArgsIterator", args.begin(), args.end());
        }, nb::keep_alive<0, 1>());

    // BaseExpr compares and hashes by node address, so == and hash agree, and == never builds an
    // Eq formula; the `args` property makes a new view on each access.
    nb::class_<Node>(m, "BaseExpr", "A Boolean formula.")
        .def_prop_ro("args", [](const NodePtr& self) { return ArgsView{self}; })
        .def("get_args", [](const Node& self) {
            // Unlike the `args` view, this copies every argument pointer into a new vector, which
            // nanobind returns as a list.
            const bx::ArgSpan args = self.args();
            return std::vector<NodePtr>(args.begin(), args.end());
        }, "The arguments, in order.")
        .def("support", [](const NodePtr& self) {
            nb::set out;
            // Each variable of bx::support is cast to its Python object and added to a set, so the
            // support's order is not kept.
            for (auto& v : bx::support(self)) out.add(nb::cast(v));
            return out;
        }, "The set of variables of the formula.")
        .def("tseytin", [](const NodePtr& self, bx::Context& ctx, const std::string& prefix) {
            return bx::tseytin(self, ctx, prefix);
        }, "context"_a, "prefix"_a, "Equisatisfiable clause form; new variables prefix_0, prefix_1, ...")
        .def("__invert__", [](const NodePtr& self) { return bx::negate(self); })
        .def("__str__", [](const Node& self) { return bx::to_text(self); })
        .def("__repr__", [](const Node& self) { return bx::to_text(self); })
        .def("__eq__", [](const Node& a, const Node& b) { return &a == &b; }, nb::is_operator())
        .def("__ne__", [](const Node& a, const Node& b) { return &a != &b; }, nb::is_operator())
        .def("__hash__", [](const Node& self) { return std::hash<const void*>()(&self); });

    // Each node class names BaseExpr as its base, which is why BaseExpr is registered above them.
    nb::class_<bx::Variable, Node>(m, "Variable", "A named variable.");
    nb::class_<bx::Zero, Node>(m, "Zero", "Constant false.");
    nb::class_<bx::One, Node>(m, "One", "Constant true.");
    nb::class_<bx::Not, Node>(m, "Not", "Negation.");
    nb::class_<bx::And, Node>(m, "And", "Conjunction.");
    nb::class_<bx::Or, Node>(m, "Or", "Disjunction.");
    nb::class_<bx::Xor, Node>(m, "Xor", "Exclusive or.");
    nb::class_<bx::Eq, Node>(m, "Eq", "All arguments equal.");
    nb::class_<bx::Impl, Node>(m, "Impl", "Implication.");
    nb::class_<bx::Ite, Node>(m, "Ite", "If-then-else.");

    // These constructors take plain Python lists of formulas through the vector caster, and their
    // results come back as the class of the node built.
    m.def("zero", &bx::zero, "Constant false.");
    m.def("one", &bx::one, "Constant true.");
    m.def("and_s", &bx::and_s, "args"_a, "Simplified conjunction of a list.");
    m.def("or_s", &bx::or_s, "args"_a, "Simplified disjunction of a list.");
    m.def("xor_s", &bx::xor_s, "args"_a, "Simplified exclusive or of a list.");
    m.def("eq_s", &bx::eq_s, "args"_a, "Simplified: all arguments of the list equal.");
    m.def("impl_s", &bx::impl_s, "a"_a, "b"_a, "Simplified implication a -> b.");
    m.def("ite_s", &bx::ite_s, "c"_a, "t"_a, "e"_a, "Simplified if c then t else e.");
    m.def("and_", &bx::and_, "args"_a, "Conjunction holding exactly the list's elements, in order.");
}

}  // namespace velt
