// ravu_inference.lm_invoker.operations.data_store_operations.data_store_operations: the
// base of the `data_store` namespace, for provider-side stores of uploaded files.
#include "inference/lm_invoker/operations/operations.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Builds the class from which the Google and OpenAI namespaces derive. Its operations are
// registered as refusals under a dotted label and a parameter list, so a provider gains a working
// operation by defining the method of the same name in its subclass.
void init_data_store_operations() {
  constexpr const char* kModule =
      "ravu_inference.lm_invoker.operations.data_store_operations.data_store_operations";
  nb::module_ m =
      rt::py::define_module(kModule, "The base of the data store operations namespace.");

  rt::py::ClassBuilder b("DataStoreOperations", kModule);
  b.doc(
      "Provider-side data stores: create, list, delete and add a file. Each operation "
      "refuses until a provider's subclass implements it; failures of a subclass's "
      "operations reach the caller as they were raised.");
  begin_namespace(b);
  // The parameter lists match those of the provider subclasses: only `create` and `add_file` take
  // free keyword arguments, which go on to the provider.
  add_refusal(b, "create", "data_store.create", {"self", "**kwargs"});
  add_refusal(b, "list", "data_store.list", {"self"});
  add_refusal(b, "delete", "data_store.delete", {"self", "data_store"});
  add_refusal(b, "add_file", "data_store.add_file", {"self", "data_store", "file", "**kwargs"});
  operation_types(b, Family::DataStore);
  m.attr("DataStoreOperations") = b.build();
  rt::py::set_all(m, {"DataStoreOperations"});
}

}  // namespace inference::lm_invoker::operations
