/*
 * Sends the calls of a provider client and turns their replies into Python values. The free
 * functions check and convert what a Python caller passes (options, path segments, query values,
 * files) into plain C++ data. `ApiClient::send` merges that with the client's settings into one
 * HTTP request, `request` carries it over our transport or a Python HTTP client the user gave, and
 * `send` then reads the response as a stream, bytes or JSON. Statuses of 300 and above go through
 * `raise_status` on both ways. Transports are made at first use and belong to the client, which
 * refuses requests once closed.
 */
#include "inference/_providers/api_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "inference/_providers/provider_errors.h"
#include "inference/_providers/reply_members.h"
#include "rt/http/limits.h"
#include "rt/json/document.h"
#include "rt/json/dumps.h"
#include "rt/json/wire.h"

namespace inference::providers {

// Whole bodies of our transport are parsed where they were read.
static_assert(rt::http::kBodyPadding >= simdjson::SIMDJSON_PADDING);
namespace {

// Hands back the function, not a loop, because its callers treat a missing loop differently:
// `request` lets the error rise, while `close` clears it and goes on.
nb::handle running_loop_getter() {
  static constinit rt::py::Once get{[] { return rt::py::lookup("asyncio.get_running_loop"); }};
  return get.get();
}

// A pydantic model (a provider package's record or one of ours).
bool is_record(nb::handle v) {
  static constinit rt::py::Once base_model{[] { return rt::py::lookup("pydantic.BaseModel"); }};
  return nb::isinstance(v, *base_model);
}

// Writes the values a request body may hold beside plain Python data, and returns false for one it
// does not know. A wire value that is not native goes through its Python form with the same
// options, so the body's rules on NaN and separators hold inside it too.
bool write_other(nb::handle v, std::string& out, const rt::json::DumpOptions& options) {
  if (rt::json::WireValue* w = rt::json::as_wire(v)) {
    if (w->native())
      rt::json::append(out, w->element());
    else
      out += rt::json::dumps(w->python(), options);
    return true;
  }
  if (is_record(v)) {
    // `exclude_unset` leaves out members nobody set, so a record's defaults are not sent as if the
    // caller had chosen them.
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
  // A bool is an int to Python, so without its own test True would pass as a limit of one second.
  if ((!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) || PyBool_Check(v.ptr()))
    rt::py::raise_type_error("timeout must be a number of seconds or None, not " +
                             std::string(Py_TYPE(v.ptr())->tp_name));
  double s = nb::cast<double>(v);
  // Zero is no limit, as in the retry configuration the invokers take their timeout from.
  if (s == 0) return std::nullopt;
  // Written as a negated comparison so that NaN is refused as well: `s <= 0` is false for NaN and
  // would let it through.
  if (!(s > 0)) rt::py::raise_value_error("timeout must be a positive number of seconds, 0 or None");
  return s;
}

// Drops the slashes that lead the path and appends the rest to the base as it stands, so the base
// has to end in a slash: "base/v1/" and "/files" give "base/v1/files".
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
    // A body that is no JSON raises a ValueError and falls through to the text below; other
    // errors, such as running out of memory, go on to the caller.
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return nb::steal(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace"));
}

nb::object maybe(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// The reply of a call that answers with bytes (a file's content), as the provider
// libraries give it: `content`, `text`, `json()`, `read()` and the headers.
struct BinaryResponse {
  nb::bytes content;
  nb::object headers;
};

// The bytes are copied, so the result does not depend on the response buffer that `body` views.
nb::object binary_response(std::string_view body, nb::handle headers) {
  return nb::cast(BinaryResponse{nb::bytes(body.data(), body.size()), nb::borrow(headers)});
}

// httpx's form `data` takes a mapping: repeated names become lists.
nb::dict multi_dict(nb::handle pairs) {
  // Three pairs named "a" with values 1, 2 and 3 go from "1" to ["1", "2"] and then to ["1", "2",
  // "3"]. A list found in `out` was made here, since the values passed in are texts; a list among
  // them would be mistaken for collected repeats.
  nb::dict out;
  for (nb::handle pair : pairs) {
    nb::object name = pair[0], value = pair[1];
    if (!out.contains(name)) {
      out[name] = value;
    } else if (PyList_Check(out[name].ptr())) {
      out[name].attr("append")(value);
    } else {
      nb::list both;
      both.append(out[name]);
      both.append(value);
      out[name] = both;
    }
  }
  return out;
}

}  // namespace

// A timeout object is known by its `read` and `connect` attributes, and its other limits are not
// taken over. A plain number sets both limits, and None or 0 leaves both unlimited.
Timeout timeout_argument(nb::handle value) {
  if (!value.is_none() && nb::hasattr(value, "read") && nb::hasattr(value, "connect"))
    return {seconds(value.attr("connect")), seconds(value.attr("read"))};  // an httpx.Timeout
  std::optional<double> s = seconds(value);
  return {s, s};
}

// Replaces the value of the first pair with this name, keeping its place and the spelling of its
// name, or appends a new pair. Header names match without regard to case, query names exactly.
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
    // The bool test comes before the number test because a bool is also an int: True becomes
    // "true", where `str` would give "True". A None value is refused like other types.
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

void check_client_options(nb::handle max_retries, nb::handle http_client) {
  if (max_retries.is_valid() && !max_retries.is_none() &&
      (!PyLong_Check(max_retries.ptr()) || PyBool_Check(max_retries.ptr())))
    rt::py::raise_type_error("max_retries must be an int");
  if (http_client.is_valid() && !http_client.is_none() &&
      !(nb::hasattr(http_client, "build_request") && nb::hasattr(http_client, "send")))
    rt::py::raise_type_error(
        "http_client must be an asynchronous HTTP client with build_request() and send(), as "
        "httpx.AsyncClient has");
}

namespace {

// Does not return. The value is written back to JSON so that the error can show the reply it
// refuses.
[[noreturn]] void refuse_unreadable(nb::handle value) {
  exceptions::providers::raise_unusable_reply("The reply holds a value this client cannot read "
                                              "(a number beyond 64 bits, say)",
                                              rt::json::dumps(value));
}

}  // namespace

rt::json::Element readable_root(const rt::json::Document& doc) {
  if (!doc.native()) refuse_unreadable(doc.python());
  return doc.root();
}

rt::json::Element readable_element(const rt::json::WireValue& value) {
  if (!value.native()) refuse_unreadable(value.python());
  return value.element();
}

// Gives readers one form to work on, whatever they were handed. A wire value yields its own
// element without parsing again; a record, dict or other object is written as JSON and parsed. The
// document comes along with the element, which is a view into it and must not outlive it.
std::pair<std::shared_ptr<const rt::json::Document>, rt::json::Element> reply_element(nb::handle value) {
  rt::json::WireValue* w = rt::json::as_wire(value);
  if (w) return {w->document(), readable_element(*w)};
  nb::object plain = nb::borrow(value);
  // A list stands where a reply object belongs (a reply whose root is a list).
  if (PyList_Check(plain.ptr())) raise_wrong_type("", JsonType::Object, plain);
  // A pydantic record in JSON mode, as its values came over the wire (datetimes as text).
  if (is_record(plain))
    plain = plain.attr("model_dump")(nb::arg("mode") = "json");
  else if (nb::hasattr(plain, "model_dump"))
    plain = plain.attr("model_dump")();
  auto doc = rt::json::parse(rt::json::dumps(plain));
  return {doc, readable_root(*doc)};
}

// Removes the request options from `kwargs`, so that what remains can be sent as fields. An option
// left out stays unset, which for `timeout` differs from None: unset falls back to the client's
// limits in `apply_timeout`, while None asks for no limit.
CallOptions take_call_options(nb::dict& kwargs) {
  CallOptions o;
  auto take = [&](const char* key) -> nb::object {
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), key);
    if (!v) return nb::object();
    // Takes a reference of its own before the entry is deleted, as the dict may hold the last one.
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

// Merges at the top level, `extra_body` winning: {"a": 1, "m": {"x": 1}} with {"m": {"y": 2}}
// gives {"a": 1, "m": {"y": 2}}. The merge goes into a copy, so `fields` keeps its content; it
// must be a dict whenever there is something to merge.
std::string request_body(nb::handle fields, nb::handle extra_body) {
  if (!extra_body.is_valid() || extra_body.is_none() || PyDict_GET_SIZE(extra_body.ptr()) == 0)
    return rt::json::dumps(fields, kBody);
  nb::object merged = nb::steal(PyDict_Copy(fields.ptr()));
  if (!merged.is_valid() || PyDict_Update(merged.ptr(), extra_body.ptr()) != 0) throw nb::python_error();
  return rt::json::dumps(merged, kBody);
}

// Escapes byte by byte over the UTF-8 text: "a/b" becomes "a%2Fb" (0x2F gives digits 2 and 15) and
// "é" becomes "%C3%A9". The loop variable is unsigned because `isalnum` is undefined for negative
// values and the shift needs 0 to 255.
std::string escape_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string path_segment(nb::handle value, const char* name) {
  std::string text;
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // A text with a lone surrogate has no UTF-8 form. Python's encoding error is cleared first, so
    // that the ValueError naming the parameter takes its place.
    if (!utf8) {
      PyErr_Clear();
      rt::py::raise_value_error(std::string("Expected a text that UTF-8 can encode for `") + name +
                                "` but received " + rt::py::repr(value));
    }
    text.assign(utf8, static_cast<size_t>(size));
  } else {
    text = rt::py::str(value);
  }
  // An empty segment would address another resource: "files/{id}" would become "files/", the whole
  // collection.
  if (text.empty())
    rt::py::raise_value_error(std::string("Expected a non-empty value for `") + name +
                              "` but received " + rt::py::repr(value));
  // Escaping leaves dots alone, and URL handling resolves these two as steps in the path, so the
  // request would land on another path than the one asked for.
  if (text == "." || text == "..")
    rt::py::raise_value_error(std::string("Expected a path segment for `") + name +
                              "` but received " + rt::py::repr(value));
  return escape_segment(text);
}

std::string query_value(nb::handle v) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
  if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return rt::py::str(v);
  rt::py::raise_type_error("query values must be texts or numbers, not " +
                           std::string(Py_TYPE(v.ptr())->tp_name));
}

// Accepts bare bytes, a binary stream or a tuple of name, content and optional type. The name is
// settled first, since the content type is guessed from it when none is given. Content is read
// whole into the part, so a stream is used up afterwards.
rt::http::FilePart file_part(nb::handle file, std::string field) {
  rt::http::FilePart part;
  part.field = std::move(field);
  part.filename = "upload";
  bool typed = false;
  nb::object content = nb::borrow(file);
  if (PyTuple_Check(file.ptr())) {
    Py_ssize_t n = PyTuple_GET_SIZE(file.ptr());
    if (n < 2 || n > 4) rt::py::raise_type_error("file must be a (name, content, type) tuple");
    nb::handle name = PyTuple_GET_ITEM(file.ptr(), 0);
    if (!name.is_none()) part.filename = rt::py::str(name);
    content = nb::borrow(PyTuple_GET_ITEM(file.ptr(), 1));
    if (n >= 3) {
      nb::handle type = PyTuple_GET_ITEM(file.ptr(), 2);
      if (!type.is_none()) {
        part.content_type = rt::py::str(type);
        typed = true;
      }
    }
  } else if (nb::hasattr(file, "read")) {
    nb::object name = nb::getattr(file, "name", nb::none());
    if (PyUnicode_Check(name.ptr())) {
      std::string n = nb::cast<std::string>(name);
      // Keeps what follows the last slash: in "/tmp/a.txt" it stands at 4, so the name starts at
      // 5. Without a slash `find_last_of` gives npos, and npos + 1 wraps to 0, which keeps the
      // whole name.
      part.filename = n.substr(n.find_last_of('/') + 1);
    }
  }
  if (!typed) {
    static constinit rt::py::Once guess{[] { return rt::py::lookup("mimetypes.guess_type"); }};
    // `guess_type` returns a pair of type and encoding, of which the type is taken. The default
    // name "upload" has no extension, so unnamed content goes out as application/octet-stream.
    nb::object type = guess(part.filename)[0];
    part.content_type = type.is_none() ? "application/octet-stream" : rt::py::str(type);
  }
  // Also reached for the content inside a tuple, which may therefore be a stream. One opened in
  // text mode yields a str here and is refused below.
  if (nb::hasattr(content, "read")) content = content.attr("read")();
  if (PyBytes_Check(content.ptr())) {
    part.data.assign(PyBytes_AS_STRING(content.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(content.ptr())));
  } else if (PyByteArray_Check(content.ptr()) || PyMemoryView_Check(content.ptr())) {
    nb::bytes b = nb::steal<nb::bytes>(PyBytes_FromObject(content.ptr()));
    part.data.assign(b.c_str(), b.size());
  } else {
    rt::py::raise_type_error("file content must be bytes or a binary stream, not " +
                             std::string(Py_TYPE(content.ptr())->tp_name));
  }
  return part;
}

// The bytes are kept as received: `text` decodes them at each access, with replacement characters
// for invalid UTF-8, and `json()` parses them anew at each call.
void bind_binary_response(nb::module_& m) {
  nb::class_<BinaryResponse>(m, "BinaryResponse", "A reply that carries bytes.")
      .def_prop_ro("content", [](const BinaryResponse& r) { return r.content; })
      .def_prop_ro("headers", [](const BinaryResponse& r) { return r.headers; })
      .def_prop_ro("text", [](const BinaryResponse& r) {
        return nb::steal(PyUnicode_DecodeUTF8(r.content.c_str(), static_cast<Py_ssize_t>(r.content.size()),
                                              "replace"));
      })
      .def("read", [](const BinaryResponse& r) { return r.content; })
      .def("json", [](const BinaryResponse& r) {
        return rt::json::loads(std::string_view(r.content.c_str(), r.content.size()));
      })
      .def("__repr__", [](const BinaryResponse& r) {
        return "<BinaryResponse " + std::to_string(r.content.size()) + " bytes>";
      });
}

ApiClient::ApiClient(ClientSettings settings) : s_(std::move(settings)) {}

ApiClient::~ApiClient() {
  // The last owner may be the frame of a call that is failing, gone while its error is
  // already set: closing runs Python code, so that error is kept aside meanwhile.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  close();
  PyErr_Restore(type, value, traceback);
}

void ApiClient::close() {
  // Set before anything is closed, so that a request begun while closing runs Python code is
  // already refused by `check_open`.
  closed_ = true;
  if (transport_) transport_->close();
  if (blocking_) blocking_->close();
  if (loop_transports_.empty()) return;
  // Transfers of another thread's loop are that loop's to end: they run on, and only
  // the running loop's are stopped here.
  PyObject* running = PyObject_CallNoArgs(running_loop_getter().ptr());
  if (!running) PyErr_Clear();  // no loop runs on this thread
  nb::object current = nb::steal(running);
  // The list is emptied before its transports are closed, so code run by a close finds no
  // half-closed entry in it. A loop that is gone gives None here, which does not match the running
  // loop, and its transport is cleared.
  std::vector<LoopTransport> transports = std::exchange(loop_transports_, {});
  for (LoopTransport& t : transports) {
    if (current.is_valid() && PyWeakref_GetObject(t.loop.ptr()) == current.ptr())
      t.client->close();
    else
      t.client->clear();
  }
}

// Without `every_loop` one transport serves the client; with it, each loop gets its own, found by
// the loop's identity. Loops are held by weak references, so a client does not keep a finished
// loop alive. The returned reference belongs to the client and ends with its entry.
rt::http::AsyncClient& ApiClient::transport(nb::handle loop) {
  if (!s_.every_loop) {
    // The loop's shared transport: a client made for one call reuses the pooled connections.
    if (!transport_) transport_ = std::make_unique<rt::http::AsyncClient>(transport_options(), true);
    return *transport_;
  }
  for (LoopTransport& t : loop_transports_)
    if (PyWeakref_GetObject(t.loop.ptr()) == loop.ptr()) return *t.client;
  // A new loop: first let go of the transports of loops gone or closed. The loops are
  // asked with the list left alone, as another thread may use it while Python runs.
  std::vector<nb::object> loops;
  // Strong references keep the loops alive while `is_closed` runs, so the raw pointers in `ended`
  // stay valid and no address is reused for a new loop. A loop already gone appears as None and is
  // matched as None in the erase below.
  for (LoopTransport& t : loop_transports_) loops.push_back(nb::borrow(PyWeakref_GetObject(t.loop.ptr())));
  std::vector<PyObject*> ended;
  for (nb::object& l : loops)
    if (l.is_none() || nb::cast<bool>(l.attr("is_closed")())) ended.push_back(l.ptr());
  // Entries are moved out first and cleared after the erase, when the list is whole again, because
  // clearing may run other code.
  std::vector<LoopTransport> dropped;
  std::erase_if(loop_transports_, [&](LoopTransport& t) {
    PyObject* l = PyWeakref_GetObject(t.loop.ptr());
    if (std::find(ended.begin(), ended.end(), l) == ended.end()) return false;
    dropped.push_back(std::move(t));
    return true;
  });
  for (LoopTransport& t : dropped) t.client->clear();  // their loops run nothing any more
  loop_transports_.push_back(
      {nb::weakref(loop), std::make_unique<rt::http::AsyncClient>(transport_options(), true)});
  return *loop_transports_.back().client;
}

void check_open(bool closed) {
  if (closed) exceptions::providers::raise_client_usage(rt::http::kClosedClient);
}

// For a call whose body is JSON text already: wraps it in a `Call` and passes it on. The arguments
// are taken by value because the coroutine keeps them across its suspensions.
rt::coro::Task<nb::object> ApiClient::send(std::string method, std::string path, std::string body,
                                           CallOptions options, bool stream, Framing framing) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.json = std::move(body);
  c.reply = stream ? Reply::Stream : Reply::Json;
  c.framing = framing;
  co_return co_await send(std::move(c), std::move(options));
}

// Settings are laid down from the general to the particular: the client's headers, then the
// call's, then the caller's `extra_headers`, a later value replacing an earlier one of the same
// name. The query follows the same order.
rt::coro::Task<nb::object> ApiClient::send(Call c, CallOptions options) {
  rt::http::Request r;
  r.method = std::move(c.method);
  r.url = c.url.empty() ? url_join(s_.base_url, c.path) : std::move(c.url);
  r.headers = s_.headers;
  for (auto& [n, v] : c.headers) set_pair(r.headers, std::move(n), std::move(v), true);
  for (auto& [n, v] : options.extra_headers) set_pair(r.headers, std::move(n), std::move(v), true);
  r.params = s_.query;
  // The call's own parameters replace the client's of the same name; a name the call
  // repeats is sent repeated.
  std::erase_if(r.params, [&](const auto& p) {
    return std::any_of(c.query.begin(), c.query.end(), [&](const auto& q) { return q.first == p.first; });
  });
  for (auto& pair : c.query) r.params.push_back(std::move(pair));
  for (auto& [n, v] : options.extra_query) set_pair(r.params, std::move(n), std::move(v), false);
  // One kind of body is sent, the first present in the order JSON, raw, form. A call with none of
  // them takes the last branch with empty lists and goes out without a body.
  if (c.json) {
    r.body = std::move(c.json);
    r.content_type = "application/json";
  } else if (c.raw) {
    r.body = std::move(c.raw);
    r.content_type = std::move(c.content_type);
  } else {
    r.form = std::move(c.form);
    r.files = std::move(c.files);
    r.multipart = c.multipart;
  }
  apply_timeout(r, options.timeout);
  r.stream = c.reply == Reply::Stream;
  bool ours = native();
  nb::object response = co_await request(std::move(r));
  // A stream is handed on before the body is touched, as its events are still arriving.
  if (c.reply == Reply::Stream)
    co_return make_stream(ours ? EventStream(response, c.framing) : EventStream::over_python(response, c.framing));
  std::string_view body;
  // Holds the bytes that `body` views when a Python client answered, so it is declared outside the
  // branch to outlive it.
  nb::bytes content;
  if (ours) {
    body = nb::cast<rt::http::Response&>(response).body();
  } else {
    content = nb::cast<nb::bytes>(response.attr("content"));
    body = std::string_view(content.c_str(), content.size());
  }
  if (c.reply == Reply::Binary) co_return binary_response(body, response.attr("headers"));
  std::shared_ptr<const rt::json::Document> doc;
  if (ours) {
    // Parsed where it was read; the document holds what the reply's values need.
    rt::http::Response& reply = nb::cast<rt::http::Response&>(response);
    doc = rt::json::parse_in_place(reply.body());
    // Comes after the parse, which reads the buffer; nothing below uses `body` again.
    reply.release_body();
  } else {
    doc = rt::json::parse(body);
  }
  nb::object value = rt::json::wire_value(std::move(doc));
  if (c.reply != Reply::JsonWithHead) co_return value;
  long status = ours ? nb::cast<rt::http::Response&>(response).status_code()
                     : nb::cast<long>(response.attr("status_code"));
  co_return nb::make_tuple(value, status, response.attr("headers"));
}

// A call's timeout replaces the client's as a whole, not limit by limit: with 5 and 60 set on the
// client, a call that gives None has neither limit.
void ApiClient::apply_timeout(rt::http::Request& r, const std::optional<Timeout>& t) const {
  Timeout chosen = t.value_or(s_.timeout);
  r.connect_timeout = chosen.connect;
  r.read_timeout = chosen.read;
}

rt::http::Options ApiClient::transport_options() const {
  rt::http::Options o;
  o.verify = s_.verify;
  return o;
}

// Sends one request and returns the response once its status is known to be below 300; otherwise
// it raises. `r` is moved away on our own transport, so `stream` is read from it beforehand.
rt::coro::Task<nb::object> ApiClient::request(rt::http::Request r, const char* operation) {
  check_open(closed_);
  bool stream = r.stream;
  if (native()) {
    nb::object loop = running_loop_getter()();
    nb::object sending;
    try {
      sending = transport(loop).send(std::move(r), loop);
    } catch (const std::runtime_error& e) {
      exceptions::providers::raise_client_usage(e.what());  // closed, or bound to another loop
    }
    nb::object response = co_await rt::coro::await_py(std::move(sending));
    rt::http::Response& reply = nb::cast<rt::http::Response&>(response);
    // A streamed reply has no body yet, and the error needs one to quote, so a refused stream is
    // read to its end before `checked` looks at it.
    if (reply.status_code() >= 300 && reply.is_stream()) co_await rt::coro::await_py(response.attr("aread")());
    co_return checked(std::move(response), operation);
  }
  nb::handle client = s_.http_client;
  nb::dict headers;
  for (const auto& [n, v] : r.headers) headers[nb::str(n.data(), n.size())] = nb::str(v.data(), v.size());
  nb::list params;
  for (const auto& [n, v] : r.params) params.append(nb::make_tuple(n, v));
  nb::dict body;
  if (r.body) {
    if (!r.content_type.empty()) headers["Content-Type"] = r.content_type;
    body["content"] = nb::bytes(r.body->data(), r.body->size());
  } else if (!r.files.empty() || !r.form.empty()) {
    // httpx writes the multipart body and its boundary itself.
    nb::list files, data;
    for (const auto& f : r.files)
      files.append(nb::make_tuple(f.field, nb::make_tuple(f.filename, nb::bytes(f.data.data(), f.data.size()),
                                                          f.content_type)));
    for (const auto& [n, v] : r.form) data.append(nb::make_tuple(n, v));
    body["files"] = files;
    body["data"] = multi_dict(data);
  }
  body["headers"] = headers;
  body["params"] = params;
  // httpx reads the tuple as connect, read, write and pool. The read limit stands for the last
  // three: 5 and 60 give (5.0, 60.0, 60.0, 60.0), and an unset limit becomes None.
  body["timeout"] = nb::make_tuple(maybe(r.connect_timeout), maybe(r.read_timeout),
                                   maybe(r.read_timeout), maybe(r.read_timeout));
  PyObject* built = PyObject_Call(client.attr("build_request").ptr(),
                                  nb::make_tuple(r.method, r.url).ptr(), body.ptr());
  if (!built) throw nb::python_error();
  nb::object prepared = nb::steal(built);
  // Sent as a stream even when a whole reply is wanted, so the status is known before the body is
  // read. A successful stream is returned open for its reader to close; other replies are read and
  // closed below.
  nb::object response = co_await rt::coro::await_py(client.attr("send")(prepared, nb::arg("stream") = true));
  long status = nb::cast<long>(response.attr("status_code"));
  if (stream && status < 300) co_return response;
  std::exception_ptr failed;
  try {
    co_await rt::coro::await_py(response.attr("aread")());
  } catch (...) {
    // The error is kept instead of handled here because `co_await` is not allowed inside a catch
    // block, and the response has to be closed whether or not the read succeeded. It is thrown
    // again after the close.
    failed = std::current_exception();
  }
  co_await rt::coro::await_py(response.attr("aclose")());
  if (failed) std::rethrow_exception(failed);
  if (status >= 300) {
    nb::bytes content = nb::cast<nb::bytes>(response.attr("content"));
    raise_status(status, std::string_view(content.c_str(), content.size()), response.attr("headers"), response,
                 operation);
  }
  co_return response;
}

// Waits for the reply on the calling thread, over a blocking client of our own made at the first
// call; `s_.http_client` is not used here. Statuses are checked as for the asynchronous way.
nb::object ApiClient::request_blocking(rt::http::Request r, const char* operation) {
  check_open(closed_);
  if (!blocking_) blocking_ = std::make_unique<rt::http::Client>(transport_options());
  return checked(blocking_->send(std::move(r)), operation);
}

// Passes a response of our transport through unchanged when its status is below 300. The body has
// to be read by then, as the error takes its text from it.
nb::object ApiClient::checked(nb::object response, const char* operation) {
  rt::http::Response& reply = nb::cast<rt::http::Response&>(response);
  long status = reply.status_code();
  if (status >= 300) raise_status(status, reply.body(), response.attr("headers"), response, operation);
  return response;
}

// Unless the settings count redirects as errors, a 302 raises the unusable-reply error. Other
// statuses, such as 404, are turned into an exception by `_error_for_status` of the family's
// errors module, found by name so that this client serves several families.
void ApiClient::raise_status(long status, std::string_view body, nb::handle headers, nb::handle response,
                             const char* operation) {
  // Provider APIs answer where they are asked; a redirect is not followed (it could lead the
  // request and its key elsewhere), so its reply is of no use.
  if (status < 400 && !s_.redirect_is_error)
    exceptions::providers::raise_unusable_reply(
        "The provider answered with a redirect (status " + std::to_string(status) + "), which is not followed",
        body);
  nb::object make = rt::py::lookup(s_.errors_module + "._error_for_status");
  raise_error(make(status, error_body(body), headers, response, nb::arg("operation") = operation));
}

}  // namespace inference::providers
