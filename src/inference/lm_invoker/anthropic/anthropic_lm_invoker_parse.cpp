// AnthropicLMInvoker: the block processors that turn reply content blocks into output
// items, token usage and finish details, the citations of text blocks, and the
// recombination of text split by citations.
#include <string>

#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/anthropic/anthropic_lm_invoker.h"
#include "inference/lm_invoker/emit.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::anthropic {
namespace {

namespace client = providers::anthropic;
using rt::coro::await_py;
using rt::coro::Task;

// Python objects the processors need on each block: interned method names for calls on the output,
// the schema classes they construct, and the enum members they compare against or store. They are
// gathered here so that a block costs no string creation or import lookup.
struct Names {
  rt::py::Immortal add_text = interned("add_text"), add_structured = interned("add_structured"),
                   add_tool_call = interned("add_tool_call"), add_thinking = interned("add_thinking"),
                   add_code_exec_result = interned("add_code_exec_result"),
                   add_citation = interned("add_citation");
  rt::py::Immortal tool_call = rt::py::lookup("ravu_inference.schema.ToolCall");
  rt::py::Immortal thinking = rt::py::lookup("ravu_inference.schema.Thinking");
  rt::py::Immortal code_exec = rt::py::lookup("ravu_inference.schema.CodeExecResult");
  rt::py::Immortal chunk = rt::py::lookup("ravu_core.schema.Chunk");
  rt::py::Immortal item = rt::py::lookup("ravu_inference.schema.LMOutputItem");
  rt::py::Immortal text_type = nb::object(rt::py::lookup("ravu_inference.schema.LMOutputType").attr("TEXT"));
  rt::py::Immortal citation_type =
      nb::object(rt::py::lookup("ravu_inference.schema.LMOutputType").attr("CITATION"));
  rt::py::Immortal code_type =
      nb::object(rt::py::lookup("ravu_inference.schema.LMOutputType").attr("CODE_EXEC_RESULT"));
  // The three `end` members are factories: `emit` below calls one with the block id to build the
  // event that closes a streamed block.
  rt::py::Immortal response_end =
      nb::object(rt::py::lookup("ravu_inference.schema.events.ResponseEvent").attr("end"));
  rt::py::Immortal thinking_end =
      nb::object(rt::py::lookup("ravu_inference.schema.events.ThinkingEvent").attr("end"));
  rt::py::Immortal code_end =
      nb::object(rt::py::lookup("ravu_inference.schema.events.CodeEvent").attr("end"));
};

const Names& names() {
  // The lookups run when the accessor is used, not when the library loads, because the Python
  // classes they name must be importable by then. The static itself is constant-initialised and
  // the struct is never deleted, so the references to its members stay valid until the process
  // ends.
  static constinit rt::py::OnceValue<Names> n{[] { return new Names(); }};
  return *n;
}

// Calls `output.<method>(value)` and drops the result. A Python exception raised by the method
// leaves here as `nb::python_error`, so callers need no check of their own.
void add(nb::handle output, nb::handle method, nb::handle value) {
  PyObject* r = PyObject_CallMethodOneArg(output.ptr(), method.ptr(), value.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
}

using providers::JsonType;
using providers::text_of;
using providers::typed_member;

// Adds with Python's own operator, so token counts remain Python integers and cannot overflow a
// C++ type.
nb::object plus(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// `factory` is a borrowed handle held in a coroutine frame, so it must outlive the task. The
// callers here pass members of `names()`, which are never released.
Task<void> emit(nb::object streamer, nb::handle factory, nb::object block_id) {
  co_await lm_invoker::emit(streamer, factory(block_id));
}

// An invalid handle and Python's None both count as "not given", so a streamer left at its default
// and one passed as None behave alike.
bool given(nb::handle h) { return h.is_valid() && !h.is_none(); }

// The callers go on to use the unchecked PyList macros, which are undefined on anything but a
// list, so the check has to come first. A tuple passed as `text_buffer` gives "text_buffer must be
// a list, not tuple". Subclasses of list pass.
nb::list list_argument(nb::handle value, const char* what) {
  if (!PyList_Check(value.ptr()))
    rt::py::raise_type_error(std::string(what) + " must be a list, not " + Py_TYPE(value.ptr())->tp_name);
  return nb::borrow<nb::list>(value);
}

// --- our own processors, each given blocks of its kind only ------------------------------

Task<void> process_text(Element block, const BlockPaths& at, nb::object output, nb::object streamer,
                        nb::object block_id) {
  // The text is read before the end event goes out, so a member of the wrong type raises first.
  // The view points into the parsed document and is used again after the await, so the caller must
  // keep that document alive until this task is done.
  std::string_view t = text_of(block, key::TEXT, at.text);
  // A streamed block's start went out, so its end follows even when it stayed empty.
  if (given(streamer)) co_await emit(streamer, names().response_end.get(), block_id);
  if (!t.empty()) add(output, names().add_text.get(), text(t));
}

// A tool-use or server-tool-use block's `input`, {} when it has none.
nb::object input_of(Element block, const BlockPaths& at) {
  auto input = typed_member(block, key::INPUT, at.input, JsonType::Object);
  return input ? rt::json::to_python(*input) : nb::object(nb::dict());
}

// With a response schema set, `structured` is the invoker's extraction hook and a tool-use block
// becomes a structured item built from its input alone; the id and name are not even read. With an
// invalid handle the block becomes an ordinary ToolCall.
void process_tool_call(nb::handle structured, Element block, const BlockPaths& at, nb::handle output) {
  nb::object input = input_of(block, at);
  if (structured.is_valid()) {
    add(output, names().add_structured.get(), structured(input));
    return;
  }
  add(output, names().add_tool_call.get(),
      names().tool_call(nb::arg("id") = text(text_of(block, key::ID, at.id)),
                        nb::arg("name") = text(text_of(block, key::NAME, at.name)), nb::arg("args") = input));
}

// The signature travels in the item's `data` field. Unlike `process_text`, this adds the item
// before it sends the end event, and it has no check for empty text: a block without thinking text
// still needs its signature recorded.
Task<void> process_thinking(Element block, const BlockPaths& at, nb::object output, nb::object streamer,
                            nb::object block_id) {
  add(output, names().add_thinking.get(),
      names().thinking(nb::arg("thinking") = text(text_of(block, key::THINKING, at.thinking)),
                       nb::arg("type") = text(output_type::THINKING),
                       nb::arg("data") = text(text_of(block, key::SIGNATURE, at.signature))));
  if (given(streamer)) co_await emit(streamer, names().thinking_end.get(), block_id);
}

// Only the opaque `data` is kept, under the redacted type, and no `thinking` argument is passed.
// It takes no streamer, so a redacted block sends no end event from here.
void process_redacted_thinking(Element block, const BlockPaths& at, nb::handle output) {
  add(output, names().add_thinking.get(),
      names().thinking(nb::arg("type") = text(output_type::REDACTED_THINKING),
                       nb::arg("data") = text(text_of(block, key::DATA, at.data))));
}

// Records the call with an empty output list, which `process_code_exec_result` fills when the
// matching result block arrives. The code is stored as the Python repr of the whole input:
// {"command": "ls"} becomes the string {'command': 'ls'}, quotes and braces included.
Task<void> process_code_exec(Element block, const BlockPaths& at, nb::object output, nb::object streamer,
                             nb::object block_id) {
  // Read before the end event goes out: a block of the wrong shape ends the call there.
  nb::object record = names().code_exec(nb::arg("id") = text(text_of(block, key::ID, at.id)),
                                        nb::arg("code") = text(rt::py::repr(input_of(block, at))),
                                        nb::arg("output") = nb::list());
  if (given(streamer)) co_await emit(streamer, names().code_end.get(), block_id);
  add(output, names().add_code_exec_result.get(), record);
}

// Attaches a result to the execution record made earlier by `process_code_exec`, matching the
// block's tool-use id against the record's id. The content is stored as JSON text. A block without
// content, or with an id that no record carries, leaves the output as it was.
void process_code_exec_result(Element block, const BlockPaths& at, nb::handle output) {
  auto content = typed_member(block, key::CONTENT, at.content, JsonType::Object);
  if (!content) return;
  std::string result;
  rt::json::append(result, *content);
  nb::str id = text(text_of(block, key::TOOL_USE_ID, at.tool_use_id));
  nb::list items = list_argument(output.attr("outputs"), "output.outputs");
  // Searches from the newest item back. With outputs [text, code "a", code "b"] and a result for
  // "a", index 2 is passed over on its id and index 1 matches.
  for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()) - 1; i >= 0; --i) {
    nb::handle item = PyList_GET_ITEM(items.ptr(), i);
    // The type is tested before `output.id` is read, since items of other types need not have an
    // `id`; the output of a text item is a plain string.
    if (!equal(item.attr("type"), names().code_type.get())) continue;
    nb::object record = item.attr("output");
    if (!equal(record.attr("id"), id)) continue;
    // Clearing the id marks the record as answered, so a later result with the same non-empty id
    // no longer finds it.
    record.attr("id") = nb::str("");
    record.attr("output").attr("append")(text(result));
    return;
  }
}

// Turns the citations of one text block into chunks and hands them over in a single call: a block
// with two citations gives one `add_citation` call with a list of two. A block with no citations,
// or an empty array, adds nothing.
void process_citations(Element block, const BlockPaths& at, nb::handle output) {
  auto citations = typed_member(block, "citations", at.citations, JsonType::Array);
  if (!citations) return;
  simdjson::dom::array list = citations->get_array().value_unsafe();
  if (list.size() == 0) return;
  nb::list chunks;
  nb::str block_text = text(text_of(block, key::TEXT, at.text));
  for (Element c : list) {
    if (!c.is_object()) providers::raise_wrong_type(at.citations, JsonType::Object, c);
    nb::dict metadata;
    simdjson::dom::object fields = c.get_object().value_unsafe();
    for (auto [k, v] : fields) {
      // The cited text is left out of the metadata because it becomes the chunk's content below,
      // and fields whose name starts with the `ENCRYPTED` prefix are dropped. `substr` from 0 is
      // valid for a name shorter than the prefix, which then simply fails to compare equal.
      if (k == key::CITED_TEXT || k.substr(0, key::ENCRYPTED.size()) == key::ENCRYPTED) continue;
      metadata[text(k)] = rt::json::to_python(v);
    }
    // Set after the copy loop, so it wins over a citation field of the same name. The chunks of
    // one block all carry the full text of that block.
    metadata[text(key::OUTPUT_TEXT)] = block_text;
    nb::object cited = providers::text_member(c, c, key::CITED_TEXT, at.cited_text);
    chunks.append(names().chunk(nb::arg("content") = cited, nb::arg("metadata") = metadata));
  }
  add(output, names().add_citation.get(), chunks);
}

// Reads the usage counts and the stop reason from a reply message and stores them on the output. A
// message without `usage` gives zeros throughout.
void process_analytics(nb::handle self, Element message, nb::handle output) {
  auto usage = typed_member(message, "usage", "usage", JsonType::Object);
  // A count absent or null is 0; one of another type is the provider's fault.
  auto count = [](std::optional<Element> in, std::string_view name, std::string_view path) -> nb::object {
    nb::object v = providers::count_member(in, name, path);
    return v.is_none() ? nb::object(nb::int_(0)) : v;
  };
  nb::object cached = count(usage, "cache_read_input_tokens", "usage.cache_read_input_tokens");
  nb::object written = count(usage, "cache_creation_input_tokens", "usage.cache_creation_input_tokens");
  auto details = usage ? typed_member(*usage, "output_tokens_details", "usage.output_tokens_details", JsonType::Object)
                       : std::nullopt;
  nb::dict counts;
  // The input total includes both cache counts, which are also reported separately: 10 input
  // tokens, 200 read from cache and 30 written to it give `input_tokens` 240, `cached_tokens` 200
  // and `cache_write_tokens` 30.
  counts["input_tokens"] = plus(plus(count(usage, "input_tokens", "usage.input_tokens"), cached), written);
  counts["output_tokens"] = count(usage, "output_tokens", "usage.output_tokens");
  counts["cached_tokens"] = cached;
  counts["cache_write_tokens"] = written;
  counts["thinking_tokens"] = count(details, "thinking_tokens", "usage.output_tokens_details.thinking_tokens");
  // Read before anything is recorded, so a stop reason of the wrong type raises while the output
  // still has no usage or finish details from this message.
  nb::object stop_reason = providers::text_member(message, message, key::STOP_REASON, "stop_reason");
  record_token_usage(self, output, counts);
  output.attr("finish_details")[text(key::STOP_REASON)] = stop_reason;
}

// Moves the buffered run into `processed_outputs`: the text pieces joined as one TEXT item, then
// the citations in their order. Texts ["a", "b"] with citations [c1] append "ab" and then c1.
// Empty buffers append nothing. The three type checks come before the first change, so a bad
// argument leaves the lists untouched.
void flush_buffers(nb::handle processed_outputs, nb::handle citation_buffer, nb::handle text_buffer) {
  nb::list processed = list_argument(processed_outputs, "processed_outputs");
  nb::list citations = list_argument(citation_buffer, "citation_buffer");
  nb::list texts = list_argument(text_buffer, "text_buffer");
  if (PyList_GET_SIZE(texts.ptr())) {
    nb::object joined = nb::str("").attr("join")(texts);
    processed.append(names().item(nb::arg("type") = names().text_type.get(), nb::arg("output") = joined));
    // Empties the caller's own list in place. The caller goes on filling the same object, so text
    // left here would be joined again at the next flush.
    PyList_SetSlice(texts.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
  }
  if (PyList_GET_SIZE(citations.ptr())) {
    processed.extend(citations);
    PyList_SetSlice(citations.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
  }
}

// Replies with citations arrive as many short text blocks; this joins each run of them again.
// Outputs [text "a", c1, text "b", code x, text "d"] become [text "ab", c1, x, text "d"]. Without
// citations the output is returned as it is, and neighbouring text items stay separate.
nb::object postprocess_output(nb::handle self, nb::handle output, bool own_flush) {
  if (!truthy(output.attr("citations"))) return nb::borrow(output);
  nb::list processed, citations, texts;
  // Looked up once for the whole pass. An overriding hook receives the same three lists each time,
  // so it must append to the first and empty the other two in place, as `flush_buffers` does.
  nb::object flush = own_flush ? nb::object() : get(self, "_flush_buffers");
  auto flushing = [&] {
    if (flush.is_valid())
      flush(processed, citations, texts);
    else
      flush_buffers(processed, citations, texts);
  };
  for (nb::handle item : output.attr("outputs")) {
    nb::object type = item.attr("type");
    if (equal(type, names().citation_type.get())) {
      citations.append(item);
    } else if (equal(type, names().text_type.get())) {
      texts.append(item.attr("output"));
    } else {
      // Any other item ends the current run, so the buffers go out ahead of it to keep its place
      // relative to the text before it.
      flushing();
      processed.append(item);
    }
  }
  // Sends out the run that reaches the end of the outputs; without it, trailing text and citations
  // would be lost.
  flushing();
  // The new list replaces the old one only after the loop, so the list being iterated is never
  // changed.
  output.attr("outputs") = processed;
  return nb::borrow(output);
}

// --- the class's own hooks --------------------------------------------------------------

rt::py::Immortal own_text, own_tool_call, own_thinking, own_code_exec, own_code_exec_result,
    own_citations, own_analytics, own_postprocess, own_flush, own_standard;

// Gives the extraction hook only when `response_schema` is set and truthy, else an invalid object,
// which `process_tool_call` takes to mean ordinary tool calls. The attribute lookup lets a
// subclass override of the hook take effect.
nb::object structured_of(nb::handle self) {
  nb::object schema = get(self, "response_schema");
  return !schema.is_none() && truthy(schema) ? get(self, "_extract_structured_output") : nb::object();
}

// A processor's hook takes any block: the processor runs on blocks of its kind. A hook
// given a streamer was given a streamed block; the others name a reply's members.
using AsyncProcessor = Task<void> (*)(Element, const BlockPaths&, nb::object, nb::object, nb::object);
using Processor = void (*)(Element, const BlockPaths&, nb::handle);

const BlockPaths& paths_for(nb::handle streamer) { return given(streamer) ? kStreamedBlock : kReplyBlock; }

// Wraps a processor as an awaitable Python method. The arguments are owned objects because the
// coroutine can outlive the Python call that started it. `doc` is not used by name but must stay
// in the frame: `e` points into that document across the await. A block of another kind does
// nothing and still yields None.
template <BlockKind K, AsyncProcessor F>
Task<nb::object> async_hook(nb::object, nb::object block, nb::object output, nb::object streamer,
                            nb::object block_id) {
  auto [doc, e] = reply_element(block);
  const BlockPaths& at = paths_for(streamer);
  if (client::block_kind(e, at.type) == K) co_await F(e, at, output, streamer, block_id);
  co_return nb::none();
}

// The synchronous counterpart: it finishes before the call returns, so borrowed handles are
// enough. It takes no streamer and therefore names members by their reply paths.
template <BlockKind K, Processor F>
void hook(nb::handle, nb::handle block, nb::handle output) {
  auto [doc, e] = reply_element(block);
  if (client::block_kind(e, kReplyBlock.type) == K) F(e, kReplyBlock, output);
}

// Written out rather than made from `async_hook`, because one Python method serves two block kinds
// and the template matches a single one.
Task<nb::object> thinking_hook(nb::object, nb::object block, nb::object output, nb::object streamer,
                               nb::object block_id) {
  auto [doc, e] = reply_element(block);
  const BlockPaths& at = paths_for(streamer);
  BlockKind kind = client::block_kind(e, at.type);
  if (kind == BlockKind::Thinking) co_await process_thinking(e, at, output, streamer, block_id);
  if (kind == BlockKind::RedactedThinking) process_redacted_thinking(e, at, output);
  co_return nb::none();
}

Task<nb::object> standard_hook(nb::object self, nb::object result) {
  auto [doc, e] = reply_element(result);
  // The parser is a local of this coroutine because `Parser::standard` uses its `this` across
  // awaits; it has to live until the inner task completes.
  Parser parser(self);
  co_return co_await parser.standard(doc, e);
}

// Awaits what an asynchronous hook returned and discards its value; the hooks deliver their
// results by changing `output`.
Task<void> await_result(nb::object pending) { co_await await_py(std::move(pending)); }

}  // namespace

// Initialised by position, so the strings must keep the field order of `BlockPaths`. A swapped
// pair would still compile and make errors name the wrong member.
const BlockPaths kReplyBlock{"content", "content.type", "content.text", "content.citations",
                             "content.citations.cited_text", "content.id", "content.name", "content.input",
                             "content.thinking", "content.signature", "content.data", "content.tool_use_id",
                             "content.content"};
// Same order as the table above, under the streamed event's prefix: a bad text member is reported
// as `content_block.text` here and `content.text` there.
const BlockPaths kStreamedBlock{"content_block", "content_block.type", "content_block.text",
                                "content_block.citations", "content_block.citations.cited_text", "content_block.id",
                                "content_block.name", "content_block.input", "content_block.thinking",
                                "content_block.signature", "content_block.data", "content_block.tool_use_id",
                                "content_block.content"};

nb::object new_output() {
  static constinit rt::py::Once lm_output{
      [] { return rt::py::lookup("ravu_inference.schema.lm_output.LMOutput"); }};
  return lm_output();
}

// Decides the road once per parser, so one call uses the same choice for its blocks throughout.
// The six processors count as a group: a subclass that overrides only `_process_thinking` gets all
// six called through Python. The comparison is made on the type, and `response_schema` is read
// here once too.
Parser::Parser(nb::handle self) : self_(nb::borrow(self)), structured_(structured_of(self)) {
  own_blocks_ = keeps(self, "_process_text", own_text) && keeps(self, "_process_tool_call", own_tool_call) &&
                keeps(self, "_process_thinking", own_thinking) &&
                keeps(self, "_process_code_exec", own_code_exec) &&
                keeps(self, "_process_code_exec_result", own_code_exec_result) &&
                keeps(self, "_process_citations", own_citations);
  own_analytics_ = keeps(self, "_process_analytics", own_analytics);
  own_postprocess_ = keeps(self, "_postprocess_output", own_postprocess);
}

// `doc` is taken by value so that the document behind `e` stays alive while the task is suspended.
// The parser itself is used through `this` and must outlive the task as well.
Task<void> Parser::block(DocRef doc, BlockKind kind, Element e, const BlockPaths& at, nb::object output,
                         nb::object streamer, nb::object block_id) {
  if (own_blocks_) {
    switch (kind) {
      case BlockKind::Text:
        // Text goes before its citations, the same order as `_process_text` and
        // `_process_citations` on the road below.
        co_await process_text(e, at, output, streamer, block_id);
        process_citations(e, at, output);
        break;
      case BlockKind::ToolUse: process_tool_call(structured_, e, at, output); break;
      case BlockKind::Thinking: co_await process_thinking(e, at, output, streamer, block_id); break;
      case BlockKind::RedactedThinking: process_redacted_thinking(e, at, output); break;
      case BlockKind::ServerToolUse: co_await process_code_exec(e, at, output, streamer, block_id); break;
      case BlockKind::BashCodeExecutionToolResult: process_code_exec_result(e, at, output); break;
      default: break;  // passed over, as the processors pass over kinds they do not know
    }
    co_return;
  }
  // With an override in place, every hook is offered the block and decides by itself whether the
  // kind concerns it; our own hooks return at once for other kinds. The kind passed in is not
  // consulted here. Hooks that may emit events are awaited one at a time, so their events and
  // items keep a fixed order.
  nb::object block = rt::json::wire_value(doc, e);
  co_await await_result(get(self_, "_process_text")(block, output, streamer, block_id));
  get(self_, "_process_tool_call")(block, output);
  co_await await_result(get(self_, "_process_thinking")(block, output, streamer, block_id));
  co_await await_result(get(self_, "_process_code_exec")(block, output, streamer, block_id));
  get(self_, "_process_code_exec_result")(block, output);
  get(self_, "_process_citations")(block, output);
}

void Parser::analytics(const DocRef& doc, Element message, nb::handle output) {
  // The wire object is built only for an override; our own code reads the parsed element directly.
  if (own_analytics_)
    process_analytics(self_, message, output);
  else
    get(self_, "_process_analytics")(rt::json::wire_value(doc, message), output);
}

nb::object Parser::postprocess(nb::handle output) {
  // The flush hook is checked apart from the recombination hook: a subclass that overrides only
  // `_flush_buffers` keeps our loop, which then calls its flush.
  if (own_postprocess_) return postprocess_output(self_, output, keeps(self_, "_flush_buffers", own_flush));
  return get(self_, "_postprocess_output")(output);
}

// Blocks are handled strictly in reply order, because a code execution result looks for the record
// its earlier call left in `output`. Usage is recorded next, and the recombination comes last
// since it rebuilds `outputs` from everything collected. The value returned is whatever the
// postprocess hook gives back.
Task<nb::object> Parser::standard(DocRef doc, Element message) {
  nb::object output = new_output();
  nb::object none = nb::none();
  Element content = providers::required_member(message, key::CONTENT, JsonType::Array);
  for (Element b : simdjson::dom::array(content.get_array().value_unsafe())) {
    if (!b.is_object()) providers::raise_wrong_type(kReplyBlock.block, JsonType::Object, b);
    // Both None: a whole reply has no streamer, so the processors add items without sending end
    // events.
    co_await block(doc, client::block_kind(b, kReplyBlock.type), b, kReplyBlock, output, none, none);
  }
  analytics(doc, message, output);
  co_return postprocess(output);
}

// Registers the Python-visible hooks. The names must agree with those in `init_parse_hooks` and in
// the `keeps` checks; a mismatch would send parsing through attribute lookup. The defaults of None
// let the asynchronous hooks be called with just a block and an output.
void add_parse_members(rt::py::ClassBuilder& b) {
  using rt::coro::async_fn;
  b.method("_process_standard_output", async_fn(b.qualname("_process_standard_output"), &standard_hook),
           nb::arg("self"), nb::arg("result"));
  b.method("_process_text", async_fn(b.qualname("_process_text"), &async_hook<BlockKind::Text, process_text>),
           nb::arg("self"), nb::arg("block"), nb::arg("output"), nb::arg("streamer").none() = nb::none(),
           nb::arg("block_id").none() = nb::none());
  // Needs its own lambda because `process_tool_call` also takes the extraction hook. That is
  // resolved on each call here, whereas a `Parser` resolves it once at construction.
  b.method("_process_tool_call", [](nb::handle self, nb::handle block, nb::handle output) {
        auto [doc, e] = reply_element(block);
        if (client::block_kind(e, kReplyBlock.type) == BlockKind::ToolUse)
          process_tool_call(structured_of(self), e, kReplyBlock, output);
      }, nb::arg("self"), nb::arg("block"), nb::arg("output"));
  b.method("_process_thinking", async_fn(b.qualname("_process_thinking"), &thinking_hook),
           nb::arg("self"), nb::arg("block"), nb::arg("output"), nb::arg("streamer").none() = nb::none(),
           nb::arg("block_id").none() = nb::none());
  b.method("_process_code_exec",
           async_fn(b.qualname("_process_code_exec"), &async_hook<BlockKind::ServerToolUse, process_code_exec>),
           nb::arg("self"), nb::arg("block"), nb::arg("output"), nb::arg("streamer").none() = nb::none(),
           nb::arg("block_id").none() = nb::none());
  b.method("_process_code_exec_result", &hook<BlockKind::BashCodeExecutionToolResult, process_code_exec_result>,
           nb::arg("self"), nb::arg("block"), nb::arg("output"));
  b.method("_process_citations", &hook<BlockKind::Text, process_citations>, nb::arg("self"), nb::arg("block"),
           nb::arg("output"));
  b.method("_process_analytics", [](nb::handle self, nb::handle message, nb::handle output) {
        auto [doc, e] = reply_element(message);
        process_analytics(self, e, output);
      }, nb::arg("self"), nb::arg("message"), nb::arg("output"));
  b.method("_postprocess_output", [](nb::handle self, nb::handle output) {
        return postprocess_output(self, output, keeps(self, "_flush_buffers", own_flush));
      }, nb::arg("self"), nb::arg("output"));
  b.method("_flush_buffers", [](nb::handle, nb::handle processed, nb::handle citations, nb::handle texts) {
        flush_buffers(processed, citations, texts);
      }, nb::arg("self"), nb::arg("processed_outputs"), nb::arg("citation_buffer"), nb::arg("text_buffer"));
}

// Has to run after `add_parse_members` and the creation of the class. Until then the stored
// objects are empty and `keeps` answers false. The members are kept unbound, as the type stores
// them, because `keeps` compares by identity and a bound method is a separate object.
void init_parse_hooks(nb::handle cls) {
  own_text = own_member(cls, "_process_text");
  own_tool_call = own_member(cls, "_process_tool_call");
  own_thinking = own_member(cls, "_process_thinking");
  own_code_exec = own_member(cls, "_process_code_exec");
  own_code_exec_result = own_member(cls, "_process_code_exec_result");
  own_citations = own_member(cls, "_process_citations");
  own_analytics = own_member(cls, "_process_analytics");
  own_postprocess = own_member(cls, "_postprocess_output");
  own_flush = own_member(cls, "_flush_buffers");
  own_standard = own_member(cls, "_process_standard_output");
}

// Checked apart from the `Parser` flags, because `Parser::standard` is the body of this very hook;
// whoever wants to call it directly must ask here first.
bool keeps_standard(nb::handle self) { return keeps(self, "_process_standard_output", own_standard); }

}  // namespace inference::lm_invoker::anthropic
