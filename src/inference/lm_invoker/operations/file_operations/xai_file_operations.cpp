// ravu_inference.lm_invoker.operations.file_operations.xai_file_operations: the `file`
// namespace of the xAI invoker over xAI's gRPC Files service. Each operation makes its
// own client (its own channel) from the invoker's client parameters and closes it when
// the operation ends.
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Uploads, lists, retrieves, downloads and deletes stored files, one coroutine per operation. Each
// operation passes a lambda to `with_files`, which makes a client, hands over its `files` resource
// and closes the client before the result or the error goes on. Records that describe a file
// become UploadedAttachment objects through `_create_uploaded_attachment`, looked up on `self`, so
// a subclass's version of it is used. No client or reply is kept between calls, and log lines are
// written only after the request has succeeded.
constexpr const char* kModule = "ravu_inference.lm_invoker.operations.file_operations.xai_file_operations";

// Runs `call(client.files)` on a new client.
template <typename F>
Task<nb::object> with_files(nb::handle self, F call) {
  // The lookup sits in a function-local `constinit` Once, so it does not run while the binary is
  // being loaded, when the Python modules may not exist yet.
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._providers.xai.AsyncClient"); }};
  nb::object client = call_kwargs(*cls, get(invoker_of(self), "client_params"));
  // The inner lambda refers to `call`, which lives in this coroutine's frame. Awaiting here,
  // rather than handing the task back, keeps that frame alive until the request and the close are
  // both done.
  co_return co_await closing(client, get(client, "close"), [&](nb::object c) -> Task<nb::object> {
    co_return co_await call(get(c, "files"));
  });
}

nb::object create_uploaded_attachment(nb::handle, nb::handle file) {
  static constinit rt::py::Once uploaded{
      [] { return rt::py::lookup("ravu_inference.schema.UploadedAttachment"); }};
  static constinit rt::py::Once xai{
      [] { return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("XAI")); }};
  // The id and the provider have arguments of their own; these three values go into `metadata`
  // under the same names the record uses.
  nb::dict metadata;
  for (const char* k : {"filename", "size", "created_at"}) metadata[k] = get(file, k);
  return uploaded(nb::arg("id") = get(file, "id"), nb::arg("provider") = xai.get(), nb::arg("metadata") = metadata);
}

Task<nb::object> upload(nb::object self, nb::object file) {
  static constinit rt::py::Once bytes_io{[] { return rt::py::lookup("io.BytesIO"); }};
  nb::object data = get(file, "data");
  nb::object filename = get(file, "filename");
  // Tested before `with_files`, so an attachment without content raises FileOperationError and no
  // client is made for it.
  if (!client_management::truthy(data))
    exceptions::raise_error(exceptions::Kind::FileOperation, nb::cast<std::string>(class_name_of(self)),
                            "Cannot upload an empty file: " + rt::py::repr(filename) + ".");
  nb::object record = co_await with_files(self, [&](nb::object files) -> Task<nb::object> {
    // The content goes up as an in-memory stream. A BytesIO carries no name, so the filename has
    // to be passed beside it.
    co_return co_await await_py(files.attr("upload")(bytes_io(data), nb::arg("filename") = filename));
  });
  log_info(self, fmt("Uploaded file with ID: {!r}.", get(record, "id")));
  co_return get(self, "_create_uploaded_attachment")(record);
}

Task<nb::object> list(nb::object self) {
  nb::object reply = co_await with_files(self, [&](nb::object files) -> Task<nb::object> {
    co_return co_await await_py(files.attr("list")());
  });
  // Only this one reply is read: no request for a further page follows, and the logged count is
  // the count of this page.
  nb::object data = get(reply, "data");
  log_info(self, fmt("Found {} files.", nb::int_(nb::len(data))));
  nb::object convert = get(self, "_create_uploaded_attachment");
  nb::list out;
  for (nb::handle f : data) out.append(convert(f));
  co_return out;
}

Task<nb::object> retrieve(nb::object self, nb::object file_id) {
  nb::object record = co_await with_files(self, [&](nb::object files) -> Task<nb::object> {
    co_return co_await await_py(files.attr("get")(file_id));
  });
  log_info(self, fmt("Retrieved file with ID: {!r}.", file_id));
  co_return get(self, "_create_uploaded_attachment")(record);
}

Task<nb::object> download(nb::object self, nb::object file_id) {
  static constinit rt::py::Once attachment{
      [] { return rt::py::lookup("ravu_inference.schema.Attachment"); }};
  nb::object content = co_await with_files(self, [&](nb::object files) -> Task<nb::object> {
    co_return co_await await_py(files.attr("content")(file_id));
  });
  log_info(self, fmt("Downloaded content for file with ID: {!r}.", file_id));
  // Only the bytes are handed over, so the new Attachment gets no filename from the stored file
  // here.
  co_return attachment.attr("from_bytes")(nb::arg("bytes") = content);
}

Task<nb::object> remove(nb::object self, nb::object file) {
  // The id is read before a client exists, so an object without `id` fails before any request.
  // Nothing else of `file` is used, which lets the result of `upload` be passed straight back in.
  nb::object id = get(file, "id");
  co_await with_files(self, [&](nb::object files) -> Task<nb::object> {
    co_return co_await await_py(files.attr("delete")(nb::arg("file_id") = id));
  });
  log_info(self, fmt("Deleted file with ID: {!r}.", id));
  co_return nb::none();
}

}  // namespace

void init_xai_file_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the file operations of the xAI invoker.");
  rt::py::ClassBuilder b("XAIFileOperations", kModule);
  b.doc("Handles file operations for the XAILMInvoker class.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.file_operations.file_operations.FileOperations"));
  // These are the Python names. `delete` is a C++ keyword, so its function is called `remove` here
  // and bound as "delete" below.
  declare_supported(b, {"upload", "list", "retrieve", "download", "delete"});
  add_operation(b, "upload", &upload, nb::arg("file"), "Stores an attachment; returns its UploadedAttachment.");
  add_operation(b, "list", &list, "The stored files of the first page.");
  add_operation(b, "retrieve", &retrieve, nb::arg("file_id"), "The UploadedAttachment of a stored file.");
  add_operation(b, "download", &download, nb::arg("file_id"), "The content of a stored file as a new Attachment.");
  add_operation(b, "delete", &remove, nb::arg("file"), "Deletes a stored file.");
  // A plain method, not an operation: it does no I/O, is called without await and is left out of
  // the supported names.
  b.method("_create_uploaded_attachment", &create_uploaded_attachment, nb::arg("self"), nb::arg("file"));
  // Annotates the operations the class defines, so it comes after they are added and before
  // `build()`.
  operation_types(b, Family::File);
  m.attr("XAIFileOperations") = b.build();
  rt::py::set_all(m, {"XAIFileOperations"});
}

}  // namespace inference::lm_invoker::operations
