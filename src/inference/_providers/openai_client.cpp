// ravu_inference._providers.openai_client: the OpenAI API client, with the
// construction arguments and call surface of the provider's own asynchronous client
// (`AsyncOpenAI(...)`, `client.responses.create(...)`, `client.chat.completions.create(...)`).
#include <cstdlib>

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/openai_client.h"
#include "inference/_providers/openai_client_embeddings.h"
#include "inference/_providers/provider_errors.h"
#include "rt/py/module_tree.h"

namespace inference::providers {
namespace {

// Exposes an asynchronous client whose resource attributes are small views holding a reference to
// it. The POST calls bound here are described by `Endpoint` tables and all pass through `call`,
// which binds the arguments, settles streaming, builds the body and returns a coroutine over
// `run`. `construct` resolves options from arguments, environment and defaults once, into the one
// `ApiClient` that the views share. Code outside this namespace reaches that same transport
// through `openai_api`.
constexpr const char* kModule = kOpenAIClientModule;
// Has no trailing slash; `construct` adds one to whichever base URL is chosen.
constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";

// One call of the API: its route, the keyword arguments it takes besides the request
// options, and those it cannot do without.
struct Endpoint {
  // Passed to the argument binding, and joined to the module name to label the coroutine.
  const char* qualname;
  // Written without a leading slash because `construct` makes the base URL end in one.
  const char* path;
  // An initializer_list does not own its elements. These tables are namespace-scope constants, so
  // the arrays behind them last as long as the program; an Endpoint filled from a shorter-lived
  // list would dangle.
  std::initializer_list<const char*> fields;
  std::initializer_list<const char*> required;
  // When false, `call` neither looks for a `stream` argument nor adds one to the body.
  bool streams;
};

// Nothing is required, so a call without `model` or `input` is not stopped by the required-name
// list.
const Endpoint responses_create{
    "AsyncResponses.create", "responses",
    {"background", "conversation", "include", "input", "instructions", "max_output_tokens",
     "max_tool_calls", "metadata", "model", "parallel_tool_calls", "previous_response_id", "prompt",
     "prompt_cache_key", "prompt_cache_retention", "reasoning", "safety_identifier", "service_tier",
     "store", "stream", "stream_options", "temperature", "text", "tool_choice", "tools",
     "top_logprobs", "top_p", "truncation", "user"},
    {}, true};

// Each of these names is also a field of `responses_create`, so arguments for a count can be
// reused for the real request. The reverse does not hold: `stream` or `temperature`, for example,
// is not listed here.
const Endpoint input_tokens_count{
    "AsyncInputTokens.count", "responses/input_tokens",
    {"conversation", "input", "instructions", "model", "parallel_tool_calls", "previous_response_id",
     "reasoning", "text", "tool_choice", "tools", "truncation"},
    {}, false};

// `messages` and `model` appear in both lists: the first makes them accepted, the second makes
// their absence an error through `missing_keyword`.
const Endpoint chat_completions_create{
    "AsyncCompletions.create", "chat/completions",
    {"messages", "model", "audio", "frequency_penalty", "function_call", "functions", "logit_bias",
     "logprobs", "max_completion_tokens", "max_tokens", "metadata", "modalities", "n",
     "parallel_tool_calls", "prediction", "presence_penalty", "prompt_cache_key",
     "prompt_cache_retention", "reasoning_effort", "response_format", "safety_identifier", "seed",
     "service_tier", "stop", "store", "stream", "stream_options", "temperature", "tool_choice",
     "tools", "top_logprobs", "top_p", "user", "verbosity", "web_search_options"},
    {"messages", "model"}, true};

// The Python-side state of a client. `api` does the sending; the other members are kept for the
// read-only properties and are not consulted when a request is made here.
struct OpenAIClient {
  // Owned by the client alone, so whoever uses the transport must keep the Python client alive, as
  // the views and `run` do.
  std::unique_ptr<ApiClient> api;
  std::string api_key;
  nb::object organization, project, timeout;
  long max_retries = 2;
  nb::object websocket_base_url;
};

// The resources are small views of the client: `client.responses.create(...)`.
struct Resource {
  // A strong reference: code that keeps only `client.responses` still keeps the client and its
  // transport alive.
  nb::object client;
};
// Separate types with no members of their own, because nanobind binds one Python class to each C++
// type.
struct AsyncResponses : Resource {};
struct AsyncInputTokens : Resource {};
struct AsyncChat : Resource {};
struct AsyncCompletions : Resource {};

// `client` is held by value in the coroutine frame, which keeps the `api` reference valid across
// the await.
rt::coro::Task<nb::object> run(nb::object client, std::string path, std::string body,
                               CallOptions options, bool stream) {
  ApiClient& api = *nb::cast<OpenAIClient&>(client).api;
  co_return co_await api.send("POST", std::move(path), std::move(body), std::move(options), stream,
                              Framing::Sse);
}

// An ordinary function, not a coroutine: argument errors and the closed check are raised where the
// method is called, and only the sending waits for the await.
nb::object call(const Endpoint& e, nb::handle client, const nb::args& args, const nb::kwargs& kwargs) {
  BoundCall bound = bind_call({.qualname = e.qualname, .path = e.path, .fields = names(e.fields),
                               .required = names(e.required), .missing = missing_keyword},
                              args, kwargs);
  nb::dict& fields = bound.fields;
  CallOptions& options = bound.options;
  bool stream = false;
  if (e.streams) {
    // The lookup gives a borrowed reference, or null when `stream` was not passed. Python
    // truthiness picks the transport mode, so stream=1 streams, while the value in `fields` stays
    // as given. A negative result means the object's own truth test raised.
    if (PyObject* s = PyDict_GetItemString(fields.ptr(), "stream")) {
      int truth = PyObject_IsTrue(s);
      if (truth < 0) throw nb::python_error();
      stream = truth == 1;
    } else {
      // An omitted `stream` is written into the body as an explicit false, matching the mode
      // passed to `run`.
      fields["stream"] = nb::bool_(false);
    }
  }
  // Must precede the return, where `options` is moved away together with its `extra_body`.
  std::string body = request_body(fields, options.extra_body);
  check_open(nb::cast<OpenAIClient&>(client).api->closed());
  return rt::coro::to_python(run(nb::borrow(client), e.path, std::move(body), std::move(options), stream),
                             std::string(kModule) + "." + e.qualname);
}

// The cast to nb::object gives both branches of the conditional one type. Passing the size keeps
// the whole text even if it contains a null character.
nb::object optional_text(const std::optional<std::string>& s) {
  return s ? nb::object(nb::str(s->data(), s->size())) : nb::none();
}

void construct(OpenAIClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  static constexpr const char* kQual = "AsyncOpenAI.__init__";
  no_positional(kQual, args);
  // These handles start out null and borrow from `kwargs`. Null means the keyword was not passed,
  // which several options below treat differently from an explicit None.
  nb::handle api_key, organization, project, base_url, timeout, max_retries, default_headers,
      default_query, http_client, websocket_base_url;
  read_keywords(kwargs, kQual,
                {{"api_key", &api_key}, {"organization", &organization}, {"project", &project},
                 {"base_url", &base_url}, {"timeout", &timeout}, {"max_retries", &max_retries},
                 {"default_headers", &default_headers}, {"default_query", &default_query},
                 {"http_client", &http_client}, {"websocket_base_url", &websocket_base_url}});

  std::optional<std::string> key = text_or_env(api_key, "api_key", "OPENAI_API_KEY");
  if (!key)
    exceptions::providers::raise_missing_api_key(
        "The api_key client option must be set either by passing api_key to the client or by "
        "setting the OPENAI_API_KEY environment variable",
        "api_key", "OPENAI_API_KEY");
  std::optional<std::string> org = text_or_env(organization, "organization", "OPENAI_ORG_ID");
  std::optional<std::string> proj = text_or_env(project, "project", "OPENAI_PROJECT_ID");
  // An explicit base URL wins, then OPENAI_BASE_URL, then the default; None counts as not given.
  std::string base = base_url.is_valid() && !base_url.is_none()
                         ? rt::py::str(base_url)  // a text or a URL object
                         : env_text("OPENAI_BASE_URL").value_or(kDefaultBaseUrl);
  // A base ending in "/v1" becomes "/v1/", and one already ending in a slash is unchanged. The
  // empty test comes first because back() on an empty string is undefined.
  if (base.empty() || base.back() != '/') base += '/';

  long retries = 2;
  if (max_retries.is_valid()) {
    // True and False would pass as ints, since bool is a subclass of int, so they are refused
    // explicitly. An explicit None is refused as well; only leaving the keyword out gives the
    // default of 2.
    if (!PyLong_Check(max_retries.ptr()) || PyBool_Check(max_retries.ptr()))
      rt::py::raise_type_error("max_retries must be an int");
    retries = nb::cast<long>(max_retries);  // kept for callers; the client itself never retries
  }
  // Looks for the two methods rather than a particular class, so an unsuitable object fails at
  // construction instead of at the first request.
  if (http_client.is_valid() && !http_client.is_none() &&
      !(nb::hasattr(http_client, "build_request") && nb::hasattr(http_client, "send")))
    rt::py::raise_type_error(
        "http_client must be an asynchronous HTTP client with build_request() and send(), as "
        "httpx.AsyncClient has");

  ClientSettings s;
  s.base_url = std::move(base);
  s.headers.emplace_back("Authorization", "Bearer " + *key);
  if (org) s.headers.emplace_back("OpenAI-Organization", *org);
  if (proj) s.headers.emplace_back("OpenAI-Project", *proj);
  s.headers.emplace_back("Accept", "application/json");
  // Applied after the built-in headers are in place, through `set_pair` rather than by plain
  // appending.
  if (default_headers.is_valid())
    for (auto& [n, v] : text_pairs(default_headers, "default_headers")) set_pair(s.headers, n, v, true);
  if (default_query.is_valid()) s.query = text_pairs(default_query, "default_query");
  // The library's default: 10 minutes to read, 5 seconds to connect.
  s.timeout = timeout.is_valid() ? timeout_argument(timeout) : Timeout{5.0, 600.0};
  s.http_client = http_client.is_valid() ? nb::borrow(http_client) : nb::none();
  s.errors_module = "ravu_inference._providers.openai";

  // Built in place in the storage nanobind supplies, once all options have been checked. With no
  // timeout given, the `timeout` property reports 600.0, the read limit, while the transport also
  // holds the 5 second connect limit.
  new (self) OpenAIClient{std::make_unique<ApiClient>(std::move(s)), *key, optional_text(org),
                          optional_text(proj),
                          timeout.is_valid() ? nb::borrow(timeout) : nb::object(nb::float_(600.0)),
                          retries,
                          websocket_base_url.is_valid() && !websocket_base_url.is_none()
                              ? nb::object(nb::str(rt::py::str(websocket_base_url).c_str()))
                              : nb::none()};
}

template <class R>
nb::object view(nb::handle client) {
  // The outer braces initialise the derived view and the inner ones its `Resource` base. Each
  // property access makes a new view.
  return nb::cast(R{{nb::borrow(client)}});
}

}  // namespace

// The reference is good only while `client` lives; a coroutine using it has to hold the client
// itself.
ApiClient& openai_api(nb::handle client) { return *nb::cast<OpenAIClient&>(client).api; }

void init_openai_client() {
  using namespace nb::literals;
  nb::module_ m = rt::py::define_module(kModule, "The OpenAI API client, over our transport.");
  const std::string q = std::string(kModule) + ".AsyncOpenAI.";

  // These add their own types to the same module, so the resource properties below have bound
  // classes to return.
  bind_openai_resources(m);
  bind_openai_decisions(m);
  bind_openai_realtime(m);
  bind_openai_embeddings(m);
  nb::class_<AsyncInputTokens>(m, "AsyncInputTokens", "`client.responses.input_tokens`.")
      .def("count", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(input_tokens_count, nb::cast<AsyncInputTokens&>(self).client, args, kwargs);
           }, "Counts the input tokens of a Responses request; a coroutine of the reply.");
  nb::class_<AsyncResponses>(m, "AsyncResponses", "`client.responses`.")
      .def("create", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(responses_create, nb::cast<AsyncResponses&>(self).client, args, kwargs);
           }, "POST /responses; a coroutine of the response, or of its event stream with stream=True.")
      .def_prop_ro("input_tokens", [](const AsyncResponses& r) { return view<AsyncInputTokens>(r.client); });
  nb::class_<AsyncCompletions>(m, "AsyncCompletions", "`client.chat.completions`.")
      .def("create", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(chat_completions_create, nb::cast<AsyncCompletions&>(self).client, args, kwargs);
           }, "POST /chat/completions; a coroutine of the completion, or of its chunk stream with stream=True.");
  nb::class_<AsyncChat>(m, "AsyncChat", "`client.chat`.")
      .def_prop_ro("completions", [](const AsyncChat& c) { return view<AsyncCompletions>(c.client); });

  nb::class_<OpenAIClient> client(m, "AsyncOpenAI", "Asynchronous client of the OpenAI API.");
  // Properties that return a view take `self` as a Python handle, since the view must hold a
  // reference to the Python object; plain values are read from the C++ client directly.
  client
      .def("__init__", &construct)
      .def_prop_ro("api_key", [](const OpenAIClient& c) { return c.api_key; })
      .def_prop_ro("base_url", [](const OpenAIClient& c) { return c.api->settings().base_url; })
      .def_prop_ro("organization", [](const OpenAIClient& c) { return c.organization; })
      .def_prop_ro("project", [](const OpenAIClient& c) { return c.project; })
      .def_prop_ro("timeout", [](const OpenAIClient& c) { return c.timeout; })
      .def_prop_ro("max_retries", [](const OpenAIClient& c) { return c.max_retries; })
      .def_prop_ro("responses", [](nb::handle self) { return view<AsyncResponses>(self); })
      .def_prop_ro("chat", [](nb::handle self) { return view<AsyncChat>(self); })
      .def_prop_ro("files", [](nb::handle self) { return openai_resource("files", self); })
      .def_prop_ro("batches", [](nb::handle self) { return openai_resource("batches", self); })
      .def_prop_ro("vector_stores", [](nb::handle self) { return openai_resource("vector_stores", self); })
      .def_prop_ro("decisions", [](nb::handle self) { return openai_decisions(self); })
      .def_prop_ro("websocket_base_url", [](const OpenAIClient& c) { return c.websocket_base_url; })
      .def_prop_ro("realtime", [](nb::handle self) { return openai_realtime(self); })
      .def_prop_ro("embeddings", [](nb::handle self) { return openai_embeddings(self); });
  bind_lifecycle(client, {.qualname = q, .repr = "AsyncOpenAI"});
}

}  // namespace inference::providers
