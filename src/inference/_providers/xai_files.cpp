// `client.files` of our xAI client: the Files service over the client's channel. An
// upload is one client-streaming call (the init message, then the bytes in chunks under
// the servers' 4 MiB message limit); a download joins the content stream. Replies are
// small records: `File` (times as aware UTC datetimes), the listing, the deletion.
#include <memory>
#include <string>
#include <vector>

#include "inference/_providers/xai_client.h"
#include "rt/py/module_tree.h"
#include "xai/api/v1/files.pb.h"

namespace inference::providers::xai {
namespace {

using rt::coro::Task;

// Backs the Python `client.files` object with coroutines that turn arguments into protobuf
// requests, send them over the client's channel and wrap the replies as Python objects.
// Single-reply calls go through Client::unary and then `parsed`, which yields a message or raises;
// `upload` and `content` drive a Call themselves and read next() until it gives null. Each
// coroutine takes the Client from its service object and holds a reference to it across its
// awaits. init_files has to run before any of them, since nb::cast can only wrap types that are
// already bound.
constexpr size_t kChunk = 3 * 1024 * 1024;

// Shares one immutable message, so copying a record copies a pointer and the properties read
// straight from the protobuf fields.
struct FileRecord {
  std::shared_ptr<const xai_api::File> proto;
};

// `pagination_token` is a Python str, or None when the reply carries no token.
struct FileList {
  nb::list data;
  nb::object pagination_token;
};

struct Deleted {
  std::string id;
  bool deleted;
};

// Adds a timedelta to an aware 1970 epoch, so the sum is aware too. Integer division drops what is
// below a microsecond: nanos of 123456789 become 123456 microseconds.
nb::object timestamp(const google::protobuf::Timestamp& t) {
  static constinit rt::py::Once epoch{[] {
    return nb::object(rt::py::lookup("datetime.datetime")(
        1970, 1, 1, nb::arg("tzinfo") = rt::py::lookup("datetime.timezone").attr("utc")));
  }};
  static constinit rt::py::Once delta{[] {
    return rt::py::lookup("datetime.timedelta");
  }};
  return epoch.get() + delta(nb::arg("seconds") = t.seconds(), nb::arg("microseconds") = t.nanos() / 1000);
}

// A reply that is not the message its call gives: the gRPC error grpcio raises for it, as
// the chat calls raise it.
[[noreturn]] void unparsable() { chat_error_unparsable(); }

// Takes ownership of the message; the unique_ptr becomes the record's shared_ptr without copying
// the File.
nb::object record(std::unique_ptr<xai_api::File> f) { return nb::cast(FileRecord{std::move(f)}); }

// Never returns null: a failed parse leaves through `unparsable`, which does not return, so
// callers use the result unchecked.
template <class M>
std::unique_ptr<M> parsed(const std::string& bytes) {
  auto m = std::make_unique<M>();
  if (!m->ParseFromString(bytes)) unparsable();
  return m;
}

// The bytes of bytes, a byte stream or a file path, and the name a path gives.
std::string read_file(nb::handle file, std::string& name) {
  nb::object data;
  // Tested before `read` and the path case, so raw bytes are taken as content and never as a path.
  if (PyBytes_Check(file.ptr()) || PyByteArray_Check(file.ptr())) {
    data = nb::steal(PyBytes_FromObject(file.ptr()));
  } else if (nb::hasattr(file, "read")) {
    data = file.attr("read")();
  } else {
    // os.fspath raises TypeError for anything that is neither a string, bytes nor path-like, so an
    // integer is refused here instead of reaching io.open, which would take it as a file
    // descriptor.
    nb::object path = rt::py::lookup("os.fspath")(file);
    // A filename given by the caller wins; otherwise "/tmp/a.txt" gives "a.txt".
    if (name.empty()) name = rt::py::str(rt::py::lookup("os.path.basename")(path));
    nb::object f = rt::py::lookup("io.open")(path, "rb");
    data = f.attr("read")();
    f.attr("close")();
  }
  // A stream's read() may return a bytearray, which is converted here so that the PyBytes macros
  // below apply.
  if (data.is_valid() && PyByteArray_Check(data.ptr())) data = nb::steal(PyBytes_FromObject(data.ptr()));
  // PyBytes_FromObject returns null with a Python error set; this raises that error, and has to
  // come before PyBytes_Check, which would dereference the null.
  if (!data.is_valid()) throw nb::python_error();
  // Catches a text-mode stream, whose read() gives str, and an async one, whose read() gives a
  // coroutine.
  if (!PyBytes_Check(data.ptr())) rt::py::raise_type_error("file must give bytes");
  return std::string(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
}

// Holds the whole file in memory and builds every message before the call starts, so a bad
// argument or unreadable file raises without anything being sent.
Task<nb::object> upload(nb::object self, nb::object file, nb::object filename) {
  std::string name = filename.is_none() ? std::string() : rt::py::text_argument(filename, "filename");
  std::string data = read_file(file, name);
  // Checked after read_file, because a path may have filled the name in; bytes and streams never
  // do.
  if (name.empty()) rt::py::raise_value_error("filename is required when uploading bytes or a file object.");
  std::vector<std::string> messages;
  xai_api::UploadFileChunk init;
  init.mutable_init()->set_name(name);
  messages.push_back(init.SerializeAsString());
  // A 7 MiB file gives chunks of 3, 3 and 1 MiB, at offsets 0, 3 and 6 MiB; substr shortens the
  // last one. An empty file skips the loop and sends the init message alone.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    xai_api::UploadFileChunk chunk;
    chunk.set_data(data.substr(at, kChunk));
    messages.push_back(chunk.SerializeAsString());
  }
  // This reference lives in the coroutine frame and keeps the Client behind `c` alive while the
  // call is awaited.
  nb::object client = nb::cast<FilesService&>(self).client;
  Client& c = nb::cast<Client&>(client);
  std::unique_ptr<rt::grpc::Call> call =
      co_await c.channel->start("/xai_api.Files/UploadFile", std::move(messages), c.metadata, c.timeout);
  std::unique_ptr<xai_api::File> reply;
  // Reads to the end of the stream even after the reply has arrived; the first message is kept and
  // later ones are ignored.
  while (const std::string* m = co_await call->next())
    if (!reply) reply = parsed<xai_api::File>(*m);
  // A stream that ends without a message raises the same error as one that cannot be parsed.
  if (!reply) unparsable();
  co_return record(std::move(reply));
}

// Sends an empty request, so it takes no page token; the token in the result only tells the caller
// that the reply had one.
Task<nb::object> list(nb::object self) {
  nb::object client = nb::cast<FilesService&>(self).client;
  xai_api::ListFilesRequest r;
  std::string bytes = co_await nb::cast<Client&>(client).unary("/xai_api.Files/ListFiles", r);
  auto reply = parsed<xai_api::ListFilesResponse>(bytes);
  FileList out{nb::list(), nb::none()};
  // Each File is copied out of the reply, so a record kept by Python does not depend on the
  // listing message, which dies with this coroutine.
  for (const xai_api::File& f : reply->data()) out.data.append(record(std::make_unique<xai_api::File>(f)));
  if (reply->has_pagination_token()) out.pagination_token = nb::str(reply->pagination_token().c_str());
  co_return nb::cast(std::move(out));
}

Task<nb::object> get(nb::object self, nb::object file_id) {
  nb::object client = nb::cast<FilesService&>(self).client;
  xai_api::RetrieveFileRequest r;
  r.set_file_id(rt::py::text_argument(file_id, "file_id"));
  std::string bytes = co_await nb::cast<Client&>(client).unary("/xai_api.Files/RetrieveFile", r);
  co_return record(parsed<xai_api::File>(bytes));
}

// Returns only once the stream has ended, with the full content in memory; a stream without
// messages gives empty bytes.
Task<nb::object> content(nb::object self, nb::object file_id) {
  nb::object client = nb::cast<FilesService&>(self).client;
  xai_api::RetrieveFileContentRequest r;
  r.set_file_id(rt::py::text_argument(file_id, "file_id"));
  std::unique_ptr<rt::grpc::Call> call = co_await nb::cast<Client&>(client).stream("/xai_api.Files/RetrieveFileContent", r);
  std::string joined;
  xai_api::FileContentChunk chunk;
  while (const std::string* m = co_await call->next()) {
    // ParseFromString clears the message first, so reusing `chunk` carries no data over from the
    // previous one.
    if (!chunk.ParseFromString(*m)) unparsable();
    joined += chunk.data();
  }
  // The explicit size keeps zero bytes inside binary content.
  co_return nb::bytes(joined.data(), joined.size());
}

Task<nb::object> remove(nb::object self, nb::object file_id) {
  nb::object client = nb::cast<FilesService&>(self).client;
  xai_api::DeleteFileRequest r;
  r.set_file_id(rt::py::text_argument(file_id, "file_id"));
  std::string bytes = co_await nb::cast<Client&>(client).unary("/xai_api.Files/DeleteFile", r);
  auto reply = parsed<xai_api::DeleteFileResponse>(bytes);
  co_return nb::cast(Deleted{reply->id(), reply->deleted()});
}

}  // namespace

// Binds the record types and the service; the module's name prefixes the qualified name given to
// each async method.
void init_files(nb::module_& m) {
  const std::string q = std::string(nb::cast<std::string>(m.attr("__name__"))) + ".";
  nb::class_<FileRecord>(m, "File", "A stored file.")
      .def_prop_ro("id", [](const FileRecord& f) { return f.proto->id(); })
      .def_prop_ro("filename", [](const FileRecord& f) { return f.proto->filename(); })
      .def_prop_ro("size", [](const FileRecord& f) { return f.proto->size(); })
      .def_prop_ro("created_at", [](const FileRecord& f) { return timestamp(f.proto->created_at()); })
      .def_prop_ro("expires_at", [](const FileRecord& f) -> nb::object {
        // An unset message field reads as a default Timestamp of zero seconds, so without this
        // check a file with no expiry would show 1970-01-01.
        return f.proto->has_expires_at() ? timestamp(f.proto->expires_at()) : nb::none();
      })
      .def("__repr__", [](const FileRecord& f) {
        return "<xai File id=" + rt::py::quoted(f.proto->id()) + " filename=" + rt::py::quoted(f.proto->filename()) + ">";
      });
  nb::class_<FileList>(m, "ListFilesResponse", "One page of stored files.")
      .def_ro("data", &FileList::data)
      .def_ro("pagination_token", &FileList::pagination_token);
  nb::class_<Deleted>(m, "DeleteFileResponse", "The deletion of a file.")
      .def_ro("id", &Deleted::id)
      .def_ro("deleted", &Deleted::deleted);
  nb::class_<FilesService>(m, "FilesClient", "`client.files`.")
      .def("upload", rt::coro::async_fn(q + "FilesClient.upload", &upload), nb::arg("file"), nb::kw_only(),
           nb::arg("filename").none() = nb::none(), "Uploads bytes, a byte stream or a file path.")
      .def("list", rt::coro::async_fn(q + "FilesClient.list", &list), "The first page of stored files.")
      .def("get", rt::coro::async_fn(q + "FilesClient.get", &get), nb::arg("file_id"), "A file's record.")
      .def("content", rt::coro::async_fn(q + "FilesClient.content", &content), nb::arg("file_id"),
           "A file's content, joined.")
      .def("delete", rt::coro::async_fn(q + "FilesClient.delete", &remove), nb::kw_only(), nb::arg("file_id"),
           "Deletes a file.");
}

// Reached through the generated File class; the descriptor belongs to protobuf's generated pool,
// so callers must not free it.
const google::protobuf::FileDescriptor* files_descriptor() { return xai_api::File::descriptor()->file(); }

}  // namespace inference::providers::xai
