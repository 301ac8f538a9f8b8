// ravu_inference.lm_invoker.operations.prompt_operations: Modules concerning the prompt operations
// of an LM invoker.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

void init_prompt_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.lm_invoker.operations.prompt_operations",
                            "Modules concerning the prompt operations of an LM invoker.", true);
  init_prompt_operations();
  export_classes(pkg, {{"prompt_operations", "PromptOperations"}});
}

}  // namespace inference::lm_invoker::operations
