// Bindings of the build's files: the lock file of a name's builds.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>

#include <cerrno>
#include <system_error>

#include "bindings/bind.hpp"
#include "bindings/without_gil.hpp"
#include "files/lock_file.hpp"

namespace nb = nanobind;

namespace velt {

namespace {

// A failed call on the file comes back as the host's OSError naming it.
template <class F>
auto on_file(const std::string& path, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw nb::python_error();
    }
}

// Waits for the lock without the GIL. A signal breaks the wait: the host's
// handlers run, and one that raises ends it with its exception; the lock
// stays with its build, whose `with` block gives it up.
void wait_for_lock(BuildLock& lock) {
    LockFile& file = lock.file();
    for (;;) {
        LockFile::Wait result = LockFile::Wait::interrupted;
        without_gil([&] { result = file.wait_for_lock(); }, lock.path().c_str());
        if (result == LockFile::Wait::locked) return;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

}  // namespace

void bind_files(nb::module_ m) {
    nb::class_<BuildLock>(m, "BuildLock", nb::is_weak_referenceable(),
                          "A build's hold on the lock file of its name; as a `with` block, "
                          "its exit gives the lock up in one call.")
        .def(nb::init<std::string>(), nb::arg("path"))
        .def("__enter__", [](nb::object self) { return self; })
        .def("__exit__", [](BuildLock& l, nb::args) { l.release(); })
        .def_prop_ro("path", &BuildLock::path)
        .def_prop_ro("is_open", &BuildLock::is_open)
        .def_prop_ro("held", &BuildLock::held)
        .def("open", [](BuildLock& l) { return on_file(l.path(), [&] { return l.open(); }); },
             "Open (create) the lock file where it stands, never through a link; False "
             "when the name holds anything but a regular file (a link, a folder, a FIFO).")
        .def("try_lock",
             [](BuildLock& l) { return on_file(l.path(), [&] { return l.file().try_lock(); }); },
             "Take the lock unless another build holds it.")
        .def("wait", &wait_for_lock, "Wait for the lock; the host's signal handlers run meanwhile.")
        .def("still_named",
             [](BuildLock& l) { return on_file(l.path(), [&] { return l.file().still_named(); }); },
             "Whether the path still leads to the open file.")
        .def("identity",
             [](BuildLock& l) {
                 const FileIdentity id = on_file(l.path(), [&] { return l.file().identity(); });
                 return std::make_pair(static_cast<unsigned long long>(id.device),
                                       static_cast<unsigned long long>(id.inode));
             },
             "(device, inode) of the open file.")
        .def("hold", &BuildLock::hold, "From now on the file goes when the lock is given up.")
        .def("release", &BuildLock::release,
             "Give the lock up in one call: the file goes first (while locked, and only while "
             "its path leads to it) when held, then it is closed.")
        .def("close", &BuildLock::close, "Close the descriptor alone (a forked child's copy).");
}

}  // namespace velt
