// GoogleLMInvoker's reply parsing: the parts of a reply (or of one streamed chunk) become
// text or a structured answer, tool calls (streamed arguments joined at their JSON
// paths), thinking, code and its results, generated images, grounding citations, token
// usage and finish details (part of ravu_inference.lm_invoker.google_lm_invoker).
#include <string>

#include "inference/_providers/google_client.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "inference/lm_invoker/google/schema/google.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "inference/random_id.h"
#include "rt/base/stream_index.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
namespace gc = providers::google;
using providers::JsonType;

// A member of a reply part read as Python, None when absent; another type than the reply
// type's is the provider's fault, named by `path`.
nb::object typed(nb::handle part, const char* name, JsonType type, const char* path) {
  return providers::checked(part_field(part, name), type, path);
}

// An invalid handle, the default, means the event takes no value; a Python None is valid and would
// be passed on to the factory.
nb::object event(const char* cls, const char* kind, nb::handle id, nb::handle value = nb::handle()) {
  static constinit rt::py::Once events{[] { return lookup("ravu_inference.schema"); }};
  nb::object factory = events.attr(cls).attr(kind);
  return value.is_valid() ? factory(id, value) : factory(id);
}

// A list index of a streamed path, which may grow the list by a few elements only.
void check_path_index(nb::handle list, size_t i) {
  // Must run before a list is padded: the index comes from the stream, and without a bound one
  // large number would make the padding loops append that many None entries.
  size_t seen = nb::len(list);
  if (!rt::base::stream_index_within(static_cast<long long>(i), seen))
    exceptions::providers::raise_unusable_reply(rt::base::stream_index_text("an argument array", seen),
                                                std::to_string(i));
}

// Sets `value` at a JSON path ("$.a.b[0].c") of `root`, appending texts that continue
// a text already there. A list index is a number of at most 18 digits.
void set_at_path(nb::handle root, std::string_view path, nb::handle value) {
  // `path` is shortened below, so the full text is kept for the error message.
  std::string_view whole = path;
  if (path.rfind("$", 0) == 0) path.remove_prefix(1);
  // The walk lags one step behind the path: `node` is the container reached and `key` the member
  // still to be entered. A missing container can only be created once the next key shows whether
  // it must be a list or a dict. For "$.a.b[0].c", reading "b" creates `a` as a dict, reading
  // "[0]" creates `b` as a list, and reading ".c" creates element 0 as a dict; "c" is left over
  // for the final assignment.
  nb::object node = nb::borrow(root);
  nb::object key;  // a text (object member) or an int (list index)
  // A member of an object, an index of a list: a path through anything else (a text, a
  // number, a list by name) does not fit the arguments sent so far.
  auto fit = [&] {
    // The key's own type tells the two cases apart, since `step` receives text for a name and an
    // int for an index.
    bool index = PyLong_Check(key.ptr());
    if (index ? !PyList_Check(node.ptr()) : !PyDict_Check(node.ptr()))
      exceptions::providers::raise_unusable_reply(
          "The stream sent an argument path that does not fit the arguments sent before it", whole);
  };
  auto step = [&](nb::object next_key, bool next_is_index) {
    if (key.is_valid()) {
      fit();
      nb::object child;
      if (PyList_Check(node.ptr())) {
        size_t i = nb::cast<size_t>(key);
        // Elements skipped by the stream are filled with None, so the element at `i` exists when
        // it is read below.
        check_path_index(node, i);
        while (nb::len(node) <= i) node.attr("append")(nb::none());
        child = node[key];
        // None stands for a place not filled yet, whether padded here or sent as null, and gives
        // way to the new container.
        if (child.is_none()) {
          child = next_is_index ? nb::object(nb::list()) : nb::object(nb::dict());
          node[key] = child;
        }
      } else {
        // `get` returns None for a missing member, so absent and null members are treated alike.
        child = node.attr("get")(key);
        if (child.is_none()) {
          child = next_is_index ? nb::object(nb::list()) : nb::object(nb::dict());
          node[key] = child;
        }
      }
      node = child;
    }
    key = std::move(next_key);
  };
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      // A name runs up to the next "." or "[" or to the end of the path; quoting and escapes are
      // not interpreted.
      size_t end = path.find_first_of(".[", i + 1);
      step(text(path.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1)), false);
      i = end == std::string_view::npos ? path.size() : end;
    } else if (path[i] == '[') {
      size_t end = path.find(']', i);
      if (end == std::string_view::npos) return;
      std::string_view digits = path.substr(i + 1, end - i - 1);
      // The limit of 18 digits keeps `stoll` within a 64-bit integer: the largest index it can see
      // is 999999999999999999. Giving up here sets no value, though containers created by earlier
      // steps of the path remain.
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return;  // not an index this reader knows
      step(nb::int_(std::stoll(std::string(digits))), true);
      i = end + 1;
    } else {
      return;  // not a path this reader knows
    }
  }
  // A path of just "$" or an empty one names no member, so there is nothing to set and `root`
  // stays as it is.
  if (!key.is_valid()) return;
  fit();
  if (PyList_Check(node.ptr())) {
    size_t n = nb::cast<size_t>(key);
    check_path_index(node, n);
    while (nb::len(node) <= n) node.attr("append")(nb::none());
  }
  // The last key follows the same rules as the steps before it, but its current value is read
  // rather than entered.
  nb::object current = PyList_Check(node.ptr()) ? nb::object(node[key]) : nb::object(node.attr("get")(key));
  // Only text onto text is joined: "Par" followed by "is" at the same path gives "Paris". Numbers,
  // booleans and None replace what was there, and so does a text that meets None or another type.
  if (PyUnicode_Check(value.ptr()) && PyUnicode_Check(current.ptr())) node[key] = current + value;
  else node[key] = value;
}

// Whole and streamed calls both end here. The id is read without a type check in
// `process_tool_call`, so it is checked at this point. A call without an id takes its name
// instead, which `parse_tool_call` recognises when the call is sent back, and missing arguments
// become an empty dict.
void add_tool_call(nb::handle output, nb::handle id, nb::handle name, nb::handle args, nb::handle data) {
  static constinit rt::py::Once tool_call{[] { return lookup("ravu_inference.schema.ToolCall"); }};
  providers::checked(id, JsonType::Text, "candidates.content.parts.functionCall.id");
  providers::checked(args, JsonType::Object, "candidates.content.parts.functionCall.args");
  output.attr("add_tool_call")(tool_call(nb::arg("id") = empty(id) ? name : id, nb::arg("name") = name,
                                         nb::arg("args") = args.is_none() ? nb::object(nb::dict()) : nb::borrow(args),
                                         nb::arg("data") = data));
}

// Accepts the three forms a reply member can have: a native JSON value, a mapping, or a record
// with `model_dump`. The mapping is copied, so that `process_citation` can remove a key from the
// result without changing the reply.
nb::dict dump_of(nb::handle obj, const char* type) {
  if (rt::json::WireValue* w = rt::json::as_wire(obj); w && w->native()) return gc::dump_as(type, w->element());
  nb::object d = is_mapping(obj) ? nb::object(rt::py::lookup("builtins.dict")(obj)) : obj.attr("model_dump")();
  return nb::borrow<nb::dict>(d);
}

// An absent count is 0, so the totals can be added without further tests. The name is converted
// only for the error path, as in "usageMetadata.promptTokenCount".
nb::object count(nb::handle usage, const char* name) {
  nb::object v = part_field(usage, name);
  if (v.is_none()) return nb::int_(0);
  return providers::checked(v, providers::JsonType::Integer, "usageMetadata." + rt::json::camel_case(name), true);
}

nb::object sum(nb::handle a, nb::handle b) {
  // Adds as Python integers. The call returns a new reference, which `steal` takes over, or null
  // with a Python error set, which is rethrown.
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The text of a part, None when it has none.
nb::object part_text(nb::handle part) { return typed(part, "text", JsonType::Text, "candidates.content.parts.text"); }

// Whether a part is a thought (its text the model's thinking, not the answer).
bool is_thought(nb::handle part) {
  return truthy(typed(part, "thought", JsonType::Bool, "candidates.content.parts.thought"));
}

// A member that holds bytes: a record gives them as bytes, the reply as Base64 text.
nb::object bytes_member(nb::handle object, const char* name, const char* path) {
  nb::object v = part_field(object, name);
  if (!v.is_none() && !PyBytes_Check(v.ptr())) providers::checked(v, JsonType::Text, path);
  return v;
}

// A text is its own name; an enum member gives its `name`, and an object without one is returned
// unchanged.
nb::object reason_name(nb::handle reason) {
  if (PyUnicode_Check(reason.ptr())) return nb::borrow(reason);
  return nb::getattr(reason, "name", nb::borrow(reason));
}

// With a response schema the reply's text parts are one answer, parsed once.
nb::object joined_answer(nb::handle self, nb::handle response) {
  // A JSON answer may be split over several parts, such as `{"a":` and `1}`, neither of which is
  // the full answer alone. Thoughts are left out, as their text would break the JSON.
  std::string joined;
  bool any = false;
  for (nb::handle part : get_parts(self, response)) {
    nb::object t = part_text(part);
    if (empty(t) || is_thought(part)) continue;
    joined += nb::cast<std::string>(t);
    any = true;
  }
  // An invalid object, not Python's None, tells the caller that there was no answer text; the
  // caller tests it with `is_valid`.
  if (!any) return nb::object();
  // Wrapped as a dict with a `text` member, the joined answer can pass through `process_text` like
  // any part of the reply.
  nb::dict part;
  part["text"] = text(joined);
  return part;
}

}  // namespace

nb::object lm_output() {
  static constinit rt::py::Once cls{
      [] { return lookup("ravu_inference.schema.lm_output.LMOutput"); }};
  return cls();
}

nb::object candidates_of(nb::handle response) {
  return typed(response, "candidates", JsonType::Array, "candidates");
}

nb::object get_parts(nb::handle, nb::handle result) {
  // Flattens the parts of all candidates into one sequence, skipping candidates without content.
  // The list is completed first, so a part of the wrong type raises before the caller has handled
  // any. What is returned is an iterator and can be walked only once.
  nb::list parts;
  nb::object candidates = candidates_of(result);
  if (empty(candidates)) return parts.attr("__iter__")();
  for (nb::handle candidate : candidates) {
    providers::checked(candidate, JsonType::Object, "candidates", true);
    nb::object content = typed(candidate, "content", JsonType::Object, "candidates.content");
    if (content.is_none()) continue;
    nb::object ps = typed(content, "parts", JsonType::Array, "candidates.content.parts");
    if (empty(ps)) continue;
    for (nb::handle p : ps) {
      parts.append(providers::checked(p, JsonType::Object, "candidates.content.parts", true));
    }
  }
  return parts.attr("__iter__")();
}

Task<nb::object> flush_text_buffer(nb::object, nb::object buffer, nb::object output, nb::object streamer) {
  // Without a buffer `process_text` has already added the text to the output directly, so nothing
  // is left to do.
  if (buffer.is_none()) co_return nb::none();
  nb::object buffered = buffer.attr("text");
  if (!truthy(buffered)) co_return nb::none();
  // The end event needs the block's id, so it is sent before the id is cleared.
  if (!streamer.is_none()) co_await emit(streamer, event("ResponseEvent", "end", buffer.attr("id")));
  output.attr("add_text")(buffered);
  // Empty text is what tells `process_text` that no block is open; the next text then starts a
  // block with a new id.
  buffer.attr("text") = text("");
  buffer.attr("id") = text("");
  co_return nb::none();
}

Task<nb::object> process_text(nb::object self, nb::object part, nb::object output, nb::object buffer,
                              nb::object streamer) {
  // Thought text is left to `process_thinking`; the two tests are opposites, so no part is handled
  // by both.
  nb::object t = part_text(part);
  if (empty(t) || is_thought(part)) co_return nb::none();
  // With a schema the text is taken as a complete JSON answer, neither buffered nor streamed. The
  // caller must therefore pass the whole answer, as `process_standard_output` does by joining the
  // parts first.
  if (!get(self, "response_schema").is_none()) {
    nb::object value = openai::lenient_json(nb::cast<std::string_view>(t));
    output.attr("add_structured")(get(self, "_extract_structured_output")(value));
    co_return nb::none();
  }
  if (buffer.is_none()) {
    output.attr("add_text")(t);
    co_return nb::none();
  }
  // The first text of a block opens it with a fresh id and a start event. Later pieces reuse that
  // id until `flush_text_buffer` closes the block.
  if (!truthy(buffer.attr("text"))) {
    buffer.attr("id") = uuid4_text();
    co_await emit(streamer, event("ResponseEvent", "start", buffer.attr("id")));
  }
  co_await emit(streamer, event("ResponseEvent", "content", buffer.attr("id"), t));
  buffer.attr("text") = buffer.attr("text") + t;
  co_return nb::none();
}

void process_attachment(nb::handle self, nb::handle part, nb::handle output) {
  static constinit rt::py::Once attachment{
      [] { return lookup("ravu_inference.schema.Attachment"); }};
  // The flag is set by `build_config`, which must have run before a reply is parsed.
  if (!truthy(get(self, "_image_generation"))) return;
  nb::object inline_data = typed(part, "inline_data", JsonType::Object, "candidates.content.parts.inlineData");
  if (inline_data.is_none()) return;
  output.attr("add_attachment")(attachment.attr("from_bytes")(
      bytes_member(inline_data, "data", "candidates.content.parts.inlineData.data")));
}

// A streamed call whose arguments come in pieces: its name first ("willContinue"), then
// nameless parts with `partialArgs` at JSON paths, then a nameless part that ends it. The
// call in progress waits in the buffer's `tool_call`.
void finish_pending_call(nb::handle buffer, nb::handle output) {
  // An empty dict means that no call is waiting, so calling this again after a call was finished
  // adds nothing.
  nb::object pending = buffer.attr("tool_call");
  if (!truthy(pending)) return;
  add_tool_call(output, pending["id"], pending["name"], pending["args"], pending["data"]);
  buffer.attr("tool_call") = nb::dict();
}

Task<nb::object> process_tool_call(nb::object self, nb::object part, nb::object output, nb::object buffer,
                                   nb::object streamer) {
  // Three cases follow. A nameless part continues the waiting call, a nameless part with nothing
  // waiting is ignored, and a named part starts a new call, which is either stored to wait for
  // more pieces or added at once.
  nb::object call = typed(part, "function_call", JsonType::Object, "candidates.content.parts.functionCall");
  if (!truthy(get(self, "tools")) || call.is_none()) co_return nb::none();
  nb::object name = typed(call, "name", JsonType::Text, "candidates.content.parts.functionCall.name");
  bool more =
      truthy(typed(call, "will_continue", JsonType::Bool, "candidates.content.parts.functionCall.willContinue"));
  bool pending = !buffer.is_none() && truthy(buffer.attr("tool_call"));
  if (pending && empty(name)) {
    // This is the same dict that the buffer holds, so `set_at_path` changes the waiting call's
    // arguments in place and nothing has to be written back.
    nb::object args = nb::object(buffer.attr("tool_call"))["args"];
    nb::object pieces =
        typed(call, "partial_args", JsonType::Array, "candidates.content.parts.functionCall.partialArgs");
    if (!empty(pieces)) {
      for (nb::handle piece : pieces) {
        providers::checked(piece, JsonType::Object, "candidates.content.parts.functionCall.partialArgs", true);
        nb::object path =
            typed(piece, "json_path", JsonType::Text, "candidates.content.parts.functionCall.partialArgs.jsonPath");
        if (path.is_none()) continue;
        // The value sits in one of three members, tried in turn. The tests are for None and not
        // for truth, so an empty text, 0 or false counts as a value; a piece with none of the
        // three stores None at its path.
        nb::object value = typed(piece, "string_value", JsonType::Text,
                                 "candidates.content.parts.functionCall.partialArgs.stringValue");
        if (value.is_none())
          value = typed(piece, "number_value", JsonType::Number,
                        "candidates.content.parts.functionCall.partialArgs.numberValue");
        if (value.is_none())
          value = typed(piece, "bool_value", JsonType::Bool,
                        "candidates.content.parts.functionCall.partialArgs.boolValue");
        set_at_path(args, nb::cast<std::string_view>(path), value);
      }
    }
    // Checked after the pieces are applied, so the closing part may itself still bring arguments.
    if (!more) finish_pending_call(buffer, output);
    co_return nb::none();
  }
  if (empty(name)) co_return nb::none();
  // Text received before the call is closed first, so the output keeps the order in which the
  // model produced them.
  nb::object flushing = get(self, "_flush_text_buffer")(buffer, output, streamer);
  co_await await_py(std::move(flushing));
  // A new name also ends a waiting call that got no closing part. It is added before the new one,
  // which preserves their order, and its place in the buffer is free again.
  if (pending) finish_pending_call(buffer, output);
  nb::object id = part_field(call, "id");
  nb::object args = typed(call, "args", JsonType::Object, "candidates.content.parts.functionCall.args");
  // The signature comes as base64 text, read as its bytes.
  nb::object signature = bytes_member(part, "thought_signature", "candidates.content.parts.thoughtSignature");
  // Without a buffer there is nowhere to wait, so the call is added with the arguments it has.
  if (more && !buffer.is_none()) {
    nb::dict waiting;
    waiting["id"] = id;
    waiting["name"] = name;
    // An empty dict stands in for missing arguments, since the pieces that follow need an object
    // to be set into.
    waiting["args"] = args.is_none() ? nb::object(nb::dict()) : args;
    waiting["data"] = signature;
    buffer.attr("tool_call") = waiting;
    co_return nb::none();
  }
  add_tool_call(output, id, name, args, signature);
  co_return nb::none();
}

Task<nb::object> process_thinking(nb::object self, nb::object part, nb::object output, nb::object buffer,
                                  nb::object streamer) {
  static constinit rt::py::Once thinking{[] { return lookup("ravu_inference.schema.Thinking"); }};
  nb::object t = part_text(part);
  // Thinking that was not enabled is dropped even if the service sends it.
  if (!truthy(get(self, "thinking").attr("enabled")) || empty(t) || !is_thought(part))
    co_return nb::none();
  // Closes any open text block, so that the thought comes after the text that preceded it.
  nb::object flushing = get(self, "_flush_text_buffer")(buffer, output, streamer);
  co_await await_py(std::move(flushing));
  output.attr("add_thinking")(thinking(nb::arg("thinking") = t));
  if (!streamer.is_none()) {
    // Each thought part is a complete block of its own: start, content and end share one new id,
    // and nothing waits in the buffer.
    nb::str id = uuid4_text();
    co_await emit(streamer, event("ThinkingEvent", "start", id));
    co_await emit(streamer, event("ThinkingEvent", "content", id, t));
    co_await emit(streamer, event("ThinkingEvent", "end", id));
  }
  co_return nb::none();
}

Task<nb::object> process_code_exec(nb::object, nb::object part, nb::object output, nb::object streamer) {
  static constinit rt::py::Once result{
      [] { return lookup("ravu_inference.schema.CodeExecResult"); }};
  nb::object code = typed(part, "executable_code", JsonType::Object, "candidates.content.parts.executableCode");
  // The entry added below holds the code alone. `process_code_exec_result` later finds it by its
  // id and appends what the code printed, so the code part has to be processed before its result.
  if (code.is_none()) co_return nb::none();
  nb::object source = typed(code, "code", JsonType::Text, "candidates.content.parts.executableCode.code");
  nb::object id = typed(code, "id", JsonType::Text, "candidates.content.parts.executableCode.id");
  if (source.is_none()) source = text("");
  if (!streamer.is_none()) {
    nb::str block = uuid4_text();
    co_await emit(streamer, event("CodeEvent", "start", block));
    co_await emit(streamer, event("CodeEvent", "content", block, source));
    co_await emit(streamer, event("CodeEvent", "end", block));
  }
  // A missing id is stored as empty text, the same value that a result without an id searches for.
  output.attr("add_code_exec_result")(result(nb::arg("id") = id.is_none() ? nb::object(text("")) : id,
                                             nb::arg("code") = source));
  co_return nb::none();
}

void process_code_exec_result(nb::handle, nb::handle part, nb::handle output) {
  static constinit rt::py::Once kind{[] {
    return nb::object(lookup("ravu_inference.schema.LMOutputType").attr("CODE_EXEC_RESULT"));
  }};
  nb::object r =
      typed(part, "code_execution_result", JsonType::Object, "candidates.content.parts.codeExecutionResult");
  if (r.is_none()) return;
  nb::object out_text = typed(r, "output", JsonType::Text, "candidates.content.parts.codeExecutionResult.output");
  nb::object id = typed(r, "id", JsonType::Text, "candidates.content.parts.codeExecutionResult.id");
  // A result without output leaves the code's entry untouched.
  if (empty(out_text)) return;
  if (id.is_none()) id = text("");
  nb::list items = nb::list(output.attr("outputs"));
  // Searches from the newest entry back, so when several entries share an id, as those with an
  // empty one do, the most recent gets the output. If no entry matches, the output is dropped
  // without an error.
  for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()) - 1; i >= 0; --i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    if (!equal(item.attr("type"), kind.get())) continue;
    nb::object record = item.attr("output");
    if (!equal(record.attr("id"), id)) continue;
    // Clearing the id marks the entry as answered: a second result with the same non-empty id no
    // longer finds it.
    record.attr("id") = text("");
    record.attr("output").attr("append")(out_text);
    return;
  }
}

void process_citation(nb::handle, nb::handle response, nb::handle output, nb::handle buffer) {
  static constinit rt::py::Once chunk{[] { return lookup("ravu_core.schema.Chunk"); }};
  nb::object candidates = candidates_of(response);
  if (empty(candidates)) return;
  // Only the first candidate's grounding is read, whereas `get_parts` goes through the parts of
  // every candidate.
  nb::object first = providers::checked(candidates[0], JsonType::Object, "candidates", true);
  nb::object grounding = typed(first, "grounding_metadata", JsonType::Object, "candidates.groundingMetadata");
  if (empty(grounding)) return;
  nb::object chunks =
      typed(grounding, "grounding_chunks", JsonType::Array, "candidates.groundingMetadata.groundingChunks");
  nb::list citations;
  if (!empty(chunks)) {
    for (nb::handle c : chunks) {
      providers::checked(c, JsonType::Object, "candidates.groundingMetadata.groundingChunks", true);
      nb::object retrieved = typed(c, "retrieved_context", JsonType::Object,
                                   "candidates.groundingMetadata.groundingChunks.retrievedContext");
      if (!empty(retrieved)) {
        nb::dict metadata = dump_of(retrieved, "GroundingChunkRetrievedContext");
        // The passage is taken out of the metadata and becomes the chunk's content, so it is not
        // held twice; without a text the content is None.
        nb::object content = providers::checked(metadata.attr("pop")(text(key::TEXT), nb::none()), JsonType::Text,
                                                "candidates.groundingMetadata.groundingChunks.retrievedContext.text");
        citations.append(chunk(nb::arg("content") = content, nb::arg("metadata") = metadata));
      }
      nb::object web = typed(c, "web", JsonType::Object, "candidates.groundingMetadata.groundingChunks.web");
      // A web source brings no passage, so its chunk has None as content and only metadata.
      if (!empty(web)) citations.append(chunk(nb::arg("content") = nb::none(), nb::arg("metadata") = dump_of(web, "GroundingChunkWeb")));
    }
  }
  // While streaming, the citations of successive chunks collect in the buffer until
  // `flush_citation_buffer` adds them together. Without a buffer they are added now, and an empty
  // list adds nothing.
  if (!buffer.is_none()) buffer.attr("citations").attr("extend")(citations);
  else if (nb::len(citations)) output.attr("add_citation")(citations);
}

void process_analytics(nb::handle self, nb::handle response, nb::handle output) {
  nb::object candidates = candidates_of(response);
  // No candidates can mean that the prompt itself was blocked. The block reason is then reported
  // under the same keys as an ordinary finish reason, so readers of `finish_details` need no
  // second case; no token usage is recorded on this path.
  if (empty(candidates)) {
    nb::object feedback = typed(response, "prompt_feedback", JsonType::Object, "promptFeedback");
    if (feedback.is_none()) return;
    nb::object reason = typed(feedback, "block_reason", JsonType::Text, "promptFeedback.blockReason");
    nb::object message = typed(feedback, "block_reason_message", JsonType::Text, "promptFeedback.blockReasonMessage");
    if (empty(reason)) return;
    nb::dict details;
    details[text(key::FINISH_REASON)] = reason_name(reason);
    details[text(key::FINISH_MESSAGE)] = message;
    output.attr("finish_details") = details;
    return;
  }
  // The finish reason is a text (an enum's name in a record), or null.
  nb::object first = providers::checked(candidates[0], JsonType::Object, "candidates", true);
  nb::object reason = typed(first, "finish_reason", JsonType::Text, "candidates.finishReason");
  nb::object message = typed(first, "finish_message", JsonType::Text, "candidates.finishMessage");
  // Chunks before the last normally carry no finish reason. Leaving here means that usage is
  // recorded with the chunk that ends the reply, not once for every chunk.
  if (empty(reason)) return;
  nb::object usage = typed(response, "usage_metadata", JsonType::Object, "usageMetadata");
  if (!usage.is_none()) {
    nb::dict counts;
    // Thinking tokens count as output and are also reported separately. With 100 prompt, 20 tool
    // prompt, 50 candidate and 30 thought tokens, the input is 120, the output 80 and thinking 30.
    // Cached tokens are reported but not added to the input.
    nb::object thoughts = count(usage, "thoughts_token_count");
    counts["input_tokens"] = sum(count(usage, "prompt_token_count"), count(usage, "tool_use_prompt_token_count"));
    counts["output_tokens"] = sum(count(usage, "candidates_token_count"), thoughts);
    counts["cached_tokens"] = count(usage, "cached_content_token_count");
    counts["thinking_tokens"] = thoughts;
    record_token_usage(self, output, counts);
  }
  nb::dict details;
  details[text(key::FINISH_REASON)] = reason_name(reason);
  details[text(key::FINISH_MESSAGE)] = message;
  output.attr("finish_details") = details;
}

void flush_citation_buffer(nb::handle, nb::handle buffer, nb::handle output) {
  if (buffer.is_none()) return;
  nb::object citations = buffer.attr("citations");
  if (!truthy(citations)) return;
  // The output receives a copy, because the buffer's own list is emptied on the next line and
  // would otherwise take the citations with it.
  output.attr("add_citation")(nb::list(citations));
  citations.attr("clear")();
}

Task<nb::object> process_standard_output(nb::object self, nb::object response, nb::object output) {
  providers::checked(response, JsonType::Object, "", true);
  // The order matters: the text hook must stay at index 0, as it is called by that index for a
  // schema answer and skipped by it in the loop. The hooks are read from `self`, so an override
  // there is used.
  nb::object hooks[] = {get(self, "_process_text"), get(self, "_process_tool_call"),
                        get(self, "_process_thinking"), get(self, "_process_code_exec")};
  nb::object code_result = get(self, "_process_code_exec_result");
  nb::object attachment = get(self, "_process_attachment");
  bool schema = !get(self, "response_schema").is_none();
  if (schema) {
    // The joined answer is processed before the parts, so the structured output precedes any
    // thinking or tool calls of the same reply.
    if (nb::object answer = joined_answer(self, response); answer.is_valid()) {
      nb::object running = hooks[0](answer, output);
      co_await await_py(std::move(running));
    }
  }
  for (nb::handle part : get(self, "_get_parts")(response)) {
    // With a schema the loop begins at 1, since the text parts were already consumed as one answer
    // and would otherwise be parsed again piece by piece.
    for (size_t i = schema ? 1 : 0; i < 4; ++i) {
      nb::object running = hooks[i](part, output);
      co_await await_py(std::move(running));
    }
    // Runs after the code hook for each part, and parts are taken in reply order, so a result
    // finds the entry of code that came before it.
    code_result(part, output);
    attachment(part, output);
  }
  get(self, "_process_citation")(response, output);
  get(self, "_process_analytics")(response, output);
  co_return nb::none();
}

}  // namespace inference::lm_invoker::google
