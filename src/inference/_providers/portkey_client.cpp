// ravu_inference._providers.portkey_client: the Portkey gateway client, with the
// construction arguments and call surface of the gateway's own asynchronous client
// (`AsyncPortkey(...)`, `client.chat.completions.create(...)`). Its settings travel as
// the gateway's `x-portkey-*` headers on every request.
#include <cmath>
#include <cstdlib>

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/provider_errors.h"
#include "rt/json/dumps.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

constexpr const char* kModule = "ravu_inference._providers.portkey_client";
constexpr const char* kDefaultBaseUrl = "https://api.portkey.ai/v1";
constexpr const char* kCreate = "AsyncCompletions.create";

// The state behind one `AsyncPortkey`. `max_retries` is checked at construction and read back
// through the property of that name; the settings handed to `api` do not carry it.
struct PortkeyClient {
  std::unique_ptr<ApiClient> api;
  nb::object api_key, max_retries;
};

// Holds a strong reference to the Python client, so a `chat` object kept by the caller still works
// after the last other reference to the client is gone.
struct PortkeyChat {
  nb::object client;
};
struct PortkeyCompletions {
  nb::object client;
};

// The arguments are taken by value because the coroutine frame has to own them across suspensions.
// `client` in particular keeps alive the ApiClient that `api` refers to, even when the caller
// drops the client before awaiting.
rt::coro::Task<nb::object> run(nb::object client, std::string body, CallOptions options, bool stream) {
  ApiClient& api = *nb::cast<PortkeyClient&>(client).api;
  co_return co_await api.send("POST", "chat/completions", std::move(body), std::move(options), stream,
                              Framing::Sse);
}

// Request fields pass to the gateway as given: it forwards what the provider behind it
// understands.
nb::object create(nb::handle client, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kRequired[] = {"messages"};
  BoundCall bound = bind_call(
      {.qualname = kCreate, .path = "chat/completions", .fields = kRequired, .required = kRequired, .any_keyword = true},
      args, kwargs);
  nb::dict& fields = bound.fields;
  CallOptions& options = bound.options;
  bool stream = false;
  // The lookup gives a borrowed reference, or null when `stream` was not passed, which leaves the
  // plain reply. Truthiness decides, so `stream=1` turns streaming on, and a value whose truth
  // test raises passes its exception on. The field also stays in `fields`, from which the body is
  // built.
  if (PyObject* s = PyDict_GetItemString(fields.ptr(), "stream")) {
    int truth = PyObject_IsTrue(s);
    if (truth < 0) throw nb::python_error();
    stream = truth == 1;
  }
  // The body is built and the closed check made before there is a coroutine, so a failure in
  // either is raised by the call itself and not on await.
  std::string body = request_body(fields, options.extra_body);
  PortkeyClient& c = nb::cast<PortkeyClient&>(client);
  check_open(c.api->closed());
  return rt::coro::to_python(run(nb::borrow(client), std::move(body), std::move(options), stream),
                             std::string(kModule) + "." + kCreate);
}

// The header value of one setting: texts as they are, flags as "true"/"false", numbers
// in decimal, mappings as JSON, lists of names joined by commas.
std::string header_value(nb::handle v, const char* name) {
  if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
  // Flags come before numbers because Python's bool is a subclass of int: one line later, True
  // would go out as "True".
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(v.ptr())) return rt::py::str(v);
  if (PyFloat_Check(v.ptr())) {
    double d = nb::cast<double>(v);
    // A whole float loses its fraction, so 30000.0 is sent as "30000" while 0.5 stays "0.5".
    // Infinities and NaN are kept away from the cast, which is undefined for them.
    if (std::isfinite(d) && d == std::floor(d)) return std::to_string(static_cast<long long>(d));
    return rt::py::str(v);
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    std::string out;
    for (nb::handle item : v) {
      if (!out.empty()) out += ',';
      out += rt::py::text_argument(item, name);
    }
    return out;
  }
  if (PyDict_Check(v.ptr())) return rt::json::dumps(v);
  // None does not get this far: `construct` drops a setting that is None before asking for its
  // header value.
  rt::py::raise_type_error(std::string(name) + " must be a text, a flag, a number or a mapping, not " +
                           Py_TYPE(v.ptr())->tp_name);
}

// The settings sent as `x-portkey-<name>` headers, the name with dashes for underscores.
constexpr const char* kHeaderSettings[] = {
    "virtual_key", "config", "provider", "trace_id", "metadata", "cache_namespace", "debug",
    "cache_force_refresh", "custom_host", "forward_headers", "request_timeout",
    "strict_open_ai_compliance"};

// For example, "trace_id" gives "x-portkey-trace-id".
std::string portkey_header(std::string_view setting) {
  std::string h = "x-portkey-";
  for (char c : setting) h += c == '_' ? '-' : c;
  return h;
}

void construct(PortkeyClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kQual = "AsyncPortkey.__init__";
  no_positional(kQual, args);
  // A handle left invalid means the keyword was not given, which the checks below tell apart from
  // an explicit None. Handles own nothing: they borrow from `kwargs`, which lives until the
  // constructor returns.
  nb::handle api_key, base_url, authorization, max_retries, http_client, default_headers, request_timeout;
  std::vector<std::pair<const char*, nb::handle>> settings;
  for (auto [k, v] : kwargs) {
    std::string_view key = nb::cast<std::string_view>(k);
    if (take_keyword(key, v,
                     {{"api_key", &api_key}, {"base_url", &base_url}, {"Authorization", &authorization},
                      {"max_retries", &max_retries}, {"http_client", &http_client},
                      {"default_headers", &default_headers}}))
      continue;
    // Points into the static table and not at the caller's key, so the name stored in `settings`
    // is null-terminated and outlives the loop.
    const char* setting = nullptr;
    for (const char* s : kHeaderSettings)
      if (key == s) setting = s;
    if (!setting) unexpected_keyword(kQual, k);
    // This setting is used twice: as a header for the gateway, and below as the timeout of our own
    // transport.
    if (key == "request_timeout") request_timeout = v;
    settings.emplace_back(setting, v);
  }

  // The argument wins over the environment, and None counts as not given. With neither, `key`
  // stays empty, which is accepted for a base URL other than the default one.
  std::optional<std::string> key = api_key.is_valid() && !api_key.is_none()
                                       ? std::optional(rt::py::text_argument(api_key, "api_key"))
                                       : env_nonempty("PORTKEY_API_KEY");
  std::string base = base_url.is_valid() && !base_url.is_none()
                         ? rt::py::str(base_url)
                         : env_nonempty("PORTKEY_BASE_URL").value_or(kDefaultBaseUrl);
  // A self-hosted gateway may run without keys; the hosted one never does.
  if (!key && base.rfind(kDefaultBaseUrl, 0) == 0)
    exceptions::providers::raise_missing_api_key(
        "Portkey API key not found: pass `api_key` or set the PORTKEY_API_KEY environment variable.",
        "api_key", "PORTKEY_API_KEY");
  // The request path "chat/completions" is relative, so a base ending in "/v1" becomes "/v1/" to
  // have the path follow its last segment.
  if (base.empty() || base.back() != '/') base += '/';
  // PyLong_Check accepts True and False, so flags need the second test to be refused.
  if (max_retries.is_valid() && !max_retries.is_none() &&
      (!PyLong_Check(max_retries.ptr()) || PyBool_Check(max_retries.ptr())))
    rt::py::raise_type_error("max_retries must be an int");
  if (http_client.is_valid() && !http_client.is_none() &&
      !(nb::hasattr(http_client, "build_request") && nb::hasattr(http_client, "send")))
    rt::py::raise_type_error(
        "http_client must be an asynchronous HTTP client with build_request() and send(), as "
        "httpx.AsyncClient has");

  ClientSettings s;
  s.base_url = std::move(base);
  if (key) s.headers.emplace_back("x-portkey-api-key", *key);
  for (auto& [name, v] : settings)
    if (!v.is_none()) s.headers.emplace_back(portkey_header(name), header_value(v, name));
  if (authorization.is_valid() && !authorization.is_none()) {
    // The provider's key, in the bearer form the gateway expects.
    std::string value = rt::py::text_argument(authorization, "Authorization");
    // Callers may pass the bare key or the full header value; the prefix is added just when it is
    // missing.
    if (value.rfind("Bearer ", 0) != 0) value = "Bearer " + value;
    s.headers.emplace_back("Authorization", std::move(value));
  }
  s.headers.emplace_back("Accept", "application/json");
  if (default_headers.is_valid() && !default_headers.is_none())
    for (auto& [n, v] : text_pairs(default_headers, "default_headers")) set_pair(s.headers, n, v, true);
  if (request_timeout.is_valid() && !request_timeout.is_none()) {
    // A setting of 30000 gives 30.0 seconds in both slots of the timeout, while the header made
    // from the same setting still says "30000". When no read bound comes back, both slots stay
    // empty.
    std::optional<double> seconds = timeout_argument(request_timeout).read;
    if (seconds) *seconds /= 1000.0;  // milliseconds
    s.timeout = {seconds, seconds};
  } else {
    s.timeout = {5.0, 60.0};
  }
  s.http_client = http_client.is_valid() ? nb::borrow(http_client) : nb::none();
  // The gateway has no error family of its own in provider_errors.cpp, so the module of the OpenAI
  // family is named here.
  s.errors_module = "ravu_inference._providers.openai";

  // nanobind passes raw storage to `__init__`, so the object is constructed in place. This comes
  // last so that an exception from a check above leaves nothing half built. An absent
  // `max_retries` becomes 2; an explicit None is kept as None.
  new (self) PortkeyClient{std::make_unique<ApiClient>(std::move(s)),
                           key ? nb::object(nb::str(key->c_str())) : nb::none(),
                           max_retries.is_valid() ? nb::borrow(max_retries) : nb::object(nb::int_(2))};
}

}  // namespace

void init_portkey_client() {
  nb::module_ m = rt::py::define_module(kModule, "The Portkey gateway client, over our transport.");
  const std::string q = std::string(kModule) + ".AsyncPortkey.";
  // This class and AsyncChat bind no constructor: Python code reaches them through
  // `client.chat.completions`, and each property read makes a new small object around the same
  // client.
  nb::class_<PortkeyCompletions>(m, "AsyncCompletions", "`client.chat.completions`.")
      .def("create", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return create(nb::cast<PortkeyCompletions&>(self).client, args, kwargs);
           }, "POST /chat/completions; a coroutine of the completion, or of its chunk stream with stream=True.");
  nb::class_<PortkeyChat>(m, "AsyncChat", "`client.chat`.")
      .def_prop_ro("completions", [](const PortkeyChat& c) { return nb::cast(PortkeyCompletions{c.client}); });
  nb::class_<PortkeyClient> client(m, "AsyncPortkey", "Asynchronous client of the Portkey AI gateway.");
  client.def("__init__", &construct)
      .def_prop_ro("base_url", [](const PortkeyClient& c) { return c.api->settings().base_url; })
      .def_prop_ro("max_retries", [](const PortkeyClient& c) { return c.max_retries; })
      .def_prop_ro("chat", [](nb::handle self) { return nb::cast(PortkeyChat{nb::borrow(self)}); });
  bind_lifecycle(client, {.qualname = q, .repr = "AsyncPortkey"});
}

}  // namespace inference::providers
