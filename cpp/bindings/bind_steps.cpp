// Bindings of the package's steps: blocks of a build that a signal handler
// must not cut in two (see vorn_encoder.core.held_signals).
//
// A step is entered and left by one call of compiled code each. The host
// runs its Python signal handlers only between Python calls and at their
// starts, so none can come between a step's end and its count: a count
// left one too high would keep every later signal back for good.
#include <nanobind/nanobind.h>

#include <utility>

#include "bindings/bind.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

// The depth of the steps under way in the host's main thread (the only one
// that runs signal handlers), and whether a signal waits for their end.
class Steps {
public:
    Steps(unsigned long main_thread, nb::object on_end)
        : main_thread_(main_thread), on_end_(std::move(on_end)) {}

    void enter() {
        if (PyThread_get_thread_ident() == main_thread_) ++depth_;
    }

    void exit() {
        if (PyThread_get_thread_ident() != main_thread_ || depth_ == 0) return;
        if (--depth_ == 0) act_on_waiting();
    }

    // An open stretch within the steps: signals act at its start and
    // within it, as outside every step. The depth it returns is given
    // back to `close`; -1 in another thread.
    int open() {
        if (PyThread_get_thread_ident() != main_thread_) return -1;
        const int saved = depth_;
        depth_ = 0;
        try {
            act_on_waiting();
        } catch (...) {
            depth_ = saved;  // the stretch never began
            throw;
        }
        return saved;
    }

    void close(int saved) {
        if (saved >= 0) depth_ = saved;
    }

    // The callback refers back to the module that holds the steps: the
    // collector sees the cycle through these two.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(on_end_.ptr());
        return 0;
    }
    void clear() { on_end_ = nb::object(); }

    int depth() const { return depth_; }
    void set_waiting() { waiting_ = true; }
    void forget(unsigned long main_thread) {
        main_thread_ = main_thread;
        depth_ = 0;
        waiting_ = false;
    }

private:
    void act_on_waiting() {
        if (!waiting_) return;
        waiting_ = false;
        // the frame where they act, for a host's handler that reads it
        PyFrameObject* frame = PyEval_GetFrame();
        nb::object where = frame ? nb::borrow(reinterpret_cast<PyObject*>(frame)) : nb::none();
        if (on_end_.is_valid()) on_end_(where);
    }

    unsigned long main_thread_;
    nb::object on_end_;
    int depth_ = 0;
    bool waiting_ = false;
};

// A `with` block of an open stretch (`Steps::open`).
class Opened {
public:
    explicit Opened(Steps& steps) : steps_(steps) {}
    void enter() { saved_ = steps_.open(); }
    void exit() { steps_.close(std::exchange(saved_, -1)); }

private:
    Steps& steps_;
    int saved_ = -1;
};

int steps_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(nb::handle(self))) return 0;
    return nb::inst_ptr<Steps>(nb::handle(self))->traverse(visit, arg);
}

int steps_clear(PyObject* self) {
    nb::inst_ptr<Steps>(nb::handle(self))->clear();
    return 0;
}

PyType_Slot steps_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(steps_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(steps_clear)},
    {0, nullptr},
};

}  // namespace

void bind_steps(nb::module_ m) {
    nb::class_<Opened>(m, "Opened", "An open stretch within the steps, as a `with` block.")
        .def("__enter__", &Opened::enter)
        .def("__exit__", [](Opened& o, nb::args) { o.exit(); });

    nb::class_<Steps>(m, "Steps", nb::type_slots(steps_slots),
                      "Steps of the main thread, entered and left in one call each; "
                      "`on_end(frame)` runs as the outermost one ends while a signal waits.")
        .def(nb::init<unsigned long, nb::object>(), nb::arg("main_thread"), nb::arg("on_end"))
        .def("__enter__", &Steps::enter)
        .def("__exit__", [](Steps& s, nb::args) { s.exit(); })
        .def_prop_ro("depth", &Steps::depth)
        .def("set_waiting", &Steps::set_waiting, "A signal waits for the end of the steps.")
        .def("opened", [](Steps& s) { return Opened(s); }, nb::keep_alive<0, 1>(),
             "A `with` block within which signals act at once, as outside every step: "
             "long work that a signal may cut short, its clean-up a step again.")
        .def("forget", &Steps::forget, nb::arg("main_thread"),
             "No step under way: a forked child's, with its own main thread.");
}

}  // namespace velt
