// ravu_inference._providers.anthropic_client: the Anthropic Messages API client, with
// the construction arguments and call surface of the provider's own asynchronous client
// (`AsyncAnthropic(...)`, `client.beta.messages.create(...)`, `.stream(...)`,
// `.count_tokens(...)`, `client.models.retrieve(...)`).
#include "inference/_providers/anthropic_client.h"

#include "inference/_providers/anthropic_message_stream.h"

#include <algorithm>
#include <exception>

#include "inference/_providers/client_lifecycle.h"
#include "inference/_providers/event_stream.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers::anthropic {
namespace {

constexpr const char* kModule = "ravu_inference._providers.anthropic_client";
constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
constexpr const char* kVersion = "2023-06-01";

// The body fields that create and stream have in common. `stream` is left out because only create
// lets the caller choose it.
#define RAVU_ANTHROPIC_CREATE_FIELDS                                                           \
  "max_tokens", "messages", "model", "billing_policy", "cache_control", "compaction",          \
      "container", "context_management", "diagnostics", "fallback_credit_token", "fallbacks", \
      "inference_geo", "mcp_servers", "metadata", "output_config", "output_format",           \
      "service_tier", "speed", "stop_sequences", "system", "temperature", "thinking",         \
      "thread", "tool_choice", "tools", "top_k", "top_p"

}  // namespace

// The last four values are the body kind, whether it is a beta call, a beta name to add, and
// whether it must stream. Here the caller's own `stream` field decides about streaming.
const Call kMessagesCreate{"AsyncMessages.create", "POST", "v1/messages", {},
                           {RAVU_ANTHROPIC_CREATE_FIELDS, "stream"},
                           {"max_tokens", "messages", "model"}, Body::Json, true, nullptr, false};
// Same endpoint as create, but `stream` is not among its fields: the final true makes prepare set
// it.
const Call kMessagesStream{"AsyncMessages.stream", "POST", "v1/messages", {},
                           {RAVU_ANTHROPIC_CREATE_FIELDS},
                           {"max_tokens", "messages", "model"}, Body::Json, true, nullptr, true};
// The beta name given here is sent in addition to those the caller lists in `betas`.
const Call kCountTokens{"AsyncMessages.count_tokens", "POST", "v1/messages/count_tokens", {},
                        {"messages", "model", "billing_policy", "cache_control", "compaction",
                         "context_management", "mcp_servers", "output_config", "output_format",
                         "speed", "system", "thinking", "tool_choice", "tools"},
                        {"messages", "model"}, Body::Json, true, "token-counting-2024-11-01", false};
// `model_id` fills the placeholder in the path and may be given by position. Not being a beta
// call, it accepts only `workspace_id` of the extra keywords and sends no `beta=true`.
const Call kModelsRetrieve{"AsyncModels.retrieve", "GET", "v1/models/{model_id}", {"model_id"},
                           {}, {}, Body::None, false, nullptr, false};

#undef RAVU_ANTHROPIC_CREATE_FIELDS

// Looks at the finished client headers, not at the key arguments, so a credential supplied through
// `default_headers` counts too. A header with an empty value does not. Headers passed to a single
// call are not considered. It runs for each request, so a client can be constructed without a key.
void check_auth(const ClientSettings& s) {
  for (const auto& [n, v] : s.headers)
    if ((rt::http::iequals(n, "x-api-key") || rt::http::iequals(n, "authorization")) && !v.empty())
      return;
  exceptions::providers::raise_missing_api_key(
      "\"Could not resolve authentication method. Expected either api_key or auth_token to be "
      "set. Or for one of the `X-Api-Key` or `Authorization` headers to be explicitly omitted\"",
      "api_key", "ANTHROPIC_API_KEY");
}

// Builds the exception object and leaves raising it to the caller. The class is looked up by name
// when needed, not when this module is set up.
nb::object incomplete(std::string_view what) {
  static constinit rt::py::Once cls{
      [] { return rt::py::lookup("ravu_inference._http.RemoteProtocolError"); }};
  return cls(nb::str(what.data(), what.size()));
}

// Turns the Python arguments of one call into a request without sending anything. Binding comes
// first; then the keywords that travel as headers are taken out, the streaming mode is settled,
// and what remains is placed in the body. Python exceptions raised on the way leave as C++
// exceptions, so the GIL must be held.
Prepared prepare(const Call& c, nb::handle args, nb::handle kwargs) {
  // `workspace_id` must stay last: calls that are not beta get only the final entry of this list.
  static constexpr const char* kBetaKeywords[] = {"betas", "user_profile_id", "workspace_id"};
  BoundCall bound = bind_call({.qualname = c.qualname, .path = c.path, .params = names(c.params),
                               .positional = c.params.size(), .fields = names(c.fields),
                               .required = names(c.required),
                               .more = c.beta ? Names(kBetaKeywords) : Names(kBetaKeywords).last(1),
                               .text_params = true},
                              args, kwargs);
  nb::dict& fields = bound.fields;
  CallOptions& options = bound.options;
  Prepared p;
  p.method = c.method;

  rt::http::Pairs headers, query;
  if (c.beta) {
    std::string betas;
    // The names are joined with commas: ["a", "b"] becomes "a,b". An absent or None value adds
    // nothing, and with no name at all the header is left out.
    if (nb::object v = take(fields, "betas"); v.is_valid() && !v.is_none()) {
      for (nb::handle b : v) {
        if (!betas.empty()) betas += ',';
        betas += rt::py::str(b);
      }
    }
    // For count_tokens, "a,b" becomes "a,b,token-counting-2024-11-01"; without names from the
    // caller it stands alone, with no leading comma.
    if (c.extra_beta) betas += betas.empty() ? c.extra_beta : std::string(",") + c.extra_beta;
    if (!betas.empty()) headers.emplace_back("anthropic-beta", std::move(betas));
    if (nb::object v = take(fields, "user_profile_id"); v.is_valid() && !v.is_none())
      headers.emplace_back("anthropic-user-profile-id", rt::py::text_argument(v, "user_profile_id"));
    query.emplace_back("beta", "true");
  }
  if (nb::object v = take(fields, "workspace_id"); v.is_valid() && !v.is_none())
    headers.emplace_back("anthropic-workspace-id", rt::py::text_argument(v, "workspace_id"));
  // The caller's extras are applied after the call's own headers and query, so the order decides
  // which of two equal names set_pair meets second.
  for (auto& [n, v] : options.extra_headers) set_pair(headers, std::move(n), std::move(v), true);
  for (auto& [n, v] : options.extra_query) set_pair(query, std::move(n), std::move(v), false);
  // From here on the options carry the complete headers and query; the functions that send the
  // request rely on finding them there.
  options.extra_headers = std::move(headers);
  options.extra_query = std::move(query);

  // A call fixed to streaming writes the field itself. Otherwise the field stays as the caller
  // gave it, and only its truth is read: `stream=None` or `stream=0` means one whole reply.
  if (c.stream) {
    fields["stream"] = nb::bool_(true);
    p.stream = true;
  } else if (PyObject* s = PyDict_GetItemString(fields.ptr(), "stream")) {
    int truth = PyObject_IsTrue(s);
    // A negative result means the object's own truth test raised, and that exception is passed on.
    if (truth < 0) throw nb::python_error();
    p.stream = truth == 1;
  }
  // Qualified because plain Call here is this client's endpoint description, not the request type
  // that place_fields fills.
  providers::Call placed;
  place_fields(c.body, fields, options.extra_body, placed);
  // Prepared stores the body and its presence separately; to_call uses the flag to tell a request
  // without a body from one whose body is empty.
  p.has_body = placed.json.has_value();
  if (placed.json) p.body = std::move(*placed.json);
  p.query = std::move(placed.query);
  p.form = std::move(placed.form);
  p.files = std::move(placed.files);
  p.reply = c.reply;
  p.path = std::move(bound.path);
  p.options = std::move(options);
  return p;
}

// Builds the transport's settings from the constructor's keywords. For the credentials and the
// base URL an argument comes before the environment variable, and the base URL has a built-in
// default as its last choice.
ClientSettings settings_from(nb::handle kwargs) {
  static constexpr const char* kQual = "AsyncAnthropic.__init__";
  // A handle stays invalid when its keyword was not given, which is how an omitted argument is
  // told from an explicit None below.
  nb::handle api_key, auth_token, base_url, timeout, max_retries, default_headers, default_query,
      http_client;
  read_keywords(kwargs, kQual,
                {{"api_key", &api_key}, {"auth_token", &auth_token}, {"base_url", &base_url},
                 {"timeout", &timeout}, {"max_retries", &max_retries}, {"default_headers", &default_headers},
                 {"default_query", &default_query}, {"http_client", &http_client}});
  std::optional<std::string> key = text_or_env(api_key, "api_key", "ANTHROPIC_API_KEY");
  std::optional<std::string> token = text_or_env(auth_token, "auth_token", "ANTHROPIC_AUTH_TOKEN");
  std::string base = base_url.is_valid() && !base_url.is_none()
                         ? rt::py::str(base_url)
                         : env_text("ANTHROPIC_BASE_URL").value_or(kDefaultBaseUrl);
  // Call paths are relative, such as v1/messages, so the base has to end in a slash. Emptiness is
  // tested first because back() on an empty string is undefined.
  if (base.empty() || base.back() != '/') base += '/';
  check_client_options(max_retries, http_client);

  ClientSettings s;
  s.base_url = std::move(base);
  s.headers.emplace_back("Accept", "application/json");
  s.headers.emplace_back("anthropic-version", kVersion);
  // Key and token do not exclude each other: when both are found, both headers are sent.
  if (key) s.headers.emplace_back("X-Api-Key", *key);
  if (token) s.headers.emplace_back("Authorization", "Bearer " + *token);
  if (default_headers.is_valid() && !default_headers.is_none())
    for (auto& [n, v] : text_pairs(default_headers, "default_headers")) set_pair(s.headers, n, v, true);
  if (default_query.is_valid() && !default_query.is_none()) s.query = text_pairs(default_query, "default_query");
  // The library's default: 10 minutes to read, 5 seconds to connect.
  s.timeout = timeout.is_valid() ? timeout_argument(timeout) : Timeout{5.0, 600.0};
  s.http_client = http_client.is_valid() ? nb::borrow(http_client) : nb::none();
  s.errors_module = kErrorsModule;
  return s;
}

// The reference points into the Python client object, so the caller must keep that object alive
// while using it. A foreign object raises TypeError, and a closed client is refused.
ApiClient& open_api(nb::handle client) {
  ApiClient* api = api_of(client);
  if (!api) rt::py::raise_type_error("not an AsyncAnthropic client");
  check_open(api->closed());
  return *api;
}

// Empties `p` apart from its options, which the caller has to pass on separately.
providers::Call to_call(Prepared&& p) {
  providers::Call c;
  c.method = std::move(p.method);
  c.path = std::move(p.path);
  if (p.has_body) c.json = std::move(p.body);
  c.query = std::move(p.query);
  c.form = std::move(p.form);
  c.files = std::move(p.files);
  // Streaming takes precedence over the reply kind of the endpoint, so a streamed call never gets
  // the binary Accept header below.
  c.reply = p.stream ? Reply::Stream : p.reply;
  if (c.reply == Reply::Binary) c.headers.emplace_back("Accept", "application/binary");
  return c;
}

// Sends all parts of a prepared call, including form and files. `api` is only a reference, so
// whoever awaits this must hold the client until it finishes.
rt::coro::Task<nb::object> perform(ApiClient& api, Prepared call) {
  check_auth(api.settings());
  CallOptions options = std::move(call.options);
  co_return co_await api.send(to_call(std::move(call)), std::move(options));
}

// Passes on only method, path, body and options. The query built by prepare still arrives, since
// it sits in the options, but a call with form fields or files has to go through perform. The
// client must outlive the await here as well.
rt::coro::Task<Event> send(ApiClient& api, Prepared call) {
  check_auth(api.settings());
  nb::object reply = co_await api.send(std::move(call.method), std::move(call.path), std::move(call.body),
                                       std::move(call.options), false, Framing::Sse);
  co_return reply_element(reply);
}

// --- the Python face ------------------------------------------------------------------

namespace {

// The object Python sees. Requests go through `api`; the other members only answer the properties
// of the same names, so changing them would not alter a request.
struct AnthropicClient {
  std::unique_ptr<ApiClient> api;
  nb::object api_key, auth_token, timeout;
  long max_retries = 2;
};

// Holds a strong reference to the client, so `client.beta.messages` stays usable after the caller
// drops the client itself.
struct Resource {
  nb::object client;
};
// Separate types without members of their own, because each Python class needs its own C++ type to
// bind to.
struct AsyncBeta : Resource {};
struct AsyncBetaMessages : Resource {};
struct AsyncModels : Resource {};

// `client.beta.messages.stream(...)`: entering sends the request and gives the stream;
// leaving closes it.
struct StreamManager {
  nb::object client;
  // Filled until the manager is first entered; its absence marks the manager as used.
  std::optional<Prepared> call;
  // Invalid until entering has succeeded, which manager_exit checks.
  nb::object stream;
};

// Lets Python's garbage collector follow the references held in C++. An instance also owns a
// reference to its heap type, hence the first visit. The collector may arrive before the C++
// object is constructed, when its members must not be read.
int manager_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  StreamManager* m = nb::inst_ptr<StreamManager>(self);
  Py_VISIT(m->client.ptr());
  Py_VISIT(m->stream.ptr());
  return 0;
}

// Breaks a reference cycle by dropping what manager_traverse reports. A new Python member has to
// be added to both functions.
int manager_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  StreamManager* m = nb::inst_ptr<StreamManager>(self);
  m->client.reset();
  m->stream.reset();
  return 0;
}

PyType_Slot manager_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(manager_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(manager_clear)},
    {0, nullptr},
};

// The type and readiness steps are those of the manager; the stream reports its own references.
int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<MessageStream>(self)->traverse(visit, arg);
}

int stream_clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<MessageStream>(self)->clear();
  return 0;
}

PyType_Slot stream_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {0, nullptr},
};


// Takes the client by value so that the ApiClient behind the reference survives each suspension. A
// streamed call returns what the transport gives for its events; any other call waits for the
// whole reply and returns it as a Python value.
rt::coro::Task<nb::object> run(nb::object client, Prepared call) {
  ApiClient& api = *api_of(client);  // checked when called; a request refuses it once closed
  if (call.stream) {
    check_auth(api.settings());
    co_return co_await api.send(std::move(call.method), std::move(call.path), std::move(call.body),
                                std::move(call.options), true, Framing::Sse);
  }
  Event e = co_await send(api, std::move(call));
  co_return rt::json::wire_value(e.first, e.second);
}

// Arguments are bound and the client is checked right here, so these errors are raised by the call
// itself and not by the later await. A bad argument is reported ahead of a closed client. The
// qualified name is passed on for the coroutine.
nb::object call(const Call& c, nb::handle client, const nb::args& args, const nb::kwargs& kwargs) {
  Prepared p = prepare(c, args, kwargs);
  open_api(client);
  return rt::coro::to_python(run(nb::borrow(client), std::move(p)), std::string(kModule) + "." + c.qualname);
}

MessageStream& stream_of(nb::handle self) { return nb::cast<MessageStream&>(self); }

rt::coro::Task<nb::object> stream_anext(nb::object self) {
  std::optional<StreamEvent> e = co_await stream_of(self).next();
  // An empty result is the end of the events. stop_async_iteration must leave by throwing, since
  // the next line reads the event.
  if (!e) stop_async_iteration();
  co_return python_event(*e);
}

// Reads whatever is left and drops the single events, because the stream accumulates the message
// itself. It therefore also works after the caller has iterated over part of the stream. A stream
// that stops early raises and does not return a partial message.
rt::coro::Task<nb::object> stream_final(nb::object self) {
  MessageStream& s = stream_of(self);
  while (co_await s.next()) {
  }
  if (!s.finished()) raise_error(incomplete("The message stream ended before its message_stop event."));
  auto [doc, message] = s.final_message();
  co_return rt::json::wire_value(doc, message);
}

rt::coro::Task<nb::object> stream_close(nb::object self) {
  co_await stream_of(self).close();
  co_return nb::none();
}

rt::coro::Task<nb::object> manager_enter(nb::object self) {
  StreamManager& m = nb::cast<StreamManager&>(self);
  if (!m.call) rt::py::raise_type_error("a message stream can be entered only once");
  Prepared p = std::move(*m.call);
  // Emptied before the await, so a second entry is refused even while the first is still opening
  // or after it has failed.
  m.call.reset();
  m.stream = co_await open_stream(open_api(m.client), std::move(p));
  co_return m.stream;
}

// Does nothing when no stream was opened. Returning None lets an exception from the `async with`
// body go on to the caller.
rt::coro::Task<nb::object> manager_exit(nb::object self) {
  StreamManager& m = nb::cast<StreamManager&>(self);
  if (m.stream.is_valid()) co_await stream_of(m.stream).close();
  co_return nb::none();
}

rt::coro::Task<nb::object> enter(nb::object self) { co_return self; }

template <class R>
nb::object view(nb::handle client) {
  // The inner braces initialise the Resource base. Each access makes a new small object, so two
  // reads of `client.beta` are different objects that share one client.
  return nb::cast(R{{nb::borrow(client)}});
}

// Replaces nanobind's usual constructor binding so that the keywords can be checked by hand.
// settings_from goes first and handles them; the rest collects the values the properties will
// show. The object is built in place at the very end, so an error before that leaves no half-made
// client.
void construct(AnthropicClient* self, const nb::args& args, const nb::kwargs& kwargs) {
  if (PyTuple_GET_SIZE(args.ptr()))
    rt::py::raise_type_error("AsyncAnthropic.__init__() takes 0 positional arguments but " +
                             std::to_string(PyTuple_GET_SIZE(args.ptr())) + " were given");
  ClientSettings s = settings_from(kwargs);
  // Gives None for an omitted keyword, so a caller that must tell the two apart, as for the
  // timeout below, has to look in the dictionary itself.
  auto get = [&](const char* k) -> nb::object {
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), k);
    return v ? nb::borrow(v) : nb::none();
  };
  nb::object key = get("api_key"), token = get("auth_token");
  if (key.is_none())
    if (auto v = env_text("ANTHROPIC_API_KEY")) key = nb::str(v->c_str());
  if (token.is_none())
    if (auto v = env_text("ANTHROPIC_AUTH_TOKEN")) token = nb::str(v->c_str());
  // 600.0 repeats the read timeout that settings_from uses when none is given; change both
  // together or the property will misreport it. An explicit None is shown as None.
  nb::object timeout = PyDict_GetItemString(kwargs.ptr(), "timeout") ? get("timeout")
                                                                      : nb::object(nb::float_(600.0));
  nb::object retries = get("max_retries");  // kept for callers; the client itself never retries
  new (self) AnthropicClient{std::make_unique<ApiClient>(std::move(s)), key, token, timeout,
                             retries.is_none() ? 2 : nb::cast<long>(retries)};
}

}  // namespace

// Maps the block's `type` text to a kind: "tool_use" gives ToolUse. A type that is not in the
// table gives Other and no error, so callers need a branch for it.
BlockKind block_kind(rt::json::Element block, std::string_view type_path) {
  static constexpr std::pair<std::string_view, BlockKind> kKinds[] = {
      {"text", BlockKind::Text},
      {"thinking", BlockKind::Thinking},
      {"redacted_thinking", BlockKind::RedactedThinking},
      {"tool_use", BlockKind::ToolUse},
      {"server_tool_use", BlockKind::ServerToolUse},
      {"mcp_tool_use", BlockKind::McpToolUse},
      {"compaction", BlockKind::Compaction},
      {"bash_code_execution_tool_result", BlockKind::BashCodeExecutionToolResult}};
  std::string_view type = text_of(block, "type", type_path);
  for (auto& [name, kind] : kKinds)
    if (name == type) return kind;
  return BlockKind::Other;
}

// Works like block_kind for the pieces of a streamed block: "input_json_delta" gives InputJson,
// and an unlisted type gives Other.
DeltaKind delta_kind(rt::json::Element delta, std::string_view type_path) {
  static constexpr std::pair<std::string_view, DeltaKind> kKinds[] = {
      {"text_delta", DeltaKind::Text},           {"input_json_delta", DeltaKind::InputJson},
      {"citations_delta", DeltaKind::Citations}, {"thinking_delta", DeltaKind::Thinking},
      {"signature_delta", DeltaKind::Signature}, {"compaction_delta", DeltaKind::Compaction}};
  std::string_view type = text_of(delta, "type", type_path);
  for (auto& [name, kind] : kKinds)
    if (name == type) return kind;
  return DeltaKind::Other;
}

// Gives null for anything but an AsyncAnthropic object. The nanobind check comes first because
// reading the C++ object out of an unrelated Python object would be invalid. The pointer is
// borrowed from the client.
ApiClient* api_of(nb::handle client) {
  if (!nb::inst_check(client) || !nb::isinstance<AnthropicClient>(client)) return nullptr;
  return nb::inst_ptr<AnthropicClient>(client)->api.get();
}

}  // namespace inference::providers::anthropic

namespace inference::providers {

void init_anthropic_client() {
  using namespace anthropic;
  nb::module_ m = rt::py::define_module(kModule, "The Anthropic Messages API client, over our transport.");
  const std::string q = std::string(kModule) + ".";

  bind_beta_resources(m);
  nb::class_<MessageStream>(m, "AsyncMessageStream",
                            "A streamed message: iterate it for its events, accumulated.",
                            nb::type_slots(stream_slots))
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", rt::coro::async_fn(q + "AsyncMessageStream.__anext__", stream_anext))
      .def("get_final_message", rt::coro::async_fn(q + "AsyncMessageStream.get_final_message", stream_final),
           "Reads the rest of the stream; the accumulated message.")
      .def("close", rt::coro::async_fn(q + "AsyncMessageStream.close", stream_close),
           "Stops reading the stream and releases its connection.")
      .def("__aenter__", rt::coro::async_fn(q + "AsyncMessageStream.__aenter__", enter))
      .def("__aexit__", [q](nb::object self, nb::args) {
        // Ignores the exception details Python passes and shares stream_close, whose None result
        // does not suppress the exception.
        return rt::coro::to_python(stream_close(std::move(self)), q + "AsyncMessageStream.__aexit__");
      })
      .def_prop_ro("response", [](const MessageStream& s) {
        // The events may come from a source that is not an EventStream; there is then no response
        // to show, and the property is None.
        EventStream* e = as_event_stream(s.events());
        return e ? nb::borrow(e->response()) : nb::none();
      }, "The HTTP response the events are read from.");

  nb::class_<StreamManager>(m, "AsyncMessageStreamManager",
                            "`async with client.beta.messages.stream(...) as stream`.",
                            nb::type_slots(manager_slots))
      .def("__aenter__", rt::coro::async_fn(q + "AsyncMessageStreamManager.__aenter__", manager_enter))
      .def("__aexit__", [q](nb::object self, nb::args) {
        return rt::coro::to_python(manager_exit(std::move(self)), q + "AsyncMessageStreamManager.__aexit__");
      });

  nb::class_<AsyncBetaMessages>(m, "AsyncMessages", "`client.beta.messages`.")
      .def("create", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(kMessagesCreate, nb::cast<AsyncBetaMessages&>(self).client, args, kwargs);
           }, "POST /v1/messages; a coroutine of the message, or of its raw event stream with stream=True.")
      .def("stream", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             nb::object client = nb::cast<AsyncBetaMessages&>(self).client;
             // Prepared at once, so wrong arguments raise here and not at `async with`. Nothing is
             // sent until the manager is entered.
             Prepared p = prepare(kMessagesStream, args, kwargs);
             open_api(client);
             // Moved into the Python object, which becomes the owner of the prepared call; the
             // empty last member is the stream still to be opened.
             return nb::cast(StreamManager{client, std::move(p), nb::object()}, nb::rv_policy::move);
           }, "A streamed message: `async with` it for the accumulating event stream.")
      .def("count_tokens", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(kCountTokens, nb::cast<AsyncBetaMessages&>(self).client, args, kwargs);
           }, "POST /v1/messages/count_tokens; a coroutine of the count.")
      .def_prop_ro("batches", [](const AsyncBetaMessages& r) { return beta_resource("batches", r.client); });
  nb::class_<AsyncBeta>(m, "AsyncBeta", "`client.beta`.")
      .def_prop_ro("messages", [](const AsyncBeta& b) { return view<AsyncBetaMessages>(b.client); })
      .def_prop_ro("files", [](const AsyncBeta& b) { return beta_resource("files", b.client); })
      .def_prop_ro("skills", [](const AsyncBeta& b) { return beta_resource("skills", b.client); });
  nb::class_<AsyncModels>(m, "AsyncModels", "`client.models`.")
      .def("retrieve", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             return call(kModelsRetrieve, nb::cast<AsyncModels&>(self).client, args, kwargs);
           }, "GET /v1/models/{model_id}; a coroutine of the model record.");

  nb::class_<AnthropicClient> client(m, "AsyncAnthropic", "Asynchronous client of the Anthropic API.");
  // construct takes over the uninitialised memory of the new object, so the properties below can
  // rely on `api` being set once it has returned.
  client.def("__init__", &construct)
      .def_prop_ro("api_key", [](const AnthropicClient& c) { return c.api_key; })
      .def_prop_ro("auth_token", [](const AnthropicClient& c) { return c.auth_token; })
      .def_prop_ro("base_url", [](const AnthropicClient& c) { return c.api->settings().base_url; })
      .def_prop_ro("timeout", [](const AnthropicClient& c) { return c.timeout; })
      .def_prop_ro("max_retries", [](const AnthropicClient& c) { return c.max_retries; })
      .def_prop_ro("beta", [](nb::handle self) { return view<AsyncBeta>(self); })
      .def_prop_ro("models", [](nb::handle self) { return view<AsyncModels>(self); });
  bind_lifecycle(client, {.qualname = q + "AsyncAnthropic.", .repr = "AsyncAnthropic"});
}

}  // namespace inference::providers
