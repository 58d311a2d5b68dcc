#include "bindings/bind.hpp"

namespace nb = nanobind;

namespace velt {

void bind_bxpr(nb::module_ m) { (void)m; }

}  // namespace velt
