// ravu_inference._providers.google_genai_client: our client of the Google Gen AI service,
// with the construction arguments and asynchronous call surface of the provider's own
// library (`Client(...)`, `client.aio.models.generate_content(...)`,
// `client.aio.files.upload(...)`), speaking the published REST API over our transport.
//
// Calls are rows of one route table (a model-scoped verb or a collection path), so other
// services of the API (embeddings, batches, file search stores) join as further rows;
// the authentication step is shared by every call, a live (websocket) session included.
#include <cstdlib>
#include <optional>
#include <string>

#include "inference/_providers/api_client.h"
#include "inference/_providers/google_client.h"
#include "inference/_providers/modules.h"
#include "inference/exceptions/error_extractor/provider_errors.h"
#include "rt/coro/lock.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/module_tree.h"
#include "rt/ws/websocket.h"

namespace inference::providers::google {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
using rt::json::Element;

constexpr const char* kGeminiUrl = "https://generativelanguage.googleapis.com/";
constexpr size_t kUploadChunk = 8 * 1024 * 1024;


// A member of an options mapping or record (HttpOptions), None when absent.
nb::object option(nb::handle options, const char* name) {
  if (options.is_none()) return nb::none();
  if (PyDict_Check(options.ptr()) || rt::py::is_mapping(options)) {
    nb::object v = options.attr("get")(name);
    if (v.is_none()) v = options.attr("get")(rt::json::camel_case(name));
    return v;
  }
  return nb::getattr(options, name, nb::none());
}

std::string text_of(nb::handle v) { return v.is_none() ? std::string() : rt::py::str(v); }

struct GoogleClient {
  std::unique_ptr<ApiClient> api;
  bool vertex = false;
  std::string version, project, location, api_key;
  nb::object credentials = nb::none();
  nb::object auth_lock = nb::none();  // made on the first refresh, on the caller's loop
  nb::object auth_request = nb::none();
  nb::object error;  // the construction error, raised at the first use

  GoogleClient() = default;
  GoogleClient(const GoogleClient&) = delete;
  GoogleClient& operator=(const GoogleClient&) = delete;
  // The last reference may go while a call's error is being raised: closing the
  // transport runs Python code, so the error indicator is kept across it.
  ~GoogleClient() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    api.reset();
    PyErr_Restore(type, value, traceback);
  }
};

struct View {
  nb::object client;
};
struct AsyncClientView : View {};
struct AsyncModels : View {};
struct AsyncFiles : View {};
struct AsyncBatches : View {};
struct AsyncFileSearchStores : View {};
struct AsyncOperations : View {};

GoogleClient& of(nb::handle h) {
  GoogleClient& c = nb::cast<GoogleClient&>(h);
  if (c.error.is_valid() && !c.error.is_none()) {
    // A fresh instance each time: a raised one would keep its traceback's frames, and
    // through them this client, alive.
    nb::object fresh = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(c.error.ptr())))(*c.error.attr("args"));
    nb::object fields = nb::getattr(c.error, "__dict__", nb::none());  // what classifies it
    if (PyDict_Check(fields.ptr()) && PyDict_Size(fields.ptr()) > 0) fresh.attr("__dict__").attr("update")(fields);
    raise_error(fresh);
  }
  return c;
}

// --- construction --------------------------------------------------------------------------

void configure(GoogleClient& c, nb::handle api_key, nb::handle vertexai, nb::handle credentials,
               nb::handle project, nb::handle location, nb::handle http_options) {
  std::optional<std::string> key =
      api_key.is_none() ? env_nonempty("GOOGLE_API_KEY") : std::optional(rt::py::text_argument(api_key, "api_key"));
  if (!key && api_key.is_none()) key = env_nonempty("GEMINI_API_KEY");
  bool vertex = false;
  if (!vertexai.is_none()) {
    vertex = nb::cast<bool>(nb::bool_(nb::borrow(vertexai)));
  } else if (auto v = env_nonempty("GOOGLE_GENAI_USE_VERTEXAI")) {
    std::string lower = *v;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    vertex = lower == "true" || lower == "1";
  }
  if ((!project.is_none() || !location.is_none()) && !api_key.is_none())
    rt::py::raise_value_error("Project/location and API key are mutually exclusive in the client initializer.");
  if (!credentials.is_none() && !api_key.is_none())
    rt::py::raise_value_error("Credentials and API key are mutually exclusive in the client initializer.");

  ClientSettings s;
  s.errors_module = "ravu_inference._providers.google";
  s.http_client = option(http_options, "httpx_async_client");
  nb::object timeout = option(http_options, "timeout");
  if (!timeout.is_none()) {
    double seconds = nb::cast<double>(timeout) / 1000.0;
    s.timeout = Timeout{seconds, seconds};
  }
  std::string base = text_of(option(http_options, "base_url"));
  c.vertex = vertex;
  if (vertex) {
    c.project = project.is_none() ? env_nonempty("GOOGLE_CLOUD_PROJECT").value_or("") : text_of(project);
    c.location = location.is_none() ? env_nonempty("GOOGLE_CLOUD_LOCATION").value_or("") : text_of(location);
    if (!api_key.is_none()) c.api_key = *key;
    if (base.empty()) base = env_nonempty("GOOGLE_VERTEX_BASE_URL").value_or("");
    if (c.location.empty() && c.api_key.empty()) c.location = "global";
    c.credentials = nb::borrow(credentials);
    if (c.credentials.is_none() && c.api_key.empty()) {
      // As the library does: the environment's default credentials (google-auth).
      static constinit rt::py::Once scopes{
          [] { return rt::py::lookup("ravu_inference.constants.GOOGLE_SCOPES"); }};
      nb::object found = rt::py::lookup("google.auth.default")(nb::arg("scopes") = *scopes);
      c.credentials = found[0];
      if (c.project.empty() && !nb::object(found[1]).is_none()) c.project = rt::py::str(found[1]);
    }
    if (c.project.empty() && c.api_key.empty() && base.empty())
      rt::py::raise_value_error("Project or API key must be set when using the Vertex AI API.");
    if (base.empty())
      base = c.location == "global" || !c.api_key.empty()
                 ? std::string("https://aiplatform.googleapis.com/")
                 : "https://" + c.location + "-aiplatform.googleapis.com/";
    c.version = "v1beta1";
  } else {
    if (!key)
      exceptions::providers::raise_missing_api_key(
          "No API key was provided. Please pass a valid API key. Learn how to create an API key at "
          "https://ai.google.dev/gemini-api/docs/api-key.",
          "api_key", "GOOGLE_API_KEY");
    c.api_key = *key;
    if (base.empty()) base = env_nonempty("GOOGLE_GEMINI_BASE_URL").value_or(kGeminiUrl);
    c.version = "v1beta";
  }
  if (nb::object v = option(http_options, "api_version"); !v.is_none()) c.version = rt::py::str(v);
  if (base.back() != '/') base += '/';
  s.base_url = base;
  s.headers.emplace_back("Content-Type", "application/json");
  if (!c.api_key.empty()) s.headers.emplace_back("x-goog-api-key", c.api_key);
  if (nb::object h = option(http_options, "headers"); !h.is_none())
    for (auto& [n, v] : text_pairs(h, "headers")) set_pair(s.headers, n, v, true);
  c.api = std::make_unique<ApiClient>(std::move(s));
}

// Construction errors keep the library's messages and are raised at the first use.
void construct(GoogleClient* self, nb::object api_key, nb::object vertexai, nb::object credentials,
               nb::object project, nb::object location, nb::object http_options) {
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
  long status;
  nb::dict headers;
  nb::bytes data;
};

struct AuthRequest {
  std::unique_ptr<rt::http::Client> http = std::make_unique<rt::http::Client>();
};

AuthResponse auth_call(AuthRequest& self, std::string url, std::string method, nb::object body,
                       nb::object headers, nb::object timeout, nb::kwargs) {
  rt::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!headers.is_none()) r.headers = text_pairs(headers, "headers");
  if (!body.is_none()) {
    if (PyBytes_Check(body.ptr())) r.body = std::string(PyBytes_AS_STRING(body.ptr()), PyBytes_GET_SIZE(body.ptr()));
    else r.body = rt::py::str(body);
  }
  r.timeout = timeout.is_none() ? std::optional<double>(120.0) : std::optional(nb::cast<double>(timeout));
  nb::object response = self.http->send(std::move(r));
  AuthResponse out{nb::cast<long>(response.attr("status_code")), nb::dict(),
                   nb::cast<nb::bytes>(response.attr("content"))};
  for (nb::handle item : response.attr("headers").attr("items")()) out.headers[item[0]] = item[1];
  return out;
}

bool credentials_valid(nb::handle creds) {
  return nb::cast<bool>(nb::bool_(nb::getattr(creds, "valid", nb::bool_(false)))) &&
         !nb::getattr(creds, "token", nb::none()).is_none();
}

// The per-request authentication headers: a bearer from the credentials, refreshed on a
// worker thread when not valid, one refresh at a time.
Task<rt::http::Pairs> auth_headers(nb::object client) {
  GoogleClient& c = of(client);
  rt::http::Pairs out;
  if (!c.vertex || c.credentials.is_none()) co_return out;
  if (!credentials_valid(c.credentials)) {
    if (c.auth_lock.is_none()) c.auth_lock = rt::py::lookup("asyncio.Lock")();
    nb::object lock = c.auth_lock;
    auto held = co_await rt::coro::acquire(lock);
    if (!credentials_valid(c.credentials)) {
      if (c.auth_request.is_none()) c.auth_request = nb::cast(AuthRequest());
      nb::object loop = rt::py::lookup("asyncio.get_running_loop")();
      nb::object refreshing = loop.attr("run_in_executor")(nb::none(), c.credentials.attr("refresh"), c.auth_request);
      co_await await_py(std::move(refreshing));
    }
  }
  out.emplace_back("Authorization", "Bearer " + rt::py::str(c.credentials.attr("token")));
  nb::object quota = nb::getattr(c.credentials, "quota_project_id", nb::none());
  if (!quota.is_none() && nb::cast<bool>(nb::bool_(quota))) out.emplace_back("x-goog-user-project", rt::py::str(quota));
  co_return out;
}

// --- routes ----------------------------------------------------------------------------------

std::string model_path(const GoogleClient& c, const std::string& model) {
  if (c.vertex) {
    if (model.rfind("projects/", 0) == 0) return model;
    std::string name = model.rfind("publishers/", 0) == 0 ? model
                       : model.rfind("models/", 0) == 0   ? "publishers/google/" + model
                                                          : "publishers/google/models/" + model;
    if (c.project.empty()) return name;
    return "projects/" + c.project + "/locations/" + c.location + "/" + name;
  }
  if (model.rfind("models/", 0) == 0 || model.rfind("tunedModels/", 0) == 0) return model;
  return "models/" + model;
}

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
                  rt::http::Pairs query = {}) {
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  rt::http::Request r = make_request(c, method, path, std::move(auth));
  for (auto& q : query) r.params.push_back(std::move(q));
  if (body) r.body = std::move(*body);
  nb::object response = co_await c.api->request(std::move(r));
  co_return body_of(response);
}

// One JSON call: `verb` after the model's path, or a path of its own.
Task<nb::object> json_call(nb::object client, const char* method, std::string path, std::optional<std::string> body) {
  DocRef doc = co_await send(client, method, std::move(path), std::move(body));
  co_return doc->native() ? reply(doc, doc->root()) : rt::json::wire_value(doc);
}

std::string text_arg(nb::handle v, const char* what) { return rt::py::text_argument(v, what); }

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
  nb::object inner;
  EventStream* events() const { return inner.is_valid() ? as_event_stream(inner) : nullptr; }
};

int chunk_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<ChunkStream>(self)->inner.ptr());
  return 0;
}

int chunk_clear(PyObject* self) {
  if (nb::inst_ready(self)) {
    nb::object dropped = std::move(nb::inst_ptr<ChunkStream>(self)->inner);
  }
  return 0;
}

PyType_Slot chunk_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(chunk_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(chunk_clear)},
    {0, nullptr},
};

Task<nb::object> open_stream(nb::object client, std::string path, std::string body) {
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  rt::http::Request r = make_request(c, "POST", path, std::move(auth));
  r.params.emplace_back("alt", "sse");
  r.body = std::move(body);
  r.stream = true;
  bool native = c.api->native();
  nb::object response = co_await c.api->request(std::move(r));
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

Task<nb::object> next_chunk(nb::object self) {
  EventStream* events = nb::cast<ChunkStream&>(self).events();
  for (;;) {
    const rt::base::SseEvent* e = events ? co_await events->next() : nullptr;
    if (!e) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw nb::python_error();
    }
    if (e->data.empty()) continue;
    DocRef doc = rt::json::parse(e->data);
    if (!doc->native()) co_return rt::json::wire_value(doc);
    raise_chunk_error(doc->root());
    co_return reply(doc, doc->root());
  }
}

Task<nb::object> close_stream(nb::object self) {
  if (EventStream* events = nb::cast<ChunkStream&>(self).events()) co_await events->close();
  co_return nb::none();
}

// --- files -------------------------------------------------------------------------------------

void gemini_only(const GoogleClient& c) {
  if (c.vertex) rt::py::raise_value_error("This method is only supported in the Gemini Developer client.");
}

std::string file_name(nb::handle name) {
  std::string n = text_arg(name, "name");
  return n.rfind("files/", 0) == 0 ? n : "files/" + n;
}

std::string origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t end = url.find('/', scheme + 3);
  return std::string(url.substr(0, end));
}

nb::object header_of(nb::handle response, const char* name) {
  return response.attr("headers").attr("get")(name);
}

// The resumable protocol: a start request at `path`, then the bytes in chunks to the
// session URL it names; gives the last chunk's reply.
Task<DocRef> resumable_upload(nb::object client, std::string path, std::string data, nb::object mime,
                              std::string start_body) {
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  if (mime.is_none()) rt::py::raise_value_error("Unknown mime type: the upload config must give `mime_type`.");
  rt::http::Request start = make_request(c, "POST", path, auth);
  start.headers.emplace_back("X-Goog-Upload-Protocol", "resumable");
  start.headers.emplace_back("X-Goog-Upload-Command", "start");
  start.headers.emplace_back("X-Goog-Upload-Header-Content-Length", std::to_string(data.size()));
  start.headers.emplace_back("X-Goog-Upload-Header-Content-Type", rt::py::str(mime));
  start.body = std::move(start_body);
  nb::object started = co_await c.api->request(std::move(start));
  nb::object url = header_of(started, "x-goog-upload-url");
  if (url.is_none()) throw std::runtime_error("Failed to create file. Upload URL did not returned from the create file request.");
  std::string upload_url = rt::py::str(url);
  // Bytes go only to the service the client talks to, whatever URL a reply names.
  if (origin(upload_url) != origin(c.api->settings().base_url))
    rt::py::raise_value_error("The upload URL " + rt::py::quoted(origin(upload_url)) +
                              " is not on the client's service " + rt::py::quoted(origin(c.api->settings().base_url)) + ".");
  size_t offset = 0;
  nb::object last;
  do {
    size_t n = std::min(kUploadChunk, data.size() - offset);
    bool final = offset + n >= data.size();
    rt::http::Request chunk = make_request(c, "POST", "", auth);
    chunk.url = upload_url;
    for (auto it = chunk.headers.begin(); it != chunk.headers.end();)
      it = rt::http::iequals(it->first, "Content-Type") ? chunk.headers.erase(it) : it + 1;
    chunk.headers.emplace_back("X-Goog-Upload-Command", final ? "upload, finalize" : "upload");
    chunk.headers.emplace_back("X-Goog-Upload-Offset", std::to_string(offset));
    chunk.body = data.substr(offset, n);
    chunk.content_type = "application/octet-stream";
    last = co_await c.api->request(std::move(chunk));
    offset += n;
    nb::object status = header_of(last, "x-goog-upload-status");
    if (!status.is_none() && rt::py::str(status) == "final") break;
    if (final) throw std::runtime_error("All content has been uploaded, but the upload status is not finalized.");
  } while (true);
  co_return body_of(last);
}

Task<nb::object> upload(nb::object client, std::string data, nb::object config) {
  std::string path = "upload/" + of(client).version + "/files";
  DocRef doc = co_await resumable_upload(client, std::move(path), std::move(data), option(config, "mime_type"),
                                         upload_start_body(config));
  auto file = doc->root()["file"];
  if (!doc->native() || file.error()) throw std::runtime_error("The upload reply holds no file.");
  co_return file_record(file.value_unsafe());
}

std::string read_file_argument(nb::handle file) {
  nb::object data;
  if (PyBytes_Check(file.ptr()) || PyByteArray_Check(file.ptr())) data = nb::borrow(file);
  else if (nb::hasattr(file, "read")) data = file.attr("read")();
  else {
    nb::object f = rt::py::lookup("io.open")(file, "rb");
    data = f.attr("read")();
    f.attr("close")();
  }
  if (PyByteArray_Check(data.ptr())) data = nb::bytes(PyByteArray_AS_STRING(data.ptr()), PyByteArray_GET_SIZE(data.ptr()));
  if (!PyBytes_Check(data.ptr())) rt::py::raise_type_error("file must give bytes");
  return std::string(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
}

nb::object files_upload(nb::handle self, nb::object file, nb::object config) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  gemini_only(of(client));
  return rt::coro::to_python(upload(client, read_file_argument(file), config), "AsyncFiles.upload");
}

Task<nb::object> file_call(nb::object client, const char* method, std::string path) {
  nb::object reply_obj = co_await json_call(client, method, std::move(path), std::nullopt);
  if (std::string_view(method) == "DELETE") co_return nb::none();
  rt::json::WireValue* w = rt::json::as_wire(reply_obj);
  if (!w || !w->native()) co_return reply_obj;
  co_return file_record(w->element());
}

nb::object files_get(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(file_call(client, "GET", c.version + "/" + file_name(name)), "AsyncFiles.get");
}

nb::object files_delete(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(file_call(client, "DELETE", c.version + "/" + file_name(name)), "AsyncFiles.delete");
}

// --- listings ----------------------------------------------------------------------------------

enum class Listed : uint8_t { File, Batch, Store };

std::optional<Element> member(Element e, std::string_view name) {
  if (!e.is_object()) return std::nullopt;
  auto v = e[name];
  if (v.error() || v.value_unsafe().is_null()) return std::nullopt;
  return v.value_unsafe();
}

std::string string_member(Element e, std::string_view name) {
  auto v = member(e, name);
  return v && v->is_string() ? std::string(v->get_string().value_unsafe()) : std::string();
}

// A job's state as JobState: BATCH_STATE_* spelled as JOB_STATE_*, as the library
// does; a state it does not know keeps its own name.
nb::object job_state(std::string state) {
  static constinit rt::py::Once states{
      [] { return rt::py::lookup(std::string(kTypesModule) + ".JobState"); }};
  if (state.empty()) return nb::none();
  if (state.rfind("BATCH_STATE_", 0) == 0) state = "JOB_STATE_" + state.substr(12);
  nb::object found = states.attr("__members__").attr("get")(state);
  if (!found.is_none()) return found;
  static constinit rt::py::Once ns{[] { return rt::py::lookup("types.SimpleNamespace"); }};
  return ns(nb::arg("name") = state, nb::arg("value") = state);
}

nb::object job_error(Element e) {
  nb::dict fields;
  for (const char* k : {"code", "message", "details"})
    if (auto v = member(e, k)) fields[k] = rt::json::to_python(*v);
  return as_record("JobError", fields);
}

// A BatchJob from a batch operation of the Gemini API (its fields under `metadata`) or a
// Vertex AI batch prediction job.
nb::object batch_job(const DocRef& doc, Element e, bool vertex) {
  Element meta = e;
  if (!vertex)
    if (auto m = member(e, "metadata"); m && m->is_object()) meta = *m;
  nb::dict fields;
  fields["name"] = string_member(e, "name");
  for (const char* k : {"displayName", "createTime", "startTime", "endTime", "updateTime", "model"})
    if (auto v = member(meta, k)) fields[nb::str(rt::json::snake_case(k).c_str())] = rt::json::to_python(*v);
  if (auto err = member(e, "error")) fields["error"] = job_error(*err);
  else if (auto err2 = member(meta, "error")) fields["error"] = job_error(*err2);
  if (auto out = member(meta, "output"); out && out->is_object()) {
    nb::dict dest;
    if (auto f = member(*out, "responsesFile")) dest["file_name"] = rt::json::to_python(*f);
    if (auto outer = member(*out, "inlinedResponses")) {
      auto inner = member(*outer, "inlinedResponses");
      nb::list responses;
      if (inner && inner->is_array()) {
        simdjson::dom::array all = inner->get_array().value_unsafe();
        for (Element r : all) {
          nb::dict one;
          if (auto m = member(r, "metadata")) one["metadata"] = rt::json::to_python(*m);
          if (auto er = member(r, "error")) one["error"] = job_error(*er);
          nb::object record = as_record("InlinedResponse", one);
          nb::setattr(record, "response", nb::none());
          if (auto resp = member(r, "response"); resp && resp->is_object())
            nb::setattr(record, "response", reply(doc, *resp));
          responses.append(record);
        }
      }
      dest["inlined_responses"] = responses;
    }
    fields["dest"] = dest;
  }
  nb::object job = as_record("BatchJob", fields);
  nb::setattr(job, "state", job_state(string_member(meta, "state")));
  return job;
}

// An asynchronous pager over a listing: `len()` and plain iteration give the current
// page; `async for` walks every page.
struct Pager {
  nb::object client;
  std::string path, key;
  Listed kind;
  nb::list page;
  std::string next;
  size_t index = 0;
};

nb::object listed(const GoogleClient& c, Listed kind, const DocRef& doc, Element e) {
  switch (kind) {
    case Listed::File: return file_record(e);
    case Listed::Batch: return batch_job(doc, e, c.vertex);
    case Listed::Store: return record_from("FileSearchStore", e);
  }
  return nb::none();
}

// Reads one page (after `token` when not empty) into the pager.
Task<void> read_page(nb::object pager, std::string token) {
  Pager& p = nb::cast<Pager&>(pager);
  nb::object client = p.client;
  rt::http::Pairs query;
  if (!token.empty()) query.emplace_back("pageToken", token);
  DocRef doc = co_await send(client, "GET", p.path, std::nullopt, std::move(query));
  GoogleClient& c = of(client);
  Pager& q = nb::cast<Pager&>(pager);
  q.page = nb::list();
  q.index = 0;
  q.next.clear();
  if (!doc->native()) co_return;
  Element root = doc->root();
  if (auto items = member(root, q.key); items && items->is_array())
  {
    simdjson::dom::array all = items->get_array().value_unsafe();
    for (Element e : all) q.page.append(listed(c, q.kind, doc, e));
  }
  q.next = string_member(root, "nextPageToken");
}

Task<nb::object> open_pager(nb::object client, std::string path, std::string key, Listed kind) {
  nb::object pager = nb::cast(Pager{client, std::move(path), std::move(key), kind, nb::list(), {}, 0});
  co_await read_page(pager, {});
  co_return pager;
}

Task<nb::object> pager_next(nb::object pager) {
  for (;;) {
    Pager& p = nb::cast<Pager&>(pager);
    if (p.index < nb::len(p.page)) co_return p.page[p.index++];
    if (p.next.empty()) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw nb::python_error();
    }
    co_await read_page(pager, p.next);
  }
}

nb::object files_list(nb::handle self, nb::object) {
  nb::object client = nb::cast<AsyncFiles&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(open_pager(client, c.version + "/files", "files", Listed::File), "AsyncFiles.list");
}

// --- batches -----------------------------------------------------------------------------------

std::string resource_path(const GoogleClient& c, const std::string& rest) {
  if (!c.vertex || c.project.empty()) return c.version + "/" + rest;
  return c.version + "/projects/" + c.project + "/locations/" + c.location + "/" + rest;
}

std::string batch_path(const GoogleClient& c, nb::handle name) {
  std::string n = text_arg(name, "name");
  if (c.vertex) {
    if (n.rfind("projects/", 0) == 0) return c.version + "/" + n;
    size_t slash = n.rfind('/');
    return resource_path(c, "batchPredictionJobs/" + (slash == std::string::npos ? n : n.substr(slash + 1)));
  }
  return c.version + "/" + (n.rfind("batches/", 0) == 0 ? n : "batches/" + n);
}

Task<nb::object> batch_call(nb::object client, const char* method, std::string path, std::optional<std::string> body) {
  DocRef doc = co_await send(client, method, std::move(path), std::move(body));
  if (!doc->native() || !doc->root().is_object()) co_return nb::none();
  co_return batch_job(doc, doc->root(), of(client).vertex);
}

// One inline request: the generateContent body of its contents and configuration.
std::string inline_request(nb::handle item) {
  nb::object contents, config = nb::none();
  if (PyDict_Check(item.ptr()) || rt::py::is_mapping(item)) {
    contents = item.attr("get")("contents");
    config = item.attr("get")("config");
  } else {
    contents = nb::getattr(item, "contents", nb::none());
    config = nb::getattr(item, "config", nb::none());
  }
  if (contents.is_none()) rt::py::raise_value_error("An inline batch request must give `contents`.");
  return generate_content_body(contents, config, false);
}

nb::object batches_create(nb::handle self, nb::object model, nb::object src, nb::object config) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  GoogleClient& c = of(client);
  if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()))
    rt::py::raise_type_error("src must be a list of inline requests.");
  if (c.vertex) rt::py::raise_value_error("inlined_requests parameter is not supported in Vertex AI.");
  nb::object cfg = config.is_none() ? nb::none() : as_record("CreateBatchJobConfig", config);
  std::string body = "{\"batch\":{";
  bool first = true;
  write_batch_fields(cfg, body, first);
  if (first || nb::getattr(cfg, "display_name", nb::none()).is_none()) {
    // The service requires a display name; the library makes one from the time.
    nb::object now = rt::py::lookup("datetime.datetime").attr("now")().attr("strftime")("%Y%m%d%H%M%S");
    body += first ? "" : ",";
    body += "\"displayName\":\"genai_batch_job_" + rt::py::str(now) + "\"";
    first = false;
  }
  body += ",\"inputConfig\":{\"requests\":{\"requests\":[";
  bool first_request = true;
  for (nb::handle item : src) {
    if (!first_request) body += ',';
    first_request = false;
    body += "{\"request\":" + inline_request(item) + "}";
  }
  body += "]}}}}";
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":batchGenerateContent";
  return rt::coro::to_python(batch_call(client, "POST", std::move(path), std::move(body)), "AsyncBatches.create");
}

nb::object batches_get(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  std::string path = batch_path(of(client), name);
  return rt::coro::to_python(batch_call(client, "GET", std::move(path), std::nullopt), "AsyncBatches.get");
}

nb::object batches_cancel(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  std::string path = batch_path(of(client), name) + ":cancel";
  auto run = [](nb::object client, std::string path) -> Task<nb::object> {
    co_await json_call(client, "POST", std::move(path), std::string("{}"));
    co_return nb::none();
  };
  return rt::coro::to_python(run(client, std::move(path)), "AsyncBatches.cancel");
}

nb::object batches_list(nb::handle self, nb::object) {
  nb::object client = nb::cast<AsyncBatches&>(self).client;
  GoogleClient& c = of(client);
  std::string path = c.vertex ? resource_path(c, "batchPredictionJobs") : c.version + "/batches";
  return rt::coro::to_python(open_pager(client, std::move(path), c.vertex ? "batchPredictionJobs" : "operations",
                                        Listed::Batch),
                             "AsyncBatches.list");
}

// --- file-search stores ------------------------------------------------------------------------

std::string store_name(nb::handle name, const char* what) {
  std::string n = text_arg(name, what);
  return n.rfind("fileSearchStores/", 0) == 0 ? n : "fileSearchStores/" + n;
}

// A call whose reply is a record of `type` (none: the reply is not read).
Task<nb::object> store_call(nb::object client, const char* method, std::string path, std::optional<std::string> body,
                            const char* type, rt::http::Pairs query = {}) {
  DocRef doc = co_await send(client, method, std::move(path), std::move(body), std::move(query));
  if (!type || !doc->native() || !doc->root().is_object()) co_return nb::none();
  co_return record_from(type, doc->root());
}

nb::object stores_create(nb::handle self, nb::object config) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  std::string body = record_body("CreateFileSearchStoreConfig", config);
  return rt::coro::to_python(store_call(client, "POST", c.version + "/fileSearchStores", std::move(body), "FileSearchStore"),
                             "AsyncFileSearchStores.create");
}

nb::object stores_get(nb::handle self, nb::object name, nb::object) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(store_call(client, "GET", c.version + "/" + store_name(name, "name"), std::nullopt,
                                        "FileSearchStore"),
                             "AsyncFileSearchStores.get");
}

nb::object stores_list(nb::handle self, nb::object) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  return rt::coro::to_python(open_pager(client, c.version + "/fileSearchStores", "fileSearchStores", Listed::Store),
                             "AsyncFileSearchStores.list");
}

nb::object stores_delete(nb::handle self, nb::object name, nb::object config) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  rt::http::Pairs query;
  nb::object cfg = config.is_none() ? nb::none() : as_record("DeleteFileSearchStoreConfig", config);
  if (!cfg.is_none() && !cfg.attr("force").is_none())
    query.emplace_back("force", nb::cast<bool>(nb::bool_(cfg.attr("force"))) ? "true" : "false");
  return rt::coro::to_python(store_call(client, "DELETE", c.version + "/" + store_name(name, "name"), std::nullopt,
                                        nullptr, std::move(query)),
                             "AsyncFileSearchStores.delete");
}

Task<nb::object> store_upload(nb::object client, std::string path, std::string data, nb::object mime,
                              std::string start) {
  DocRef doc = co_await resumable_upload(client, std::move(path), std::move(data), std::move(mime), std::move(start));
  if (!doc->native() || !doc->root().is_object()) throw std::runtime_error("The upload reply holds no operation.");
  co_return record_from("UploadToFileSearchStoreOperation", doc->root());
}

nb::object stores_upload(nb::handle self, nb::object store, nb::object file, nb::object config) {
  nb::object client = nb::cast<AsyncFileSearchStores&>(self).client;
  GoogleClient& c = of(client);
  gemini_only(c);
  nb::object cfg = config.is_none() ? nb::none() : as_record("UploadToFileSearchStoreConfig", config);
  std::string path = "upload/" + c.version + "/" + store_name(store, "file_search_store_name") +
                     ":uploadToFileSearchStore";
  nb::object mime = cfg.is_none() ? nb::none() : cfg.attr("mime_type");
  return rt::coro::to_python(store_upload(client, std::move(path), read_file_argument(file), mime,
                                          record_body("UploadToFileSearchStoreConfig", cfg)),
                             "AsyncFileSearchStores.upload_to_file_search_store");
}

nb::object operations_get(nb::handle self, nb::object operation, nb::object) {
  nb::object client = nb::cast<AsyncOperations&>(self).client;
  GoogleClient& c = of(client);
  nb::object name = PyUnicode_Check(operation.ptr()) ? operation : nb::getattr(operation, "name", nb::none());
  if (name.is_none()) rt::py::raise_value_error("Operation name is empty.");
  return rt::coro::to_python(store_call(client, "GET", c.version + "/" + text_arg(name, "name"), std::nullopt,
                                        "UploadToFileSearchStoreOperation"),
                             "AsyncOperations.get");
}

// --- live sessions (BidiGenerateContent over a websocket) --------------------------------------

struct LiveRefs {
  rt::py::Immortal connect = rt::py::lookup("ravu_inference._websocket.connect");
  rt::py::Immortal wait_for = rt::py::lookup("asyncio.wait_for");
  rt::py::Immortal api_error = rt::py::lookup("ravu_inference._providers.google.APIError");
};

LiveRefs& live_refs() {
  static constinit rt::py::OnceValue<LiveRefs> r{[] { return new LiveRefs(); }};
  return *r;
}

// The websocket URL of the live service: the client's base with https made wss.
std::string live_url(const GoogleClient& c) {
  std::string base = c.api->settings().base_url;
  if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  else if (base.rfind("http://", 0) == 0) base = "ws://" + base.substr(7);
  return base + (c.vertex ? "ws/google.cloud.aiplatform." + c.version + ".LlmBidiService/BidiGenerateContent"
                          : "ws/google.ai.generativelanguage." + c.version +
                                ".GenerativeService.BidiGenerateContent");
}

// One open live session: the websocket context and its connection.
struct LiveSession {
  nb::object context, connection;
  bool closed = false;
};

// The service's message as a wire object; raises the family's error once the
// connection has closed.
Task<nb::object> live_recv(nb::object session) {
  nb::object connection = nb::cast<LiveSession&>(session).connection;
  nb::object message;
  try {
    message = co_await await_py(connection.attr("recv")());
  } catch (nb::python_error& e) {
    static constinit rt::py::Once closed{
        [] { return rt::py::lookup("websockets.exceptions.ConnectionClosed"); }};
    if (!e.matches(*closed)) throw;
    nb::object error = rt::py::error_value(e);
    nb::object frame = error.attr("rcvd");
    long code = frame.is_none() ? 1006 : nb::cast<long>(frame.attr("code"));
    std::string reason = frame.is_none() ? std::string() : rt::py::str(frame.attr("reason"));
    std::string text = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    nb::object raised = live_refs().api_error(nb::str(text.c_str()), nb::arg("code") = code,
                                              nb::arg("message") = nb::str(reason.c_str()));
    raise_error(raised);
  }
  DocRef doc = PyBytes_Check(message.ptr())
                   ? rt::json::parse(std::string_view(PyBytes_AS_STRING(message.ptr()),
                                                      static_cast<size_t>(PyBytes_GET_SIZE(message.ptr()))))
                   : rt::json::parse(nb::cast<std::string_view>(message));
  if (!doc->native() || !doc->root().is_object())
    throw std::runtime_error("The live service sent a message that is not a JSON object.");
  raise_chunk_error(doc->root());
  co_return reply(doc, doc->root());
}

Task<nb::object> live_send(nb::object session, std::string text) {
  LiveSession& s = nb::cast<LiveSession&>(session);
  co_await await_py(s.connection.attr("send")(nb::str(text.data(), text.size())));
  co_return nb::none();
}

// `receive()`: the messages up to and including the one that completes the turn.
struct LiveReceive {
  nb::object session;
  bool done = false;
};

bool turn_complete(nb::handle message) {
  nb::object content = nb::getattr(message, "server_content", nb::none());
  if (content.is_none()) return false;
  nb::object flag = nb::getattr(content, "turn_complete", nb::none());
  return flag.ptr() == Py_True;
}

Task<nb::object> receive_next(nb::object self) {
  if (nb::cast<LiveReceive&>(self).done) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw nb::python_error();
  }
  nb::object message = co_await live_recv(nb::cast<LiveReceive&>(self).session);
  if (turn_complete(message)) nb::cast<LiveReceive&>(self).done = true;
  co_return message;
}

nb::object send_realtime_input(nb::object self, nb::object text, nb::object audio, nb::object video) {
  int given = !text.is_none() + !audio.is_none() + !video.is_none();
  if (given != 1) rt::py::raise_value_error("send_realtime_input takes exactly one of text, audio or video.");
  std::string body = "{\"realtimeInput\":{";
  if (!text.is_none()) {
    body += "\"text\":" + rt::json::dumps(nb::str(rt::py::text_argument(text, "text").c_str()));
  } else {
    body += !audio.is_none() ? "\"audio\":" : "\"video\":";
    body += record_json("Blob", !audio.is_none() ? audio : video);
  }
  body += "}}";
  return rt::coro::to_python(live_send(std::move(self), std::move(body)), "AsyncSession.send_realtime_input");
}

nb::object send_tool_response(nb::object self, nb::object function_responses) {
  std::string body = "{\"toolResponse\":{\"functionResponses\":[";
  nb::object items = function_responses;
  if (!PyList_Check(items.ptr()) && !PyTuple_Check(items.ptr())) items = nb::make_tuple(items);
  bool first = true;
  for (nb::handle item : items) {
    if (!first) body += ',';
    first = false;
    body += record_json("FunctionResponse", item);
  }
  body += "]}}";
  return rt::coro::to_python(live_send(std::move(self), std::move(body)), "AsyncSession.send_tool_response");
}

Task<nb::object> live_close(nb::object session) {
  LiveSession& s = nb::cast<LiveSession&>(session);
  if (s.closed) co_return nb::none();
  s.closed = true;
  nb::object context = s.context;
  co_await await_py(context.attr("__aexit__")(nb::none(), nb::none(), nb::none()));
  co_return nb::none();
}

// `client.aio.live.connect(model=, config=)`.
struct LiveConnect {
  nb::object client, model, config, session;
};

Task<nb::object> live_enter(nb::object self) {
  LiveConnect& lc = nb::cast<LiveConnect&>(self);
  if (lc.session.is_valid()) rt::py::raise_type_error("this live session context is already open");
  nb::object client = lc.client;
  std::string setup;
  {
    GoogleClient& c = of(client);
    setup = live_setup_body(model_path(c, text_arg(lc.model, "model")), lc.config);
  }
  rt::http::Pairs auth = co_await auth_headers(client);
  GoogleClient& c = of(client);
  nb::list headers;
  rt::http::Pairs all = c.api->settings().headers;
  for (auto& [n, v] : auth) set_pair(all, std::move(n), std::move(v), true);
  for (auto& [n, v] : all)
    if (!rt::http::iequals(n, "Content-Type")) headers.append(nb::make_tuple(n, v));
  nb::object context = live_refs().connect(live_url(c), headers);
  nb::object connection = co_await await_py(context.attr("__aenter__")());
  LiveSession opened{context, connection};
  nb::object session = nb::cast(std::move(opened));
  nb::object failure;
  try {
    co_await live_send(session, std::move(setup));
    for (;;) {
      LiveReceive reader{session};
      nb::object next = nb::cast(std::move(reader)).attr("__anext__")();
      nb::object first = co_await await_py(
          live_refs().wait_for(std::move(next), nb::float_(rt::ws::kOpenTimeout)));
      if (!nb::getattr(first, "setup_complete", nb::none()).is_none()) break;
    }
  } catch (nb::python_error& e) {
    failure = rt::py::error_value(e);
  }
  if (failure.is_valid()) {
    co_await live_close(session);
    raise_error(failure);
  }
  nb::cast<LiveConnect&>(self).session = session;
  co_return session;
}

Task<nb::object> live_exit(nb::object self) {
  nb::object session = nb::cast<LiveConnect&>(self).session;
  if (session.is_valid()) co_await live_close(session);
  co_return nb::bool_(false);
}

struct AsyncLive : View {};

Task<nb::object> aclose(nb::object client) {
  GoogleClient& c = nb::cast<GoogleClient&>(client);
  if (c.api) c.api->close();
  co_return nb::none();
}

template <class R>
nb::object view(nb::handle client) {
  return nb::cast(R{{nb::borrow(client)}});
}

}  // namespace

Task<nb::object> model_call(nb::object client, std::string verb, nb::handle model, std::string body) {
  GoogleClient& c = of(client);
  std::string path = c.version + "/" + model_path(c, text_arg(model, "model")) + ":" + verb;
  co_return co_await json_call(std::move(client), "POST", std::move(path), std::move(body));
}

bool is_vertex(nb::handle client) { return of(client).vertex; }

nb::object models_client(nb::handle models) { return nb::cast<AsyncModels&>(models).client; }

void raise_chunk_error(Element chunk) {
  auto error = chunk["error"];
  if (error.error() || !error.value_unsafe().is_object()) return;
  Element e = error.value_unsafe();
  long code = 500;
  if (auto c = e["code"]; !c.error() && c.value_unsafe().is_int64()) code = c.value_unsafe().get_int64().value_unsafe();
  static constinit rt::py::Once make{
      [] { return rt::py::lookup("ravu_inference._providers.google._error_for_status"); }};
  nb::dict body;
  body["error"] = rt::json::to_python(e);
  raise_error(make(code, body, nb::none(), nb::none()));
}

EventStream* chunk_events(nb::handle stream) {
  if (!nb::inst_check(stream) || !nb::isinstance<ChunkStream>(stream)) return nullptr;
  return nb::cast<ChunkStream&>(stream).events();
}

void init_client() {
  nb::module_ m = rt::py::define_module(kModule, "Our client of Google Gen AI (the Gemini API and Vertex AI).");
  init_types();
  m.attr("types") = nb::module_::import_(kTypesModule);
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
  nb::class_<AsyncFiles>(m, "AsyncFiles", "`client.aio.files`.")
      .def("upload", &files_upload, nb::kw_only(), nb::arg("file"), none("config"),
           "Uploads bytes, a byte stream or a file path with the resumable protocol.")
      .def("get", &files_get, nb::kw_only(), nb::arg("name"), none("config"), "The file's record.")
      .def("delete", &files_delete, nb::kw_only(), nb::arg("name"), none("config"), "Deletes the file.")
      .def("list", &files_list, nb::kw_only(), none("config"), "A pager of the stored files.");
  nb::class_<Pager>(m, "AsyncPager", "A listing: len() and iteration give its current page; async for walks all.")
      .def("__len__", [](const Pager& p) { return nb::len(p.page); })
      .def("__iter__", [](const Pager& p) { return nb::iter(p.page); })
      .def("__getitem__", [](const Pager& p, nb::handle i) { return nb::object(p.page.attr("__getitem__")(i)); })
      .def_prop_ro("page", [](const Pager& p) { return p.page; })
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](nb::object self) { return rt::coro::to_python(pager_next(std::move(self)), "AsyncPager.__anext__"); });
  nb::class_<AsyncBatches>(m, "AsyncBatches", "`client.aio.batches`.")
      .def("create", &batches_create, nb::kw_only(), nb::arg("model"), nb::arg("src"), none("config"),
           "POST :batchGenerateContent with inline requests; the new BatchJob.")
      .def("get", &batches_get, nb::kw_only(), nb::arg("name"), none("config"), "The BatchJob.")
      .def("list", &batches_list, nb::kw_only(), none("config"), "A pager of the batch jobs.")
      .def("cancel", &batches_cancel, nb::kw_only(), nb::arg("name"), none("config"), "Cancels the job.");
  nb::class_<AsyncFileSearchStores>(m, "AsyncFileSearchStores", "`client.aio.file_search_stores`.")
      .def("create", &stores_create, nb::kw_only(), none("config"), "The new FileSearchStore.")
      .def("get", &stores_get, nb::kw_only(), nb::arg("name"), none("config"), "The FileSearchStore.")
      .def("list", &stores_list, nb::kw_only(), none("config"), "A pager of the stores.")
      .def("delete", &stores_delete, nb::kw_only(), nb::arg("name"), none("config"), "Deletes the store.")
      .def("upload_to_file_search_store", &stores_upload, nb::kw_only(), nb::arg("file_search_store_name"),
           nb::arg("file"), none("config"), "Uploads bytes into the store; the ingestion operation.");
  nb::class_<AsyncOperations>(m, "AsyncOperations", "`client.aio.operations`.")
      .def("get", &operations_get, nb::arg("operation"), nb::kw_only(), none("config"),
           "The operation's current state.");
  nb::class_<LiveSession>(m, "AsyncSession", "An open live session.")
      .def("send_realtime_input", &send_realtime_input, nb::kw_only(), none("text"), none("audio"),
           none("video"), "Sends one realtime input: exactly one of text, audio or video.")
      .def("send_tool_response", &send_tool_response, nb::kw_only(), nb::arg("function_responses"),
           "Sends the results of function calls in one tool response.")
      .def("receive", [](nb::object self) { return nb::cast(LiveReceive{std::move(self)}); },
           "The server's messages up to and including the one that completes the turn.")
      .def("close", [](nb::object self) {
        return rt::coro::to_python(live_close(std::move(self)), "AsyncSession.close");
      });
  nb::class_<LiveReceive>(m, "_LiveReceive", "The server's messages of one turn.")
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__anext__", [](nb::object self) {
        return rt::coro::to_python(receive_next(std::move(self)), "AsyncSession.receive.__anext__");
      });
  nb::class_<LiveConnect>(m, "_LiveConnect", "The context of one live session.")
      .def("__aenter__", [](nb::object self) {
        return rt::coro::to_python(live_enter(std::move(self)), "AsyncLive.connect.__aenter__");
      })
      .def("__aexit__", [](nb::object self, nb::args) {
        return rt::coro::to_python(live_exit(std::move(self)), "AsyncLive.connect.__aexit__");
      });
  nb::class_<AsyncLive>(m, "AsyncLive", "`client.aio.live`.")
      .def("connect", [](const AsyncLive& v, nb::object model, nb::object config) {
        of(v.client);
        if (!config.is_none()) as_record("LiveConnectConfig", config);  // unknown fields raise here
        return nb::cast(LiveConnect{v.client, model, config, nb::object()});
      }, nb::kw_only(), nb::arg("model"), none("config"),
           "An asynchronous context yielding an open live session (BidiGenerateContent).");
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
        GoogleClient& c = nb::cast<GoogleClient&>(self);
        return std::string("<Client ") + (c.vertex ? "vertexai" : "gemini") + ">";
      });
}

}  // namespace inference::providers::google
