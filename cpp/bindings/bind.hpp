/*
 * Declares one registration function per group of the engine's Python bindings, each taking the
 * module it fills.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace velt {

void bind_answers(nanobind::module_ m);
void bind_bxpr(nanobind::module_ m);
void bind_dump(nanobind::module_ m);
void bind_files(nanobind::module_ m);
void bind_names(nanobind::module_ m);
void bind_pbct(nanobind::module_ m);
void bind_steps(nanobind::module_ m);
void bind_storage(nanobind::module_ m);

}  // namespace velt
