// ravu_inference.em_invoker.schema: the package of the embedding providers' wire
// vocabularies; each provider family adds its module.
#include "inference/em_invoker/modules.h"
#include "rt/py/module_tree.h"

namespace inference::em_invoker {

void init_schema_package() {
  rt::py::define_module("ravu_inference.em_invoker.schema",
                        "Modules concerning the embedding model invokers schemas used in Gen AI "
                        "applications.",
                        true);
}

}  // namespace inference::em_invoker
