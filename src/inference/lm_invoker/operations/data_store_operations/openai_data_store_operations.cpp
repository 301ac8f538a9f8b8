// ravu_inference.lm_invoker.operations.data_store_operations.openai_data_store_operations:
// OpenAI vector stores as AttachmentStore records; a file added to one is uploaded,
// attached and waited for until the provider has processed it.
#include <limits>

#include "inference/attempts.h"
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/coro/loop.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Runs each operation through with_client and checks the records in create, list and file-status
// replies against the field tables below before using them. Adding a file takes three steps:
// upload to the Files API, attach the stored file to the vector store, then poll until its status
// is final. A failed attachment triggers removal of the uploaded file, whereas a failed wait
// leaves it in place. Unlike the Google wait, the polling here keeps its own deadline.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.data_store_operations.openai_data_store_operations";
constexpr const char* kPurpose = "assistants";
// The bound of the processing wait when the retry configuration sets no time limit.
constexpr double kMaxProcessingWait = 3600.0;

// openai.types.VectorStore
using providers::JsonType;
// Describes the nested `file_counts` object; kVectorStore refers to this table, so it has to be
// declared first.
constexpr RecordField kFileCounts[]{{"cancelled", JsonType::Integer},   {"completed", JsonType::Integer},
                                    {"failed", JsonType::Integer},      {"in_progress", JsonType::Integer},
                                    {"total", JsonType::Integer}};
constexpr RecordField kExpiresAfter[]{{"anchor", JsonType::Text}, {"days", JsonType::Integer}};
// One table serves the create reply, the items of a listing and the metadata of the
// AttachmentStore, so a change to a field here affects all three.
constexpr RecordFields kVectorStore{{"id", JsonType::Text},
                                    {"created_at", JsonType::Integer},
                                    {"file_counts", JsonType::Object, false, false, kFileCounts},
                                    {"last_active_at", JsonType::Integer, true},
                                    {"metadata", JsonType::Object, true, false, {}, JsonType::Text},
                                    {"name", JsonType::Text},
                                    {"object", JsonType::Text},
                                    {"status", JsonType::Text},
                                    {"usage_bytes", JsonType::Integer},
                                    {"expires_after", JsonType::Object, true, false, kExpiresAfter},
                                    {"expires_at", JsonType::Integer, true}};

// openai.types.vector_stores.VectorStoreFile: the members the wait reads, and its
// `last_error`.
constexpr RecordField kLastError[]{{"code", JsonType::Text}, {"message", JsonType::Text}};
// Applied to the attach reply and again to each polled record, so the IDs and the status are
// checked before the wait relies on them.
constexpr RecordFields kVectorStoreFile{{"id", JsonType::Text},
                                        {"status", JsonType::Text},
                                        {"vector_store_id", JsonType::Text},
                                        {"last_error", JsonType::Object, true, false, kLastError}};

nb::object create_attachment_store(nb::handle, nb::handle store) {
  static constinit rt::py::Once record{
      [] { return rt::py::lookup("ravu_inference.schema.AttachmentStore"); }};
  static constinit rt::py::Once openai{[] {
    return nb::object(rt::py::lookup("ravu_inference.schema.ModelProvider").attr("OPENAI"));
  }};
  // The store is known by its ID alone: a null one is refused as a wrong type.
  nb::object id = providers::checked(get(store, "id"), JsonType::Text, "id", true);
  return record(nb::arg("id") = id, nb::arg("provider") = openai.get(),
                nb::arg("metadata") = record_metadata_without(store, {"name"}, kVectorStore));
}

// The caller's keywords go to the client's `create` as they are; the client and the provider
// decide which are valid.
Task<nb::object> create(nb::object self, nb::kwargs kwargs) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object creating = lm_invoker::call_kwargs(get(client, "vector_stores").attr("create"), kwargs);
    co_return co_await await_py(std::move(creating));
  };
  nb::object store = co_await with_client(invoker_of(self), call);
  // Checked before the ID is read for the log and before conversion, so a malformed reply fails
  // here rather than halfway through.
  check_record(store, kVectorStore, "");
  log_info(self, fmt("Created vector store with ID: {!r}.", get(store, "id")));
  co_return get(self, "_create_attachment_store")(store);
}

Task<nb::object> list(nb::object self) {
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(get(client, "vector_stores").attr("list")());
  };
  nb::object page = co_await with_client(invoker_of(self), call);
  // Only the `data` of the page received is used, and no later page is requested. An empty page
  // gives an empty list and a logged count of 0.
  check_records(page, "data", kVectorStore);
  nb::object convert = get(self, "_create_attachment_store");
  nb::list stores;
  for (nb::handle record : get(page, "data")) stores.append(convert(record));
  log_info(self, fmt("Found {} vector stores.", nb::int_(nb::len(stores))));
  co_return stores;
}

Task<nb::object> remove(nb::object self, nb::object data_store) {
  // Read before a client is requested, so an object without an `id` fails with no request sent.
  nb::object id = data_store.attr("id");
  auto call = [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(
        get(client, "vector_stores").attr("delete")(nb::arg("vector_store_id") = id));
  };
  // The reply is not inspected: a call that returns without raising counts as a deletion.
  co_await with_client(invoker_of(self), call);
  log_info(self, fmt("Deleted vector store with ID: {!r}.", id));
  co_return nb::none();
}

// Reads the file's processing status every interval until it is final, within `limit`
// seconds of loop time.
Task<nb::object> await_add_file(nb::object self, nb::object client, nb::object file) {
  static constinit rt::py::Once interval{
      [] { return rt::py::lookup("ravu_inference.constants.UPLOAD_FILE_STATUS_CHECK_INTERVAL"); }};
  nb::object files = get(get(client, "vector_stores"), "files");
  check_record(file, kVectorStoreFile, "");
  // Polling uses the IDs from the attach reply, not the caller's store object, so the method needs
  // nothing beyond that record.
  nb::object store_id = get(file, "vector_store_id");
  nb::object file_id = get(file, "id");
  // The loop's clock is monotonic, so changes to the system time do not move the deadline.
  nb::object loop = rt::coro::running_loop();
  nb::object timeout = get(get(invoker_of(self), "retry_config"), "timeout");
  // Only None selects the 3600 seconds. A timeout of 0 stays 0, and with a positive interval that
  // allows one read before the wait is given up.
  double limit = timeout.is_none() ? kMaxProcessingWait : nb::cast<double>(nb::float_(timeout));
  double deadline = nb::cast<double>(loop.attr("time")()) + limit;
  double pause = nb::cast<double>(nb::float_(interval.get()));
  // Each round reads first and sleeps last, so a file that is already processed returns without
  // delay.
  for (;;) {
    nb::object record = co_await await_py(
        files.attr("retrieve")(nb::arg("vector_store_id") = store_id, nb::arg("file_id") = file_id));
    check_record(record, kVectorStoreFile, "");
    nb::object status = get(record, "status");
    if (rt::py::is_text(status, "completed")) {
      log_info(self, fmt("Added file to data store with ID: {!r}.", store_id));
      co_return nb::none();
    }
    // Together with `completed`, these are the statuses that end the loop. Another value, even an
    // unfamiliar one, counts as unfinished and is polled until the deadline.
    bool failed = rt::py::is_text(status, "failed");
    if (failed || rt::py::is_text(status, "cancelled")) {
      nb::object last = nb::getattr(record, "last_error", nb::none());
      // The placeholders stand in only when there is no `last_error` at all; if it exists but
      // lacks a code or message, that field is None.
      bool has = !last.is_none() && client_management::truthy(last);
      nb::object code = has ? nb::getattr(last, "code", nb::none()) : nb::object(nb::str("unknown_error"));
      nb::object message = has ? nb::getattr(last, "message", nb::none()) : nb::object(nb::str("Unknown error"));
      nb::dict debug;
      debug["file_id"] = file_id;
      debug["vector_store_id"] = store_id;
      debug["status"] = status;
      debug["error_code"] = code;
      debug["error_message"] = message;
      std::string lower = failed ? "failed" : "cancelled";
      exceptions::raise_error(exceptions::Kind::FileOperation,
                              nb::cast<std::string>(class_name_of(invoker_of(self))),
                              "File processing " + lower + ": " + rt::py::str(message), debug);
    }
    double now = nb::cast<double>(loop.attr("time")());
    // Gives up when the next read would fall after the deadline, instead of sleeping past it. With
    // a start at 100, a limit of 60 and a pause of 5, the deadline is 160: at 154 the loop sleeps,
    // as 159 is within it, but at 156 it raises, as 161 is not. The wait can thus end up to one
    // pause early.
    if (now + pause > deadline) {
      nb::dict debug;
      debug["file_id"] = file_id;
      debug["vector_store_id"] = store_id;
      debug["status"] = status;
      exceptions::raise_error(exceptions::Kind::FileOperation,
                              nb::cast<std::string>(class_name_of(invoker_of(self))),
                              "File " + rt::py::repr(file_id) + " was not processed by vector store " +
                                  rt::py::repr(store_id) + " within " + rt::py::str(nb::float_(limit)) +
                                  " seconds.",
                              debug);
    }
    co_await rt::coro::sleep(pause);
  }
}

Task<nb::object> add_file(nb::object self, nb::object data_store, nb::object file, nb::kwargs kwargs) {
  static constinit rt::py::Once retry{[] { return rt::py::lookup("ravu_core.retry.retry"); }};
  // These two keys are filled in by `add_file` itself. They are refused before the upload, because
  // the later merge of the keywords would otherwise overwrite the IDs.
  for (const char* reserved : {"vector_store_id", "file_id"})
    if (kwargs.contains(reserved)) rt::py::raise_repeated_keyword("add_file", nb::str(reserved));
  // Prepared outside the lambda, so a file that cannot be turned into an upload value fails before
  // a client is used.
  nb::object value = openai_upload_value(file, self);
  nb::object invoker = invoker_of(self);
  auto call = [&](nb::object client) -> Task<nb::object> {
    log_info(self, nb::str("Uploading file {!r} to OpenAI Files API.").attr("format")(file.attr("filename")));
    nb::object stored = co_await await_py(
        get(client, "files").attr("create")(nb::arg("file") = value, nb::arg("purpose") = kPurpose));
    // The ID is needed for the attachment and for the cleanup, so it is checked before either can
    // use it.
    nb::object stored_id = providers::sendable(record_member(stored, "id", "id", JsonType::Text, true), "id");
    log_info(self, nb::str("Adding file {!r} to vector store {}.").attr("format")(stored_id, data_store));
    nb::dict attach;
    attach["vector_store_id"] = data_store.attr("id");
    attach["file_id"] = stored_id;
    // The caller's options are merged last; the earlier refusal of reserved names ensures that
    // they only add entries.
    attach.update(kwargs);
    // C++ does not allow co_await inside a catch handler, so the error is stored here and the
    // cleanup, which must await, runs after the try block.
    nb::object attached, failure;
    try {
      attached = co_await await_py(
          lm_invoker::call_kwargs(get(get(client, "vector_stores"), "files").attr("create"), attach));
    } catch (nb::python_error& e) {
      // Cancellation and interpreter exit derive from BaseException, not Exception, so they pass
      // straight through and the cleanup below is not run for them.
      if (!e.matches(PyExc_Exception)) throw;
      failure = rt::py::error_value(e);
    }
    if (failure.is_valid()) {
      // A stored file that no store holds is of no use: removed, best effort.
      try {
        // An ordinary error from this deletion is swallowed so that the caller receives the
        // attachment error, which is the one that explains the failure.
        co_await await_py(get(client, "files").attr("delete")(stored_id));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
      }
      client_management::raise_instance(failure);
    }
    // From here on the file belongs to the store: a malformed reply, a failed status or a timeout
    // raises without deleting it.
    check_record(attached, kVectorStoreFile, "");
    // Only the wait is wrapped, so a repeat neither uploads nor attaches again. The deadline is
    // computed inside the method, so each attempt starts a new one.
    auto waiting = attempts::retry(nb::borrow(retry.get()), get(self, "_await_add_file_operation"),
                                   nb::make_tuple(client, attached), get(invoker, "retry_config"));
    co_await std::move(waiting);
    co_return nb::none();
  };
  // The file is uploaded, attached and awaited with the same client, inside a single with_client
  // call.
  co_await with_client(invoker, call);
  co_return nb::none();
}

}  // namespace

void init_openai_data_store_operations() {
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(kModule, "Defines the vector store operations of the OpenAI invokers.");
  // Both constants are published for Python readers only; the operations use the C++ values, so
  // assigning to these attributes changes neither the purpose sent nor the wait.
  m.attr("VECTOR_STORE_FILE_PURPOSE") = kPurpose;
  m.attr("MAX_PROCESSING_WAIT") = kMaxProcessingWait;
  rt::py::ClassBuilder b("OpenAIDataStoreOperations", kModule);
  b.doc("OpenAI vector stores: create, list, delete, and add a file, waiting until the provider "
        "has processed it.");
  b.base(rt::py::lookup(
      "ravu_inference.lm_invoker.operations.data_store_operations.data_store_operations.DataStoreOperations"));
  declare_supported(b, {"create", "list", "delete", "add_file"});
  add_operation(b, "create", &create, nb::arg("kwargs"),
           "Creates a vector store with the provider's options; returns its AttachmentStore.");
  add_operation(b, "list", &list,
           "The vector stores of the first page.");
  add_operation(b, "delete", &remove, nb::arg("data_store"),
           "Deletes a vector store.");
  add_operation(b, "add_file", &add_file, nb::arg("data_store"),
           nb::arg("file"), nb::arg("kwargs"),
           "Uploads an attachment, adds it to the vector store and waits until it is processed.");
  // `add_file` finds this method on self by name and passes the client and the record by position,
  // so a replacement must keep both the name and the argument order.
  b.method("_await_add_file_operation", async_fn(b.qualname("_await_add_file_operation"), &await_add_file),
           nb::arg("self"), nb::arg("client"), nb::arg("file"));
  mark_async(b, "_await_add_file_operation");
  // The parameter has the same name as in the Google class, so calls that pass it by keyword work
  // on either one.
  b.method("_create_attachment_store", &create_attachment_store, nb::arg("self"), nb::arg("file_search_store"));
  operation_types(b, Family::DataStore);
  nb::object cls = b.build();
  type_reply_faults(cls);
  m.attr("OpenAIDataStoreOperations") = cls;
  rt::py::set_all(m, {"MAX_PROCESSING_WAIT", "OpenAIDataStoreOperations", "VECTOR_STORE_FILE_PURPOSE"});
}

}  // namespace inference::lm_invoker::operations
