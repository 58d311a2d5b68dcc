#include "bindings/bind.hpp"

namespace nb = nanobind;

namespace velt {

void bind_storage(nb::module_ m) { (void)m; }

}  // namespace velt
