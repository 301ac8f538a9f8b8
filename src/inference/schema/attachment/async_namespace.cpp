// ravu_inference.schema.attachment.async_namespace: the `aio` namespaces that build
// attachments without blocking the event loop.
#include <memory>
#include <string>

#include "inference/companion.h"
#include "inference/modules.h"
#include "inference/schema/attachment/download.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/file.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::schema::attachment {
namespace {

// Provides the awaitable constructors that attachment classes offer through their aio attribute.
// Reading that attribute runs the descriptor, which builds a namespace object remembering the
// class it was read on. The coroutines do their reading or downloading and then call that class's
// own from_bytes or constructor, so a subclass gets records of its own type. The module object is
// stored during init because create fetches its helper functions from it at call time.
constexpr const char* kModule = "ravu_inference.schema.attachment.async_namespace";

// When only an instance is passed and the class is None, the instance's type becomes the owner.
// The result is a fresh namespace each time, so nothing is cached between reads.
nb::object descriptor_get(nb::handle self, nb::handle obj, nb::handle cls) {
  nb::handle owner = cls.is_none() ? nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))
                                   : cls;
  return self.attr("_namespace_cls")(owner);
}

using rt::coro::Task;

rt::py::Immortal module_object;

// Goes by Python truth, so None, an empty string and an empty dict all count as not given.
bool is_empty(nb::handle value) { return value.is_none() || !nb::bool_(value); }

// Carries the outcome of the blocking read back to the coroutine as plain C++ data. An error of 0
// means success; another value is passed on to raise_os_error.
struct FileRead {
  int error = 0;
  std::string content;
};

// The arguments are taken by value so that the coroutine frame owns its references across the
// suspension.
Task<nb::object> from_path(nb::object self, nb::object path, nb::object filename,
                           nb::object metadata) {
  nb::object cls = self.attr("_cls");
  // The path becomes a C++ string before the job is made, so the job itself touches no Python
  // object.
  std::string file = rt::py::fs_path(path);
  auto work = [file] {
    FileRead r;
    r.error = rt::py::read_whole_file(file, r.content);
    return r;
  };
  FileRead read = co_await rt::coro::run_blocking(std::move(work));
  // The error is raised here in the coroutine rather than in the job, and with the caller's own
  // path object.
  if (read.error != 0) rt::py::raise_os_error(read.error, path);
  nb::bytes content(read.content.data(), read.content.size());
  // The bytes object has its own copy by now, so the C++ buffer is dropped before from_bytes runs
  // and a large file is not held twice.
  read.content = std::string();
  if (is_empty(filename)) filename = cls.attr("_parse_filename")(path);
  co_return cls.attr("from_bytes")(content, filename, metadata);
}

Task<nb::object> from_url(nb::object self, nb::object url, nb::object filename,
                          nb::object metadata) {
  nb::object cls = self.attr("_cls");
  nb::object body;
  {
    // One client for this call only; closed on leaving the scope, cancellation included.
    auto client = std::make_unique<rt::http::AsyncClient>(http_options(true, download_timeout(), false));
    nb::object response =
        co_await rt::coro::await_py(client->send(download_request(rt::py::text_argument(url, "url"))));
    // The body is taken while the client still exists, as the end of this block destroys it.
    body = download_body(response);
  }
  if (is_empty(filename)) filename = cls.attr("_parse_filename")(url);
  nb::object record = cls.attr("from_bytes")(body, filename, metadata);
  // from_bytes has no url parameter, so the source is recorded on the finished record.
  record.attr("url") = url;
  co_return record;
}

Task<nb::object> create(nb::object self, nb::object url, nb::object filename,
                        nb::object mime_type, nb::object extension, nb::object metadata) {
  nb::object cls = self.attr("_cls");
  nb::handle m = module_object.get();
  // The check comes before anything is requested from the URL, and the error message carries only
  // the redacted form.
  if (!nb::cast<bool>(nb::bool_(m.attr("is_valid_url")(url))))
    rt::py::raise_value_error("Invalid or unsafe URL: " +
                              nb::cast<std::string>(m.attr("redact_url")(url)));
  nb::object resolved = mime_type;
  // The probe runs only when no MIME type was given. The class's synchronous _detect_mime_type is
  // wrapped by asyncify so that it can be awaited here.
  if (is_empty(mime_type)) {
    nb::object probe = m.attr("asyncify")(cls.attr("_detect_mime_type"));
    resolved = co_await rt::coro::await_py(probe(url));
  }
  // No data argument is passed, since this constructor does not fetch the content. Missing texts
  // become empty strings and missing metadata a new dict, so the constructor receives no None for
  // them.
  co_return cls(nb::arg("url") = url, nb::arg("mime_type") = resolved,
                nb::arg("filename") = is_empty(filename) ? nb::str("") : filename,
                nb::arg("metadata") = is_empty(metadata) ? nb::dict() : metadata,
                nb::arg("extension") = is_empty(extension) ? nb::str("") : extension);
}

void add_async_download_methods(rt::py::ClassBuilder& b) {
  b.method("from_url", rt::coro::async_fn(b.qualname("from_url"), &from_url), nb::arg("self"),
           nb::arg("url"), nb::arg("filename").none() = nb::none(),
           nb::arg("metadata").none() = nb::none());
  b.method("from_path", rt::coro::async_fn(b.qualname("from_path"), &from_path),
           nb::arg("self"), nb::arg("path"), nb::arg("filename").none() = nb::none(),
           nb::arg("metadata").none() = nb::none());
}

// Kept apart from the download methods because only the URL namespace offers create.
void add_async_create_method(rt::py::ClassBuilder& b) {
  b.method("create", rt::coro::async_fn(b.qualname("create"), &create), nb::arg("self"),
           nb::arg("url"), nb::arg("filename").none() = nb::none(),
           nb::arg("mime_type").none() = nb::none(), nb::arg("extension").none() = nb::none(),
           nb::arg("metadata").none() = nb::none());
}

}  // namespace

void init_async_namespace() {
  nb::module_ m = rt::py::define_module(
      kModule, "Asynchronous constructors of the attachment classes, reached through `aio`.");
  module_object = m;
  // Bound on the module and looked up at each call, as module-level imports would be.
  m.attr("redact_url") = rt::py::lookup("ravu_inference.schema._helper.redact_url");
  m.attr("is_valid_url") = companion_url_check();
  m.attr("asyncify") = companion("ravu_core.utils.asyncify");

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
  // Inheriting gives the URL namespace from_url, from_path and the __init__ that stores _cls, so
  // only create is added to it.
  url.base(attachment_aio);
  add_async_create_method(url);
  m.attr("_URLAttachmentAIO") = url.build();
}

}  // namespace inference::schema::attachment
