// ravu_inference.lm_invoker.schema: the package of the providers' wire vocabularies. Each
// provider module registers its own vocabulary module here; the package exports nothing.
#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker {

void init_schema_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.lm_invoker.schema",
      "Modules concerning the language model invokers schemas used in Gen AI applications.", true);
  rt::py::set_all(pkg, {});
}

}  // namespace inference::lm_invoker
