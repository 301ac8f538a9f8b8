// ravu_inference._providers.cohere_client: the Cohere API client, with the construction
// arguments and call surface of the provider's asynchronous version 2 client
// (`AsyncClientV2(...)`, `await client.embed(...)`).
#include "inference/_providers/cohere_client.h"

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/modules.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

constexpr const char* kModule = "ravu_inference._providers.cohere_client";
constexpr const char* kDefaultBaseUrl = "https://api.cohere.com";
// Used as it stands in argument errors, and after kModule as the coroutine's full name.
constexpr const char* kEmbed = "AsyncClientV2.embed";
// The body fields of /v2/embed, in the library's order.
constexpr const char* kEmbedFields[] = {"texts", "images", "model", "input_type", "inputs", "max_tokens",
                                        "output_dimension", "embedding_types", "truncate", "priority"};

// The lifecycle bindings reach the transport through the member name `api`, so it must keep that
// name.
struct CohereClient {
  std::unique_ptr<ApiClient> api;
};

// The reply of `embed`, read as the library's record: `embeddings.float_` is the
// member "float" (names the language reserves take a trailing "_").
struct EmbedByTypeResponse {
  // The parsed reply; attribute reads and `model_dump` are passed on to it.
  nb::object wire;
};
struct EmbedByTypeResponseEmbeddings {
  nb::object wire;
};

// One trailing "_" is dropped, so `float_` reads the member "float". A member the reply lacks
// gives None instead of an AttributeError.
nb::object aliased(nb::handle wire, std::string name) {
  // Python probes objects for special names such as `__deepcopy__`; these must raise
  // AttributeError, because None would look like a hook that exists.
  if (name.starts_with("_")) {
    PyErr_SetString(PyExc_AttributeError, name.c_str());
    throw nb::python_error();
  }
  if (!name.empty() && name.back() == '_') name.pop_back();
  return nb::getattr(wire, name.c_str(), nb::none());
}

// No request has been made at this point, so status and headers are None and the text serves as
// the body.
[[noreturn]] void missing_key() {
  static const char* kText = "The client must be instantiated be either passing in token or setting CO_API_KEY";
  nb::object error = rt::py::lookup("ravu_inference._providers.cohere.ApiError")(
      std::string("status_code: None, body: ") + kText, nb::arg("status_code") = nb::none(),
      nb::arg("headers") = nb::none(), nb::arg("body") = kText);
  rt::py::raise_instance(error);
}

// Binds the arguments, fills the settings from them and the environment, and builds the client
// last. The order matters: a raise on the way leaves `self` unconstructed, with nothing to undo.
void construct(CohereClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kQual = "AsyncClientV2.__init__";
  static constexpr const char* kPositional[] = {"api_key"};
  static constexpr const char* kKeywords[] = {"base_url", "client_name", "timeout", "max_retries", "httpx_client"};
  const Names keywords[] = {kKeywords};
  rt::py::Parameters params = method_parameters(kQual);
  params.positional = kPositional;
  params.keyword_only = keywords;
  // `take` deletes the entries it reads, so it works on a copy of the keywords.
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  // Index 0 is `api_key`, the one name in kPositional; the keyword-only values are taken from
  // `given` by name.
  nb::object api_key = rt::py::bind(params, args, given)[0];
  nb::object base_url = take(given, "base_url"), client_name = take(given, "client_name"),
             timeout = take(given, "timeout"), max_retries = take(given, "max_retries"),
             httpx_client = take(given, "httpx_client");

  // The first source that is set wins: the argument, then CO_API_KEY, then COHERE_API_KEY. An
  // argument of None counts as not given.
  std::optional<std::string> key = optional_text_argument(api_key, "api_key");
  if (!key) key = env_text("CO_API_KEY");
  if (!key) key = env_text("COHERE_API_KEY");
  if (!key) missing_key();
  std::string base = optional_text_argument(base_url, "base_url")
                         .value_or(env_text("CO_API_URL").value_or(kDefaultBaseUrl));
  if (base.back() != '/') base += '/';
  check_client_options(max_retries, httpx_client);  // the retry count is kept for callers only

  ClientSettings s;
  s.base_url = std::move(base);
  s.headers.emplace_back("Authorization", "Bearer " + *key);
  s.headers.emplace_back("Accept", "application/json");
  if (std::optional<std::string> name = optional_text_argument(client_name, "client_name"))
    s.headers.emplace_back("X-Client-Name", *name);
  // An `httpx_client` of None counts as absent. A given timeout wins in both cases; with none, our
  // own client gets 300 seconds and a caller's client gets an empty Timeout.
  bool own_client = !httpx_client.is_valid() || httpx_client.is_none();
  // The library waits 300 seconds on its own client and leaves a caller's client as it is.
  s.timeout = timeout.is_valid() && !timeout.is_none() ? timeout_argument(timeout)
              : own_client                             ? Timeout{300.0, 300.0}
                                                       : Timeout{};
  s.http_client = own_client ? nb::none() : httpx_client;
  // The same module whose ApiError `missing_key` raises.
  s.errors_module = "ravu_inference._providers.cohere";
  new (self) CohereClient{std::make_unique<ApiClient>(std::move(s))};
}

// `client` is held by value, so the coroutine's frame keeps the Python client, and the ApiClient
// in it, alive across the await.
rt::coro::Task<nb::object> run_embed(nb::object client, std::string body, CallOptions options) {
  nb::object reply = co_await nb::cast<CohereClient&>(client).api->send("POST", "v2/embed", std::move(body),
                                                                         std::move(options), false, Framing::Sse);
  co_return nb::cast(EmbedByTypeResponse{std::move(reply)});
}

// Checks arguments, serialises the body and tests for a closed client before the coroutine exists.
// Such errors therefore surface at the call itself, not at the await, and later changes to the
// caller's lists do not alter the request.
nb::object embed(nb::handle self, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kOptions[] = {"request_options"};
  static constexpr const char* kRequired[] = {"model", "input_type"};
  // Body fields and call options form separate groups: both are accepted as keywords, but the loop
  // over kEmbedFields puts just the first group in the body.
  const Names keywords[] = {kEmbedFields, kOptions}, required[] = {kRequired};
  rt::py::Parameters params = method_parameters(kEmbed);
  params.keyword_only = keywords;
  params.required = required;
  nb::dict given = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  rt::py::bind(params, args, given);
  CallOptions options;
  if (nb::object request_options = take(given, "request_options"); request_options.is_valid() &&
                                                                     !request_options.is_none()) {
    // `timeout_in_seconds` is the one entry read from `request_options`; when it is absent or
    // None, `options.timeout` keeps its default.
    if (nb::object t = nb::borrow(request_options).attr("get")("timeout_in_seconds"); !t.is_none())
      options.timeout = timeout_argument(t);
  }
  nb::dict body;
  // Walking the table gives the body the table's order, not the caller's. A field passed as None
  // is still valid and goes into `body`; an absent one is skipped. A new field needs just an entry
  // in kEmbedFields to be both accepted and sent.
  for (const char* f : kEmbedFields)
    if (nb::object v = take(given, f); v.is_valid()) body[f] = v;
  CohereClient& c = nb::cast<CohereClient&>(self);
  check_open(c.api->closed());
  return rt::coro::to_python(run_embed(nb::borrow(self), request_body(body, nb::handle()), std::move(options)),
                             std::string(kModule) + "." + kEmbed);
}

}  // namespace

// The type is tested first because the cast to a reference would throw for a foreign object. The
// result is another reference to the reply's own wire object, not a copy.
nb::object cohere_reply_wire(nb::handle reply) {
  if (!nb::isinstance<EmbedByTypeResponse>(reply)) return nb::object();
  return nb::cast<EmbedByTypeResponse&>(reply).wire;
}

void init_cohere_client() {
  nb::module_ m = rt::py::define_module(kModule, "The Cohere API client, over our transport.");
  // Ends with a dot because bind_lifecycle appends the method names to it directly.
  const std::string q = std::string(kModule) + ".AsyncClientV2.";
  nb::class_<EmbedByTypeResponseEmbeddings>(m, "EmbedByTypeResponseEmbeddings",
                                            "The vectors of an embed reply, one list per embedding type.")
      .def("__getattr__", [](const EmbedByTypeResponseEmbeddings& e, std::string name) {
        // Python calls `__getattr__` after normal lookup has failed, so bound names such as
        // `model_dump` do not reach `aliased`.
        return aliased(e.wire, std::move(name));
      })
      .def("model_dump", [](const EmbedByTypeResponseEmbeddings& e) { return e.wire.attr("model_dump")(); });
  nb::class_<EmbedByTypeResponse>(m, "EmbedByTypeResponse", "The reply of an embed request.")
      .def_prop_ro("embeddings", [](const EmbedByTypeResponse& r) {
        // Every read makes a new wrapper around the same wire member. If the reply has no
        // embeddings, the wrapper holds None, and reading `float_` from it gives None too.
        return nb::cast(EmbedByTypeResponseEmbeddings{nb::getattr(r.wire, "embeddings", nb::none())});
      })
      .def("__getattr__", [](const EmbedByTypeResponse& r, std::string name) { return aliased(r.wire, std::move(name)); })
      .def("model_dump", [](const EmbedByTypeResponse& r) { return r.wire.attr("model_dump")(); });
  nb::class_<CohereClient> client(m, "AsyncClientV2", "Asynchronous client of the Cohere API, version 2.");
  client.def("__init__", &construct)
      .def_prop_ro("base_url", [](const CohereClient& c) { return c.api->settings().base_url; })
      .def("embed", [](nb::handle self, nb::args args, nb::kwargs kwargs) { return embed(self, args, kwargs); },
           "POST /v2/embed; a coroutine of the reply.");
  // Fields not named here keep the Lifecycle defaults, which bind `close`, `is_closed` and `async
  // with`. The repr shows the API's base URL, as no `shown_url` is given.
  bind_lifecycle(client, {.qualname = q, .repr = "AsyncClientV2"});
}

}  // namespace inference::providers
