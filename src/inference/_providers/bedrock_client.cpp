// ravu_inference._providers.bedrock: our AWS Bedrock client, with the construction
// arguments and call surface of aioboto3 (`Session(...)`, `session.client(...)` as an
// asynchronous context, `client.converse(...)`) and a blocking `client(...)` of boto3's
// shape. Requests are signed with SigV4 and sent through the ApiClient every provider
// client shares; streamed replies are AWS event-stream frames decoded in C++. Failures
// raise classes named and worded as botocore's, which the Bedrock error strategy
// classifies.
#include "inference/_providers/bedrock_client.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "inference/_providers/api_call.h"
#include "inference/_providers/api_client.h"
#include "inference/_providers/bedrock_credentials.h"
#include "inference/_providers/bedrock_errors.h"
#include "inference/_providers/bedrock_replies.h"
#include "inference/_providers/client_args.h"
#include "inference/_providers/event_stream.h"
#include "inference/_providers/modules.h"
#include "rt/base/codec/base64.h"
#include "rt/base/crypto/sigv4.h"
#include "rt/base/url.h"
#include "rt/coro/loop.h"
#include "rt/http/client.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"
#include "rt/py/class_builder.h"
#include "rt/py/module_tree.h"

namespace inference::providers::bedrock {
namespace {

using rt::coro::await_py;
using rt::coro::Task;
namespace crypto = rt::base::crypto;

// The URL as it may appear in an error text: credentials and query values hidden.
std::string shown(std::string_view url) { return rt::base::redact_url(url); }

// Raises by way of raise_botocore and does not return, so callers carry on below it as if the
// input were good.
[[noreturn]] void param_error(const std::string& report) {
  raise_botocore("ParamValidationError", nb::arg("report") = report);
}

// --- operations -----------------------------------------------------------------------

enum class Service { Runtime, Control };

// Pairs a keyword argument of the call with the HTTP header that carries its value.
struct Header {
  const char* member;
  const char* name;
};

// Describes one operation as data, which prepare() and signed_request() follow. The constants
// below are also told apart by address (`&op == &kInvokeModel`), and Prepared keeps a pointer to
// one, so pass them by reference and do not copy them.
struct Operation {
  const char* name;  // as error texts name it
  const char* method;
  const char* prefix;  // path before the id
  const char* suffix;  // path after the id
  const char* id_member;
  std::span<const char* const> members;  // in botocore's service model's order
  std::initializer_list<Header> headers;       // members sent as headers
  // When set, no JSON body is written and no default Content-Type is added.
  const char* raw_body;                        // the member sent as the raw body
  bool stream;
};

// This list decides which keyword arguments are accepted, and its order shows in the text for an
// unknown one. A new request field has to be added here before a call can use it.
constexpr const char* kConverseMembers[] = {
    "modelId", "messages", "system", "inferenceConfig", "toolConfig", "guardrailConfig",
    "additionalModelRequestFields", "promptVariables", "additionalModelResponseFieldPaths",
    "requestMetadata", "performanceConfig"};
constexpr const char* kInvokeModelMembers[] = {
    "body", "contentType", "accept", "modelId", "trace", "guardrailIdentifier", "guardrailVersion",
    "performanceConfigLatency"};
constexpr const char* kInferenceProfileMembers[] = {"inferenceProfileIdentifier"};

const Operation kConverse{"Converse", "POST", "/model/", "/converse", "modelId", kConverseMembers, {}, nullptr, false};
const Operation kConverseStream{"ConverseStream", "POST", "/model/", "/converse-stream", "modelId",
                                kConverseMembers, {}, nullptr, true};
// Everything but the model id and the body travels as a header, so this operation has no JSON
// fields of its own.
const Operation kInvokeModel{
    "InvokeModel", "POST", "/model/", "/invoke", "modelId", kInvokeModelMembers,
    {{"contentType", "Content-Type"}, {"accept", "Accept"}, {"trace", "X-Amzn-Bedrock-Trace"},
     {"guardrailIdentifier", "X-Amzn-Bedrock-GuardrailIdentifier"},
     {"guardrailVersion", "X-Amzn-Bedrock-GuardrailVersion"},
     {"performanceConfigLatency", "X-Amzn-Bedrock-PerformanceConfig-Latency"}},
    "body", false};
const Operation kGetInferenceProfile{"GetInferenceProfile", "GET", "/inference-profiles/", "",
                                     "inferenceProfileIdentifier", kInferenceProfileMembers, {}, nullptr, false};

std::string joined(std::span<const char* const> names) {
  std::string out;
  for (const char* n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// JSON as botocore's rest-json serializer writes it: compact, blobs as Base64.
bool write_blob(nb::handle v, std::string& out, const rt::json::DumpOptions&) {
  // The hook returns true once it has written the value itself, and false to leave it to the
  // ordinary serializer. Base64 has no character that JSON must escape, so plain quotes around it
  // are enough: b"hi" is written as "aGk=".
  if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) {
    char* data = PyBytes_Check(v.ptr()) ? PyBytes_AS_STRING(v.ptr()) : PyByteArray_AS_STRING(v.ptr());
    Py_ssize_t size = PyBytes_Check(v.ptr()) ? PyBytes_GET_SIZE(v.ptr()) : PyByteArray_GET_SIZE(v.ptr());
    out += '"';
    out += rt::base::codec::base64_encode({data, static_cast<size_t>(size)});
    out += '"';
    return true;
  }
  // A wire object that still has its native element is written straight from it; one without falls
  // through to the ordinary path.
  if (rt::json::WireValue* w = rt::json::as_wire(v)) {
    if (w->native()) {
      rt::json::append(out, w->element());
      return true;
    }
  }
  return false;
}
// The separators carry no spaces, and NaN or an infinity is refused because JSON has no form for
// them.
const rt::json::DumpOptions kBody{",", ":", false, rt::json::DumpOptions::NonFinite::Refuse, &write_blob};

// One request, checked and written, not yet signed.
struct Prepared {
  // Points at one of the operation constants, which live as long as the program.
  const Operation* op;
  std::string path;  // percent-encoded
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Returns the text of a member that must be a str. Anything else is refused with its value and
// type in the message, before a request exists.
std::string text_member(nb::handle v, const char* name) {
  if (!PyUnicode_Check(v.ptr()))
    param_error(std::string("Invalid type for parameter ") + name + ", value: " + rt::py::repr(v) +
                ", type: " + rt::py::repr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())))) +
                ", valid types: <class 'str'>");
  return nb::cast<std::string>(v);
}

// Checks the fields and sorts each into the path, a header, the raw body or the JSON body. Unknown
// names are reported first, then a missing, mistyped or empty id, then mistyped headers or raw
// body. It only reads `kwargs`, and it sends nothing.
Prepared prepare(const Operation& op, nb::handle kwargs) {
  if (!PyDict_Check(kwargs.ptr())) rt::py::raise_type_error("the request fields must be a dict");
  std::string report;
  // All unknown names are gathered before raising, one line each, so a single failure shows every
  // misspelt argument.
  for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) {
    bool known = false;
    std::string key = nb::cast<std::string>(k);
    for (const char* m : op.members) known = known || key == m;
    if (!known) {
      if (!report.empty()) report += "\n";
      report += "Unknown parameter in input: \"" + key + "\", must be one of: " + joined(op.members);
    }
  }
  if (!report.empty()) param_error(report);
  // A borrowed reference, or null when the key is absent.
  PyObject* id = PyDict_GetItemString(kwargs.ptr(), op.id_member);
  if (!id) param_error(std::string("Missing required parameter in input: \"") + op.id_member + "\"");
  std::string id_text = text_member(id, op.id_member);
  // An empty id would leave "/model//converse", which is a different route.
  if (id_text.empty())
    param_error(std::string("Invalid length for parameter ") + op.id_member + ", value: 0, valid min length: 1");

  // The id is encoded once here; the URL and the signer both start from this same path, so they
  // cannot disagree. For Converse and an id of "m1" the path is "/model/m1/converse".
  Prepared p{&op, std::string(op.prefix) + crypto::aws_uri_encode(id_text, false) + op.suffix, {}, {}};
  nb::dict body_fields;
  for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) {
    std::string key = nb::cast<std::string>(k);
    if (key == op.id_member) continue;
    bool header = false;
    // A header member must be text. It is taken out of the body fields, so its value is sent in
    // one place only.
    for (const Header& h : op.headers) {
      if (key != h.member) continue;
      p.headers.emplace_back(h.name, text_member(v, h.member));
      header = true;
    }
    if (header) continue;
    // Bytes and bytearrays are copied as they are, and a str is sent as its UTF-8 bytes. The copy
    // means that later changes to the caller's bytearray do not reach the request.
    if (op.raw_body && key == op.raw_body) {
      if (PyBytes_Check(v.ptr()))
        p.body.assign(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr())));
      else if (PyByteArray_Check(v.ptr()))
        p.body.assign(PyByteArray_AS_STRING(v.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(v.ptr())));
      else if (PyUnicode_Check(v.ptr()))
        p.body = nb::cast<std::string>(v);
      else
        param_error("Invalid type for parameter body, value: " + rt::py::repr(v) + ", type: " +
                    rt::py::repr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())))) +
                    ", valid types: <class 'bytes'>, <class 'bytearray'>, file-like object");
      continue;
    }
    // Fields that reach this point are the JSON body, in the caller's order.
    body_fields[k] = v;
  }
  // A GET keeps an empty body, and so does a raw-body operation called without its body member.
  if (!op.raw_body && std::string_view(op.method) == "POST") p.body = rt::json::dumps(body_fields, kBody);
  return p;
}

// --- sessions ---------------------------------------------------------------------------

std::optional<std::string> optional_text(nb::handle v, const char* what) {
  // An argument left out and an explicit None mean the same: not given, so the caller may look
  // elsewhere for the value.
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  return rt::py::text_argument(v, what);
}

// --- clients --------------------------------------------------------------------------

struct Client {
  // Set from the service name at construction; client_repr() reads it.
  Service service = Service::Runtime;
  std::string region;
  std::string endpoint;   // scheme://authority, as given
  std::string base_path;  // the endpoint's path, without a trailing "/"
  std::string host;       // the Host header: the authority without a default port
  // The keys given to this client itself; ready_credentials() gets them together with the session.
  Keys keys;
  // A strong reference, so the session lives at least as long as the client that asks it for
  // credentials.
  nb::object session;  // our Session
  // Empty until limit_time() sets it.
  std::optional<double> time_limit;  // of each whole request
  // Decides whether a call returns its reply directly or a coroutine, and how close() behaves.
  bool blocking = false;
  // Sends the signed requests and checks their statuses; its settings hold the timeouts.
  std::unique_ptr<ApiClient> api;

  void close() { api->close(); }
};
// Both types add no state; they give Python two classes over the same Client, each with its own
// service's methods.
struct RuntimeClient : Client {};
struct ControlClient : Client {};

// The client behind `h`; a TypeError for anything else, or for an instance that was never
// initialised (made by __new__ alone).
Client& client_of(nb::handle h) {
  // The type test alone is not enough: an instance made by __new__ has the right type but no
  // constructed Client behind it, and reading it would be undefined.
  if (!nb::isinstance<Client>(h) || !nb::inst_ready(h))
    rt::py::raise_type_error("expected an initialised Bedrock client, not " +
                             std::string(Py_TYPE(h.ptr())->tp_name));
  return *nb::inst_ptr<Client>(h);
}

Session& session_of(const Client& c) { return nb::cast<Session&>(c.session); }

// base_path has no trailing "/" and the operation's path starts with one, so plain joining gives
// exactly one slash between them.
std::string request_url(const Client& c, const Prepared& p) { return c.endpoint + c.base_path + p.path; }

// The request as sent: the operation's headers, then the signed ones.
rt::http::Request signed_request(const Client& c, const Prepared& p, const crypto::AwsCredentials& creds) {
  // Builds the request in two steps: first what the signer must see, then the headers as sent.
  // Host, Content-Type, path and body have to be identical in both, since the service computes the
  // signature again from what it receives.
  rt::http::Request r;
  r.method = p.op->method;
  r.url = request_url(c, p);
  // The signer gets the path with the endpoint's own prefix, as it stands in the URL. The query is
  // empty because no operation here has one.
  std::string path = c.base_path + p.path;
  std::string content_type;
  // Content-Type is taken out of the operation's headers, so that it can be signed and is then
  // sent once. The copy loop further down skips it for the same reason.
  for (const auto& [n, v] : p.headers)
    if (rt::http::iequals(n, "Content-Type")) content_type = v;
  bool post = r.method == "POST";
  // Only a JSON POST gets a default. A raw body may be of any type, so InvokeModel without
  // contentType sends no such header.
  if (post && content_type.empty() && !p.op->raw_body) content_type = "application/json";
  crypto::SigV4Request s{r.method, path, "", {{"host", c.host}}, p.body};
  if (!content_type.empty()) s.headers.emplace_back("content-type", content_type);
  std::string signing_name = "bedrock";  // both services sign as "bedrock"
  // The signature carries the current time, so a request is signed just before it is sent and not
  // kept for later.
  crypto::HeaderList added = crypto::sigv4_sign(s, creds, c.region, signing_name, crypto::amz_date(std::time(nullptr)));
  r.headers.emplace_back("Host", c.host);
  for (const auto& [n, v] : p.headers)
    if (!rt::http::iequals(n, "Content-Type")) r.headers.emplace_back(n, v);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  // The signer's own headers go last, after the ones they were computed from.
  for (auto& h : added) r.headers.push_back(std::move(h));
  if (post) r.body = p.body;
  r.content_type = "";  // no Content-Type of curl's own
  // The connect and read limits come from the client's settings. The limit on the whole request is
  // set after them, so the client's value stands even when it is empty.
  c.api->apply_timeout(r);
  r.timeout = c.time_limit;
  // A streamed operation leaves the body to be read by the event stream rather than whole.
  r.stream = p.op->stream;
  return r;
}

// --- sending --------------------------------------------------------------------------

Task<crypto::AwsCredentials> credentials(nb::object self) {
  // Keys that are at hand are returned without waiting; otherwise the session's credential chain
  // is awaited. credentials_blocking() makes the same choice for blocking clients, so a change to
  // the order belongs in both.
  Client& c = client_of(self);
  if (auto ready = ready_credentials(c.keys, session_of(c))) co_return *ready;
  co_return co_await chain_credentials(c.session);
}

crypto::AwsCredentials credentials_blocking(Client& c) {
  if (auto ready = ready_credentials(c.keys, session_of(c))) return *ready;
  return chain_credentials_blocking(session_of(c));
}

// Sends `p` and returns our transport's response once its status is good; error
// statuses raise the family's ClientError naming the operation.
Task<nb::object> send(nb::object self, Prepared p) {
  // Checked before the credentials, so a closed client does not start a lookup that it cannot use.
  check_open(client_of(self).api->closed());
  // Credentials come before signing because the lookup may wait, and the signature's time should
  // be that of the sending.
  crypto::AwsCredentials creds = co_await credentials(self);
  // The coroutine's own `self` keeps the client alive across each wait.
  Client& c = client_of(self);
  std::string url = request_url(c, p);
  rt::http::Request request = signed_request(c, p, creds);
  nb::object response, failure;
  // transport_error() turns a transport failure into the botocore-style error for this URL. An
  // invalid result means it had no translation, and the original goes on unchanged. The translated
  // error is carried out of the handler and raised below.
  try {
    response = co_await c.api->request(std::move(request), p.op->name);
  } catch (nb::python_error& e) {
    failure = transport_error(e, url);
    if (!failure.is_valid()) throw;
  }
  if (failure.is_valid()) raise_error(failure);
  co_return response;
}

// The same steps as send(), in the same order, on the calling thread.
nb::object send_blocking(Client& c, Prepared p) {
  check_open(c.api->closed());
  crypto::AwsCredentials creds = credentials_blocking(c);
  std::string url = request_url(c, p);
  try {
    return c.api->request_blocking(signed_request(c, p, creds), p.op->name);
  } catch (nb::python_error& e) {
    nb::object failure = transport_error(e, url);
    if (!failure.is_valid()) throw;
    raise_error(failure);
  }
}

// --- the Python calls -------------------------------------------------------------------

void no_positional(const char* name, const nb::args& args) {
  // Operations take keyword arguments only, since their fields are matched by name in prepare().
  if (PyTuple_GET_SIZE(args.ptr()) != 0)
    rt::py::raise_type_error(std::string(name) + "() only accepts keyword arguments.");
}

// A new dict, so the fields are separate from the caller's kwargs; the values themselves are
// shared.
nb::dict fields_of(const nb::kwargs& kwargs) { return nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr())); }

Task<nb::object> run_json(nb::object self, Prepared p) {
  nb::object response = co_await send(self, p);
  // `p` was copied into send() above because its operation is still needed here; run_stream() can
  // move its own away. The flag marks the reply of GetInferenceProfile.
  co_return json_reply(response, p.op == &kGetInferenceProfile);
}

Task<nb::object> run_stream(nb::object self, Prepared p) {
  nb::object response = co_await send(std::move(self), std::move(p));
  co_return stream_reply(std::move(response));
}

Task<nb::object> run_invoke(nb::object self, Prepared p) {
  nb::object response = co_await send(self, p);
  // The flag is false for an asynchronous client; the blocking path in call() passes true.
  co_return invoke_reply(response, false);
}

// One operation called from Python: checked at once (nothing is sent on a mistake),
// then sent; a coroutine from an asynchronous client, the reply from a blocking one.
nb::object call(const Operation& op, nb::handle self, const nb::args& args, const nb::kwargs& kwargs) {
  no_positional(op.name, args);
  // Checked here rather than inside the coroutine, so a mistake raises at the call itself and not
  // at a later await.
  Prepared p = prepare(op, fields_of(kwargs));
  Client& c = client_of(self);
  check_open(c.api->closed());
  // The name that the coroutine shows in Python.
  std::string qual = std::string(kModule) + ".BaseClient." + op.name;
  if (c.blocking) {
    nb::object response = send_blocking(c, p);
    if (&op == &kInvokeModel) return invoke_reply(response, true);
    return json_reply(response, &op == &kGetInferenceProfile);
  }
  // Each coroutine takes its own reference to `self`, so the client survives even if the caller
  // drops it before awaiting.
  if (op.stream) return rt::coro::to_python(run_stream(nb::borrow(self), std::move(p)), qual);
  if (&op == &kInvokeModel) return rt::coro::to_python(run_invoke(nb::borrow(self), std::move(p)), qual);
  return rt::coro::to_python(run_json(nb::borrow(self), std::move(p)), qual);
}

// --- construction ---------------------------------------------------------------------

struct Endpoint {
  // Origin and path together make the URL, while host is what the Host header and the signature
  // use.
  std::string origin, path, host;
};

// Splits an endpoint URL into the parts that requests are built from. With scheme HTTPS, authority
// me@proxy:443 and path /aws/?x=1, the scheme becomes https, the origin keeps proxy:443, the path
// becomes /aws and the host is proxy.
Endpoint parse_endpoint(const std::string& url) {
  size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  for (char& ch : scheme)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // Without "://" the scheme is empty and refused here, so scheme_end is a real position in the
  // lines below.
  if (scheme != "http" && scheme != "https") rt::py::raise_value_error("Invalid endpoint: " + shown(url));
  size_t auth_at = scheme_end + 3;
  // The authority ends at the first of these, or at the end of the text when there is none.
  size_t path_at = url.find_first_of("/?#", auth_at);
  std::string authority = url.substr(auth_at, path_at == std::string::npos ? std::string::npos : path_at - auth_at);
  // User information is dropped up to the last "@", so an "@" inside it does not end up in the
  // host.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) rt::py::raise_value_error("Invalid endpoint: " + shown(url));
  std::string path = path_at == std::string::npos ? "" : url.substr(path_at);
  // A query or fragment is cut first and trailing slashes after it; in the other order the slash
  // in "/aws/?x=1" would stay.
  if (size_t q = path.find_first_of("?#"); q != std::string::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string host = authority;
  std::string default_port = scheme == "https" ? ":443" : ":80";
  // HTTP clients leave a default port out of Host, and the signed host must match. The size test
  // keeps the offset from going below zero and a bare ":443" from becoming an empty host. Port 443
  // under http is not the default and stays.
  if (host.size() > default_port.size() && host.compare(host.size() - default_port.size(), default_port.size(), default_port) == 0)
    host.resize(host.size() - default_port.size());
  return {scheme + "://" + authority, path, host};
}

// A DNS host label, as botocore checks a region: letters, digits and inner hyphens, at
// most 63 characters.
bool host_label(std::string_view s) {
  // Plain ASCII ranges, independent of the locale. "us-east-1" passes; "-us", "us-" and "us.east"
  // do not.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 63 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// Reads one limit from the caller's config object. No config, no such attribute and None each give
// 60 seconds.
double timeout_of(nb::handle config, const char* name) {
  if (config.is_none()) return 60;
  nb::object v = nb::getattr(config, name, nb::none());
  if (v.is_none()) return 60;
  // In Python a bool is an int, so True would pass as 1 second if it were not refused first.
  if (PyBool_Check(v.ptr()) || (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())))
    rt::py::raise_type_error(std::string(name) + " must be a number of seconds");
  double s = nb::cast<double>(v);
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  if (!(s > 0)) rt::py::raise_value_error(std::string(name) + " must be a positive number of seconds");
  return s;
}

// Binds the arguments, settles the region and then the endpoint, and builds the client around its
// own ApiClient. No credentials are looked up here; that waits for the first request. `given`
// follows the order of kNames, from 0 for service_name to 7 for aws_session_token, so the names
// and the indexes below must change together.
nb::object make_client(nb::handle session, const nb::args& args, const nb::kwargs& kwargs, bool blocking) {
  static constexpr const char* kNames[] = {"service_name",          "region_name",
                                           "endpoint_url",          "verify",
                                           "config",                "aws_access_key_id",
                                           "aws_secret_access_key", "aws_session_token"};
  // From endpoint_url on, the arguments are accepted by keyword only.
  const Names keywords[] = {Names(kNames).subspan(2)};
  rt::py::Parameters params = method_parameters("client");
  params.positional = Names(kNames).first(2);
  // Only service_name must be given; the region may still come from the environment.
  params.required_positional = 1;
  params.keyword_only = keywords;
  // Binding works on a copy, which leaves the caller's kwargs as they were.
  nb::dict named = nb::steal<nb::dict>(PyDict_Copy(kwargs.ptr()));
  std::vector<nb::object> given = rt::py::bind(params, args, named);
  // Appended after the two positional values, so endpoint_url lands at index 2.
  for (nb::object& v : rt::py::keyword_values(named, keywords[0])) given.push_back(std::move(v));
  std::string service = rt::py::text_argument(given[0], "service_name");
  if (service != "bedrock-runtime" && service != "bedrock")
    raise_botocore("UnknownServiceError", nb::arg("service_name") = service,
                   nb::arg("known_service_names") = "bedrock, bedrock-runtime");
  std::optional<std::string> region = optional_text(given[1], "region_name");
  // The argument wins, then AWS_REGION, then AWS_DEFAULT_REGION; a variable that is set but empty
  // counts as not set.
  if (!region) region = env_nonempty("AWS_REGION");
  if (!region) region = env_nonempty("AWS_DEFAULT_REGION");
  if (!region) raise_botocore("NoRegionError");
  // Checked before the default endpoint is built, because the region becomes a label of its host
  // name.
  if (!host_label(*region)) raise_botocore("InvalidRegionError", nb::arg("region_name") = *region);

  bool runtime = service == "bedrock-runtime";
  std::optional<std::string> url = optional_text(given[2], "endpoint_url");
  // The argument wins, then the service's own variable, then the general one, and last the default
  // host for the region.
  if (!url) url = env_nonempty(runtime ? "AWS_ENDPOINT_URL_BEDROCK_RUNTIME" : "AWS_ENDPOINT_URL_BEDROCK");
  if (!url) url = env_nonempty("AWS_ENDPOINT_URL");
  // Regions in China have a different domain: cn-north-1 ends in .amazonaws.com.cn, us-east-1 in
  // .amazonaws.com.
  if (!url)
    url = "https://" + std::string(runtime ? "bedrock-runtime." : "bedrock.") + *region +
          (region->rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com");
  Endpoint e = parse_endpoint(*url);

  // Stays on when `verify` is left out or None; only an explicit False turns it off.
  bool verify = true;
  if (given[3].is_valid() && !given[3].is_none()) {
    if (PyBool_Check(given[3].ptr()))
      verify = given[3].ptr() == Py_True;
    else
      rt::py::raise_value_error("verify must be True, False or None: a CA bundle path is not supported");
  }
  // Any object with connect_timeout and read_timeout attributes will do; each may be missing.
  nb::handle config = given[4].is_valid() ? given[4] : nb::handle(Py_None);

  Client c;
  c.service = runtime ? Service::Runtime : Service::Control;
  c.region = *region;
  c.endpoint = e.origin;
  c.base_path = e.path;
  c.host = e.host;
  c.keys = {optional_text(given[5], "aws_access_key_id"), optional_text(given[6], "aws_secret_access_key"),
            optional_text(given[7], "aws_session_token")};
  c.session = nb::borrow(session);
  c.blocking = blocking;
  ClientSettings s;
  // ClientSettings wants a trailing "/", which e.path has lost. The calls here send whole URLs
  // from request_url() instead.
  s.base_url = e.origin + e.path + "/";
  // Error statuses are raised with the classes that this module defines.
  s.errors_module = kModule;
  s.timeout = {timeout_of(config, "connect_timeout"), timeout_of(config, "read_timeout")};
  s.verify = verify;
  s.redirect_is_error = true;  // the service's error reply, as botocore reads a redirect
  c.api = std::make_unique<ApiClient>(std::move(s));
  // The C++ type picks the Python class. The client is moved because its unique_ptr cannot be
  // copied; the ApiClient itself stays at the same address.
  if (runtime) return nb::cast(RuntimeClient{std::move(c)}, nb::rv_policy::move);
  return nb::cast(ControlClient{std::move(c)}, nb::rv_policy::move);
}

// Gives back the same object, so `async with` binds the client itself; one that was closed cannot
// be entered again.
Task<nb::object> aenter(nb::object self) {
  check_open(client_of(self).api->closed());
  co_return self;
}

// Closing does not wait for anything; the coroutine form is there because __aexit__ and an
// asynchronous close() must be awaitable.
Task<nb::object> aclose(nb::object self) {
  client_of(self).close();
  co_return nb::none();
}

std::string client_repr(const Client& c) {
  // The endpoint goes through shown(), since a repr often ends up in logs.
  return std::string("<") + (c.service == Service::Runtime ? "BedrockRuntime" : "Bedrock") +
         " region=" + rt::py::quoted(c.region) + " endpoint=" + rt::py::quoted(shown(c.endpoint + c.base_path)) + ">";
}

}  // namespace

// The tests run from left to right: inst_check() lets any Python object be asked about, and
// client_of() is reached only for a runtime client. One that was never initialised still raises
// TypeError there.
bool is_runtime_client(nb::handle client) {
  return nb::inst_check(client) && nb::isinstance<RuntimeClient>(client) && !client_of(client).blocking;
}

// The reply's JSON, parsed where it was read; the body goes as soon as it is parsed.
std::shared_ptr<const rt::json::Document> parsed_body(nb::handle response) {
  rt::http::Response& reply = nb::cast<rt::http::Response&>(response);
  // The order matters: release_body() drops the text, so it has to be parsed first.
  auto doc = rt::json::parse_in_place(reply.body());
  reply.release_body();
  return doc;
}

// For C++ callers: the same checks and sending as the Python method, but the result is the parsed
// document and not a Python reply. `client` must be an asynchronous one, as is_runtime_client()
// tests.
Task<std::shared_ptr<const rt::json::Document>> converse(nb::object client, nb::object fields) {
  Prepared p = prepare(kConverse, fields);
  nb::object response = co_await send(client, p);
  co_return parsed_body(response);
}

Task<nb::object> converse_stream(nb::object client, nb::object fields) {
  Prepared p = prepare(kConverseStream, fields);
  nb::object response = co_await send(client, p);
  // The stream takes over the response and decodes its AWS frames as they are read, so the
  // connection stays in use after this returns.
  co_return make_stream(EventStream(std::move(response), Framing::AwsEventStream));
}

// Reads the reply as JSON, whereas the Python method hands the body on through invoke_reply().
Task<std::shared_ptr<const rt::json::Document>> invoke_model(nb::object client, nb::object fields) {
  Prepared p = prepare(kInvokeModel, fields);
  nb::object response = co_await send(client, p);
  co_return parsed_body(response);
}

// Applies to each request signed after this call, by whoever shares the client; one already sent
// keeps its old limit. Zero, negative values and NaN are refused.
void limit_time(nb::handle client, double seconds) {
  if (!(seconds > 0)) rt::py::raise_value_error("the time limit must be a positive number of seconds");
  client_of(client).time_limit = seconds;
}

}  // namespace inference::providers::bedrock

namespace inference::providers {

// Builds the Python module: first the errors and replies, then Session and the clients. BaseClient
// has to be registered before the two classes derived from it, because nanobind looks the base up
// when it binds them.
void init_bedrock_client() {
  using namespace bedrock;
  nb::module_ m = rt::py::define_module(kModule);
  define_errors(m);
  define_replies(m);
  nb::class_<Session>(m, "Session", "An AWS session: credentials for the clients made from it.")
      .def("__init__", [](Session* self, nb::handle key, nb::handle secret, nb::handle token) {
             // nanobind has already allocated the storage, so the Session is constructed in place
             // there.
             new (self) Session{{optional_text(key, "aws_access_key_id"), optional_text(secret, "aws_secret_access_key"),
                                 optional_text(token, "aws_session_token")}, {}, {}};
           }, nb::arg("aws_access_key_id").none() = nb::none(), nb::arg("aws_secret_access_key").none() = nb::none(),
           nb::arg("aws_session_token").none() = nb::none())
      .def("client", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
             // The session passes itself on, and the client keeps a reference to it.
             return make_client(self, args, kwargs, false);
           }, "A client of `service_name` (\"bedrock-runtime\" or \"bedrock\"), used as an asynchronous context.")
      .def("__repr__", [](const Session&) { return std::string("<Session>"); });

  std::string q = std::string(kModule) + ".BaseClient.";
  // No __init__ is bound, so usable instances come from make_client().
  nb::class_<Client>(m, "BaseClient", "A Bedrock client: an asynchronous context that owns its connections.")
      .def("__aenter__", rt::coro::async_fn(q + "__aenter__", aenter))
      .def("__aexit__", [q](nb::object self, nb::args) { return rt::coro::to_python(aclose(std::move(self)), q + "__aexit__"); })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](nb::handle self, nb::args) { client_of(self).close(); })
      .def("close", [q](nb::object self) -> nb::object {
             // A blocking client closes at once and returns None; an asynchronous one returns a
             // coroutine that must be awaited.
             if (client_of(self).blocking) {
               client_of(self).close();
               return nb::none();
             }
             return rt::coro::to_python(aclose(std::move(self)), q + "close");
           }, "Closes the client's connections.")
      .def_prop_ro("region_name", [](const Client& c) { return c.region; })
      .def_prop_ro("endpoint_url", [](const Client& c) { return shown(c.endpoint + c.base_path); })
      .def("__repr__", [](const Client& c) { return client_repr(c); });
  nb::class_<RuntimeClient, Client>(m, "BedrockRuntime", "A client of the Bedrock runtime service.")
      .def("converse", [](nb::handle self, nb::args a, nb::kwargs k) { return call(kConverse, self, a, k); },
           "POST /model/{modelId}/converse.")
      .def("converse_stream", [](nb::handle self, nb::args a, nb::kwargs k) { return call(kConverseStream, self, a, k); },
           "POST /model/{modelId}/converse-stream: the reply's \"stream\" yields {event type: payload}.")
      .def("invoke_model", [](nb::handle self, nb::args a, nb::kwargs k) { return call(kInvokeModel, self, a, k); },
           "POST /model/{modelId}/invoke with the raw `body`.");
  // Has only the control operation; converse and the other runtime calls are absent from this
  // class.
  nb::class_<ControlClient, Client>(m, "Bedrock", "A client of the Bedrock control service.")
      .def("get_inference_profile",
           [](nb::handle self, nb::args a, nb::kwargs k) { return call(kGetInferenceProfile, self, a, k); },
           "GET /inference-profiles/{inferenceProfileIdentifier}.");

  // Our signer on its own, for tests that compare it with botocore's.
  m.def("_sigv4", [](std::string method, std::string path, std::string query,
                     std::vector<std::pair<std::string, std::string>> headers, nb::bytes body,
                     std::string key, std::string secret, std::string token, std::string region,
                     std::string service, std::string amz_date) {
          // The size is passed along with the pointer, so a body with zero bytes in it is signed
          // whole.
          crypto::SigV4Request r{method, path, query, std::move(headers), {body.c_str(), body.size()}};
          // The date is an argument here, where requests use the clock, so the same input gives
          // the same signature every time.
          return crypto::sigv4_sign(std::move(r), {key, secret, token}, region, service, amz_date);
        }, nb::arg("method"), nb::arg("path"), nb::arg("query"), nb::arg("headers"), nb::arg("body"),
        nb::arg("access_key"), nb::arg("secret_key"), nb::arg("token"), nb::arg("region"), nb::arg("service"),
        nb::arg("amz_date"), "The headers SigV4 adds to the request described (for tests).");
  m.def("client", [](nb::args args, nb::kwargs kwargs) {
          // A fresh session without keys for each client, so credentials come from the call's own
          // arguments or from the chain, and no session is shared between calls.
          nb::object session = nb::cast(Session{});
          return make_client(session, args, kwargs, true);
        }, "A blocking client of `service_name`, as boto3.client(...) makes it.");
}

}  // namespace inference::providers
