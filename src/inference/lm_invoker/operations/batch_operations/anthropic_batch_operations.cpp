// ravu_inference.lm_invoker.operations.batch_operations.anthropic_batch_operations: message
// batches of the Anthropic invoker. Each request becomes one batch entry
// {"custom_id", "params"}; the batch-level options (betas, extra headers, query and
// body, timeout) travel once, on the batch call; the results come back as one LMOutput
// per request id, read from the provider's JSON Lines stream in C++.
#include <string>

#include "inference/_providers/event_stream.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/anthropic/anthropic_lm_invoker.h"
#include "inference/lm_invoker/operations/operations.h"
#include "inference/lm_invoker/provider_call.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::operations {
namespace {

using client_management::interned;
using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;
using DocRef = std::shared_ptr<const rt::json::Document>;
using rt::json::Element;

// Submits many requests as one Anthropic batch and later turns its result lines into outputs by
// request id. `create` splits each processed configuration between the batch call and the entries,
// then sends everything at once. `retrieve` reads the results one line at a time and picks a
// conversion by result type; a message that cannot be converted costs its own output, while a
// malformed line ends the whole read. Status, list and cancel go to shared helpers, steered by
// `kJobs`. The status map they need is filled by the init function, which must run before them.
constexpr const char* kModule =
    "ravu_inference.lm_invoker.operations.batch_operations.anthropic_batch_operations";
// The configuration keys that belong to the one batch call, not to its entries.
constexpr const char* kBatchKeys[] = {"betas", "extra_headers", "extra_query", "extra_body", "timeout"};

// Empty until init_anthropic_batch_operations fills it. `kJobs` keeps its address and not its
// value, so the helpers see the filled map.
rt::py::Immortal g_status_map;

nb::object batches_of(nb::handle client) { return get(get(get(client, "beta"), "messages"), "batches"); }

// Decides both halves of the configuration split: `create` keeps the keys for which this is true
// and `entry` skips them, so no option is sent twice. A key that is not a string counts as an
// entry key.
bool batch_key(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string_view k = nb::cast<std::string_view>(key);
  for (const char* b : kBatchKeys)
    if (k == b) return true;
  return false;
}

// Gives an output with finish details and no content, for results that carry no usable message.
nb::object lm_output(nb::handle finish_details) {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference.schema.LMOutput"); }};
  return cls(nb::arg("finish_details") = finish_details);
}

// One entry: {"custom_id", "params": {"model", "messages", then the request's own
// configuration}}. A configuration key "model" or "messages" is refused, as the keyword
// call it stands for would be.
nb::dict entry(nb::handle invoker, nb::handle id, nb::handle messages, nb::handle config) {
  nb::dict params;
  params["model"] = get(invoker, "model_name");
  params["messages"] = get(invoker, "_format_messages")(messages);
  for (nb::handle item : nb::borrow(config).attr("items")()) {
    nb::object key = item[0];
    if (batch_key(key)) continue;
    // The keys of one dict cannot repeat among themselves, so the only possible clashes are with
    // "model" and "messages", set above.
    if (PyDict_Contains(params.ptr(), key.ptr()) == 1)
      rt::py::raise_repeated_keyword("MessageCreateParamsNonStreaming", key);
    params[key] = item[1];
  }
  nb::dict e;
  e["custom_id"] = id;
  e["params"] = params;
  return e;
}

// The batch-level options come from the first request's processed configuration and hold for the
// whole batch. With requests {"a": ..., "b": ...}, "a" is processed once for those options, then
// both are processed for their entries, whose custom ids are "a" and "b".
Task<nb::object> create(nb::object self, nb::object requests, nb::object hyperparameters) {
  if (!truthy(requests)) rt::py::raise_value_error("Requests cannot be empty.");
  nb::object invoker = invoker_of(self);
  nb::object process = get(invoker, "_process_input");
  nb::object first = nb::borrow(requests).attr("values")();
  first = nb::steal(PyIter_Next(nb::iter(first).ptr()));
  // PyIter_Next gives null both at the end and on an error, and only the error indicator tells
  // them apart. A truthy mapping whose values() yields nothing also ends here.
  if (!first.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    rt::py::raise_value_error("Requests cannot be empty.");
  }
  nb::dict batch_config;
  // Processing a request gives a pair: the messages at index 0 and the configuration at index 1.
  for (nb::handle item : process(first, hyperparameters)[1].attr("items")())
    if (batch_key(item[0])) batch_config[item[0]] = item[1];
  nb::list entries;
  for (nb::handle item : nb::borrow(requests).attr("items")()) {
    nb::object processed = process(item[1], hyperparameters);
    entries.append(entry(invoker, item[0], processed[0], processed[1]));
  }
  // Capturing by reference works because `create` stays suspended on with_client, which keeps its
  // locals alive while the call runs.
  auto call = [&](nb::object client) -> Task<nb::object> {
    batch_config["requests"] = entries;
    co_return co_await job_reply(self, call_kwargs(get(batches_of(client), "create"), batch_config));
  };
  nb::object batch = co_await with_client(invoker, call);
  // The value is dropped: this line is here to check that the reply has a text id before the id is
  // logged and returned.
  record_member(batch, "id", "id", providers::JsonType::Text, true);
  nb::object id = get(batch, "id");
  log_info(self, nb::str("Created batch job with ID {!r} with {} requests.").attr("format")(id, nb::len(requests)));
  co_return id;
}

// Tells the shared job helpers where the client keeps its batches, which member of a batch holds
// its state, and how to translate that state.
const BatchJobs kJobs{&batches_of, "processing_status", &g_status_map};

Task<nb::object> batch_status(nb::object self, nb::object batch_id) {
  co_return co_await batch_job_status(std::move(self), std::move(batch_id), kJobs);
}

// Gives nothing for a non-object or an absent name. A member that is present but null does come
// back as an element, so callers still have to check its type.
std::optional<Element> member(Element e, std::string_view name) {
  if (!e.is_object()) return std::nullopt;
  auto v = e[name];
  if (v.error()) return std::nullopt;
  return v.value_unsafe();
}

// Our JSON Lines stream of a batch's results: each line's document; a line that is not
// JSON raises the parser's error.
struct Lines {
  // Null when the stream is not one of ours; Results then hands no Lines to its iterator, and
  // `next` is not reached.
  providers::EventStream* events;
  Task<std::optional<DocRef>> next() {
    const rt::base::SseEvent* e = co_await events->next();
    if (!e) co_return std::nullopt;
    co_return rt::json::parse(e->data);
  }
  Task<void> close() { co_await events->close(); }
};

DocRef record_doc(nb::handle record) { return providers::reply_element(record).first; }

// The results of one batch, read one record at a time: ours from the JSON Lines stream
// in C++, any other client's as the records its iterator gives.
class Results {
 public:
  // Picks the source once: with an event stream of ours the items come through `lines_`, otherwise
  // from the Python iterator, each record turned into a document by record_doc.
  explicit Results(nb::object stream)
      : lines_{providers::as_event_stream(stream)}, items_(stream, lines_.events ? &lines_ : nullptr, &record_doc) {}

  // The next record: its document; false at the end.
  Task<bool> next(DocRef& doc) {
    // Lets go of the previous line's document before waiting for the next, so a long result set is
    // not held in memory here, and leaves `doc` null at the end.
    doc.reset();
    std::optional<DocRef> item = co_await items_.next();
    if (!item) co_return false;
    doc = std::move(*item);
    co_return true;
  }

  Task<void> close() { return items_.close(); }

 private:
  // Must stay declared before `items_`, whose initializer reads `lines_.events` and takes the
  // address of `lines_`. For the same reason a Results object must not be copied or moved.
  Lines lines_;
  rt::coro::AsyncItems<Lines, DocRef> items_;
};

// anthropic.types.BetaErrorResponse, an errored result's `error`; its `error` is one of the
// error types, each a message and a type.
constexpr RecordField kError[]{{"message", providers::JsonType::Text}, {"type", providers::JsonType::Text}};
constexpr RecordFields kErrorResponse{{"error", providers::JsonType::Object, false, false, kError},
                                      {"request_id", providers::JsonType::Text, true},
                                      {"type", providers::JsonType::Text}};

// Returns an output instead of raising, so the other results survive. For custom id 'a' the finish
// details are {"error": {"type": "response_parse_error", "message": "Failed to parse the Anthropic
// batch result for custom ID 'a'."}}. `error` may be a null object, when there was no message to
// convert; the warning is then logged without a traceback.
nb::object parse_failure(nb::handle invoker, nb::handle custom_id, nb::handle error) {
  nb::object text = fmt("Failed to parse the Anthropic batch result for custom ID {!r}.", custom_id);
  nb::object logger = get(invoker, "_logger");
  if (error.is_valid())
    logger.attr("warning")(text, nb::arg("exc_info") = error);
  else
    logger.attr("warning")(text);
  nb::dict inner, details;
  inner["type"] = "response_parse_error";
  inner["message"] = text;
  details["error"] = inner;
  return lm_output(details);
}

// The output of one result line that only json.loads reads (a number beyond 64 bits in
// it): read from its values as json.loads gives them, the message through the invoker's
// `_process_standard_output`, whose reader decides what it makes of such a number.
Task<nb::object> python_result(nb::object invoker, nb::object root, nb::object& custom_id) {
  // Handed back through the reference as well, because the caller files the output under it.
  custom_id = record_member(root, "custom_id", "custom_id", providers::JsonType::Text, true);
  nb::object result = record_member(root, "result", "result", providers::JsonType::Object, true);
  nb::object type = record_member(result, "type", "result.type", providers::JsonType::Text, true);
  if (rt::py::is_text(type, "succeeded")) {
    nb::object message = nb::getattr(result, "message", nb::none());
    nb::object error;
    if (rt::json::as_wire(message)) {
      try {
        co_return co_await await_py(get(invoker, "_process_standard_output")(message));
      } catch (nb::python_error& e) {
        // Only subclasses of Exception count as a parse failure. KeyboardInterrupt and asyncio's
        // cancellation derive from BaseException and must go on to stop the read.
        if (!e.matches(PyExc_Exception)) throw;
        error = rt::py::error_value(e);
      }
    }
    co_return parse_failure(invoker, custom_id, error);
  }
  if (rt::py::is_text(type, "errored")) {
    nb::object error = record_member(result, "error", "result.error", providers::JsonType::Object, true);
    check_record(error, kErrorResponse, "result.error");
    co_return lm_output(typed_dump(error.attr("model_dump")(), kErrorResponse));
  }
  co_return lm_output(result.attr("model_dump")());
}

// Outputs are filed in the order the lines arrive, which need not be the order of the requests, so
// callers should look them up by id. If an id came twice, the later line would replace the earlier
// one.
Task<nb::object> retrieve(nb::object self, nb::object batch_id, nb::kwargs) {
  nb::object invoker = invoker_of(self);
  // Settled once for all lines: either one C++ parser converts every message read natively, or
  // each goes through the invoker's Python `_process_standard_output`.
  bool own = anthropic::keeps_standard(invoker);
  std::optional<anthropic::Parser> parser;
  if (own) parser.emplace(invoker);
  nb::dict outputs;
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object stream = co_await job_reply(self, get(batches_of(client), "results")(batch_id));
    log_info(self, fmt("Retrieved results for batch job with ID: {!r}.", batch_id));
    Results results(stream);
    nb::object failure;
    try {
      DocRef doc;
      // Lines count from 1 and the number also advances on `continue`, so a refusal names the
      // line's real position.
      for (size_t line = 1; co_await results.next(doc); ++line) {
        // A document that is not native has no C++ elements to read, so the line takes the Python
        // path and skips everything below.
        if (!doc->native()) {
          nb::object root = rt::json::wire_value(doc);
          if (!rt::json::as_wire(root)) refuse_result_line(batch_id, line, *doc);
          nb::object custom_id;
          nb::object output = co_await python_result(invoker, root, custom_id);
          outputs[custom_id] = output;
          continue;
        }
        Element root = doc->root();
        if (!root.is_object()) refuse_result_line(batch_id, line, *doc);
        // Read before the type is looked at, since each branch needs it. Unlike a bad message, a
        // missing custom id has no entry to be reported under and ends the retrieval.
        nb::object custom_id =
            rt::json::to_python(providers::required_member(root, "custom_id", providers::JsonType::Text));
        Element result = providers::required_member(root, "result", providers::JsonType::Object);
        std::string_view type =
            providers::required_member(root, result, "type", "result.type", providers::JsonType::Text)
                .get_string()
                .value_unsafe();
        nb::object output;
        if (type == "succeeded") {
          std::optional<Element> message = member(result, "message");
          // An absent, null or non-object message fails without an exception, so `error` stays
          // null.
          bool failed = !message || !message->is_object();
          nb::object error;
          if (!failed) {
            try {
              if (parser) {
                // The element is a view into the document, so the document is passed along with
                // it.
                output = co_await parser->standard(doc, *message);
              } else {
                nb::object converting = get(invoker, "_process_standard_output")(rt::json::wire_value(doc, *message));
                output = co_await await_py(std::move(converting));
              }
            } catch (nb::python_error& e) {
              // The same rule as in python_result; what is rethrown here reaches the outer
              // handler, which still lets the stream be closed.
              if (!e.matches(PyExc_Exception)) throw;
              error = rt::py::error_value(e);
              failed = true;
            }
          }
          if (failed) output = parse_failure(invoker, custom_id, error);
        } else if (type == "errored") {
          nb::object error = rt::json::to_python(
              providers::required_member(root, result, "error", "result.error", providers::JsonType::Object));
          check_record(error, kErrorResponse, "result.error");
          output = lm_output(typed_dump(error, kErrorResponse));
        } else {
          // Any other type has no message or error to unpack, so the whole result becomes the
          // finish details, as with {"type": "expired"}.
          output = lm_output(rt::json::to_python(result));
        }
        outputs[custom_id] = output;
      }
    } catch (nb::python_error& e) {
      failure = rt::py::error_value(e);
    }
    // C++ does not allow co_await inside a catch handler, so the handler only stores the
    // exception; the stream is closed here and the exception raised afterwards.
    if (failure.is_valid()) {
      // A reader that stopped early leaves the transfer no reason to go on.
      co_await results.close();
      client_management::raise_instance(failure);
    }
    // The results are already in `outputs`, which the lambda holds by reference.
    co_return nb::none();
  };
  co_await with_client(invoker, call);
  co_return outputs;
}

Task<nb::object> list(nb::object self) { co_return co_await list_batch_jobs(std::move(self), kJobs); }

Task<nb::object> cancel(nb::object self, nb::object batch_id) {
  co_return co_await cancel_batch_job(std::move(self), std::move(batch_id), kJobs);
}

}  // namespace

void init_anthropic_batch_operations() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the message-batch operations of the Anthropic invoker.");
  nb::object status = rt::py::lookup("ravu_inference.schema.enums.BatchStatus");
  nb::dict table;
  // "ended" becomes FINISHED even when single requests in the batch failed; those failures show
  // only in the retrieved outputs.
  for (auto [provider, member] : {std::pair{"in_progress", "IN_PROGRESS"}, {"canceling", "CANCELING"},
                                  {"ended", "FINISHED"}})
    table[provider] = status.attr(member);
  // The C++ helpers and the Python name BATCH_STATUS_MAP share this one dict, so a change made
  // from Python also changes how states are translated.
  g_status_map = table;
  nb::set keys;
  // This set is a copy for Python readers: changing it does not affect `batch_key`, which reads
  // the C++ array.
  for (const char* k : kBatchKeys) keys.add(nb::str(k));
  m.attr("CREATE_BATCH_KEYS") = keys;
  m.attr("BATCH_STATUS_MAP") = table;
  rt::py::module_types(m, {{"CREATE_BATCH_KEYS", "set[str]"}, {"BATCH_STATUS_MAP", "dict[str, BatchStatus]"}});

  rt::py::ClassBuilder b("AnthropicBatchOperations", kModule);
  b.doc("Message batches of the Anthropic Messages API: one batch of requests, its state, and one "
        "LMOutput per request id from its results.");
  b.base(rt::py::lookup("ravu_inference.lm_invoker.operations.batch_operations.batch_operations.BatchOperations"));
  declare_supported(b, {"create", "status", "retrieve", "list", "cancel", "invoke"});
  add_operation(b, "create", &create, nb::arg("requests"),
           nb::arg("hyperparameters").none() = nb::none(),
           "Submits the requests as one message batch; returns its id.");
  add_operation(b, "status", &batch_status, nb::arg("batch_id"),
           "The BatchStatus of a message batch.");
  add_operation(b, "retrieve", &retrieve, nb::arg("batch_id"),
           nb::arg("kwargs"), "The outputs of an ended message batch by request id.");
  add_operation(b, "list", &list,
           "The message batches of the first page, as {\"id\", \"status\"} rows.");
  add_operation(b, "cancel", &cancel, nb::arg("batch_id"),
           "Asks the provider to cancel a message batch.");
  operation_types(b, Family::Batch);
  nb::object cls = b.build();
  type_reply_faults(cls, false);  // a results line that is no JSON fails with the parser's error
  m.attr("AnthropicBatchOperations") = cls;
  rt::py::set_all(m, {"AnthropicBatchOperations", "BATCH_STATUS_MAP", "CREATE_BATCH_KEYS"});
}

}  // namespace inference::lm_invoker::operations
