#include "inference/_providers/api_client.h"

#include <exception>

#include "rt/json/document.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers {
namespace {

bool write_other(nb::handle v, std::string& out, const rt::json::DumpOptions& options) {
  if (rt::json::WireValue* w = rt::json::as_wire(v)) {
    if (w->native())
      rt::json::append(out, w->element());
    else
      out += rt::json::dumps(w->python(), options);
    return true;
  }
  static rt::py::Immortal base_model = rt::py::lookup("pydantic.BaseModel");
  if (nb::isinstance(v, *base_model)) {
    out += rt::json::dumps(v.attr("model_dump")(nb::arg("mode") = "json", nb::arg("exclude_unset") = true),
                           options);
    return true;
  }
  return false;
}

// Request bodies as httpx writes `json=`: compact, UTF-8, no NaN.
const rt::json::DumpOptions kBody{",", ":", false, rt::json::DumpOptions::NonFinite::Refuse,
                                  &write_other};

std::optional<double> seconds(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  if ((!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) || PyBool_Check(v.ptr()))
    rt::py::raise_type_error("timeout must be a number of seconds or None, not " +
                             std::string(Py_TYPE(v.ptr())->tp_name));
  double s = nb::cast<double>(v);
  if (!(s > 0)) rt::py::raise_value_error("timeout must be a positive number of seconds or None");
  return s;
}

std::string url_join(const std::string& base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base + std::string(path);
}

// The error body as the error classes read it: parsed JSON, else the text, else None.
nb::object error_body(std::string_view body) {
  if (body.empty()) return nb::none();
  try {
    return rt::json::loads(body);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return nb::steal(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace"));
}

nb::object maybe(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

}  // namespace

Timeout timeout_argument(nb::handle value) {
  if (!value.is_none() && nb::hasattr(value, "read") && nb::hasattr(value, "connect"))
    return {seconds(value.attr("connect")), seconds(value.attr("read"))};  // an httpx.Timeout
  std::optional<double> s = seconds(value);
  return {s, s};
}

void set_pair(rt::http::Pairs& pairs, std::string name, std::string value, bool headers) {
  for (auto& [n, v] : pairs) {
    if (headers ? rt::http::iequals(n, name) : n == name) {
      v = std::move(value);
      return;
    }
  }
  pairs.emplace_back(std::move(name), std::move(value));
}

rt::http::Pairs text_pairs(nb::handle mapping, const char* what) {
  rt::http::Pairs out;
  if (mapping.is_none()) return out;
  if (!PyDict_Check(mapping.ptr()) && !nb::hasattr(mapping, "items"))
    rt::py::raise_type_error(std::string(what) + " must be a mapping, not " + Py_TYPE(mapping.ptr())->tp_name);
  for (nb::handle item : mapping.attr("items")()) {
    nb::handle k = item[0], v = item[1];
    if (!PyUnicode_Check(k.ptr())) rt::py::raise_type_error(std::string(what) + " names must be texts");
    std::string value;
    if (PyUnicode_Check(v.ptr()))
      value = nb::cast<std::string>(v);
    else if (PyBool_Check(v.ptr()))
      value = v.ptr() == Py_True ? "true" : "false";
    else if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()))
      value = rt::py::str(v);
    else
      rt::py::raise_type_error(std::string(what) + " values must be texts, not " + Py_TYPE(v.ptr())->tp_name);
    out.emplace_back(nb::cast<std::string>(k), std::move(value));
  }
  return out;
}

CallOptions take_call_options(nb::dict& kwargs) {
  CallOptions o;
  auto take = [&](const char* key) -> nb::object {
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), key);
    if (!v) return nb::object();
    nb::object value = nb::borrow(v);
    PyDict_DelItemString(kwargs.ptr(), key);
    return value;
  };
  if (nb::object v = take("extra_headers"); v.is_valid()) o.extra_headers = text_pairs(v, "extra_headers");
  if (nb::object v = take("extra_query"); v.is_valid()) o.extra_query = text_pairs(v, "extra_query");
  if (nb::object v = take("extra_body"); v.is_valid() && !v.is_none()) {
    if (!PyDict_Check(v.ptr())) rt::py::raise_type_error("extra_body must be a dict");
    o.extra_body = v;
  }
  if (nb::object v = take("timeout"); v.is_valid()) o.timeout = timeout_argument(v);
  return o;
}

std::string request_body(nb::handle fields, nb::handle extra_body) {
  if (!extra_body.is_valid() || extra_body.is_none() || PyDict_GET_SIZE(extra_body.ptr()) == 0)
    return rt::json::dumps(fields, kBody);
  nb::object merged = nb::steal(PyDict_Copy(fields.ptr()));
  if (!merged.is_valid() || PyDict_Update(merged.ptr(), extra_body.ptr()) != 0) throw nb::python_error();
  return rt::json::dumps(merged, kBody);
}

ApiClient::ApiClient(ClientSettings settings) : s_(std::move(settings)) {}

ApiClient::~ApiClient() { close(); }

void ApiClient::close() {
  closed_ = true;
  if (transport_) transport_->close();
}

rt::coro::Task<nb::object> ApiClient::send(std::string method, std::string path, std::string body,
                                           CallOptions options, bool stream, Framing framing,
                                           ReplyHead* head) {
  if (closed_) throw std::runtime_error("Cannot send a request, as the client has been closed.");
  rt::http::Request r;
  r.method = std::move(method);
  r.url = url_join(s_.base_url, path);
  r.headers = s_.headers;
  for (auto& [n, v] : options.extra_headers) set_pair(r.headers, std::move(n), std::move(v), true);
  r.params = s_.query;
  for (auto& [n, v] : options.extra_query) set_pair(r.params, std::move(n), std::move(v), false);
  r.body = std::move(body);
  r.content_type = "application/json";
  Timeout t = options.timeout.value_or(s_.timeout);
  r.connect_timeout = t.connect;
  r.read_timeout = t.read;
  r.stream = stream;
  if (s_.http_client.is_valid() && !s_.http_client.is_none())
    co_return co_await send_python(std::move(r), stream, framing, head);
  co_return co_await send_native(std::move(r), stream, framing, head);
}

rt::coro::Task<nb::object> ApiClient::send_native(rt::http::Request r, bool stream, Framing framing,
                                                  ReplyHead* head) {
  if (!transport_) transport_ = std::make_unique<rt::http::AsyncClient>();
  nb::object response = co_await rt::coro::await_py(transport_->send(std::move(r)));
  rt::http::Response& reply = nb::cast<rt::http::Response&>(response);
  long status = reply.status_code();
  if (status >= 400) {
    if (reply.is_stream()) co_await rt::coro::await_py(response.attr("aread")());
    raise_status(status, reply.body(), response.attr("headers"), response);
  }
  if (stream) co_return make_stream(EventStream(response, framing));
  if (head) *head = {status, response.attr("headers")};
  co_return rt::json::wire_value(rt::json::parse(reply.body()));
}

rt::coro::Task<nb::object> ApiClient::send_python(rt::http::Request r, bool stream, Framing framing,
                                                  ReplyHead* head) {
  nb::handle client = s_.http_client;
  nb::dict headers;
  for (const auto& [n, v] : r.headers) headers[nb::str(n.data(), n.size())] = nb::str(v.data(), v.size());
  headers["Content-Type"] = r.content_type;
  nb::list params;
  for (const auto& [n, v] : r.params) params.append(nb::make_tuple(n, v));
  nb::object request = client.attr("build_request")(
      r.method, r.url, nb::arg("headers") = headers, nb::arg("params") = params,
      nb::arg("content") = nb::bytes(r.body->data(), r.body->size()),
      nb::arg("timeout") = nb::make_tuple(maybe(r.connect_timeout), maybe(r.read_timeout),
                                          maybe(r.read_timeout), maybe(r.read_timeout)));
  nb::object response = co_await rt::coro::await_py(client.attr("send")(request, nb::arg("stream") = true));
  long status = nb::cast<long>(response.attr("status_code"));
  if (stream && status < 400) co_return make_stream(EventStream::over_python(response, framing));
  std::exception_ptr failed;
  try {
    co_await rt::coro::await_py(response.attr("aread")());
  } catch (...) {
    failed = std::current_exception();
  }
  co_await rt::coro::await_py(response.attr("aclose")());
  if (failed) std::rethrow_exception(failed);
  nb::bytes content = nb::cast<nb::bytes>(response.attr("content"));
  std::string_view body(content.c_str(), content.size());
  if (status >= 400) raise_status(status, body, response.attr("headers"), response);
  if (head) *head = {status, response.attr("headers")};
  co_return rt::json::wire_value(rt::json::parse(body));
}

void ApiClient::raise_status(long status, std::string_view body, nb::handle headers, nb::handle response) {
  nb::object make = rt::py::lookup(s_.errors_module + "._error_for_status");
  raise_error(make(status, error_body(body), headers, response));
}

}  // namespace inference::providers
