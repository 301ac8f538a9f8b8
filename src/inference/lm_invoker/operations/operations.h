// Pieces shared by the operation namespaces of an LM invoker.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "inference/_providers/reply_members.h"
#include "inference/client_management/support.h"
#include "inference/exceptions/exceptions.h"
#include "rt/json/document.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/task.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::operations {

constexpr const char* kUtilsModule = "ravu_inference.lm_invoker.operations.utils";

// Module initialisers: each family package (defined in its folder's __init__.cpp)
// calls its modules' initialisers.
void init_utils();
void init_batch_package();
void init_batch_operations();
void init_google_batch_operations();
void init_data_store_package();
void init_data_store_operations();
void init_google_data_store_operations();
void init_file_package();
void init_file_operations();
void init_google_file_operations();
void init_xai_file_operations();
void init_prompt_package();
void init_prompt_operations();
void init_skill_package();
void init_skill_operations();
void init_version_package();
void init_version_operations();
void init_openai_batch_operations();
void init_openai_data_store_operations();
void init_openai_file_operations();
void init_anthropic_batch_operations();
void init_anthropic_file_operations();
void init_anthropic_skill_operations();
void init_anthropic_version_operations();

// `obj.<name>`, the name interned.
using rt::py::get;
// `pattern.format(value)`.
nb::object fmt(const char* pattern, nb::handle value);

// Adds the coroutine operation `name` taking `self`, then `extra` (its further
// arguments and its docstring).
template <typename F, typename... Extra>
void add_operation(rt::py::ClassBuilder& b, const char* name, F f, const Extra&... extra) {
  b.method(name, rt::coro::async_fn(b.qualname(name), f), nb::arg("self"), extra...);
}

// Runs `call(client)` with a client made for this one operation, then awaits `close()`
// (a callable giving an awaitable), on success and on failure alike.
template <typename F>
rt::coro::Task<nb::object> closing(nb::object client, nb::object close, F call) {
  nb::object result, error;
  std::exception_ptr failure;
  try {
    result = co_await call(client);
  } catch (nb::python_error& e) {
    error = rt::py::error_value(e);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await rt::coro::await_py(close());
  if (error.is_valid()) client_management::raise_instance(error);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// A new Google Gen AI client from the invoker's `client_params`, and its closer.
std::pair<nb::object, nb::object> google_client(nb::handle ns);

// Runs `call(client)` on a Google Gen AI client made for this one operation.
template <typename F>
rt::coro::Task<nb::object> with_google(nb::handle ns, F call) {
  auto [client, close] = google_client(ns);
  co_return co_await closing(client, close, std::move(call));
}

// Declares the namespace's operations: `_supported_methods` = the frozen set of `names`.
void declare_supported(rt::py::ClassBuilder& b, std::initializer_list<const char*> names);

// The namespace's invoker (`_invoker`) and one finished line on the invoker's logger.
nb::object invoker_of(nb::handle ns);
void log_info(nb::handle ns, nb::handle text);
void log_warning(nb::handle ns, nb::handle text);

// A provider's batch jobs as the OpenAI and Anthropic clients offer them: the client's
// batches resource (`retrieve`, `list`, `cancel`) and the record field holding a job's
// provider state, mapped through the namespace's `_map_batch_status` with `status_map`.
struct BatchJobs {
  nb::object (*resource)(nb::handle client);
  const char* status_field;
  const rt::py::Immortal* status_map;

  // The BatchStatus of one job record.
  // `path` is where the record sits in the reply ("" for the reply itself); a status of
  // another type than text is refused naming it.
  nb::object mapped(nb::handle ns, nb::handle record, std::string_view path) const;
};
// The BatchStatus of one job, logged.
rt::coro::Task<nb::object> batch_job_status(nb::object self, nb::object batch_id, const BatchJobs& jobs);
// The jobs of the first page as {"id", "status"} rows.
rt::coro::Task<nb::object> list_batch_jobs(nb::object self, const BatchJobs& jobs);
// Refuses line `number` of the results of batch job `batch_id`, JSON that is no object
// (`line`, as read): the results are read whole or not at all.
[[noreturn]] void refuse_result_line(nb::handle batch_id, size_t number, const rt::json::Document& line);
// Awaits `reply`, a client call whose reply is a job record or page (or the results that
// follow from one): reply JSON that cannot be read is the provider's fault, named as the
// invoker's readers name it (the JSON of a results line keeps the parser's error).
rt::coro::Task<nb::object> job_reply(nb::handle ns, nb::object reply);
// Asks the provider to cancel one job.
rt::coro::Task<nb::object> cancel_batch_job(nb::object self, nb::object batch_id, const BatchJobs& jobs);

// Marks the operation `name` of `b` as deprecated in 0.6.0, to go in 0.7.0, through the
// companion's marker, with `details` naming the replacement.
void deprecate(rt::py::ClassBuilder& b, const char* name, const char* details);

// The upload value (name, in-memory stream, MIME type) of an attachment for the OpenAI
// Files service; an empty file raises ValueError "Cannot upload an empty file: ...".
nb::object openai_upload_value(nb::handle file, nb::handle ns);
// The same for a file namespace's `upload`: an empty file raises FileOperationError.
nb::object file_upload_value(nb::handle file, nb::handle ns);

// One field of a provider's published record type, as its client library dumps it: an
// optional field the reply left out is dumped as None; a date-time field is dumped as a
// datetime (a text that reads as none is kept as it came). `type` is the field's JSON type,
// `members` the fields of an object field the reader checks too, and `values` the type of
// each value of a map field.
struct RecordField {
  const char* name;
  providers::JsonType type;
  bool optional = false;
  bool datetime = false;
  std::span<const RecordField> members = {};
  std::optional<providers::JsonType> values = std::nullopt;
};
using RecordFields = std::initializer_list<RecordField>;

// Refuses a record (a reply's object at `path`, "" for the reply itself) that is no object
// or whose fields are not of their published types: a field of another type raises the
// wrong-type error naming "<path>.<field>", a required field missing raises the
// missing-member error; null is read as it came.
void check_record(nb::handle record, RecordFields fields, std::string_view path);
// The same for each record of the list member `name` of `page`, at path `name`; a page or
// member that is no list is left to the page's own reading.
void check_records(nb::handle page, const char* name, RecordFields fields);

// The member `name` of a record read as Python (a wire object or a mapping), found at
// `path`: None when it is absent or null, unless `required` (then the missing-member error);
// of another type than `type`, the wrong-type error. A member that names what to fetch or
// goes into a request is read this way before anything is sent.
nb::object record_member(nb::handle record, const char* name, std::string_view path, providers::JsonType type,
                         bool required = false);

// `dump` (a record's members as a mapping) as the record type `fields` dumps it: its fields
// in their order (a required one the reply lacks stays out), then the members the type
// does not name, in the reply's order.
nb::dict typed_dump(nb::handle dump, RecordFields fields);

// The dump of a provider record (`model_dump()`, read as the type `fields` dumps it)
// without the entries `keys`, in the dump's order.
nb::dict record_metadata_without(nb::handle record, std::initializer_list<const char*> keys,
                                 RecordFields fields = {});

// Binds in the package `pkg` each class `name` of its module `module`, the very same
// object, and sets `__all__` to the names in order.
void export_classes(nb::module_& pkg,
                    std::initializer_list<std::pair<const char*, const char*>> exports);

// The namespace families whose operations providers override.
enum class Family { Batch, DataStore, File, Skill, Version };

// Annotates the operations of the family `family` that the class being built defines
// (the family's base and a provider's class alike) with the family's types.
void operation_types(rt::py::ClassBuilder& b, Family family);

// SupportedMethodsMixin, the base of every namespace class.
nb::handle supported_methods_mixin();

// Starts a namespace class: the mixin as its base, `__init__(self, invoker)` keeping the
// invoker as `_invoker`.
void begin_namespace(rt::py::ClassBuilder& b);

// type(obj).__name__
nb::object class_name_of(nb::handle obj);

// Raises `error` as `raise error from cause` does (a cause that is `error` itself, or
// none, is not chained).
[[noreturn]] void raise_chained(nb::handle error, nb::handle cause);

// The refusal of an operation the namespace does not offer: OperationUnsupportedError
// naming the invoker's class, with the message "'<class>' does not support `<what>`.".
[[noreturn]] void refuse(nb::handle ns, std::string_view what);

// Adds the asynchronous operation `name` (parameters after self as `params`, in the
// form rt::py::make_signature reads) that refuses with `label()` when awaited.
void add_refusal(rt::py::ClassBuilder& b, const char* name, std::string_view label,
                 std::initializer_list<std::string_view> params);

// Marks the operation `name`, already added to `b`, as a coroutine function.
void mark_async(rt::py::ClassBuilder& b, const char* name);

// Wraps, in place, the public coroutine operations that the body of `cls` defines so that
// a reply the provider's client could not use, or a failure of our own C++ code, reaches
// the caller typed (ProviderInternalError, InvokerRuntimeError) rather than as the client's
// private error; provider errors pass as raised. For the families that wrap nothing else.
// Without `json_errors`, JSON that cannot be read fails with the parser's own error (the
// lines of a results file, say).
void type_reply_faults(nb::handle cls, bool json_errors = true);

// Adds the subclass hook that wraps each subclass's own public coroutine operations
// into `error`, labelled "<prefix>.<name>". `cls` receives the built class (for super()).
void add_wrapping_hook(rt::py::ClassBuilder& b, rt::py::Immortal* cls, exceptions::Kind error,
                       const char* prefix);

// _apply_operation_wrapping(cls, error_class, prefix)
void apply_operation_wrapping(nb::handle cls, nb::handle error_class, nb::handle prefix);

}  // namespace inference::lm_invoker::operations
