// ravu_inference.lm_invoker.xai_lm_invoker: xAI chat models over our gRPC client, with
// server-side code execution, web and X search, reasoning, citations and image
// generation. Every model call and context-window query opens its own client from
// `client_params` and closes it when the call ends.
#include <string>

#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/lm_invoker/shared_params.h"
#include "inference/lm_invoker/xai/xai_lm_invoker.h"
#include "inference/modules.h"
#include "rt/json/dumps.h"
#include "rt/py/annotate.h"
#include "rt/py/function.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::xai {

// Implements the XAILMInvoker Python class as free functions bound to method names. Construction
// stores the client parameters, build_config turns tools, response schema and thinking into
// request entries, and invoke opens a client and either samples an image or creates a chat
// conversation, whose reply goes to the standard or the streaming output processor. The
// constructor has a fixed order: image_generation is set before the base constructor runs, and
// client_params after it, because the timeout comes from the retry_config on the instance.
// Formatting and image generation are looked up on self, so a subclass can override them.
nb::object client_name(const char* name) {
  return rt::py::lookup(std::string("ravu_inference._providers.xai.") + name);
}

nb::object chat_builder(const char* name) {
  return rt::py::lookup(std::string("ravu_inference._providers.xai.chat.") + name);
}

// `member` is an attribute name of NativeToolType, such as "WEB_SEARCH". The answer comes from the
// instance's own `_has_native_tool`; the enum is looked up on use, not when this library is
// loaded.
bool has_native_tool(nb::handle self, const char* member) {
  static constinit rt::py::Once types{
      [] { return rt::py::lookup("ravu_inference.schema.NativeToolType"); }};
  return truthy(get(self, "_has_native_tool")(types.attr(member)));
}

namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Matched anywhere in the model name, both to set image_generation and to refuse the image tool on
// other models.
constexpr std::string_view kImageModelSubstring = "-image";
constexpr std::string_view kDefaultImageFormat = "base64";

// Filled at the end of define_class. The constructor needs it as the starting point of its super()
// call.
rt::py::Immortal g_class;

// --- construction --------------------------------------------------------------------

constexpr auto kInit = params::signature(std::to_array(
    {params::required("model_name"), params::none("api_key"), params::none("model_kwargs")}));

// The last three arguments arrive in the order of kInit. They share one type, so the compiler
// would not notice if the two orders came apart.
void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object model_kwargs) {
  std::string name = rt::py::text_argument(model_name, "model_name");
  // Read by the configuration that the base constructor builds.
  self.attr("image_generation") = nb::bool_(name.find(kImageModelSubstring) != std::string::npos);
  // Starting from g_class and not from the type of self keeps a subclass instance from entering
  // this constructor again. The base receives every shared parameter, with the table's default for
  // those not given.
  rt::py::super(g_class.get(), self)
      .attr("__init__")(**args.kwargs(provider_model_id("XAI", model_name)));
  // A copy: one invoker's key never reaches another through a shared mapping.
  nb::dict params;
  // The caller's entries go in first, so the timeout, channel options and key written below take
  // precedence over them.
  if (!model_kwargs.is_none()) params.update(model_kwargs);
  invoker::warn_overridden_client_options(self, model_kwargs, {key::TIMEOUT});
  params[text(key::TIMEOUT)] = get(self, "retry_config").attr("timeout");
  static constinit rt::py::Once retries_key{
      [] { return rt::py::lookup("ravu_inference.constants.GRPC_ENABLE_RETRIES_KEY"); }};
  static constinit rt::py::Once no_retries{
      [] { return rt::py::lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES"); }};
  // A fresh list with a single pair replaces any channel_options from model_kwargs; the two are
  // not merged.
  nb::list channel_options;
  channel_options.append(nb::make_tuple(retries_key.get(), no_retries.get()));
  params[text(key::CHANNEL_OPTIONS)] = channel_options;
  // None or an empty key adds nothing, which leaves an api_key from model_kwargs in place. A
  // non-empty one replaces it.
  if (!api_key.is_none() && truthy(api_key)) params["api_key"] = api_key;
  self.attr("client_params") = params;
}

// --- built-in configuration ----------------------------------------------------------

// Entries the invoker builds itself, which `thinking.kwargs` may not replace.
constexpr std::string_view kBuiltKeys[] = {key::TOOLS, key::RESPONSE_FORMAT, key::IMAGE_FORMAT, key::INCLUDE};

// Built in a local and assigned only when complete, so a failing rebuild leaves the
// invoker's configuration as it was.
void build_config(nb::handle self) {
  static constinit rt::py::Once native_tool{
      [] { return rt::py::lookup("ravu_inference.schema.NativeTool"); }};
  bool image_tool = has_native_tool(self, "IMAGE_GENERATION");
  if (truthy(get(self, "image_generation")) && !image_tool) {
    get(self, "_logger")
        .attr("warning")("Starting from v0.7, `NativeTool.image_generation()` must be passed to the "
                         "`tools` parameter to enable image generation.");
    get(self, "native_tools").attr("append")(native_tool.attr("image_generation")());
    // Updated by hand so that the model check and the image branch below count the tool just
    // appended.
    image_tool = true;
  }
  // Read after the append above, so an image tool added there also counts as a native tool: an
  // image model combined with a response_schema is refused by the next check.
  nb::object tools = get(self, "tools"), native_tools = get(self, "native_tools");
  if (!empty(get(self, "response_schema")) && (!empty(tools) || !empty(native_tools)))
    rt::py::raise_value_error("The `response_schema` parameter is not compatible with `tools`.");
  nb::object model_name = get(self, "model_name");
  // Tests the name itself, so an image tool passed with a model whose name lacks "-image" is
  // refused while configuring, before a client is opened for a call.
  if (image_tool && rt::py::str(model_name).find(kImageModelSubstring) == std::string::npos)
    rt::py::raise_value_error("The model " + rt::py::repr(model_name) + " does not support image generation.");

  nb::dict config;
  nb::list formatted;
  // Looked up on self so that a subclass's formatters apply. Ordinary and native tools end up in
  // one list, ordinary ones first.
  nb::object format_tool = get(self, "_format_tool"), format_native_tool = get(self, "_format_native_tool");
  for (nb::handle tool : tools) formatted.append(format_tool(tool));
  for (nb::handle tool : native_tools) {
    nb::object t = format_native_tool(tool);
    // The formatter returns None for a tool that has no chat counterpart, such as image
    // generation, which runs through a separate sampling call.
    if (!t.is_none()) formatted.append(t);
  }
  // With nothing formatted the entry is left out entirely, so no empty list is sent.
  if (PyList_GET_SIZE(formatted.ptr())) config[text(key::TOOLS)] = formatted;
  nb::object schema = get(self, "response_schema");
  if (!empty(schema)) config[text(key::RESPONSE_FORMAT)] = get(self, "_format_response_schema")(schema);
  nb::object thinking = get(self, "thinking");
  // An image request takes only the image format from this choice; thinking's kwargs and effort
  // are ignored for it, even when thinking is enabled.
  if (image_tool) {
    config[text(key::IMAGE_FORMAT)] = text(kDefaultImageFormat);
  } else if (truthy(thinking.attr("enabled"))) {
    nb::object kwargs = thinking.attr("kwargs");
    if (!kwargs.is_none()) {
      // Checked before the merge, because update would silently replace the tools and
      // response_format entries already in config. The loop also refuses image_format, and
      // include, which is set further down.
      for (std::string_view k : kBuiltKeys) {
        int given = PySequence_Contains(kwargs.ptr(), text(k).ptr());
        // A negative result means the lookup raised a Python exception, which is passed on here.
        if (given < 0) throw nb::python_error();
        if (given)
          rt::py::raise_value_error("The thinking configuration's kwargs cannot set " + rt::py::quoted(k) +
                                    ": the invoker builds it.");
      }
      config.update(kwargs);
    }
    nb::object effort = thinking.attr("effort");
    // Written after the kwargs, so an explicit effort wins over a reasoning_effort among them,
    // while an effort of None keeps theirs.
    if (!effort.is_none()) config[text(key::REASONING_EFFORT)] = effort;
  }
  // Stands outside the choice above, so code execution output is requested whether or not thinking
  // is enabled.
  if (has_native_tool(self, "CODE_INTERPRETER")) {
    nb::list include;
    include.append(text(input_type::CODE_EXECUTION_CALL_OUTPUT));
    config[text(key::INCLUDE)] = include;
  }
  // Holds the names of the ordinary tools only; native tools are not listed.
  nb::set names;
  for (nb::handle tool : tools) names.add(tool.attr("name"));
  self.attr("_builtin_config") = config;
  self.attr("_tool_names") = names;
}

// The tool's input_schema is passed to the builder under the name `parameters`.
nb::object format_tool(nb::handle, nb::handle tool) {
  return chat_builder("tool")(nb::arg("name") = tool.attr("name"), nb::arg("description") = tool.attr("description"),
                              nb::arg("parameters") = tool.attr("input_schema"));
}

// Picks the client's builder for a native tool and spreads the tool's kwargs as its arguments. A
// None result tells build_config to add nothing.
nb::object format_native_tool(nb::handle, nb::handle native_tool) {
  static constinit rt::py::Once types{
      [] { return rt::py::lookup("ravu_inference.schema.NativeToolType"); }};
  nb::object type = native_tool.attr("type");
  nb::dict kwargs;
  nb::object given = native_tool.attr("kwargs");
  // Copied because search_type is popped below; the tool's own kwargs must stay whole for the next
  // rebuild.
  if (!given.is_none()) kwargs.update(given);
  if (type.equal(types.attr("CODE_INTERPRETER"))) return call_kwargs(client_name("tools.code_execution"), kwargs);
  if (!type.equal(types.attr("WEB_SEARCH"))) return nb::none();
  // search_type selects the builder and is popped so that it does not reach it as an argument.
  // With {"search_type": "x_search"} the call is tools.x_search with no arguments; without that
  // entry it is tools.web_search.
  nb::object search = kwargs.attr("pop")(text(key::SEARCH_TYPE), text(search_type::WEB_SEARCH));
  // The type is tested first because the cast fails on a value that is not a string. Such a value,
  // like any text other than "x_search", selects web search.
  bool x = PyUnicode_Check(search.ptr()) && nb::cast<std::string_view>(search) == search_type::X_SEARCH;
  return call_kwargs(client_name(x ? "tools.x_search" : "tools.web_search"), kwargs);
}

// A record class supplies its schema through model_json_schema; anything else is taken as the
// schema itself. Either way the builder receives JSON text and not a mapping.
nb::object format_response_schema(nb::handle, nb::handle response_schema) {
  nb::object schema = is_record_class(response_schema) ? nb::object(response_schema.attr("model_json_schema")())
                                                       : nb::borrow(response_schema);
  nb::object format_type = chat_builder("FormatType").attr("FORMAT_TYPE_JSON_SCHEMA");
  std::string json = rt::json::dumps(schema);
  return chat_builder("ResponseFormat")(nb::arg("format_type") = format_type,
                                        nb::arg("schema") = text(json));
}

// --- the model call ------------------------------------------------------------------

// `given` + the configuration entries; a repeated name is refused unsent, as Python
// refuses a repeated keyword argument.
nb::dict with_config(nb::dict given, nb::handle config, const char* callee) {
  // Without a configuration the arguments go out unchanged.
  if (config.is_none()) return given;
  return rt::py::join_kwargs(given, config, callee);
}

// A new client from the invoker's parameters, as an asynchronous context.
nb::object new_client(nb::handle self) { return call_kwargs(client_name("AsyncClient"), get(self, "client_params")); }

// The parameters are owned objects taken by value, so the coroutine's frame keeps them alive while
// it is suspended.
Task<nb::object> invoke_image_generation(nb::object self, nb::object client, nb::object messages,
                                         nb::object config) {
  nb::object prompt;
  // Two messages, or one message with two content parts, leave the prompt unset, and the check
  // below refuses the request before anything is sent.
  if (nb::len(messages) == 1) {
    nb::object parts = field(messages[0], key::CONTENT);
    if (!parts.is_none() && nb::len(parts) == 1) prompt = field(parts[0], key::TEXT);
  }
  // Validity is tested first so that the emptiness test never sees an unset object.
  if (!prompt.is_valid() || empty(prompt))
    rt::py::raise_value_error("Image generation requires exactly one text message.");
  nb::dict kwargs;
  kwargs["model"] = get(self, "model_name");
  kwargs["prompt"] = prompt;
  // Joined after model and prompt are set, so a configuration entry with either name is refused.
  kwargs = with_config(std::move(kwargs), config, "sample");
  nb::object sampling = call_kwargs(client.attr("image").attr("sample"), kwargs);
  nb::object result = co_await await_py(sampling);
  co_return standard_output(self, result);
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  bool image = has_native_tool(self, "IMAGE_GENERATION");
  bool streaming = truthy(stream);
  nb::dict kwargs;
  // The chat arguments are joined before a client is opened, so a clashing entry fails with
  // nothing to close. The image path assembles its own arguments later.
  if (!image) {
    kwargs["model"] = get(self, "model_name");
    kwargs["messages"] = messages;
    kwargs = with_config(std::move(kwargs), config, "create");
  }
  // Captures this frame's locals by reference, so it must finish while the frame exists. Awaiting
  // `within` at the end, instead of handing its task back, ensures that.
  auto call = [&](nb::object client) -> Task<nb::object> {
    if (image) {
      // Called through self so that an override is used, which is why the result is awaited as a
      // Python object.
      nb::object generating = get(self, "_invoke_image_generation")(client, messages, config);
      co_return co_await await_py(generating);
    }
    nb::object conversation = call_kwargs(client.attr("chat").attr("create"), kwargs);
    // Streaming hands over the conversation before sampling it; otherwise one complete reply is
    // awaited and processed.
    if (streaming) co_return co_await streaming_output(self, conversation, streamer);
    nb::object sampling = conversation.attr("sample")();
    nb::object result = co_await await_py(sampling);
    co_return standard_output(self, result);
  };
  co_return co_await within(new_client(self), call);
}

Task<nb::object> get_context_window(nb::object self) {
  static constinit rt::py::Once context_window{
      [] { return rt::py::lookup("ravu_inference.schema.ContextWindow"); }};
  bool image = has_native_tool(self, "IMAGE_GENERATION");
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object models = client.attr("models");
    // Image and language models are queried through different client methods, chosen by the
    // presence of the image tool and not by the model name.
    nb::object asking = models.attr(image ? "get_image_generation_model" : "get_language_model")(get(self, "model_name"));
    nb::object model = co_await await_py(asking);
    // The model's max_prompt_length is the only field read, and is reported as max_input_tokens.
    co_return context_window(nb::arg("max_input_tokens") = model.attr("max_prompt_length"));
  };
  co_return co_await within(new_client(self), call);
}

void define_class(nb::module_& m) {
  using rt::coro::async_fn;
  nb::object base = rt::py::lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("XAILMInvoker", kModule);
  b.doc(
      "A language model invoker to interact with xAI language models.\n\n"
      "Supports basic invocation, streaming output, message roles, multimodal input (text and "
      "image), structured output, tool calling, native tools (code interpreter; web search, "
      "either \"web_search\" or \"x_search\"; image generation), thinking, output analytics, "
      "retry and timeout, input transformers, output transformers and file management.\n\n"
      "Attributes:\n"
      "    model_id (str): The model ID of the language model.\n"
      "    model_provider (str): The provider of the language model.\n"
      "    model_name (str): The name of the language model.\n"
      "    client_params (dict[str, Any]): The xAI client initialization parameters.\n"
      "    default_config (dict[str, Any]): Default config for invoking the model.\n"
      "    tools (list[Tool]): The list of tools provided to the model to enable tool calling.\n"
      "    response_schema (ResponseSchema | None): The schema of the response.\n"
      "    output_analytics (bool | None): Always None.\n"
      "    retry_config (RetryConfig): The retry configuration for the language model.\n"
      "    thinking (ThinkingConfig): The thinking configuration. When disabled, any reasoning "
      "returned by xAI is left out of the output, though the model may still reason internally.\n"
      "    image_generation (bool): Whether to enable image generation.\n"
      "    input_transformers (list): The input transformers.\n"
      "    output_transformers (list): The output transformers.\n"
      "    client_config (ClientConfig): Not honoured by this invoker.\n"
      "    content_policy (ContentPolicy): The content policy.");
  // Added before the base invoker so that the mixin comes first in Python's method resolution
  // order.
  b.base(rt::py::lookup("ravu_inference.lm_invoker.mixin.StreamingBufferMixin"));
  b.base(base);
  // Python requires a class's metaclass to be compatible with those of its bases, so the base
  // invoker's is reused.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"IMAGE", "DOCUMENT"}));
  b.attr("_supported_url_attachments", attachment_types({"IMAGE", "DOCUMENT"}));
  nb::set native;
  nb::object types = rt::py::lookup("ravu_inference.schema.NativeToolType");
  // A type added here also needs a branch in format_native_tool, which otherwise returns None and
  // so drops the tool from the request.
  for (const char* t : {"CODE_INTERPRETER", "IMAGE_GENERATION", "WEB_SEARCH"}) native.add(types.attr(t));
  b.attr("_supported_native_tools", native);

  params::define_init<kInit, &init>(
      b, "Builds the invoker for the xAI model `model_name`. Without `api_key` the client reads "
         "XAI_API_KEY; `model_kwargs` holds further client arguments (copied).");
  init_types(b);
  b.attr("file", namespace_property(
                     "file", "ravu_inference.lm_invoker.operations.file_operations.XAIFileOperations",
                     "The file operations for the language model.", "XAILMInvoker"));
  // build_config and invoke look up the formatting and image methods on self by these names, so a
  // rename must be made in both places.
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_native_tool", &format_native_tool, nb::arg("self"), nb::arg("native_tool"));
  b.method("_format_response_schema", &format_response_schema, nb::arg("self"), nb::arg("response_schema"));
  b.method("_get_context_window", async_fn(b.qualname("_get_context_window"), &get_context_window),
           nb::arg("self"));
  rt::py::method_types(b, "_get_context_window", {{"return", "ContextWindow"}});
  // A config of None means no extra entries, and the streamer is used only when `stream` is true,
  // so both accept None.
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("messages"),
           nb::arg("config").none(), nb::arg("streamer").none(), nb::arg("stream"));
  b.method("_invoke_image_generation", async_fn(b.qualname("_invoke_image_generation"), &invoke_image_generation),
           nb::arg("self"), nb::arg("client").none(), nb::arg("messages"), nb::arg("config").none());
  add_output_members(b);
  add_format_members(b);
  // g_class must be set before the first instance is constructed, and init_hooks needs the
  // finished class.
  g_class = b.build();
  init_hooks(g_class.get());
  m.attr("XAILMInvoker") = g_class.get();
}

}  // namespace

void init_modules() {
  init_schema_module();
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with xAI language models.");
  m.attr("IMAGE_GENERATION_MODEL_SUBSTRING") = text(kImageModelSubstring);
  m.attr("DEFAULT_IMAGE_RESPONSE_FORMAT") = text(kDefaultImageFormat);
  m.attr("CODE_EXECUTION_TOOL_CALL_TYPE") = nb::int_(kCodeExecutionToolCallType);
  define_class(m);
  rt::py::set_all(m, {"XAILMInvoker"});
  // Publishes the same class object on the parent package, so it can be imported from either
  // place.
  nb::module_ pkg = nb::module_::import_("ravu_inference.lm_invoker");
  pkg.attr("XAILMInvoker") = g_class.get();
}

}  // namespace inference::lm_invoker::xai
