#pragma once

#include <nanobind/nanobind.h>

#include <cerrno>
#include <system_error>

namespace velt {

// Runs `f` without the GIL, so other threads go on while a file is written
// or read; a failed write or read (std::system_error) comes back as the
// host's OSError, of the subclass its errno names, with `path` when given.
template <class F>
void without_gil(F&& f, const char* path = nullptr) {
    int code = 0;
    {
        nanobind::gil_scoped_release release;
        try {
            f();
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
    }
    if (code != 0) {
        errno = code;
        if (path) PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        else PyErr_SetFromErrno(PyExc_OSError);
        throw nanobind::python_error();
    }
}

}  // namespace velt
