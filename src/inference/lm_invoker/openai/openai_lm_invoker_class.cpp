// OpenAILMInvoker: construction, provider client, built-in request configuration, tool
// formatting, and the model call with its response and stream parsing.
#include <exception>
#include <string>

#include "inference/_providers/event_stream.h"
#include "inference/client_management/support.h"
#include "inference/lm_invoker/emit.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/openai/openai_lm_invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/provider_call.h"
#include "inference/lm_invoker/openai/schema/openai.h"
#include "inference/random_id.h"
#include "rt/coro/task.h"
#include "rt/json/wire.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"

namespace inference::lm_invoker::openai {

using rt::py::is_mapping;
namespace {

using lm_invoker::call_kwargs;
using lm_invoker::StreamEvents;
using lm_invoker::with_client;

using client_management::interned;
using client_management::raise_instance;
using client_management::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Configures, sends and reads Responses API requests for one invoker. Construction stores the
// shared settings, then the client options and hooks, and last registers the client.
// `build_config` turns tools, response schema and thinking into a request configuration kept on
// the invoker; `invoke` resolves MCP tokens in a copy of the configuration it is given, sends the
// request through `with_client`, and hands the reply to the standard or the streaming parser.
// Steps that a subclass may replace are called as Python methods on `self`.
// `define_openai_invoker` binds these methods and must run before an invoker is built.
constexpr const char* kModule = "ravu_inference.lm_invoker.openai_lm_invoker";

// Set once the class is built. `init_shared_attributes` needs it as the starting point of its
// `super` call, so no instance can be constructed before then.
rt::py::Immortal g_class;

nb::object lookup(const char* dotted) { return rt::py::lookup(dotted); }

using rt::py::get;

bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object native_type(const char* member) {
  static constinit rt::py::Once types{
      [] { return lookup("ravu_inference.schema.NativeToolType"); }};
  return types.attr(member);
}

// The mapping's value under `name`, or None.
nb::object value_of(nb::handle mapping, std::string_view name) {
  // A dict is read directly and other mappings through their `get`. PyDict_GetItemWithError
  // returns null both for a missing key and for a failed lookup, so the error state decides which
  // it was. Callers get None for a missing key and for a stored None alike.
  PyObject* v = PyDict_Check(mapping.ptr()) ? PyDict_GetItemWithError(mapping.ptr(), text(name).ptr())
                                             : nullptr;
  if (PyErr_Occurred()) throw nb::python_error();
  if (v) return nb::borrow(v);
  if (PyDict_Check(mapping.ptr())) return nb::none();
  return nb::borrow(mapping).attr("get")(text(name));
}

// --- construction --------------------------------------------------------------------

using params::Shared;

// The shared parameters in this mask are the three that the signature below places again after the
// transformer lists; keep the mask and those entries in step.
constexpr uint32_t kTransformersFirst = params::bit(Shared::thinking) |
                                        params::bit(Shared::input_transformer) |
                                        params::bit(Shared::output_transformer);
// Every value is passed: `thinking` and the image and store options come after the
// transformer lists.
constexpr auto kInitShared = params::without_defaults(params::signature<kTransformersFirst>(
    std::to_array({params::required("model_id")}),
    std::to_array({params::after(Shared::output_transformers, params::shared(Shared::thinking)),
                   params::after(Shared::output_transformers, params::none("image_generation")),
                   params::after(Shared::output_transformers, params::none("data_stores")),
                   params::after(Shared::output_transformers,
                                 params::shared(Shared::input_transformer)),
                   params::after(Shared::output_transformers,
                                 params::shared(Shared::output_transformer))})));

void init_shared_attributes(nb::handle self, params::SharedArgs args, nb::object model_id,
                            nb::object image_generation, nb::object data_stores) {
  nb::object tools = args[Shared::tools];
  // Missing or empty tools become a new list, so later code can loop over them without a None
  // test: None and () both give [].
  args[Shared::tools] = tools.is_none() || !truthy(tools) ? nb::object(nb::list()) : tools;
  // Set ahead of the base `__init__`, because `convert_deprecated` reads both attributes from
  // `self` and a configuration built during that call would need them.
  self.attr("image_generation") = image_generation;
  self.attr("data_stores") =
      data_stores.is_none() || !truthy(data_stores) ? nb::object(nb::list()) : data_stores;
  // `super` starts at this class and not at the type of `self`: for a subclass, the latter would
  // find this class's own `__init__` again and recurse.
  rt::py::super(g_class.get(), self).attr("__init__")(**args.kwargs(model_id));
}

// `init` receives the values listed here in this order, the leading ones first, while the shared
// parameters arrive together in SharedArgs. Adding an entry means adding a parameter at the same
// place in `init`.
constexpr auto kInit = params::signature(
    std::to_array({params::required("model_name"), params::none("api_key"),
                   params::setting("base_url", "ravu_inference.constants.OPENAI_DEFAULT_URL"),
                   params::none("model_kwargs")}),
    std::to_array({params::after(Shared::thinking, params::off("image_generation")),
                   params::after(Shared::thinking, params::none("data_stores")),
                   params::after(Shared::output_transformer, params::none("output_hooks")),
                   params::after(Shared::output_transformer, params::none("streaming_hooks"))}));

}  // namespace

void init_shared(nb::handle self, const params::SharedArgs& args, nb::handle model_id,
                 nb::handle image_generation, nb::handle data_stores) {
  // `_init_shared_attributes` has no defaults, so the keywords must be complete: the shared ones
  // from `args`, then the two that this invoker adds. The call goes through the attribute so that
  // a subclass's own version is used.
  nb::dict kwargs = args.kwargs(model_id);
  kwargs["image_generation"] = image_generation;
  kwargs["data_stores"] = data_stores;
  get(self, "_init_shared_attributes")(**kwargs);
}

namespace {

void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object base_url, nb::object model_kwargs, nb::object image_generation,
          nb::object data_stores, nb::object output_hooks, nb::object streaming_hooks) {
  static constinit rt::py::Once model_id_path{
      [] { return lookup("ravu_inference.utils.openai.get_openai_model_id_path"); }};
  static constinit rt::py::Once model_id_cls{
      [] { return lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once openai{
      [] { return nb::object(lookup("ravu_inference.schema.ModelProvider").attr("OPENAI")); }};
  nb::object model_id = model_id_cls(nb::arg("provider") = openai.get(), nb::arg("name") = model_name,
                                     nb::arg("path") = model_id_path(base_url));
  // The shared step comes first, since `set_client_kwargs` reads `retry_config` from `self`.
  // Registration comes last, when the client options and hooks are in place.
  init_shared(self, args, model_id, image_generation, data_stores);
  set_client_kwargs(self, model_kwargs, {{key::API_KEY, api_key}, {key::BASE_URL, base_url}});
  set_hooks(self, output_hooks, streaming_hooks);
  get(self, "_register_client")();
}

void set_data_stores(nb::handle self, nb::object data_stores) {
  // Rejected stores are not kept: the invoker stays as it was.
  replace_data_stores(self, std::move(data_stores));
}

// --- built-in configuration and tools ------------------------------------------------

bool has_type(nb::handle tools, nb::handle type) {
  for (nb::handle tool : tools)
    if (equal(tool.attr("type"), type)) return true;
  return false;
}

constexpr const char* kImageGenerationWarning =
    "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
    "`NativeTool.image_generation()` to the `tools` parameter instead.";
constexpr const char* kDataStoresWarning =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be "
    "removed in v0.7. Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";

// The deprecated settings as native tools, appended to `native`.
void convert_deprecated(nb::handle self, nb::list native) {
  static constinit rt::py::Once native_tool{
      [] { return lookup("ravu_inference.schema.NativeTool"); }};
  if (truthy(get(self, "image_generation"))) {
    get(self, "_logger").attr("warning")(kImageGenerationWarning);
    // `build_config` stores the extended list back in `native_tools`, so a later rebuild meets the
    // tool added here; without this test it would be added again each time.
    if (!has_type(native, native_type("IMAGE_GENERATION")))
      native.append(native_tool.attr("image_generation")());
  }
  nb::object stores = get(self, "data_stores");
  if (!stores.is_none() && truthy(stores)) {
    get(self, "_logger").attr("warning")(kDataStoresWarning);
    // An existing data store tool wins: the stores of the old setting are not merged into it.
    if (!has_type(native, native_type("DATA_STORE")))
      native.append(native_tool.attr("data_store")(stores));
  }
}

void validate_data_stores(nb::handle native) {
  static constinit rt::py::Once openai{
      [] { return nb::object(lookup("ravu_inference.schema.ModelProvider").attr("OPENAI")); }};
  nb::object data_store = native_type("DATA_STORE");
  // The list already holds the converted settings, so stores given the old way are checked too.
  // The first store of another provider ends the build; a tool without stores passes and is later
  // formatted with an empty id list.
  for (nb::handle tool : native) {
    if (!equal(tool.attr("type"), data_store)) continue;
    nb::object stores = value_of(tool.attr("kwargs"), key::DATA_STORES);
    if (stores.is_none()) continue;
    for (nb::handle store : stores)
      if (!equal(store.attr("provider"), openai.get()))
        rt::py::raise_value_error(
            "`OpenAILMInvoker` only supports data stores with provider type `openai`.");
  }
}

// Built in locals and assigned only when complete, so a failing rebuild leaves the
// invoker as it was.
void build_config(nb::handle self) {
  // A copy, because the conversion appends to it and `native_tools` must not change before the
  // checks pass.
  nb::list native;
  for (nb::handle tool : get(self, "native_tools")) native.append(tool);
  convert_deprecated(self, native);
  validate_data_stores(native);

  nb::dict config;
  nb::list entries;
  nb::object format_tool = get(self, "_format_tool");
  nb::object format_native = get(self, "_format_native_tool");
  for (nb::handle tool : get(self, "tools")) entries.append(format_tool(tool));
  for (nb::handle tool : native) entries.append(format_native(tool));
  if (PyList_GET_SIZE(entries.ptr())) config[text(key::TOOLS)] = entries;
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none() && truthy(schema))
    config[text(key::TEXT)] = get(self, "_format_response_schema")(schema);
  nb::object thinking = get(self, "thinking");
  if (truthy(thinking.attr("enabled"))) {
    nb::dict reasoning;
    // Later writes win here: the default summary comes first, the caller's kwargs may replace it,
    // and the `effort` setting overrides an effort in those kwargs. With kwargs {"effort": "low",
    // "summary": "auto"} and effort "high", the result has summary "auto" and effort "high".
    reasoning[text(key::SUMMARY)] = text(input_type::DETAILED);
    nb::object kwargs = thinking.attr("kwargs");
    if (!kwargs.is_none()) reasoning.update(kwargs);
    nb::object effort = thinking.attr("effort");
    if (!effort.is_none()) reasoning[text(key::EFFORT)] = effort;
    config[text(key::REASONING)] = reasoning;
  }
  if (has_type(native, native_type("CODE_INTERPRETER"))) {
    nb::list include;
    include.append(text(input_type::CODE_INTERPRETER_CALL_OUTPUTS));
    config[text(key::INCLUDE)] = include;
  }
  // The stored native tools now include the converted settings, so other readers of the attribute
  // see the same tools that the request will carry.
  self.attr("native_tools") = native;
  self.attr("_builtin_config") = config;
}

nb::dict format_tool(nb::handle, nb::handle tool) {
  nb::dict d;
  d[text(key::TYPE)] = text(input_type::FUNCTION);
  d[text(key::NAME)] = tool.attr("name");
  d[text(key::DESCRIPTION)] = tool.attr("description");
  d[text(key::PARAMETERS)] = tool.attr("input_schema");
  // The service reads a missing `strict` as true and then refuses or rewrites a schema
  // with optional parameters: the schema is sent as written, not strict.
  d[text(key::STRICT)] = nb::bool_(false);
  return d;
}

nb::dict typed(std::string_view type, nb::handle extra) {
  // `extra` is applied over the type, so a type entry in it wins and a caller can pick another
  // variant of a hosted tool. With None the result is just the type.
  nb::dict d;
  d[text(key::TYPE)] = text(type);
  if (!extra.is_none()) d.update(extra);
  return d;
}

nb::dict format_native_tool(nb::handle, nb::handle tool) {
  nb::object type = tool.attr("type");
  nb::object kwargs = tool.attr("kwargs");
  if (equal(type, native_type("CODE_INTERPRETER"))) {
    nb::dict d = typed(input_type::CODE_INTERPRETER, kwargs);
    // Tested after the caller's options are merged, so a container given there is kept; otherwise
    // the service is asked for an automatic one.
    if (!d.contains(text(key::CONTAINER))) d[text(key::CONTAINER)] = typed(input_type::AUTO, nb::none());
    return d;
  }
  if (equal(type, native_type("DATA_STORE"))) {
    nb::list ids;
    nb::object stores = value_of(kwargs, key::DATA_STORES);
    if (!stores.is_none())
      for (nb::handle store : stores) ids.append(store.attr("id"));
    nb::dict d = typed(input_type::FILE_SEARCH, nb::none());
    d[text(key::VECTOR_STORE_IDS)] = ids;
    // Extra parameters go in last here and can replace the type and the id list.
    nb::object extra = value_of(kwargs, key::EXTRA_PARAMS);
    if (!extra.is_none()) d.update(extra);
    return d;
  }
  if (equal(type, native_type("IMAGE_GENERATION"))) return typed(input_type::IMAGE_GENERATION, kwargs);
  if (equal(type, native_type("MCP_CONNECTOR")) || equal(type, native_type("MCP_SERVER"))) {
    nb::dict d;
    // The reverse of the data store branch: extras go in first, so the type, the label and the
    // options set below override them.
    nb::object extra = value_of(kwargs, key::EXTRA_PARAMS);
    if (!extra.is_none()) d.update(extra);
    d[text(key::TYPE)] = text(input_type::MCP);
    d[text(key::SERVER_LABEL)] = value_of(kwargs, key::NAME);
    // None or falsy options are skipped, which leaves an extra parameter of the same wire name in
    // place. The authorization may still be a credentials object or a callable here;
    // `transform_mcp_connector_auth` turns it into a token at call time.
    for (auto [option, wire] : {std::pair{key::CONNECTOR_ID, key::CONNECTOR_ID},
                                std::pair{key::AUTH, key::AUTHORIZATION},
                                std::pair{key::URL, key::SERVER_URL},
                                std::pair{key::ALLOWED_TOOLS, key::ALLOWED_TOOLS}}) {
      nb::object v = value_of(kwargs, option);
      if (!v.is_none() && truthy(v)) d[text(wire)] = v;
    }
    if (!d.contains(text(key::REQUIRE_APPROVAL))) d[text(key::REQUIRE_APPROVAL)] = text(input_type::NEVER);
    return d;
  }
  // The web search tool has no test of its own, so a new native tool type needs its branch above
  // this line or it would be sent as a web search.
  return typed(input_type::WEB_SEARCH, kwargs);
}

nb::dict format_response_schema(nb::handle self, nb::handle response_schema) {
  // Response schemas are sent strict, unlike function tools, which is why the schema goes through
  // `strict_response_schema` first. The name is read from the title of that result, not of the
  // schema passed in.
  nb::object schema = strict_response_schema(self, response_schema);
  nb::dict format;
  format[text(key::TYPE)] = text(input_type::JSON_SCHEMA);
  format[text(key::NAME)] = value_of(schema, key::TITLE);
  format[text(key::STRICT)] = nb::bool_(true);
  format[text(key::SCHEMA)] = schema;
  nb::dict out;
  out[text(key::FORMAT)] = format;
  return out;
}

// --- input ---------------------------------------------------------------------------

nb::tuple handle_system_message(nb::handle self, nb::handle messages) {
  return system_text_config(self, messages, key::INSTRUCTIONS);
}

nb::object format_messages_method(nb::handle self, nb::handle messages) {
  // The invoker's own `_parse_content` is handed on, so its overrides of content formatting apply;
  // the native `parse_content` would bypass them.
  return format_messages(messages, get(self, "_parse_content"));
}

bool role_is_assistant(nb::handle kwargs) {
  static constinit rt::py::Once assistant{
      [] { return nb::object(lookup("ravu_inference.schema.MessageRole").attr("ASSISTANT")); }};
  nb::object role = value_of(kwargs, key::ROLE);
  return !role.is_none() && equal(role, assistant.get());
}

// --- output --------------------------------------------------------------------------

OutputOptions options_of(nb::handle self) {
  // Read from the invoker for each response, so a changed schema, tool list or thinking setting
  // applies to the next one parsed. `structured` stays invalid without a schema, which marks the
  // answer as unstructured.
  OutputOptions o;
  nb::object schema = get(self, "response_schema");
  if (!schema.is_none() && truthy(schema)) o.structured = get(self, "_extract_structured_output");
  o.tools = truthy(get(self, "tools"));
  o.thinking = truthy(get(self, "thinking").attr("enabled"));
  o.hooks = get(self, "_output_hooks");
  o.invoker = nb::borrow(self);
  return o;
}

nb::object get_value(nb::handle obj, nb::handle name) {
  // Accepts the shapes an error payload can come in: None, a mapping, or an object with
  // attributes. A missing entry or attribute gives None, so an error object without a code still
  // yields a usable message.
  if (obj.is_none()) return nb::none();
  if (PyDict_Check(obj.ptr()) || is_mapping(obj)) return nb::borrow(obj).attr("get")(name);
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v) return nb::steal(v);
  PyErr_Clear();
  return nb::none();
}

nb::object build_embedded_error_method(nb::handle, nb::handle error) {
  static constinit rt::py::Once build{
      [] { return lookup("ravu_inference.utils.openai.build_openai_embedded_error"); }};
  return build(get_value(error, text(key::MESSAGE)), get_value(error, text(key::CODE)),
               get_value(error, text(key::STATUS_CODE)));
}

void raise_for_embedded_error_method(nb::handle, nb::handle response) {
  auto [doc, e] = element_of(response);
  raise_for_embedded_error(e);
}

nb::object process_standard_output_method(nb::handle self, nb::handle response) {
  auto [doc, e] = element_of(response);
  return process_standard_output(doc, e, options_of(self));
}

void process_output_components_method(nb::handle self, nb::handle response, nb::handle output) {
  auto [doc, e] = element_of(response);
  process_output_components(doc, e, output, options_of(self));
}

// The arguments are taken by value because the coroutine suspends at the await, and references to
// the caller's handles might not last until it resumes. An item that reports nothing emits
// nothing; the result is None in both cases.
Task<nb::object> process_stream_activity(nb::object, nb::object item, nb::object streamer) {
  auto [doc, e] = element_of(item);
  nb::object activity = stream_activity(e);
  if (activity.is_valid()) {
    static constinit rt::py::Once event{
        [] { return lookup("ravu_inference.schema.ActivityEvent"); }};
    nb::object ev = event.attr("from_activity")(uuid4_text(), activity);
    nb::object emitted = emit_event(streamer, ev);
    co_await await_py(std::move(emitted));
  }
  co_return nb::none();
}

Task<nb::object> process_streaming_output(nb::object self, nb::object response, nb::object streamer) {
  ResponseStream stream(options_of(self));
  nb::object hooks = get(self, "_streaming_hooks");
  bool has_hooks = truthy(hooks);
  // A failed event raises before it counts as a chunk.
  StreamEvents events(response, &element_of,
                      [](const StreamEvents::Event& e) { ResponseStream::raise_if_failed(e.second); });
  // The tasks made by this lambda use its captures by reference, so `step` and the locals it names
  // must outlive them; they do because `consume` is awaited before this frame ends. `next` is
  // taken by value to keep its document alive across the awaits below.
  auto step = [&](StreamEvents::Event next) -> Task<void> {
    auto& [doc, root] = next;
    // The event is handled even without a streamer, since the final output is built from the
    // stream; just the emitting is left out.
    StreamStep handled = stream.handle(doc, root);
    if (!streamer.is_none()) {
      for (nb::object& event : handled.events) {
        nb::object emitted = emit_event(streamer, event);
        co_await await_py(std::move(emitted));
      }
    }
    if (has_hooks) {
      // The Python value of the event is built just when hooks exist, and once for all of them.
      // Hooks run after the event's blocks were emitted, one after another in list order, and are
      // passed None as the streamer when there is none.
      nb::object wire = rt::json::wire_value(doc, root);
      for (nb::handle hook : hooks) {
        nb::object ran = hook(wire, streamer);
        co_await await_py(std::move(ran));
      }
    }
  };
  ChunkMark mark = streamer.is_none() ? ChunkMark() : ChunkMark(streamer);
  co_await rt::coro::consume(events, mark, step);
  co_return stream.finish();
}

// --- the model call ------------------------------------------------------------------

// A copy of the configuration whose MCP tools carry access tokens, fresh for every call.
Task<nb::object> transform_mcp_connector_auth(nb::object, nb::object config) {
  static constinit rt::py::Once oauth{
      [] { return lookup("ravu_inference.schema.OAuthCredentials"); }};
  // A shallow copy: removing the auth entry and replacing the tool list then leave the caller's
  // configuration as it was.
  nb::dict cfg;
  cfg.update(config);
  nb::object auth_kwargs = nb::dict();
  // These arguments are meant for the auth callables below, not for the service, so they leave the
  // configuration before it is spread into the request.
  if (cfg.contains(text(key::MCP_CONNECTOR_AUTH_KWARGS))) {
    nb::object given = cfg[text(key::MCP_CONNECTOR_AUTH_KWARGS)];
    if (!given.is_none()) auth_kwargs = given;
    PyDict_DelItem(cfg.ptr(), text(key::MCP_CONNECTOR_AUTH_KWARGS).ptr());
  }
  if (!cfg.contains(text(key::TOOLS))) co_return cfg;
  nb::list tools;
  for (nb::handle tool : nb::object(cfg[text(key::TOOLS)])) tools.append(tool);
  for (size_t i = 0; i < nb::len(tools); ++i) {
    nb::object tool = tools[i];
    if (!is_mapping(tool)) continue;
    nb::object type = value_of(tool, key::TYPE);
    nb::object auth = value_of(tool, key::AUTHORIZATION);
    if (type.is_none() || !equal(type, text(input_type::MCP))) continue;
    // A text is already a token and is sent as it is; a missing or empty value is left alone.
    if (auth.is_none() || !truthy(auth) || PyUnicode_Check(auth.ptr())) continue;
    nb::object token;
    // Credentials fetch their own token and take no arguments; another kind of value is called
    // with the auth arguments as keywords and must return an awaitable.
    if (PyObject_IsInstance(auth.ptr(), oauth.ptr()) == 1) {
      nb::object pending = auth.attr("get_access_token")();
      token = co_await await_py(std::move(pending));
    } else {
      PyObject* r = PyObject_Call(auth.ptr(), nb::tuple().ptr(), auth_kwargs.ptr());
      if (!r) throw nb::python_error();
      nb::object pending = nb::steal(r);
      token = co_await await_py(std::move(pending));
    }
    // The token goes into a copy of the tool. Written into the original, it would replace the
    // credentials, and the next call would find a text and send that old token again.
    nb::dict copy;
    copy.update(tool);
    copy[text(key::AUTHORIZATION)] = token;
    tools[i] = copy;
  }
  cfg[text(key::TOOLS)] = tools;
  co_return cfg;
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  nb::object resolving = get(self, "_transform_mcp_connector_auth")(config);
  nb::object cfg = co_await await_py(std::move(resolving));
  bool streaming = truthy(stream);
  // Runs inside `with_client`, which supplies the client. The request dict is built anew on each
  // run, and the captured locals live in this coroutine's frame, which stays suspended until
  // `with_client` is done.
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::dict kwargs;
    kwargs[text(key::MODEL)] = get(self, "model_name");
    kwargs[text(key::INPUT)] = messages;
    kwargs["stream"] = nb::bool_(streaming);
    // The configuration is merged last, so a model entry in it replaces the invoker's own.
    kwargs.update(cfg);
    nb::object creating = call_kwargs(client.attr("responses").attr("create"), kwargs);
    nb::object response = co_await await_py(std::move(creating));
    if (streaming) {
      // The stream is read to its end inside `call`, while `with_client` is still waiting on it;
      // returning the bare response would leave it to be read after the client was given back.
      nb::object parsing = get(self, "_process_streaming_output")(response, streamer);
      co_return co_await await_py(std::move(parsing));
    }
    co_return get(self, "_process_standard_output")(response);
  };
  co_return co_await with_client(self, call);
}

Task<nb::object> count_input_tokens(nb::object self, nb::object messages, nb::object config) {
  nb::object resolving = get(self, "_transform_mcp_connector_auth")(config);
  nb::object resolved = co_await await_py(std::move(resolving));
  nb::dict cfg = nb::borrow<nb::dict>(resolved);
  // `include` selects parts of a reply, and a count has none, so it is taken out before the
  // request. The rest, tools among it, is sent because it adds to the input size.
  if (cfg.contains(text(key::INCLUDE))) PyDict_DelItem(cfg.ptr(), text(key::INCLUDE).ptr());
  auto call = [&](nb::object client) -> Task<nb::object> {
    nb::dict kwargs;
    kwargs[text(key::MODEL)] = get(self, "model_name");
    kwargs[text(key::INPUT)] = messages;
    kwargs.update(cfg);
    nb::object counting = call_kwargs(client.attr("responses").attr("input_tokens").attr("count"), kwargs);
    nb::object result = co_await await_py(std::move(counting));
    co_return result.attr("input_tokens");
  };
  co_return co_await with_client(self, call);
}

}  // namespace

void set_client_kwargs(nb::handle self, nb::handle model_kwargs,
                       std::initializer_list<std::pair<std::string_view, nb::handle>> fixed) {
  static constinit rt::py::Once retries{
      [] { return lookup("ravu_inference.constants.INVOKER_PROPAGATED_MAX_RETRIES"); }};
  nb::dict kwargs;
  if (!model_kwargs.is_none() && truthy(model_kwargs)) {
    if (!is_mapping(model_kwargs))
      rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                               rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
    kwargs.update(model_kwargs);
    // The caller is warned about these two because they are overwritten below: a timeout of 5 in
    // `model_kwargs` gives way to the one in `retry_config`.
    invoker::warn_overridden_client_options(self, model_kwargs, {key::TIMEOUT, key::MAX_RETRIES});
  }
  // Explicit constructor arguments override the same entries of `model_kwargs`, and are written
  // even when None.
  for (auto& [k, v] : fixed) kwargs[text(k)] = v;
  kwargs[text(key::TIMEOUT)] = get(self, "retry_config").attr("timeout");
  // Retrying is not left to the client, since its retries would multiply with those around it: 3
  // outer attempts with 2 client retries each could make 9 requests.
  kwargs[text(key::MAX_RETRIES)] = retries.get();
  self.attr("client_kwargs") = kwargs;
}

void set_hooks(nb::handle self, nb::handle output_hooks, nb::handle streaming_hooks) {
  // A non-empty list is kept as the caller's own object, not copied; anything else, None included,
  // becomes a new empty list.
  auto kept = [](nb::handle hooks) {
    return PyList_Check(hooks.ptr()) && PyList_GET_SIZE(hooks.ptr()) ? nb::borrow(hooks)
                                                                    : nb::object(nb::list());
  };
  self.attr("_output_hooks") = kept(output_hooks);
  self.attr("_streaming_hooks") = kept(streaming_hooks);
}

nb::object create_client(nb::handle self) {
  static constinit rt::py::Once client_cls{
      [] { return lookup("ravu_inference._providers.openai_client.AsyncOpenAI"); }};
  return new_provider_client(self, client_cls.get());
}

nb::handle openai_invoker_class() { return g_class.get(); }

void define_openai_invoker(nb::module_& m) {
  using rt::coro::async_fn;
  nb::object base = lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("OpenAILMInvoker", kModule);
  b.doc("An invoker of language models through the OpenAI Responses API.\n\n"
        "Sends the conversation as instructions and typed input items, with function and "
        "hosted tools, strict-schema structured output and reasoning, and parses responses "
        "and streamed events into LMOutput and block events.");
  // Listed before the base class so that its methods come first in the method resolution order.
  b.base(lookup("ravu_inference.client_management.PersistentClientMixin"));
  b.base(base);
  // Python requires a class's metaclass to fit those of its bases, so it is taken from the base
  // rather than assumed to be `type`.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"DOCUMENT", "IMAGE"}));
  b.attr("_supported_url_attachments", attachment_types({"DOCUMENT", "IMAGE"}));
  nb::set native;
  for (const char* t : {"CODE_INTERPRETER", "DATA_STORE", "IMAGE_GENERATION", "MCP_CONNECTOR",
                        "MCP_SERVER", "WEB_SEARCH"})
    native.add(native_type(t));
  b.attr("_supported_native_tools", native);

  params::define_init<kInit, &init>(
      b, "Builds the invoker. `output_hooks` and `streaming_hooks` are [BETA].");
  init_types(b, {{"output_hooks", "list[OutputHooks] | None"},
                 {"streaming_hooks", "list[StreamingHooks] | None"}});
  params::define<kInitShared, &init_shared_attributes>(b, "_init_shared_attributes", nullptr);
  b.property("client", &params::retained_client, "The retained client (persistent lifecycle only).");
  constexpr const char* kOps = "ravu_inference.lm_invoker.operations.";
  b.attr("batch", namespace_property("batch",
                                     (std::string(kOps) + "batch_operations.OpenAIBatchOperations").c_str(),
                                     "The OpenAI batch operations of this invoker.", "OpenAILMInvoker"));
  b.attr("data_store",
         namespace_property("data_store",
                            (std::string(kOps) + "data_store_operations.OpenAIDataStoreOperations").c_str(),
                            "The OpenAI vector store operations of this invoker.", "OpenAILMInvoker"));
  b.attr("file", namespace_property("file",
                                    (std::string(kOps) + "file_operations.OpenAIFileOperations").c_str(),
                                    "The OpenAI file operations of this invoker.", "OpenAILMInvoker"));
  b.method("_create_client", &create_client, nb::arg("self"));
  b.method("set_data_stores", &set_data_stores, nb::arg("self"), nb::arg("data_stores").none(),
           "Deprecated: replaces the data stores searched by the model.");
  invoker_types(b, "set_data_stores");
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_native_tool", &format_native_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_response_schema", &format_response_schema, nb::arg("self"),
           nb::arg("response_schema"));
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"));
  b.method("_format_messages", &format_messages_method, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_text", [](nb::handle content, nb::kwargs kwargs) {
                   // `role` is the one keyword read here; others are accepted and ignored, which
                   // fits the call parse(content, role=role).
                   return parse_text(content, role_is_assistant(kwargs));
                 }, nb::arg("content").none(), nb::arg("kwargs"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  b.staticmethod("_parse_url_attachment", &parse_url_attachment, nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.staticmethod("_parse_thinking", &parse_thinking, nb::arg("content"));
  // `async_fn` wraps the C++ coroutine so that Python callers get something to await. The streamer
  // may be None, a case that `process_streaming_output` handles.
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  b.method("_count_input_tokens", async_fn(b.qualname("_count_input_tokens"), &count_input_tokens),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"));
  rt::py::method_types(b, "_count_input_tokens", {{"return", "int"}});
  b.method("_transform_mcp_connector_auth",
           async_fn(b.qualname("_transform_mcp_connector_auth"), &transform_mcp_connector_auth),
           nb::arg("self"), nb::arg("config"));
  b.staticmethod("_get_value", &get_value, nb::arg("object").none(), nb::arg("key"));
  b.method("_build_embedded_error", &build_embedded_error_method, nb::arg("self"),
           nb::arg("error").none());
  b.method("_raise_for_embedded_error", &raise_for_embedded_error_method, nb::arg("self"),
           nb::arg("response"));
  b.method("_process_standard_output", &process_standard_output_method, nb::arg("self"),
           nb::arg("response").none());
  b.method("_process_output_components", &process_output_components_method, nb::arg("self"),
           nb::arg("response"), nb::arg("output"));
  b.method("_process_streaming_output",
           async_fn(b.qualname("_process_streaming_output"), &process_streaming_output),
           nb::arg("self"), nb::arg("response"), nb::arg("streamer").none());
  b.method("_process_stream_activity",
           async_fn(b.qualname("_process_stream_activity"), &process_stream_activity),
           nb::arg("self"), nb::arg("item"), nb::arg("streamer"));
  g_class = b.build();
  m.attr("OpenAILMInvoker") = g_class.get();
}

}  // namespace inference::lm_invoker::openai
