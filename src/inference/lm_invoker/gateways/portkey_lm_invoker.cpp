// ravu_inference.lm_invoker.portkey_lm_invoker: PortkeyLMInvoker, the invoker of models
// behind the Portkey AI gateway, with four authentication methods and a thinking budget.
#include <string>

#include "inference/lm_invoker/gateways/gateways.h"
#include "inference/lm_invoker/gateways/schema/portkey.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::lm_invoker::portkey {
namespace {

using gateways::get;
using gateways::present;
using lm_invoker::text;
using gateways::truthy;
using rt::coro::await_py;
using rt::coro::Task;

// Defines PortkeyLMInvoker, which reaches models through the Portkey gateway. Construction turns
// the credentials into authentication entries and stores them with the other client settings in
// client_kwargs, from which create_client later makes the client. Separately, build_config
// collects tools, response schema, thinking and model into the configuration sent with a request.
// A call then joins that configuration with the messages in gateways::complete, and
// extract_thinking_content picks the reasoning text out of a delta. init_portkey binds these
// functions under the Python names by which they find one another.
constexpr const char* kModule = "ravu_inference.lm_invoker.portkey_lm_invoker";
// Serves as both the default and the lower limit of the budget. The error message in build_config
// spells the number out, so the two must change together.
constexpr long kMinThinkingBudget = 1024;
constexpr const char* kValidAuthMethods =
    "1. Model Name from Model Catalog (parameters: `model_name`)\n"
    "2. Provider Auth (parameters: `provider_api_key`, `provider`)\n"
    "3. Provider Custom Host (parameters: `provider_api_key`, `provider`, `custom_host`)\n"
    "4. Config ID (parameters: `config`)\n"
    "See more details in the documentation: https://portkey.ai/docs/api-reference/inference-api/headers";

// A value that is not a string gives false. substr stops at the end of the text, so a value
// shorter than the prefix is compared as it is, without an error.
bool starts_with(nb::handle v, std::string_view prefix) {
  return PyUnicode_Check(v.ptr()) && nb::cast<std::string_view>(v).substr(0, prefix.size()) == prefix;
}

// --- authentication ------------------------------------------------------------------

// The names only, as the host prints a view of mapping keys: the values are secrets.
void log_method(nb::handle logger, const char* method, nb::dict auth) {
  logger.attr("info")(std::string("Using Portkey ") + method +
                      " authentication with parameters: " + rt::py::repr(auth.attr("keys")()));
}

// The first method that fits wins, in the order config, catalog model name, provider. The result
// holds only the entries that method needs, and init merges them last into the client settings. A
// custom host alone is no method and still ends in the error.
nb::dict determine_auth_method(nb::handle self, nb::handle model_name, nb::handle provider,
                               nb::handle provider_api_key, nb::handle config,
                               nb::handle custom_host) {
  nb::object logger = get(self, "_logger");
  nb::dict auth;
  // Returns before the custom host is looked at, so a host given along with a config adds no entry
  // here.
  if (present(config)) {
    auth["config"] = config;
    log_method(logger, "Config ID", auth);
    return auth;
  }
  if (present(custom_host)) auth["custom_host"] = custom_host;
  // Both marks are needed: "@team/model" is a catalog name, while "@team" falls through to the
  // provider check. The result may be empty, because the model name itself travels in the request
  // through build_config.
  if (present(model_name) && starts_with(model_name, "@") &&
      nb::cast<std::string_view>(model_name).find('/') != std::string_view::npos) {
    log_method(logger, "Model Catalog", auth);
    return auth;
  }
  if (present(provider)) {
    auth["provider"] = provider;
    log_method(logger, "Provider", auth);
    // A provider that starts with "@" is complete without a key, and a key given with it is not
    // added.
    if (starts_with(provider, "@")) return auth;
    if (!present(provider_api_key))
      rt::py::raise_value_error("`provider_api_key` is required when using provider authentication.");
    auth[text(key::AUTHORIZATION)] = provider_api_key;
    log_method(logger, "Provider", auth);
    return auth;
  }
  // Reached when config and provider are absent and the model name is not of the catalog form, so
  // a plain model name alone is rejected.
  rt::py::raise_value_error(std::string("No authentication method provided. Valid authentication methods:\n") +
                            kValidAuthMethods);
}

// --- construction --------------------------------------------------------------------

constexpr auto kInit = params::signature(std::to_array(
    {params::none("model_name"), params::none("portkey_api_key"), params::none("provider"),
     params::none("api_key"), params::none("config"), params::none("provider_api_key"),
     params::none("custom_host"), params::none("model_kwargs")}));

// The parameters after `args` follow the order of names in kInit. They all have the same C++ type,
// so swapping two would still compile and mix up the credentials.
void init(nb::handle self, params::SharedArgs args, nb::object model_name,
          nb::object portkey_api_key, nb::object provider, nb::object api_key, nb::object config,
          nb::object provider_api_key, nb::object custom_host, nb::object model_kwargs) {
  static constinit rt::py::Once model_id_cls{
      [] { return rt::py::lookup("ravu_inference.schema.ModelId"); }};
  static constinit rt::py::Once to_ms{
      [] { return rt::py::lookup("ravu_inference.constants.SECONDS_TO_MILLISECONDS"); }};
  // A shallow copy, so keys the caller adds to or removes from the original dict later do not show
  // up in this invoker.
  nb::dict own_kwargs = gateways::model_options(model_kwargs);
  self.attr("model_kwargs") = own_kwargs;
  nb::object model_id = model_id_cls(nb::arg("provider") = gateways::provider("PORTKEY"),
                                     nb::arg("name") = model_name, nb::arg("path") = custom_host);
  // Runs before the logger, retry_config and thinking are read from self below.
  chat_family::init_shared(self, model_id, args);

  if (!portkey_api_key.is_none()) {
    get(self, "_logger").attr("warning")(
        "`portkey_api_key` is deprecated and will be removed in v0.7. Use `api_key` instead and "
        "pass the provider API key as the `provider_api_key` parameter.");
    // In the deprecated form `api_key` meant the provider's key. With `portkey_api_key` "P" and
    // `api_key` "K", the provider key becomes "K" and `api_key` becomes "P". If `provider_api_key`
    // is given too, "K" has no free place, hence the error.
    if (!api_key.is_none()) {
      if (!provider_api_key.is_none())
        rt::py::raise_value_error(
            "Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please use "
            "`api_key` for Portkey API key and `provider_api_key` for provider API key.");
      provider_api_key = api_key;
    }
    api_key = portkey_api_key;
  }
  // Must follow the shift above, since the provider key may only now hold its final value. The
  // call goes through self, so an override decides instead.
  nb::object auth = get(self, "_determine_auth_method")(model_name, provider, provider_api_key,
                                                         config, custom_host);

  // The caller's client options first; the invoker's own settings and the
  // authentication entries win. The client never retries: the invoker's retry loop does.
  nb::object retry = get(self, "retry_config");
  // A separate dict from own_kwargs, which self.model_kwargs also refers to; filling that one
  // would leak the credentials into the public options.
  nb::dict kwargs;
  kwargs.update(own_kwargs);
  kwargs["api_key"] = api_key;
  kwargs["max_retries"] = gateways::propagated_max_retries();
  // Multiplied as Python objects, so an int or a float timeout both work. The result is a new
  // reference, which steal takes over; null means a Python error is already set.
  PyObject* timeout_ms = PyNumber_Multiply(retry.attr("timeout").ptr(), to_ms.ptr());
  if (!timeout_ms) throw nb::python_error();
  kwargs["request_timeout"] = nb::steal(timeout_ms);
  // Portkey returns thinking as content blocks, which extract_thinking_content reads, only when
  // strict compliance is off. Otherwise None is written, which also replaces a value from the
  // caller's options.
  kwargs["strict_open_ai_compliance"] =
      truthy(get(self, "thinking").attr("enabled")) ? nb::object(nb::bool_(false)) : nb::none();
  kwargs.update(auth);
  self.attr("client_kwargs") = kwargs;
  get(self, "_register_client")();
}

nb::object create_client(nb::handle self) {
  static constinit rt::py::Once client_cls{
      [] { return rt::py::lookup("ravu_inference._providers.portkey_client.AsyncPortkey"); }};
  nb::object kwargs = get(self, "client_kwargs");
  nb::object config = get(self, "client_config");
  nb::object http_client = config.is_none() ? nb::none() : nb::object(config.attr("http_client"));
  if (!http_client.is_none()) {
    // The configured HTTP client goes in first and kwargs over it, so an `http_client` among the
    // invoker's client settings wins. The new dict keeps the configured client out of
    // self.client_kwargs.
    nb::dict with_client;
    with_client["http_client"] = http_client;
    with_client.update(kwargs);
    kwargs = with_client;
  }
  return lm_invoker::call_kwargs(client_cls.get(), kwargs);
}

// --- request configuration -----------------------------------------------------------

void build_config(nb::handle self) {
  nb::dict config;
  // The attribute and the local variable share one dict, so entries added below appear on self.
  // Starting from a new dict on each build drops tools or a schema that no longer apply.
  self.attr("_builtin_config") = config;
  nb::list tools;
  nb::object format_tool = get(self, "_format_tool");
  for (nb::handle tool : get(self, "tools")) tools.append(format_tool(tool));
  // The key is left out when there are no tools, so no empty list is sent.
  if (PyList_GET_SIZE(tools.ptr())) config[text(key::TOOLS)] = tools;
  nb::object schema = get(self, "response_schema");
  if (present(schema)) config[text(key::RESPONSE_FORMAT)] = get(self, "_format_response_schema")(schema);
  nb::object thinking = get(self, "thinking");
  if (truthy(thinking.attr("enabled"))) {
    // Effort is only checked while thinking is enabled; with thinking off it is ignored here.
    if (!thinking.attr("effort").is_none())
      rt::py::raise_value_error(
          "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific "
          "`thinking.kwargs`.");
    nb::object kwargs = thinking.attr("kwargs");
    nb::str budget = text(key::BUDGET_TOKENS);
    // Written into the thinking configuration itself, where later rebuilds see it.
    if (PySequence_Contains(kwargs.ptr(), budget.ptr()) != 1) kwargs[budget] = nb::int_(kMinThinkingBudget);
    // Read back from the mapping, so that a given budget and the default pass the same test: a
    // missing budget becomes 1024 and passes, and 1023 is rejected.
    nb::object given = kwargs[budget];
    int below = PyObject_RichCompareBool(given.ptr(), nb::int_(kMinThinkingBudget).ptr(), Py_LT);
    // A negative result means that the comparison itself failed, as for a budget given as text;
    // the pending Python error is passed on.
    if (below < 0) throw nb::python_error();
    if (below)
      rt::py::raise_value_error("The thinking `budget_tokens` must be greater than or equal to 1024.");
    // A new dict, so the type entry does not end up in the thinking configuration. The kwargs are
    // applied second and can therefore replace that type.
    nb::dict options;
    options[text(key::TYPE)] = text(input_type::ENABLED);
    options.update(kwargs);
    config[text(key::THINKING)] = options;
  }
  nb::object model = get(self, "model_name");
  // Left out when there is no model name, as may be the case when a routing config identifies the
  // target.
  if (present(model)) config[text(key::MODEL)] = model;
}

// --- the model call ------------------------------------------------------------------

Task<nb::object> invoke(nb::object self, nb::object messages, nb::object config, nb::object streamer,
                        nb::object stream) {
  // The model, when there is one, rides in the configuration.
  auto call = [&](nb::object client) -> Task<nb::object> {
    // Built anew on every run of the lambda, because complete writes the stream flag into it. A
    // "messages" entry in the configuration as well would be a TypeError.
    nb::dict fields;
    fields["messages"] = messages;
    co_return co_await gateways::complete(self, client, fields, config, streamer, truthy(stream));
  };
  // The lambda captures this coroutine's parameters by reference. Awaiting here keeps the frame
  // alive until the call ends; handing the task back without awaiting it would leave those
  // references dangling.
  co_return co_await lm_invoker::with_client(self, call);
}

// The gateway streams thinking as content blocks; only the first block is read.
nb::object extract_thinking_content(nb::handle, nb::handle delta) {
  // Attribute access serves record objects, and the dict lookup below covers plain mappings. A
  // None delta has neither and ends in None.
  nb::object blocks = nb::getattr(delta, text(key::CONTENT_BLOCKS), nb::none());
  if (blocks.is_none() && PyDict_Check(delta.ptr()))
    blocks = nb::borrow<nb::dict>(delta).attr("get")(text(key::CONTENT_BLOCKS));
  if (!present(blocks)) return nb::none();
  // present has ruled out an empty list, so index 0 exists.
  nb::object first = blocks[0];
  auto entry = [](nb::handle mapping, std::string_view name) -> nb::object {
    if (mapping.is_none()) return nb::none();
    if (PyDict_Check(mapping.ptr())) return nb::borrow<nb::dict>(mapping).attr("get")(text(name));
    return nb::getattr(mapping, text(name), nb::none());
  };
  // entry passes None through, so a first block without a delta, or a delta without thinking,
  // gives None and no error.
  return entry(entry(first, key::DELTA), key::THINKING);
}

}  // namespace
}  // namespace inference::lm_invoker::portkey

namespace inference::lm_invoker::gateways {

void init_portkey() {
  using namespace portkey;
  using rt::coro::async_fn;
  nb::module_ m = rt::py::define_module(kModule, "Defines a module to interact with the Portkey AI gateway.");
  m.attr("MIN_THINKING_BUDGET") = kMinThinkingBudget;
  m.attr("VALID_AUTH_METHODS") = kValidAuthMethods;
  rt::py::ClassBuilder b("PortkeyLMInvoker", kModule);
  b.doc("An invoker of language models behind the Portkey AI gateway's universal API.\n\n"
        "Authenticates by a routing configuration id, a model-catalog model name, or a "
        "provider (with its own key, or a catalog slug), optionally on a custom host; thinking "
        "is one budgeted \"thinking\" object.");
  chat_family::derive(b);
  b.attr("_supported_attachments", attachment_types({"AUDIO", "IMAGE", "DOCUMENT"}));
  params::define_init<kInit, &init>(b, nullptr);
  init_types(b, {{"model_name", "str | None"},
                 {"portkey_api_key", "str | None"},
                 {"provider", "str | None"},
                 {"config", "str | None"},
                 {"provider_api_key", "str | None"},
                 {"custom_host", "str | None"}});
  b.property("client", &params::retained_client, "The retained client (persistent lifecycle only).");
  b.method("_create_client", &create_client, nb::arg("self"));
  b.method("_build_config", &build_config, nb::arg("self"));
  b.method("_invoke", async_fn(b.qualname("_invoke"), &invoke), nb::arg("self"),
           nb::arg("messages"), nb::arg("config"), nb::arg("streamer").none(), nb::arg("stream"));
  // Bound as a method because init calls it through self. The none() marks let init pass on
  // arguments the caller left out.
  b.method("_determine_auth_method", &determine_auth_method, nb::arg("self"),
           nb::arg("model_name").none(), nb::arg("provider").none(),
           nb::arg("provider_api_key").none(), nb::arg("config").none(),
           nb::arg("custom_host").none());
  b.method("_extract_thinking_content", &extract_thinking_content, nb::arg("self"),
           nb::arg("delta").none());
  // build comes after all the members have been added to the class.
  m.attr("PortkeyLMInvoker") = b.build();
  rt::py::set_all(m, {"MIN_THINKING_BUDGET", "VALID_AUTH_METHODS", "PortkeyLMInvoker"});
}

}  // namespace inference::lm_invoker::gateways
