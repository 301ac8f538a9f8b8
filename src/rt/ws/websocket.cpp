#include "rt/ws/websocket.h"

#include <exception>
#include <optional>
#include <string>

#include "rt/base/ascii.h"
#include "rt/base/descriptors.h"
#include "rt/base/lines.h"
#include "rt/base/trust_store.h"
#include "rt/coro/task.h"
#include "rt/py/module_tree.h"
#include "rt/py/object.h"
#include "rt/py/refusal.h"

namespace rt::ws {
namespace {

using rt::coro::await_py;
using rt::coro::Task;

// Header names whose values never reach a log record.
bool secret_header(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  auto n = nb::cast<std::string_view>(name);
  for (std::string_view secret : {"authorization", "api-key", "x-api-key", "proxy-authorization", "x-goog-api-key"})
    if (rt::base::iequals(n, secret)) return true;
  return false;
}

// A logging filter: websockets logs each handshake header as ("> %s: %s", name, value).
bool mask_record(nb::handle record) {
  nb::object args = record.attr("args");
  if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 2 &&
      secret_header(PyTuple_GET_ITEM(args.ptr(), 0)))
    record.attr("args") = nb::make_tuple(nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0)), "***");
  return true;
}

nb::object masking_logger(const std::string& module) {
  static constinit rt::py::Once get_logger{[] { return rt::py::lookup("logging.getLogger"); }};
  static constinit rt::py::Once mask{
      [] { return nb::cpp_function(&mask_record, nb::arg("record")); }};
  // One filter object, so adding it again to the same logger is a no-op.
  nb::object logger = get_logger(module);
  logger.attr("addFilter")(*mask);
  return logger;
}

// The TLS settings of a wss:// connection whose trust store (rt/base/trust_store.h) is not
// the system's; none (websockets then makes its own, from the system's) otherwise.
nb::object tls_context(const nb::object& url) {
  if (!nb::cast<std::string_view>(url).starts_with("wss://")) return nb::none();
  rt::base::TrustStore trust = rt::base::trust_store();
  if (trust.system()) return nb::none();
  static constinit rt::py::Once ssl_error{[] { return rt::py::lookup("ssl.SSLError"); }};
  static constinit rt::py::Once create{[] { return rt::py::lookup("ssl.create_default_context"); }};
  if (!trust.problem.empty()) rt::py::raise_instance(ssl_error(trust.problem));
  auto path = [](const std::string& p) {
    return p.empty() ? nb::none() : nb::object(nb::str(p.c_str(), p.size()));
  };
  return create(nb::arg("cafile") = path(trust.file), nb::arg("capath") = path(trust.dir));
}

struct Connect {
  nb::object url, headers, connection;
  std::string module;
  long max_size = kMaxMessage;
};

// No descriptor left for the connection's socket: the process's own limit, marked as the
// client's (rt/py/refusal.h), not taken for the network's failure.
void mark_exhausted(nb::handle error) {
  try {
    nb::object number = nb::getattr(error, "errno", nb::none());
    if (!PyLong_Check(number.ptr())) return;
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
    if (overflow || n < 0 || n > 4095) return;
    std::optional<std::string> exhausted = rt::base::descriptors_exhausted(static_cast<int>(n));
    if (exhausted) rt::py::mark_exhaustion(error, "Could not open the realtime connection: " + *exhausted);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("marking a websocket error as out of file descriptors");  // it goes on as it is
  }
}

Task<nb::object> enter(nb::object self) {
  Connect& c = nb::cast<Connect&>(self);
  if (c.connection.is_valid()) rt::py::raise_type_error("this websocket context is already open");
  nb::object connect;
  try {
    connect = rt::py::lookup("websockets.asyncio.client.connect");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    PyErr_SetString(PyExc_ImportError,
                    "The `websockets` package is required for realtime sessions; install it with "
                    "`pip install websockets`.");
    throw nb::python_error();
  }
  nb::dict kwargs;
  if (!c.headers.is_none()) kwargs["additional_headers"] = c.headers;
  kwargs["proxy"] = true;  // from the environment, honouring no_proxy
  if (nb::object tls = tls_context(c.url); !tls.is_none()) kwargs["ssl"] = tls;
  kwargs["max_size"] = c.max_size;
  kwargs["ping_interval"] = kPingInterval;
  kwargs["ping_timeout"] = kPingTimeout;
  kwargs["open_timeout"] = kOpenTimeout;
  kwargs["close_timeout"] = kCloseTimeout;
  kwargs["logger"] = masking_logger(c.module);
  PyObject* opening = PyObject_Call(connect.ptr(), nb::make_tuple(c.url).ptr(), kwargs.ptr());
  if (!opening) throw nb::python_error();
  nb::object connection;
  try {
    connection = co_await await_py(nb::steal(opening));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) mark_exhausted(e.value());
    throw;
  }
  nb::cast<Connect&>(self).connection = connection;
  co_return connection;
}

// A connection that our side closed with 1009 (a received message over `max_size`) ends
// in ConnectionClosedError; marked as the client's own refusal (rt/py/refusal.h), it is
// not taken for the provider's failure. The error may come inside exception groups (the
// session's task group).
bool mark_within(nb::handle error, long max_size, int depth) {
  static constinit rt::py::Once closed_error{
      [] { return rt::py::lookup("websockets.exceptions.ConnectionClosedError"); }};
  if (depth > 4 || !PyExceptionInstance_Check(error.ptr())) return false;
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_BaseExceptionGroup)) {
    bool marked = false;
    for (nb::handle e : error.attr("exceptions")) marked = mark_within(e, max_size, depth + 1) || marked;
    return marked;
  }
  if (!PyErr_GivenExceptionMatches(error.ptr(), closed_error.get().ptr())) return false;
  nb::object sent = nb::getattr(error, "sent", nb::none());
  if (sent.is_none() || !nb::getattr(sent, "code", nb::none()).equal(nb::int_(1009))) return false;
  // Sent first (or alone): it was our refusal, not an echo of the peer's close.
  if (nb::getattr(error, "rcvd_then_sent", nb::none()).is(Py_True)) return false;
  rt::py::mark_refusal(
      error, rt::base::limit_text("A message of the realtime connection", static_cast<size_t>(max_size)),
      static_cast<size_t>(max_size));
  return true;
}

Task<nb::object> leave(nb::object self, nb::object error) {
  if (error.is_valid() && !error.is_none()) {
    try {
      mark_oversized(error, nb::cast<Connect&>(self).max_size);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("marking a websocket error refused over the size limit");  // the error goes on as it is
    }
  }
  nb::object connection = nb::cast<Connect&>(self).connection;
  if (connection.is_valid()) {
    nb::cast<Connect&>(self).connection = nb::object();
    co_await await_py(connection.attr("close")());
  }
  co_return nb::bool_(false);
}

}  // namespace

bool mark_oversized(nb::handle error, long max_size) { return mark_within(error, max_size, 0); }

nb::module_ define_module(std::string_view dotted) {
  nb::module_ m = rt::py::define_module(dotted, "Websocket connections of the realtime sessions.");
  std::string module(dotted);
  const std::string q = module + ".connect.";
  nb::class_<Connect>(m, "connect",
                      "connect(url, headers=None, max_size=MAX_MESSAGE_SIZE): an asynchronous "
                      "context over the `websockets` client, yielding its connection and closing "
                      "it on every way out; `max_size` bounds one received message, in bytes.")
      .def("__init__", [module](Connect* self, nb::object url, nb::object headers, nb::object max_size) {
             if (!PyUnicode_Check(url.ptr())) rt::py::raise_type_error("url must be a text");
             std::string u = nb::cast<std::string>(url);
             if (u.rfind("ws://", 0) != 0 && u.rfind("wss://", 0) != 0)
               rt::py::raise_value_error("A websocket URL starts with ws:// or wss://.");
             if (!headers.is_none() && !rt::py::is_mapping(headers) && !PyList_Check(headers.ptr()))
               rt::py::raise_type_error("headers must be a mapping or a list of (name, value) pairs");
             if (!PyLong_Check(max_size.ptr()) || PyBool_Check(max_size.ptr()))
               rt::py::raise_type_error("max_size must be an int");
             long limit = PyLong_AsLong(max_size.ptr());
             if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
             if (limit <= 0) rt::py::raise_value_error("max_size must be a positive number of bytes.");
             new (self) Connect{url, headers, nb::object(), module, limit};
           }, nb::arg("url"), nb::arg("headers").none() = nb::none(), nb::kw_only(),
           nb::arg("max_size") = kMaxMessage)
      .def("__aenter__", rt::coro::async_fn(q + "__aenter__", enter))
      .def("__aexit__", [q](nb::object self, nb::args args) {
        nb::object error = nb::len(args) >= 2 ? nb::object(args[1]) : nb::none();
        return rt::coro::to_python(leave(std::move(self), std::move(error)), q + "__aexit__");
      })
      .def("__repr__", [](const Connect& c) {
        // The URL may carry a key in its query: only scheme, host and path are shown.
        std::string u = nb::cast<std::string>(c.url);
        return "<connect " + rt::py::quoted(u.substr(0, u.find('?'))) + ">";
      });
  m.attr("MAX_MESSAGE_SIZE") = kMaxMessage;
  return m;
}

}  // namespace rt::ws
