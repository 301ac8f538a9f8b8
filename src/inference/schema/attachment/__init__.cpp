// ravu_inference.schema.attachment: attachments of bytes, remote URLs and provider uploads.
#include <string>

#include "inference/modules.h"
#include "rt/py/module_tree.h"

namespace inference::schema::attachment {

// Defines the attachment package, runs the init functions of its modules and gathers their public
// names on the package. The modules are defined before any import by name, and the order among
// them matters because the attachment class takes its aio namespace from a module set up earlier.
void init_package() {
  nb::module_ pkg = rt::py::define_module(
      "ravu_inference.schema.attachment",
      "Attachments: files carried into and out of model calls.", true);
  init_constants();
  // Comes before init_attachment, whose builder looks up _AIODescriptor and _AttachmentAIO in this
  // module.
  init_async_namespace();
  init_attachment();
  init_url_attachment();
  init_uploaded_attachment();
  constexpr const char* kPrefix = "ravu_inference.schema.attachment.";
  // The joined string is a temporary that lives until the end of the full expression, so the
  // pointer from c_str stays valid throughout the import.
  auto module = [&](const char* name) {
    return nb::module_::import_((std::string(kPrefix) + name).c_str());
  };
  rt::py::reexport(pkg, module("constants"),
                   {"CONTENT_TYPE_PARAM_SEPARATOR", "DATA_URL_SEPARATOR", "DEFAULT_MIME_TYPE",
                    "GET_REQUEST_HEADERS", "HEX_REPR_LENGTH", "HTTPConfig", "Key"});
  rt::py::reexport(pkg, module("attachment"),
                   {"Attachment", "AttachmentContextConfig", "ContextConfig", "ContextField",
                    "ContextPlacement"});
  rt::py::reexport(pkg, module("uploaded_attachment"), {"UploadedAttachment"});
  rt::py::reexport(pkg, module("url_attachment"), {"URLAttachment"});
  rt::py::set_all(pkg, {"CONTENT_TYPE_PARAM_SEPARATOR", "DATA_URL_SEPARATOR", "DEFAULT_MIME_TYPE",
                        "GET_REQUEST_HEADERS", "HEX_REPR_LENGTH", "Attachment",
                        "AttachmentContextConfig", "ContextConfig", "ContextField",
                        "ContextPlacement", "HTTPConfig", "Key", "UploadedAttachment",
                        "URLAttachment"});
}

}  // namespace inference::schema::attachment
