// ravu_inference.lm_invoker.operations.file_operations.google_file_operations: the `file`
// namespace of the Google invoker over the Files API (Gemini API only).
#include "inference/attempts.h"
#include "inference/client_management/support.h"
#include "inference/lm_invoker/operations/operations.h"
#include "rt/coro/loop.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Runs file operations through the `aio.files` interface of the client held by the Google invoker.
// Upload, list, retrieve and delete each refuse Vertex AI authentication before they touch the
// client. Upload has a second stage: once the bytes are sent, it polls the file until its state is
// final, and only then converts it or raises. The client, retry settings, logger and
// authentication mode are all read from `_invoker` at call time, so nothing is cached here.
// Download isn't defined, which leaves the base class's refusal in place.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.file_operations.google_file_operations";
// Seconds slept before each status reading, not after it.
constexpr double kStatusInterval = 1.0;  // UPLOAD_FILE_STATUS_CHECK_INTERVAL
// Seconds, used only when the retry settings give no timeout or a zero one. With one second of
// sleep per reading this allows at most about 3600 readings in one wait.
constexpr double kDefaultWait = 3600.0;

bool vertex(nb::handle self) { return truthy(self.attr("_invoker").attr("is_vertex")); }

void validate_auth(nb::handle self) {
  if (vertex(self))
    exceptions::raise_error(exceptions::Kind::FileOperation, nb::cast<std::string>(class_name_of(self)),
                            "File operations are not supported with Google Vertex AI authentication.");
}

nb::object client_of(nb::handle self) { return self.attr("_invoker").attr("_client"); }

// The service's resource name serves as the id. Retrieve and delete send that id back as `name`,
// so the id of an uploaded attachment can be passed to them unchanged.
nb::object create_uploaded_attachment(nb::handle, nb::handle file) {
  static constinit rt::py::Once uploaded{
      [] { return rt::py::lookup("ravu_inference.schema.UploadedAttachment"); }};
  static constinit rt::py::Once google{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("GOOGLE"));
  }};
  return uploaded(nb::arg("id") = file.attr("name"), nb::arg("provider") = google.get(),
                  nb::arg("url") = file.attr("uri"), nb::arg("metadata") = record_metadata_without(file, {"name", "uri"}));
}

bool final_state(nb::handle file) {
  static constinit rt::py::Once states{[] {
    return rt::py::lookup("ravu_inference._providers.google_genai_client.types.FileState");
  }};
  nb::object state = file.attr("state");
  // A missing state counts as not final, so polling goes on. FAILED does count as final: the wait
  // ends normally and upload turns the state into an error.
  return !state.is_none() && (state.equal(states.attr("ACTIVE")) || state.equal(states.attr("FAILED")));
}

// A file that is already final comes back without a sleep or a request. If the upload reply and
// the first reading are still processing and the second reading is ACTIVE, the loop sleeps twice,
// reads twice and returns the second reading.
Task<nb::object> await_upload_file_operation(nb::object, nb::object client, nb::object file) {
  while (!final_state(file)) {
    co_await rt::coro::sleep(kStatusInterval);
    nb::object reading = client.attr("aio").attr("files").attr("get")(nb::arg("name") = file.attr("name"));
    file = co_await await_py(std::move(reading));
  }
  co_return file;
}

Task<nb::object> upload(nb::object self, nb::object attachment) {
  static constinit rt::py::Once config_cls{[] {
    return rt::py::lookup("ravu_inference._providers.google_genai_client.types.UploadFileConfig");
  }};
  static constinit rt::py::Once states{[] {
    return rt::py::lookup("ravu_inference._providers.google_genai_client.types.FileState");
  }};
  static constinit rt::py::Once bytes_io{[] { return rt::py::lookup("io.BytesIO"); }};
  static constinit rt::py::Once retry{[] { return rt::py::lookup("ravu_core.retry.retry"); }};
  validate_auth(self);
  // Refused before the client is used, so an empty attachment never reaches the service.
  if (!truthy(attachment.attr("data")))
    exceptions::raise_error(exceptions::Kind::FileOperation, nb::cast<std::string>(class_name_of(self)),
                            "Cannot upload an empty file: " + rt::py::repr(attachment.attr("filename")) + ".");
  nb::object client = client_of(self);
  // The type is stated explicitly because an in-memory stream has no file name from which it could
  // be derived.
  nb::object config = config_cls(nb::arg("mime_type") = attachment.attr("mime_type"));
  nb::object uploading = client.attr("aio").attr("files").attr("upload")(
      nb::arg("file") = bytes_io(attachment.attr("data")), nb::arg("config") = config);
  nb::object file = co_await await_py(std::move(uploading));
  // The processing wait is bounded by the retry timeout, else an hour.
  nb::object retry_config = self.attr("_invoker").attr("retry_config");
  nb::object timeout = retry_config.attr("timeout");
  // None and 0 are treated alike: both become 3600.0, while a timeout of 30 is kept as it is.
  // model_copy produces a separate object, so the invoker's own retry settings, which other calls
  // read, are not changed.
  if (timeout.is_none() || !truthy(timeout)) {
    nb::dict update;
    update["timeout"] = kDefaultWait;
    retry_config = retry_config.attr("model_copy")(nb::arg("update") = update);
  }
  // Only the wait goes through the retry helper, not the upload above, so another attempt doesn't
  // send the bytes again; it starts from the same `file` that the upload returned. The wait is
  // fetched from `self` by name, which lets a subclass replace it.
  auto waiting = attempts::retry(nb::borrow(retry.get()), self.attr("_await_upload_file_operation"),
                                 nb::make_tuple(client, file), retry_config);
  file = co_await std::move(waiting);
  nb::object name = file.attr("name");
  // The wait returns normally for a failed file too, so this test must come before the success log
  // and the conversion.
  if (file.attr("state").equal(states.attr("FAILED"))) {
    nb::object error = file.attr("error");
    // Covers an absent error object, one without a `message` and one whose message is None; each
    // of them reads "Unknown error".
    std::string reason = error.is_none() || nb::getattr(error, "message", nb::none()).is_none()
                             ? std::string("Unknown error")
                             : rt::py::str(error.attr("message"));
    exceptions::raise_error(exceptions::Kind::FileOperation, nb::cast<std::string>(class_name_of(self)),
                            "Failed to upload file with ID: " + rt::py::repr(name) + ": " + reason);
  }
  self.attr("_invoker").attr("_logger").attr("info")("Uploaded file with ID: " + rt::py::repr(name) + ".");
  co_return self.attr("_create_uploaded_attachment")(file);
}

Task<nb::object> remove(nb::object self, nb::object attachment) {
  validate_auth(self);
  // Kept in a local because it is needed twice, for the request and for the log line after it.
  nb::object id = attachment.attr("id");
  nb::object deleting = client_of(self).attr("aio").attr("files").attr("delete")(nb::arg("name") = id);
  co_await await_py(std::move(deleting));
  self.attr("_invoker").attr("_logger").attr("info")("Deleted file with ID: " + rt::py::repr(id) + ".");
  co_return nb::none();
}

Task<nb::object> list(nb::object self) {
  validate_auth(self);
  nb::object listing = co_await await_py(client_of(self).attr("aio").attr("files").attr("list")());
  // The listing is measured and walked with plain, non-async iteration and no further page is
  // awaited, so the logged count and the returned list cover the same entries.
  log_info(self, fmt("Found {} files.", nb::int_(nb::len(listing))));
  nb::object convert = self.attr("_create_uploaded_attachment");
  nb::list out;
  for (nb::handle file : listing) out.append(convert(file));
  co_return out;
}

Task<nb::object> retrieve(nb::object self, nb::object file_id) {
  validate_auth(self);
  nb::object file = co_await await_py(client_of(self).attr("aio").attr("files").attr("get")(nb::arg("name") = file_id));
  log_info(self, fmt("Retrieved file with ID: {!r}.", file_id));
  co_return self.attr("_create_uploaded_attachment")(file);
}

}  // namespace

void init_google_file_operations() {
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(kModule, "Defines the file operations of the Google invoker.");
  rt::py::ClassBuilder b("GoogleFileOperations", kModule);
  b.doc("Handles file operations for the GoogleLMInvoker class.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.file_operations.file_operations.FileOperations"));
  nb::set methods;
  for (const char* n : {"upload", "list", "retrieve", "delete"}) methods.add(nb::str(n));
  b.attr("_supported_methods", nb::frozenset(methods));
  // A property, because the answer depends on the instance: the same class offers four operations
  // or none according to the invoker's authentication. The set is read from the object's actual
  // type, so a subclass with its own `_supported_methods` is respected.
  b.property("supported_methods", [](nb::handle self) -> nb::object {
    if (vertex(self)) return nb::frozenset();
    return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("_supported_methods");
  }, "The operations offered: none under Vertex AI authentication.");
  rt::py::property_types(b, {{"supported_methods", "frozenset[str]"}});
  b.method("upload", async_fn(b.qualname("upload"), &upload), nb::arg("self"), nb::arg("file"),
           "Uploads the attachment and waits until the service has processed it.");
  mark_async(b, "upload");
  add_operation(b, "list", &list, "The stored files of the listing's first page.");
  add_operation(b, "retrieve", &retrieve, nb::arg("file_id"), "The stored file of that resource name.");
  b.method("delete", async_fn(b.qualname("delete"), &remove), nb::arg("self"), nb::arg("file"),
           "Deletes the uploaded file.");
  mark_async(b, "delete");
  b.method("_validate_auth", [](nb::handle self) { validate_auth(self); }, nb::arg("self"));
  // Upload fetches this by name after the bytes have been sent, so renaming it here alone would
  // make uploads fail only at that late point.
  b.method("_await_upload_file_operation",
           async_fn(b.qualname("_await_upload_file_operation"), &await_upload_file_operation), nb::arg("self"),
           nb::arg("client"), nb::arg("file"));
  b.method("_create_uploaded_attachment", &create_uploaded_attachment, nb::arg("self"), nb::arg("file"));
  operation_types(b, Family::File);
  m.attr("GoogleFileOperations") = b.build();
  rt::py::set_all(m, {"GoogleFileOperations"});
}

}  // namespace inference::lm_invoker::operations
