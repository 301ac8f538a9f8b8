// ravu_inference._providers.bedrock: what the replies of our Bedrock client become,
// as botocore shapes them.
#include "inference/_providers/bedrock_replies.h"

#include <algorithm>
#include <optional>
#include <string>

#include <nanobind/stl/optional.h>

#include "inference/_providers/bedrock_errors.h"
#include "inference/_providers/event_stream.h"
#include "rt/base/codec/base64.h"
#include "rt/coro/task.h"
#include "rt/http/client.h"
#include "rt/json/dumps.h"

namespace inference::providers::bedrock {
namespace {

using rt::coro::Task;

// Names are lower-cased so that fields differing only in case share one entry, and later lookups
// can use lower-case names. Repeated fields join with a comma in the order met: "X-A: 1" then
// "x-a: 2" gives {"x-a": "1,2"}.
nb::dict response_headers(const rt::http::Response& r) {
  nb::dict out;
  for (const auto& [n, v] : r.headers().items()) {
    std::string name(n);
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    nb::str key(name.data(), name.size());
    // A null result means either an absent key or a failed lookup, so the error indicator decides.
    // The reference is borrowed; its text is copied out before the entry is replaced below.
    PyObject* had = PyDict_GetItemWithError(out.ptr(), key.ptr());
    if (!had && PyErr_Occurred()) throw nb::python_error();
    std::string value(v);
    if (had) value = nb::cast<std::string>(nb::handle(had)) + "," + value;
    out[key] = nb::str(value.data(), value.size());
  }
  return out;
}

// `RequestId` falls back to an empty string, so the key is present even when the service sent no
// such header.
nb::dict response_metadata(const rt::http::Response& r) {
  nb::dict headers = response_headers(r);
  nb::dict m;
  nb::object id = headers.attr("get")("x-amzn-requestid", "");
  m["RequestId"] = id;
  m["HTTPStatusCode"] = r.status_code();
  m["HTTPHeaders"] = headers;
  m["RetryAttempts"] = 0;
  return m;
}

// Blobs come as Base64 text in JSON; botocore gives them as bytes.
void decode_blobs(nb::handle v) {
  if (PyDict_Check(v.ptr())) {
    for (auto [k, item] : nb::borrow<nb::dict>(v)) {
      std::string_view key = nb::cast<std::string_view>(k);
      // Matching is by key name at any depth: {"bytes": "aGk="} becomes {"bytes": b"hi"}. A value
      // under these keys that is not text is walked like any other.
      if ((key == "bytes" || key == "redactedContent") && PyUnicode_Check(item.ptr())) {
        rt::base::codec::Base64Error err;
        std::optional<std::string> raw = rt::base::codec::base64_decode(nb::cast<std::string_view>(item), err);
        // Text that does not decode stays as it was. Replacing the value of an existing key does
        // not resize the dict, so the loop around it may go on.
        if (raw) PyDict_SetItem(v.ptr(), k.ptr(), nb::bytes(raw->data(), raw->size()).ptr());
      } else {
        decode_blobs(item);
      }
    }
  } else if (PyList_Check(v.ptr())) {
    for (nb::handle item : nb::borrow<nb::list>(v)) decode_blobs(item);
  }
}

// The proxy is a view that guards the top level: nested dicts such as `ResponseMetadata` can still
// be changed by the caller.
nb::object read_only(nb::handle d) {
  static constinit rt::py::Once proxy{[] { return rt::py::lookup("types.MappingProxyType"); }};
  return proxy(d);
}

// The body of an InvokeModel reply: `read()` gives its bytes (awaitable from an
// asynchronous client).
struct StreamingBody {
  std::string data;
  bool blocking = false;
  // Offset of the next unread byte; it stays within 0 and data.size().
  size_t at = 0;
  // Clamps to what is left: with 10 bytes and `at` 4, asking for 8 gives 6 and moves `at` to 10.
  // Reads after that give empty bytes.
  nb::bytes take(std::optional<size_t> amount) {
    size_t n = std::min(amount.value_or(data.size() - at), data.size() - at);
    nb::bytes out(data.data() + at, n);
    at += n;
    return out;
  }
};

}  // namespace

nb::object json_reply(nb::handle response, bool timestamps) {
  rt::http::Response& r = nb::cast<rt::http::Response&>(response);
  nb::object parsed = r.body().empty() ? nb::object(nb::dict()) : rt::json::loads(r.body());
  // Any JSON value but an object is replaced by an empty dict, since keys are set on it below.
  if (!PyDict_Check(parsed.ptr())) parsed = nb::dict();
  decode_blobs(parsed);
  if (timestamps) {
    static constinit rt::py::Once from_iso{
        [] { return rt::py::lookup("datetime.datetime.fromisoformat"); }};
    // Top-level members are converted; one that is absent or not text is left alone.
    for (const char* k : {"createdAt", "updatedAt"}) {
      PyObject* v = PyDict_GetItemString(parsed.ptr(), k);
      if (v && PyUnicode_Check(v)) parsed[k] = from_iso(nb::handle(v));
    }
  }
  parsed["ResponseMetadata"] = response_metadata(r);
  return read_only(parsed);
}

nb::object invoke_reply(nb::handle response, bool blocking) {
  rt::http::Response& r = nb::cast<rt::http::Response&>(response);
  nb::dict out;
  out["body"] = nb::cast(StreamingBody{r.body(), blocking, 0});
  nb::dict headers = response_headers(r);
  out["contentType"] = headers.attr("get")("content-type");
  nb::object latency = headers.attr("get")("x-amzn-bedrock-performanceconfig-latency");
  // Left out when the header is missing, whereas `contentType` is then None.
  if (!latency.is_none()) out["performanceConfigLatency"] = latency;
  out["ResponseMetadata"] = response_metadata(r);
  return read_only(out);
}

nb::object stream_reply(nb::object response) {
  rt::http::Response& r = nb::cast<rt::http::Response&>(response);
  nb::dict out;
  // Built before the response is moved into the stream, which holds the reference from then on.
  nb::dict metadata = response_metadata(r);
  out["stream"] = make_stream(EventStream(std::move(response), Framing::AwsEventStream));
  out["ResponseMetadata"] = metadata;
  return read_only(out);
}

void define_replies(nb::module_& m) {
  nb::class_<StreamingBody>(m, "StreamingBody", "The body of an InvokeModel reply.")
      .def("read", [](nb::handle self, std::optional<size_t> amt) -> nb::object {
             StreamingBody& b = nb::cast<StreamingBody&>(self);
             // The bytes are taken at the call, not at the await, so two coroutines made in a row
             // hold consecutive parts whatever order they are awaited in.
             nb::bytes data = b.take(amt);
             if (b.blocking) return data;
             auto done = [](nb::object d) -> Task<nb::object> { co_return d; };
             return rt::coro::to_python(done(std::move(data)), std::string(kModule) + ".StreamingBody.read");
           }, nb::arg("amt").none() = nb::none(), "The body's bytes (all, or up to `amt`).");
}

}  // namespace inference::providers::bedrock
