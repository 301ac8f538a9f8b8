// One Bedrock model call: a client opened from the invoker's session for the call, one
// Converse request (whole reply) or ConverseStream request (events as they come), and
// the reply turned into an LMOutput. With our client and the class's own hooks the reply
// document and the event frames are read in C++; an overridden hook gets mappings.
#include <string>

#include "inference/_providers/bedrock_client.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/bedrock/bedrock_lm_invoker.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/mixin/streaming_buffer.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/random_id.h"
#include "inference/records.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/task.h"
#include "rt/json/document.h"
#include "rt/py/function.h"

namespace inference::lm_invoker::bedrock {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
using rt::json::Element;
using Doc = std::shared_ptr<const rt::json::Document>;

// The values index the arrays below, so a new hook needs its enumerator and its entry in
// kHookNames at the same position. kHookCount stays last, because it sizes the arrays and bounds
// the loops.
enum Hook : unsigned {
  kInvokeStandard, kInvokeStreaming, kText, kToolCall, kTokenUsage, kFinishDetails, kBlockStart,
  kBlockDelta, kTextDelta, kToolCallDelta, kBlockStop, kHookCount
};
constexpr const char* kHookNames[kHookCount] = {
    "_invoke_standard",         "_invoke_streaming",          "_process_text",
    "_process_tool_call",       "_process_token_usage",       "_process_finish_details",
    "_process_content_block_start", "_process_content_block_delta", "_process_text_delta",
    "_process_tool_call_delta", "_process_content_block_stop"};

// `hooks` holds the interned names that lookups use. `own` holds the definitions the class itself
// was built with, which init_call_hooks fills in later; until then its entries are null and
// keeps() matches no hook that the class defines.
struct Names {
  nb::handle hooks[kHookCount];
  nb::handle own[kHookCount];
  rt::py::Immortal streaming_error;
};

// The initialiser interns strings and looks up a Python object, so it needs a running interpreter.
// With constinit nothing of it can run at load time.
Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] {
    Names n;
    for (unsigned i = 0; i < kHookCount; ++i) n.hooks[i] = interned(kHookNames[i]);
    n.streaming_error = rt::py::lookup("ravu_inference._providers.bedrock.ResponseStreamingError");
    return n;
  }};
  return *n;
}

// Whether the class of `self` keeps each of `hooks`.
bool keeps(nb::handle self, std::initializer_list<Hook> hooks) {
  // _PyType_Lookup walks the type's MRO and returns the unbound, borrowed attribute, so the test
  // is one of identity. A subclass that only inherits a hook still passes; one that redefines it
  // gets another object and fails.
  for (Hook h : hooks)
    if (_PyType_Lookup(Py_TYPE(self.ptr()), names().hooks[h].ptr()) != names().own[h].ptr()) return false;
  return true;
}

// Ordinary attribute access gives a bound method, so a subclass's override is the one that gets
// called.
nb::object hook(nb::handle self, Hook h) { return nb::getattr(self, names().hooks[h]); }

// `mapping[k]`, for any mapping; a reply's mapping without it is the provider's fault.
nb::object at(nb::handle mapping, std::string_view k) {
  // The code after each raise_missing_member call relies on it not returning: without the throw, a
  // null `v` would be handed to nb::steal.
  if (!is_mapping(mapping)) providers::raise_missing_member(mapping, k);
  PyObject* v = PyObject_GetItem(mapping.ptr(), text(k).ptr());
  if (!v) {
    // Only a KeyError means that the member is absent. Any other exception comes from the
    // mapping's own code and goes on to the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    providers::raise_missing_member(mapping, k);
  }
  return nb::steal(v);
}
// `mapping.get(k)`, None when absent.
nb::object optional(nb::handle mapping, std::string_view k) {
  // A dict is read directly, and the borrowed result has to be given its own reference. A null
  // result is ambiguous: it means absent only when no Python error is set, for example from
  // hashing or comparing keys.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), text(k).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  return nb::borrow(mapping).attr("get")(text(k));
}
bool contains(nb::handle mapping, std::string_view k) {
  // This is Python's `in`, which tests the keys of a mapping. It answers -1 when the test itself
  // raised, and that must not be read as "not there".
  int r = PySequence_Contains(mapping.ptr(), text(k).ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// A tool use delta of a block that did not start as a tool use.
[[noreturn]] void raise_stray_tool_input(std::string_view came) {
  exceptions::providers::raise_unusable_reply("The stream sent tool input for a block that is not a tool use", came);
}

using providers::checked;
using providers::JsonType;

// A mapping's member `k`, found at `path`, of its published type: None when absent or
// null, unless `needed`.
nb::object typed(nb::handle mapping, std::string_view k, std::string_view path, JsonType type,
                 bool needed = false) {
  if (needed && !is_mapping(mapping)) providers::raise_missing_member(mapping, path);
  nb::object v = optional(mapping, k);
  // A null member counts as missing here, so a needed member sent as null raises just as an absent
  // one does.
  if (needed && v.is_none()) providers::raise_missing_member(mapping, path);
  return checked(v, type, path);
}

// --- what both paths add to the output -------------------------------------------------

// A tool's input is any JSON document; a call holds only an object of arguments, and one
// whose input is another value costs itself.
void add_tool_call(nb::handle self, nb::handle output, nb::handle id, nb::handle name, nb::handle args) {
  // The call is reported through pass_over and dropped rather than raised, so the text and the
  // other tool calls of the same reply survive.
  if (!PyDict_Check(args.ptr())) {
    std::string what = "a tool call";
    // The id is named only when it is a string, since on the mapping path an override may have put
    // another value there.
    if (PyUnicode_Check(id.ptr())) what += " (id " + rt::py::repr(id) + ")";
    lm_invoker::pass_over(self, what, "its input is not an object of arguments");
    return;
  }
  output.attr("add_tool_call")(records::tool_call(nb::arg("id") = id, nb::arg("name") = name, nb::arg("args") = args));
}

// Bedrock counts cache reads and writes apart from "inputTokens": the input total holds
// all three, and "inputTokens" is the uncached count.
void set_usage(nb::handle self, nb::handle output, nb::handle input, nb::handle out, nb::handle read,
               nb::handle write) {
  // The sums are made on Python integers, so they cannot overflow. With 10 uncached input tokens,
  // 100 read from the cache and 5 written, input_tokens becomes 115, while cached_tokens stays 100
  // and cache_write_tokens stays 5.
  nb::object total = nb::steal(PyNumber_Add(input.ptr(), read.ptr()));
  if (!total.is_valid()) throw nb::python_error();
  total = nb::steal(PyNumber_Add(total.ptr(), write.ptr()));
  if (!total.is_valid()) throw nb::python_error();
  nb::dict counts;
  counts["input_tokens"] = total;
  counts["output_tokens"] = out;
  counts["cached_tokens"] = read;
  counts["cache_write_tokens"] = write;
  record_token_usage(self, output, counts);
}

void set_stop_reason(nb::handle output, nb::handle reason) {
  output.attr("finish_details")[text(key::STOP_REASON)] = reason;
}

// A streamed tool call without arguments may send no input text at all. Empty text is not valid
// JSON, so it is read as "{}" and gives an empty dict.
nb::object parse_arguments(std::string_view input) { return rt::json::loads(input.empty() ? "{}" : input); }

nb::object new_output() { return records::lm_output(); }

// --- the hooks' own forms, over mappings ----------------------------------------------------

void process_text(nb::handle, nb::handle content, nb::handle output) {
  nb::object t = typed(content, output_type::TEXT, "output.message.content.text", JsonType::Text);
  // Empty text adds nothing to the output. The length macro needs a real string, which the Text
  // check in typed() has to establish first.
  if (!t.is_none() && PyUnicode_GET_LENGTH(t.ptr()) > 0) output.attr("add_text")(t);
}

void process_tool_call(nb::handle self, nb::handle content, nb::handle output) {
  nb::object use = typed(content, output_type::TOOL_USE, "output.message.content.toolUse", JsonType::Object);
  // Both an absent toolUse and an empty one end here, before `input` is required. read_reply makes
  // the same distinction with its size test, and the two must agree.
  if (empty(use)) return;
  nb::object input = typed(use, key::INPUT, "output.message.content.toolUse.input", JsonType::Object, true);
  nb::object schema = get(self, "response_schema");
  // With a response schema, the tool's input is the structured answer itself. The method returns
  // before the id and name are required, so a block without them is still accepted in that case.
  if (!empty(schema)) {
    output.attr("add_structured")(get(self, "_extract_structured_output")(input));
    return;
  }
  nb::object id = typed(use, key::TOOL_USE_ID, "output.message.content.toolUse.toolUseId", JsonType::Text, true);
  nb::object name = typed(use, key::NAME, "output.message.content.toolUse.name", JsonType::Text, true);
  add_tool_call(self, output, id, name, input);
}

// A count of the usage, which its type requires when `needed`, else 0 when absent.
nb::object count(nb::handle usage, std::string_view k, bool needed = false) {
  // A needed count goes through at(), which raises when the key is absent. An optional one that is
  // absent or null becomes 0, so that set_usage can add it.
  nb::object v = needed ? at(usage, k) : optional(usage, k);
  if (v.is_none() && !needed) return nb::int_(0);
  return providers::checked(v, providers::JsonType::Integer, "usage." + std::string(k), true);
}

// `result` is the whole reply on the standard path and the members of the metadata event on the
// streaming path. Both hold "usage" at their top level, so one hook serves both.
void process_token_usage(nb::handle self, nb::handle result, nb::handle output) {
  nb::object usage = providers::checked(at(result, key::USAGE), providers::JsonType::Object, "usage", true);
  nb::object read = count(usage, key::CACHE_READ_INPUT_TOKENS), write = count(usage, key::CACHE_WRITE_INPUT_TOKENS);
  set_usage(self, output, count(usage, key::INPUT_TOKENS, true), count(usage, key::OUTPUT_TOKENS, true), read, write);
}

// Here too `result` is either the whole reply or the members of the messageStop event, and the
// stop reason is a direct member of each.
void process_finish_details(nb::handle, nb::handle result, nb::handle output) {
  set_stop_reason(output, typed(result, key::STOP_REASON, key::STOP_REASON, JsonType::Text, true));
}

// The callers change the returned dict in place and do not write it back, so it has to be the
// buffer's own object and not a copy. The type check catches a hook that stored something else
// there.
nb::dict buffer_tool_call(nb::handle buffer) {
  nb::object tc = streaming::Buffer(buffer).get(streaming::Field::ToolCall);
  if (!PyDict_Check(tc.ptr())) rt::py::raise_type_error("the stream buffer's tool_call must be a dict");
  return nb::borrow<nb::dict>(tc);
}

// A block start without "toolUse" (text blocks and some tools start with "start": {})
// opens nothing.
void process_content_block_start(nb::handle, nb::handle event, nb::handle buffer) {
  nb::object start = typed(at(event, output_type::CONTENT_BLOCK_START), key::START, key::START, JsonType::Object, true);
  nb::object use = typed(start, output_type::TOOL_USE, "start.toolUse", JsonType::Object);
  if (use.is_none()) return;
  // These three calls are made only for their type checks, and their results are dropped. An
  // absent id or name passes here and is raised when the block stops.
  typed(use, key::TOOL_USE_ID, "start.toolUse.toolUseId", JsonType::Text);
  typed(use, key::NAME, "start.toolUse.name", JsonType::Text);
  typed(use, key::INPUT, "start.toolUse.input", JsonType::Text);
  nb::dict entries;
  // The empty input goes in first, so that the delta hook always has a string to append to. A
  // start of {"toolUseId": "t1", "name": "f"} is buffered with "input": "" beside those two; an
  // input sent with the start replaces the empty one.
  entries[text(key::INPUT)] = nb::str("");
  entries.update(use);
  buffer_tool_call(buffer).update(entries);
}

Task<nb::object> process_text_delta(nb::object, nb::object delta, nb::object buffer, nb::object streamer) {
  nb::object piece = typed(delta, output_type::TEXT, "delta.text", JsonType::Text);
  if (piece.is_none() || PyUnicode_GET_LENGTH(piece.ptr()) == 0) co_return nb::none();
  streaming::Buffer b(buffer);
  // Empty buffered text marks the first non-empty piece of a block. Only that piece makes a new id
  // and emits the start event, so this test must come before the append below.
  if (!truthy(b.get(streaming::Field::Text))) {
    b.set(streaming::Field::Id, uuid4_text());
    co_await emit(streamer, records::response_event.attr("start")(b.get(streaming::Field::Id)));
  }
  streaming::Buffer(buffer).append(streaming::Field::Text, piece);
  co_await emit(streamer, records::response_event.attr("content")(streaming::Buffer(buffer).get(streaming::Field::Id), piece));
  co_return nb::none();
}

void process_tool_call_delta(nb::handle, nb::handle delta, nb::handle buffer) {
  nb::object use = typed(delta, output_type::TOOL_USE, "delta.toolUse", JsonType::Object);
  if (use.is_none()) return;
  nb::object piece = typed(use, key::INPUT, "delta.toolUse.input", JsonType::Text, true);
  nb::dict tc = buffer_tool_call(buffer);
  // If no tool use was opened, the buffered dict has no input and at() raises. This is how the
  // hooked path rejects stray tool input.
  nb::object so_far = at(tc, key::INPUT);
  // The pieces are joined as raw text, because one piece need not be valid JSON: '{"a"' followed
  // by ':1}' makes '{"a":1}'. Parsing waits until the block stops.
  nb::object joined = nb::steal(PyNumber_Add(so_far.ptr(), piece.ptr()));
  if (!joined.is_valid()) throw nb::python_error();
  tc[text(key::INPUT)] = joined;
}

Task<nb::object> process_content_block_delta(nb::object self, nb::object event, nb::object buffer,
                                             nb::object streamer) {
  nb::object delta = typed(at(event, output_type::CONTENT_BLOCK_DELTA), key::DELTA, key::DELTA, JsonType::Object, true);
  // Both hooks see each delta, and each returns early when its own member is absent. The text hook
  // is awaited, while the tool hook is a plain call whose result is ignored.
  co_await await_py(hook(self, kTextDelta)(delta, buffer, streamer));
  hook(self, kToolCallDelta)(delta, buffer);
  co_return nb::none();
}

Task<nb::object> process_content_block_stop(nb::object self, nb::object buffer, nb::object output,
                                            nb::object streamer) {
  nb::object t = streaming::Buffer(buffer).get(streaming::Field::Text);
  if (truthy(t)) {
    // The end event needs the id, so it is sent before the id is cleared. Clearing the text
    // afterwards makes the next text block start with a new id, and makes a second stop emit
    // nothing.
    co_await emit(streamer, records::response_event.attr("end")(streaming::Buffer(buffer).get(streaming::Field::Id)));
    output.attr("add_text")(t);
    streaming::Buffer(buffer).set(streaming::Field::Text, nb::str(""));
    streaming::Buffer(buffer).set(streaming::Field::Id, nb::str(""));
  }
  nb::dict tc = buffer_tool_call(buffer);
  if (PyDict_GET_SIZE(tc.ptr()) > 0) {
    // The input text is complete only now, so this is the first point where it can be parsed. A
    // missing id or name also raises here, through at().
    nb::object input = at(tc, key::INPUT);
    nb::object args = parse_arguments(nb::cast<std::string_view>(input));
    add_tool_call(self, output, at(tc, key::TOOL_USE_ID), at(tc, key::NAME), args);
    // The buffer gets a fresh dict, so the id, name and input of this call cannot carry over into
    // the next block.
    streaming::Buffer(buffer).set(streaming::Field::ToolCall, nb::dict());
  }
  co_return nb::none();
}

// --- whole replies --------------------------------------------------------------------------

// The reply document read in place, as the class's own hooks read its mapping form. What
// ConverseResponse requires and the reader reads is required, of its published type.
nb::object read_reply(nb::handle self, const Doc& doc) {
  using providers::required_member;
  Element root = providers::readable_root(*doc);
  nb::object output = new_output();
  Element message = required_member(root, required_member(root, key::OUTPUT, JsonType::Object), key::MESSAGE,
                                    "output.message", JsonType::Object);
  Element content = required_member(root, message, key::CONTENT, "output.message.content", JsonType::Array);
  // The schema is read once, before the loop, and decides for all blocks whether a tool's input is
  // structured output or a tool call.
  bool schema = !empty(get(self, "response_schema"));
  providers::each_item(content, "output.message.content", JsonType::Object, [&](Element block) {
    // The two tests are independent: a block that holds both text and a tool use gives both, in
    // that order, as the pair of hooks does in process_reply.
    if (std::string_view t = providers::text_of(block, output_type::TEXT, "output.message.content.text"); !t.empty())
      output.attr("add_text")(text(t));
    auto use = providers::typed_member(block, output_type::TOOL_USE, "output.message.content.toolUse",
                                       JsonType::Object);
    // typed_member has already checked that this is an object, which is what allows value_unsafe()
    // here.
    if (!use || use->get_object().value_unsafe().size() == 0) return;
    // The tool's input is a document, and a tool takes an object of arguments.
    nb::object input = rt::json::to_python(
        required_member(root, *use, key::INPUT, "output.message.content.toolUse.input", JsonType::Object));
    if (schema) {
      output.attr("add_structured")(get(self, "_extract_structured_output")(input));
      return;
    }
    // The id and name are required only after the schema branch has returned, in the same order as
    // in process_tool_call.
    auto field = [&](std::string_view k, const char* path) {
      return rt::json::to_python(required_member(root, *use, k, path, JsonType::Text));
    };
    nb::object id = field(key::TOOL_USE_ID, "output.message.content.toolUse.toolUseId");
    nb::object name = field(key::NAME, "output.message.content.toolUse.name");
    add_tool_call(self, output, id, name, input);
  });
  Element usage = required_member(root, key::USAGE, JsonType::Object);
  // The required counts raise when missing, while an absent cache count becomes 0, matching
  // count() on the mapping path.
  auto number = [&](std::string_view k, const char* path, bool needed) -> nb::object {
    if (needed) return rt::json::to_python(required_member(root, usage, k, path, JsonType::Integer));
    auto v = providers::typed_member(usage, k, path, JsonType::Integer);
    return v ? rt::json::to_python(*v) : nb::int_(0);
  };
  set_usage(self, output, number(key::INPUT_TOKENS, "usage.inputTokens", true),
            number(key::OUTPUT_TOKENS, "usage.outputTokens", true),
            number(key::CACHE_READ_INPUT_TOKENS, "usage.cacheReadInputTokens", false),
            number(key::CACHE_WRITE_INPUT_TOKENS, "usage.cacheWriteInputTokens", false));
  set_stop_reason(output, rt::json::to_python(required_member(root, key::STOP_REASON, JsonType::Text)));
  return output;
}

// The reply as a mapping, through the hooks.
nb::object process_reply(nb::handle self, nb::handle result) {
  nb::object output = new_output();
  nb::object message = typed(typed(result, key::OUTPUT, key::OUTPUT, JsonType::Object, true), key::MESSAGE,
                             "output.message", JsonType::Object, true);
  nb::object content = typed(message, key::CONTENT, "output.message.content", JsonType::Array, true);
  // The bound hooks are looked up once and used for all blocks. Each block goes to both of them,
  // so a hook has to ignore blocks that are not of its kind.
  nb::object text_hook = hook(self, kText), tool_hook = hook(self, kToolCall);
  for (nb::handle block : content) {
    checked(block, JsonType::Object, "output.message.content", true);
    text_hook(block, output);
    tool_hook(block, output);
  }
  // These hooks get the whole reply and report by changing `output`; what they return is ignored.
  hook(self, kTokenUsage)(result, output);
  hook(self, kFinishDetails)(result, output);
  return output;
}

// The request's keywords: the fixed two, then the configuration's entries, which may not
// repeat them.
nb::dict request_kwargs(nb::handle self, const char* operation, nb::handle messages, nb::handle config) {
  nb::dict kwargs;
  kwargs["modelId"] = get(self, "model_name");
  kwargs["messages"] = messages;
  // None stands for no configuration and leaves only the model and the messages in the request.
  if (config.is_none()) return kwargs;
  return rt::py::join_kwargs(kwargs, config, operation);
}

Task<nb::object> invoke_standard(nb::object self, nb::object messages, nb::object config) {
  nb::dict kwargs = request_kwargs(self, "converse", messages, config);
  // read_reply does the work of these four hooks in one pass, so a single overridden one sends the
  // whole reply through process_reply instead.
  bool own = keeps(self, {kText, kToolCall, kTokenUsage, kFinishDetails});
  // The lambda is a coroutine that captures by reference. This is sound because the function
  // awaits it at the end, so `self`, `kwargs` and `own` stay in the suspended frame until the call
  // is over.
  auto call = [&](nb::object client) -> Task<nb::object> {
    if (providers::bedrock::is_runtime_client(client)) {
      Doc doc = co_await providers::bedrock::converse(client, kwargs);
      if (own) co_return read_reply(self, doc);
      co_return process_reply(self, rt::json::to_python(providers::readable_root(*doc)));
    }
    // Another client, such as one from a replaced session, is called as a Python object. Its
    // result is already a mapping, so it takes the hook path even when no hook is overridden.
    nb::object result = co_await await_py(call_kwargs(client.attr("converse"), kwargs));
    co_return process_reply(self, result);
  };
  co_return co_await within(open_client(self), call);
}

// --- streams --------------------------------------------------------------------------------

[[noreturn]] void raise_unfinished() {
  providers::raise_error(names().streaming_error(
      nb::arg("error") = "the stream ended before its messageStop event; the answer is incomplete"));
}

// Our stream read in place with the class's own hooks: one block open at a time.
class NativeStream {
 public:
  NativeStream(nb::object self, nb::object streamer) : self_(std::move(self)), streamer_(std::move(streamer)) {}

  Task<nb::object> run(providers::EventStream& events) {
    auto step = [this](const rt::base::SseEvent& e) { return event(e); };
    ChunkMark mark(streamer_);
    co_await rt::coro::consume(events, mark, step);
    // The check comes before the last block is closed, so a stream that was cut off raises and its
    // partial answer is not returned.
    if (!stopped_) raise_unfinished();
    // This closes a block whose own stop event did not come. After a normal stop nothing is open
    // and the call has no effect.
    co_await stop();
    co_return output_;
  }

 private:
  Task<void> event(const rt::base::SseEvent& e) {
    std::string_view type = e.event;
    // A block stop is handled before parsing, since nothing in its payload is used.
    if (type == output_type::CONTENT_BLOCK_STOP) {
      co_await stop();
      co_return;
    }
    // `doc` must stay in this frame: the elements and text views below point into it and are still
    // used after the awaits. An event without data is read as an empty object.
    Doc doc = rt::json::parse(e.data.empty() ? std::string_view("{}") : std::string_view(e.data));
    Element payload = providers::readable_root(*doc);
    using providers::required_member;
    if (type == output_type::CONTENT_BLOCK_START) {
      start(payload);
    } else if (type == output_type::CONTENT_BLOCK_DELTA) {
      Element delta = required_member(payload, key::DELTA, JsonType::Object);
      co_await text_piece(providers::text_of(delta, output_type::TEXT, "delta.text"));
      if (auto use = providers::typed_member(delta, output_type::TOOL_USE, "delta.toolUse", JsonType::Object)) {
        // Without an open tool use there is no id or name for this input to belong to, so it
        // raises instead of being collected.
        if (!tool_open_) raise_stray_tool_input(e.data);
        input_ += required_member(payload, *use, key::INPUT, "delta.toolUse.input", JsonType::Text)
                      .get_string()
                      .value_unsafe();
      }
    } else if (type == output_type::MESSAGE_STOP) {
      set_stop_reason(output_, rt::json::to_python(required_member(payload, key::STOP_REASON, JsonType::Text)));
      // This does not end the reading: Bedrock sends the metadata event with the token usage after
      // messageStop.
      stopped_ = true;
    } else if (type == output_type::METADATA) {
      // The function is called directly and not through the attribute, which is right only because
      // this reader is chosen when the usage hook is not overridden.
      process_token_usage(self_, rt::json::to_python(payload), output_);
    }
  }

  void start(Element payload) {
    Element start = providers::required_member(payload, key::START, JsonType::Object);
    auto use = providers::typed_member(start, output_type::TOOL_USE, "start.toolUse", JsonType::Object);
    if (!use) return;
    tool_open_ = true;
    // An absent id or name leaves its object invalid, and stop() raises for it. Raising waits
    // until then, as on the hooked path.
    if (auto id = providers::typed_member(*use, key::TOOL_USE_ID, "start.toolUse.toolUseId", JsonType::Text))
      tool_id_ = rt::json::to_python(*id);
    if (auto name = providers::typed_member(*use, key::NAME, "start.toolUse.name", JsonType::Text))
      tool_name_ = rt::json::to_python(*name);
    // The assignment discards any earlier input; the deltas that follow append to this value.
    input_ = providers::text_of(*use, key::INPUT, "start.toolUse.input");
  }

  Task<void> text_piece(std::string_view piece) {
    if (piece.empty()) co_return;
    // As in process_text_delta, empty collected text means that the block has not been announced
    // yet.
    if (text_.empty()) {
      id_ = uuid4_text();
      co_await emit(streamer_, records::response_event.attr("start")(id_));
    }
    // `piece` is a view into the document held by event(), which is suspended on this coroutine,
    // so it stays valid across the awaits.
    text_ += piece;
    co_await emit(streamer_, records::response_event.attr("content")(id_, text(piece)));
  }

  Task<void> stop() {
    if (!text_.empty()) {
      co_await emit(streamer_, records::response_event.attr("end")(id_));
      output_.attr("add_text")(text(text_));
      text_.clear();
    }
    if (tool_open_) {
      // The objects are invalid, not None, until a start event supplies them, so is_valid() tells
      // whether the member was sent.
      if (!tool_id_.is_valid()) providers::raise_missing_member(nb::none(), "start.toolUse.toolUseId");
      if (!tool_name_.is_valid()) providers::raise_missing_member(nb::none(), "start.toolUse.name");
      add_tool_call(self_, output_, tool_id_, tool_name_, parse_arguments(input_));
      // Everything about the tool is reset, so a later block cannot inherit its id, name or input.
      tool_open_ = false;
      tool_id_.reset();
      tool_name_.reset();
      input_.clear();
    }
  }

  nb::object self_, streamer_;
  nb::object output_ = new_output();
  nb::object id_;
  // `text_` is the text of the open block, and is empty when no text has been announced. `input_`
  // is the unparsed JSON text of the open tool use.
  std::string text_, input_;
  // The open tool needs a flag of its own, because a tool without arguments leaves `input_` empty.
  // `stopped_` records that messageStop was seen.
  bool tool_open_ = false, stopped_ = false;
  nb::object tool_id_, tool_name_;
};

// Any stream of event mappings, through the hooks.
class HookedStream {
 public:
  HookedStream(nb::object self, nb::object streamer)
      : self_(std::move(self)), streamer_(std::move(streamer)), buffer_(streaming::new_buffer()) {}

  Task<void> event(nb::object e) {
    // These are separate tests, not an else chain, so a mapping that holds several members has
    // each one handled, in this order.
    if (contains(e, output_type::CONTENT_BLOCK_START)) hook(self_, kBlockStart)(e, buffer_);
    if (contains(e, output_type::CONTENT_BLOCK_DELTA))
      co_await await_py(hook(self_, kBlockDelta)(e, buffer_, streamer_));
    if (contains(e, output_type::CONTENT_BLOCK_STOP))
      co_await await_py(hook(self_, kBlockStop)(buffer_, output_, streamer_));
    if (contains(e, output_type::MESSAGE_STOP)) {
      // The hook gets the event's inner members, so it finds the stop reason at the top level,
      // where a whole reply has it.
      hook(self_, kFinishDetails)(at(e, output_type::MESSAGE_STOP), output_);
      stopped_ = true;
    }
    if (contains(e, output_type::METADATA)) hook(self_, kTokenUsage)(at(e, output_type::METADATA), output_);
  }

  const nb::object& streamer() const { return streamer_; }

  Task<nb::object> finish() {
    if (!stopped_) raise_unfinished();
    streaming::Buffer b(buffer_);
    nb::object tc = b.get(streaming::Field::ToolCall);
    // The stop hook is called once more only if text or a tool call is still buffered, so an
    // override does not get an extra call after a stream whose blocks were all closed.
    if (truthy(b.get(streaming::Field::Text)) || (!tc.is_none() && truthy(tc)))
      co_await await_py(hook(self_, kBlockStop)(buffer_, output_, streamer_));
    co_return output_;
  }

 private:
  nb::object self_, streamer_, buffer_;
  nb::object output_ = new_output();
  bool stopped_ = false;
};

// Our event stream as the hooks receive it: each event a one-key mapping of its name to
// its members.
struct HookedEvents {
  // A pointer that is not owned; the stream object passed to read_hooked has to outlive it. It is
  // null when the stream is not ours, and read_hooked then does not use this adapter.
  providers::EventStream* events;
  Task<std::optional<nb::object>> next() {
    const rt::base::SseEvent* e = co_await events->next();
    if (!e) co_return std::nullopt;
    nb::dict event;
    // The event name becomes the key that HookedStream tests for. An event without data still
    // gives its key, with an empty dict, so a bare stop event is recognised.
    event[text(e->event)] = e->data.empty() ? nb::object(nb::dict()) : rt::json::loads(e->data);
    co_return std::move(event);
  }
  Task<void> close() { co_await events->close(); }
};

Task<nb::object> read_hooked(nb::object self, nb::object streamer, nb::object stream) {
  HookedStream hooked(self, streamer);
  HookedEvents ours{providers::as_event_stream(stream)};
  // Our own stream is read through the adapter. For any other stream the null pointer leaves
  // `stream` itself as the source of the items.
  rt::coro::AsyncItems<HookedEvents, nb::object> events(stream, ours.events ? &ours : nullptr, &rt::coro::itself);
  auto step = [&hooked](nb::object event) { return hooked.event(std::move(event)); };
  ChunkMark mark(hooked.streamer());
  co_await rt::coro::consume(events, mark, step);
  // finish() must wait for the end of the stream, because metadata may still follow messageStop.
  co_return co_await hooked.finish();
}

Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config, nb::object streamer) {
  nb::dict kwargs = request_kwargs(self, "converse_stream", messages, config);
  // NativeStream stands in for all seven of these hooks, so overriding any one of them selects the
  // hooked reader. The whole-reply hooks for text and tool calls are not listed, as no stream
  // calls them.
  bool own = keeps(self, {kTokenUsage, kFinishDetails, kBlockStart, kBlockDelta, kTextDelta, kToolCallDelta,
                          kBlockStop});
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object stream;
    if (providers::bedrock::is_runtime_client(client)) {
      stream = co_await providers::bedrock::converse_stream(client, kwargs);
    } else {
      nb::object result = co_await await_py(call_kwargs(client.attr("converse_stream"), kwargs));
      // Another client's reply is a mapping that holds the events under its stream member, whereas
      // our client returns the stream directly.
      stream = at(result, key::STREAM);
    }
    providers::EventStream* native = providers::as_event_stream(stream);
    // Both conditions are needed: the native reader takes raw event frames, which only our stream
    // has, and it bypasses the hooks.
    if (own && native) {
      NativeStream reader(self, streamer);
      co_return co_await reader.run(*native);
    }
    co_return co_await read_hooked(self, streamer, stream);
  };
  co_return co_await within(open_client(self), call);
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  if (truthy(stream)) {
    // When the method is not overridden, the C++ coroutine is awaited directly, without a round
    // trip through a Python awaitable. An override is called by attribute and must return
    // something that can be awaited.
    if (keeps(self, {kInvokeStreaming})) co_return co_await invoke_streaming(self, messages, config, streamer);
    co_return co_await await_py(hook(self, kInvokeStreaming)(messages, config, streamer));
  }
  if (keeps(self, {kInvokeStandard})) co_return co_await invoke_standard(self, messages, config);
  co_return co_await await_py(hook(self, kInvokeStandard)(messages, config));
}

}  // namespace

void add_call_members(rt::py::ClassBuilder& b) {
  using rt::coro::async_fn;
  // none() lets Python pass None for the argument, as callers do for an absent configuration.
  auto arg = [](const char* name) { return nb::arg(name).none(); };
  // The methods wrapped in async_fn are awaited where they are called and the others are plain
  // calls. An override has to keep the same form, or its call site will not fit it.
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), arg("messages"), arg("config"),
           arg("streamer"), arg("stream"));
  b.method("_invoke_standard", async_fn(b.qualname("_invoke_standard"), &invoke_standard), nb::arg("self"),
           arg("messages"), arg("config"));
  b.method("_invoke_streaming", async_fn(b.qualname("_invoke_streaming"), &invoke_streaming), nb::arg("self"),
           arg("messages"), arg("config"), arg("streamer"));
  b.method("_process_text", &process_text, nb::arg("self"), arg("content"), arg("output"));
  b.method("_process_tool_call", &process_tool_call, nb::arg("self"), arg("content"), arg("output"));
  b.method("_process_content_block_start", &process_content_block_start, nb::arg("self"), arg("event"),
           arg("buffer"));
  b.method("_process_content_block_delta", async_fn(b.qualname("_process_content_block_delta"), &process_content_block_delta),
           nb::arg("self"), arg("event"), arg("buffer"), arg("streamer"));
  b.method("_process_content_block_stop", async_fn(b.qualname("_process_content_block_stop"), &process_content_block_stop),
           nb::arg("self"), arg("buffer"), arg("output"), arg("streamer"));
  b.method("_process_text_delta", async_fn(b.qualname("_process_text_delta"), &process_text_delta), nb::arg("self"),
           arg("delta"), arg("buffer"), arg("streamer"));
  b.method("_process_tool_call_delta", &process_tool_call_delta, nb::arg("self"), arg("delta"), arg("buffer"));
  b.method("_process_token_usage", &process_token_usage, nb::arg("self"), arg("result"), arg("output"));
  b.method("_process_finish_details", &process_finish_details, nb::arg("self"), arg("result"), arg("output"));
}

void init_call_hooks(nb::handle cls) {
  // The class's own dict is read, not its MRO, so add_call_members must have added the methods by
  // then. The references are borrowed and stay valid only while that dict keeps the same entries.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  Names& n = names();
  for (unsigned i = 0; i < kHookCount; ++i) n.own[i] = PyDict_GetItemString(dict, kHookNames[i]);
}

}  // namespace inference::lm_invoker::bedrock
