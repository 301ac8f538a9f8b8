// ravu_inference.lm_invoker.deepseek_lm_invoker: the Chat Completions invoker for the
// DeepSeek API, with an explicit thinking switch, schema answers through a forced
// function tool and cache-hit token accounting.
#include "inference/_providers/reply_members.h"
#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "inference/lm_invoker/chat_completions/openai_chat_completions_lm_invoker.h"
#include "inference/lm_invoker/chat_completions/schema/deepseek.h"
#include "rt/json/document.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::deepseek {
namespace {

using namespace chat_family;

constexpr const char* kModule = "ravu_inference.lm_invoker.deepseek_lm_invoker";
constexpr const char* kDefaultUrl = "https://api.deepseek.com";

using rt::py::get;

using params::Shared;
using providers::checked;
using providers::JsonType;

// The names stand in the same order as the parameters of init that follow `args`.
constexpr auto kInit = params::signature<params::bit(Shared::input_transformer) |
                                         params::bit(Shared::output_transformer)>(std::to_array(
    {params::required("model_name"), params::none("api_key"), params::none("model_kwargs")}));

void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object model_kwargs) {
  nb::object key = resolve_api_key(api_key, "DEEPSEEK_API_KEY");
  init_shared(self, provider_model_id("DEEPSEEK", model_name), args);
  // The URL is read by its module attribute name, under which define_invoker stores kDefaultUrl,
  // and not from the constant itself.
  register_client(self, model_kwargs, key, module_setting(kModule, "DEEPSEEK_URL"));
}

// Assigned only when complete, so a rejected change leaves the previous options.
void build_config(nb::handle self) {
  // Builds the request options from the invoker's current schema, tools and thinking settings. The
  // schema and the tools exclude each other because both would fill the same TOOLS entry.
  nb::object schema = get(self, "response_schema");
  nb::object tools = get(self, "tools");
  bool has_schema = !empty(schema);
  if (has_schema && !empty(tools))
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");

  nb::dict config;
  nb::object format_tool = get(self, "_format_tool");
  nb::list entries;
  // `tools` has to be iterable even when it holds nothing; an empty one leaves the TOOLS key out
  // altogether.
  for (nb::handle tool : tools) entries.append(format_tool(tool));
  if (PyList_GET_SIZE(entries.ptr())) config[text(key::TOOLS)] = entries;
  if (has_schema) {
    // The schema is wrapped as the single function tool, and the tool choice names that same tool,
    // so the model answers by calling it. process_tool_call later reads the answer from the call's
    // arguments.
    nb::object tool = get(self, "_create_response_schema_tool")(schema);
    nb::list forced;
    forced.append(format_tool(tool));
    config[text(key::TOOLS)] = forced;
    nb::dict function;
    function[text(key::NAME)] = tool.attr("name");
    nb::dict choice;
    choice[text(key::TYPE)] = text(input_type::FUNCTION);
    choice[text(key::FUNCTION)] = function;
    config[text(key::TOOL_CHOICE)] = choice;
  }

  nb::object thinking = get(self, "thinking");
  bool enabled = truthy(thinking.attr("enabled"));
  // The order sets the precedence: the thinking kwargs can replace the tool entries written above,
  // and an explicit effort replaces one given in the kwargs. With thinking disabled, both kwargs
  // and effort are ignored.
  if (enabled) {
    nb::object kwargs = thinking.attr("kwargs");
    if (!kwargs.is_none()) config.update(kwargs);
    nb::object effort = thinking.attr("effort");
    if (!effort.is_none()) config[text(key::REASONING_EFFORT)] = effort;
  }

  // The switch goes into a copy of a caller's "extra_body", which keeps its own entries
  // and its own "thinking" when it has one.
  nb::str extra_key = text(key::EXTRA_BODY);
  // The configuration started empty, so an "extra_body" found here came in with the thinking
  // kwargs. One that is not a mapping is passed on unchanged, without the switch.
  nb::object given = config.contains(extra_key) ? nb::object(config[extra_key]) : nb::object();
  if (!given.is_valid() || is_mapping(given)) {
    // The update of `config` was shallow, so writing into `given` would alter the caller's own
    // object. For example, a given {"a": 1} becomes a new body with "a" and the thinking state,
    // while the caller's stays {"a": 1}.
    nb::dict body;
    if (given.is_valid()) body.update(given);
    if (!body.contains(text(key::THINKING))) {
      nb::dict state;
      state[text(key::TYPE)] = text(enabled ? input_type::ENABLED : input_type::DISABLED);
      body[text(key::THINKING)] = state;
    }
    config[extra_key] = body;
  }
  self.attr("_builtin_config") = config;
}

void process_text(nb::handle, nb::handle message, nb::handle output) {
  // Null or empty content, as in a reply made up of tool calls alone, adds no text to the output.
  nb::object content = checked(field(message, "content"), JsonType::Text, "choices.message.content");
  if (!empty(content)) output.attr("add_text")(content);
}

// A schema answer: strict JSON first, then the lenient repair parser.
nb::object lenient_arguments(nb::handle function) {
  nb::object args =
      checked(field(function, "arguments"), JsonType::Text, "choices.message.tool_calls.function.arguments");
  // Null arguments are treated as empty text, which is not valid JSON and so ends up with the
  // repair parser.
  if (args.is_none()) args = nb::str("");
  try {
    return rt::json::loads(nb::cast<std::string_view>(args));
  } catch (nb::python_error& e) {
    static constinit rt::py::Once decode_error{
        [] { return rt::py::lookup("json.JSONDecodeError"); }};
    // Only a decoding error leads on to the repair; any other Python exception is passed to the
    // caller.
    if (!e.matches(decode_error.get())) throw;
  }
  // Looked up on the first malformed answer, so well-formed ones don't need the json_repair
  // library.
  static constinit rt::py::Once repair{[] { return rt::py::lookup("json_repair.loads"); }};
  return repair(args);
}

void process_tool_call(nb::handle self, nb::handle message, nb::handle output) {
  nb::object calls = checked(field(message, "tool_calls"), JsonType::Array, "choices.message.tool_calls");
  // The whole list is checked before a call is read, so one bad entry rejects the reply before
  // anything is added to the output.
  if (empty(calls)) return;
  // A call of another type (null included) is no call to pass over: the provider's fault.
  for (nb::handle call : calls) checked(call, JsonType::Object, "choices.message.tool_calls", true);
  auto function_of = [](nb::handle call) {
    return checked(field(call, "function"), JsonType::Object, "choices.message.tool_calls.function");
  };
  nb::list values;
  // The schema setting alone decides how calls are read. With a schema, each call yields one
  // structured value, whatever function it names, and the values are added as one list even when
  // there is just one.
  if (!empty(get(self, "response_schema"))) {
    nb::object extract = get(self, "_extract_structured_output");
    for (nb::handle call : calls) values.append(extract(lenient_arguments(function_of(call))));
    output.attr("add_structured")(values);
    return;
  }
  for (nb::handle call : calls) {
    nb::object function = function_of(call);
    nb::object args =
        checked(field(function, "arguments"), JsonType::Text, "choices.message.tool_calls.function.arguments");
    // The view borrows the text of `args`, which stays alive until the call returns. Null
    // arguments are passed as an empty view.
    nb::object value = openai_chat_completions::read_tool_call(
        self, field(call, "id"), field(call, "type"), field(function, "name"),
        args.is_none() ? std::string_view() : nb::cast<std::string_view>(args));
    // An invalid result stands for a call to leave out; if that leaves no values, the output gets
    // no tool call entry.
    if (value.is_valid()) values.append(value);
  }
  if (PyList_GET_SIZE(values.ptr())) output.attr("add_tool_call")(values);
}

void process_analytics(nb::handle self, nb::handle response, nb::handle output) {
  nb::object choices = checked(field(response, "choices"), JsonType::Array, "choices");
  // The finish reason is taken from the first choice only. A missing or empty one leaves the
  // output's finish details untouched.
  if (!empty(choices)) {
    nb::object first = checked(nb::object(choices[0]), JsonType::Object, "choices", true);
    nb::object reason = checked(field(first, key::FINISH_REASON), JsonType::Text, "choices.finish_reason");
    if (!empty(reason)) {
      nb::dict details;
      details[text(key::FINISH_REASON)] = reason;
      output.attr("finish_details") = details;
    }
  }
  nb::object usage = checked(field(response, key::USAGE), JsonType::Object, "usage");
  // Without usage no tokens are recorded, but a finish reason stored above is kept.
  if (usage.is_none()) return;
  nb::object details =
      checked(field(usage, "completion_tokens_details"), JsonType::Object, "usage.completion_tokens_details");
  nb::dict counts;
  counts["input_tokens"] = checked(field(usage, "prompt_tokens"), JsonType::Integer, "usage.prompt_tokens");
  counts["output_tokens"] = checked(field(usage, "completion_tokens"), JsonType::Integer, "usage.completion_tokens");
  // The cache hits are read from the usage object itself, unlike the reasoning tokens, which sit
  // in its nested details. They are not subtracted from the input: 1000 prompt tokens with 600
  // hits are recorded as input 1000 and cached 600.
  counts["cached_tokens"] =
      checked(field(usage, key::PROMPT_CACHE_HIT_TOKENS), JsonType::Integer, "usage.prompt_cache_hit_tokens");
  counts["thinking_tokens"] = checked(field(details, "reasoning_tokens"), JsonType::Integer,
                                      "usage.completion_tokens_details.reasoning_tokens");
  record_token_usage(self, output, counts);
}

}  // namespace

// Has to run once the Chat Completions invoker class exists, since `subclass` takes it as the
// base.
void define_invoker() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the DeepSeek LM invoker.");
  m.attr("DEEPSEEK_URL") = kDefaultUrl;
  rt::py::ClassBuilder b = subclass(
      "DeepSeekLMInvoker", kModule,
      "An invoker of DeepSeek language models through the DeepSeek API.\n\n"
      "Thinking is switched on or off explicitly in every request; a response schema is "
      "answered through a forced function tool and excludes function tools.");
  // The empty set declares that this invoker supports no attachment type.
  b.attr("_supported_attachments", nb::set());
  params::define_init<kInit, &init>(
      b, "Builds the invoker; the key comes from `api_key` or `DEEPSEEK_API_KEY`.");
  init_types(b);
  // These take precedence over parent methods of the same names. The helpers called through
  // `self`, such as `_format_tool` and `_extract_structured_output`, are not defined here and are
  // inherited.
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_process_text", &process_text, nb::arg("self"), nb::arg("message"), nb::arg("output"));
  b.method("_process_tool_call", &process_tool_call, nb::arg("self"), nb::arg("message"),
           nb::arg("output"));
  b.method("_process_analytics", &process_analytics, nb::arg("self"), nb::arg("response"),
           nb::arg("output"));
  // chat_family::init_modules reads the class back from this attribute to export it from the
  // package, so the name must match its entry in the provider table.
  m.attr("DeepSeekLMInvoker") = b.build();
  rt::py::set_all(m, {"DeepSeekLMInvoker"});
}

}  // namespace inference::lm_invoker::deepseek
