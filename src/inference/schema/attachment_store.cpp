// ravu_inference.schema.attachment_store: a store of files that a provider keeps and
// searches (a vector store, a file search store).
#include <string>

#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Uses the attribute values at the time of the call, so later changes to metadata show up.
nb::str store_repr(nb::handle self) {
  std::string out = "AttachmentStore(id=" + rt::py::repr(self.attr("id")) +
                    ", provider=" + rt::py::repr(self.attr("provider")) +
                    ", metadata=" + value_repr(self.attr("metadata")) + ")";
  return nb::str(out.data(), out.size());
}

}  // namespace

// A namespace-scope constexpr has internal linkage, so other source files of this namespace can
// define their own kModule.
constexpr const char* kModule = "ravu_inference.schema.attachment_store";

namespace {

void build_attachment_store(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("AttachmentStore", kModule);
  b.doc("A provider-side store of files that models search: its id, its provider and the "
        "facts the provider reports.");
  // id and provider have no default and must be given. The factory makes a new dict for each
  // store, so filling the metadata of one doesn't change another.
  b.field("id", str_t)
      .field("provider", str_t)
      .field_factory("metadata", ty::dict_of(str_t, ty::any()), ty::builtin("dict"));
  b.method("__repr__", &store_repr, nb::arg("self"));
  // This record names no Attachment base to take __str__ from, so str() is tied to store_repr
  // here.
  b.str_as_repr();
  m.attr("AttachmentStore") = b.build();
  rt::py::set_all(m, {"AttachmentStore"});
}

}  // namespace

// Leaves the building of the class to the builder given to defer_module.
void init_attachment_store() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the attachment store schema.");
  rt::py::defer_module(m, &build_attachment_store);
}

}  // namespace inference::schema
