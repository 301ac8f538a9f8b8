// ravu_inference.lm_invoker.datasaur_lm_invoker: DatasaurLMInvoker, the invoker of
// Datasaur deployments (the LLM Projects Deployment API with an API key, the AgentKit
// API with a fresh JWE token per call), on a new client for every call.
#include <cstdlib>

#include "inference/lm_invoker/gateways/datasaur_lm_invoker.h"
#include "inference/lm_invoker/gateways/gateways.h"
#include "inference/lm_invoker/gateways/schema/datasaur.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::datasaur {
namespace {

using gateways::get;
using gateways::present;
using lm_invoker::text;
using gateways::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Builds the Python class that talks to Datasaur deployments. Construction turns the credentials
// into client arguments and an optional JWE configuration, both stored on the invoker. Each call
// reads them back, adds a new token when a JWE configuration is set, creates a client and runs the
// completion inside that client's scope. Unsupported input is turned away while messages are
// prepared, before any client exists. The registration at the end derives from the chat
// completions invoker and replaces the members that differ.
constexpr const char* kModule = "ravu_inference.lm_invoker.datasaur_lm_invoker";
constexpr const char* kToolCalling = "`DatasaurLMInvoker` does not support tool calling.";

// Sets the Python error first, since nb::python_error takes over the error that is currently set.
[[noreturn]] void not_implemented(const char* message) {
  PyErr_SetString(PyExc_NotImplementedError, message);
  throw nb::python_error();
}

// --- construction --------------------------------------------------------------------

nb::tuple resolve_auth(nb::handle self, nb::object base_url, nb::object api_key,
                       nb::object jwe_secret_or_config) {
  static constinit rt::py::Once config_cls{
      [] { return rt::py::lookup("ravu_inference.lm_invoker.schema.datasaur.DatasaurJWEConfig"); }};
  // Two credentials are refused rather than ranked, so a caller can't be mistaken about which one
  // is sent.
  if (present(api_key) && present(jwe_secret_or_config))
    rt::py::raise_value_error("Cannot provide both `api_key` and `jwe_secret_or_config`.");
  nb::object key = api_key;
  // The environment is read only when neither argument is present, so a given JWE secret is used
  // even if DATASAUR_API_KEY is set. An empty variable counts as unset.
  if (!present(jwe_secret_or_config) && !present(key)) {
    const char* env = std::getenv("DATASAUR_API_KEY");
    if (!env || !*env)
      rt::py::raise_value_error(
          "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, "
          "or set the `DATASAUR_API_KEY` environment variable.");
    key = nb::str(env);
  }
  nb::dict kwargs;
  kwargs[text(key::BASE_URL)] = base_url;
  // Reads retry_config from the invoker, so the shared initialisation has to run before this
  // method; init keeps that order.
  kwargs[text(key::TIMEOUT)] = get(self, "retry_config").attr("timeout");
  kwargs[text(key::MAX_RETRIES)] = gateways::propagated_max_retries();
  nb::object jwe = nb::none();
  // Three forms are accepted: a ready configuration is used as it is, a mapping is validated into
  // one, and anything else becomes the secret of a new configuration whose other fields keep their
  // defaults.
  if (present(jwe_secret_or_config)) {
    if (nb::isinstance(jwe_secret_or_config, config_cls.get()))
      jwe = jwe_secret_or_config;
    else if (gateways::is_mapping(jwe_secret_or_config))
      jwe = config_cls.attr("model_validate")(jwe_secret_or_config);
    else
      jwe = config_cls(nb::arg("secret") = jwe_secret_or_config);
  } else {
    // The key goes into the client arguments only without a JWE configuration. With one, that slot
    // stays free for the token that invoke adds.
    kwargs[text(key::API_KEY)] = key;
  }
  return nb::make_tuple(kwargs, jwe);
}

using params::Shared;

// No tools, response schema or thinking: a deployment takes none of them.
constexpr auto kInit =
    params::signature<params::bit(Shared::tools) | params::bit(Shared::response_schema) |
                      params::bit(Shared::thinking)>(
        std::to_array({params::required("base_url"), params::none("api_key"),
                       params::none("jwe_secret_or_config"), params::none("model_kwargs")}),
        std::to_array({params::after(Shared::retry_config, params::off("citations"))}));

// Sets up the shared invoker state first, then the credentials and client arguments on top of it.
// The order matters: _resolve_auth reads state from self, and the logger is fetched from self as
// well.
void init(nb::handle self, params::SharedArgs args, nb::object base_url, nb::object api_key,
          nb::object jwe_secret_or_config, nb::object model_kwargs, nb::object citations) {
  static constinit rt::py::Once model_id_cls{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  // The deployment URL takes the place of a model path, as the caller names no model.
  nb::object model_id =
      model_id_cls(nb::arg("provider") = gateways::provider("DATASAUR"), nb::arg("path") = base_url);
  // The signature leaves tools out, so its slot is filled with an empty list before the arguments
  // go to init_shared.
  args[Shared::tools] = nb::list();
  chat_family::init_shared(self, model_id, args);
  nb::object logger = get(self, "_logger");
  if (!args[Shared::client_config].is_none())
    logger.attr("warning")("client_config is not supported by %r. Ignoring client_config.",
                           get(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), "__name__"));

  // Called through self, so a subclass can replace how credentials are resolved as long as it
  // returns the same pair of client arguments and JWE configuration.
  nb::object resolved = get(self, "_resolve_auth")(base_url, api_key, jwe_secret_or_config);
  nb::dict kwargs;
  kwargs.update(resolved[0]);
  nb::object jwe = resolved[1];
  nb::dict options = gateways::model_options(model_kwargs);
  // The token is the key of every call: a fixed key beside it could never be sent.
  if (!jwe.is_none() && options.contains(text(key::API_KEY)))
    rt::py::raise_value_error(
        "`model_kwargs` cannot hold `api_key` when `jwe_secret_or_config` is given: every call "
        "sends a new JWE token as its API key.");
  // Applied after the resolved arguments, so an entry in the options wins: a "timeout" there
  // replaces the one taken from retry_config.
  kwargs.update(options);
  self.attr("client_kwargs") = kwargs;
  self.attr("jwe_config") = jwe;
  self.attr("citations") = nb::bool_(truthy(citations));
  // Checked once at construction, so a short secret gives one warning per invoker and not one per
  // call.
  if (!jwe.is_none()) warn_if_short_secret(logger, jwe);
}

// --- the model call ------------------------------------------------------------------

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  static constinit rt::py::Once client_cls{
      [] { return rt::py::lookup("ravu_inference._providers.openai_client.AsyncOpenAI"); }};
  nb::dict auth;
  // The token is made anew for each call, because its issue and expiry times are fixed when it is
  // created. Without a JWE configuration, auth stays empty and the stored api_key is used.
  if (!get(self, "jwe_config").is_none()) auth[text(key::API_KEY)] = get(self, "_create_jwe_token")();
  // The stored arguments hold no api_key when a JWE configuration is set, as resolve_auth leaves
  // it out and init rejects it in model_kwargs, so the token has no rival. The join leaves
  // client_kwargs for later calls to use again.
  nb::object client = lm_invoker::call_kwargs(
      client_cls.get(), chat_family::join_kwargs(get(self, "client_kwargs"), auth, "AsyncOpenAI"));
  // This coroutine captures the locals of invoke by reference. That holds because both the lambda
  // and those locals live in the frame of invoke, which stays suspended until the await below has
  // finished; it must not be started and left running.
  auto call = [&](nb::object c) -> Task<nb::object> {
    nb::dict fields;
    fields["model"] = get(self, "model_name");  // None: the deployment URL names the model
    fields["messages"] = messages;
    co_return co_await gateways::complete(self, c, fields, config, streamer, truthy(stream));
  };
  co_return co_await within(client, call);
}

// Overridden because this class keeps no client on the instance that would need closing.
Task<nb::object> release_resources(nb::object) { co_return nb::none(); }

// --- input ---------------------------------------------------------------------------

bool is_tool_content(nb::handle content) {
  static constinit rt::py::Once call{
      [] { return rt::py::lookup("ravu_inference.schema.ToolCall"); }};
  static constinit rt::py::Once result{
      [] { return rt::py::lookup("ravu_inference.schema.ToolResult"); }};
  return nb::isinstance(content, call.get()) || nb::isinstance(content, result.get());
}

// Refused here, while the input is prepared: inside the provider call the refusal would
// be retried and handed to fallbacks like a failure of the deployment.
nb::tuple handle_system_message(nb::handle self, nb::handle messages) {
  // The helper returns the remaining messages at index 0 and the system message at index 1. The
  // system message is checked first, so input with both a system message and tool content raises
  // ValueError, not NotImplementedError.
  nb::object separated = get(self, "_separate_system_message")(messages);
  nb::object system = separated[1];
  if (present(system)) rt::py::raise_value_error("`DatasaurLMInvoker` does not support system message.");
  for (nb::handle message : nb::object(separated[0]))
    for (nb::handle content : message.attr("contents"))
      if (is_tool_content(content)) not_implemented(kToolCalling);
  // The empty dict stands where keyword arguments for a system message would go; there are none to
  // pass on.
  return nb::make_tuple(separated[0], nb::dict());
}

// Picks one of three forms. An attachment with a URL is sent by that URL, whatever its type; audio
// without one goes to the parent's parser; other data is embedded as a data URL.
nb::object parse_attachment(nb::handle content) {
  nb::object url = content.attr("url");
  nb::dict part;
  part[text(key::TYPE)] = text(input_type::URL);
  if (present(url)) {
    part[text(key::URL)] = url;
  } else {
    std::string mime = nb::cast<std::string>(content.attr("mime_type"));
    // Compares the part before the slash: "audio/wav" has its slash at index 5, which leaves
    // "audio". The MIME type is read only when there is no URL.
    if (mime.substr(0, mime.find('/')) == "audio")
      return chat_family::parent_class().attr("_parse_attachment")(content);
    part[text(key::URL)] = content.attr("to_data_url")();
  }
  part[text(key::NAME)] = content.attr("filename");
  return part;
}

}  // namespace
}  // namespace inference::lm_invoker::datasaur

namespace inference::lm_invoker::gateways {

void add_datasaur_output_members(rt::py::ClassBuilder& b);

// Creates the module, fills the class and publishes it. Deriving comes before the member
// definitions, so those given here take the place of inherited ones, and the class is put on the
// module only once it is built.
void init_datasaur() {
  using namespace datasaur;
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(
      kModule, "Defines a module to interact with Datasaur LLM Projects Deployment API.");
  m.attr("TOOL_CALLING_NOT_SUPPORTED_MESSAGE") = kToolCalling;
  rt::py::ClassBuilder b("DatasaurLMInvoker", kModule);
  b.doc("An invoker of Datasaur deployments over the OpenAI Chat Completions protocol.\n\n"
        "Authenticates with an API key, or with a JWE token made afresh for every call from "
        "a shared secret; tools, response schemas and system messages are not supported, and "
        "the deployment's retrieval contexts can be returned as citations.");
  chat_family::derive(b);
  b.attr("_supported_attachments", attachment_types({"AUDIO", "DOCUMENT", "IMAGE"}));
  params::define_init<kInit, &init>(b, nullptr);
  init_types(b, {{"jwe_secret_or_config", "str | dict[str, Any] | DatasaurJWEConfig | None"},
                 {"citations", "bool"}});
  b.method("_resolve_auth", &resolve_auth, nb::arg("self"), nb::arg("base_url"),
           nb::arg("api_key").none(), nb::arg("jwe_secret_or_config").none());
  // The streamer may be None, for calls that have no receiver for events.
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  b.method("_create_jwe_token", &create_jwe_token, nb::arg("self"),
           "Creates a compact JWE token for Datasaur authentication.");
  b.method("_build_jwe_key", &build_jwe_key, nb::arg("self"));
  b.method("release_resources", async_fn(b.qualname("release_resources"), &release_resources),
           nb::arg("self"), "Does nothing: no client outlives a call.");
  // Both setters raise for any argument, None included, so tools and a response schema can't be
  // added through them after construction either.
  b.method("set_tools", [](nb::handle, nb::handle) { not_implemented(kToolCalling); }, nb::arg("self"),
           nb::arg("tools").none());
  b.method("set_response_schema",
           [](nb::handle, nb::handle) { not_implemented("`DatasaurLMInvoker` does not support response schema."); },
           nb::arg("self"), nb::arg("response_schema").none());
  invoker_types(b, "set_tools");
  invoker_types(b, "set_response_schema");
  invoker_types(b, "release_resources", {{"return", "None"}});
  add_datasaur_output_members(b);
  // Replaces the step that prepares messages, which puts the checks for system messages and tool
  // content ahead of the provider call.
  b.method("_handle_system_message", &handle_system_message, nb::arg("self"), nb::arg("messages"));
  b.staticmethod("_parse_attachment", &parse_attachment, nb::arg("content"));
  // The content hooks refuse tool items as well, so formatting that reaches them without the
  // earlier check ends in the same error.
  b.staticmethod("_parse_tool_call", [](nb::handle) { not_implemented(kToolCalling); }, nb::arg("content"));
  b.staticmethod("_parse_tool_result", [](nb::handle) { not_implemented(kToolCalling); }, nb::arg("content"));
  m.attr("DatasaurLMInvoker") = b.build();
  rt::py::set_all(m, {"DatasaurLMInvoker"});
}

}  // namespace inference::lm_invoker::gateways
