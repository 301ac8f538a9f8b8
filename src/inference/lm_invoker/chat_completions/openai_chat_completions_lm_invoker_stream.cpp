// A streamed chat completion: deltas merged into thinking, text and tool-call blocks
// through the stream buffer, block events emitted as the answer arrives, and the same
// LMOutput as the complete response.
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/mixin/streaming_buffer.h"
#include "inference/lm_invoker/chat_completions/openai_chat_completions_members.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/records.h"
#include "rt/coro/task.h"

namespace inference::lm_invoker::openai_chat_completions {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
namespace st = streaming;

constexpr std::string_view kChoices = "choices";
constexpr std::string_view kDelta = "delta";
constexpr std::string_view kIndex = "index";

using providers::JsonType;
using providers::text_of;

// Paths of a chunk's members, from the chunk's root.
constexpr std::string_view kReasoningContentPath = "choices.delta.reasoning_content";
constexpr std::string_view kReasoningPath = "choices.delta.reasoning";
constexpr std::string_view kContentPath = "choices.delta.content";
constexpr std::string_view kRefusalPath = "choices.delta.refusal";
constexpr std::string_view kToolCallsPath = "choices.delta.tool_calls";

enum Hook : unsigned { kThinkingDelta, kTextDelta, kToolCallDelta, kExtractThinking, kHookCount };
constexpr const char* kHookNames[kHookCount] = {"_process_thinking_delta", "_process_text_delta",
                                                "_process_tool_call_delta",
                                                "_extract_thinking_content"};

struct Names {
  std::array<nb::handle, kHookCount> hooks, own;
  rt::py::Immortal incomplete;
  nb::handle citations, add_citation, add_tool_call, function, arguments, name,
      id, type, clear;
};

Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] {
    Names n;
    for (unsigned i = 0; i < kHookCount; ++i) n.hooks[i] = interned(kHookNames[i]);
    n.citations = interned("citations");
    n.add_citation = interned("add_citation");
    n.add_tool_call = interned("add_tool_call");
    n.function = interned("function");
    n.arguments = interned("arguments");
    n.name = interned("name");
    n.id = interned("id");
    n.type = interned("type");
    n.clear = interned("clear");
    return n;
  }};
  return *n;
}

nb::object call_method(nb::handle obj, nb::handle name) {
  PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// --- our own delta steps ---------------------------------------------------------------

nb::object extract_thinking_content(Element delta) {
  std::string_view t = text_of(delta, key::REASONING_CONTENT, kReasoningContentPath);
  if (t.empty()) t = text_of(delta, key::REASONING, kReasoningPath);
  return t.empty() ? nb::object(nb::none()) : nb::object(text(t));
}

// The tool calls of one choice being gathered: the stream key of each call to its mapping,
// in the order the calls began.
struct Gathered {
  nb::dict calls;
  std::string latest;  // the key of the last fragment's call
  // Stream key to the key of the call now gathered under it, where a fragment naming
  // another call came at a key already taken.
  std::unordered_map<std::string, std::string> current;
};

// The per-delta steps of one stream, bound to the invoker like Parser. A stream's own
// Deltas (`per_choice`) gathers each choice's tool calls apart from the buffer, so that
// whatever arrives between a call's pieces (another choice's deltas, or text of its own)
// leaves the call open; they are committed at the choice's finish or the stream's end.
// A delta step called alone gathers into the buffer, whose next switch commits them.
class Deltas {
 public:
  explicit Deltas(nb::handle self, bool per_choice = false)
      : self_(nb::borrow(self)), host_(self), per_choice_(per_choice) {
    const Names& n = names();
    for (unsigned i = 0; i < kHookCount; ++i)
      if (keeps(self, n.hooks[i], n.own[i])) own_ |= 1u << i;
    thinking_ = truthy(get(self, "thinking").attr("enabled"));
  }

  const st::Host& host() const { return host_; }
  // The choice whose delta comes next: the stream index of its tool calls is its own.
  void set_choice(int64_t choice) { choice_ = choice; }

  // The three steps of one delta, in their order.
  Task<void> process(DocRef doc, Element delta, nb::object buffer, nb::object output,
                     nb::object streamer) {
    nb::object wired;
    for (Hook hook : {kThinkingDelta, kTextDelta, kToolCallDelta}) {
      if (own_ & (1u << hook)) {
        if (idle(hook, delta)) continue;  // its frame is spared
        if (hook == kThinkingDelta) co_await thinking(doc, delta, buffer, output, streamer);
        if (hook == kTextDelta) co_await text_delta(delta, buffer, output, streamer);
        if (hook == kToolCallDelta) co_await tool_calls(delta, buffer, output, streamer);
        continue;
      }
      if (!wired.is_valid()) wired = rt::json::wire_value(doc, delta);
      nb::object step = nb::getattr(self_, names().hooks[hook])(wired, buffer, output, streamer);
      co_await await_py(std::move(step));
    }
  }

  Task<void> thinking(DocRef doc, Element delta, nb::object buffer, nb::object output,
                      nb::object streamer) {
    if (!thinking_) co_return;
    nb::object reasoning = own_ & (1u << kExtractThinking)
                               ? extract_thinking_content(delta)
                               : nb::getattr(self_, names().hooks[kExtractThinking])(
                                     rt::json::wire_value(doc, delta));
    if (reasoning.is_none() || !truthy(reasoning)) co_return;
    co_await st::stream_thinking(host_, reasoning, buffer, output, streamer);
  }

  // A refusal is answer text as much as the content is: the same reply unstreamed gives
  // it as text, so a stream keeps both, the refusal first.
  Task<void> text_delta(Element delta, nb::object buffer, nb::object output, nb::object streamer) {
    constexpr std::pair<std::string_view, std::string_view> kTexts[] = {{key::REFUSAL, kRefusalPath},
                                                                        {key::CONTENT, kContentPath}};
    for (auto [name, path] : kTexts) {
      std::string_view piece = text_of(delta, name, path);
      if (piece.empty()) continue;
      co_await st::stream_text(host_, text(piece), buffer, output, streamer);
    }
  }

  Task<void> tool_calls(Element delta, nb::object buffer, nb::object output, nb::object streamer);

  // Commits the tool calls gathered for `choice`, once it gave its finish reason.
  Task<void> finish(int64_t choice, nb::object buffer, nb::object output, nb::object streamer) {
    auto slot = slots_.find(choice);
    if (slot != slots_.end()) co_await commit(slot->second, buffer, output, streamer);
  }

  // Commits the tool calls still open at the stream's end, choice by choice in the order
  // the choices began.
  Task<void> finish_all(nb::object buffer, nb::object output, nb::object streamer) {
    for (size_t i = 0; i < gathered_.size(); ++i) co_await commit(i, buffer, output, streamer);
  }

 private:
  Gathered& gathered(int64_t choice) {
    auto [slot, added] = slots_.try_emplace(choice, gathered_.size());
    if (added) gathered_.emplace_back();
    return gathered_[slot->second];
  }

  // The calls of one choice go through the buffer's tool-call block and its flush, as a
  // call gathered there would.
  Task<void> commit(size_t slot, nb::object buffer, nb::object output, nb::object streamer) {
    if (PyDict_GET_SIZE(gathered_[slot].calls.ptr()) == 0) co_return;
    if (!st::Buffer(buffer).get(st::Field::Type).is(st::kinds().tool_call))
      co_await st::switch_buffer(host_, nb::borrow(st::kinds().tool_call), buffer, output, streamer);
    Gathered done = std::move(gathered_[slot]);
    gathered_[slot] = Gathered();
    st::Buffer b(buffer);
    nb::object held = b.get(st::Field::ToolCall);
    if (truthy(held)) st::flush_tool_call(host_, buffer, output);
    b.set(st::Field::ToolCall, done.calls);
    st::flush_tool_call(host_, buffer, output);
    b.set(st::Field::ToolCall, nb::dict());
  }

  // True when our own step of `hook` has nothing to do with `delta`.
  // It reads the members as the step would, so a member of another type is refused here.
  bool idle(Hook hook, Element delta) const {
    if (hook == kTextDelta)
      return text_of(delta, key::CONTENT, kContentPath).empty() && text_of(delta, key::REFUSAL, kRefusalPath).empty();
    if (hook == kThinkingDelta)
      return !thinking_ || ((own_ & (1u << kExtractThinking)) &&
                            text_of(delta, key::REASONING_CONTENT, kReasoningContentPath).empty() &&
                            text_of(delta, key::REASONING, kReasoningPath).empty());
    auto fragments = providers::typed_member(delta, key::TOOL_CALLS, kToolCallsPath, JsonType::Array);
    return !fragments || fragments->get_array().value_unsafe().size() == 0;
  }

  nb::object self_;
  st::Host host_;
  bool thinking_ = false;
  unsigned own_ = 0;
  bool per_choice_;
  int64_t choice_ = 0;
  std::vector<Gathered> gathered_;             // per choice, in the order they began
  std::unordered_map<int64_t, size_t> slots_;  // choice index to its place there
};

// Joins `piece` to the text under `name` of `mapping`, growing it in place when the
// mapping holds the only reference.
void append_text(nb::handle mapping, nb::handle name, nb::handle piece) {
  PyObject* current = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
  if (!current && PyErr_Occurred()) throw nb::python_error();
  if (!current || !PyUnicode_Check(current)) {
    if (PyDict_SetItem(mapping.ptr(), name.ptr(), piece.ptr()) < 0) throw nb::python_error();
    return;
  }
  Py_INCREF(current);
  if (PyDict_DelItem(mapping.ptr(), name.ptr()) < 0) {
    Py_DECREF(current);
    throw nb::python_error();
  }
  PyUnicode_Append(&current, piece.ptr());
  if (!current) throw nb::python_error();
  nb::object joined = nb::steal(current);
  if (PyDict_SetItem(mapping.ptr(), name.ptr(), joined.ptr()) < 0) throw nb::python_error();
}

// The key under which a fragment's call is gathered among its choice's calls: its stream
// index; a fragment without one continues the call it names by id, or else the latest
// call. The index is only a key: nothing is sized or walked by it.
std::string fragment_key(Element fragment, std::string_view id, const std::string& latest) {
  auto index = providers::typed_member(fragment, kIndex, "choices.delta.tool_calls.index", JsonType::Integer);
  if (index && index->is_int64()) return std::to_string(index->get_int64().value_unsafe());
  if (index) return std::to_string(index->get_uint64().value_unsafe());
  if (!id.empty()) return "id:" + std::string(id);
  return latest.empty() ? "0" : latest;
}

// Tool calls are gathered per stream index (index key to the call's mapping, in
// first-seen order), so fragments of several calls may interleave; the flush adds them
// all in that order.
Task<void> Deltas::tool_calls(Element delta, nb::object buffer, nb::object output,
                              nb::object streamer) {
  const Names& n = names();
  auto fragments = providers::typed_member(delta, key::TOOL_CALLS, kToolCallsPath, JsonType::Array);
  if (!fragments) co_return;
  simdjson::dom::array list = fragments->get_array().value_unsafe();
  if (list.size() == 0) co_return;
  if (!st::Buffer(buffer).get(st::Field::Type).is(st::kinds().tool_call))
    co_await st::switch_buffer(host_, nb::borrow(st::kinds().tool_call), buffer, output, streamer);
  st::Buffer b(buffer);
  nb::object held = b.get(st::Field::ToolCall);
  if (!PyDict_Check(held.ptr()) || nb::borrow<nb::dict>(held).contains(n.function)) {
    // A single call buffered by other code is committed before gathering starts.
    if (truthy(held)) st::flush_tool_call(host_, buffer, output);
    held = nb::dict();
    b.set(st::Field::ToolCall, held);
  }
  Gathered alone;
  if (!per_choice_) {
    alone.calls = nb::borrow<nb::dict>(held);
    alone.latest = rt::py::str(b.get(st::Field::Id));
  }
  Gathered& g = per_choice_ ? gathered(choice_) : alone;
  nb::dict& calls = g.calls;
  for (Element fragment : list) {
    // A fragment of another type names no call: the provider's fault, never passed over.
    if (!fragment.is_object()) providers::raise_wrong_type(kToolCallsPath, JsonType::Object, fragment);
    std::string_view id = text_of(fragment, key::ID, "choices.delta.tool_calls.id");
    (void)text_of(fragment, key::TYPE, "choices.delta.tool_calls.type");
    std::string base = fragment_key(fragment, id, g.latest);
    auto alias = g.current.find(base);
    std::string key_text = alias == g.current.end() ? base : alias->second;
    nb::str k(key_text.data(), key_text.size());
    auto function =
        providers::typed_member(fragment, key::FUNCTION, "choices.delta.tool_calls.function", JsonType::Object);
    std::string_view piece = text_of(function, key::ARGUMENTS, "choices.delta.tool_calls.function.arguments");
    (void)text_of(function, key::NAME, "choices.delta.tool_calls.function.name");
    PyObject* call = PyDict_GetItemWithError(calls.ptr(), k.ptr());
    if (!call && PyErr_Occurred()) throw nb::python_error();
    if (call && !id.empty()) {
      // A fragment that names another call than the one gathered at its index starts that
      // call (services that number every parallel call 0); one that repeats the id goes on.
      nb::object held = nb::borrow(call).attr("get")(n.id);
      if (PyUnicode_Check(held.ptr()) && nb::cast<std::string_view>(held) != id) {
        key_text = base + "/" + std::string(id);
        g.current[base] = key_text;
        k = nb::str(key_text.data(), key_text.size());
        call = PyDict_GetItemWithError(calls.ptr(), k.ptr());
        if (!call && PyErr_Occurred()) throw nb::python_error();
      }
    }
    if (call) {
      nb::object fn = nb::borrow(call)[n.function];
      if (!piece.empty()) append_text(fn, n.arguments, text(piece));
    } else {
      nb::object mapping = rt::json::to_python(fragment);
      nb::object fn = mapping.attr("get")(n.function);
      if (fn.is_none() || !PyDict_Check(fn.ptr())) {
        fn = nb::dict();
        mapping[n.function] = fn;
      }
      fn[n.arguments] = text(piece);
      calls[k] = mapping;
    }
    g.latest = key_text;
    b.set(st::Field::Id, k);
  }
}

void flush_one(nb::handle self, nb::handle call, nb::handle output) {
  const Names& n = names();
  nb::object function = call.attr("get")(n.function);
  nb::object name = nb::none(), arguments = nb::none();
  if (!function.is_none() && is_mapping(function)) {
    name = function.attr("get")(n.name);
    arguments = function.attr("get")(n.arguments);
  }
  std::string args = arguments.is_none() ? std::string() : rt::py::str(arguments);
  nb::object tool_call =
      read_tool_call(self, call.attr("get")(n.id), call.attr("get")(n.type), name, args, CallsAt::Delta);
  if (!tool_call.is_valid()) return;
  PyObject* r = PyObject_CallMethodOneArg(output.ptr(), n.add_tool_call.ptr(), tool_call.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

// Adds the gathered tool calls (or the one call a subclass buffered) and empties the
// mapping in place.
void flush_tool_call_buffer(nb::handle self, nb::handle buffer, nb::handle output) {
  const Names& n = names();
  st::Buffer b(buffer);
  if (!b.get(st::Field::Type).is(st::kinds().tool_call)) return;
  nb::object calls = b.get(st::Field::ToolCall);
  if (!truthy(calls)) return;
  if (PyDict_Check(calls.ptr()) && !nb::borrow<nb::dict>(calls).contains(n.function)) {
    for (nb::handle call : nb::borrow<nb::dict>(calls).values()) flush_one(self, call, output);
  } else {
    flush_one(self, calls, output);
  }
  call_method(calls, n.clear);
}

nb::object incomplete_stream_error() {
  static constinit rt::py::Once cls{
      [] { return lookup("ravu_inference._http.RemoteProtocolError"); }};
  return cls("The response stream ended before the model finished its answer.");
}

Task<nb::object> process_streaming_output(nb::object self, nb::object result, nb::object streamer) {
  const Names& n = names();
  Parser parser(self);
  Deltas deltas(self, /*per_choice=*/true);
  nb::object buffer = st::new_buffer();
  nb::object output = records::lm_output();
  nb::object citations = records::lm_output();
  StreamEvents events(result, &element_of, [&parser](const StreamEvents::Event& e) {
    parser.raise_if_response_error(e.first, e.second, nb::handle());
  });
  bool finished = false;  // a choice reported why the model stopped
  auto step = [&](StreamEvents::Event next) -> Task<void> {
    DocRef doc = std::move(next.first);
    Element chunk = next.second;
    if (auto choices = providers::typed_member(chunk, kChoices, kChoices, JsonType::Array)) {
      simdjson::dom::array list = choices->get_array().value_unsafe();
      int64_t position = 0;
      for (Element choice : list) {
        if (!choice.is_object()) providers::raise_wrong_type(kChoices, JsonType::Object, choice);
        const bool ends = !text_of(choice, key::FINISH_REASON, "choices.finish_reason").empty();
        finished = finished || ends;
        auto index = providers::typed_member(choice, kIndex, "choices.index", JsonType::Integer);
        const int64_t at = index && index->is_int64() ? index->get_int64().value_unsafe() : position;
        deltas.set_choice(at);
        ++position;
        auto delta = providers::typed_member(choice, kDelta, "choices.delta", JsonType::Object);
        if (delta) co_await deltas.process(doc, *delta, buffer, output, streamer);
        if (ends) co_await deltas.finish(at, buffer, output, streamer);
      }
    }
    parser.process_citations(doc, chunk, nb::handle(), citations);
    parser.process_analytics(doc, chunk, nb::handle(), output);
  };
  ChunkMark mark(streamer);
  co_await rt::coro::consume(events, mark, step);
  // Our stream ends with "[DONE]"; without it, only a finish reason shows that the
  // answer was complete rather than cut off.
  if (events.native() && !events.done() && !finished) openai::raise_error(incomplete_stream_error());
  co_await deltas.finish_all(buffer, output, streamer);
  co_await st::switch_buffer(deltas.host(), nb::borrow(st::kinds().none), buffer, output, streamer);
  parser.normalize_output_tool_calls(output);
  nb::object found = nb::getattr(citations, n.citations);
  if (truthy(found)) {
    PyObject* r = PyObject_CallMethodOneArg(output.ptr(), n.add_citation.ptr(), found.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  }
  co_return output;
}

// --- the Python-visible steps ----------------------------------------------------------

Task<nb::object> thinking_delta_method(nb::object self, nb::object delta, nb::object buffer,
                                       nb::object output, nb::object streamer) {
  auto [doc, e] = element_of(delta);
  Deltas d(self);
  co_await d.thinking(doc, e, buffer, output, streamer);
  co_return nb::none();
}

Task<nb::object> text_delta_method(nb::object self, nb::object delta, nb::object buffer,
                                   nb::object output, nb::object streamer) {
  auto [doc, e] = element_of(delta);
  Deltas d(self);
  co_await d.text_delta(e, buffer, output, streamer);
  co_return nb::none();
}

Task<nb::object> tool_call_delta_method(nb::object self, nb::object delta, nb::object buffer,
                                        nb::object output, nb::object streamer) {
  auto [doc, e] = element_of(delta);
  Deltas d(self);
  co_await d.tool_calls(e, buffer, output, streamer);
  co_return nb::none();
}

nb::object extract_thinking_content_method(nb::handle, nb::handle delta) {
  auto [doc, e] = element_of(delta);
  return extract_thinking_content(e);
}

}  // namespace

void add_stream_members(rt::py::ClassBuilder& b) {
  using rt::coro::async_fn;
  b.method("_process_streaming_output",
           async_fn(b.qualname("_process_streaming_output"), &process_streaming_output),
           nb::arg("self"), nb::arg("result"), nb::arg("streamer"));
  auto delta_step = [&](const char* name, auto fn) {
    b.method(name, async_fn(b.qualname(name), fn), nb::arg("self"), nb::arg("delta"),
             nb::arg("buffer"), nb::arg("output"), nb::arg("streamer"));
  };
  delta_step("_process_thinking_delta", &thinking_delta_method);
  delta_step("_process_text_delta", &text_delta_method);
  delta_step("_process_tool_call_delta", &tool_call_delta_method);
  b.method("_extract_thinking_content", &extract_thinking_content_method, nb::arg("self"),
           nb::arg("delta"));
  b.method("_flush_tool_call_buffer", &flush_tool_call_buffer, nb::arg("self"), nb::arg("buffer"),
           nb::arg("output"),
           "Adds the tool calls gathered in the buffer, in the order they began, and empties it.");
}

void init_stream_hooks(nb::handle cls) {
  Names& n = names();
  for (unsigned i = 0; i < kHookCount; ++i) n.own[i] = own_member(cls, kHookNames[i]);
}

}  // namespace inference::lm_invoker::openai_chat_completions
