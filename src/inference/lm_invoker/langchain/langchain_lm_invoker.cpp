// ravu_inference.lm_invoker.langchain_lm_invoker: any LangChain chat model as an LM
// invoker. The model is the caller's object or one loaded by class path; tools and the
// response schema are bound onto it whenever they change, and every call goes to the
// bound object through LangChain's `ainvoke` or `astream`. langchain-core is imported on
// first use: the module's LangChain names are made when first read.
#include <exception>
#include <string>

#include "inference/_providers/reply_members.h"
#include "inference/companion.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/langchain/schema/langchain.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/lm_invoker/shared_params.h"
#include "inference/modules.h"
#include "inference/random_id.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/task.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::langchain {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
using rt::py::lookup;

constexpr const char* kModule = "ravu_inference.lm_invoker.langchain_lm_invoker";

rt::py::Immortal g_class;

using rt::py::get;

// Set: present and, for a text, mapping or list, not empty.
bool is_set(nb::handle v) {
  if (v.is_none()) return false;
  if (PyUnicode_Check(v.ptr()) || PyList_Check(v.ptr()) || is_mapping(v)) return truthy(v);
  return true;
}

// `mapping.get(key)`: None when the entry is missing.
nb::object entry(nb::handle mapping, std::string_view key) {
  if (mapping.is_none()) return nb::none();
  return nb::borrow(mapping).attr("get")(text(key));
}

using providers::JsonType;

// A member of the model's answer that LangChain gives as a mapping (or None), found at
// `path`; any other value is the provider's fault, named.
nb::object mapping_at(nb::handle value, std::string_view path) {
  if (!value.is_none() && !is_mapping(value)) providers::raise_wrong_type(path, JsonType::Object, value);
  return nb::borrow(value);
}

// The entry `key` of such a mapping (None: no entries) when it is of `type`, None when it
// is missing or None; of another type it is named at `path`.
nb::object typed_entry(nb::handle mapping, std::string_view key, JsonType type, std::string_view path) {
  return providers::checked(entry(mapping, key), type, path);
}

// --- langchain-core, imported on first use --------------------------------------------

// A name of langchain-core; a missing package raises the install hint of the extra.
nb::object langchain_core(const char* dotted) {
  try {
    return lookup(dotted);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  nb::list extras;
  extras.append("langchain");
  optional_packages_check(kModule)("langchain_core", nb::arg("extras") = extras);
  return lookup(dotted);
}

// The module's lazily made names: the role-to-class map and LangChain's tool class.
nb::object module_getattr(nb::str name) {
  nb::module_ m = nb::module_::import_(kModule);
  std::string n = nb::cast<std::string>(name);
  nb::object value;
  if (n == "MESSAGE_CLASS_MAP") {
    nb::object roles = lookup("ravu_inference.schema.MessageRole");
    nb::dict map;
    map[roles.attr("SYSTEM")] = langchain_core("langchain_core.messages.SystemMessage");
    map[roles.attr("USER")] = langchain_core("langchain_core.messages.HumanMessage");
    map[roles.attr("ASSISTANT")] = langchain_core("langchain_core.messages.AIMessage");
    value = map;
  } else if (n == "LangChainTool") {
    value = langchain_core("langchain_core.tools.Tool");
  } else {
    PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", m.attr("__name__").ptr(),
                 name.ptr());
    throw nb::python_error();
  }
  m.attr(name) = value;  // later reads find it without this hook
  return value;
}

nb::object module_name(const char* name) { return nb::module_::import_(kModule).attr(name); }

// --- construction and binding ---------------------------------------------------------

constexpr auto kInit = params::signature<params::bit(params::Shared::thinking)>(
    std::to_array({params::none("model"), params::none("model_class_path"),
                   params::none("model_name"), params::none("model_kwargs")}));

void init(nb::handle self, params::SharedArgs args, nb::object model, nb::object model_class_path,
          nb::object model_name, nb::object model_kwargs) {
  if (!is_set(model) && !(is_set(model_class_path) && is_set(model_name)))
    rt::py::raise_value_error(
        "Either `model` or `model_class_path` with `model_name` must be provided.");
  nb::object retry = inference::invoker::with_default_timeout(get(self, "_build_retry_config")(args[params::Shared::retry_config]));
  // The caller's mapping is copied: the time limit of one invoker must not reach another
  // that shares it.
  nb::dict kwargs;
  if (is_set(model_kwargs)) kwargs.update(model_kwargs);
  kwargs[text(key::TIMEOUT)] = retry.attr("timeout");
  kwargs[text(key::MAX_RETRIES)] = lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES");
  nb::object plain = is_set(model) ? model
                                   : lookup("ravu_inference.utils.load_langchain_model")(
                                         model_class_path, model_name, kwargs);
  nb::object data = lookup("ravu_inference.utils.parse_model_data")(plain);
  nb::object model_id = lookup("ravu_inference.schema.ModelId")(
      nb::arg("provider") = lookup("ravu_inference.schema.ModelProvider").attr("LANGCHAIN"),
      nb::arg("name") = data["name"], nb::arg("path") = data["path"]);
  self.attr("_plain_model") = plain;
  args[params::Shared::retry_config] = retry;
  rt::py::super(g_class.get(), self).attr("__init__")(**args.kwargs(model_id));
}

// Binds from the plain model every time, so a new tool list replaces the old binding.
void build_config(nb::handle self) {
  nb::object schema = get(self, "response_schema");
  nb::object tools = get(self, "tools");
  if (is_set(schema) && is_set(tools))
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");
  nb::list formatted;
  if (!tools.is_none())
    for (nb::handle tool : tools) formatted.append(get(self, "_format_tool")(tool));
  nb::object plain = get(self, "_plain_model");
  nb::object bound;
  if (nb::len(formatted) > 0)
    bound = plain.attr("bind_tools")(formatted);
  else if (is_set(schema))
    bound = plain.attr("with_structured_output")(schema, nb::arg("include_raw") = true);
  else
    bound = plain;
  self.attr("_builtin_config") = nb::dict();
  self.attr("model") = bound;
}

// LangChain's tool class refuses a description of None: a tool without one gets "".
nb::object format_tool(nb::handle, nb::handle tool) {
  nb::object description = tool.attr("description");
  if (description.is_none()) description = nb::str("");
  return module_name("LangChainTool")(nb::arg("name") = tool.attr("name"),
                                      nb::arg("description") = description,
                                      nb::arg("args_schema") = tool.attr("input_schema"),
                                      nb::arg("func") = tool.attr("func"));
}

// --- the call -------------------------------------------------------------------------

// The text of a message content: a text as it is; of a list of content blocks, the plain
// strings and the "text" blocks joined, blocks of other types left out. A block's type and
// a text block's text are texts, and each item a text or a block: anything else is the
// provider's fault, named.
nb::str content_text(nb::handle content) {
  if (content.is_none()) return nb::str("");
  if (PyUnicode_Check(content.ptr())) return nb::borrow<nb::str>(content);
  if (PyList_Check(content.ptr()) || PyTuple_Check(content.ptr())) {
    // Joined by Python: a text may hold what UTF-8 cannot (a lone surrogate).
    nb::list parts;
    for (nb::handle block : content) {
      if (PyUnicode_Check(block.ptr())) {
        parts.append(block);
        continue;
      }
      if (!is_mapping(block)) providers::raise_wrong_type("content", JsonType::Object, block);
      if (!rt::py::is_text(typed_entry(block, key::TYPE, JsonType::Text, "content.type"), input_type::TEXT))
        continue;
      nb::object value = typed_entry(block, key::TEXT, JsonType::Text, "content.text");
      if (!value.is_none()) parts.append(value);
    }
    return nb::borrow<nb::str>(nb::str("").attr("join")(parts));
  }
  return nb::str(content);
}

// `kwargs` + the configuration entries; a repeated name is refused as Python refuses a
// repeated keyword argument.
nb::dict with_config(nb::dict kwargs, nb::handle config, const char* callee) {
  return config.is_none() ? kwargs : rt::py::join_kwargs(kwargs, config, callee);
}

// `f(messages, **kwargs)`.
nb::object call_with(nb::handle f, nb::handle messages, nb::handle kwargs) {
  PyObject* r = PyObject_Call(f.ptr(), nb::make_tuple(messages).ptr(), kwargs.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

struct Events {
  rt::py::Immortal start, content, end;
};

const Events& events() {
  static constinit rt::py::OnceValue<Events> e{[] {
    nb::object response = lookup("ravu_inference.schema.ResponseEvent");
    Events e;
    e.start = nb::object(response.attr("start"));
    e.content = nb::object(response.attr("content"));
    e.end = nb::object(response.attr("end"));
    return e;
  }};
  return *e;
}

// One response block for the whole call: a start event at the first chunk with text, a
// content event per such chunk, an end event after the last. Chunks are added up by
// LangChain's own chunk addition, which joins the text and merges tool-call pieces,
// usage and metadata.
Task<nb::object> invoke_streaming(nb::object self, nb::object messages, nb::object config,
                                  nb::object streamer) {
  nb::dict kwargs;
  kwargs["stream_usage"] = nb::bool_(true);
  nb::object model = get(self, "model");
  nb::object iterator =
      rt::coro::aiter(call_with(model.attr("astream"), messages, with_config(std::move(kwargs), config, "astream")));
  nb::object accumulated, id;
  for (;;) {
    nb::object chunk = co_await rt::coro::anext(iterator);
    if (!chunk.is_valid()) break;
    get(streamer, "mark_first_chunk")();
    nb::str piece = content_text(get(chunk, "content"));
    if (nb::len(piece) > 0) {
      if (!id.is_valid()) {
        id = uuid4_text();
        co_await emit(streamer, events().start(id));
      }
      co_await emit(streamer, events().content(id, piece));
    }
    if (!accumulated.is_valid()) {
      accumulated = chunk;
    } else {
      PyObject* sum = PyNumber_Add(accumulated.ptr(), chunk.ptr());
      if (!sum) throw nb::python_error();
      accumulated = nb::steal(sum);
    }
  }
  if (id.is_valid()) co_await emit(streamer, events().end(id));
  if (!accumulated.is_valid())
    accumulated = langchain_core("langchain_core.messages.AIMessage")(nb::arg("content") = "");
  co_return accumulated;
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config,
                        nb::object streamer, nb::object stream) {
  nb::object message;
  if (truthy(stream)) {
    message = co_await await_py(get(self, "_invoke_streaming")(messages, config, streamer));
  } else {
    nb::object model = get(self, "model");
    message = co_await await_py(
        call_with(model.attr("ainvoke"), messages, with_config(nb::dict(), config, "ainvoke")));
  }
  co_return get(self, "_process_output")(message);
}

nb::object process_output(nb::handle self, nb::handle result) {
  nb::object output = lookup("ravu_inference.schema.LMOutput")();
  nb::object message = nb::borrow(result);
  if (is_set(get(self, "response_schema"))) {
    // A result LangChain could not parse is a failure of the call, not an empty answer.
    nb::object error = entry(result, "parsing_error");
    if (!error.is_none()) {
      if (PyExceptionInstance_Check(error.ptr())) client_management::raise_instance(error);
      rt::py::raise_value_error("The structured output could not be parsed: " + rt::py::str(error));
    }
    nb::object parsed = entry(result, key::PARSED);
    if (parsed.is_none())
      rt::py::raise_value_error("The model returned no structured output.");
    output.attr("add_structured")(parsed);
    message = entry(result, key::RAW);
  } else {
    nb::str answer = content_text(field(message, "content"));
    if (nb::len(answer) > 0) output.attr("add_text")(answer);
  }
  nb::object calls = field(message, "tool_calls");
  if (is_set(get(self, "tools")) && is_set(calls))
    output.attr("add_tool_call")(get(self, "_extract_tool_calls")(message));
  get(self, "_process_analytics")(message, output);
  return output;
}

nb::list extract_tool_calls(nb::handle message) {
  static constinit rt::py::Once tool_call{[] { return lookup("ravu_inference.schema.ToolCall"); }};
  static constinit rt::py::Once loads{[] { return lookup("json.loads"); }};
  nb::list result;
  nb::object calls = field(message, "tool_calls");
  if (calls.is_none()) return result;
  for (nb::handle call : calls) {
    nb::object args = call[text(key::ARGS)];
    if (PyUnicode_Check(args.ptr())) args = loads(args);
    result.append(tool_call(nb::arg("id") = call[text(key::ID)],
                            nb::arg("name") = call[text(key::NAME)], nb::arg("args") = args));
  }
  return result;
}

// A message without usage (a model that reports none, an empty stream) gives no token
// usage; the finish details always hold the finish reason.
void process_analytics(nb::handle, nb::handle message, nb::handle output) {
  static constinit rt::py::Once from_details{
      [] { return lookup("ravu_inference.schema.TokenUsage.from_token_details"); }};
  nb::object usage = mapping_at(field(message, "usage_metadata"), "usage_metadata");
  if (is_set(usage)) {
    nb::object in = mapping_at(entry(usage, key::INPUT_TOKEN_DETAILS), "usage_metadata.input_token_details");
    nb::object out = mapping_at(entry(usage, key::OUTPUT_TOKEN_DETAILS), "usage_metadata.output_token_details");
    auto count = [](nb::handle holder, std::string_view name, std::string_view path) {
      return typed_entry(holder, name, JsonType::Integer, path);
    };
    output.attr("token_usage") = from_details(
        nb::arg("input_tokens") = count(usage, key::INPUT_TOKENS, "usage_metadata.input_tokens"),
        nb::arg("output_tokens") = count(usage, key::OUTPUT_TOKENS, "usage_metadata.output_tokens"),
        nb::arg("cached_tokens") = count(in, key::CACHE_READ, "usage_metadata.input_token_details.cache_read"),
        nb::arg("cache_write_tokens") =
            count(in, key::CACHE_CREATION, "usage_metadata.input_token_details.cache_creation"),
        nb::arg("thinking_tokens") = count(out, key::REASONING, "usage_metadata.output_token_details.reasoning"));
  }
  nb::dict finish;
  finish[text(key::FINISH_REASON)] =
      typed_entry(mapping_at(field(message, "response_metadata"), "response_metadata"), key::FINISH_REASON,
                  JsonType::Text, "response_metadata.finish_reason");
  output.attr("finish_details") = finish;
}

// --- message formatting ---------------------------------------------------------------

bool is_type(nb::handle part, std::string_view type) {
  if (!is_mapping(part)) return false;
  return rt::py::is_text(entry(part, key::TYPE), type);
}

nb::list format_messages(nb::handle self, nb::handle messages) {
  static constinit rt::py::Once tool_call_cls{
      [] { return lookup("ravu_inference.schema.ToolCall"); }};
  static constinit rt::py::Once tool_result_cls{
      [] { return lookup("ravu_inference.schema.ToolResult"); }};
  nb::object parse = get(self, "_parse_content");
  nb::object classes = module_name("MESSAGE_CLASS_MAP");
  nb::list result;
  for (nb::handle message : messages) {
    nb::object contents = message.attr("contents");
    nb::list formatted;
    size_t results = 0, calls = 0, count = 0;
    for (nb::handle content : contents) {
      formatted.append(parse(content));
      ++count;
      if (is_instance(content, tool_result_cls.get())) ++results;
      if (is_instance(content, tool_call_cls.get())) ++calls;
    }
    if (results == count) {
      for (nb::handle item : formatted) result.append(item);
    } else if (calls > 0) {
      nb::list texts, tool_calls;
      for (nb::handle part : formatted) {
        if (is_type(part, input_type::TEXT)) texts.append(part);
        else if (is_type(part, input_type::TOOL_CALL)) tool_calls.append(part);
      }
      result.append(langchain_core("langchain_core.messages.AIMessage")(
          nb::arg("content") = texts, nb::arg("tool_calls") = tool_calls));
    } else if (results > 0) {
      // LangChain sends tool results only as messages of their own.
      rt::py::raise_value_error(
          "A message cannot mix `ToolResult` contents with other contents: LangChain sends "
          "each tool result as a message of its own.");
    } else {
      result.append(classes[message.attr("role")](nb::arg("content") = formatted));
    }
  }
  return result;
}

nb::dict parse_text(nb::handle content, nb::kwargs) {
  nb::dict part;
  part[text(key::TYPE)] = text(input_type::TEXT);
  part[text(key::TEXT)] = content;
  return part;
}

nb::dict parse_attachment(nb::handle content) {
  nb::dict url, part;
  url[text(key::URL)] = content.attr("to_data_url")();
  part[text(key::TYPE)] = text(input_type::IMAGE_URL);
  part[text(key::IMAGE_URL)] = url;
  return part;
}

nb::dict parse_tool_call(nb::handle content) {
  nb::dict part;
  part[text(key::TYPE)] = text(input_type::TOOL_CALL);
  part[text(key::ID)] = content.attr("id");
  part[text(key::NAME)] = content.attr("name");
  part[text(key::ARGS)] = content.attr("args");
  return part;
}

nb::object parse_tool_result(nb::handle content) {
  return langchain_core("langchain_core.messages.ToolMessage")(
      content.attr("output"), nb::arg("tool_call_id") = content.attr("id"));
}

}  // namespace

void init_modules() {
  using rt::coro::async_fn;
  init_schema_module();
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with LangChain's BaseChatModel.");
  nb::object base = lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("LangChainLMInvoker", kModule);
  b.doc("An invoker of any LangChain chat model (`BaseChatModel`), given as an object or "
        "loaded by class path.\n\n"
        "Tools and the response schema are bound onto the model when they change; every call "
        "goes to the bound model through LangChain's `ainvoke` or `astream`. A loaded model "
        "gets the retry configuration's time limit and no retries of its own; a given model "
        "is used as it is.");
  b.base(base);
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"IMAGE"}));
  params::define_init<kInit, &init>(
      b, "Builds the invoker from a LangChain chat model, or from `model_class_path` "
         "(\"<package>.<class>\") with `model_name` and `model_kwargs`.");
  init_types(b, {{"model_class_path", "str | None"}, {"model_name", "str | None"}});
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("messages"), nb::arg("config").none(), nb::arg("streamer").none(),
           nb::arg("stream"));
  b.method("_invoke_streaming", async_fn(b.qualname("_invoke_streaming"), &invoke_streaming),
           nb::arg("self"), nb::arg("messages"), nb::arg("config").none(),
           nb::arg("streamer"));
  b.method("_process_output", &process_output, nb::arg("self"), nb::arg("result").none());
  b.staticmethod("_extract_tool_calls", &extract_tool_calls, nb::arg("message"));
  b.method("_process_analytics", &process_analytics, nb::arg("self"), nb::arg("message"),
           nb::arg("output"));
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.staticmethod("_parse_text", &parse_text, nb::arg("content").none(), nb::arg("kwargs"));
  g_class = b.build();
  m.attr("LangChainLMInvoker") = g_class.get();
  m.attr("__getattr__") = nb::cpp_function(&module_getattr, nb::arg("name"));
  rt::py::set_all(m, {"LangChainLMInvoker"});
  nb::module_ pkg = nb::module_::import_("ravu_inference.lm_invoker");
  pkg.attr("LangChainLMInvoker") = g_class.get();
}

}  // namespace inference::lm_invoker::langchain
