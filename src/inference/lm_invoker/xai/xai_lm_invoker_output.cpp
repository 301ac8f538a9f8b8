// xAI replies as LMOutput: a complete response (thinking, text or structured answer,
// function calls, code-execution results, a generated image, citations, usage) and a
// streamed chat, whose deltas go through the stream buffer as block events while the
// final snapshot gives citations, code results, usage and the finish reason.
#include <string>
#include <unordered_set>
#include <vector>

#include "inference/_providers/reply_members.h"
#include "inference/_providers/xai_client.h"
#include "inference/lm_invoker/chat_completions/openai_chat_completions_lm_invoker.h"
#include "inference/lm_invoker/mixin/streaming_buffer.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/lm_invoker/xai/xai_lm_invoker.h"
#include "inference/records.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/consume.h"
#include "rt/json/document.h"

namespace inference::lm_invoker::xai {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
namespace st = streaming;
namespace client = providers::xai;

// Replies become output records through hooks that a subclass may override, and the position of a
// name in this table is its `Hook` value. `init_hooks` records the class's own functions,
// `own_hooks` compares an invoker's type with them to give a bit mask, and `run` or
// `Stream::chunk` then calls the C++ code directly or the Python override. A complete response
// goes through the processors in turn. A stream goes through a `Stream`, which holds the open
// buffer and the output, and its last block is closed before citations and code results are read
// from the final snapshot. `init_hooks` must run before a mask is computed, as the mask depends on
// what it recorded.
constexpr const char* kHookNames[kHookCount] = {
    "_process_thinkings",       "_process_text",          "_process_tool_calls",
    "_process_code_exec_results", "_process_attachments", "_process_citations",
    "_process_analytics",       "_process_thinking_delta", "_process_text_delta",
    "_process_tool_call_delta", "_process_standard_output", "_process_streaming_output"};

// Both arrays are indexed by `Hook`: `hooks` has the interned method names, `own` the functions
// that `init_hooks` found in the class. The entries of `own` are borrowed from the class's dict.
struct Names {
  nb::handle hooks[kHookCount];
  nb::handle own[kHookCount];
};

// Returns a mutable reference because the initializer fills only `hooks`; `own` has to wait until
// the class exists.
Names& names() {
  static constinit rt::py::OnceValue<Names> n{[] {
    Names n;
    for (unsigned i = 0; i < kHookCount; ++i) n.hooks[i] = interned(kHookNames[i]);
    return n;
  }};
  return *n;
}

nb::object call_method(nb::handle obj, const char* name, nb::handle arg) {
  PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), interned(name).ptr(), arg.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// A missing value (None) reads as empty text, and a non-text value goes through `str`, so 5 reads
// as "5".
std::string read_text(nb::handle obj, std::string_view name) {
  nb::object v = field(obj, name);
  return v.is_none() ? std::string() : rt::py::str(v);
}

bool thinking_enabled(nb::handle self) { return truthy(get(get(self, "thinking"), "enabled")); }

// --- the processors of a complete response ------------------------------------------

void process_thinkings(nb::handle self, nb::handle response, nb::handle output) {
  // With thinking off, reasoning that the reply still carries is dropped.
  if (!thinking_enabled(self)) return;
  nb::object reasoning = field(response, key::REASONING_CONTENT);
  if (empty(reasoning)) return;
  nb::list items;
  items.append(records::thinking(nb::arg("thinking") = reasoning));
  call_method(output, "add_thinking", items);
}

void process_text(nb::handle self, nb::handle response, nb::handle output) {
  nb::object content = field(response, key::CONTENT);
  if (empty(content)) return;
  // The schema decides the form: without one the content is added as it came, with one it is
  // parsed as JSON and passed through `_extract_structured_output`. That method is fetched from
  // the invoker, so an override of it applies.
  if (empty(get(self, "response_schema"))) {
    call_method(output, "add_text", content);
    return;
  }
  nb::object parsed = openai::lenient_json(rt::py::str(content));
  call_method(output, "add_structured", get(self, "_extract_structured_output")(parsed));
}

void process_tool_calls(nb::handle self, nb::handle response, nb::handle output) {
  // Without tools of the caller's there is no name to match, so the reply's calls are not even
  // read.
  if (empty(get(self, "tools"))) return;
  nb::object calls = field(response, key::TOOL_CALLS);
  if (empty(calls)) return;
  nb::object names_ = get(self, "_tool_names");
  nb::list items;
  for (nb::handle call : calls) {
    nb::object function = field(call, key::FUNCTION);
    nb::object name = field(function, key::NAME);
    int known = PySequence_Contains(names_.ptr(), name.ptr());
    // `PySequence_Contains` gives -1 on error, 0 for absent and 1 for present; the error must be
    // split off first or it would count as a match.
    if (known < 0) throw nb::python_error();
    if (!known) continue;  // a server-side tool's call
    items.append(records::tool_call(
        nb::arg("id") = field(call, key::ID), nb::arg("name") = name,
        nb::arg("args") = openai_chat_completions::tool_arguments(read_text(function, key::ARGUMENTS))));
  }
  // When every call was a server-side tool's, the output is left untouched.
  if (PyList_GET_SIZE(items.ptr())) call_method(output, "add_tool_call", items);
}

void process_code_exec_results(nb::handle self, nb::handle response, nb::handle output) {
  if (!has_native_tool(self, "CODE_INTERPRETER")) return;
  nb::object outputs = get(response, "tool_outputs");
  if (empty(outputs)) return;
  for (nb::handle item : outputs) {
    nb::object message = field(item, key::MESSAGE);
    if (empty(message)) continue;
    nb::object calls = field(message, key::TOOL_CALLS);
    if (empty(calls)) continue;
    // Only the first call of a message is looked at; its type decides whether the message counts.
    nb::object first = calls[0];
    nb::object type = field(first, key::TYPE);
    // The integer check comes first so that None or a text type skips the message instead of
    // failing the cast.
    if (!PyLong_Check(type.ptr()) || nb::cast<long>(type) != kCodeExecutionToolCallType) continue;
    using providers::JsonType;
    // Both the message content and the call's arguments are JSON texts holding an object. The path
    // given to `checked` names the field concerned.
    nb::object result = providers::checked(rt::json::loads(read_text(message, key::CONTENT)), JsonType::Object,
                                           "tool_outputs.message.content");
    nb::object args = providers::checked(rt::json::loads(read_text(field(first, key::FUNCTION), key::ARGUMENTS)),
                                         JsonType::Object, "tool_outputs.message.tool_calls.function.arguments");
    nb::object code = field(args, key::CODE);
    // Missing code becomes empty text before the type check, which therefore applies only to a
    // value that is present.
    if (code.is_none()) code = text("");
    providers::checked(code, JsonType::Text, "tool_outputs.message.tool_calls.function.arguments.code");
    nb::list streams;
    // Standard output comes before standard error, and empty ones are left out: "4\n" with an
    // empty stderr gives a list of one.
    for (std::string_view k : {key::STDOUT, key::STDERR}) {
      nb::object s = providers::checked(field(result, k), JsonType::Text,
                                        "tool_outputs.message.content." + std::string(k));
      if (!empty(s)) streams.append(s);
    }
    call_method(output, "add_code_exec_result",
                records::code_exec_result(nb::arg("id") = field(first, key::ID), nb::arg("code") = code,
                                         nb::arg("output") = streams));
  }
}

void process_attachments(nb::handle self, nb::handle response, nb::handle output) {
  // The `base64` attribute is read only when image generation is configured, so other replies need
  // not have it.
  if (!has_native_tool(self, "IMAGE_GENERATION")) return;
  nb::object url = text(rt::py::str(get(response, "base64")));
  nb::list items;
  // The value goes to `from_data_url`, so it is taken as a full data URL and not as bare base64
  // text.
  items.append(records::attachment.attr("from_data_url")(url));
  call_method(output, "add_attachment", items);
}

// Each URL becomes a chunk whose content is the constant citation type; the URL itself is found
// only in the metadata.
void process_citations(nb::handle, nb::handle response, nb::handle output) {
  nb::object citations = field(response, key::CITATIONS);
  if (empty(citations)) return;
  nb::list items;
  for (nb::handle url : citations) {
    nb::dict metadata;
    metadata[text(key::URL)] = url;
    metadata[text(key::TYPE)] = text(key::URL_CITATION);
    items.append(records::chunk(nb::arg("content") = text(key::URL_CITATION), nb::arg("metadata") = metadata));
  }
  call_method(output, "add_citation", items);
}

// Assigns a new mapping, so a later reason replaces an earlier one together with the rest of the
// details.
void set_finish_reason(nb::handle output, nb::handle reason) {
  nb::dict details;
  details[text(key::FINISH_REASON)] = reason;
  output.attr("finish_details") = details;
}

// Output tokens count the reasoning tokens, which xAI reports apart from the completion.
void set_usage(nb::handle self, nb::handle output, nb::handle prompt, nb::handle completion,
               nb::handle reasoning, nb::handle cached) {
  nb::object thinking = reasoning.is_none() ? nb::object(nb::int_(0)) : nb::borrow(reasoning);
  nb::dict counts;
  counts["input_tokens"] = prompt;
  // Completion 120 and reasoning 80 give 200 output tokens, with the 80 also reported as thinking
  // tokens. The sum is made on Python objects, so it cannot overflow.
  PyObject* total = PyNumber_Add(completion.ptr(), thinking.ptr());
  if (!total) throw nb::python_error();
  counts["output_tokens"] = nb::steal(total);
  counts["cached_tokens"] = cached.is_none() ? nb::object(nb::int_(0)) : nb::borrow(cached);
  counts["thinking_tokens"] = thinking;
  record_token_usage(self, output, counts);
}

void process_analytics(nb::handle self, nb::handle response, nb::handle output) {
  // The finish reason and the usage are independent: a reply without usage still gets its finish
  // details.
  nb::object choice = field(response, "_choice");
  if (!empty(choice)) {
    nb::object reason = field(choice, key::FINISH_REASON);
    if (!empty(reason)) set_finish_reason(output, reason);
  }
  nb::object usage = field(response, key::USAGE);
  if (empty(usage)) return;
  nb::object prompt = field(usage, key::PROMPT_TOKENS), completion = field(usage, key::COMPLETION_TOKENS);
  // Usage is recorded only with both the prompt and completion counts; missing reasoning or cached
  // counts become 0 in `set_usage`.
  if (prompt.is_none() || completion.is_none()) return;
  set_usage(self, output, prompt, completion, field(usage, key::REASONING_TOKENS),
            field(usage, key::CACHED_PROMPT_TEXT_TOKENS));
}

using Processor = void (*)(nb::handle, nb::handle, nb::handle);
// Indexed by `Hook`, so the order must follow that of `kHookNames`, and the processor hooks must
// come first there. A new processor has to go into both tables at the same position.
constexpr Processor kProcessors[] = {process_thinkings,   process_text,      process_tool_calls,
                                     process_code_exec_results, process_attachments,
                                     process_citations,   process_analytics};

// Runs the processor `h` on `response`: ours, or the class's override.
void run(nb::handle self, unsigned own, Hook h, nb::handle response, nb::handle output) {
  if (keeps(own, h)) {
    kProcessors[h](self, response, output);
    return;
  }
  // The override is fetched from the instance and is already bound, so `self` is not passed.
  nb::getattr(self, names().hooks[h])(response, output);
}

nb::object process_standard_output(nb::handle self, nb::handle result) {
  // The mask is computed once and used for the whole reply.
  unsigned own = own_hooks(self);
  nb::object output = records::lm_output();
  // This is the order in which the output receives its items: thinking first, then text, tool
  // calls and the rest. The analytics come last.
  for (Hook h : {kThinkings, kText, kToolCalls, kCodeExecResults, kAttachments, kCitations, kAnalytics})
    run(self, own, h, result, output);
  return output;
}

// --- streams ------------------------------------------------------------------------

// One streamed function-call fragment.
struct Piece {
  std::string id, name, arguments;
};

// The state of one stream: the open block, the output, and what the deltas need of the
// invoker, read once.
class Stream {
 public:
  // Tool names are copied into a C++ set, and the mask and thinking flag are kept, so a fragment
  // needs no attribute reads on the invoker to be checked. Changes to the invoker during the
  // stream are not seen here.
  Stream(nb::handle self, nb::object buffer, nb::object output, nb::object streamer)
      : self_(nb::borrow(self)), host_(self), buffer_(std::move(buffer)), output_(std::move(output)),
        streamer_(std::move(streamer)), own_(own_hooks(self)), thinking_(thinking_enabled(self)) {
    for (nb::handle name : get(self, "_tool_names")) tool_names_.insert(rt::py::str(name));
  }

  const nb::object& self() const { return self_; }
  const nb::object& output() const { return output_; }
  const nb::object& streamer() const { return streamer_; }
  unsigned own() const { return own_; }

  // `delta` is a view, so the caller must keep its text alive until the task has finished. With
  // thinking off, or on an empty delta, the buffer is not touched.
  Task<void> thinking(std::string_view delta) {
    if (!thinking_ || delta.empty()) co_return;
    co_await st::stream_thinking(host_, text(delta), buffer_, output_, streamer_);
  }

  // As in `thinking`, the caller owns the viewed text and an empty delta changes nothing. No
  // setting switches text off.
  Task<void> text_delta(std::string_view delta) {
    if (delta.empty()) co_return;
    co_await st::stream_text(host_, text(delta), buffer_, output_, streamer_);
  }

  // The tool calls of one choice: a tool-call block even when every call is a server
  // tool's; a call continues while the fragments keep its id. A call without an id (the
  // reply's default, the empty text) is a call of its own, as the unstreamed reply reads:
  // the block's empty id before its first call continues nothing.
  Task<void> tool_calls(const std::vector<Piece>& pieces) {
    if (pieces.empty()) co_return;
    co_await st::switch_buffer(host_, nb::borrow(st::kinds().tool_call), buffer_, output_, streamer_);
    for (const Piece& p : pieces) {
      if (!tool_names_.count(p.name)) continue;
      nb::str id = text(p.id);
      st::Buffer b(buffer_);
      // Fragments with id "a" and arguments `{"x":` and `1}` join into `{"x":1}`; an id "b" then
      // starts another call. The mapping must also be non-empty, since a flushed buffer has a
      // cleared one and has no call to extend.
      if (b.get(st::Field::Id).equal(id) && truthy(b.get(st::Field::ToolCall))) {
        st::append_arguments(buffer_, text(p.arguments));
        continue;
      }
      nb::dict function, call;
      function[text(key::NAME)] = text(p.name);
      function[text(key::ARGUMENTS)] = text(p.arguments);
      call[text(key::ID)] = id;
      call[text(key::FUNCTION)] = function;
      st::start_call(host_, id, call, buffer_, output_);
    }
  }

  // A chunk's deltas, read from any chunk object.
  Task<void> chunk(nb::handle chunk) {
    // Thinking goes before text and text before tool calls, the same order as in `chunk_of`.
    for (Hook h : {kThinkingDelta, kTextDelta, kToolCallDelta}) {
      if (!keeps(own_, h)) {
        // An override works on the same buffer and output as the C++ steps, so a class can replace
        // one delta hook and keep the others. Its result must be awaitable.
        nb::object step = nb::getattr(self_, names().hooks[h])(chunk, buffer_, output_, streamer_);
        co_await await_py(step);
        continue;
      }
      co_await step(h, chunk);
    }
  }

  // One delta step of `chunk`, read through its attributes.
  Task<void> step(Hook h, nb::handle chunk) {
    if (h == kToolCallDelta) {
      co_await choices(chunk);
      co_return;
    }
    // The text is a local that lives across the awaits below, which only take a view of it.
    std::string delta = read_text(chunk, h == kThinkingDelta ? key::REASONING_CONTENT : key::CONTENT);
    if (h == kThinkingDelta)
      co_await thinking(delta);
    else
      co_await text_delta(delta);
  }

  // Gathers the fragments of one choice before handing them on, so `tool_calls` switches the
  // buffer once per choice and not once per fragment.
  Task<void> choices(nb::handle chunk) {
    nb::object choices = field(chunk, "choices");
    if (empty(choices)) co_return;
    for (nb::handle choice : choices) {
      nb::object calls = field(choice, key::TOOL_CALLS);
      if (empty(calls)) continue;
      std::vector<Piece> pieces;
      for (nb::handle call : calls) {
        nb::object function = field(call, key::FUNCTION);
        pieces.push_back({read_text(call, key::ID), read_text(function, key::NAME),
                          read_text(function, key::ARGUMENTS)});
      }
      co_await tool_calls(pieces);
    }
  }

  // A chunk of our client, read in place; overridden delta hooks get its Chunk object.
  Task<void> chunk_of(const client::ChatStream& s) {
    const xai_api::GetChatCompletionChunk& c = *s.last;
    // One overridden delta hook is enough to send the whole chunk through `chunk`, which still
    // uses the C++ steps for the hooks that were kept.
    if (!keeps(own_, kThinkingDelta) || !keeps(own_, kTextDelta) || !keeps(own_, kToolCallDelta)) {
      // Named first: a brace-built temporary inside co_await is destroyed twice by GCC 12.
      nb::object view = nb::cast(client::Chunk{s.last, s.index});
      co_await chunk(view);
      co_return;
    }
    // The selected outputs are joined first, so a chunk gives at most one thinking and one text
    // delta: contents "Hel" and "lo" go out as "Hello".
    std::string reasoning, content;
    for (const auto& o : c.outputs()) {
      if (!client::selected(o.delta().role(), o.index(), s.index)) continue;
      reasoning += o.delta().reasoning_content();
      content += o.delta().content();
    }
    co_await thinking(reasoning);
    co_await text_delta(content);
    // A second pass keeps tool calls behind all the text of the chunk; handling them in the first
    // would put them ahead of it.
    for (const auto& o : c.outputs()) {
      if (!client::selected(o.delta().role(), o.index(), s.index) || o.delta().tool_calls_size() == 0)
        continue;
      std::vector<Piece> pieces;
      for (const auto& t : o.delta().tool_calls())
        pieces.push_back({t.id(), t.function().name(), t.function().arguments()});
      co_await tool_calls(pieces);
    }
  }

  // Switches to the `none` kind to end the block still open. Call it once the last delta has been
  // handled.
  Task<void> close() {
    co_await st::switch_buffer(host_, nb::borrow(st::kinds().none), buffer_, output_, streamer_);
  }

 private:
  // An owned reference, since the stream outlives single awaits.
  nb::object self_;
  st::Host host_;
  nb::object buffer_, output_, streamer_;
  // Bit i is set when hook i is still the class's own.
  unsigned own_;
  bool thinking_;
  std::unordered_set<std::string> tool_names_;
};

// Our client's chunks, decoded in C++; closing resets a call still running.
struct OurChunks {
  // Only a reference: the Python object holding the stream must outlive this adapter. In
  // `stream_ours` the coroutine's parameter keeps it.
  client::ChatStream& stream;
  Task<const xai_api::GetChatCompletionChunk*> next() { return stream.next(); }
  void close() { stream.call.reset(); }
};

// Our client's stream. With the class's own analytics, the usage and finish reason of
// the last chunks that carried them are set once at the end, as setting them per chunk
// would leave them.
Task<nb::object> stream_ours(Stream& s, nb::object stream) {
  client::ChatStream& cs = nb::cast<client::ChatStream&>(stream);
  const bool own_analytics = keeps(s.own(), kAnalytics);
  bool any = false;
  std::optional<xai_api::SamplingUsage> usage;
  // 0 stands for no finish reason seen so far.
  int finish = 0;
  OurChunks chunks{cs};
  // Captures locals by reference and is a coroutine, so it must stay a named local that outlives
  // `consume`.
  auto step = [&](const xai_api::GetChatCompletionChunk& c) -> Task<void> {
    any = true;
    co_await s.chunk_of(cs);
    if (!own_analytics) {
      // An overridden analytics hook is called on the running snapshot after each chunk, and the
      // collected values below stay unset.
      run(s.self(), s.own(), kAnalytics, cs.snapshot, s.output());
      co_return;
    }
    // A later chunk with usage replaces the earlier one, and a chunk without it leaves the stored
    // one alone.
    if (c.has_usage()) usage = c.usage();
    // Reads the snapshot and not the chunk. The choice may be null, and a zero reason must not
    // wipe one already stored.
    if (const auto* choice = nb::cast<client::Response&>(cs.snapshot).choice(); choice && choice->finish_reason())
      finish = choice->finish_reason();
  };
  ChunkMark mark(s.streamer());
  co_await rt::coro::consume(chunks, mark, step);
  // The enum number is turned into its protobuf name, so the finish details hold text.
  if (finish) set_finish_reason(s.output(), text(xai_api::FinishReason_Name(static_cast<xai_api::FinishReason>(finish))));
  if (usage)
    set_usage(s.self(), s.output(), nb::int_(usage->prompt_tokens()), nb::int_(usage->completion_tokens()),
              nb::int_(usage->reasoning_tokens()), nb::int_(usage->cached_prompt_text_tokens()));
  // Without a chunk this is an invalid object, not None; the caller tests it with `is_valid()`.
  co_return any ? cs.snapshot : nb::object();
}

// An item of another library's stream: a (response, chunk) pair.
nb::tuple pair_of(nb::handle item) {
  // Converts to a tuple first, so a list of two values passes as well.
  nb::tuple pair = nb::tuple(nb::borrow(item));
  if (nb::len(pair) != 2)
    rt::py::raise_value_error("A stream item must be a (response, chunk) pair, got " +
                              std::to_string(nb::len(pair)) + " values.");
  return pair;
}

// Any asynchronous iterable of (response, chunk) pairs.
Task<nb::object> stream_pairs(Stream& s, nb::object stream) {
  rt::coro::AsyncItems<rt::coro::NoNative<nb::tuple>, nb::tuple> pairs(std::move(stream), nullptr, &pair_of);
  nb::object last;
  auto step = [&](nb::tuple pair) -> Task<void> {
    co_await s.chunk(pair[1]);
    // Here the analytics run on each response, after its chunk's deltas, whether or not the hook
    // is overridden.
    run(s.self(), s.own(), kAnalytics, pair[0], s.output());
    last = pair[0];
  };
  ChunkMark mark(s.streamer());
  co_await rt::coro::consume(pairs, mark, step);
  co_return last;
}

// The parameters are taken by value so that the coroutine frame owns them across its awaits. Both
// stream paths feed the same `Stream` and hand back the last snapshot.
Task<nb::object> process_streaming_output(nb::object self, nb::object conversation, nb::object streamer) {
  Stream s(self, st::new_buffer(), records::lm_output(), streamer);
  nb::object stream = conversation.attr("stream")();
  nb::object last;
  if (nb::isinstance<client::ChatStream>(stream))
    last = co_await stream_ours(s, stream);
  else
    last = co_await stream_pairs(s, stream);
  // Ends the last block before the items read from the snapshot are added.
  co_await s.close();
  // A stream that ended without a chunk has no snapshot to read.
  if (last.is_valid()) {
    // Only citations and code results are left to read: thinking, text and tool calls came as
    // deltas, and the analytics ran inside the stream functions.
    run(self, s.own(), kCitations, last, s.output());
    run(self, s.own(), kCodeExecResults, last, s.output());
  }
  co_return s.output();
}

// --- the Python-visible steps ---------------------------------------------------------

template <Hook H>
Task<nb::object> delta_method(nb::object self, nb::object chunk, nb::object buffer, nb::object output,
                              nb::object streamer) {
  // This `Stream` serves a single step. What must last from one call to the next is in the buffer
  // and output the caller passes in.
  Stream s(self, std::move(buffer), std::move(output), std::move(streamer));
  co_await s.step(H, chunk);
  co_return nb::none();
}

// The buffered call, with an empty argument text read as no arguments.
void flush_tool_call_buffer(nb::handle, nb::handle buffer, nb::handle output) {
  st::Buffer b(buffer);
  // Does nothing for a block of another kind, or when the mapping is empty because no call was
  // started.
  if (!b.get(st::Field::Type).is(st::kinds().tool_call)) return;
  nb::object call = b.get(st::Field::ToolCall);
  if (!truthy(call)) return;
  nb::object function = call[text(key::FUNCTION)];
  call_method(output, "add_tool_call",
              records::tool_call(nb::arg("id") = call[text(key::ID)], nb::arg("name") = function[text(key::NAME)],
                                nb::arg("args") = openai_chat_completions::tool_arguments(
                                    rt::py::str(function[text(key::ARGUMENTS)]))));
  // Clearing the mapping makes a second flush a no-op, so a call is not added twice.
  call.attr("clear")();
}

}  // namespace

// `_PyType_Lookup` follows the base classes without binding, so an inherited hook still counts as
// own, while an attribute set on the instance is not noticed. Overriding only `_process_text`, at
// position 1, turns the mask 0xFFF into 0xFFD.
unsigned own_hooks(nb::handle self) {
  const Names& n = names();
  unsigned own = 0;
  for (unsigned i = 0; i < kHookCount; ++i)
    if (_PyType_Lookup(Py_TYPE(self.ptr()), n.hooks[i].ptr()) == n.own[i].ptr()) own |= 1u << i;
  return own;
}

// Entry point that respects an override of the whole step. The registered method is
// `process_standard_output` itself, so an override that calls its parent does not come back here.
nb::object standard_output(nb::handle self, nb::handle result) {
  if (keeps(own_hooks(self), kStandardOutput)) return process_standard_output(self, result);
  return nb::getattr(self, names().hooks[kStandardOutput])(result);
}

// As for `standard_output`, but an override must return an awaitable, which is awaited here.
Task<nb::object> streaming_output(nb::object self, nb::object conversation, nb::object streamer) {
  if (keeps(own_hooks(self), kStreamingOutput))
    co_return co_await process_streaming_output(std::move(self), std::move(conversation), std::move(streamer));
  nb::object streaming = nb::getattr(self, names().hooks[kStreamingOutput])(conversation, streamer);
  co_return co_await await_py(streaming);
}

void add_output_members(rt::py::ClassBuilder& b) {
  using rt::coro::async_fn;
  b.method("_process_standard_output", &process_standard_output, nb::arg("self"), nb::arg("result"));
  // `arg` is the name Python callers use for the reply argument, and it differs between the hooks.
  struct Step {
    Hook hook;
    const char* arg;
    const char* doc;
  };
  static constexpr Step kSteps[] = {
      {kThinkings, "item", "Adds the response's reasoning as a thinking item, when thinking is enabled."},
      {kText, "result", "Adds the answer text, or with a response schema the structured answer."},
      {kToolCalls, "item", "Adds the calls of the caller's function tools; server-side tools' calls are skipped."},
      {kCodeExecResults, "item", "Adds the server-side code executions, when the code interpreter is configured."},
      {kAttachments, "result", "Adds the generated image, when image generation is configured."},
      {kCitations, "response", "Adds the response's citations as url_citation chunks."},
      {kAnalytics, "response", "Sets the finish details and the token usage."}};
  // Registers the same functions that `run` calls directly, so a call from Python, such as one to
  // the parent's method, does the same work as the direct path.
  for (const Step& step : kSteps)
    b.method(kHookNames[step.hook], kProcessors[step.hook], nb::arg("self"), nb::arg(step.arg),
             nb::arg("output"), step.doc);
  b.method("_process_streaming_output",
           async_fn(b.qualname("_process_streaming_output"), &process_streaming_output), nb::arg("self"),
           nb::arg("conversation"), nb::arg("streamer").none());
  // The delta hooks share one signature, and the streamer may be None.
  auto delta_step = [&](const char* name, auto fn) {
    b.method(name, async_fn(b.qualname(name), fn), nb::arg("self"), nb::arg("chunk"), nb::arg("buffer"),
             nb::arg("output"), nb::arg("streamer").none());
  };
  delta_step("_process_thinking_delta", &delta_method<kThinkingDelta>);
  delta_step("_process_text_delta", &delta_method<kTextDelta>);
  delta_step("_process_tool_call_delta", &delta_method<kToolCallDelta>);
  b.method("_flush_tool_call_buffer", &flush_tool_call_buffer, nb::arg("self"), nb::arg("buffer"),
           nb::arg("output"), "Adds the buffered tool call to the output and empties the buffer's mapping.");
}

// Call this once the members are on the class. It reads the class's own dict, not its bases, and
// keeps borrowed references.
void init_hooks(nb::handle cls) {
  Names& n = names();
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  for (unsigned i = 0; i < kHookCount; ++i) n.own[i] = PyDict_GetItem(dict, n.hooks[i].ptr());
}

}  // namespace inference::lm_invoker::xai
