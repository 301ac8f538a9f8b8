// ravu_inference._providers.google_genai_client: our client of the Google Gen AI service,
// with the construction arguments and asynchronous call surface of the provider's own
// library (`Client(...)`, `client.aio.models.generate_content(...)`,
// `client.aio.files.upload(...)`), speaking the published REST API over our transport.
//
// Calls are rows of one route table (a model-scoped verb or a collection path), so other
// services of the API (embeddings, batches, file search stores) join as further rows;
// the authentication step is shared by every call, a live (websocket) session included.
//
// The files, batches, file search stores and operations resources are in
// google_client_resources.cpp; live sessions in google_client_live.cpp.
#include <cstdlib>
#include <optional>
#include <string>

#include "inference/_providers/api_client.h"
#include "inference/_providers/google_client.h"
#include "inference/_providers/google_client_calls.h"
#include "inference/_providers/modules.h"
#include "inference/_providers/provider_errors.h"
#include "rt/coro/async_iter.h"
#include "rt/coro/lock.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"

namespace inference::providers::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
using rt::json::Element;

constexpr const char* kGeminiUrl = "https://generativelanguage.googleapis.com/";

// None becomes an empty string, so `configure` can use `empty()` as its one test for "not given".
std::string text_of(nb::handle v) { return v.is_none() ? std::string() : rt::py::str(v); }

}  // namespace

// A member of an options mapping or record (HttpOptions), None when absent.
nb::object option(nb::handle options, const char* name) {
  // None means no options at all, so `configure` can ask for each member without checking
  // `http_options` first.
  if (options.is_none()) return nb::none();
  if (PyDict_Check(options.ptr()) || rt::py::is_mapping(options)) {
    // A mapping may spell its keys either way: "base_url" is tried first, then its camel-case form
    // "baseUrl". A key that is present but holds None counts as absent and also leads to the
    // second lookup.
    nb::object v = options.attr("get")(name);
    if (v.is_none()) v = options.attr("get")(rt::json::camel_case(name));
    return v;
  }
  // A record object is read by attribute under the given name only, and a missing attribute gives
  // None instead of raising.
  return nb::getattr(options, name, nb::none());
}

// Gives the C++ client behind a Python object, and is the gate where a failed construction
// surfaces. `construct` only stores the error, so code that needs a usable client must come
// through here; a plain `nb::cast` would hand out a client whose `api` may still be null.
GoogleClient& of(nb::handle h) {
  GoogleClient& c = nb::cast<GoogleClient&>(h);
  if (c.error.is_valid() && !c.error.is_none()) {
    // A fresh instance each time: a raised one would keep its traceback's frames, and
    // through them this client, alive.
    nb::object fresh = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(c.error.ptr())))(*c.error.attr("args"));
    // The copy is built from the type and `args` alone, so attributes set on the stored instance
    // afterwards have to be carried over through its `__dict__`.
    nb::object fields = nb::getattr(c.error, "__dict__", nb::none());  // what classifies it
    if (PyDict_Check(fields.ptr()) && PyDict_Size(fields.ptr()) > 0) fresh.attr("__dict__").attr("update")(fields);
    raise_error(fresh);
  }
  return c;
}

namespace {

// --- construction --------------------------------------------------------------------------

void configure(GoogleClient& c, nb::handle api_key, nb::handle vertexai, nb::handle credentials,
               nb::handle project, nb::handle location, nb::handle http_options) {
  // An explicit argument wins over the environment, and GOOGLE_API_KEY wins over GEMINI_API_KEY,
  // which is read only when the first is unset or empty.
  std::optional<std::string> key =
      api_key.is_none() ? env_nonempty("GOOGLE_API_KEY") : std::optional(rt::py::text_argument(api_key, "api_key"));
  if (!key && api_key.is_none()) key = env_nonempty("GEMINI_API_KEY");
  bool vertex = false;
  // The argument is taken by its truth value, so an explicit False keeps the client on the Gemini
  // API even when the environment variable asks for Vertex AI.
  if (!vertexai.is_none()) {
    vertex = nb::cast<bool>(nb::bool_(nb::borrow(vertexai)));
  } else if (auto v = env_nonempty("GOOGLE_GENAI_USE_VERTEXAI")) {
    std::string lower = *v;
    // The comparison ignores case: "TRUE" and "1" select Vertex AI, while "yes" does not. The cast
    // to unsigned char is needed because `tolower` is undefined for negative values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    vertex = lower == "true" || lower == "1";
  }
  // Both exclusivity checks look at the arguments alone. A key, project or location found in the
  // environment never conflicts with an argument.
  if ((!project.is_none() || !location.is_none()) && !api_key.is_none())
    rt::py::raise_value_error("Project/location and API key are mutually exclusive in the client initializer.");
  if (!credentials.is_none() && !api_key.is_none())
    rt::py::raise_value_error("Credentials and API key are mutually exclusive in the client initializer.");

  ClientSettings s;
  s.errors_module = "ravu_inference._providers.google";
  // The Google invokers keep one client for their whole life, whatever loop calls them.
  s.every_loop = true;
  s.http_client = option(http_options, "httpx_async_client");
  nb::object timeout = option(http_options, "timeout");
  if (!timeout.is_none()) {
    // The option is in milliseconds and the transport's timeout in seconds: 30000 becomes 30.0,
    // used for both members of `Timeout`.
    double seconds = nb::cast<double>(timeout) / 1000.0;
    s.timeout = Timeout{seconds, seconds};
  }
  std::string base = text_of(option(http_options, "base_url"));
  c.vertex = vertex;
  if (vertex) {
    // Project and location come from the argument first, then the environment, and stay empty when
    // neither gives one.
    c.project = project.is_none() ? env_nonempty("GOOGLE_CLOUD_PROJECT").value_or("") : text_of(project);
    c.location = location.is_none() ? env_nonempty("GOOGLE_CLOUD_LOCATION").value_or("") : text_of(location);
    // Only a key passed as an argument is used with Vertex AI. One found in the environment is
    // left aside here, so it cannot displace the credentials.
    if (!api_key.is_none()) c.api_key = *key;
    if (base.empty()) base = env_nonempty("GOOGLE_VERTEX_BASE_URL").value_or("");
    // This has to come before the base URL is chosen, since "global" selects the host without a
    // region prefix. With a key the location may stay empty, and the key alone selects that same
    // host.
    if (c.location.empty() && c.api_key.empty()) c.location = "global";
    c.credentials = nb::borrow(credentials);
    if (c.credentials.is_none() && c.api_key.empty()) {
      // As the library does: the environment's default credentials (google-auth).
      static constinit rt::py::Once scopes{
          [] { return rt::py::lookup("ravu_inference.constants.GOOGLE_SCOPES"); }};
      // `google.auth.default` returns a pair of credentials and project id. The project id only
      // fills a gap: an argument or GOOGLE_CLOUD_PROJECT has already been taken by now.
      nb::object found = rt::py::lookup("google.auth.default")(nb::arg("scopes") = *scopes);
      c.credentials = found[0];
      if (c.project.empty() && !nb::object(found[1]).is_none()) c.project = rt::py::str(found[1]);
    }
    // An explicit base URL lifts the requirement for a project, and `model_path` then leaves out
    // the "projects/..." prefix.
    if (c.project.empty() && c.api_key.empty() && base.empty())
      rt::py::raise_value_error("Project or API key must be set when using the Vertex AI API.");
    if (base.empty())
      base = c.location == "global" || !c.api_key.empty()
                 ? std::string("https://aiplatform.googleapis.com/")
                 : "https://" + c.location + "-aiplatform.googleapis.com/";
    c.version = "v1beta1";
  } else {
    // Outside Vertex AI a key is the only means of authentication, because `auth_headers` adds
    // nothing for such a client.
    if (!key)
      exceptions::providers::raise_missing_api_key(
          "No API key was provided. Please pass a valid API key. Learn how to create an API key at "
          "https://ai.google.dev/gemini-api/docs/api-key.",
          "api_key", "GOOGLE_API_KEY");
    c.api_key = *key;
    if (base.empty()) base = env_nonempty("GOOGLE_GEMINI_BASE_URL").value_or(kGeminiUrl);
    c.version = "v1beta";
  }
  // This comes after both branches so that the caller's version replaces the default either of
  // them set.
  if (nb::object v = option(http_options, "api_version"); !v.is_none()) c.version = rt::py::str(v);
  // Request paths are appended to the base as they are and carry no leading slash, so the base
  // must end in one. `base` cannot be empty here, as both branches have filled it, and `back()`
  // relies on that.
  if (base.back() != '/') base += '/';
  s.base_url = base;
  s.headers.emplace_back("Content-Type", "application/json");
  if (!c.api_key.empty()) s.headers.emplace_back("x-goog-api-key", c.api_key);
  // The caller's headers are applied after the content type and the key, so they act on a list
  // that already holds those defaults.
  if (nb::object h = option(http_options, "headers"); !h.is_none())
    for (auto& [n, v] : text_pairs(h, "headers")) set_pair(s.headers, n, v, true);
  // The transport is created last, so a failure at any earlier step leaves `api` null with the
  // error stored. `of` checks that error before anyone can reach `api`.
  c.api = std::make_unique<ApiClient>(std::move(s));
}

// Construction errors keep the library's messages and are raised at the first use.
void construct(GoogleClient* self, nb::object api_key, nb::object vertexai, nb::object credentials,
               nb::object project, nb::object location, nb::object http_options) {
  // nanobind passes `__init__` uninitialised storage, so the object must be constructed in place
  // before `configure` writes to it. It also has to exist for the catch block to store the error
  // in it.
  new (self) GoogleClient();
  try {
    configure(*self, api_key, vertexai, credentials, project, location, http_options);
  } catch (nb::python_error& e) {
    self->error = rt::py::error_value(e);
    PyException_SetTraceback(self->error.ptr(), Py_None);  // no frames kept alive
  }
}

// --- authentication ------------------------------------------------------------------------

// google-auth's transport over our blocking HTTP client (used on a worker thread).
struct AuthResponse {
  // google-auth reads a transport response through the attributes `status`, `headers` and `data`;
  // `init_client` binds these fields under those names, which therefore have to stay.
  long status;
  nb::dict headers;
  nb::bytes data;
};

// The callable that google-auth's `refresh` receives. `auth_headers` keeps one instance on the
// client, so later refreshes go through the same blocking HTTP client.
struct AuthRequest {
  std::unique_ptr<rt::http::Client> http = std::make_unique<rt::http::Client>();
};

// google-auth calls its transport with these keyword names, so they are part of the contract;
// `kwargs` absorbs further ones. The call blocks until the reply is there, which is why
// `auth_headers` runs the refresh in an executor and not on the loop.
AuthResponse auth_call(AuthRequest& self, std::string url, std::string method, nb::object body,
                       nb::object headers, nb::object timeout, nb::kwargs) {
  rt::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!headers.is_none()) r.headers = text_pairs(headers, "headers");
  if (!body.is_none()) {
    // The size is passed explicitly so that a bytes body containing zero bytes is sent whole.
    // Anything that is not bytes is sent as its `str`.
    if (PyBytes_Check(body.ptr())) r.body = std::string(PyBytes_AS_STRING(body.ptr()), PyBytes_GET_SIZE(body.ptr()));
    else r.body = rt::py::str(body);
  }
  // Without a timeout from google-auth the request gets 120 seconds.
  r.timeout = timeout.is_none() ? std::optional<double>(120.0) : std::optional(nb::cast<double>(timeout));
  nb::object response = self.http->send(std::move(r));
  AuthResponse out{nb::cast<long>(response.attr("status_code")), nb::dict(),
                   nb::cast<nb::bytes>(response.attr("content"))};
  // The headers go into a plain dict, so if a name comes up twice the later value stays.
  for (nb::handle item : response.attr("headers").attr("items")()) out.headers[item[0]] = item[1];
  return out;
}

// Credentials lacking either attribute count as not valid, which leads to a refresh. The token is
// checked as well because an object may report itself valid while its token is None, and the
// header would then read "Bearer None".
bool credentials_valid(nb::handle creds) {
  return nb::cast<bool>(nb::bool_(nb::getattr(creds, "valid", nb::bool_(false)))) &&
         !nb::getattr(creds, "token", nb::none()).is_none();
}

}  // namespace

// The per-request authentication headers: a bearer from the credentials, refreshed on a
// worker thread when not valid, one refresh at a time.
Task<rt::http::Pairs> auth_headers(nb::object client) {
  GoogleClient& c = of(client);
  rt::http::Pairs out;
  // A client of the Gemini API, or one of Vertex AI with a key, has nothing to add here: its key
  // is already among the client's own headers.
  if (!c.vertex || c.credentials.is_none()) co_return out;
  if (!credentials_valid(c.credentials)) {
    // An asyncio lock serves one loop: a refresh from another loop takes a new one (two
    // loops refreshing at once may then both refresh, which is harmless). The loop is held
    // weakly, as a lock once waited on holds its loop.
    nb::object loop = rt::py::lookup("asyncio.get_running_loop")();
    // The weak reference gives None once its loop is gone, which never equals the running loop, so
    // a dead loop's lock is replaced as well. On first use the lock is None, and the test stops
    // before touching the weak reference.
    if (c.auth_lock.is_none() || PyWeakref_GetObject(c.auth_lock_loop.ptr()) != loop.ptr()) {
      c.auth_lock = rt::py::lookup("asyncio.Lock")();
      c.auth_lock_loop = nb::weakref(loop);
    }
    // This local reference keeps the lock alive and fixed for this call, as a call from another
    // loop may replace `c.auth_lock` while this one is suspended.
    nb::object lock = c.auth_lock;
    auto held = co_await rt::coro::acquire(lock);
    // The check is repeated under the lock: of several calls that found the token expired, the
    // first refreshes and those that waited find it valid and skip their own refresh.
    if (!credentials_valid(c.credentials)) {
      if (c.auth_request.is_none()) c.auth_request = nb::cast(AuthRequest());
      // `refresh` is a blocking call, so it goes to the loop's default executor (the None
      // argument) and the loop keeps running meanwhile.
      nb::object refreshing = loop.attr("run_in_executor")(nb::none(), c.credentials.attr("refresh"), c.auth_request);
      co_await await_py(std::move(refreshing));
    }
  }
  // The token is read only now, after any refresh, so the header carries the new one.
  out.emplace_back("Authorization", "Bearer " + rt::py::str(c.credentials.attr("token")));
  // Not every credentials class has a quota project; a missing, None or empty one adds no header.
  nb::object quota = nb::getattr(c.credentials, "quota_project_id", nb::none());
  if (!quota.is_none() && nb::cast<bool>(nb::bool_(quota))) out.emplace_back("x-goog-user-project", rt::py::str(quota));
  co_return out;
}

// --- routes ----------------------------------------------------------------------------------

std::string model_path(const GoogleClient& c, const std::string& model) {
  // Turns a model name into its resource path. With project "p" and location "global", both
  // "gemini-x" and "models/gemini-x" become
  // "projects/p/locations/global/publishers/google/models/gemini-x". A name that starts with
  // "projects/" is already complete and passes unchanged; one starting with "publishers/" only
  // gains the project prefix.
  if (c.vertex) {
    if (model.rfind("projects/", 0) == 0) return model;
    std::string name = model.rfind("publishers/", 0) == 0 ? model
                       : model.rfind("models/", 0) == 0   ? "publishers/google/" + model
                                                          : "publishers/google/models/" + model;
    if (c.project.empty()) return name;
    return "projects/" + c.project + "/locations/" + c.location + "/" + name;
  }
  // The Gemini API takes "models/..." and "tunedModels/..." as they are; a bare "gemini-x" becomes
  // "models/gemini-x".
  if (model.rfind("models/", 0) == 0 || model.rfind("tunedModels/", 0) == 0) return model;
  return "models/" + model;
}

// Builds a request on the client's base URL, headers and timeout. `path` must not start with a
// slash, as the base already ends in one. The headers are copied, so a bearer token added here
// stays with this request and never enters the shared settings.
rt::http::Request make_request(GoogleClient& c, const char* method, const std::string& path,
                               rt::http::Pairs auth) {
  rt::http::Request r;
  r.method = method;
  r.url = c.api->settings().base_url + path;
  r.headers = c.api->settings().headers;
  for (auto& [n, v] : auth) set_pair(r.headers, std::move(n), std::move(v), true);
  c.api->apply_timeout(r);
  return r;
}

// Parses a reply from either transport. A `Response` of ours is parsed in its own buffer, which
// uses the body up, so it cannot be read from that response again. Any other object, such as the
// response of a caller's httpx client, is read through its `content` bytes.
DocRef body_of(nb::handle response) {
  if (rt::http::Response* ours = nb::inst_check(response) && nb::isinstance<rt::http::Response>(response)
                                     ? &nb::cast<rt::http::Response&>(response)
                                     : nullptr) {
    // Parsed where it was read; the body goes as soon as it is parsed.
    DocRef doc = rt::json::parse_in_place(ours->body());
    ours->release_body();
    return doc;
  }
  nb::bytes content = nb::cast<nb::bytes>(response.attr("content"));
  return rt::json::parse(std::string_view(content.c_str(), content.size()));
}

// One authenticated request to `path` (under the base URL); gives the reply's body.
Task<DocRef> send(nb::object client, const char* method, std::string path, std::optional<std::string> body,
                  rt::http::Pairs query) {
  // Authentication comes first because it may suspend for a refresh; the request is built from the
  // client's settings once that is done.
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  rt::http::Request r = make_request(c, method, path, std::move(auth));
  for (auto& q : query) r.params.push_back(std::move(q));
  // Without a body the request's own is left untouched, as for the GET calls.
  if (body) r.body = std::move(*body);
  nb::object response = co_await c.api->request(std::move(r));
  co_return body_of(response);
}

// One JSON call: `verb` after the model's path, or a path of its own.
Task<nb::object> json_call(nb::object client, const char* method, std::string path, std::optional<std::string> body) {
  DocRef doc = co_await send(client, method, std::move(path), std::move(body));
  co_return reply(doc, readable_root(*doc));
}

std::string text_arg(nb::handle v, const char* what) { return rt::py::text_argument(v, what); }

namespace {

// The path and body are built during the call itself, before the coroutine is returned. A stored
// construction error or a bad argument therefore raises at the call and not at the `await`, and
// later changes to `contents` do not affect what is sent.
nb::object generate_content(nb::handle self, nb::object model, nb::object contents, nb::object config) {
  nb::object client = nb::cast<AsyncModels&>(self).client;
  GoogleClient& c = of(client);
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":generateContent";
  std::string body = generate_content_body(contents, config, c.vertex);
  return rt::coro::to_python(json_call(client, "POST", std::move(path), std::move(body)),
                             "AsyncModels.generate_content");
}

nb::object count_tokens(nb::handle self, nb::object model, nb::object contents, nb::object) {
  nb::object client = nb::cast<AsyncModels&>(self).client;
  GoogleClient& c = of(client);
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":countTokens";
  return rt::coro::to_python(json_call(client, "POST", std::move(path), count_tokens_body(contents)),
                             "AsyncModels.count_tokens");
}

nb::object get_model(nb::handle self, nb::object model, nb::object) {
  nb::object client = nb::cast<AsyncModels&>(self).client;
  GoogleClient& c = of(client);
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model"));
  return rt::coro::to_python(json_call(client, "GET", std::move(path), std::nullopt), "AsyncModels.get");
}

// --- streamed replies ------------------------------------------------------------------------

// The Python face of a streamed reply: chunks as Google-style wire objects, over our
// decoded event stream (an AsyncStream, which the transport knows as its consumer).
struct ChunkStream {
  // The wrapped AsyncStream. The garbage collector may empty it through `chunk_clear`, so users of
  // `events()` must handle nullptr.
  nb::object inner;
  EventStream* events() const { return inner.is_valid() ? as_event_stream(inner) : nullptr; }
};

int chunk_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector has to see too.
  Py_VISIT(Py_TYPE(self));
  // The collector may reach an object whose C++ part is not constructed yet, and reading `inner`
  // then would touch uninitialised memory.
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<ChunkStream>(self)->inner.ptr());
  return 0;
}

int chunk_clear(PyObject* self) {
  if (nb::inst_ready(self)) {
    // The reference is moved out first, so the member is already empty when the drop runs other
    // code that might come back to this object.
    nb::object dropped = std::move(nb::inst_ptr<ChunkStream>(self)->inner);
  }
  return 0;
}

PyType_Slot chunk_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(chunk_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(chunk_clear)},
    {0, nullptr},
};

// Opens the reply and wraps it without reading any chunk itself. Awaiting it yields the iterator,
// so a caller awaits `generate_content_stream` once and then iterates the result.
Task<nb::object> open_stream(nb::object client, std::string path, std::string body) {
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  rt::http::Request r = make_request(c, "POST", path, std::move(auth));
  // `alt=sse` asks the service for server-sent events, the framing both stream constructors below
  // are told to decode.
  r.params.emplace_back("alt", "sse");
  r.body = std::move(body);
  r.stream = true;
  bool native = c.api->native();
  nb::object response = co_await c.api->request(std::move(r));
  // The wrapper has to match the transport that made the response: `EventStream` takes our own
  // `Response`, while `over_python` reads the `aiter_bytes()` of a caller's client.
  nb::object inner = make_stream(native ? EventStream(response, Framing::Sse)
                                        : EventStream::over_python(response, Framing::Sse));
  co_return nb::cast(ChunkStream{std::move(inner)});
}

nb::object generate_content_stream(nb::handle self, nb::object model, nb::object contents, nb::object config) {
  nb::object client = nb::cast<AsyncModels&>(self).client;
  GoogleClient& c = of(client);
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":streamGenerateContent";
  std::string body = generate_content_body(contents, config, c.vertex);
  return rt::coro::to_python(open_stream(client, std::move(path), std::move(body)),
                             "AsyncModels.generate_content_stream");
}

// Gives one chunk per call. `self` is held by value, so the stream outlives a caller that drops it
// while this waits. The event pointer is good only until the next `next()`, so the event is parsed
// before the loop could ask for another.
Task<nb::object> next_chunk(nb::object self) {
  EventStream* events = nb::cast<ChunkStream&>(self).events();
  for (;;) {
    const rt::base::SseEvent* e = events ? co_await events->next() : nullptr;
    if (!e) rt::coro::stop_async_iteration();
    // An event without data holds no JSON to parse, so the loop goes on to the next one instead of
    // failing or ending the iteration.
    if (e->data.empty()) continue;
    DocRef doc = rt::json::parse(e->data);
    rt::json::Element root = readable_root(*doc);
    // An error can arrive inside a stream whose HTTP status was already a success, so each chunk
    // is checked before it is handed out.
    raise_chunk_error(root);
    co_return reply(doc, root);
  }
}

Task<nb::object> close_stream(nb::object self) {
  if (EventStream* events = nb::cast<ChunkStream&>(self).events()) co_await events->close();
  co_return nb::none();
}

// Uses a plain cast and not `of`, so closing does not raise a stored construction error. `api` is
// null when `configure` failed, hence the check.
Task<nb::object> aclose(nb::object client) {
  GoogleClient& c = nb::cast<GoogleClient&>(client);
  if (c.api) c.api->close();
  co_return nb::none();
}

// Makes a fresh resource view for each property access. The view owns a reference to the client,
// so `client.aio.models` stays usable after the caller drops `client`.
template <class R>
nb::object view(nb::handle client) {
  return nb::cast(R{{nb::borrow(client)}});
}

}  // namespace

// `model` is a borrowed handle, unlike the other arguments, so the caller must keep it alive until
// this coroutine has read it. That happens before the first suspension.
Task<nb::object> model_call(nb::object client, std::string verb, nb::handle model, std::string body) {
  GoogleClient& c = of(client);
  // The path has to be complete before `client` is moved away below, since `c` refers into that
  // object.
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":" + verb;
  co_return co_await json_call(std::move(client), "POST", std::move(path), std::move(body));
}

bool is_vertex(nb::handle client) { return of(client).vertex; }

nb::object models_client(nb::handle models) { return nb::cast<AsyncModels&>(models).client; }

// Returns quietly unless the chunk has an `error` member that is an object. For {"error": {"code":
// 429}} it raises what `_error_for_status` makes of status 429 and that same body, so a failure in
// mid-stream gets its exception from a status code as well.
void raise_chunk_error(Element chunk) {
  auto error = chunk["error"];
  if (error.error() || !error.value_unsafe().is_object()) return;
  Element e = error.value_unsafe();
  // 500 stands in when the error has no code or one that is not an integer.
  long code = 500;
  if (auto c = e["code"]; !c.error() && c.value_unsafe().is_int64()) code = c.value_unsafe().get_int64().value_unsafe();
  static constinit rt::py::Once make{
      [] { return rt::py::lookup("ravu_inference._providers.google._error_for_status"); }};
  nb::dict body;
  body["error"] = rt::json::to_python(e);
  raise_error(make(code, body, nb::none(), nb::none()));
}

// Gives nullptr both for an object that is not a chunk stream and for one whose inner stream was
// cleared. The instance check comes first, as the argument may be any Python object.
EventStream* chunk_events(nb::handle stream) {
  if (!nb::inst_check(stream) || !nb::isinstance<ChunkStream>(stream)) return nullptr;
  return nb::cast<ChunkStream&>(stream).events();
}

// Registers the module and its classes. A class must be bound before `nb::cast` can make a Python
// object of it, which `auth_headers`, `open_stream` and the views all depend on.
void init_client() {
  nb::module_ m = rt::py::define_module(kModule, "Our client of Google Gen AI (the Gemini API and Vertex AI).");
  init_types();
  m.attr("types") = nb::module_::import_(kTypesModule);
  // Declares an argument that may be left out or passed as None, with the same effect.
  auto none = [](const char* name) { return nb::arg(name).none() = nb::none(); };

  nb::class_<AuthResponse>(m, "_AuthResponse", "A google-auth transport response.")
      .def_ro("status", &AuthResponse::status)
      .def_ro("headers", &AuthResponse::headers)
      .def_ro("data", &AuthResponse::data);
  nb::class_<AuthRequest>(m, "_AuthRequest", "google-auth's transport over our blocking HTTP client.")
      .def(nb::init<>())
      .def("__call__", &auth_call, nb::arg("url"), nb::arg("method") = "GET", none("body"), none("headers"),
           none("timeout"), nb::arg("kwargs"));

  nb::class_<ChunkStream>(m, "GenerateContentStream", "The chunks of a streamed reply.",
                          nb::type_slots(chunk_slots))
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](nb::object self) {
        return rt::coro::to_python(next_chunk(std::move(self)), "GenerateContentStream.__anext__");
      })
      .def("aclose", [](nb::object self) {
        return rt::coro::to_python(close_stream(std::move(self)), "GenerateContentStream.aclose");
      });

  nb::class_<AsyncModels>(m, "AsyncModels", "`client.aio.models`.")
      .def("generate_content", &generate_content, nb::kw_only(), nb::arg("model"), nb::arg("contents"),
           none("config"), "POST :generateContent; a coroutine of the reply.")
      .def("generate_content_stream", &generate_content_stream, nb::kw_only(), nb::arg("model"),
           nb::arg("contents"), none("config"),
           "POST :streamGenerateContent?alt=sse; a coroutine of an async iterator of chunks.")
      .def("count_tokens", &count_tokens, nb::kw_only(), nb::arg("model"), nb::arg("contents"),
           none("config"), "POST :countTokens; a coroutine of the count.")
      .def("get", &get_model, nb::kw_only(), nb::arg("model"), none("config"),
           "GET the model's record.")
      .def("embed_content", &embed_content, nb::kw_only(), nb::arg("model"), nb::arg("contents"),
           none("config"), "POST the contents for embedding; a coroutine of the reply.");
  bind_resources(m);
  bind_live(m);
  nb::class_<AsyncClientView>(m, "AsyncClient", "`client.aio`.")
      .def_prop_ro("models", [](const AsyncClientView& v) { return view<AsyncModels>(v.client); })
      .def_prop_ro("files", [](const AsyncClientView& v) { return view<AsyncFiles>(v.client); })
      .def_prop_ro("batches", [](const AsyncClientView& v) { return view<AsyncBatches>(v.client); })
      .def_prop_ro("file_search_stores", [](const AsyncClientView& v) { return view<AsyncFileSearchStores>(v.client); })
      .def_prop_ro("operations", [](const AsyncClientView& v) { return view<AsyncOperations>(v.client); })
      .def_prop_ro("live", [](const AsyncClientView& v) { return view<AsyncLive>(v.client); })
      .def("aclose", [](const AsyncClientView& v) {
        return rt::coro::to_python(aclose(v.client), "AsyncClient.aclose");
      }, "Closes the client's own connections (a caller's httpx client stays open).");

  nb::class_<GoogleClient>(m, "Client", "Client of Google Gen AI: the Gemini API or Vertex AI.")
      .def("__init__", &construct, nb::kw_only(), none("api_key"), none("vertexai"), none("credentials"),
           none("project"), none("location"), none("http_options"))
      .def_prop_ro("aio", [](nb::handle self) { of(self); return view<AsyncClientView>(self); })
      .def_prop_ro("vertexai", [](nb::handle self) { return of(self).vertex; })
      .def_prop_ro("base_url", [](nb::handle self) { return of(self).api->settings().base_url; })
      .def_prop_ro("api_version", [](nb::handle self) { return of(self).version; })
      .def("__repr__", [](nb::handle self) {
        // A plain cast lets `repr` work on a client whose construction failed, where `of` would
        // raise the stored error.
        GoogleClient& c = nb::cast<GoogleClient&>(self);
        return std::string("<Client ") + (c.vertex ? "vertexai" : "gemini") + ">";
      });
}

}  // namespace inference::providers::google
