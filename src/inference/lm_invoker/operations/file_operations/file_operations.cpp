// ravu_inference.lm_invoker.operations.file_operations.file_operations: the base of the
// `file` namespace, for files uploaded to the model provider.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Defines the base class on which the five file operations are refusals, each labelled with a
// dotted name such as `file.upload`. Provider classes derive from it and replace the operations
// they offer; what they leave out keeps refusing.
void init_file_operations() {
  constexpr const char* kModule =
      "ravu_inference.lm_invoker.operations.file_operations.file_operations";
  nb::module_ m = rt::py::define_module(kModule, "The base of the file operations namespace.");
  static rt::py::Immortal cls;

  rt::py::ClassBuilder b("FileOperations", kModule);
  b.doc(
      "Files uploaded to the invoker's provider: upload, list, delete, retrieve and "
      "download. Each operation refuses until a provider's subclass implements it; the "
      "public operations of a subclass turn unexpected failures into FileOperationError.");
  begin_namespace(b);
  add_refusal(b, "upload", "file.upload", {"self", "file"});
  add_refusal(b, "list", "file.list", {"self"});
  add_refusal(b, "delete", "file.delete", {"self", "file"});
  add_refusal(b, "retrieve", "file.retrieve", {"self", "file_id"});
  add_refusal(b, "download", "file.download", {"self", "file_id"});
  // The hook receives the address of `cls` while that slot is still empty, so the slot must be
  // filled below before a subclass is defined.
  add_wrapping_hook(b, &cls, exceptions::Kind::FileOperation, "file");
  operation_types(b, Family::File);
  // release() hands the reference over to the static slot, so the class stays alive independently
  // of the module attribute set next.
  cls = b.build().release();
  m.attr("FileOperations") = *cls;
  rt::py::set_all(m, {"FileOperations"});
}

}  // namespace inference::lm_invoker::operations
