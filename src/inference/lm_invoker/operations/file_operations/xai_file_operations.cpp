// ravu_inference.lm_invoker.operations.file_operations.xai_file_operations: the file
// namespace of the xAI invoker. It offers no operation yet: each refuses as the base's do.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

void init_xai_file_operations() {
  constexpr const char* kModule = "ravu_inference.lm_invoker.operations.file_operations.xai_file_operations";
  nb::module_ m = rt::py::define_module(kModule, "Defines the file operations of the xAI invoker.");
  rt::py::ClassBuilder b("XAIFileOperations", kModule);
  b.doc("Files stored with xAI, for the xAI invoker.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.file_operations.file_operations.FileOperations"));
  m.attr("XAIFileOperations") = b.build();
  rt::py::set_all(m, {"XAIFileOperations"});
}

}  // namespace inference::lm_invoker::operations
