// ravu_inference.schema.credentials: a long-lived OAuth grant that hands out access
// tokens, refreshed with the refresh-token grant when they are about to expire.
#include <cmath>
#include <memory>
#include <string>

#include "inference/modules.h"
#include "rt/base/url.h"
#include "rt/coro/lock.h"
#include "rt/coro/task.h"
#include "rt/http/client.h"
#include "rt/http/errors.h"
#include "rt/py/annotate.h"
#include "rt/py/module_tree.h"
#include "rt/records/record_builder.h"

namespace inference::schema {
namespace {

// Hands out an OAuth access token and fetches a new one when the stored one is missing or close to
// expiry. get_access_token takes the object's lock, asks is_expiring, and if needed awaits
// refresh_access_token, which posts the grant and gives the reply to store_token. The token and
// its expiry live in private attributes, through which these steps pass their results. Failures to
// refresh that are found in the reply surface as ValueError with the underlying error as cause.
// Copies keep the token but get a lock of their own.
constexpr const char* kModule = "ravu_inference.schema.credentials";
constexpr const char* kTokenUrl = "https://oauth2.googleapis.com/token";
// In seconds. is_expiring reads this constant, so assigning to EXPIRES_IN_BUFFER on the module has
// no effect on it.
constexpr int kExpiresInBuffer = 300;
// The most characters of an error body quoted in a failure message.
constexpr Py_ssize_t kMaxQuotedBody = 1000;

using rt::coro::Task;

struct State {
  rt::py::Immortal module, new_lock, time_module, json_loads, base_copy, base_deepcopy;
};

State& state() {
  static State s;
  return s;
}

// Wall-clock seconds, with the function looked up on the time module at each call, so a replaced
// time.time is picked up.
double now() { return nb::cast<double>(state().time_module.attr("time")()); }

// Returns the unmasked value, which callers here put only into the request form and never into a
// message.
std::string secret(nb::handle self, const char* field) {
  return nb::cast<std::string>(self.attr(field).attr("get_secret_value")());
}

// An expiry that was never set counts as expiring. With an expiry of 10000, the answer is still
// false at 9700 and true at 9701. A token that lives less than 300 seconds is therefore refreshed
// on every request for it.
bool is_expiring(nb::handle self) {
  nb::object expires_at = rt::records::private_get(self, "_expires_at");
  if (!expires_at.is_valid() || expires_at.is_none()) return true;
  return now() + kExpiresInBuffer > nb::cast<double>(expires_at);
}

Task<nb::object> get_access_token(nb::object self) {
  // Taken before the token is read and held until the coroutine ends. Callers that arrive during a
  // refresh wait here, then find the new token and send no request of their own.
  auto held = co_await rt::coro::acquire(rt::records::private_get(self, "_refresh_lock"));
  nb::object token = rt::records::private_get(self, "_access_token");
  bool refresh = !token.is_valid() || token.is_none();
  if (!refresh) {
    // Called through the object so that an override counts; its result may be any Python value,
    // and testing its truth can itself raise.
    int expiring = PyObject_IsTrue(self.attr("_is_expiring")().ptr());
    if (expiring < 0) throw nb::python_error();
    refresh = expiring == 1;
  }
  if (refresh)
    co_await rt::coro::await_py(self.attr("_refresh_access_token")());
  // Read again because the refresh stores its result and returns None.
  token = rt::records::private_get(self, "_access_token");
  co_return token.is_valid() ? token : nb::none();
}

// Builds texts such as "Client error 401 Unauthorized"; an empty reason leaves just the kind and
// the code.
std::string status_text(long code, const std::string& reason) {
  std::string kind = code < 200   ? "Informational response "
                     : code < 300 ? "Response "
                     : code < 400 ? "Redirect response "
                     : code < 500 ? "Client error "
                                  : "Server error ";
  std::string out = kind + std::to_string(code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

// The endpoint's error body for a failure message: decoded, stripped, cut short.
std::string quoted_body(const std::string& body) {
  // Invalid UTF-8 is replaced and does not raise, so a garbled body cannot hide the failure being
  // reported.
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()),
                                                   "replace"));
  if (!text.is_valid()) throw nb::python_error();
  text = text.attr("strip")();
  if (PyUnicode_GetLength(text.ptr()) == 0) return "No response body";
  // Counted in characters, so the cut never splits one. A body of 1000 is quoted whole, while 1001
  // gives the first 1000 and three dots.
  if (PyUnicode_GetLength(text.ptr()) > kMaxQuotedBody) {
    text = nb::steal(PyUnicode_Substring(text.ptr(), 0, kMaxQuotedBody));
    if (!text.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(text) + "...";
  }
  return nb::cast<std::string>(text);
}

[[noreturn]] void fail(const std::string& reason, nb::handle cause) {
  rt::py::raise_from(PyExc_ValueError, "Failed to refresh access token: " + reason, cause);
}

// Creates the exception without raising it, to serve as the cause, so callers need to catch only
// ValueError.
[[noreturn]] void fail_with(PyObject* kind, nb::handle detail) {
  nb::object cause = nb::handle(kind)(detail);
  fail(rt::py::str(cause), cause);
}

// The new token and the time it expires, both checked before either is stored.
void store_token(nb::handle self, const std::string& body) {
  nb::object data;
  try {
    data = state().json_loads(nb::bytes(body.data(), body.size()));
  } catch (nb::python_error& e) {
    nb::object cause = rt::py::error_value(e);
    fail(rt::py::str(cause), cause);
  }
  if (!PyDict_Check(data.ptr()))
    fail_with(PyExc_TypeError, nb::str("the token response is not a JSON object"));
  nb::dict fields = nb::borrow<nb::dict>(data);
  for (const char* member : {"access_token", "expires_in"})
    if (!fields.contains(member)) fail_with(PyExc_KeyError, nb::str(member));
  nb::object token = fields["access_token"];
  if (!PyUnicode_Check(token.ptr()) || PyUnicode_GetLength(token.ptr()) == 0)
    fail_with(PyExc_ValueError, nb::str("'access_token' must be a non-empty text"));
  nb::object lifetime = fields["expires_in"];
  // bool is a subclass of int in Python, so without the first test a JSON true would pass as a
  // lifetime of one second.
  bool number = !PyBool_Check(lifetime.ptr()) &&
                (PyLong_Check(lifetime.ptr()) || PyFloat_Check(lifetime.ptr()));
  double seconds = number ? PyFloat_AsDouble(lifetime.ptr()) : -1;
  // The pending exception must be cleared before more Python calls are made. The value stays -1,
  // so the range check below still refuses it.
  if (seconds == -1 && PyErr_Occurred()) PyErr_Clear();  // an integer too large for a double
  // json.loads accepts NaN and Infinity. A NaN expiry would make the comparison in is_expiring
  // false forever, and the token would never be refreshed.
  if (!number || !std::isfinite(seconds) || seconds < 0)
    fail_with(PyExc_ValueError, nb::str("'expires_in' must be a finite non-negative number"));
  // Counted from the moment the reply is read: 3600 seconds at time 1000 gives 4600, and
  // is_expiring turns true just after 4300.
  double expires_at = now() + seconds;
  rt::records::private_set(self, "_access_token", token);
  rt::records::private_set(self, "_expires_at", nb::float_(expires_at));
}

// Takes no lock itself and relies on get_access_token holding it; a direct call runs without that
// protection.
Task<nb::object> refresh_access_token(nb::object self) {
  State& s = state();
  rt::http::Request request;
  request.method = "POST";
  // The address and the timeout are read from the module at each refresh, so values replaced there
  // from Python apply to the next request.
  request.url = nb::cast<std::string>(s.module.attr("GOOGLE_OAUTH_TOKEN_URL"));
  request.form = {{"client_id", secret(self, "client_id")},
                  {"client_secret", secret(self, "client_secret")},
                  {"refresh_token", secret(self, "refresh_token")},
                  {"grant_type", "refresh_token"}};
  // A silent endpoint must not hold the lock, and every waiter, forever.
  request.timeout = nb::cast<double>(s.module.attr("TOKEN_REFRESH_TIMEOUT"));
  // The form carries the client secret and the refresh token, so it is not sent on to another
  // address. A redirect reply ends in the failure branch below.
  request.follow_redirects = false;
  nb::object response;
  long code = 0;
  std::string reason, body, url;
  {
    // One client for this refresh only, closed on leaving the scope in every case.
    auto client = std::make_unique<rt::http::AsyncClient>();
    response = co_await rt::coro::await_py(client->send(std::move(request)));
    auto& r = nb::cast<rt::http::Response&>(response);
    code = r.status_code();
    reason = r.reason_phrase();
    body = r.body();
    url = r.url();
    client->close();
  }
  if (code < 200 || code >= 300) {
    // This status error is never raised on its own: it becomes the cause of the ValueError and
    // carries the response and code for callers who look there. The URL is redacted before it
    // enters the text.
    nb::object error = rt::http::status_error_class()(
        status_text(code, reason) + " for POST " + rt::base::redact_url(url));
    error.attr("response") = response;
    error.attr("status_code") = code;
    rt::py::raise_from(PyExc_ValueError,
                       "Failed to refresh access token (status " + std::to_string(code) +
                           "): " + quoted_body(body),
                       error);
  }
  store_token(self, body);
  co_return nb::none();
}

// A copy holds its own lock, unlocked, whatever the state of the original's.
nb::object with_new_lock(nb::object copy) {
  // A shallow copy would otherwise share the lock object, and refreshes of the two would wait for
  // each other.
  rt::records::private_set(copy, "_refresh_lock", state().new_lock());
  return copy;
}

nb::object copy(nb::handle self) { return with_new_lock(state().base_copy(self)); }

nb::object deepcopy(nb::handle self, nb::handle memo) {
  // The copy's lock is settled up front, so a held lock and its waiters are never copied.
  nb::dict table = memo.is_none() ? nb::dict() : nb::borrow<nb::dict>(memo);
  nb::object lock = rt::records::private_get(self, "_refresh_lock");
  nb::object fresh = state().new_lock();
  // deepcopy looks objects up in the memo by id, which in CPython is the address. With this entry
  // in place it takes the fresh lock wherever it meets the old one.
  if (lock.is_valid())
    table[nb::int_(reinterpret_cast<uintptr_t>(lock.ptr()))] = fresh;
  nb::object copy = state().base_deepcopy(self, table);
  // Set once more so that the copy has a lock even when the original had none to map.
  rt::records::private_set(copy, "_refresh_lock", fresh);
  return copy;
}

void build_credentials(nb::module_& m) {
  State& s = state();
  s.module = m;
  // asyncio is imported with the first lock, not with the package.
  s.new_lock = nb::cpp_function([] {
    static constinit rt::py::Once lock_type{[] { return rt::py::lookup("asyncio.Lock"); }};
    return lock_type();
  });
  s.time_module = rt::py::import("time");
  s.json_loads = rt::py::lookup("json.loads");
  s.base_copy = rt::py::lookup("pydantic.BaseModel.__copy__");
  s.base_deepcopy = rt::py::lookup("pydantic.BaseModel.__deepcopy__");
  m.attr("GOOGLE_OAUTH_TOKEN_URL") = kTokenUrl;
  m.attr("EXPIRES_IN_BUFFER") = kExpiresInBuffer;
  m.attr("TOKEN_REFRESH_TIMEOUT") =
      rt::py::lookup("ravu_inference.constants.INVOKER_DEFAULT_TIMEOUT");

  nb::object secret_t = rt::py::lookup("pydantic.SecretStr");
  rt::records::RecordBuilder b("OAuthCredentials", kModule);
  b.doc("OAuth 2.0 client credentials and a refresh token, which give access tokens on "
        "demand; a token is refreshed when it is close to expiry.");
  b.field("client_id", secret_t).field("client_secret", secret_t).field("refresh_token", secret_t);
  // The lock comes from a factory so that each object gets its own; one shared default would make
  // unrelated credentials wait for each other.
  b.private_attr("_access_token", nb::none())
      .private_attr("_expires_at", nb::none())
      .private_factory("_refresh_lock", s.new_lock.get());
  b.method("get_access_token", rt::coro::async_fn(b.qualname("get_access_token"), &get_access_token),
           nb::arg("self"));
  b.method("_is_expiring", &is_expiring, nb::arg("self"));
  b.method("_refresh_access_token",
           rt::coro::async_fn(b.qualname("_refresh_access_token"), &refresh_access_token),
           nb::arg("self"));
  b.method("__copy__", &copy, nb::arg("self"));
  b.method("__deepcopy__", &deepcopy, nb::arg("self"), nb::arg("memo").none() = nb::none());
  rt::py::method_types(b, "get_access_token", {{"return", "str"}});
  rt::py::method_types(b, "_refresh_access_token", {{"return", "None"}});
  b.str_as_repr();
  m.attr("OAuthCredentials") = b.build();
  rt::py::set_all(m, {"EXPIRES_IN_BUFFER", "GOOGLE_OAUTH_TOKEN_URL", "OAuthCredentials"});
}

}  // namespace

void init_credentials() {
  nb::module_ m = rt::py::define_module(kModule, "Defines the OAuth credentials schema.");
  rt::py::defer_module(m, &build_credentials);
}

}  // namespace inference::schema
