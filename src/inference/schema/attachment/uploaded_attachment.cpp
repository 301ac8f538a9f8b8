// ravu_inference.schema.attachment.uploaded_attachment: a file already held by a provider.
#include <string>

#include "inference/companion.h"
#include "inference/modules.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::attachment {
namespace {

constexpr const char* kModule = "ravu_inference.schema.attachment.uploaded_attachment";

// Runs on the raw input before the fields are checked. Input that isn't a dict passes through
// untouched; a dict is changed in place. Only a missing key is filled: an explicit metadata of
// None stays and goes on to field validation.
nb::object populate_defaults(nb::handle, nb::object data) {
  if (PyDict_Check(data.ptr()) && !nb::borrow<nb::dict>(data).contains("metadata"))
    data["metadata"] = nb::dict();
  return data;
}

nb::str uploaded_repr(nb::handle self) {
  std::string out = "UploadedAttachment(id=" + rt::py::repr(self.attr("id")) +
                    ", provider=" + rt::py::repr(self.attr("provider")) +
                    ", url=" + rt::py::repr(self.attr("url")) +
                    ", metadata=" + value_repr(self.attr("metadata")) + ")";
  // The length is passed so that a NUL character inside the text can't cut it short.
  return nb::str(out.data(), out.size());
}

void build_uploaded_attachment(nb::module_& m) {
  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  rt::records::RecordBuilder b("UploadedAttachment", kModule);
  b.doc("A file already uploaded to a provider's file storage, known by the provider's id.");
  b.base(rt::py::lookup("ravu_inference.schema.attachment.attachment.Attachment"));
  // Gives a field a default and keeps it out of dumps, so callers needn't supply it and serialized
  // records don't carry it.
  auto excluded = [](nb::object default_value) {
    nb::kwargs kw;
    kw["default"] = default_value;
    kw["exclude"] = true;
    return rt::records::field_info(kw);
  };
  // The content stays with the provider, so the fields describing a local file become optional,
  // while id and provider have no default and must be given. The url and metadata that
  // uploaded_repr prints are not declared here and come from Attachment.
  b.field_info("data", ty::builtin("bytes"), excluded(nb::bytes("", 0)))
      .field_info("filename", str_t, excluded(nb::str("")))
      .field_info("mime_type", str_t, excluded(nb::str("")))
      .field_info("extension", str_t, excluded(nb::str("")))
      .field("id", str_t)
      .field("provider", str_t);
  b.model_before(&populate_defaults, "_populate_defaults");
  b.method("__repr__", &uploaded_repr, nb::arg("self"));  // __str__ is Attachment's: the repr
  m.attr("UploadedAttachment") = b.build();
  rt::py::set_all(m, {"UploadedAttachment"});
}

}  // namespace

// The builder looks up the Attachment base class, so it is handed to defer_module rather than run
// here.
void init_uploaded_attachment() {
  nb::module_ m = rt::py::define_module(kModule, "A handle on a file stored by a provider.");
  rt::py::defer_module(m, &build_uploaded_attachment);
}

}  // namespace inference::schema::attachment
