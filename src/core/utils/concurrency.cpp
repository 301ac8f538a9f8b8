// ravu_core.utils.concurrency: blocking code and coroutines, each from the other.
#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core::utils {

void init_concurrency() {
  nb::module_ m = rt::py::define_module("ravu_core.utils.concurrency", "Concurrency helpers.");
  (void)m;
}

}  // namespace core::utils
