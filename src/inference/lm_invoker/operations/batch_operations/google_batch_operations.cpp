// ravu_inference.lm_invoker.operations.batch_operations.google_batch_operations: batch jobs
// of the Google invoker over the Gemini batch API, every request sent inline in the job
// and every response read back inline. Each operation makes its own client from the
// invoker's client parameters and closes it when it ends.
#include <string>
#include <unordered_set>

#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {

// Returns a new client together with its asynchronous close method, which is not called here.
// Whoever takes the pair must call and await the second item when done.
std::pair<nb::object, nb::object> google_client(nb::handle ns) {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._providers.google_genai_client.Client"); }};
  nb::object client = call_kwargs(*cls, get(invoker_of(ns), "client_params"));
  return {client, get(client, "aio").attr("aclose")};
}

namespace {

using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;

constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.batch_operations.google_batch_operations";
// Hyperparameters that configure the job itself rather than each request.
constexpr const char* kJobKeys[] = {"display_name", "webhook_config"};

// Filled by `init_google_batch_operations` and read by `mapped`, so the module must be initialised
// before a state is mapped.
rt::py::Immortal g_status_map;

nb::object batches(nb::handle client) { return get(get(client, "aio"), "batches"); }

// Decides where a hyperparameter goes. The type test comes first because the cast needs a text; a
// key of another type is treated as a generation setting.
bool job_key(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string_view k = nb::cast<std::string_view>(key);
  for (const char* j : kJobKeys)
    if (k == j) return true;
  return false;
}

// A job without a state still yields a text, so `retrieve` can call `endswith` on the result
// without a None check.
nb::object state_name(nb::handle job) {
  nb::object state = get(job, "state");
  return state.is_none() ? nb::object(nb::str("")) : get(state, "name");
}

// The shared `_map_batch_status` does the lookup, so a state outside the table becomes UNKNOWN
// with a warning.
nb::object mapped(nb::handle self, nb::handle job) {
  return get(self, "_map_batch_status")(state_name(job), g_status_map.get());
}

// The class is looked up once, but each call makes a new instance. The callers fill it in place,
// so one must not be shared between requests.
nb::object lm_output() {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference.schema.LMOutput"); }};
  return cls();
}

Task<nb::object> create(nb::object self, nb::object requests, nb::object hyperparameters) {
  static constinit rt::py::Once config_cls{[] {
    return rt::py::lookup("ravu_inference._providers.google_genai_client.types.CreateBatchJobConfig");
  }};
  // Refused before anything is processed or a client is made.
  if (!truthy(requests)) rt::py::raise_value_error("Requests cannot be empty.");
  nb::object invoker = invoker_of(self);
  // The job's own options go to its configuration; every other key is a generation
  // setting of each request.
  nb::dict job, settings;
  // For example, {"display_name": "x", "temperature": 0} puts the name into `job` and the
  // temperature into `settings`.
  if (!hyperparameters.is_none())
    for (nb::handle item : hyperparameters.attr("items")()) (job_key(item[0]) ? job : settings)[item[0]] = item[1];
  // Without any job option the provider gets None rather than an empty configuration; the same is
  // done for the settings below.
  nb::object config = nb::len(job) ? call_kwargs(*config_cls, job) : nb::none();
  nb::object given = nb::len(settings) ? nb::object(settings) : nb::none();
  nb::object process = get(invoker, "_process_input");
  nb::object format = get(invoker, "_format_messages");
  nb::list src;
  // Only the values are sent: the mapping's keys do not reach the provider, and its order becomes
  // the order of the job. Requests "a" and "b" therefore come back from `retrieve` as "1" and "2",
  // unless the caller passes the ids again as `custom_request_ids`.
  for (nb::handle request : nb::borrow(requests).attr("values")()) {
    nb::object processed = process(request, given);
    nb::list contents;
    // Each content is dumped to plain data, since the request is built as a dict. The processed
    // pair holds the messages first and the request's configuration second.
    for (nb::handle content : format(processed[0])) contents.append(content.attr("model_dump")());
    nb::dict inline_request;
    inline_request["contents"] = contents;
    inline_request["config"] = processed[1];
    src.append(inline_request);
  }
  nb::object model = get(invoker, "model_name");
  // The lambda captures by reference, which holds because it is awaited here while this
  // coroutine's locals are alive.
  nb::object created = co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(batches(client).attr("create")(nb::arg("model") = model, nb::arg("src") = src,
                                                                nb::arg("config") = config));
  });
  // The job's name serves as its batch id: `status`, `retrieve` and `cancel` pass it back as
  // `name`.
  nb::object name = get(created, "name");
  log_info(self, nb::str("Created batch job with ID {!r} with {} requests.").attr("format")(name, nb::len(requests)));
  co_return name;
}

// Shared by `status` and `retrieve`, which both need the whole job record; nothing is cached
// between calls.
Task<nb::object> read_job(nb::object self, nb::object batch_id) {
  co_return co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(batches(client).attr("get")(nb::arg("name") = batch_id));
  });
}

// Returns the enum member itself, which `poll` compares with; only the log line uses its plain
// value.
Task<nb::object> status(nb::object self, nb::object batch_id) {
  nb::object job = co_await read_job(self, batch_id);
  nb::object s = mapped(self, job);
  log_info(self, nb::str("Batch job {!r} status: {!r}.").attr("format")(batch_id, s.attr("value")));
  co_return s;
}

// Stands in for a response that is empty on both sides, so its key still appears in the results,
// with finish details that name the reason.
nb::object missing_response(nb::handle self, nb::handle key) {
  nb::object message = fmt("The batch response {!r} holds neither a response nor an error.", key);
  log_warning(self, message);
  nb::dict inner, details;
  inner["type"] = "response_missing";
  inner["message"] = message;
  details["error"] = inner;
  nb::object output = lm_output();
  output.attr("finish_details") = details;
  return output;
}

Task<nb::object> retrieve(nb::object self, nb::object batch_id, nb::kwargs kwargs) {
  nb::object job = co_await read_job(self, batch_id);
  log_info(self, fmt("Retrieved results for batch job with ID: {!r}.", batch_id));
  nb::dict results;
  nb::object state = state_name(job);
  // Testing the ending accepts both prefixes of the status table, JOB_STATE_SUCCEEDED as well as
  // BATCH_STATE_SUCCEEDED. A job in any other state, a running one included, gives an empty dict
  // and no exception.
  if (!nb::cast<bool>(state.attr("endswith")("SUCCEEDED"))) {
    log_info(self, nb::str("Batch job {!r} did not succeed with state {!r}.").attr("format")(batch_id, state));
    nb::object error = get(job, "error");
    if (!error.is_none()) log_info(self, fmt("Error: {!r}.", error));
    co_return results;
  }
  nb::object dest = get(job, "dest");
  // The destination itself may be None, so it is tested before its responses are read.
  nb::object responses = dest.is_none() ? nb::none() : get(dest, "inlined_responses");
  if (responses.is_none() || !truthy(responses)) {
    log_info(self, nb::str("No results found."));
    co_return results;
  }
  // Other keyword arguments are ignored. An empty `custom_request_ids` counts as not given, and
  // the numbered keys are used.
  nb::object ids = kwargs.contains("custom_request_ids") ? nb::object(kwargs["custom_request_ids"]) : nb::none();
  bool custom = !ids.is_none() && truthy(ids);
  if (custom) {
    // Copied into a list so that any iterable, such as the keys of the original mapping, can be
    // counted and indexed by position.
    ids = nb::list(ids);
    // Ids and responses are paired by position alone, so three ids for two responses cannot be
    // matched and are refused.
    if (nb::len(ids) != nb::len(responses))
      rt::py::raise_value_error("The length of custom_request_ids must match the number of responses.");
    // A repeated id would let a later output overwrite an earlier one in `results`. The ids must
    // be hashable, both for this set and as keys.
    nb::set seen;
    for (nb::handle id : ids) {
      if (seen.contains(id)) rt::py::raise_value_error("custom_request_ids repeats the id " + rt::py::repr(id) + ".");
      seen.add(id);
    }
  }
  nb::object invoker = invoker_of(self);
  size_t i = 0;
  for (nb::handle item : responses) {
    // Numbered keys start at 1: the response at index 0 gets "1".
    nb::object key = custom ? nb::object(ids[i]) : nb::object(nb::str(std::to_string(i + 1).c_str()));
    ++i;
    nb::object response = get(item, "response");
    nb::object error = get(item, "error");
    nb::object output;
    // A response takes precedence over an error when both are present. The return value of the
    // awaited call is dropped, so the invoker has to fill `output` in place.
    if (!response.is_none()) {
      output = lm_output();
      co_await await_py(get(invoker, "_process_standard_output")(response, output));
    } else if (!error.is_none()) {
      output = lm_output();
      // A failed request carries its error in its own output, and the remaining responses are
      // still read.
      output.attr("finish_details") = error.attr("model_dump")();
    } else {
      output = missing_response(self, key);
    }
    results[key] = output;
  }
  co_return results;
}

// Walks the pager to its end inside the callback, while the client is still open, since going on
// may need further requests. The rows are gathered in the outer list and the callback's own result
// is unused.
Task<nb::object> list(nb::object self) {
  nb::list rows;
  co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    nb::object pager = co_await await_py(batches(client).attr("list")());
    nb::object iterator = rt::coro::aiter(pager);
    for (;;) {
      nb::object job = co_await rt::coro::anext(iterator);
      // An invalid object, not a Python None, marks the end of the iteration.
      if (!job.is_valid()) break;
      nb::dict row;
      row["id"] = get(job, "name");
      // The rows carry the plain value of the status, unlike `status`, which returns the enum
      // member.
      row["status"] = mapped(self, job).attr("value");
      rows.append(row);
    }
    co_return nb::none();
  });
  log_info(self, fmt("Found {} batch jobs.", nb::int_(nb::len(rows))));
  co_return rows;
}

// The log line is written only after the provider has accepted the request. Whether the job has
// stopped must be read through `status`.
Task<nb::object> cancel(nb::object self, nb::object batch_id) {
  co_await with_google(self, [&](nb::object client) -> Task<nb::object> {
    co_return co_await await_py(batches(client).attr("cancel")(nb::arg("name") = batch_id));
  });
  log_info(self, fmt("Cancelled batch job with ID: {!r}.", batch_id));
  co_return nb::none();
}

}  // namespace

// Builds the status tables before the class, then publishes both as module attributes.
void init_google_batch_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the batch operations of the Google invoker.");
  nb::object batch_status = rt::py::lookup("ravu_inference.schema.enums.BatchStatus");
  nb::dict job_states;
  // Only PENDING and RUNNING map to IN_PROGRESS and keep the shared loop polling. CANCELLED is
  // given as FAILED, so a run whose job was cancelled ends with an error.
  for (auto [state, member] : {std::pair{"PENDING", "IN_PROGRESS"}, {"RUNNING", "IN_PROGRESS"},
                               {"SUCCEEDED", "FINISHED"}, {"FAILED", "FAILED"}, {"CANCELLED", "FAILED"},
                               {"EXPIRED", "EXPIRED"}})
    job_states[state] = batch_status.attr(member);
  nb::dict table;
  // Each of the six states is entered under both prefixes, twelve keys in all: JOB_STATE_RUNNING
  // and BATCH_STATE_RUNNING both give IN_PROGRESS.
  for (const char* prefix : {"JOB_STATE_", "BATCH_STATE_"})
    for (auto [state, s] : job_states) table[nb::str(prefix) + nb::str(state)] = s;
  g_status_map = table;
  m.attr("JOB_STATE_MAP") = job_states;
  m.attr("BATCH_STATUS_MAP") = table;
  rt::py::module_types(m, {{"JOB_STATE_MAP", "dict[str, BatchStatus]"}, {"BATCH_STATUS_MAP", "dict[str, BatchStatus]"}});

  rt::py::ClassBuilder b("GoogleBatchOperations", kModule);
  b.doc("Handles batch operations for the GoogleLMInvoker class.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.batch_operations.batch_operations.BatchOperations"));
  // "invoke" is listed although it is not added below: it is inherited from the base class, whose
  // loop calls the operations registered here.
  declare_supported(b, {"create", "status", "retrieve", "list", "cancel", "invoke"});
  add_operation(b, "create", &create, nb::arg("requests"), nb::arg("hyperparameters").none() = nb::none(),
                "Creates one batch job holding every request inline; returns its name.");
  add_operation(b, "status", &status, nb::arg("batch_id"), "The BatchStatus of a batch job.");
  add_operation(b, "retrieve", &retrieve, nb::arg("batch_id"), nb::arg("kwargs"),
                "The outputs of a succeeded batch job, keyed \"1\", \"2\", ... or by `custom_request_ids`.");
  add_operation(b, "list", &list, "Every batch job, as {\"id\", \"status\"} rows.");
  add_operation(b, "cancel", &cancel, nb::arg("batch_id"), "Cancels a batch job.");
  operation_types(b, Family::Batch);
  nb::object cls = b.build();
  type_reply_faults(cls);
  m.attr("GoogleBatchOperations") = cls;
  rt::py::set_all(m, {"BATCH_STATUS_MAP", "GoogleBatchOperations", "JOB_STATE_MAP"});
}

}  // namespace inference::lm_invoker::operations
