// ravu_inference.lm_invoker: the LM invoker base and the provider invokers.
#include <algorithm>
#include <string_view>
#include <vector>

#include "inference/lm_invoker/modules.h"
#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {

void init_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker",
                                          "Modules concerning the language model invokers used in Gen AI applications.", true);
  init_lm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.lm_invoker.lm_invoker"),
                   {"BaseLMInvoker"});
}

// Runs once every invoker module exists: the factory, and the export list of the classes
// this build holds, in the package's order.
void finish_package() {
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  init_build_lm_invoker();
  rt::py::reexport(pkg, nb::module_::import_("ravu_inference.lm_invoker.build_lm_invoker"),
                   {"build_lm_invoker"});
  // Every invoker class of the provider table once, sorted, then the factory.
  std::vector<std::string_view> names = {
#define LM(M, module, Class) #Class,
#define PROVIDER(M, V, id, lm, ...) RAVU_FACET(LM, lm, M)
#include "inference/providers.def"
#undef PROVIDER
#undef LM
  };
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  names.push_back("build_lm_invoker");
  rt::py::set_all(pkg, names);
}

}  // namespace inference::lm_invoker
