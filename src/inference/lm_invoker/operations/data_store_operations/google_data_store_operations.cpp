// ravu_inference.lm_invoker.operations.data_store_operations.google_data_store_operations: the
// `data_store` namespace of the Google invoker. Its operations refuse as the base's do
// until they are offered.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

void init_google_data_store_operations() {
  constexpr const char* kModule =
      "ravu_inference.lm_invoker.operations.data_store_operations.google_data_store_operations";
  nb::module_ m = rt::py::define_module(kModule, "Defines the data store operations of the Google invoker.");
  rt::py::ClassBuilder b("GoogleDataStoreOperations", kModule);
  b.doc("Handles data store operations for the GoogleLMInvoker class.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.data_store_operations.data_store_operations.DataStoreOperations"));
  m.attr("GoogleDataStoreOperations") = b.build();
  rt::py::set_all(m, {"GoogleDataStoreOperations"});
}

}  // namespace inference::lm_invoker::operations
