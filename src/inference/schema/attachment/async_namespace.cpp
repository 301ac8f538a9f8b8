// ravu_inference.schema.attachment.async_namespace: the `aio` namespaces that build
// attachments without blocking the event loop.
#include "inference/modules.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::schema::attachment {
namespace {

constexpr const char* kModule = "ravu_inference.schema.attachment.async_namespace";

nb::object descriptor_get(nb::handle self, nb::handle obj, nb::handle cls) {
  nb::handle owner = cls.is_none() ? nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))
                                   : cls;
  return self.attr("_namespace_cls")(owner);
}

// The coroutines of the namespaces.
void add_async_download_methods(rt::py::ClassBuilder&) {}
void add_async_create_method(rt::py::ClassBuilder&) {}

}  // namespace

void init_async_namespace() {
  nb::module_ m = rt::py::define_module(
      kModule, "Asynchronous constructors of the attachment classes, reached through `aio`.");

  rt::py::ClassBuilder descriptor("_AIODescriptor", kModule);
  descriptor.doc("Gives, on every read, a new namespace bound to the class it was read on.");
  descriptor.method(
      "__init__", [](nb::handle self, nb::handle namespace_cls) {
        self.attr("_namespace_cls") = namespace_cls;
      },
      nb::arg("self"), nb::arg("namespace_cls"));
  descriptor.method("__get__", &descriptor_get, nb::arg("self"), nb::arg("obj").none(),
                    nb::arg("cls").none() = nb::none());
  m.attr("_AIODescriptor") = descriptor.build();

  rt::py::ClassBuilder base("_AttachmentAIO", kModule);
  base.doc("Asynchronous constructors of an attachment class.");
  base.method(
      "__init__", [](nb::handle self, nb::handle cls) { self.attr("_cls") = cls; },
      nb::arg("self"), nb::arg("cls"));
  add_async_download_methods(base);
  nb::object attachment_aio = base.build();
  m.attr("_AttachmentAIO") = attachment_aio;

  rt::py::ClassBuilder url("_URLAttachmentAIO", kModule);
  url.doc("Asynchronous constructors of a URL attachment class.");
  url.base(attachment_aio);
  add_async_create_method(url);
  m.attr("_URLAttachmentAIO") = url.build();
}

}  // namespace inference::schema::attachment
