// ravu_inference.lm_invoker.operations.batch_operations.openai_batch_operations: batch
// jobs of the OpenAI Responses invokers. Every request becomes one line of a JSON Lines
// file addressed to the Responses endpoint; the results come back as one LMOutput per
// request id.
#include <memory>
#include <string>
#include <vector>

#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/json/document.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using providers::JsonType;
using rt::coro::await_py;
using rt::coro::Task;

constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.batch_operations.openai_batch_operations";
constexpr const char* kEndpoint = "/v1/responses";
constexpr const char* kWindow = "24h";
// The Batch API refuses an input file whose name does not end in ".jsonl".
constexpr const char* kInputName = "batch_input.jsonl";

rt::py::Immortal g_status_map;

nb::object batches_of(nb::handle client) { return get(client, "batches"); }

nb::object member_or_none(nb::handle obj, const char* name) { return nb::getattr(obj, name, nb::none()); }

const rt::json::DumpOptions kLine{", ", ": ", true, rt::json::DumpOptions::NonFinite::Refuse, nullptr};

// One line of the input file per request: custom_id, method, url, body, written as
// json.dumps writes them; a "model" or "input" of the configuration keeps its place.
std::string input_file(nb::handle self, nb::handle requests, nb::handle hyperparameters) {
  nb::object invoker = invoker_of(self);
  nb::object process = get(invoker, "_process_input");
  nb::object format = get(invoker, "_format_messages");
  nb::object model = get(invoker, "model_name");
  std::string file;
  bool first = true;
  for (nb::handle item : nb::borrow(requests).attr("items")()) {
    nb::object id = item[0];
    nb::object processed = process(item[1], hyperparameters);
    nb::dict body;
    body["model"] = model;
    body["input"] = format(processed[0]);
    body.update(processed[1]);
    nb::dict line;
    line["custom_id"] = id;
    line["method"] = "POST";
    line["url"] = kEndpoint;
    line["body"] = body;
    std::string text;
    try {
      text = rt::json::dumps(line, kLine);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      rt::py::raise_value_error("Request " + rt::py::repr(id) +
                                " cannot be written as JSON: " + rt::py::str(e.value()));
    }
    if (!first) file += '\n';
    file += text;
    first = false;
  }
  return file;
}

Task<nb::object> create(nb::object self, nb::object requests, nb::object hyperparameters) {
  if (!client_management::truthy(requests)) rt::py::raise_value_error("Requests cannot be empty.");
  std::string file = input_file(self, requests, hyperparameters);
  nb::object invoker = invoker_of(self);
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object upload = nb::make_tuple(kInputName, nb::bytes(file.data(), file.size()), "application/jsonl");
    nb::object stored = co_await job_reply(
        self, get(client, "files").attr("create")(nb::arg("file") = upload, nb::arg("purpose") = "batch"));
    nb::object stored_id = providers::sendable(record_member(stored, "id", "id", JsonType::Text, true), "id");
    nb::object failure;
    nb::object batch;
    try {
      batch = co_await job_reply(self, batches_of(client).attr("create")(
          nb::arg("input_file_id") = stored_id, nb::arg("endpoint") = kEndpoint,
          nb::arg("completion_window") = kWindow));
      record_member(batch, "id", "id", JsonType::Text, true);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      failure = rt::py::error_value(e);
    }
    if (failure.is_valid()) {
      // The input file is of no use without its job.
      nb::object cleanup_failure;
      try {
        co_await await_py(get(client, "files").attr("delete")(stored_id));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        cleanup_failure = rt::py::error_value(e);
      }
      if (cleanup_failure.is_valid())
        log_warning(self, nb::str("Failed to delete the batch input file {!r}: {}")
                          .attr("format")(stored_id, cleanup_failure));
      client_management::raise_instance(failure);
    }
    co_return batch;
  };
  nb::object batch = co_await with_client(invoker, call);
  nb::object id = get(batch, "id");
  log_info(self, nb::str("Created batch job with ID {!r} with {} requests.").attr("format")(id, nb::len(requests)));
  co_return id;
}

const BatchJobs kJobs{&batches_of, "status", &g_status_map};

Task<nb::object> job_status(nb::object self, nb::object batch_id) {
  co_return co_await batch_job_status(std::move(self), std::move(batch_id), kJobs);
}

// The outputs of the lines of `text`, in file order, into `results`. The file is read
// whole or not at all: a line that is not JSON fails with the parser's error (a last line
// cut short is the provider's fault), one that is JSON but no object, or without its
// request's id, fails naming the line.
void read_results(nb::handle self, nb::handle batch_id, std::string_view text, nb::dict& results) {
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  nb::object process = get(self, "_process_batch_result");
  size_t number = 0, start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) {
      if (end == text.size()) break;
      continue;
    }
    std::shared_ptr<const rt::json::Document> doc;
    try {
      doc = rt::json::parse(line);
    } catch (nb::python_error& e) {
      if (end != text.size() || !e.matches(decode_error.get())) throw;
      exceptions::providers::raise_unusable_reply("The reply ended inside its last line", line);
    }
    nb::object data = rt::json::wire_value(doc);
    if (!rt::json::as_wire(data)) refuse_result_line(batch_id, number, *doc);
    results[record_member(data, "custom_id", "custom_id", JsonType::Text, true)] = process(data);
    if (end == text.size()) break;
  }
}

Task<nb::object> retrieve(nb::object self, nb::object batch_id, nb::kwargs) {
  std::vector<std::string> texts;
  nb::object record;
  auto call = [&](nb::object client) -> Task<nb::object> {
    record = co_await job_reply(self, batches_of(client).attr("retrieve")(batch_id));
    providers::checked(record, JsonType::Object, "", true);
    record_member(record, "errors", "errors", JsonType::Object);
    if (!nb::hasattr(record, "status")) providers::raise_missing_member(record, "status");
    nb::object state = record_member(record, "status", "status", JsonType::Text);
    if (!rt::py::is_text(state, "completed") && !rt::py::is_text(state, "expired") &&
        !rt::py::is_text(state, "cancelled"))
      co_return nb::none();
    // Both are read before either is fetched: a wrong one sends nothing.
    nb::object output = providers::sendable(record_member(record, "output_file_id", "output_file_id", JsonType::Text), "output_file_id");
    nb::object errors = providers::sendable(record_member(record, "error_file_id", "error_file_id", JsonType::Text), "error_file_id");
    for (nb::handle id : {output.ptr(), errors.ptr()}) {
      if (id.is_none() || !client_management::truthy(id)) continue;
      nb::object reply = co_await await_py(get(client, "files").attr("content")(id));
      nb::bytes content = nb::cast<nb::bytes>(get(reply, "content"));
      texts.emplace_back(content.c_str(), content.size());
    }
    co_return nb::none();
  };
  co_await with_client(invoker_of(self), call);
  nb::object status = get(record, "status");
  nb::dict results;
  if (!rt::py::is_text(status, "completed")) {
    log_info(self, nb::str("Batch job {!r} did not succeed with state {!r}.").attr("format")(batch_id, status));
    nb::object errors = member_or_none(record, "errors");
    if (!errors.is_none() && client_management::truthy(errors))
      log_info(self, fmt("Error: {}.", errors));
    if (texts.empty()) co_return results;
  }
  for (const std::string& text : texts) read_results(self, batch_id, text, results);
  log_info(self, fmt("Retrieved results for batch job with ID: {!r}.", batch_id));
  co_return results;
}

// A mapping for finish_details: a wire object's dump, a mapping as it is, anything else
// as {"error": {"message": its text}}.
nb::object error_details(nb::handle error) {
  if (rt::json::as_wire(error)) return error.attr("model_dump")();
  if (rt::py::is_mapping(error)) return nb::borrow(error);
  nb::dict message, outer;
  message["message"] = nb::str(error);
  outer["error"] = message;
  return outer;
}

// What the Response record checks of a body: its members, each output item reduced to
// its "type" (the rest of a body is read by the invoker's own parser).
nb::object checked_fields(nb::handle body) {
  if (!rt::json::as_wire(body)) return nb::borrow(body);
  nb::dict fields;
  for (const char* name : {"id", "created_at", "model", "object", "parallel_tool_calls", "tool_choice",
                           "tools"}) {
    nb::object value = nb::getattr(body, name, nb::none());
    if (!value.is_none() || nb::hasattr(body, name)) fields[name] = value;
  }
  nb::object output = nb::getattr(body, "output", nb::none());
  if (PyList_Check(output.ptr())) {
    nb::list items;
    for (nb::handle item : output) {
      if (!rt::json::as_wire(item)) {
        items.append(item);
        continue;
      }
      nb::dict reduced;
      if (nb::hasattr(item, "type")) reduced["type"] = item.attr("type");
      items.append(reduced);
    }
    fields["output"] = items;
  } else if (nb::hasattr(body, "output")) {
    fields["output"] = output;
  }
  return fields;
}

nb::object failed_output(const char* type, nb::handle message) {
  static constinit rt::py::Once lm_output{
      [] { return rt::py::lookup("ravu_inference.schema.LMOutput"); }};
  nb::dict inner, outer;
  inner["type"] = type;
  inner["message"] = message;
  outer["error"] = inner;
  return lm_output(nb::arg("finish_details") = outer);
}

// What the Response record requires of a message output item: its content a list of
// parts, an output text's `text` and a refusal's `refusal` texts. Another type raises
// the reader's wrong-type error.
void check_messages(nb::handle body) {
  nb::object output = nb::getattr(body, "output", nb::none());
  if (!PyList_Check(output.ptr())) return;  // the record's own validation speaks for it
  for (nb::handle item : output) {
    if (!rt::json::as_wire(item)) continue;
    if (!rt::py::is_text(nb::getattr(item, "type", nb::none()), "message")) continue;
    nb::object content = providers::checked(nb::getattr(item, "content", nb::none()), providers::JsonType::Array,
                                            "output.content", true);
    for (nb::handle part : content) {
      providers::checked(part, providers::JsonType::Object, "output.content", true);
      nb::object kind = nb::getattr(part, "type", nb::none());
      if (rt::py::is_text(kind, "output_text"))
        providers::checked(nb::getattr(part, "text", nb::none()), providers::JsonType::Text, "output.content.text",
                           true);
      else if (rt::py::is_text(kind, "refusal"))
        providers::checked(nb::getattr(part, "refusal", nb::none()), providers::JsonType::Text,
                           "output.content.refusal", true);
    }
  }
}

// Whether `e` is a reader's refusal of a reply: its wrong-type or missing-member error,
// or the provider error it becomes.
bool refuses_reply(nb::python_error& e) {
  static constinit rt::py::Once unusable{
      [] { return rt::py::lookup("ravu_inference._providers._errors.UnusableReplyError"); }};
  static constinit rt::py::Once internal{
      [] { return rt::py::lookup("ravu_inference.exceptions.ProviderInternalError"); }};
  return e.matches(unusable.get()) || e.matches(internal.get());
}

nb::object process_batch_result(nb::handle self, nb::handle data) {
  static constinit rt::py::Once lm_output{
      [] { return rt::py::lookup("ravu_inference.schema.LMOutput"); }};
  static constinit rt::py::Once response_record{
      [] { return rt::py::lookup("ravu_inference.lm_invoker.schema.openai.Response"); }};
  static constinit rt::py::Once validation_error{
      [] { return rt::py::lookup("pydantic.ValidationError"); }};
  auto read = [&](nb::handle obj, const char* name) -> nb::object {
    if (obj.is_none()) return nb::none();
    if (rt::py::is_mapping(obj)) return nb::borrow(obj).attr("get")(name);
    return member_or_none(obj, name);
  };
  nb::object custom_id = record_member(data, "custom_id", "custom_id", JsonType::Text);
  // An error of another shape is kept as its text (error_details); an error object's
  // members are read by their types.
  nb::object error = read(data, "error");
  record_member(error, "code", "error.code", JsonType::Text);
  record_member(error, "message", "error.message", JsonType::Text);
  nb::object response = record_member(data, "response", "response", JsonType::Object);
  // A failed request line: its own error, or the body's error of a refused request.
  if (!client_management::truthy(error) && client_management::truthy(response)) {
    nb::object code = record_member(response, "status_code", "response.status_code", JsonType::Integer);
    // Compared as Python ints: a code may be beyond any C integer.
    static constinit rt::py::Once refused{[] { return nb::object(nb::int_(400)); }};
    if (PyLong_Check(code.ptr()) && PyObject_RichCompareBool(code.ptr(), refused.ptr(), Py_GE) == 1) {
      error = read(read(response, "body"), "error");
      if (!client_management::truthy(error)) {
        nb::dict fallback;
        fallback["status_code"] = code;
        error = fallback;
      }
    }
  }
  if (client_management::truthy(error)) {
    nb::object details = error_details(error);
    log_warning(self, nb::str("Batch result for custom ID {!r} has a provider error: {}.").attr("format")(custom_id, details));
    return lm_output(nb::arg("finish_details") = details);
  }
  nb::object body = client_management::truthy(response)
                        ? providers::checked(read(response, "body"), providers::JsonType::Object, "response.body")
                        : nb::none();
  if (body.is_none() || !client_management::truthy(body)) {
    nb::object message = fmt("OpenAI batch result for custom ID {!r} has no response body.", custom_id);
    log_warning(self, message);
    return failed_output("response_body_missing", message);
  }
  // A body the Response record refuses, or that the invoker's reader refuses, is that
  // request's unreadable result.
  nb::object refusal;
  try {
    response_record.attr("model_validate")(checked_fields(body));
    if (!rt::json::as_wire(body)) body = rt::json::wire_value(rt::json::parse(rt::json::dumps(body)));
    check_messages(body);
  } catch (nb::python_error& e) {
    if (!e.matches(validation_error.get()) && !refuses_reply(e)) throw;
    refusal = rt::py::error_value(e);
  }
  if (!refusal.is_valid()) {
    // A failed response is that request's failure, not the whole retrieval's.
    nb::object status = read(body, "status");
    if (rt::py::is_text(status, "failed")) {
      nb::object body_error = read(body, "error");
      nb::dict details;
      details["error"] = body_error.is_none() ? body_error : error_details(body_error);
      if (rt::json::as_wire(body_error)) details["error"] = body_error.attr("model_dump")();
      log_warning(self, nb::str("Batch result for custom ID {!r} has a provider error: {}.").attr("format")(custom_id, details["error"]));
      return lm_output(nb::arg("finish_details") = details);
    }
    try {
      return get(invoker_of(self), "_process_standard_output")(body);
    } catch (nb::python_error& e) {
      if (!refuses_reply(e)) throw;
      refusal = rt::py::error_value(e);
    }
  }
  nb::object message = fmt("Failed to parse the OpenAI batch response body for custom ID {!r}.", custom_id);
  get(get(invoker_of(self), "_logger"), "warning")(message, nb::arg("exc_info") = refusal);
  return failed_output("response_parse_error", message);
}

Task<nb::object> list(nb::object self) { co_return co_await list_batch_jobs(std::move(self), kJobs); }

Task<nb::object> cancel(nb::object self, nb::object batch_id) {
  co_return co_await cancel_batch_job(std::move(self), std::move(batch_id), kJobs);
}

}  // namespace

void init_openai_batch_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the batch operations of the OpenAI invokers.");
  nb::object status = rt::py::lookup("ravu_inference.schema.enums.BatchStatus");
  nb::dict table;
  for (auto [provider, member] : {std::pair{"validating", "IN_PROGRESS"}, {"in_progress", "IN_PROGRESS"},
                                  {"finalizing", "IN_PROGRESS"}, {"completed", "FINISHED"},
                                  {"cancelling", "CANCELING"}, {"cancelled", "FAILED"},
                                  {"failed", "FAILED"}, {"expired", "EXPIRED"}})
    table[provider] = status.attr(member);
  g_status_map = table;
  m.attr("OPENAI_RESPONSES_API_ENDPOINT") = kEndpoint;
  m.attr("DEFAULT_BATCH_COMPLETION_WINDOW") = kWindow;
  m.attr("BATCH_STATUS_MAP") = table;
  rt::py::module_types(m, {{"BATCH_STATUS_MAP", "dict[str, BatchStatus]"}});

  rt::py::ClassBuilder b("OpenAIBatchOperations", kModule);
  b.doc("Batch jobs of the OpenAI Responses API: a JSON Lines file of requests, one job over it, "
        "and one LMOutput per request id from its output file.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.batch_operations.batch_operations.BatchOperations"));
  declare_supported(b, {"create", "status", "retrieve", "list", "cancel", "invoke"});
  add_operation(b, "create", &create, nb::arg("requests"),
           nb::arg("hyperparameters").none() = nb::none(),
           "Uploads the requests as one JSON Lines file and creates a batch job over it; returns its id.");
  add_operation(b, "status", &job_status, nb::arg("batch_id"),
           "The BatchStatus of a batch job.");
  add_operation(b, "retrieve", &retrieve, nb::arg("batch_id"),
           nb::arg("kwargs"), "The outputs of a batch job by request id; empty while it runs.");
  add_operation(b, "list", &list,
           "The batch jobs of the first page, as {\"id\", \"status\"} rows.");
  add_operation(b, "cancel", &cancel, nb::arg("batch_id"),
           "Asks the provider to cancel a batch job.");
  b.method("_process_batch_result", &process_batch_result, nb::arg("self"), nb::arg("data"));
  operation_types(b, Family::Batch);
  nb::object cls = b.build();
  type_reply_faults(cls, false);  // a results line that is no JSON fails with the parser's error
  m.attr("OpenAIBatchOperations") = cls;
  rt::py::set_all(m, {"BATCH_STATUS_MAP", "DEFAULT_BATCH_COMPLETION_WINDOW", "OPENAI_RESPONSES_API_ENDPOINT",
                      "OpenAIBatchOperations"});
}

}  // namespace inference::lm_invoker::operations
