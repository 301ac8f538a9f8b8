// ravu_inference.lm_invoker.operations.batch_operations.google_batch_operations: the
// `batch` namespace of the Google invoker. Its operations refuse as the base's do
// until they are offered.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

void init_google_batch_operations() {
  constexpr const char* kModule =
      "ravu_inference.lm_invoker.operations.batch_operations.google_batch_operations";
  nb::module_ m = rt::py::define_module(kModule, "Defines the batch operations of the Google invoker.");
  rt::py::ClassBuilder b("GoogleBatchOperations", kModule);
  b.doc("Handles batch operations for the GoogleLMInvoker class.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.batch_operations.batch_operations.BatchOperations"));
  m.attr("GoogleBatchOperations") = b.build();
  rt::py::set_all(m, {"GoogleBatchOperations"});
}

}  // namespace inference::lm_invoker::operations
