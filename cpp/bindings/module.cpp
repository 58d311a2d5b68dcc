// The compiled engine module. Each concern binds itself from its own file;
// this file only wires them into one extension.
#include <nanobind/nanobind.h>

#include "bindings/bind.hpp"

NB_MODULE(_core, m) {
    m.doc() = "Compiled core of the velt engine";
    velt::bind_bxpr(m.def_submodule("bxpr"));
    velt::bind_pbct(m.def_submodule("pbct"));
    velt::bind_storage(m);
    velt::bind_dump(m.def_submodule("dump"));
    velt::bind_names(m.def_submodule("names"));
    velt::bind_answers(m.def_submodule("answers"));
    velt::bind_files(m.def_submodule("files"));
    velt::bind_steps(m.def_submodule("steps"));
}
