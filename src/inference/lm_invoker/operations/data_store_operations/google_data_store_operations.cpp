// ravu_inference.lm_invoker.operations.data_store_operations.google_data_store_operations: the
// `data_store` namespace of the Google invoker over file-search stores. Each operation
// makes its own client from the invoker's client parameters and closes it when it ends;
// an upload is awaited until the service has ingested it.
#include <string>

#include "inference/attempts.h"
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/loop.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Carries out store operations by handing with_google a coroutine lambda that receives the client.
// Stores returned by `create` and `list` are turned into AttachmentStore records by the
// `_create_attachment_store` found on self. `add_file` goes further: the upload yields an
// operation, `_await_add_file_operation` polls it under the retry helper, and the outcome is
// sorted into timeout, provider error or success once the client scope has ended.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.data_store_operations.google_data_store_operations";
constexpr const char* kTypes = "ravu_inference._providers.google_genai_client.types.";
// The bound of the ingestion wait when the retry configuration sets no time limit.
constexpr double kMaxProcessingWait = 3600.0;

// The `aio` side of the client is used because its calls give awaitables, which await_py needs.
nb::object stores(nb::handle client) { return get(get(client, "aio"), "file_search_stores"); }

// A Google store is identified by its `name`, so that becomes the record's `id` and is left out of
// the metadata rather than held twice.
nb::object create_attachment_store(nb::handle, nb::handle store) {
  // A constinit static cannot run the lookup during static initialisation, so the schema class is
  // resolved when the function is called, not when the library loads.
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference.schema.AttachmentStore"); }};
  static constinit rt::py::Once google{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("GOOGLE"));
  }};
  return cls(nb::arg("id") = get(store, "name"), nb::arg("provider") = google.get(),
             nb::arg("metadata") = record_metadata_without(store, {"name"}));
}

Task<nb::object> create(nb::object self, nb::kwargs kwargs) {
  static constinit rt::py::Once config_cls{
      [] { return rt::py::lookup(std::string(kTypes) + "CreateFileSearchStoreConfig"); }};
  // The config is built before a client is asked for, so keywords the config class rejects fail
  // without a request.
  nb::object config = call_kwargs(*config_cls, kwargs);
  // The lambda captures `config` by reference. That works because this coroutine's frame, which
  // holds it, stays alive while with_google is awaited; the lambda must not be kept beyond that.
  nb::object store = co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(stores(client).attr("create")(nb::arg("config") = config));
  });
  log_info(self, fmt("Created data store with ID: {!r}.", get(store, "name")));
  co_return get(self, "_create_attachment_store")(store);
}

Task<nb::object> list(nb::object self) {
  nb::list out;
  // The result travels through the captured `out`, so the lambda itself returns None. Counting and
  // conversion both happen while the client is still open.
  co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    nb::object listing = co_await await_py(stores(client).attr("list")());
    log_info(self, fmt("Found {} data stores.", nb::int_(nb::len(listing))));
    nb::object convert = get(self, "_create_attachment_store");
    for (nb::handle store : listing) out.append(convert(store));
    co_return nb::none();
  });
  co_return out;
}

// Called `remove` because `delete` is a C++ keyword; Python sees it as `delete`.
Task<nb::object> remove(nb::object self, nb::object data_store) {
  static constinit rt::py::Once config_cls{
      [] { return rt::py::lookup(std::string(kTypes) + "DeleteFileSearchStoreConfig"); }};
  nb::object id = get(data_store, "id");
  // With `force`, the store is deleted even when it still holds documents, and they go with it.
  nb::object config = config_cls(nb::arg("force") = true);
  co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(stores(client).attr("delete")(nb::arg("name") = id, nb::arg("config") = config));
  });
  log_info(self, fmt("Deleted data store with ID: {!r}.", id));
  co_return nb::none();
}

// Reads the operation after every interval until it is done (`done` true; the client refuses
// a `done` that is no boolean), within the retry configuration's time limit (or an hour); a
// finished operation with an error raises.
Task<nb::object> await_add_file(nb::object, nb::object client, nb::object operation) {
  static constinit rt::py::Once interval{
      [] { return rt::py::lookup("ravu_inference.constants.UPLOAD_FILE_STATUS_CHECK_INTERVAL"); }};
  double pause = nb::cast<double>(nb::float_(interval.get()));
  // The test is identity with True, so a missing, None or False `done` keeps the loop going. An
  // operation that arrives finished skips the loop and is returned without a sleep or another
  // read. The loop counts no time itself: its limit comes from the retry helper that `add_file`
  // wraps around it.
  while (nb::getattr(operation, "done", nb::none()).ptr() != Py_True) {
    // The operation is read again by its name: one the reply left without it cannot be.
    if (nb::getattr(operation, "name", nb::none()).is_none()) providers::raise_missing_member(operation, "name");
    // Sleeping comes before reading, as the operation in hand is already the latest reply.
    co_await rt::coro::sleep(pause);
    operation = co_await await_py(get(get(client, "aio"), "operations").attr("get")(operation));
  }
  co_return operation;
}

// The error may arrive as a mapping or as an object. Both paths give None for an absent field, so
// the caller needs a single test.
nb::object error_field(nb::handle error, const char* name) {
  if (PyDict_Check(error.ptr()) || rt::py::is_mapping(error)) return error.attr("get")(name);
  return nb::getattr(error, name, nb::none());
}

Task<nb::object> add_file(nb::object self, nb::object data_store, nb::object file, nb::kwargs kwargs) {
  static constinit rt::py::Once retry{[] { return rt::py::lookup("ravu_core.retry.retry"); }};
  static constinit rt::py::Once config_cls{
      [] { return rt::py::lookup(std::string(kTypes) + "UploadToFileSearchStoreConfig"); }};
  static constinit rt::py::Once bytes_io{[] { return rt::py::lookup("io.BytesIO"); }};
  nb::object data = get(file, "data");
  // None and empty bytes are both refused here, before a config is built or a client opened.
  if (data.is_none() || !truthy(data))
    rt::py::raise_value_error("Cannot upload an empty file: " + rt::py::repr(get(file, "filename")) + ".");
  nb::dict own;
  own["mime_type"] = get(file, "mime_type");
  nb::dict fields = rt::py::join_kwargs(own, kwargs, "UploadToFileSearchStoreConfig");
  nb::object config = call_kwargs(*config_cls, fields);
  nb::object id = get(data_store, "id");
  nb::object invoker = invoker_of(self);
  nb::object retry_config = get(invoker, "retry_config");
  nb::object timeout = get(retry_config, "timeout");
  // A timeout of None or 0 becomes 3600 seconds, while one of 120 stays 120. Without this the
  // polling loop would have no end if the operation never finished. `model_copy` puts the new
  // value in a copy, so the invoker's own configuration keeps its setting.
  if (timeout.is_none() || !truthy(timeout)) {
    nb::dict update;
    update["timeout"] = kMaxProcessingWait;
    retry_config = retry_config.attr("model_copy")(nb::arg("update") = update);
  }
  // Both live outside the lambda because they must outlast the client scope: on a timeout the
  // lambda returns None, and these carry what the error report needs.
  nb::object operation_name = nb::none(), timed_out;
  nb::object done = co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    nb::object operation = co_await await_py(stores(client).attr("upload_to_file_search_store")(
        nb::arg("file_search_store_name") = id, nb::arg("file") = bytes_io(data), nb::arg("config") = config));
    // Noted before the wait starts, since a timeout leaves no finished operation to take the name
    // from.
    operation_name = nb::getattr(operation, "name", nb::none());
    try {
      // Only the wait is wrapped, so a repeat made here polls the same operation and does not
      // upload the file again. The method is fetched from self, which lets a subclass replace it.
      auto waiting = attempts::retry(nb::borrow(retry.get()), get(self, "_await_add_file_operation"),
                                     nb::make_tuple(client, operation), retry_config);
      co_return co_await std::move(waiting);
    } catch (nb::python_error& e) {
      // Only a TimeoutError is held back, to be reported after with_google has returned; other
      // exceptions leave at once, unchanged.
      if (!e.matches(PyExc_TimeoutError)) throw;
      timed_out = rt::py::error_value(e);
    }
    co_return nb::none();
  });
  if (timed_out.is_valid()) {
    // The upload was accepted; only the wait for its ingestion ended.
    nb::dict debug;
    debug["operation"] = operation_name;
    // This is the limit actually applied, so it reads 3600.0 when the configuration set none.
    debug["timeout"] = get(retry_config, "timeout");
    exceptions::raise_error(exceptions::Kind::FileOperation, nb::cast<std::string>(class_name_of(invoker)),
                            "Timed out waiting for file " + rt::py::repr(get(file, "filename")) +
                                " to be added to data store with ID " + rt::py::repr(id) +
                                "; the provider may still be ingesting it.",
                            debug, timed_out);
  }
  // None is accepted as a result without error, which covers a replaced wait method that returns
  // nothing.
  nb::object error = done.is_none() ? nb::none() : nb::getattr(done, "error", nb::none());
  if (!error.is_none() && truthy(error)) {
    nb::object message = error_field(error, "message");
    nb::dict debug;
    debug["operation"] = nb::getattr(done, "name", nb::none());
    debug["error_code"] = error_field(error, "code");
    // The debug entry keeps a missing message as None, while the text of the exception says
    // "Unknown error" instead.
    debug["error_message"] = message;
    exceptions::raise_error(exceptions::Kind::FileOperation, nb::cast<std::string>(class_name_of(invoker)),
                            "Failed to add file to data store with ID " + rt::py::repr(id) + ": " +
                                (message.is_none() ? std::string("Unknown error") : rt::py::str(message)),
                            debug);
  }
  log_info(self, fmt("Added file to data store with ID: {!r}.", id));
  co_return nb::none();
}

}  // namespace

void init_google_data_store_operations() {
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(kModule, "Defines the file-search store operations of the Google invoker.");
  // Published for Python readers; `add_file` uses the C++ constant, so assigning to this attribute
  // does not change the wait.
  m.attr("MAX_PROCESSING_WAIT") = kMaxProcessingWait;
  rt::py::ClassBuilder b("GoogleDataStoreOperations", kModule);
  b.doc("Handles file-search store operations for the GoogleLMInvoker class.");
  b.base(rt::py::lookup(
      "ravu_inference.lm_invoker.operations.data_store_operations.data_store_operations.DataStoreOperations"));
  declare_supported(b, {"create", "list", "delete", "add_file"});
  add_operation(b, "create", &create, nb::arg("kwargs"), "Creates a file-search store; returns its AttachmentStore.");
  add_operation(b, "list", &list, "The file-search stores of the listing.");
  add_operation(b, "delete", &remove, nb::arg("data_store"), "Deletes a file-search store, with its documents.");
  add_operation(b, "add_file", &add_file, nb::arg("data_store"), nb::arg("file"), nb::arg("kwargs"),
                "Uploads an attachment into the store and waits until it is ingested.");
  // The operations fetch this method and `_create_attachment_store` from self by these exact
  // names, so a rename has to be made in both places.
  b.method("_await_add_file_operation", async_fn(b.qualname("_await_add_file_operation"), &await_add_file),
           nb::arg("self"), nb::arg("client"), nb::arg("operation"));
  mark_async(b, "_await_add_file_operation");
  b.method("_create_attachment_store", &create_attachment_store, nb::arg("self"), nb::arg("file_search_store"));
  operation_types(b, Family::DataStore);
  nb::object cls = b.build();
  // Needs the finished class, hence its place after `build` and before the class is published on
  // the module.
  type_reply_faults(cls);
  m.attr("GoogleDataStoreOperations") = cls;
  rt::py::set_all(m, {"GoogleDataStoreOperations", "MAX_PROCESSING_WAIT"});
}

}  // namespace inference::lm_invoker::operations
