// ravu_inference.lm_invoker.operations.batch_operations: Modules concerning the batch operations of
// an LM invoker.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Defines the package, then its modules, then lifts four classes to package level. The order
// matters: the Anthropic class looks up BatchOperations as its base, so that module comes first,
// and export_classes imports each module by name, so it runs last.
void init_batch_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.lm_invoker.operations.batch_operations",
                            "Modules concerning the batch operations of an LM invoker.", true);
  init_batch_operations();
  init_anthropic_batch_operations();
  init_google_batch_operations();
  init_openai_batch_operations();
  export_classes(pkg, {{"anthropic_batch_operations", "AnthropicBatchOperations"},
                       {"batch_operations", "BatchOperations"},
                       {"google_batch_operations", "GoogleBatchOperations"},
                       {"openai_batch_operations", "OpenAIBatchOperations"}});
}

}  // namespace inference::lm_invoker::operations
