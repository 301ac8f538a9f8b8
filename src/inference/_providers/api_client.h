// The part every provider API client shares: base URL joining, default headers and
// query, per-call options, the request sent through our transport (libcurl on the
// loop, or blocking) or through a caller's httpx-style client, JSON replies as wire
// objects, streamed replies as event streams, and error statuses raised as the
// provider family's error classes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/_providers/client_args.h"
#include "inference/_providers/event_stream.h"
#include "rt/json/document.h"
#include "rt/json/wire.h"
#include "rt/http/client.h"

namespace inference::providers {

// Seconds; `nullopt` waits without limit.
struct Timeout {
  std::optional<double> connect, read;
};

struct ClientSettings {
  std::string base_url;  // ends with "/"
  rt::http::Pairs headers;
  rt::http::Pairs query;
  Timeout timeout;
  nb::object http_client;  // a caller's httpx-style client, or None
  // The module with the family's `_error_for_status` (e.g. "ravu_inference._providers.openai").
  std::string errors_module;
  // A transport for each event loop, for a client that its owner keeps for its whole life
  // and calls from any thread's loop; otherwise the client belongs to the loop of its first
  // request, and refuses others while that loop is open.
  bool every_loop = false;
  bool verify = true;  // TLS peers verified
  // A redirect is an error reply of the family, as AWS's clients read one, rather than a
  // reply of no use.
  bool redirect_is_error = false;
};

// The request options every call takes besides its body fields.
struct CallOptions {
  rt::http::Pairs extra_headers;
  rt::http::Pairs extra_query;
  std::optional<Timeout> timeout;
  nb::object extra_body;  // a mapping merged into the body, or an invalid object
};

// What a reply is turned into: a wire object over its JSON, the stream of its events,
// or its bytes (a `BinaryResponse`); JsonWithHead gives the tuple (wire object, status,
// headers).
enum class Reply { Json, Stream, Binary, JsonWithHead };

// One request of a call: its route, its body (JSON, raw bytes or a multipart form, or
// none) and its own query and headers, and what the reply becomes.
struct Call {
  std::string method = "POST";
  std::string path;
  std::string url;                        // an absolute URL, sent to in place of `path`
  std::optional<std::string> json;        // a JSON body
  std::optional<std::string> raw;         // raw bytes, sent as `content_type`
  std::string content_type;
  rt::http::Pairs form;                   // the text fields of a multipart body
  std::vector<rt::http::FilePart> files;  // makes the body multipart/form-data
  bool multipart = false;                 // a multipart body even without files (our transport)
  rt::http::Pairs query;                  // the call's own query parameters
  rt::http::Pairs headers;                // the call's own headers (before extra_headers)
  Reply reply = Reply::Json;
  Framing framing = Framing::Sse;
};

class ApiClient {
 public:
  explicit ApiClient(ClientSettings settings);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const ClientSettings& settings() const { return s_; }

  // Sends `body` (JSON text) to `path` under the base URL and returns the reply as a
  // wire value, or, with `stream`, the Python stream of its events.
  rt::coro::Task<nb::object> send(std::string method, std::string path, std::string body,
                                  CallOptions options, bool stream, Framing framing);
  // Sends any request.
  rt::coro::Task<nb::object> send(Call call, CallOptions options);

  // Sends a request the caller built whole (URL, headers, body) and returns the transport's
  // response: ours, or the caller's client's (read whole unless `request.stream`). Error
  // statuses raise the family's error classes; `operation`, a name that outlives the call,
  // is the one their texts give.
  rt::coro::Task<nb::object> request(rt::http::Request request, const char* operation = "");
  // The same over our blocking transport, with the GIL released while it waits (a
  // client with a caller's httpx-style client has none).
  nb::object request_blocking(rt::http::Request request, const char* operation = "");
  // Whether requests go through our transport (no caller's client).
  bool native() const { return !s_.http_client.is_valid() || s_.http_client.is_none(); }
  // The request timeout of the settings, applied to `r`.
  void apply_timeout(rt::http::Request& r, const std::optional<Timeout>& t = std::nullopt) const;

  // Releases our own transport; a caller's client is left open.
  void close();
  bool closed() const { return closed_; }

 private:
  // Raises the family's error for a status of 300 or more (the body read already).
  [[noreturn]] void raise_status(long status, std::string_view body, nb::handle headers,
                                 nb::handle response, const char* operation);
  // Raises for the error status of our transport's whole response; returns it otherwise.
  nb::object checked(nb::object response, const char* operation);
  rt::http::Options transport_options() const;

  // The transport of the running loop `loop`; made on first need.
  rt::http::AsyncClient& transport(nb::handle loop);

  struct LoopTransport {
    nb::weakref loop;
    std::unique_ptr<rt::http::AsyncClient> client;
  };

  ClientSettings s_;
  std::unique_ptr<rt::http::AsyncClient> transport_;  // made on the first request
  std::vector<LoopTransport> loop_transports_;        // with `every_loop`
  std::unique_ptr<rt::http::Client> blocking_;        // made on the first blocking request
  bool closed_ = false;
};

// Refuses a request of a closed client, as a closed httpx client does: ClientUsageError
// (a RuntimeError). Every client checks before it sends, most where the call is made.
void check_open(bool closed);

// Splits the options every call takes (extra_headers, extra_query, extra_body,
// timeout) out of `kwargs`, which is left with the body fields.
CallOptions take_call_options(nb::dict& kwargs);

// The JSON body of a call: the body fields in the caller's order, then `extra_body`
// merged over them. Wire objects are written as received, pydantic models as their
// `model_dump(mode="json", exclude_unset=True)`; NaN and infinities are refused.
std::string request_body(nb::handle fields, nb::handle extra_body);

// Name/value pairs from a mapping of texts (headers, query), for `what` in errors.
rt::http::Pairs text_pairs(nb::handle mapping, const char* what);
// Sets `name` to `value` in `pairs` (header names without regard to case), keeping
// the first place of a name given already.
void set_pair(rt::http::Pairs& pairs, std::string name, std::string value, bool headers);

// `value` percent-encoded as one path segment; an empty text or a dot segment raises
// ValueError naming the parameter `name`.
std::string path_segment(nb::handle value, const char* name);
// `text` with everything but the unreserved characters percent-encoded, unchecked.
std::string escape_segment(std::string_view text);

// A query value as the provider libraries write it: texts and numbers, booleans as
// "true"/"false"; anything else raises TypeError.
std::string query_value(nb::handle value);

// The file part `field` of an upload from a caller's file value: a (name, bytes or binary
// stream[, type]) tuple, a binary stream (named after its `name`), or bare bytes
// ("upload"). Without a type, it is guessed from the name as httpx does
// (application/octet-stream when nothing fits).
rt::http::FilePart file_part(nb::handle file, std::string field);

// Binds BinaryResponse, the reply of a call that answers with bytes.
void bind_binary_response(nb::module_& m);

// A timeout argument: a number of seconds, or None for no limit.
Timeout timeout_argument(nb::handle value);

// Checks the construction arguments every client takes alike: `max_retries` an int,
// `http_client` an httpx-style asynchronous client (either may be absent or None).
void check_client_options(nb::handle max_retries, nb::handle http_client);

// The parsed element of a reply: a wire object's own, or that of the JSON of any other
// value (a mapping, a record with `model_dump()`), with the document that keeps it.
std::pair<std::shared_ptr<const rt::json::Document>, rt::json::Element> reply_element(nb::handle value);

// The root of a reply or event as its reader walks it. A text that only json.loads reads
// (an integer beyond 64 bits, say) is the provider's fault, refused as one: no reader
// reads it another way, streamed or not.
rt::json::Element readable_root(const rt::json::Document& doc);
// The same for a wire object.
rt::json::Element readable_element(const rt::json::WireValue& value);

}  // namespace inference::providers
