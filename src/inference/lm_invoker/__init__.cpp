// ravu_inference.lm_invoker: the LM invoker base and the provider invokers.
#include "inference/lm_invoker/modules.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {

void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker",
                                          "Modules concerning the LM invokers.", true);
  init_lm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.lm_invoker.lm_invoker"),
                   {"BaseLMInvoker"});
  rt::py::set_all_present(pkg, {"BaseLMInvoker"});
}

}  // namespace inference::lm_invoker
