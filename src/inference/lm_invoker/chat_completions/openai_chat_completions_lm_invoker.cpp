// ravu_inference.lm_invoker.openai_chat_completions_lm_invoker: the module tables, and
// the class with its construction, client, tracing name, built-in request configuration
// and the model call.
#include <string>

#include "inference/lm_invoker/chat_completions/chat_family.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/chat_completions/openai_chat_completions_members.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/modules.h"
#include "inference/providers.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/bind.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::openai_chat_completions {

// Builds the Python class that calls Chat Completions endpoints, together with the module tables
// around it. init_modules fills the provider table and then calls define_class, which binds these
// functions with the parsing, streaming and formatting members and keeps the built class in
// g_class. Construction runs the shared settings step, then stores client_kwargs, then registers
// the client. For a model call, invoke copies the configuration, sends the request through
// with_client and hands the reply to the standard or streaming parser on `self`. Steps are looked
// up on `self` by name, so a subclass's override takes effect.
nb::object lookup(const char* dotted) { return rt::py::lookup(dotted); }

// Looks in the class's own dictionary and not along its bases, so the result is the function this
// class itself defines. The reference is borrowed, and the handle is null when the class has no
// such entry. The init_*_hooks functions store these handles, and `keeps` later compares against
// them to tell whether a subclass has overridden a hook.
nb::handle own_member(nb::handle cls, const char* name) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  return PyDict_GetItemString(dict, name);
}

namespace {

using rt::coro::await_py;
using rt::coro::Task;

rt::py::Immortal g_class;

// The ModelProvider enum is looked up on first use and then kept, so loading this code does not
// itself need the schema module; `member` is the Python name of an enum member.
nb::object provider(const char* member) {
  static constinit rt::py::Once providers{
      [] { return lookup("ravu_inference.schema.ModelProvider"); }};
  return providers.attr(member);
}

// Each shortcut provider's public OpenAI-compatible base URL and key variable.
struct Shortcut {
  // The name of a ModelProvider member, made from the table's first column by `#M`. init_modules
  // turns it into the enum member through provider(), so a name the enum lacks fails while the
  // module is being set up.
  const char* provider;
  const char* base_url;
  const char* env;
};
// The providers this invoker serves at their own root (the table's `chat` shortcuts).
constexpr Shortcut kShortcuts[] = {
#define CHAT(M, tag, ...) RAVU_CAT(SHORTCUT_, tag)(M, __VA_ARGS__)
#define SHORTCUT_shortcut(M, url, env) {#M, url, env},
#define SHORTCUT_subclass(M, ns)
#define PROVIDER(M, V, id, lm, chat, ...) RAVU_FACET(CHAT, chat, M)
#include "inference/providers.def"
#undef PROVIDER
#undef SHORTCUT_subclass
#undef SHORTCUT_shortcut
#undef CHAT
};

// The result is a view into the caller's text, which must outlive it. All trailing slashes go, so
// "host/v1//" and "host/v1" compare equal, and a text made of slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// --- construction --------------------------------------------------------------------

using params::Shared;

// The base's order, `thinking` after the transformers; the values before `client_config`
// are always passed.
constexpr auto kInitShared = params::without_defaults(
    params::signature<params::bit(Shared::thinking)>(
        std::to_array({params::required("model_id")}),
        std::to_array(
            {params::after(Shared::output_transformer, params::shared(Shared::thinking)),
             params::after(Shared::client_config, params::off("include_raw_response"))})),
    Shared::client_config);

// The part of construction that needs neither key nor endpoint, so that a subclass with its own
// client can call it by itself. The base initialiser is called on the class explicitly with
// `self`, which runs BaseLMInvoker's version whatever the subclass defines.
void init_shared_attributes(nb::handle self, params::SharedArgs args, nb::object model_id,
                            nb::object include_raw_response) {
  base_invoker_class().attr("__init__")(self, **args.kwargs(model_id));
  // Stored as a real bool whatever truthy value was passed; invoke reads it after a reply has been
  // parsed.
  self.attr("include_raw_response") = nb::bool_(truthy(include_raw_response));
}

// `model_name` is the one required argument here. The `base_url` default is given as a dotted name
// of a constant rather than as a copied URL.
constexpr auto kInit = params::signature(
    std::to_array({params::required("model_name"), params::none("api_key"),
                   params::setting("base_url", "ravu_inference.constants.OPENAI_DEFAULT_URL"),
                   params::none("model_kwargs")}),
    std::to_array({params::after(Shared::client_config, params::off("include_raw_response"))}));

// The order matters: the model id and shared settings come first, then client_kwargs, and
// `_register_client` last, when the key and endpoint it may need are already on `self`. The model
// id carries a path derived from `base_url`, so the same model name at two endpoints can yield
// different ids.
void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object base_url, nb::object model_kwargs, nb::object include_raw_response) {
  static constinit rt::py::Once model_id_path{
      [] { return lookup("ravu_inference.utils.openai.get_openai_model_id_path"); }};
  static constinit rt::py::Once model_id_cls{
      [] { return lookup("ravu_inference.schema.ModelId"); }};
  nb::object model_id =
      model_id_cls(nb::arg("provider") = provider("OPENAI_CHAT_COMPLETIONS"),
                   nb::arg("name") = model_name, nb::arg("path") = model_id_path(base_url));
  chat_family::init_shared(self, model_id, args, include_raw_response);
  set_client_kwargs(self, model_kwargs, api_key, base_url);
  get(self, "_register_client")();
}

// Names the service behind the endpoint for tracing. The base class answers when the invoker's
// provider is not OPENAI_CHAT_COMPLETIONS or when no URL is set. Otherwise the URL decides: the
// default URL gives OPENAI, a URL in the shortcut table gives that table's provider, and one found
// in neither gives "unknown".
nb::object otel_provider_name(nb::handle self) {
  nb::object base = rt::py::super(g_class.get(), self).attr("_get_otel_provider_name");
  nb::object own = provider("OPENAI_CHAT_COMPLETIONS");
  if (!get(self, "model_provider").equal(own)) return base();
  // The attribute may not be set yet, or may be None; both count as having no URL and lead to the
  // base class's answer.
  nb::object kwargs = nb::getattr(self, "client_kwargs", nb::none());
  nb::object url = kwargs.is_none() ? nb::object(nb::none()) : kwargs.attr("get")(text(key::BASE_URL));
  if (url.is_none() || !truthy(url)) return base();
  // `trimmed` below points into this string, so it has to stay a named local until the last
  // comparison is done.
  std::string given = rt::py::str(url);
  std::string_view trimmed = without_trailing_slashes(given);
  static constinit rt::py::Once default_url{
      [] { return lookup("ravu_inference.constants.OPENAI_DEFAULT_URL"); }};
  if (trimmed == nb::cast<std::string_view>(default_url.get())) return provider("OPENAI").attr("value");
  // Read at call time: the table is a module setting.
  nb::object table =
      nb::module_::import_(kModule).attr("OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG");
  // The first entry whose URL matches wins, in the table's own order. Slashes are trimmed on both
  // sides, so "host/v1/" in the table matches "host/v1" from the caller.
  for (auto [name, entry] : nb::borrow<nb::dict>(table)) {
    nb::object entry_url = nb::borrow(entry)[0];
    if (without_trailing_slashes(rt::py::str(entry_url)) == trimmed)
      return nb::borrow(name).attr("value");
  }
  return nb::str("unknown");
}

// --- built-in configuration ----------------------------------------------------------

// Built in a local and assigned only when complete, so a failing rebuild leaves the
// invoker as it was.
void build_config(nb::handle self) {
  // Holds the request options that follow from the invoker's own settings. Options that are not in
  // use are left out altogether instead of being sent as null or as an empty list.
  nb::dict config;
  nb::list tools;
  // Fetched once from `self`, so an overriding `_format_tool` is applied to the whole list of
  // tools.
  nb::object format_tool = get(self, "_format_tool");
  for (nb::handle tool : get(self, "tools")) tools.append(format_tool(tool));
  if (PyList_GET_SIZE(tools.ptr())) config[text(key::TOOLS)] = tools;
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none() && truthy(schema))
    config[text(key::RESPONSE_FORMAT)] = get(self, "_format_response_schema")(schema);
  nb::object thinking = get(self, "thinking");
  // Order decides who wins here. The thinking kwargs are merged over what is already there, so
  // they can replace `tools` or the response format, and `effort` is written after them, so a
  // given effort beats a reasoning effort inside the kwargs.
  if (truthy(thinking.attr("enabled"))) {
    nb::object kwargs = thinking.attr("kwargs");
    if (!kwargs.is_none()) config.update(kwargs);
    nb::object effort = thinking.attr("effort");
    if (!effort.is_none()) config[text(key::REASONING_EFFORT)] = effort;
  }
  self.attr("_builtin_config") = config;
}

// Wraps a tool as a function entry: name, description and parameters sit in an inner dictionary,
// with the type beside it. `self` is not used, but the method stays bound to the instance so that
// an override can read it.
nb::dict format_tool(nb::handle, nb::handle tool) {
  nb::dict function;
  function[text(key::NAME)] = tool.attr("name");
  function[text(key::DESCRIPTION)] = tool.attr("description");
  function[text(key::PARAMETERS)] = tool.attr("input_schema");
  nb::dict d;
  d[text(key::TYPE)] = text(input_type::FUNCTION);
  d[text(key::FUNCTION)] = function;
  return d;
}

nb::dict format_response_schema(nb::handle self, nb::handle response_schema) {
  // Sent as strict, so every object level of it is closed.
  nb::object schema = strict_response_schema(self, response_schema);
  nb::dict json_schema;
  // The name comes from the title of the schema returned by strict_response_schema, not from the
  // `response_schema` argument, which need not be a dictionary.
  json_schema[text(key::NAME)] = schema.attr("get")(text(key::TITLE));
  json_schema[text(key::STRICT)] = nb::bool_(true);
  json_schema[text(key::SCHEMA)] = schema;
  nb::dict format;
  format[text(key::TYPE)] = text(input_type::JSON_SCHEMA);
  format[text(key::JSON_SCHEMA)] = json_schema;
  return format;
}

// --- the model call ------------------------------------------------------------------

// The request's own keywords, which the configuration may not repeat.
constexpr std::string_view kModel = "model";
constexpr std::string_view kMessages = "messages";
constexpr std::string_view kStream = "stream";

// The parameters are taken by value because this is a coroutine: they live in its frame and stay
// valid across the awaits, whatever the caller does with its own references. `streamer` matters
// only when `stream` is truthy.
Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  bool streaming = truthy(stream);
  // The caller's mappings stay as they were: stream options are set on copies.
  nb::dict cfg;
  if (!config.is_none()) cfg.update(config);
  // These three keywords are set below from the arguments. A configuration that repeats one raises
  // the repeated-keyword error before anything is sent, so the later `kwargs.update(cfg)` cannot
  // silently replace the model, the messages or the stream flag.
  for (std::string_view k : {kModel, kMessages, kStream})
    if (cfg.contains(text(k))) rt::py::raise_repeated_keyword("chat.completions.create", text(k));
  // Streamed replies are asked to include token usage. Other stream options of the caller are
  // kept, but `include_usage` is written last: {"include_usage": False, "x": 1} goes out as
  // {"include_usage": True, "x": 1}.
  if (streaming) {
    nb::dict options;
    nb::object given = cfg.contains(text(key::STREAM_OPTIONS)) ? nb::object(cfg[text(key::STREAM_OPTIONS)])
                                                                : nb::object(nb::none());
    if (!given.is_none()) options.update(given);
    options[text(key::INCLUDE_USAGE)] = nb::bool_(true);
    cfg[text(key::STREAM_OPTIONS)] = options;
  }
  nb::dict kwargs;
  kwargs[text(kModel)] = get(self, "model_name");
  kwargs[text(kMessages)] = messages;
  kwargs[text(kStream)] = nb::bool_(streaming);
  kwargs.update(cfg);
  // Captures by reference, which holds because the lambda and all it refers to live in invoke's
  // frame, and invoke does not finish until with_client has completed. It takes the client as an
  // argument, so the choice of client stays with with_client.
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::object creating = call_kwargs(client.attr("chat").attr("completions").attr("create"), kwargs);
    nb::object result = co_await await_py(std::move(creating));
    nb::object output;
    // The two parsers are called differently: the streaming one returns an awaitable and receives
    // the streamer, the standard one returns its output at once.
    if (streaming) {
      nb::object parsing = get(self, "_process_streaming_output")(result, streamer);
      output = co_await await_py(std::move(parsing));
    } else {
      output = get(self, "_process_standard_output")(result);
    }
    // Added after parsing, so the output exists already. What is stored is the object `create`
    // resolved to; for a streamed call that is the stream object itself and not the collected
    // chunks.
    if (truthy(get(self, "include_raw_response")))
      output.attr("metadata")[text(key::RAW_RESPONSE)] = result;
    co_return output;
  };
  co_return co_await with_client(self, call);
}

void define_class(nb::module_& m) {
  using rt::coro::async_fn;
  nb::object base = lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("OpenAIChatCompletionsLMInvoker", kModule);
  b.doc("An invoker of language models through the OpenAI Chat Completions API.\n\n"
        "Works with OpenAI itself and with any endpoint that speaks the same API, chosen "
        "through `base_url`. Sends function tools, strict-schema structured output and "
        "reasoning options, and parses complete responses and streamed chunks into "
        "LMOutput and block events.");
  b.base(base);
  b.base(lookup("ravu_inference.client_management.PersistentClientMixin"));
  b.base(lookup("ravu_inference.lm_invoker.mixin.StreamingBufferMixin"));
  // Python requires a class's metaclass to be compatible with those of its bases, so the metaclass
  // is taken from BaseLMInvoker itself.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  // Attachments with inline data may be of all four kinds, matching the four branches of
  // parse_attachment. By URL only images and videos are accepted, the two forms
  // parse_url_attachment can produce.
  b.attr("_supported_attachments", attachment_types({"AUDIO", "DOCUMENT", "IMAGE", "VIDEO"}));
  b.attr("_supported_url_attachments", attachment_types({"IMAGE", "VIDEO"}));

  params::define_init<kInit, &init>(
      b, "Builds the invoker for `model_name` at the endpoint `base_url`.");
  init_types(b);
  b.method("_get_otel_provider_name", &otel_provider_name, nb::arg("self"));
  b.method("_create_client", &openai::create_client, nb::arg("self"));
  params::define<kInitShared, &init_shared_attributes>(
      b, "_init_shared_attributes",
      "The construction step every subclass shares: validates and stores the common "
      "settings (through BaseLMInvoker) and `include_raw_response`.");
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_response_schema", &format_response_schema, nb::arg("self"),
           nb::arg("response_schema"));
  // `async_fn` wraps the C++ coroutine so that Python can await it. `config` and `streamer` may be
  // None.
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("messages"), nb::arg("config").none(), nb::arg("streamer").none(),
           nb::arg("stream"));
  add_parse_members(b);
  add_stream_members(b);
  add_format_members(b);
  // The hook tables are filled from the finished class's dictionary, so the three init calls below
  // must follow `build()`. Until then there is no recorded function with which to recognise a kept
  // hook.
  g_class = b.build();
  init_format_hooks(g_class.get());
  init_parse_hooks(g_class.get());
  init_stream_hooks(g_class.get());
  m.attr("OpenAIChatCompletionsLMInvoker") = g_class.get();
}

}  // namespace

// Gives a null or unset handle until define_class has run, so callers have to come after
// init_modules.
nb::handle invoker_class() { return g_class.get(); }

void set_client_kwargs(nb::handle self, nb::handle model_kwargs, nb::handle api_key,
                       nb::handle base_url,
                       std::initializer_list<std::pair<std::string_view, nb::handle>> extra) {
  // The shared OpenAI helper does the merging and stores the result on `self`; the entries of
  // `extra` can be added only once it has done so.
  openai::set_client_kwargs(self, model_kwargs, {{key::API_KEY, api_key}, {key::BASE_URL, base_url}});
  if (!extra.size()) return;
  nb::object kwargs = get(self, "client_kwargs");
  // Written into the dictionary already stored on `self`, so an extra entry replaces one of the
  // same name, the key and base URL included.
  for (auto& [k, v] : extra) kwargs[text(k)] = v;
}

// Must run before the class is used from C++. The provider table and class are made here at once,
// while MESSAGE_ATTR_MAP waits until it is first read.
void init_modules() {
  init_schema_module();
  nb::module_ m = rt::py::define_module(kModule, "Defines the OpenAI Chat Completions LM invoker.");
  // Keyed by record classes: made when first read.
  rt::py::defer_module(m, [](nb::module_& m) {
    nb::dict attr_map;
    attr_map[lookup("ravu_inference.schema.ToolCall")] = text(key::TOOL_CALLS);
    attr_map[lookup("ravu_inference.schema.Thinking")] = text(key::REASONING_CONTENT);
    m.attr("MESSAGE_ATTR_MAP") = attr_map;
  });
  m.attr("REASONING_ATTRIBUTES") = nb::make_tuple(text(key::REASONING_CONTENT), text(key::REASONING));
  // Maps a provider to its (base URL, key variable name) pair. otel_provider_name reads element 0
  // of the pair, so that order has to stay.
  nb::dict shortcuts;
  for (const Shortcut& s : kShortcuts)
    shortcuts[provider(s.provider)] = nb::make_tuple(nb::str(s.base_url), nb::str(s.env));
  m.attr("OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG") = shortcuts;
  rt::py::module_types(m, {{"MESSAGE_ATTR_MAP", "dict[type[ToolCall | Thinking], str]"},
                             {"REASONING_ATTRIBUTES", "tuple[str, ...]"},
                             {"OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG",
                              "dict[ModelProvider, tuple[str, str]]"}});
  // Has to precede the package export below, which reads g_class.
  define_class(m);
  rt::py::set_all(m, {"MESSAGE_ATTR_MAP", "REASONING_ATTRIBUTES",
                      "OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG",
                      "OpenAIChatCompletionsLMInvoker"});

  // The package exports the invoker beside the others.
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  pkg.attr("OpenAIChatCompletionsLMInvoker") = g_class.get();
}

}  // namespace inference::lm_invoker::openai_chat_completions
