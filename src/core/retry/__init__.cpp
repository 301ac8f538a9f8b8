// ravu_core.retry: running an operation under a retry policy.
#include "core/modules.h"
#include "rt/py/module_tree.h"

namespace core {

void init_retry() {
  nb::module_ m = rt::py::define_module("ravu_core.retry", "Retry policy and runner.", true);
  retry::init_config();
  rt::py::reexport(m, rt::py::import("ravu_core.retry.config"), {"RetryConfig"});
  rt::py::set_all_present(m, {"RetryConfig", "retry"});
}

}  // namespace core
