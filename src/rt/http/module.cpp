// The Python surface of the transport: a private module with the clients, the
// response and body iterators, and the exception classes.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "rt/http/awaitable.h"
#include "rt/http/loop_driver.h"
#include "rt/http/stream.h"
#include "rt/py/gc.h"
#include "rt/py/module_tree.h"
#include "rt/py/refusal.h"

namespace rt::http {
namespace {

// The table is sized from TooLarge, so TooLarge has to stay the enumerator with the highest value:
// a kind placed after it would index past the end of the array.
constexpr int kKinds = static_cast<int>(ErrorKind::TooLarge) + 1;
// Indexed by the numeric value of an ErrorKind. define_errors fills it and error_class reads it,
// so define_module has to run before an exception of the transport is made.
rt::py::Immortal error_classes[kKinds];
rt::py::Immortal status_error;
rt::py::Immortal settings;  // the module, whose attributes hold the pool settings

// Reads a pool setting from the module at the time of the call, so a value assigned from Python
// counts from the next request on. A bool is turned into 0 and refused, since True is an int to
// Python and would otherwise pass as 1; any other type takes the same way to the error.
long setting(const char* name) {
  nb::object v = nb::steal(PyObject_GetAttrString(settings.ptr(), name));
  if (!v.is_valid()) throw nb::python_error();
  long n = PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()) ? PyLong_AsLong(v.ptr()) : 0;
  // PyLong_AsLong returns -1 both for the number -1 and for a failure such as an int too large for
  // a long. A pending Python error tells them apart; a plain -1 goes on to the range check.
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (n < 1) rt::py::raise_value_error(std::string(name) + " must be a positive integer");
  return n;
}

// Creates the exception classes in `m`, as httpx names them.
void define_errors(nb::module_& m, std::string_view dotted) {
  // Makes one class, publishes it as an attribute of the module and returns it, so that it can
  // serve as the base of later ones. Python derives `__module__` from the dotted name:
  // "a.b.ReadError" gives the module "a.b".
  auto make = [&](const char* name, nb::handle base, const char* doc) {
    std::string full = std::string(dotted) + "." + name;
    nb::object cls = nb::steal(
        PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr));
    if (!cls.is_valid()) throw nb::python_error();
    m.attr(name) = cls;
    return cls;
  };
  // Ties a kind to the class raised for it. HTTPError, TimeoutException and NetworkError get no
  // kind: they are there to be caught, while TransportError and ConnectError are both a base and a
  // class of their own kind.
  auto set = [](ErrorKind k, nb::handle cls) { error_classes[static_cast<int>(k)] = cls; };
  // Bases come before the classes derived from them, as each call of `make` needs its base as a
  // finished object.
  nb::object http = make("HTTPError", PyExc_Exception, "Base of every error of the HTTP transport.");
  nb::object transport = make("TransportError", http, "The exchange with the server failed.");
  nb::object timeout = make("TimeoutException", transport, "A timeout expired.");
  set(ErrorKind::Transport, transport);
  set(ErrorKind::ConnectTimeout, make("ConnectTimeout", timeout, "Connecting took too long."));
  set(ErrorKind::ReadTimeout, make("ReadTimeout", timeout, "The server sent nothing for too long."));
  set(ErrorKind::WriteTimeout, make("WriteTimeout", timeout, "Sending the request took too long."));
  set(ErrorKind::PoolTimeout, make("PoolTimeout", timeout, "No connection became free in time."));
  // Failures of name resolution, TLS and the peer policy sit below ConnectError, so catching that
  // one covers them all. ProxyError and RemoteProtocolError hang directly below TransportError and
  // are not caught as a NetworkError.
  nb::object network = make("NetworkError", transport, "The connection failed.");
  nb::object connect = make("ConnectError", network, "No connection could be made.");
  set(ErrorKind::Connect, connect);
  set(ErrorKind::NameResolution,
      make("NameResolutionError", connect, "The host name did not resolve."));
  set(ErrorKind::TLS, make("TLSError", connect, "The TLS handshake or certificate check failed."));
  set(ErrorKind::ForbiddenAddress,
      make("ForbiddenAddressError", connect,
           "The address a connection reached is not allowed by the client's peer policy."));
  set(ErrorKind::Read, make("ReadError", network, "Receiving from the server failed."));
  set(ErrorKind::Write, make("WriteError", network, "Sending to the server failed."));
  set(ErrorKind::RemoteProtocol,
      make("RemoteProtocolError", transport, "The server broke the HTTP protocol."));
  set(ErrorKind::Proxy, make("ProxyError", transport, "The proxy failed."));
  set(ErrorKind::TooLarge,
      make("ResponseTooLargeError", transport,
           "The server sent a line, an event or a body larger than the client's own limit: "
           "`client_refusal` says which, `limit` is that limit in bytes."));
  // A child of HTTPError and not of TransportError: the exchange itself worked and an answer
  // arrived, so code that retries on TransportError does not catch an error status.
  status_error = make("HTTPStatusError", http,
                      "The response has an error status (4xx or 5xx); see `response`.");
}

// Form and query values as httpx writes them.
std::string to_text(nb::handle v, const char* what) {
  if (nb::isinstance<nb::str>(v)) return nb::cast<std::string>(v);
  // Tested before int, because bool is a subclass of int in Python: further down, True would be
  // written as a number's text instead of "true".
  if (nb::isinstance<nb::bool_>(v)) return nb::cast<bool>(v) ? "true" : "false";
  // None keeps its name with an empty value; the pair is not left out.
  if (v.is_none()) return "";
  if (nb::isinstance<nb::int_>(v) || nb::isinstance<nb::float_>(v)) return rt::py::str(v);
  // Bytes have to be valid UTF-8 here; others make `decode` raise, and that Python error reaches
  // the caller.
  if (nb::isinstance<nb::bytes>(v)) return nb::cast<std::string>(nb::str(v.attr("decode")("utf-8")));
  rt::py::raise_type_error(std::string("Invalid ") + what + " value of type " +
                           nb::cast<std::string>(nb::str(v.type().attr("__name__"))));
}

// Copies a text as UTF-8, or the content of an object with the buffer protocol (bytes, bytearray,
// a contiguous memoryview), into a string of its own. Numbers and None are refused, unlike in
// to_text.
std::string to_bytes(nb::handle v, const char* what) {
  if (nb::isinstance<nb::str>(v)) return nb::cast<std::string>(v);
  Py_buffer view;
  if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_SIMPLE) != 0) {
    // Python's own error is dropped first, so that the one raised next names the argument the
    // caller got wrong.
    PyErr_Clear();
    rt::py::raise_type_error(std::string(what) + " must be bytes or str");
  }
  // The copy is made while the view is held. A bytearray cannot be resized until its view is
  // released, and after that the request no longer depends on the caller's buffer.
  std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

// Name/value pairs from a mapping or an iterable of pairs. Header values are texts or
// bytes; query and form values are converted as httpx does, and a list repeats the name.
Pairs to_pairs(nb::handle h, const char* what, bool header) {
  Pairs out;
  if (h.is_none()) return out;
  // Anything with an `items` method counts as a mapping; the rest is iterated as it is. An
  // iterable of pairs can therefore give the same name twice, which a dict cannot.
  nb::object items = nb::hasattr(h, "items") ? h.attr("items")() : nb::borrow(h);
  for (nb::handle item : items) {
    nb::sequence pair = nb::borrow<nb::sequence>(item);
    if (nb::len(pair) != 2) rt::py::raise_type_error(std::string(what) + " must hold (name, value) pairs");
    std::string name = to_text(pair[0], what);
    nb::object value = pair[1];
    // A header value has to be text or bytes, so a number or a list is refused here, and a
    // repeated header is given as separate pairs. For the others {"a": [1, 2]} becomes a=1 and
    // a=2, with `name` copied for each; an empty list adds nothing.
    if (header)
      out.emplace_back(std::move(name), to_bytes(value, "A header value"));
    else if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value))
      for (nb::handle v : value) out.emplace_back(name, to_text(v, what));
    else
      out.emplace_back(std::move(name), to_text(value, what));
  }
  return out;
}

// Turns one value of `files` into a part. A value that is not a tuple is the content itself and
// keeps the initial values of the other fields; a tuple replaces the file name and, with a third
// item, the content type.
FilePart to_file(std::string field, nb::handle v) {
  FilePart f{std::move(field), "upload", "", "", ""};
  nb::object content = nb::borrow(v);
  if (nb::isinstance<nb::tuple>(v)) {
    nb::tuple t = nb::borrow<nb::tuple>(v);
    if (nb::len(t) < 2 || nb::len(t) > 3)
      rt::py::raise_type_error("A file part is (filename, content) or (filename, content, type)");
    // None as the file name gives an empty name; it does not fall back to the initial value.
    f.filename = t[0].is_none() ? "" : nb::cast<std::string>(t[0]);
    content = t[1];
    if (nb::len(t) == 3 && !t[2].is_none()) f.content_type = nb::cast<std::string>(t[2]);
  }
  static constinit rt::py::Once path_like{[] { return rt::py::lookup("os.PathLike"); }};
  // A path object is only noted as a path here, and nothing is opened. An object with `read` is
  // read to its end at once, from its current position, so the whole content is in memory before
  // the request is sent. A str is taken as the content, not as a path.
  if (nb::isinstance(content, *path_like))
    f.path = nb::cast<std::string>(rt::py::import("os").attr("fsdecode")(content));
  else if (nb::hasattr(content, "read"))
    f.data = to_bytes(content.attr("read")(), "A file's content");
  else
    f.data = to_bytes(content, "A file's content");
  return f;
}

// Reads an optional duration: None becomes an empty optional, so that "not given" stays distinct
// from a number.
std::optional<double> seconds(nb::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  double s = nb::cast<double>(v);
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, and so is NaN <=
  // 0, which would let it through. Zero is refused and does not mean "no timeout".
  if (!(s > 0)) rt::py::raise_value_error(std::string(name) + " must be a positive number of seconds");
  return s;
}

// Builds the request of both clients, with the bodies, pairs and numbers converted into C++ values
// here. The work needs the GIL and has to be over before a blocking send lets go of it. Bad
// arguments raise from here, before anything is sent.
Request make_request(const std::string& method, const std::string& url, nb::handle headers,
                     nb::handle params, nb::handle content, nb::handle json_text, nb::handle data,
                     nb::handle files, nb::handle timeout, nb::handle connect_timeout,
                     nb::handle read_timeout, nb::handle follow_redirects, bool stream) {
  Request r;
  r.method = method;
  r.url = url;
  r.headers = to_pairs(headers, "headers", true);
  r.params = to_pairs(params, "params", false);
  // Counts the kinds of body given. `data` and `files` make one form together, so both count as 1,
  // while `content` with `data` gives 2 and is refused. What counts is being None, not being
  // empty: content=b"" is a body.
  int bodies = !content.is_none() + !json_text.is_none() + (!data.is_none() || !files.is_none());
  if (bodies > 1)
    rt::py::raise_value_error("Give only one of content, json_text and data (with files)");
  if (!content.is_none()) r.body = to_bytes(content, "content");
  if (!json_text.is_none()) {
    // The text is taken as JSON already serialized: it is neither parsed nor checked, only
    // labelled with its content type.
    r.body = nb::cast<std::string>(nb::str(json_text));
    r.content_type = "application/json";
  }
  r.form = to_pairs(data, "data", false);
  if (!files.is_none()) {
    // As in to_pairs, a mapping or an iterable of pairs; the latter allows several files under one
    // field name.
    nb::object items = nb::hasattr(files, "items") ? files.attr("items")() : nb::borrow(files);
    for (nb::handle item : items) {
      nb::sequence pair = nb::borrow<nb::sequence>(item);
      r.files.push_back(to_file(nb::cast<std::string>(pair[0]), pair[1]));
    }
    // An empty collection counted as a body above, so it is refused here instead of passing
    // silently for a request without files.
    if (r.files.empty()) rt::py::raise_value_error("files must not be empty");
  }
  r.timeout = seconds(timeout, "timeout");
  r.connect_timeout = seconds(connect_timeout, "connect_timeout");
  r.read_timeout = seconds(read_timeout, "read_timeout");
  // None leaves the request's own field untouched, which keeps "not given" apart from an explicit
  // False.
  if (!follow_redirects.is_none()) r.follow_redirects = nb::cast<bool>(follow_redirects);
  r.stream = stream;
  return r;
}

Options make_options(nb::handle timeout, nb::handle connect_timeout, nb::handle read_timeout,
                     bool follow_redirects, bool verify, bool http2, bool public_only,
                     nb::handle allowed_peers, nb::handle base_url, nb::handle headers) {
  // The values go in by position, so their order has to follow the fields of Options. Several
  // neighbours share a type, and a swap among them would still compile.
  Options o{seconds(timeout, "timeout"), seconds(connect_timeout, "connect_timeout"),
            seconds(read_timeout, "read_timeout"), follow_redirects, verify, http2, nullptr};
  if (!base_url.is_none()) o.base_url = rt::py::str(base_url);  // a text or a URL object
  o.headers = to_pairs(headers, "headers", true);
  // Without `public_only` the peers pointer stays null and `allowed_peers` is not looked at: the
  // list makes exceptions to the policy and does not set one up by itself.
  if (public_only) {
    auto policy = std::make_shared<PeerPolicy>();
    policy->public_only = true;
    if (!allowed_peers.is_none())
      for (nb::handle peer : allowed_peers) policy->allowed.push_back(nb::cast<std::string>(peer));
    o.peers = std::move(policy);
  }
  return o;
}

// An awaitable of `value`, which may be made before a loop runs.
FutureCoroutine done_future(nb::handle value) {
  // The value is kept with a function that makes the future later, because a future belongs to a
  // loop and get_running_loop raises when none runs. The future is given its result at once, so
  // awaiting it waits for no further work.
  return FutureCoroutine(nb::borrow(value), [](nb::handle value) {
    static constinit rt::py::Once get_running_loop{
        [] { return rt::py::lookup("asyncio.get_running_loop"); }};
    nb::object f = get_running_loop().attr("create_future")();
    f.attr("set_result")(value);
    return f;
  });
}

// Header texts are UTF-8 when they can be, Latin-1 (every byte a character) otherwise.
nb::str header_text(std::string_view s) {
  // A null error mode means strict: a byte sequence that is not UTF-8 fails instead of being
  // replaced. The Latin-1 decoding then accepts whatever bytes there are; a lone E9 becomes "é".
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (!u) {
    // The failed attempt left a Python exception set, which has to go before a value is returned
    // as a success.
    PyErr_Clear();
    u = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  }
  return nb::steal<nb::str>(u);
}

nb::list header_texts(const std::vector<std::string>& values) {
  nb::list out;
  for (const auto& v : values) out.append(header_text(v));
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which is
  // what bytes above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives the distinct names in the order of their first appearance: Set-Cookie, Date, set-cookie
// becomes set-cookie, date. Each name is compared with those already kept, which is quadratic but
// keeps the order without a second container.
std::vector<std::string> header_keys(const Headers& h) {
  std::vector<std::string> keys;
  for (const auto& [n, v] : h.items()) {
    std::string k = lower(std::string(n));
    bool seen = false;
    for (const auto& x : keys) seen = seen || x == k;
    if (!seen) keys.push_back(std::move(k));
  }
  return keys;
}

// Decodes the body with the charset of the content type, UTF-8 when none is named. Nothing is
// cached here, so each access to `text` decodes again; a caller that needs it repeatedly should
// keep the result.
nb::object response_text(const Response& r) {
  nb::bytes body = r.content();
  std::string charset = "utf-8";
  if (auto type = r.headers().find("content-type")) {
    std::string t = lower(std::string(*type));
    // The 8 skipped below is the length of "charset=". From `text/html; charset="iso-8859-1"; x=1`
    // the first cut leaves `"iso-8859-1"; x=1`, the next one, at the semicolon or a space,
    // `"iso-8859-1"`, and the last takes off the quotes. With no separator find_first_of gives
    // npos and the rest is kept whole.
    if (size_t at = t.find("charset="); at != std::string::npos) {
      charset = t.substr(at + 8);
      charset = charset.substr(0, charset.find_first_of("; "));
      if (charset.size() > 1 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
    }
  }
  // With "replace", undecodable bytes become U+FFFD, so a damaged body still gives a text and not
  // an exception.
  PyObject* s = PyUnicode_Decode(body.c_str(), static_cast<Py_ssize_t>(body.size()),
                                 charset.c_str(), "replace");
  if (!s) {  // an unknown charset
    // The error of the failed lookup is cleared and the body read as UTF-8: a charset name that
    // Python does not know should not make the text unreadable.
    PyErr_Clear();
    s = PyUnicode_DecodeUTF8(body.c_str(), static_cast<Py_ssize_t>(body.size()), "replace");
  }
  return nb::steal(s);
}

void bind_headers(nb::module_& m) {
  using namespace nb::literals;
  // Iteration, `keys`, `len` and the repr go through header_keys and see each name once, whereas
  // `items` keeps the repeats. With two Set-Cookie lines and one Date, `len` is 2 and `items` has
  // three pairs.
  nb::class_<Headers>(m, "Headers", "Response headers: names without regard to case, repeats kept.")
      .def("get", [](const Headers& h, std::string_view name, nb::object dflt) -> nb::object {
             if (auto v = h.get(name)) return header_text(*v);
             return dflt;
           }, "name"_a, "default"_a = nb::none(),
           nb::sig("def get(self, name: str, default: str | None = None) -> str | None"),
           "The value of `name` (repeats joined by \", \"), or `default`.")
      .def("get_list", [](const Headers& h, std::string_view name) {
             return header_texts(h.get_list(name));
           }, "name"_a, nb::sig("def get_list(self, name: str) -> list[str]"),
           "Every value of `name`, in order.")
      .def("items", [](const Headers& h) {
             nb::list out;
             for (const auto& [n, v] : h.items()) out.append(nb::make_tuple(header_text(n), header_text(v)));
             return out;
           }, nb::sig("def items(self) -> list[tuple[str, str]]"),
           "(name, value) pairs in the order received, repeats kept.")
      .def("keys", [](const Headers& h) { return header_texts(header_keys(h)); },
           nb::sig("def keys(self) -> list[str]"),
           "The distinct names, lower-cased.")
      .def("__getitem__", [](const Headers& h, std::string_view name) {
             auto v = h.get(name);
             // A missing name raises KeyError here, where `get` returns the default. The name is
             // copied into a string because a string_view need not end in a null character, which
             // c_str() guarantees.
             if (!v) throw nb::key_error(std::string(name).c_str());
             return header_text(*v);
           })
      .def("__contains__", [](const Headers& h, std::string_view name) { return h.find(name).has_value(); })
      .def("__iter__", [](const Headers& h) { return nb::iter(header_texts(header_keys(h))); },
           nb::sig("def __iter__(self) -> Iterator[str]"))
      .def("__len__", [](const Headers& h) { return header_keys(h).size(); })
      .def("__repr__", [](const Headers& h) {
        // Values may carry cookies or tokens: only names are shown.
        return "Headers(" + rt::py::repr(header_texts(header_keys(h))) + ")";
      });
}

void bind_event(nb::module_& m) {
  nb::class_<Event>(m, "ServerSentEvent", "One event of a server-sent event stream.")
      .def_prop_ro("event", [](const Event& e) { return e.event; },
                   nb::sig("def event(self) -> str"))
      .def_prop_ro("data", [](const Event& e) { return e.data; }, nb::sig("def data(self) -> str"))
      .def_prop_ro("id", [](const Event& e) { return e.id; }, nb::sig("def id(self) -> str"))
      .def_prop_ro("retry", [](const Event& e) { return e.retry; },
                   nb::sig("def retry(self) -> int | None"))
      .def("__eq__", [](const Event& a, const Event& b) {
        // The fields are Python objects and are compared by Python's own equality; two events are
        // equal when all four fields are.
        return a.event.equal(b.event) && a.data.equal(b.data) && a.id.equal(b.id) &&
               a.retry.equal(b.retry);
      })
      .def("__repr__", [](const Event& e) {
        // Unlike the repr of Headers, this one shows the values, the data included, so logging an
        // event logs its content.
        return "ServerSentEvent(event=" + rt::py::repr(e.event) + ", data=" + rt::py::repr(e.data) +
               ", id=" + rt::py::repr(e.id) + ", retry=" + rt::py::repr(e.retry) + ")";
      });
}

void bind_body_iterator(nb::module_& m) {
  // The type takes part in Python's garbage collection through these slots, so that a cycle
  // running through an iterator can be found and freed. `__anext__` hands over the Python object
  // as well as the C++ one behind it.
  nb::class_<BodyIterator>(m, "BodyIterator", "Asynchronous iterator over a response body.",
                           nb::type_slots(rt::py::gc_slots<BodyIterator>))
      .def("__aiter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __aiter__(self) -> Self"))
      .def("__anext__", [](nb::handle self) { return nb::cast<BodyIterator&>(self).anext(self); });
}

void bind_response(nb::module_& m) {
  // `headers` is returned by reference into the response, and reference_internal keeps the
  // response alive for as long as that Headers object is in use. `text` and `reason_phrase` are
  // made anew on each access.
  nb::class_<Response>(m, "Response", "An HTTP response; a streamed one reads its body on demand.")
      .def_prop_ro("status_code", &Response::status_code)
      .def_prop_ro("reason_phrase",
                   [](const Response& r) { return header_text(r.reason_phrase()); },
                   nb::sig("def reason_phrase(self) -> str"))
      .def_prop_ro("headers", &Response::headers, nb::rv_policy::reference_internal)
      .def_prop_ro("url", &Response::url)
      .def_prop_ro("http_version", &Response::http_version)
      .def_prop_ro("is_stream", &Response::is_stream)
      .def_prop_ro("content", &Response::content)
      .def_prop_ro("text", &response_text, nb::sig("def text(self) -> str"))
      .def("aiter_bytes", [](nb::handle self) { return iterate(self, BodyIterator::Mode::Bytes); },
           nb::sig("def aiter_bytes(self) -> BodyIterator"),
           "The body as chunks of bytes, read as fast as they are consumed.")
      .def("aiter_lines", [](nb::handle self) { return iterate(self, BodyIterator::Mode::Lines); },
           nb::sig("def aiter_lines(self) -> BodyIterator"),
           "The body as lines of text (LF, CRLF or CR ends), without their line ends.")
      .def("aiter_sse", [](nb::handle self) { return iterate(self, BodyIterator::Mode::Events); },
           nb::sig("def aiter_sse(self) -> BodyIterator"),
           "The body as server-sent events.")
      .def("aread", [](nb::handle self) {
             // Reading the whole body is a single step of an iterator in mode All, so it takes the
             // same path as the streaming methods.
             nb::object it = iterate(self, BodyIterator::Mode::All);
             return FutureCoroutine(nb::cast<BodyIterator&>(it).anext(it, true));
           }, "Reads the rest of the body; a future of bytes.")
      .def("aclose", [](Response& r) {
             // The transfer is closed during the call itself. The awaitable only fits the
             // asynchronous interface, so forgetting to await it does not leave the transfer
             // running.
             r.close();
             return done_future(nb::none());
           }, "Stops the transfer if it is still running.")
      .def("raise_for_status", [](nb::handle self) {
             // Works on the Python object, not on a Response&, so that the very same object can be
             // returned and the call chained.
             Response::raise_for_status(self);
             return nb::borrow(self);
           }, nb::sig("def raise_for_status(self) -> Self"),
           "Raises HTTPStatusError for a 4xx or 5xx status; returns the response otherwise.")
      .def("__repr__", [](const Response& r) {
        // Gives "<Response [404 Not Found]>", or "<Response [404]>" when there is no reason
        // phrase, as with HTTP/2, which does not send one.
        return "<Response [" + std::to_string(r.status_code()) +
               (r.reason_phrase().empty() ? "" : " " + r.reason_phrase()) + "]>";
      });
}

// The keyword arguments of `request`, the same for both clients.
template <class Class, class Fn>
void def_request(Class& cls, Fn&& fn, const char* doc) {
  using namespace nb::literals;
  // These names are matched by position with the parameters of the function passed in, so both
  // clients' lambdas have to keep this order. Most of them are plain handles, and a swapped pair
  // would compile and mix up the arguments. The None defaults let make_request tell a missing
  // argument from an empty one.
  cls.def("request", std::forward<Fn>(fn), "method"_a, "url"_a, nb::kw_only(), "headers"_a = nb::none(),
          "params"_a = nb::none(), "content"_a = nb::none(), "json_text"_a = nb::none(),
          "data"_a = nb::none(), "files"_a = nb::none(), "timeout"_a = nb::none(),
          "connect_timeout"_a = nb::none(), "read_timeout"_a = nb::none(),
          "follow_redirects"_a = nb::none(), "stream"_a = false, doc);
}

// `__init__` of both clients. `public_only` refuses connections to addresses that are
// not public hosts, except the "ip:port" peers in `allowed_peers`.
template <class Class>
void def_init(Class& cls) {
  using namespace nb::literals;
  using T = typename Class::Type;
  cls.def("__init__",
          [](T* self, nb::handle timeout, nb::handle connect_timeout, nb::handle read_timeout,
             bool follow_redirects, bool verify, bool http2, bool public_only,
             nb::handle allowed_peers, nb::handle base_url, nb::handle headers) {
            // nanobind supplies the storage and `__init__` constructs the client in it. The
            // options are built first, so an invalid argument raises before the constructor has
            // begun.
            new (self) T(make_options(timeout, connect_timeout, read_timeout, follow_redirects,
                                      verify, http2, public_only, allowed_peers, base_url,
                                      headers));
          },
          "timeout"_a = nb::none(), "connect_timeout"_a = nb::none(),
          "read_timeout"_a = nb::none(), "follow_redirects"_a = false, "verify"_a = true,
          "http2"_a = true, "public_only"_a = false, "allowed_peers"_a = nb::none(),
          "base_url"_a = nb::none(), "headers"_a = nb::none());
}

void bind_async_client(nb::module_& m) {
  auto async_client = nb::class_<AsyncClient>(
      m, "AsyncClient", "HTTP client on the running event loop; owns its connections.",
      nb::type_slots(rt::py::gc_slots<AsyncClient>));
  def_init(async_client);
  def_request(async_client,
              [](nb::handle self, const std::string& method, const std::string& url, nb::handle headers,
                 nb::handle params, nb::handle content, nb::handle json_text, nb::handle data,
                 nb::handle files, nb::handle timeout, nb::handle connect_timeout,
                 nb::handle read_timeout, nb::handle follow_redirects, bool stream) {
                AsyncClient& c = nb::cast<AsyncClient&>(self);
                // Built before looking for a loop, so that invalid arguments raise at the call in
                // both cases below, not later at the await.
                Request r = make_request(method, url, headers, params, content, json_text, data,
                                         files, timeout, connect_timeout, read_timeout,
                                         follow_redirects, stream);
                static constinit rt::py::Once running_loop{
                    [] { return rt::py::lookup("asyncio._get_running_loop"); }};
                // This asyncio function returns None when no loop runs, where get_running_loop
                // would raise; the two cases can be told apart without catching an exception.
                nb::object loop = running_loop();
                if (!loop.is_none()) return FutureCoroutine(c.send(std::move(r), loop));
                // Not on a loop yet (asyncio.run(client.request(...))): start when awaited,
                // refused at once when closed.
                check_open(c.closed());
                // Held by a shared pointer, so copying the function below does not copy the
                // request and its body. The request is moved out when sent, so the function can
                // serve for one start only.
                auto pending = std::make_shared<Request>(std::move(r));
                // The client is passed as the coroutine's own object and handed back at the start,
                // which keeps it alive until then. The lambda holds no reference to it, neither a
                // raw one that could dangle nor a hidden Python one.
                return FutureCoroutine(nb::borrow(self), [pending](nb::handle client) {
                  return nb::cast<AsyncClient&>(client).send(std::move(*pending));
                });
              },
              "Sends a request; await the result for the Response (at its headers when `stream`).");
  async_client
      .def("aclose", [](AsyncClient& c) {
        // Closing happens in the call, before the result is awaited; `__aexit__` does the same.
        c.close();
        return done_future(nb::none());
      }, "Stops every transfer and releases the connections.")
      .def_prop_ro("is_closed", &AsyncClient::closed)
      .def("__aenter__", [](nb::handle self) { return done_future(self); })
      .def("__aexit__", [](AsyncClient& c, nb::args) {
        // The exception details are ignored, and the awaited None is falsy, so an exception raised
        // in the `async with` block goes on to the caller.
        c.close();
        return done_future(nb::none());
      });
}

void bind_client(nb::module_& m) {
  auto client = nb::class_<Client>(m, "Client", "Blocking HTTP client; waits with the GIL released.");
  def_init(client);
  def_request(client,
              [](Client& c, const std::string& method, const std::string& url, nb::handle headers,
                 nb::handle params, nb::handle content, nb::handle json_text, nb::handle data,
                 nb::handle files, nb::handle timeout, nb::handle connect_timeout,
                 nb::handle read_timeout, nb::handle follow_redirects, bool stream) {
                // The keyword exists because both clients share one signature; True is refused
                // before the request is built.
                if (stream) rt::py::raise_value_error("The blocking client reads whole bodies only");
                return c.send(make_request(method, url, headers, params, content, json_text, data,
                                           files, timeout, connect_timeout, read_timeout,
                                           follow_redirects, false));
              },
              "Sends a request and returns the Response once its body is read.");
  client.def("close", &Client::close, "Releases the connections.")
      .def_prop_ro("is_closed", &Client::closed)
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
           nb::sig("def __enter__(self) -> Self"))
      .def("__exit__", [](Client& c, nb::args) { c.close(); });
}

}  // namespace

// Gives a borrowed handle; the table keeps the class alive.
nb::handle error_class(ErrorKind kind) { return *error_classes[static_cast<int>(kind)]; }
nb::handle status_error_class() { return *status_error; }
// Raises when a setting is invalid and needs the GIL to read them. LoopDriver::add calls it before
// it registers the transfer, so a bad value fails that request and leaves nothing in flight.
PoolSettings pool_settings() {
  return {setting("MAX_IDLE_CONNECTIONS"), setting("IDLE_CONNECTION_TIMEOUT")};
}
// Calls the class to make the exception object without raising it, so that it can also be set on a
// future.
nb::object make_exception(ErrorKind kind, const std::string& message) {
  return error_class(kind)(message);
}

// The context is added to the message only. The mark on the exception gets the bare reason and the
// limit, so code that inspects them does not have to take the message apart.
nb::object make_refusal(const rt::base::TooLarge& refusal, std::string_view context) {
  nb::object error = make_exception(ErrorKind::TooLarge, refusal.what() + std::string(context));
  rt::py::mark_refusal(error, refusal.what(), refusal.limit);
  return error;
}

nb::module_ define_module(std::string_view dotted) {
  // Comes first, as libcurl has to be set up before its other functions are used; no client can
  // exist before this function has bound the classes.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nb::module_ m = rt::py::define_module(dotted, "HTTP transport on the caller's event loop.");
  define_errors(m, dotted);
  // Settable: connections kept per loop (or blocking client) once their transfers end,
  // and the whole seconds after which an idle one is closed.
  m.attr("MAX_IDLE_CONNECTIONS") = 100;
  m.attr("IDLE_CONNECTION_TIMEOUT") = 30;
  // The libcurl these transfers run on: the one linked into the module.
  m.attr("LIBCURL_VERSION") = curl_version_info(CURLVERSION_NOW)->version;
  // Has to be in place before the first request, because pool_settings reads the two attributes
  // from here. Keeping the module and not the numbers is what makes them settable at run time.
  settings = m;
  FutureCoroutine::bind(m);
  bind_headers(m);
  bind_event(m);
  bind_body_iterator(m);
  bind_response(m);
  bind_async_client(m);
  bind_client(m);
  return m;
}

}  // namespace rt::http
