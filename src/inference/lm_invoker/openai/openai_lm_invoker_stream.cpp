// A streamed Responses reply: text, reasoning-summary and code deltas as block events,
// finished tool activities as activity events, and the LMOutput of the final response.
#include <string>

#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/openai/schema/openai.h"
#include "inference/random_id.h"
#include "rt/json/wire.h"

namespace inference::lm_invoker::openai {
namespace {

using providers::JsonType;
using providers::text_of;
using providers::typed_member;

// Event members beyond the shared vocabulary.
constexpr std::string_view kDelta = "delta";
constexpr std::string_view kItem = "item";
constexpr std::string_view kItemId = "item_id";
constexpr std::string_view kOutputIndex = "output_index";
constexpr std::string_view kContentIndex = "content_index";
constexpr std::string_view kSummaryIndex = "summary_index";
constexpr std::string_view kAction = "action";
constexpr std::string_view kTools = "tools";

enum class Phase { Start, Content, End };

// One entry of the three event maps: the block kind and the factory of its event.
struct Block {
  std::string_view event;
  char kind;
  Phase phase;
  const char* cls;
};

constexpr Block kBlocks[] = {
    {output_type::TEXT_ADDED, 't', Phase::Start, "ResponseEvent"},
    {output_type::REASONING_ADDED, 'r', Phase::Start, "ThinkingEvent"},
    {output_type::CODE_INTERPRETER_CALL_IN_PROGRESS, 'c', Phase::Start, "CodeEvent"},
    {output_type::TEXT_DELTA, 't', Phase::Content, "ResponseEvent"},
    {output_type::REASONING_DELTA, 'r', Phase::Content, "ThinkingEvent"},
    {output_type::CODE_INTERPRETER_CALL_DELTA, 'c', Phase::Content, "CodeEvent"},
    {output_type::TEXT_DONE, 't', Phase::End, "ResponseEvent"},
    {output_type::REASONING_DONE, 'r', Phase::End, "ThinkingEvent"},
    {output_type::CODE_INTERPRETER_CALL_DONE, 'c', Phase::End, "CodeEvent"},
};

// The bound factory (start, content or end) of each entry of kBlocks.
const rt::py::Immortal* factories() {
  static rt::py::Immortal f[std::size(kBlocks)];
  static bool ready = false;
  if (!ready) {
    for (size_t i = 0; i < std::size(kBlocks); ++i) {
      const Block& b = kBlocks[i];
      nb::object cls = rt::py::lookup(std::string("ravu_inference.schema.events.") + b.cls);
      f[i] = cls.attr(b.phase == Phase::Start ? "start" : b.phase == Phase::Content ? "content" : "end");
    }
    ready = true;
  }
  return f;
}

nb::object activity_record(nb::dict fields) {
  static constinit rt::py::Once activity{
      [] { return rt::py::lookup("ravu_inference.schema.activity.Activity"); }};
  return nb::steal(PyObject_Call(activity.ptr(), nb::tuple().ptr(), fields.ptr()));
}

}  // namespace

// The item is the "item" of a "response.output_item.done" event: paths start there.
nb::object stream_activity(Element item) {
  static constinit rt::py::Once activity_type{
      [] { return rt::py::lookup("ravu_inference.schema.ActivityType"); }};
  std::string_view type = text_of(item, key::TYPE, "item.type");
  nb::dict fields;
  if (type == output_type::WEB_SEARCH_CALL) {
    auto action = typed_member(item, kAction, "item.action", JsonType::Object);
    if (!action) return nb::object();
    fields.update(rt::json::to_python(*action));
  } else if (type == output_type::MCP_LIST_TOOLS) {
    nb::list tools;
    providers::each_of(item, kTools, "item.tools", JsonType::Object, [&](Element tool) {
      nb::dict entry;
      entry[text(key::NAME)] = providers::text_member(tool, tool, key::NAME, "item.tools.name");
      entry[text(key::DESCRIPTION)] = providers::text_member(tool, tool, key::DESCRIPTION, "item.tools.description");
      tools.append(entry);
    });
    fields[text(key::TYPE)] = activity_type.attr("MCP_LIST_TOOLS");
    fields["server_name"] = providers::text_member(item, item, key::SERVER_LABEL, "item.server_label");
    fields[text(kTools)] = tools;
  } else if (type == output_type::MCP_CALL) {
    std::string_view args = text_of(item, key::ARGUMENTS, "item.arguments");
    fields[text(key::TYPE)] = activity_type.attr("MCP_CALL");
    fields["server_name"] = providers::text_member(item, item, key::SERVER_LABEL, "item.server_label");
    fields["tool_name"] = providers::text_member(item, item, key::NAME, "item.name");
    fields["args"] = args.empty() ? nb::object(nb::dict()) : rt::json::loads(args);
  } else {
    return nb::object();
  }
  nb::object record = activity_record(fields);
  if (!record.is_valid()) throw nb::python_error();
  return record;
}

nb::object incomplete_stream_error() {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._http.RemoteProtocolError"); }};
  return cls("The response stream ended before its final response event.");
}

ResponseStream::ResponseStream(OutputOptions options) : options_(std::move(options)) {
  options_.in_event = true;
  static constinit rt::py::Once lm_output{
      [] { return rt::py::lookup("ravu_inference.schema.lm_output.LMOutput"); }};
  output_ = lm_output();
}

// Blocks are keyed by the output they belong to and its content or summary index, so
// that interleaved blocks keep ids of their own. The output's position, not its item id:
// some hosts give every event of one output item a new item id. An event that matches
// no started block (a delta without its content index) takes the block opened last.
std::string& ResponseStream::block_id(Element event, char kind, bool open) {
  auto whole = [](Element index) {
    return index.is_int64() ? std::to_string(index.get_int64().value_unsafe())
                            : std::to_string(index.get_uint64().value_unsafe());
  };
  std::string k(1, kind);
  if (auto index = typed_member(event, kOutputIndex, kOutputIndex, JsonType::Integer)) {
    k += '#' + whole(*index);
  } else if (auto id = text_of(event, kItemId, kItemId); !id.empty()) {
    k.append("@").append(id);
  }
  for (std::string_view name : {kContentIndex, kSummaryIndex})
    if (auto index = typed_member(event, name, name, JsonType::Integer)) k += '/' + whole(*index);
  if (open) {
    last_ = nb::cast<std::string>(uuid4_text());
    return blocks_[k] = last_;
  }
  auto it = blocks_.find(k);
  return it == blocks_.end() ? last_ : it->second;
}

void ResponseStream::raise_if_failed(Element event) {
  std::string_view type = text_of(event, key::TYPE, "type");
  // The recorded wire form nests the payload under "error"; the flat form is read too.
  if (type == output_type::ERROR) {
    auto error = providers::any_member(event, key::ERROR, "error");
    raise_error(error ? build_embedded_error(error, "error") : build_embedded_error(event, ""));
  }
  if (type == output_type::FAILED) {
    auto response = providers::any_member(event, key::RESPONSE, "response");
    // A response of another type holds no error: the failure is told without one.
    auto error = response && response->is_object() ? providers::any_member(*response, key::ERROR, "response.error")
                                                   : std::nullopt;
    raise_error(build_embedded_error(error, "response.error"));
  }
}

StreamStep ResponseStream::handle(const DocRef& doc, Element event) {
  StreamStep step;
  raise_if_failed(event);
  std::string_view type = text_of(event, key::TYPE, "type");
  const rt::py::Immortal* f = factories();
  for (size_t i = 0; i < std::size(kBlocks); ++i) {
    const Block& b = kBlocks[i];
    if (type != b.event) continue;
    std::string& id = block_id(event, b.kind, b.phase == Phase::Start);
    nb::str id_text(id.data(), id.size());
    if (b.phase == Phase::Content)
      step.events.push_back(f[i](id_text, providers::text_member(event, event, kDelta, kDelta, true)));
    else
      step.events.push_back(f[i](id_text));
    return step;
  }
  if (type == output_type::ITEM_DONE) {
    if (auto item = typed_member(event, kItem, kItem, JsonType::Object)) {
      nb::object activity = stream_activity(*item);
      if (activity.is_valid()) {
        static constinit rt::py::Once activity_event{
            [] { return rt::py::lookup("ravu_inference.schema.events.ActivityEvent"); }};
        step.events.push_back(activity_event.attr("from_activity")(uuid4_text(), activity));
      }
    }
  } else if (type == output_type::COMPLETED || type == output_type::INCOMPLETE) {
    if (auto response = typed_member(event, key::RESPONSE, key::RESPONSE, JsonType::Object))
      process_output_components(doc, *response, output_, options_);
    final_ = true;
    step.final = true;
  }
  return step;
}

nb::object ResponseStream::finish() {
  if (!final_) raise_error(incomplete_stream_error());
  return output_;
}

}  // namespace inference::lm_invoker::openai
