// ravu_inference.lm_invoker.operations.file_operations.anthropic_file_operations: files in
// the Anthropic beta file store, as UploadedAttachment records.
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::interned;
using rt::coro::await_py;
using rt::coro::Task;

// Runs file operations against the `beta.files` interface of the Anthropic client. Each operation
// wraps its SDK call in a coroutine lambda and awaits it through with_client, which supplies the
// client for the invoker behind `self`. Records that come back from upload, list and retrieve are
// checked against kFileMetadata and then converted by `_create_uploaded_attachment`, which is
// fetched from `self` by name so that a subclass can replace it. Download and delete have no
// record to check: one wraps the reply's bytes, the other returns None.
constexpr const char* kModule = "ravu_inference.lm_invoker.operations.file_operations.anthropic_file_operations";

nb::object files_of(nb::handle client) { return get(get(client, "beta"), "files"); }

// anthropic.types.beta.BetaFileMetadata, and BetaFileScope, its `scope`
using providers::JsonType;
constexpr RecordField kFileScope[]{{"id", JsonType::Text}, {"type", JsonType::Text}};
// The two flags after the type are optional and datetime. A reply without `expires_at` therefore
// passes the check and shows up in the metadata as None, while `created_at` must be present and is
// turned from text into a datetime where it parses.
constexpr RecordFields kFileMetadata{{"id", JsonType::Text},
                                     {"created_at", JsonType::Text, false, true},
                                     {"filename", JsonType::Text},
                                     {"mime_type", JsonType::Text},
                                     {"size_bytes", JsonType::Integer},
                                     {"type", JsonType::Text},
                                     {"downloadable", JsonType::Bool, true},
                                     {"expires_at", JsonType::Text, true, true},
                                     {"scope", JsonType::Object, true, false, kFileScope}};

// `id` and `mime_type` become arguments of their own, so they are dropped from the metadata to
// avoid holding them twice. Of the nine declared fields seven remain, with absent optional ones
// filled in as None, followed by members the table doesn't know.
nb::object create_uploaded_attachment(nb::handle, nb::handle file) {
  // A constinit object is initialised at compile time, before there is an interpreter to ask, so
  // the lookup sits in a lambda instead of running at static initialisation.
  static constinit rt::py::Once uploaded{
      [] { return rt::py::lookup("ravu_inference.schema.UploadedAttachment"); }};
  static constinit rt::py::Once anthropic{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("ANTHROPIC"));
  }};
  return uploaded(nb::arg("id") = get(file, "id"), nb::arg("mime_type") = get(file, "mime_type"),
                  nb::arg("provider") = anthropic.get(),
                  nb::arg("metadata") = record_metadata_without(file, {"id", "mime_type"}, kFileMetadata));
}

Task<nb::object> upload(nb::object self, nb::object file) {
  // Built before a client is asked for, so an empty file raises here and no request is made.
  nb::object value = file_upload_value(file, self);
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(files_of(client), "upload")(nb::arg("file") = value));
  };
  // `call` has to be a named local: a coroutine lambda reads its captures from the closure object,
  // not from its own frame. Both the closure and the captured `value` live in this suspended frame
  // until the await finishes.
  nb::object record = co_await with_client(invoker_of(self), call);
  check_record(record, kFileMetadata, "");
  log_info(self, fmt("Uploaded file with ID: {!r}.", get(record, "id")));
  co_return get(self, "_create_uploaded_attachment")(record);
}

Task<nb::object> list(nb::object self) {
  nb::list files;
  // Records are checked and converted while the iterator advances, inside the client call. A bad
  // record ends the whole operation with an exception, so no partial list is returned.
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object convert = get(self, "_create_uploaded_attachment");
    nb::object iterator = rt::coro::aiter(get(files_of(client), "list")());
    // An empty object from anext marks the end of the iteration and stops the loop.
    while (nb::object record = co_await rt::coro::anext(iterator)) {
      // The path is the prefix for error positions: a listed record without its file name is
      // reported at `data.filename`, an uploaded one at just `filename`.
      check_record(record, kFileMetadata, "data");
      files.append(convert(record));
    }
    co_return nb::none();
  };
  co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Found {} files.", nb::int_(nb::len(files))));
  co_return files;
}

Task<nb::object> retrieve(nb::object self, nb::object file_id) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(files_of(client), "retrieve_metadata")(file_id));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  check_record(record, kFileMetadata, "");
  log_info(self, fmt("Retrieved file with ID: {!r}.", file_id));
  co_return get(self, "_create_uploaded_attachment")(record);
}

Task<nb::object> download(nb::object self, nb::object file_id) {
  static constinit rt::py::Once attachment{
      [] { return rt::py::lookup("ravu_inference.schema.Attachment"); }};
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(files_of(client), "download")(file_id));
  };
  nb::object reply = co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Downloaded content for file with ID: {!r}.", file_id));
  // Only the bytes are handed over; the file name and type of the stored file are not fetched
  // here.
  co_return attachment.attr("from_bytes")(nb::arg("bytes") = get(reply, "content"));
}

Task<nb::object> remove(nb::object self, nb::object file) {
  // Read before the call, so an object without an `id` fails before a client is involved.
  nb::object id = file.attr("id");
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(files_of(client), "delete")(nb::arg("file_id") = id));
  };
  co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Deleted file with ID: {!r}.", id));
  co_return nb::none();
}

}  // namespace

void init_anthropic_file_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the file operations of the Anthropic invoker.");
  nb::set keys;
  // create_uploaded_attachment spells out the same two keys itself and doesn't read this set, so a
  // change to one needs the same change in the other.
  for (const char* k : {"id", "mime_type"}) keys.add(nb::str(k));
  m.attr("FILE_KEYS") = keys;
  rt::py::module_types(m, {{"FILE_KEYS", "set[str]"}});
  rt::py::ClassBuilder b("AnthropicFileOperations", kModule);
  b.doc("Files in the Anthropic beta file store: upload, list, retrieve, download and delete.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.file_operations.file_operations.FileOperations"));
  declare_supported(b, {"upload", "list", "retrieve", "download", "delete"});
  add_operation(b, "upload", &upload, nb::arg("file"),
           "Stores an attachment; returns its UploadedAttachment.");
  add_operation(b, "list", &list, "Every stored file, page after page.");
  add_operation(b, "retrieve", &retrieve, nb::arg("file_id"),
           "The UploadedAttachment of a stored file.");
  add_operation(b, "download", &download, nb::arg("file_id"),
           "The content of a stored file as a new Attachment.");
  // Bound to `remove` because `delete` is a reserved word in C++.
  add_operation(b, "delete", &remove, nb::arg("file"),
           "Deletes a stored file.");
  // Has to be registered under exactly this name, since upload, list and retrieve fetch it from
  // `self` at run time.
  b.method("_create_uploaded_attachment", &create_uploaded_attachment, nb::arg("self"), nb::arg("file"));
  operation_types(b, Family::File);
  m.attr("AnthropicFileOperations") = b.build();
  rt::py::set_all(m, {"AnthropicFileOperations", "FILE_KEYS"});
}

}  // namespace inference::lm_invoker::operations
