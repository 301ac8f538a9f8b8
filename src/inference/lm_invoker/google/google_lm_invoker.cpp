// ravu_inference.lm_invoker.google_lm_invoker: GoogleLMInvoker, conversations sent to the
// Gemini API (API key) or Vertex AI (service account) through our Google Gen AI client.
// This unit holds its construction and client, the model call, the context window and the
// token count, and the class and module definitions; request formatting, the automatic
// upload of large inline attachments, reply parsing and streamed block events are in
// google_lm_invoker_{format,upload,parse,stream}.cpp.
#include <string>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/google/google_lm_invoker.h"
#include "inference/lm_invoker/google/schema/google.h"
#include "inference/lm_invoker/invoker.h"
#include "inference/lm_invoker/provider.h"
#include "inference/lm_invoker/shared_params.h"
#include "rt/coro/task.h"
#include "rt/py/annotate.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Constructs the invoker, keeps its client, makes the plain model call and binds the whole class
// to Python. init gathers the client options and credentials in `client_params`; the `_client`
// property builds a client from them at first use and keeps it on the instance until
// release_resources drops it. Model calls reach the client through that property, and many steps
// call each other by Python attribute, so a subclass override takes effect. init_modules must run
// first, because the constructor needs the finished class for its super() call.
constexpr const char* kDataStoresWarning =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be "
    "removed in v0.7. Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";
constexpr const char* kImageWarning =
    "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter "
    "to enable image generation.";
constexpr const char* kCountWarning =
    "Due to limitations in the Google GenAI SDK (https://github.com/googleapis/python-genai/issues/"
    "423, the token count takes the contents only), input token counting for system instructions, "
    "response schemas, tools, native tools, and data stores is currently not supported. The reported "
    "token count may be lower than the actual token usage when these features are enabled.";
// The key in the instance `__dict__` shared by client_property and release_resources. It differs
// from the property name `_client`, so the property stays the way in and this entry is just its
// cache.
constexpr const char* kClientSlot = "_genai_client";

// Filled at the end of define_invoker. init and release_resources hand it to super(), so the
// search for the base method starts after this class even when self is an instance of a subclass.
rt::py::Immortal g_class;

// --- construction ----------------------------------------------------------------------------

nb::object build_thinking_config(nb::handle self, nb::handle model_name, nb::handle thinking) {
  static constinit rt::py::Once config{
      [] { return lookup("ravu_inference.schema.ThinkingConfig"); }};
  // A case-sensitive match anywhere in the name, so both "x-pro" and "x-pro-preview" require
  // thinking.
  bool requires_thinking = substring(model_name, "-pro");
  // None takes the model's need as the default: enabled for a "-pro" name, disabled for others. A
  // given value goes through `_normalize_thinking_config`, which brings the accepted forms to one
  // type.
  nb::object result = thinking.is_none()
                          ? config(nb::arg("enabled") = requires_thinking)
                          : get(self, "_normalize_thinking_config")(thinking);
  // Catches an explicit refusal, such as `thinking=False` with a "-pro" model. Leaving `thinking`
  // out does not end here, since the default above is then enabled.
  if (requires_thinking && !truthy(result.attr("enabled")))
    rt::py::raise_value_error("`thinking` must be enabled for " + rt::py::repr(model_name) + ".");
  return result;
}

// Reads the answer from `client_params` instead of a flag of its own, so it is meaningful once
// init has merged the authentication parameters. Before that, a missing attribute or a missing
// entry counts as not Vertex.
bool is_vertex(nb::handle self) {
  nb::object params = nb::getattr(self, "client_params", nb::none());
  if (params.is_none()) return false;
  nb::object v = value_of(params, key::VERTEXAI);
  return !v.is_none() && truthy(v);
}

// Reduces the accepted forms of `auto_upload` to one config object. It depends on is_vertex, so
// `client_params` must already hold the authentication parameters when it is called.
nb::object resolve_auto_upload(nb::handle self, nb::handle auto_upload) {
  static constinit rt::py::Once config{
      [] { return lookup("ravu_inference.schema.AutoUploadConfig"); }};
  bool vertex = is_vertex(self);
  nb::object resolved;
  // The default follows the authentication: enabled with an API key, disabled for Vertex AI. A
  // plain integer such as 1 matches none of these branches and raises the type error, while a
  // ready config object is kept as it is, not copied.
  if (auto_upload.is_none()) resolved = config(nb::arg("enabled") = !vertex);
  else if (PyBool_Check(auto_upload.ptr())) resolved = config(nb::arg("enabled") = auto_upload);
  else if (is_mapping(auto_upload)) resolved = config.attr("model_validate")(auto_upload);
  else if (PyObject_IsInstance(auto_upload.ptr(), config.ptr()) == 1) resolved = nb::borrow(auto_upload);
  else
    rt::py::raise_type_error("`auto_upload` must be a bool, AutoUploadConfig, or dict[str, Any], not " +
                             rt::py::quoted(Py_TYPE(auto_upload.ptr())->tp_name) + ".");
  // The default can't trigger this, because it is already disabled for Vertex AI. It rejects an
  // explicit request, whether it came as True, a mapping or a config object.
  if (vertex && truthy(resolved.attr("enabled")))
    rt::py::raise_value_error("`auto_upload` is not supported with Google Vertex AI authentication.");
  return resolved;
}

using params::Shared;

// `thinking` defaults to None here: the model decides.
constexpr auto kInit = params::signature<params::bit(Shared::thinking)>(
    std::to_array({params::required("model_name"), params::none("api_key"),
                   params::none("credentials_path"), params::none("credentials_info"),
                   params::none("project_id"), params::text("location", "us-central1"),
                   params::none("model_kwargs")}),
    std::to_array({params::after(Shared::retry_config,
                                 params::with_default(params::shared(Shared::thinking),
                                                      params::Default::none)),
                   params::after(Shared::retry_config, params::none("data_stores")),
                   params::after(Shared::retry_config, params::none("auto_upload"))}));

// The order matters: thinking is checked first, the base `__init__` supplies `retry_config`, the
// client options are built from that, and the upload setting comes last because it looks at the
// authentication. No client is created here.
void init(nb::handle self, params::SharedArgs args, nb::object model_name, nb::object api_key,
          nb::object credentials_path, nb::object credentials_info, nb::object project_id,
          nb::object location, nb::object model_kwargs, nb::object data_stores,
          nb::object auto_upload) {
  static constinit rt::py::Once ms{
      [] { return lookup("ravu_inference.constants.SECONDS_TO_MILLISECONDS"); }};
  static constinit rt::py::Once auth{
      [] { return lookup("ravu_inference.utils.google.build_google_auth_params"); }};
  // Runs before the base `__init__`, so a bad combination fails early, and an override of this
  // method can't rely on attributes that the base sets.
  nb::object thinking_config = get(self, "_build_thinking_config")(model_name, args[Shared::thinking]);
  self.attr("image_generation") = nb::bool_(substring(model_name, "-image"));
  // None and empty values become a new list of this instance's own. A non-empty value is stored as
  // the caller's object. Like `image_generation`, it is set before the base `__init__`, so code
  // called from there can read it.
  self.attr("data_stores") = data_stores.is_none() || !truthy(data_stores) ? nb::object(nb::list()) : data_stores;
  // Replaces the raw argument, so the base receives the resolved config and not the caller's bool
  // or dict.
  args[Shared::thinking] = thinking_config;
  rt::py::super(g_class.get(), self)
      .attr("__init__")(**args.kwargs(provider_model_id("GOOGLE", model_name)));
  // A copy: the caller's mapping is never changed.
  nb::dict params;
  // None and empty mappings are skipped without a type check; any other value must be a mapping,
  // or the update below would fail less clearly.
  if (!model_kwargs.is_none() && truthy(model_kwargs)) {
    if (!is_mapping(model_kwargs))
      rt::py::raise_type_error("`model_kwargs` must be a mapping, not " +
                               rt::py::quoted(Py_TYPE(model_kwargs.ptr())->tp_name) + ".");
    params.update(model_kwargs);
  }
  // `retry_config` holds seconds while the client option takes milliseconds: 30 becomes 30000.
  // None and 0 both become None, so a zero timeout is passed on as no value and not as an
  // immediate expiry.
  nb::object timeout = get(self, "retry_config").attr("timeout");
  nb::dict http_options;
  http_options[text(key::TIMEOUT)] =
      !timeout.is_none() && truthy(timeout) ? nb::object(timeout * ms.get()) : nb::none();
  // Replaces a whole `http_options` entry from `model_kwargs`; the two are not merged.
  params[text(key::HTTP_OPTIONS)] = http_options;
  // self and the local variable refer to the same dict, so the authentication parameters merged
  // below also show up in `client_params`. They come last and therefore win over equal names from
  // `model_kwargs`.
  self.attr("client_params") = params;
  nb::object auth_params = auth(api_key, credentials_path, credentials_info, project_id, location);
  params.update(auth_params);
  // Must follow the merge above. Earlier, is_vertex would not yet see the Vertex AI setting, and
  // uploads would be enabled by default for a service account.
  self.attr("auto_upload") = get(self, "_resolve_auto_upload")(auto_upload);
}

// Returns the cached client, or builds one from the current `client_params`. Changes to those
// parameters have no effect on a client already cached until release_resources has removed it.
nb::object client_property(nb::handle self) {
  nb::object dict = self.attr("__dict__");
  nb::object client = dict.attr("get")(kClientSlot);
  if (!client.is_none()) return client;
  static constinit rt::py::Once cls{
      [] { return lookup("ravu_inference._providers.google_genai_client.Client"); }};
  client = call_with(cls.get(), get(self, "client_params"));
  nb::object aio = client.attr("aio");  // the client's construction error, if any, surfaces here
  // Stored after `aio` was read without an error, so a client that failed to construct is not
  // cached and the next use tries again.
  dict[kClientSlot] = client;
  return client;
}

// Takes the client out of the cache before the first await. A call that runs while the close is
// pending then builds a new client instead of picking up the one being closed, and a second
// release finds nothing to close and goes on to the base.
Task<nb::object> release_resources(nb::object self) {
  nb::object dict = self.attr("__dict__");
  nb::object client = dict.attr("pop")(kClientSlot, nb::none());
  if (!client.is_none()) co_await await_py(client.attr("aio").attr("aclose")());
  // super() must be given the class and self explicitly, as a native function has no `__class__`
  // cell to take them from.
  nb::object base = rt::py::super(g_class.get(), self).attr("release_resources")();
  co_await await_py(std::move(base));
  co_return nb::none();
}

// Follows the authentication, so one class reports two provider names.
nb::object otel_provider_name(nb::handle self) {
  static constinit rt::py::Once names{[] { return lookup("ravu_inference.schema.OTelProvider"); }};
  return names.attr(is_vertex(self) ? "GOOGLE_VERTEXAI" : "GOOGLE_GENAI");
}

// Translates the older ways of asking for image generation and data stores into entries of
// `native_tools`, changing that list in place. The type checks keep repeated calls from adding a
// second entry.
void handle_deprecated_features(nb::handle self) {
  static constinit rt::py::Once native_tool{
      [] { return lookup("ravu_inference.schema.NativeTool"); }};
  nb::object native = get(self, "native_tools");
  // Once the tool is in the list, added by the caller or by an earlier call, both the warning and
  // the append are skipped.
  if (truthy(get(self, "image_generation")) && !has_type(native, native_type("IMAGE_GENERATION"))) {
    get(self, "_logger").attr("warning")(kImageWarning);
    native.attr("append")(native_tool.attr("image_generation")());
  }
  nb::object stores = get(self, "data_stores");
  if (!stores.is_none() && truthy(stores)) {
    get(self, "_logger").attr("warning")(kDataStoresWarning);
    // The warning above repeats on each call with data stores, but the tool is added once. If the
    // caller already passed a DATA_STORE tool, that one stays and `data_stores` adds no other.
    if (!has_type(native, native_type("DATA_STORE"))) native.attr("append")(native_tool.attr("data_store")(stores));
  }
}

// --- the model call --------------------------------------------------------------------------

Task<nb::object> invoke_standard(nb::object self, nb::object messages, nb::object config) {
  nb::object models = get(self, "_client").attr("aio").attr("models");
  // The config arrives as a mapping and is turned into a record just before the call, so earlier
  // steps can still edit it by key.
  nb::object calling = models.attr("generate_content")(nb::arg("model") = get(self, "model_name"),
                                                       nb::arg("contents") = messages,
                                                       nb::arg("config") = config_record(config));
  nb::object response = co_await await_py(std::move(calling));
  // The output starts empty and `_process_standard_output` fills it in place; what that coroutine
  // returns is dropped.
  nb::object output = lm_output();
  nb::object processing = get(self, "_process_standard_output")(response, output);
  co_await await_py(std::move(processing));
  co_return output;
}

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  // Creates just the coroutine that will be awaited. Creating both and choosing later would leave
  // one never awaited. The streamer matters on the streaming path alone.
  nb::object running = truthy(stream) ? get(self, "_invoke_streaming")(messages, config, streamer)
                                      : get(self, "_invoke_standard")(messages, config);
  co_return co_await await_py(std::move(running));
}

// Asks the service for the model's record, so each call costs a request; nothing is cached here.
// The input and output limits are copied from its two token fields.
Task<nb::object> get_context_window(nb::object self) {
  static constinit rt::py::Once window{
      [] { return lookup("ravu_inference.schema.ContextWindow"); }};
  nb::object getting = get(self, "_client").attr("aio").attr("models").attr("get")(nb::arg("model") = get(self, "model_name"));
  nb::object model = co_await await_py(std::move(getting));
  co_return window(nb::arg("max_input_tokens") = part_field(model, "input_token_limit"),
                   nb::arg("max_output_tokens") = part_field(model, "output_token_limit"));
}

// Sends the model name and the contents, not the config. A system instruction, response schema or
// tool therefore leads to a warning and a count that may be too low, not to an error.
Task<nb::object> count_input_tokens(nb::object self, nb::object messages, nb::object config) {
  bool tools = truthy(get(self, "tools")) || truthy(get(self, "native_tools"));
  // One such feature is enough, and several still give a single warning. With no system
  // instruction, a None schema and empty tool lists, nothing is logged.
  if (config.attr("__contains__")(text(key::SYSTEM_INSTRUCTION)).equal(nb::bool_(true)) ||
      !get(self, "response_schema").is_none() || tools)
    get(self, "_logger").attr("warning")(kCountWarning);
  nb::object counting = get(self, "_client").attr("aio").attr("models").attr("count_tokens")(
      nb::arg("model") = get(self, "model_name"), nb::arg("contents") = messages);
  nb::object result = co_await await_py(std::move(counting));
  co_return part_field(result, "total_tokens");
}

}  // namespace

nb::handle invoker_class() { return g_class.get(); }

// Collects the members of all the translation units on one builder, then builds the class. The
// base class must be importable by now, and g_class is empty until the end, so no instance can be
// made before this returns.
void define_invoker(nb::module_& m) {
  using rt::coro::async_fn;
  nb::object base = lookup("ravu_inference.lm_invoker.lm_invoker.BaseLMInvoker");
  rt::py::ClassBuilder b("GoogleLMInvoker", kModule);
  b.doc("An invoker of Google's Gemini models through the Gemini API (API key) or Vertex AI "
        "(service-account credentials).\n\n"
        "Sends the conversation as role-tagged contents with one combined tool record, schema "
        "answers and thinking, and parses replies and streamed chunks into LMOutput and block "
        "events. Inline attachments of large conversations are uploaded to the Files API first.");
  b.base(base);
  // Python requires a class's metaclass to be compatible with that of its base, so it is taken
  // from the base instead of assuming plain `type`.
  b.metaclass(nb::handle(Py_TYPE(base.ptr())));
  b.attr("_supported_attachments", attachment_types({"AUDIO", "DOCUMENT", "IMAGE", "VIDEO"}));
  // Narrower than the list above: audio and video are supported attachments but are not listed for
  // URLs.
  b.attr("_supported_url_attachments", attachment_types({"DOCUMENT", "IMAGE"}));
  b.attr("_supports_assistant_attachments", nb::bool_(true));
  nb::set native;
  for (const char* t : {"CODE_INTERPRETER", "DATA_STORE", "IMAGE_GENERATION", "WEB_SEARCH"})
    native.add(native_type(t));
  b.attr("_supported_native_tools", native);
  // Gives {automatic_function_calling: {disable: True}} as the default request config. As a class
  // attribute it is one object shared by the instances, so code that builds a request must copy it
  // before changing it.
  nb::dict disable;
  disable[text(key::DISABLE)] = true;
  nb::dict defaults;
  defaults[text(key::AUTOMATIC_FUNCTION_CALLING)] = disable;
  b.attr("_default_config", defaults);

  params::define_init<kInit, &init>(b, "Builds the invoker.");
  // Gives Python-visible types for the parameters this class adds or redefines; keep them in step
  // with kInit and init.
  init_types(b, {{"credentials_path", "str | None"},
                 {"credentials_info", "Mapping[str, Any] | None"},
                 {"project_id", "str | None"},
                 {"location", "str"},
                 {"thinking", "bool | ThinkingConfig | dict[str, Any] | None"},
                 {"auto_upload", "bool | AutoUploadConfig | None"}});
  b.property("is_vertex", [](nb::handle self) { return is_vertex(self); },
             "Whether the invoker authenticates for Vertex AI.");
  // Reading this property may construct a client, and so may raise a construction error.
  b.property("_client", &client_property, "The Google Gen AI client, built at first use.");
  b.method("release_resources", async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Closes the client; the next use builds a new one.");
  rt::py::method_types(b, "release_resources", {{"return", "None"}});
  b.method("_get_otel_provider_name", &otel_provider_name, nb::arg("self"));
  constexpr const char* kOps = "ravu_inference.lm_invoker.operations.";
  // The joined path is a temporary string that lives until the end of this statement, so its
  // pointer must not be kept beyond the call. The same holds for the two properties below.
  b.attr("batch", namespace_property("batch", (std::string(kOps) + "batch_operations.google_batch_operations.GoogleBatchOperations").c_str(),
                                     "The Google batch operations of this invoker.", "GoogleLMInvoker"));
  b.attr("data_store", namespace_property("data_store", (std::string(kOps) + "data_store_operations.google_data_store_operations.GoogleDataStoreOperations").c_str(),
                                          "The Google file search store operations of this invoker.", "GoogleLMInvoker"));
  b.attr("file", namespace_property("file", (std::string(kOps) + "file_operations.google_file_operations.GoogleFileOperations").c_str(),
                                    "The Google file operations of this invoker.", "GoogleLMInvoker"));
  b.method("set_data_stores", &replace_data_stores, nb::arg("self"), nb::arg("data_stores").none(),
           "Deprecated: replaces the data stores searched by the model.");
  invoker_types(b, "set_data_stores");
  // The names from here on are also the strings used in get(self, "..."), so renaming a binding
  // breaks its callers at run time, not at compile time.
  b.method("_resolve_auto_upload", &resolve_auto_upload, nb::arg("self"), nb::arg("auto_upload").none());
  b.method("_handle_deprecated_features", &handle_deprecated_features, nb::arg("self"));
  b.method("_build_thinking_config", &build_thinking_config, nb::arg("self"), nb::arg("model_name"),
           nb::arg("thinking").none());
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_validate_config", &validate_config, nb::arg("self"));
  b.method("_format_tool", &format_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_native_tool", &format_native_tool, nb::arg("self"), nb::arg("tool"));
  b.method("_format_response_schema", &format_response_schema, nb::arg("self"), nb::arg("response_schema"));
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"));
  b.method("_prepare_messages", async_fn(b.qualname("_prepare_messages"), &prepare_messages),
           nb::arg("self"), nb::arg("messages"));
  b.method("_format_messages", &format_messages, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_text", &parse_text, nb::arg("content").none(), nb::arg("kwargs"));
  b.method("_parse_attachment", &parse_attachment, nb::arg("self"), nb::arg("content"));
  b.method("_parse_url_attachment", &parse_url_attachment, nb::arg("self"), nb::arg("content"));
  b.staticmethod("_parse_tool_call", &parse_tool_call, nb::arg("content"));
  b.staticmethod("_parse_tool_result", &parse_tool_result, nb::arg("content"));
  b.method("_parse_thinking", &parse_thinking, nb::arg("self"), nb::arg("content"));
  // The arguments are taken by value and moved on, so the coroutine owns its references after the
  // Python call that started it has returned.
  b.method("invoke",
           async_fn(b.qualname("invoke"),
                    [](nb::object self, nb::object messages, nb::object hyperparameters,
                       nb::object event_emitter, long max_calls, nb::object trace_attributes,
                       nb::object trace_config) {
                      return invoke_public(std::move(self), std::move(messages), std::move(hyperparameters),
                                           std::move(event_emitter), max_calls, std::move(trace_attributes),
                                           std::move(trace_config));
                    }),
           nb::arg("self"), nb::arg("messages").none(), nb::arg("hyperparameters").none() = nb::none(),
           nb::arg("event_emitter").none() = nb::none(), nb::arg("max_calls") = 1,
           nb::arg("trace_attributes").none() = nb::none(), nb::arg("trace_config").none() = nb::none(),
           "Invokes the model with the messages and returns its output. Inline attachments it "
           "uploads are uploaded once for all attempts and turns and deleted when it ends.");
  invoke_types(b);
  // This public method and `_count_input_tokens` below are separate bindings: this one takes
  // messages alone, while the inner one also needs a prepared config.
  b.method("count_input_tokens", async_fn(b.qualname("count_input_tokens"), &count_public), nb::arg("self"),
           nb::arg("messages").none(), "Counts the input tokens of the messages (inline, nothing uploaded).");
  rt::py::method_types(b, "count_input_tokens", {{"messages", kMessagesType}, {"return", "int"}});
  b.method("_get_upload_items", &get_upload_items, nb::arg("self"), nb::arg("messages"));
  b.method("_auto_upload", async_fn(b.qualname("_auto_upload"), &auto_upload), nb::arg("self"),
           nb::arg("messages"), nb::arg("upload_items"));
  b.method("_upload_single_attachment",
           async_fn(b.qualname("_upload_single_attachment"), &upload_single_attachment), nb::arg("self"),
           nb::arg("item"), nb::arg("semaphore"));
  // `_invoke` picks one of the two methods bound after it, and both are looked up on self, so
  // either can be overridden on its own.
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"), nb::arg("messages"),
           nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  b.method("_invoke_standard", async_fn(b.qualname("_invoke_standard"), &invoke_standard), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"));
  b.method("_invoke_streaming", async_fn(b.qualname("_invoke_streaming"), &invoke_streaming),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"), nb::arg("streamer"));
  b.method("_process_standard_output",
           async_fn(b.qualname("_process_standard_output"), &process_standard_output), nb::arg("self"),
           nb::arg("response").none(), nb::arg("output"));
  b.method("_get_parts", &get_parts, nb::arg("self"), nb::arg("result").none());
  // Buffer and streamer default to None here and in the related methods, so a caller without a
  // stream can leave them out.
  b.method("_process_text", async_fn(b.qualname("_process_text"), &process_text), nb::arg("self"),
           nb::arg("part"), nb::arg("output"), nb::arg("buffer").none() = nb::none(),
           nb::arg("streamer").none() = nb::none());
  b.method("_process_attachment", &process_attachment, nb::arg("self"), nb::arg("part"), nb::arg("output"));
  b.method("_process_tool_call", async_fn(b.qualname("_process_tool_call"), &process_tool_call),
           nb::arg("self"), nb::arg("part"), nb::arg("output"), nb::arg("buffer").none() = nb::none(),
           nb::arg("streamer").none() = nb::none());
  b.method("_process_thinking", async_fn(b.qualname("_process_thinking"), &process_thinking),
           nb::arg("self"), nb::arg("part"), nb::arg("output"), nb::arg("buffer").none() = nb::none(),
           nb::arg("streamer").none() = nb::none());
  b.method("_process_code_exec", async_fn(b.qualname("_process_code_exec"), &process_code_exec),
           nb::arg("self"), nb::arg("part"), nb::arg("output"), nb::arg("streamer").none() = nb::none());
  b.method("_process_code_exec_result", &process_code_exec_result, nb::arg("self"), nb::arg("part"),
           nb::arg("output"));
  b.method("_process_citation", &process_citation, nb::arg("self"), nb::arg("response"), nb::arg("output"),
           nb::arg("buffer").none() = nb::none());
  b.method("_process_analytics", &process_analytics, nb::arg("self"), nb::arg("response"), nb::arg("output"));
  b.method("_flush_text_buffer", async_fn(b.qualname("_flush_text_buffer"), &flush_text_buffer),
           nb::arg("self"), nb::arg("buffer").none(), nb::arg("output"),
           nb::arg("streamer").none() = nb::none());
  b.method("_flush_citation_buffer", &flush_citation_buffer, nb::arg("self"), nb::arg("buffer").none(),
           nb::arg("output"));
  b.method("_get_context_window", async_fn(b.qualname("_get_context_window"), &get_context_window),
           nb::arg("self"));
  rt::py::method_types(b, "_get_context_window", {{"return", "ContextWindow"}});
  b.method("_count_input_tokens", async_fn(b.qualname("_count_input_tokens"), &count_input_tokens),
           nb::arg("self"), nb::arg("messages"), nb::arg("config"));
  rt::py::method_types(b, "_count_input_tokens", {{"return", "int"}});
  // Must come after the last member is added, and before the module attribute that reads it.
  g_class = b.build();
  m.attr("GoogleLMInvoker") = g_class.get();
}

// Sets up the vocabulary and the upload context variable first, then the module, its constants and
// the class. The package export comes last because it reads the finished class from the module.
void init_modules() {
  init_schema_module();
  init_upload_scope();
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with Google language models.");
  // These two are copies for Python readers. The C++ checks use their own "-pro" and "-image"
  // literals, so setting the attributes changes nothing there, and an edit has to be made in both
  // places.
  m.attr("REQUIRE_THINKING_MODEL_SUBSTRING") = "-pro";
  m.attr("IMAGE_GENERATION_MODEL_SUBSTRING") = "-image";
  m.attr("MAX_INLINE_ATTACHMENT_SIZE_MB") = 100;
  m.attr("YOUTUBE_DEFAULT_MIME_TYPE") = "video/mp4";
  nb::object re = nb::module_::import_("re");
  // The scheme and a www or m prefix are optional and case is ignored, so a bare host followed by
  // a path matches. Another subdomain, such as music, does not.
  rt::py::ClassBuilder patterns("URLPattern", kModule);
  patterns.doc("Compiled URL patterns.");
  // Anchored at the end too: callers use `.match`, which alone would accept a host that
  // merely begins with YouTube's ("youtube.com.example") or a port after it.
  patterns.attr("YOUTUBE", re.attr("compile")(
                               R"((?:https?://)?(?:(?:www|m)\.)?(?:youtube\.com|youtu\.be)(?:/.*)?\Z)",
                               re.attr("IGNORECASE")));
  m.attr("URLPattern") = patterns.build();
  define_invoker(m);
  rt::py::set_all(m, {"GoogleLMInvoker"});
  nb::module_ pkg = rt::py::define_module("ravu_inference.lm_invoker");
  // Makes the class importable from the package as well; both names refer to the same object.
  pkg.attr("GoogleLMInvoker") = m.attr("GoogleLMInvoker");
}

}  // namespace inference::lm_invoker::google
