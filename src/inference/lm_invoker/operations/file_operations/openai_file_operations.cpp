// ravu_inference.lm_invoker.operations.file_operations.openai_file_operations: files
// stored with the OpenAI Files service, as UploadedAttachment records.
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Holds the OpenAI file operations together with the record helpers that other providers'
// operations share. An operation awaits its SDK call through with_client, checks the returned
// record against kFileObject and converts it through `_create_uploaded_attachment` on `self`. The
// helpers split into two groups: check_record, check_records and record_member validate what a
// service sent and raise with the position of the bad member, while typed_dump and
// record_metadata_without shape a record into metadata. Checking comes before converting, since
// typed_dump silently leaves out a required field that is absent.
constexpr const char* kModule = "ravu_inference.lm_invoker.operations.file_operations.openai_file_operations";

// openai.types.FileObject
using providers::JsonType;
// `expires_at` and `status_details` are the optional fields. None of the fields carries the
// datetime flag, so `created_at` stays an integer in the metadata.
constexpr RecordFields kFileObject{{"id", JsonType::Text},          {"bytes", JsonType::Integer},
                                   {"created_at", JsonType::Integer}, {"filename", JsonType::Text},
                                   {"object", JsonType::Text},        {"purpose", JsonType::Text},
                                   {"status", JsonType::Text},        {"expires_at", JsonType::Integer, true},
                                   {"status_details", JsonType::Text, true}};

// A date-time as the record library reads one (RFC 3339 text, or seconds since the
// epoch), or the value as it came when it reads as none.
nb::object datetime_of(nb::handle value) {
  static constinit rt::py::Once validate{[] {
    nb::object adapter = rt::py::lookup("pydantic.TypeAdapter")(rt::py::lookup("datetime.datetime"));
    // The bound method keeps its adapter alive, so the local `adapter` can go out of scope.
    return nb::object(adapter.attr("validate_python"));
  }};
  static constinit rt::py::Once validation_error{[] { return rt::py::lookup("pydantic.ValidationError"); }};
  if (value.is_none()) return nb::none();
  try {
    return validate(value);
  } catch (nb::python_error& e) {
    // Only a failed validation falls back to the raw value: text such as "soon" is returned as
    // "soon". Other Python errors are rethrown.
    if (!e.matches(validation_error.get())) throw;
  }
  return nb::borrow(value);
}

// The stored record without the entries `keys`, in the dump's order.
nb::dict metadata_without(nb::handle record, std::initializer_list<const char*> keys, RecordFields fields) {
  nb::dict metadata;
  // With a field table, the table's fields come first in table order and unknown members follow;
  // with an empty table the order of the dump is kept. The result is a new dict, so dropping keys
  // leaves the dump itself untouched.
  for (auto [k, v] : typed_dump(record.attr("model_dump")(), fields)) {
    bool dropped = false;
    for (const char* key : keys) dropped = dropped || nb::str(key).equal(k);
    if (!dropped) metadata[k] = v;
  }
  return metadata;
}

nb::object create_uploaded_attachment(nb::handle, nb::handle file) {
  static constinit rt::py::Once uploaded{
      [] { return rt::py::lookup("ravu_inference.schema.UploadedAttachment"); }};
  static constinit rt::py::Once openai{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("OPENAI"));
  }};
  // Only `id` is dropped, as it has an argument of its own. Eight of the nine declared fields
  // remain, and a reply without `status_details` yields None under that key.
  return uploaded(nb::arg("id") = get(file, "id"), nb::arg("provider") = openai.get(),
                  nb::arg("metadata") = metadata_without(file, {"id"}, kFileObject));
}

// The upload value of an attachment: its name, an in-memory stream over its bytes, its
// type. An empty file is refused before anything is sent.
nb::object upload_value(nb::handle file, bool refuse_empty_as_value_error, nb::handle self) {
  static constinit rt::py::Once bytes_io{[] { return rt::py::lookup("io.BytesIO"); }};
  nb::object data = file.attr("data");
  nb::object filename = file.attr("filename");
  // Tests truthiness, so missing data is refused in the same way as zero bytes.
  if (!client_management::truthy(data)) {
    std::string message = "Cannot upload an empty file: " + rt::py::repr(filename) + ".";
    // The flag selects the exception type only; the message is the same. `self` is needed just for
    // the class name in the file operation error.
    if (refuse_empty_as_value_error) rt::py::raise_value_error(message);
    exceptions::raise_error(exceptions::Kind::FileOperation,
                            nb::cast<std::string>(class_name_of(self)), message);
  }
  return nb::make_tuple(filename, bytes_io(data), file.attr("mime_type"));
}

Task<nb::object> upload(nb::object self, nb::object file) {
  // Runs before with_client, so the refusal of an empty file costs no request.
  nb::object value = upload_value(file, false, self);
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(client, "files").attr("create")(nb::arg("file") = value,
                                                                       nb::arg("purpose") = "user_data"));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  check_record(record, kFileObject, "");
  log_info(self, fmt("Uploaded file with ID: {!r}.", get(record, "id")));
  co_return get(self, "_create_uploaded_attachment")(record);
}

Task<nb::object> list(nb::object self) {
  nb::list records;
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object pager = get(client, "files").attr("list")();
    // Iterating the pager asynchronously carries on across pages, so `records` ends up with the
    // entries of all of them.
    nb::object iterator = rt::coro::aiter(pager);
    while (nb::object item = co_await rt::coro::anext(iterator)) records.append(item);
    co_return nb::none();
  };
  co_await with_client(invoker_of(self), call);
  // All records are checked before the count is logged or a single one is converted, so one
  // malformed entry fails the whole listing. It is reported with the prefix `data`, for example
  // `data.filename`.
  for (nb::handle record : records) check_record(record, kFileObject, "data");
  log_info(self, fmt("Found {} files.", nb::int_(nb::len(records))));
  nb::object convert = get(self, "_create_uploaded_attachment");
  nb::list out;
  for (nb::handle record : records) out.append(convert(record));
  co_return out;
}

Task<nb::object> retrieve(nb::object self, nb::object file_id) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(client, "files").attr("retrieve")(file_id));
  };
  nb::object record = co_await with_client(invoker_of(self), call);
  // The empty path makes a missing member appear under its bare name, such as `filename`, because
  // the reply itself is the record.
  check_record(record, kFileObject, "");
  log_info(self, fmt("Retrieved file with ID: {!r}.", file_id));
  co_return get(self, "_create_uploaded_attachment")(record);
}

Task<nb::object> download(nb::object self, nb::object file_id) {
  static constinit rt::py::Once attachment{
      [] { return rt::py::lookup("ravu_inference.schema.Attachment"); }};
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(client, "files").attr("content")(file_id));
  };
  nb::object reply = co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Downloaded content for file with ID: {!r}.", file_id));
  // The attachment is built from the bytes alone, without the stored file's name.
  co_return attachment.attr("from_bytes")(nb::arg("bytes") = get(reply, "content"));
}

Task<nb::object> remove(nb::object self, nb::object file) {
  // Taken before the call, so an argument without an `id` fails before a request is made; the log
  // line reuses it afterwards.
  nb::object id = file.attr("id");
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(client, "files").attr("delete")(nb::arg("file_id") = id));
  };
  co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Deleted file with ID: {!r}.", id));
  co_return nb::none();
}

}  // namespace

// For callers that expect a ValueError on an empty file instead of the file operation error.
nb::object openai_upload_value(nb::handle file, nb::handle self) { return upload_value(file, true, self); }

// Raises the file operation error on an empty file; the Anthropic upload builds its value through
// this one.
nb::object file_upload_value(nb::handle file, nb::handle self) { return upload_value(file, false, self); }

// Puts a dump into the shape of its field table. With a required field `a` and an optional `b`,
// the dump {c: 3, a: 1} becomes {a: 1, b: None, c: 3}. If `a` were absent it would simply be left
// out, since reporting that is the job of check_record.
nb::dict typed_dump(nb::handle dump, RecordFields fields) {
  nb::dict given = nb::borrow<nb::dict>(dump);
  // Without a table the caller gets the very same dict, not a copy, so changing the result would
  // change the dump.
  if (fields.size() == 0) return given;
  nb::dict out;
  for (const RecordField& f : fields) {
    nb::str name(f.name);
    PyObject* value = PyDict_GetItemWithError(given.ptr(), name.ptr());
    // A null result means either an absent key or a failed lookup; only the error indicator tells
    // them apart. The value is a borrowed reference, hence the nb::borrow when it is stored.
    if (!value && PyErr_Occurred()) throw nb::python_error();
    if (value)
      out[name] = f.datetime ? datetime_of(value) : nb::borrow(value);
    else if (f.optional)
      out[name] = nb::none();
  }
  // Adds what the table doesn't name, so members that a service introduces later are kept instead
  // of lost.
  for (auto [k, v] : given)
    if (PyDict_Contains(out.ptr(), k.ptr()) == 0) out[k] = v;
  return out;
}

namespace {

// A record as a mapping: a mapping as it is, a record or wire object by its dump.
nb::object members_of(nb::handle record) {
  // A dict is passed on without a copy; the checks only read it.
  if (PyDict_Check(record.ptr())) return nb::borrow(record);
  return record.attr("model_dump")();
}

// Walks a record and its nested objects, building the position as it goes: under the path `data`,
// a missing `id` inside `scope` is reported as `data.scope.id`. Something that is not a dict is
// passed over here, because its type is checked by the caller.
void check_fields(nb::handle dump, std::span<const RecordField> fields, const std::string& path) {
  if (!PyDict_Check(dump.ptr())) return;
  for (const RecordField& f : fields) {
    std::string at = path.empty() ? std::string(f.name) : path + "." + f.name;
    PyObject* value = PyDict_GetItemString(dump.ptr(), f.name);
    if (!value) {
      // Absence is an error only for a required field. An explicit None is accepted even for a
      // required one by the test that follows.
      if (!f.optional) providers::raise_missing_member(dump, at);
      continue;
    }
    if (value == Py_None) continue;  // read as it came
    providers::checked(value, f.type, at);
    // The type check has already run, so recursion only has to look at the members.
    if (!f.members.empty()) check_fields(value, f.members, at);
    // For a field that maps free keys to values of one type. The position names the field, not the
    // key whose value was wrong.
    if (f.values && PyDict_Check(value))
      for (auto [k, v] : nb::borrow<nb::dict>(value)) providers::checked(v, *f.values, at, true);
  }
}

}  // namespace

void check_record(nb::handle record, RecordFields fields, std::string_view path) {
  // Comes first so that a reply of the wrong kind is reported as such, before members_of asks it
  // for `model_dump`.
  providers::checked(record, JsonType::Object, path, true);
  check_fields(members_of(record), std::span<const RecordField>(fields.begin(), fields.size()), std::string(path));
}

// Reads one member from a dict, another mapping or a plain object. A member that is absent and one
// that is None are treated alike: if required, both raise; otherwise both give None without a type
// check. This is stricter than check_fields, which lets None pass for a required field.
nb::object record_member(nb::handle record, const char* name, std::string_view path, JsonType type,
                         bool required) {
  PyObject* r = record.ptr();
  if (required) {
    // What holds a required member is an object: the reply itself, or the object at the
    // path's head.
    size_t dot = path.rfind('.');
    // The holder's position is the path without its last part: for `a.b.c` it is `a.b`, and for a
    // path without a dot it is empty, meaning the reply itself.
    providers::checked(record, JsonType::Object, dot == std::string_view::npos ? "" : path.substr(0, dot), true);
  } else if (record.is_none() || PyBool_Check(r) || PyLong_Check(r) || PyFloat_Check(r) || PyUnicode_Check(r) ||
             PyList_Check(r) || PyTuple_Check(r)) {
    return nb::none();  // what is no object has no members
  }
  nb::object value;
  // Dicts are read directly and other mappings through `get`, since their entries are not
  // attributes; the rest is read by attribute, with None as the default.
  if (PyDict_Check(r)) {
    PyObject* v = PyDict_GetItemString(r, name);
    value = v ? nb::borrow(v) : nb::none();
  } else if (rt::py::is_mapping(record)) {
    value = record.attr("get")(name);
  } else {
    value = nb::getattr(record, name, nb::none());
  }
  if (value.is_none()) {
    if (required) providers::raise_missing_member(record, path);
    return value;
  }
  return providers::checked(value, type, path);
}

// `name` serves both as the attribute to read and as the path prefix in errors. A page whose
// attribute is absent or not a list or tuple is passed over without an error.
void check_records(nb::handle page, const char* name, RecordFields fields) {
  nb::object list = nb::getattr(page, name, nb::none());
  if (!PyList_Check(list.ptr()) && !PyTuple_Check(list.ptr())) return;
  for (nb::handle record : list) check_record(record, fields, name);
}

// Gives other files access to the file-local metadata_without; the Anthropic and Google
// conversions use it.
nb::dict record_metadata_without(nb::handle record, std::initializer_list<const char*> keys, RecordFields fields) {
  return metadata_without(record, keys, fields);
}

void init_openai_file_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the file operations of the OpenAI invokers.");
  rt::py::ClassBuilder b("OpenAIFileOperations", kModule);
  b.doc("Files stored with the OpenAI Files service: upload, list, retrieve, download and delete.");
  // Needs the base class to exist already, so init_file_operations has to run before this
  // function.
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.file_operations.file_operations.FileOperations"));
  declare_supported(b, {"upload", "list", "retrieve", "download", "delete"});
  add_operation(b, "upload", &upload, nb::arg("file"),
           "Stores an attachment with the purpose \"user_data\"; returns its UploadedAttachment.");
  add_operation(b, "list", &list, "Every stored file, page after page.");
  add_operation(b, "retrieve", &retrieve, nb::arg("file_id"),
           "The UploadedAttachment of a stored file.");
  add_operation(b, "download", &download, nb::arg("file_id"),
           "The content of a stored file as a new Attachment.");
  add_operation(b, "delete", &remove, nb::arg("file"),
           "Deletes a stored file.");
  // Ignores its `self`, yet must be a method of the class because the operations fetch it from
  // `self` by this name.
  b.method("_create_uploaded_attachment", &create_uploaded_attachment, nb::arg("self"), nb::arg("file"));
  operation_types(b, Family::File);
  m.attr("OpenAIFileOperations") = b.build();
  rt::py::set_all(m, {"OpenAIFileOperations"});
}

}  // namespace inference::lm_invoker::operations
