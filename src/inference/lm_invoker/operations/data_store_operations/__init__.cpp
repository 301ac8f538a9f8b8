// ravu_inference.lm_invoker.operations.data_store_operations: Modules concerning the data store
// operations of an LM invoker.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Declares the package module, runs the initialisers of the base and the two provider modules, and
// re-exports one class from each. The base goes first, since both provider initialisers look up
// DataStoreOperations by its dotted path to derive from it.
void init_data_store_package() {
  nb::module_ pkg =
      rt::py::define_module("ravu_inference.lm_invoker.operations.data_store_operations",
                            "Modules concerning the data store operations of an LM invoker.", true);
  init_data_store_operations();
  init_google_data_store_operations();
  init_openai_data_store_operations();
  export_classes(pkg, {{"data_store_operations", "DataStoreOperations"},
                       {"google_data_store_operations", "GoogleDataStoreOperations"},
                       {"openai_data_store_operations", "OpenAIDataStoreOperations"}});
}

}  // namespace inference::lm_invoker::operations
