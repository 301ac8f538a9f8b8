// ravu_inference._providers.anthropic_client.AsyncMessageStream: the events of a
// streamed message, accumulated as they arrive and typed once for the reader.
#include "inference/_providers/anthropic_message_stream.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"

#include <algorithm>
#include <stdexcept>

#include "inference/random_id.h"
#include "rt/base/json/text.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers::anthropic {
namespace {

// Rebuilds a streamed message from its server-sent events and hands each event on in typed form.
// `next` reads and parses an event, raises for an error event, and lets `handle` pass it to the
// step for its kind. A message_start must come first; after that, blocks are found by index and
// their deltas gather in a `Growth` beside the block's starting JSON. The stop steps merge both
// into finished JSON, and `final_message` rereads the text kept at message_stop. `EventTyper`
// types events that arrive as Python objects, remembering block ids but accumulating nothing.
nb::object event_error(const DocRef& doc, nb::handle response) {
  static constexpr std::pair<std::string_view, long> kStatuses[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403},      {"not_found_error", 404},      {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},            {"timeout_error", 504},
      {"overloaded_error", 529}};
  // An error event comes inside a reply that has already begun, so the status is derived from the
  // error's type: "overloaded_error" gives 529. An unknown or missing type keeps 500.
  long status = 500;
  rt::json::Element root = doc->root();
  auto error = root["error"];
  // The error's shape is tested step by step, so a malformed error event still becomes an error
  // with the default status.
  if (!error.error() && error.value_unsafe().is_object()) {
    auto type = error.value_unsafe()["type"];
    if (!type.error() && type.value_unsafe().is_string()) {
      std::string_view t = type.value_unsafe().get_string().value_unsafe();
      for (auto& [name, code] : kStatuses)
        if (name == t) status = code;
    }
  }
  // The Python side picks the error class for the status, so the class is looked up by name at run
  // time.
  nb::object make = rt::py::lookup(std::string(kErrorsModule) + "._error_for_status");
  nb::object headers = response.is_valid() && nb::hasattr(response, "headers")
                           ? nb::object(response.attr("headers"))
                           : nb::none();
  return make(status, rt::json::to_python(*doc), headers,
              response.is_valid() ? nb::borrow(response) : nb::none());
}

DocRef parse_native(std::string_view text) {
  // The elements of the result point into the document, so whoever keeps an element must keep the
  // `DocRef` as well.
  DocRef doc = parse_event(text);
  readable_root(*doc);  // refuses an event only json.loads reads
  return doc;
}

// Where the usage members of an event stand: a message_start's `message.usage`, a
// message_delta's `usage`.
struct UsagePaths {
  // These paths serve error texts; the lookup itself uses the bare member name. A text in place of
  // a message_start's input count is thus reported as message.usage.input_tokens.
  std::string_view usage, input, output, cache_creation, cache_read, details, thinking;
};
constexpr UsagePaths kStartUsage{"message.usage", "message.usage.input_tokens", "message.usage.output_tokens",
                                 "message.usage.cache_creation_input_tokens", "message.usage.cache_read_input_tokens",
                                 "message.usage.output_tokens_details",
                                 "message.usage.output_tokens_details.thinking_tokens"};
constexpr UsagePaths kDeltaUsage{"usage", "usage.input_tokens", "usage.output_tokens",
                                 "usage.cache_creation_input_tokens", "usage.cache_read_input_tokens",
                                 "usage.output_tokens_details", "usage.output_tokens_details.thinking_tokens"};

// The `usage` of `holder`, its counts checked by their type where they are read: the
// stream's final message takes them, and a count of another type is named where it came.
std::optional<rt::json::Element> checked_usage(rt::json::Element holder, const UsagePaths& at) {
  auto usage = typed_member(holder, "usage", at.usage, JsonType::Object);
  if (!usage) return usage;
  // The results are dropped on purpose: the calls are made because they raise on a count of the
  // wrong type. An absent count passes.
  typed_member(*usage, "input_tokens", at.input, JsonType::Integer);
  typed_member(*usage, "output_tokens", at.output, JsonType::Integer);
  typed_member(*usage, "cache_creation_input_tokens", at.cache_creation, JsonType::Integer);
  typed_member(*usage, "cache_read_input_tokens", at.cache_read, JsonType::Integer);
  if (auto details = typed_member(*usage, "output_tokens_details", at.details, JsonType::Object))
    typed_member(*details, "thinking_tokens", at.thinking, JsonType::Integer);
  return usage;
}

// An event's `content_block`, `delta` or `message`: an object, or nothing when absent.
std::optional<rt::json::Element> object_of(rt::json::Element event, std::string_view name) {
  // The name serves as the path too, since these members stand directly in the event.
  return typed_member(event, name, name, JsonType::Object);
}

void set_member(std::vector<std::pair<std::string, std::string>>& members, std::string name,
                std::string json) {
  // A later value replaces the earlier one in its old position, so no name occurs twice and the
  // order of first arrival is kept.
  for (auto& [n, v] : members)
    if (n == name) {
      v = std::move(json);
      return;
    }
  members.emplace_back(std::move(name), std::move(json));
}

std::string json_of(std::optional<rt::json::Element> e) {
  // Nothing becomes a JSON null, so the result can be placed after a key as it is.
  if (!e) return "null";
  std::string out;
  rt::json::append(out, *e);
  return out;
}

// Callers share one `first` flag across an object's members, which puts commas between them and
// none before the first. The value has to be appended right after this call.
void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  rt::base::json::append_string(out, key, false);
  out += ':';
}

// An object's members in order, with `replaced` members written in their place (and
// appended when the object lacks them); only `replaced` when there is no object.
std::string merged_object(std::optional<rt::json::Element> object,
                          const std::vector<std::pair<std::string, std::string>>& replaced) {
  std::string out = "{";
  bool first = true;
  // Marks the replacements already written in place, so that the loop at the end appends just the
  // rest.
  std::vector<bool> used(replaced.size());
  if (object && object->is_object()) {
    simdjson::dom::object members = object->get_object().value_unsafe();
    // For an object with type "text" and an empty text, replacing `text` by "Hi" gives type "text"
    // and text "Hi" in the same order. Replacement values are copied as they stand, so they must
    // already be JSON, with strings quoted and escaped.
    for (auto [k, v] : members) {
      append_key(out, first, k);
      size_t i = 0;
      for (; i < replaced.size(); ++i)
        if (replaced[i].first == k) break;
      if (i < replaced.size()) {
        out += replaced[i].second;
        used[i] = true;
      } else {
        rt::json::append(out, v);
      }
    }
  }
  for (size_t i = 0; i < replaced.size(); ++i) {
    if (used[i]) continue;
    append_key(out, first, replaced[i].first);
    out += replaced[i].second;
  }
  out += '}';
  return out;
}

// The event with `name` set to the JSON `value`.
Event with_member(rt::json::Element event, std::string name, std::string value) {
  // The pair carries the new document along with its root, because the element would dangle
  // without it.
  DocRef doc = parse_native(merged_object(event, {{std::move(name), std::move(value)}}));
  return {doc, doc->root()};
}

// The element of JSON text the stream wrote itself (from elements simdjson parsed), valid
// until the next transient parse.
rt::json::Element reparsed(const std::string& json) {
  // One such element can be in use at a time: read or copy what is needed before calling this
  // again.
  std::optional<rt::json::Element> e = rt::json::parse_transient(json);
  // This text was written here, so a failure is a fault of this program and not of the provider;
  // hence no provider error.
  if (!e) throw std::logic_error("the message stream's own JSON does not parse");
  return *e;
}

EventKind kind_of(std::string_view name) {
  static constexpr std::pair<std::string_view, EventKind> kKinds[] = {
      {"message_start", EventKind::MessageStart},       {"message_delta", EventKind::MessageDelta},
      {"message_stop", EventKind::MessageStop},         {"content_block_start", EventKind::BlockStart},
      {"content_block_delta", EventKind::BlockDelta},   {"content_block_stop", EventKind::BlockStop}};
  for (auto& [n, k] : kKinds)
    if (n == name) return k;
  // Other is how `next` recognises events to skip, so a new kind must be added to this table
  // before it can reach `handle`.
  return EventKind::Other;
}

// The reverse of `kind_of`, used to name an event in error texts.
const char* name_of(EventKind kind) {
  switch (kind) {
    case EventKind::MessageStart: return "message_start";
    case EventKind::MessageDelta: return "message_delta";
    case EventKind::MessageStop: return "message_stop";
    case EventKind::BlockStart: return "content_block_start";
    case EventKind::BlockDelta: return "content_block_delta";
    case EventKind::BlockStop: return "content_block_stop";
    case EventKind::Other: break;
  }
  return "an event";
}

// The block index of an event, when it holds one; one of another type raises.
std::optional<long long> index_of(rt::json::Element event) {
  auto index = typed_member(event, "index", "index", JsonType::Integer);
  // An integer too large for a signed 64-bit value counts as no index.
  if (!index || !index->is_int64()) return std::nullopt;
  return index->get_int64().value_unsafe();
}

// `noreturn` lets `block_at` end in this call without returning a value.
[[noreturn]] void never_started() {
  raise_error(incomplete("The message stream sent an event for a content block that never started."));
}

}  // namespace

nb::object python_event(const StreamEvent& e) {
  // An event that was not finished here goes out as it was received. A finished one is written
  // again with the built block or message in it, so a content_block_stop that held just an index
  // also gets its `content_block`.
  if (!e.finished) return rt::json::wire_value(e.doc, e.event);
  auto [doc, event] = with_member(e.event, e.kind == EventKind::MessageStop ? "message" : "content_block",
                                  json_of(e.part));
  return rt::json::wire_value(doc, event);
}

StreamEvent EventTyper::operator()(nb::handle item) {
  // The event keeps `doc`, because `root` and the parts read below point into it.
  auto [doc, root] = reply_element(item);
  // Named by its own `type` alone: a body that is no object is of no kind we read.
  StreamEvent e(root.is_object() ? kind_of(text_of(root, "type", "type")) : EventKind::Other, doc, root);
  switch (e.kind) {
    case EventKind::BlockStart:
      // A start without an index names the block no later event can find.
      e.index = index_of(root).value_or(-1);
      // The id is made here and remembered by index, so the later deltas and the stop of the same
      // block carry it as well. Another start with this index gives the index a new id.
      e.block_id = ids_[e.index] = uuid4_text();
      e.part = object_of(root, "content_block");
      if (e.part) e.block = block_kind(*e.part, "content_block.type");
      break;
    case EventKind::BlockDelta:
    case EventKind::BlockStop: {
      std::optional<long long> index = index_of(root);
      auto it = index ? ids_.find(*index) : ids_.end();
      // A missing index and an unknown one end alike: there is no started block to tie the event
      // to.
      if (it == ids_.end()) never_started();
      e.index = *index;
      e.block_id = it->second;
      if (e.kind == EventKind::BlockDelta) {
        e.part = object_of(root, "delta");
        if (e.part) e.delta = delta_kind(*e.part, "delta.type");
      } else {
        // A stop event may carry the whole block, as the ones `python_event` writes do; without it
        // the event has no part.
        e.part = object_of(root, "content_block");
        if (e.part) e.block = block_kind(*e.part, "content_block.type");
      }
      break;
    }
    case EventKind::MessageStop:
      e.part = object_of(root, "message");
      break;
    default:
      break;
  }
  return e;
}

// --- the message stream ------------------------------------------------------------

MessageStream::MessageStream(nb::object events) : events_(std::move(events)) {}

// Lets Python's collector see the reference to the event source, which is held in a C++ field.
int MessageStream::traverse(visitproc visit, void* arg) const {
  Py_VISIT(events_.ptr());
  return 0;
}

// Drops the reference that `traverse` reports, so a cycle through the event source can be broken.
void MessageStream::clear() { events_.reset(); }

rt::coro::Task<void> MessageStream::close() {
  // Does nothing when the source is no event stream. What has been accumulated stays.
  if (EventStream* s = as_event_stream(events_)) co_await s->close();
}

rt::coro::Task<std::optional<StreamEvent>> MessageStream::next() {
  EventStream* s = as_event_stream(events_);
  if (!s) co_return std::nullopt;
  for (;;) {
    // A null pointer is the end of the stream. The loop goes round again just for events that are
    // skipped.
    const rt::base::SseEvent* e = co_await s->next();
    if (!e) co_return std::nullopt;
    if (e->data.empty()) continue;
    DocRef doc = parse_native(e->data);
    rt::json::Element root = doc->root();
    // The event's own `type` names it where the stream does not; either way it is a text.
    std::string_view type = root.is_object() ? text_of(root, "type", "type") : std::string_view();
    // "message" is the default name of a server-sent event that gives none, so the body's `type`
    // decides then. Any other name from the stream wins over the body.
    std::string_view name = e->event == "message" ? type : std::string_view(e->event);
    // This must come before the kind is looked up: `kind_of` knows no "error", so the event would
    // be skipped as Other and the failure lost.
    if (name == "error") raise_error(event_error(doc, s->response()));
    // "ping" and event kinds the API may add later carry nothing to accumulate.
    EventKind kind = kind_of(name);
    // Skipping comes before the object check, so an unknown event may have a body of any shape.
    if (kind == EventKind::Other) continue;
    // Every event the API names is an object.
    if (!root.is_object()) raise_wrong_event(name, root);
    co_return handle(kind, std::move(doc));
  }
}

StreamEvent MessageStream::handle(EventKind kind, DocRef doc) {
  StreamEvent e(kind, doc, doc->root());
  // Whether `message_` is set is the sign that a message has begun. A block delta arriving first
  // would have nothing to grow, so it raises with its event name in the text.
  if (kind != EventKind::MessageStart && !message_)
    raise_error(incomplete(std::string("The message stream sent ") + name_of(kind) + " before message_start."));
  switch (kind) {
    case EventKind::MessageStart: start_message(e); break;
    case EventKind::BlockStart: start_block(e); break;
    case EventKind::BlockDelta: grow_block(e); break;
    case EventKind::BlockStop: stop_block(e); break;
    case EventKind::MessageDelta: grow_message(e); break;
    case EventKind::MessageStop: stop_message(e); break;
    case EventKind::Other: break;
  }
  return e;
}

// Finds the event's block and fills in the event's index and id. There are three outcomes: a held
// block is returned, a finished and forgotten one gives null with its id still set, and anything
// else raises. Callers must therefore test for null.
MessageStream::Block* MessageStream::block_at(StreamEvent& e) {
  if (std::optional<long long> i = index_of(e.event)) {
    e.index = *i;
    if (auto it = blocks_.find(*i); it != blocks_.end()) {
      e.block_id = it->second.id;
      return &it->second;
    }
    if (auto it = forgotten_.find(*i); it != forgotten_.end()) {
      e.block_id = it->second;
      return nullptr;
    }
  }
  never_started();
}

void MessageStream::start_message(StreamEvent& e) {
  auto message = object_of(e.event, "message");
  if (!message) raise_error(incomplete("The message stream's message_start event holds no message."));
  // Called for its checks, so a count of the wrong type is reported with the event that brought
  // it. These checks run before any state changes, so a refused message_start leaves the earlier
  // state as it was.
  checked_usage(*message, kStartUsage);
  typed_member(*message, "stop_reason", "message.stop_reason", JsonType::Text);
  // Kept as text, so the message does not depend on the event's document.
  message_ = json_of(message);
  // All that belonged to an earlier message goes, so its blocks, counts and final text cannot leak
  // into the new one.
  blocks_.clear();
  forgotten_.clear();
  delta_.clear();
  usage_.clear();
  final_.reset();
}

void MessageStream::start_block(StreamEvent& e) {
  std::optional<long long> index = index_of(e.event);
  auto start = object_of(e.event, "content_block");
  if (!index || !start)
    raise_error(incomplete("The message stream sent a content_block_start without its block."));
  // Each block has an index of its own: starting one again would lose what it held.
  auto held = blocks_.find(*index);
  // Used just for the error text: it tells a restart of a running block from one of a stopped
  // block.
  bool open = held != blocks_.end() && held->second.open;
  if (held != blocks_.end() || forgotten_.contains(*index))
    raise_error(exceptions::providers::unusable_reply(
        "The message stream started content block " + std::to_string(*index) + " a second time" +
            (open ? ", before it stopped" : ""),
        json_of(e.event)));
  Block b;
  b.json = json_of(start);
  b.kind = block_kind(*start, "content_block.type");
  // Ids are made on request; otherwise the block's id and the event's stay empty.
  if (name_blocks_) b.id = uuid4_text();
  e.index = *index;
  e.block_id = b.id;
  e.block = b.kind;
  e.part = start;
  // Stored last, so a start whose `type` raises leaves no half-built block behind.
  blocks_[*index] = std::move(b);
}

void MessageStream::grow_block(StreamEvent& e) {
  // Looked up before the delta is read, so an index that never started raises even when the event
  // holds no delta.
  Block* held = block_at(e);
  auto delta = object_of(e.event, "delta");
  e.part = delta;
  if (!delta) return;
  e.delta = delta_kind(*delta, "delta.type");
  // A delta for a forgotten block is still typed for the reader, but there is nothing left to
  // grow.
  if (!held) return;
  Block& b = *held;
  // A text the block started with (`started`) goes on with the delta's (`path`).
  auto grow = [&](std::optional<std::string> Growth::*slot, std::string_view field, std::string_view started,
                  std::string_view path) {
    // Read before `grown` is called, so a delta of the wrong type raises without leaving an empty
    // growth behind.
    std::string_view more = text_of(*delta, field, path);
    std::optional<std::string>& s = grown(b).*slot;
    // The first delta takes over the text the block started with: a start of "Hel" and a delta of
    // "lo" give "Hello". The text is copied at once, since the reparsed element is short-lived.
    if (!s) s = std::string(text_of(reparsed(b.json), field, started));
    *s += more;
  };
  bool tool_use = b.kind == BlockKind::ToolUse || b.kind == BlockKind::ServerToolUse ||
                  b.kind == BlockKind::McpToolUse;
  // A delta counts where it fits the block's kind. A mismatched one, such as a text delta for a
  // tool call, changes nothing in the block, though the reader still gets the event.
  switch (e.delta) {
    case DeltaKind::Text:
      if (b.kind == BlockKind::Text) grow(&Growth::text, "text", "content_block.text", "delta.text");
      break;
    case DeltaKind::InputJson:
      if (tool_use) {
        // Arguments arrive as fragments of JSON text, for instance {"a": and then 1}, which need
        // not parse until joined. They start from an empty string and not from the block's own
        // `input`, because fragments appended to a starting {} would not form JSON.
        std::optional<std::string>& input = grown(b).input;
        // A finished block's arguments go on from its JSON as they stood.
        if (!input)
          input = b.finished_input ? json_of(any_member(reparsed(b.json), "input", "content_block.input"))
                                   : std::string();
        *input += text_of(*delta, "partial_json", "delta.partial_json");
      }
      break;
    case DeltaKind::Citations:
      // Citations are collected as JSON texts in order of arrival; `block_json` puts them after
      // the ones the block started with.
      if (b.kind == BlockKind::Text)
        grown(b).citations.push_back(json_of(typed_member(*delta, "citation", "delta.citation", JsonType::Object)));
      break;
    case DeltaKind::Thinking:
      if (b.kind == BlockKind::Thinking)
        grow(&Growth::thinking, "thinking", "content_block.thinking", "delta.thinking");
      break;
    // A signature arrives whole: a later one replaces the earlier, unlike text and thinking, which
    // are appended.
    case DeltaKind::Signature:
      if (b.kind == BlockKind::Thinking)
        grown(b).signature = std::string(text_of(*delta, "signature", "delta.signature"));
      break;
    case DeltaKind::Compaction:
      if (b.kind == BlockKind::Compaction) {
        // Both members are overwritten by each compaction delta and hold JSON already, null when
        // absent, so `block_json` inserts them without quoting.
        grown(b).content = json_of(typed_member(*delta, "content", "delta.content", JsonType::Text));
        grown(b).encrypted =
            json_of(typed_member(*delta, "encrypted_content", "delta.encrypted_content", JsonType::Text));
      }
      break;
    case DeltaKind::Other:
      break;
  }
}

// The reader gets the finished block as parsed from the text the stream built, once.
void MessageStream::stop_block(StreamEvent& e) {
  Block* held = block_at(e);
  if (!held) {  // its event's own block, if any
    e.part = object_of(e.event, "content_block");
    if (e.part) e.block = block_kind(*e.part, "content_block.type");
    return;
  }
  Block& b = *held;
  e.block = b.kind;
  // Matters to `start_block`, whose error for a repeated index says whether the block was still
  // open.
  b.open = false;
  DocRef finished;
  if (forget_finished_) {
    // Built and parsed before anything is removed, so tool arguments that do not parse raise while
    // the block is still held.
    finished = parse_native(block_json(b));
    // The id outlives the block, so that `block_at` still recognises later events with this index
    // and `start_block` still refuses a restart.
    forgotten_.emplace(e.index, std::move(b.id));
    // `b` refers into `blocks_` and is gone after this line, which is why the code below uses
    // `finished` alone.
    blocks_.erase(e.index);
  } else {
    if (b.grown) {
      std::string json = block_json(b);
      // Must be noted before the growth is dropped: it tells `grow_block` that the block's JSON
      // now holds real arguments, so a late fragment goes on from them and not from an empty
      // string.
      b.finished_input = b.grown->input && !b.grown->input->empty();
      b.grown.reset();
      json.shrink_to_fit();
      // The growth is folded into the block's JSON, so `block_json` can return it unchanged from
      // now on.
      b.json = std::move(json);
    }
    finished = parse_native(b.json);
  }
  // The finished block lives in a document other than the event's, so the event has to hold that
  // one too or `part` would dangle.
  e.part_doc = finished;
  e.part = finished->root();
  e.finished = true;
}

void MessageStream::grow_message(StreamEvent& e) {
  rt::json::Element root = e.event;
  auto delta = object_of(root, "delta");
  // Gives both arms of the conditionals below the same optional type.
  std::optional<rt::json::Element> none;
  // The stop members are written on each message_delta, as null when absent, so a later event
  // without them resets them. The members further down are touched just when present.
  set_member(delta_, "stop_reason",
             json_of(delta ? typed_member(*delta, "stop_reason", "delta.stop_reason", JsonType::Text) : none));
  set_member(delta_, "stop_sequence",
             json_of(delta ? typed_member(*delta, "stop_sequence", "delta.stop_sequence", JsonType::Text) : none));
  // Members kept as they came, whatever their type: no reader here reads them.
  set_member(delta_, "stop_details", json_of(delta ? any_member(*delta, "stop_details", "delta.stop_details") : none));
  if (auto v = delta ? any_member(*delta, "container", "delta.container") : none)
    set_member(delta_, "container", json_of(v));
  // These two stand beside `delta` in the event and not inside it, but they end up in the message
  // itself.
  for (const char* k : {"context_management", "input_transformations"})
    if (auto v = any_member(root, k, k)) set_member(delta_, k, json_of(v));
  if (auto usage = checked_usage(root, kDeltaUsage)) {
    // The output count is written whenever the event has a usage. With 10 input and 1 output
    // tokens at the start, a delta that gives 25 output tokens ends as 10 and 25.
    set_member(usage_, "output_tokens", json_of(any_member(*usage, "output_tokens", kDeltaUsage.output)));
    // Counts on a message_delta are running totals; absent ones keep the start's value.
    for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                          "server_tool_use", "output_tokens_details", "iterations", "fallback_credit"})
      if (auto v = any_member(*usage, k, std::string("usage.") + k)) set_member(usage_, k, json_of(v));
  }
}

void MessageStream::stop_message(StreamEvent& e) {
  // Kept as text: the event's document goes back to the parser once the event is read.
  final_ = message_json();
  final_->shrink_to_fit();
  // Parsing the kept text gives the event a document of its own, separate from the one
  // `final_message` makes later.
  DocRef message = parse_native(*final_);
  e.part_doc = message;
  e.part = message->root();
  e.finished = true;
}

Event MessageStream::final_message() const {
  // `final_` is set by message_stop and cleared by message_start, so this may be called just
  // between the two; it is dereferenced without a test. Each call parses anew and gives the caller
  // a separate document.
  DocRef doc = parse_native(*final_);
  return {doc, doc->root()};
}

MessageStream::Growth& MessageStream::grown(Block& b) {
  // Made on first use: a null `grown` means the block is still exactly its `json`, which
  // `stop_block` and `block_json` both rely on.
  if (!b.grown) b.grown = std::make_unique<Growth>();
  return *b.grown;
}

// Gives the block's JSON as it stands, without changing the block, so it also works for one that
// is still open.
std::string MessageStream::block_json(const Block& b) const {
  if (!b.grown) return b.json;
  const Growth& g = *b.grown;
  std::vector<std::pair<std::string, std::string>> replaced;
  auto put = [&](const char* name, const std::optional<std::string>& text) {
    if (!text) return;
    std::string s;
    // The gathered text is raw, so it is quoted and escaped here before it can stand as a JSON
    // value.
    rt::base::json::append_string(s, *text, false);
    replaced.emplace_back(name, std::move(s));
  };
  put("text", g.text);
  put("thinking", g.thinking);
  put("signature", g.signature);
  // With no argument text the block keeps the `input` it started with.
  if (g.input && !g.input->empty()) {
    try {
      // Parsed just to see that it is valid, and the result is dropped. The text is inserted
      // verbatim below, so broken arguments would spoil the JSON of the whole block.
      rt::json::parse(*g.input);
    } catch (nb::python_error& e) {
      // Errors other than a ValueError do not speak of the text and pass through unchanged.
      if (!e.matches(PyExc_ValueError)) throw;
      // The SDK's ValueError, caused by the provider's fault that decides the invoker error.
      std::string text = "Unable to parse tool parameter JSON from model. Please retry your request or adjust "
                         "your prompt. Error: " + rt::py::str(e.value()) + ". JSON: " + *g.input;
      nb::object error = nb::handle(PyExc_ValueError)(nb::str(text.data(), text.size()));
      // `PyException_SetCause` takes over the reference it is given, hence the `release`.
      PyException_SetCause(error.ptr(), exceptions::providers::unusable_reply(text).release().ptr());
      rt::py::raise_instance(error);
    }
    replaced.emplace_back("input", *g.input);
  }
  // Valid until the next transient parse, so nothing between here and the merge at the end may
  // call `reparsed`.
  rt::json::Element start = reparsed(b.json);
  if (!g.citations.empty()) {
    std::string list = "[";
    bool first = true;
    auto earlier = typed_member(start, "citations", "content_block.citations", JsonType::Array);
    if (earlier)
      for (rt::json::Element c : simdjson::dom::array(earlier->get_array().value_unsafe())) {
        if (!first) list += ',';
        first = false;
        rt::json::append(list, c);
      }
    for (const std::string& c : g.citations) {
      if (!first) list += ',';
      first = false;
      list += c;
    }
    list += ']';
    replaced.emplace_back("citations", std::move(list));
  }
  if (g.content) replaced.emplace_back("content", *g.content);
  if (g.encrypted) replaced.emplace_back("encrypted_content", *g.encrypted);
  return merged_object(start, replaced);
}

std::string MessageStream::message_json() const {
  // A copy, so that adding `content` and `usage` does not alter what the deltas gathered.
  std::vector<std::pair<std::string, std::string>> replaced = delta_;
  std::string content = "[";
  bool first = true;
  // The content is built from the blocks still held. Blocks dropped by `stop_block` under
  // `forget_finished_` are not in it.
  for (auto& [index, b] : blocks_) {
    if (!first) content += ',';
    first = false;
    content += block_json(b);
  }
  content += ']';
  replaced.emplace_back("content", std::move(content));
  // Must come after the loop: `block_json` may do a transient parse of its own, which would end
  // the life of this element.
  rt::json::Element message = reparsed(*message_);
  // A message that started without usage still gets one when a delta brought counts. Counts from
  // deltas replace those of the start, and the rest stay.
  if (auto usage = any_member(message, "usage", "message.usage"); usage || !usage_.empty())
    replaced.emplace_back("usage", merged_object(usage, usage_));
  return merged_object(message, replaced);
}


rt::coro::Task<nb::object> open_stream(ApiClient& api, Prepared call) {
  // A missing credential raises here, before any request goes out.
  check_auth(api.settings());
  nb::object events = co_await api.send(std::move(call.method), std::move(call.path),
                                        std::move(call.body), std::move(call.options), true,
                                        Framing::Sse);
  // The stream is moved into the Python object, since the growths its blocks own through unique
  // pointers cannot be copied.
  co_return nb::cast(MessageStream(std::move(events)), nb::rv_policy::move);
}

// The pointer is borrowed from the Python object and is valid while that object lives; any other
// object gives null.
MessageStream* as_message_stream(nb::handle h) {
  if (!nb::inst_check(h) || !nb::isinstance<MessageStream>(h)) return nullptr;
  return nb::inst_ptr<MessageStream>(h);
}

}  // namespace inference::providers::anthropic
