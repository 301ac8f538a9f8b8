// HTTP clients over libcurl: `AsyncClient` runs its transfers on the caller's asyncio
// loop (futures completed from loop callbacks), `Client` blocks with the GIL released.
//
// C++ callers build a `Request` and call `send`; the Python bindings in module.cpp are
// a thin layer over the same calls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/base/ascii.h"
#include "rt/base/lines.h"
#include "rt/base/trust_store.h"
#include "rt/py/object.h"

namespace rt::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case; order and repeats are kept.
// One text of "name:value\n" lines holds them all (a name has no colon, neither has a
// line end), so that a held response keeps its headers in one allocation.
class Headers {
 public:
  using Item = std::pair<std::string_view, std::string_view>;

  void add(std::string_view name, std::string_view value) {
    text_.append(name).append(1, ':').append(value).append(1, '\n');
  }
  // The first value of `name`.
  std::optional<std::string_view> find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> get_list(std::string_view name) const;
  // The values of `name` joined by ", ", or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // (name, value) pairs in the order received.
  std::vector<Item> items() const;
  bool empty() const { return text_.empty(); }
  // Continues the value of the last header (an obsolete folded line).
  void extend_last(std::string_view more) {
    if (text_.empty()) return;
    text_.back() = ' ';
    text_.append(more).append(1, '\n');
  }
  void clear() { text_.clear(); }
  // Gives back the room left over from growing, once every header is in.
  void shrink() { text_.shrink_to_fit(); }

 private:
  // Calls `f(name, value)` for each header until it returns true.
  template <typename F>
  bool any(F&& f) const {
    std::string_view rest = text_;
    while (!rest.empty()) {
      size_t end = rest.find('\n'), colon = rest.find(':');
      if (f(rest.substr(0, colon), rest.substr(colon + 1, end - colon - 1))) return true;
      rest.remove_prefix(end + 1);
    }
    return false;
  }

  std::string text_;
};

using rt::base::iequals;

// One part of a multipart body that carries a file: its bytes, or a path read by curl.
struct FilePart {
  std::string field;
  std::string filename;
  std::string content_type;  // "" lets curl pick from the file name
  std::string data;
  std::string path;  // when set, the part's content is this file
};

struct Request {
  std::string method = "GET";
  std::string url;
  Pairs headers;
  Pairs params;                     // appended to the URL's query
  std::optional<std::string> body;  // raw body
  std::string content_type;         // sent with `body` unless a Content-Type header is given
  Pairs form;                       // url-encoded body, or the text fields of a multipart one
  std::vector<FilePart> files;      // makes the body multipart/form-data
  bool multipart = false;           // a multipart body even without files
  // Seconds; unset takes the client's value. `timeout` bounds the whole transfer,
  // `read_timeout` the silence between bytes received.
  std::optional<double> timeout, connect_timeout, read_timeout;
  std::optional<bool> follow_redirects;
  bool stream = false;  // resolve at the response headers; the body is read on demand
};

// Which peers a client's connections may reach, judged on each address before a
// connection to it is opened (after name resolution, on every redirect, and the proxy's
// when one is used) and again when a connection is reused. `public_only` refuses every
// address that is not a public host; `stay_public` refuses one only once a connection of
// the same request has reached a public host, so a redirect from outside never leads
// inside while a local URL still reaches its local server. The "ip:port" peers in
// `allowed` (IPv6 written without brackets) count as public hosts.
struct PeerPolicy {
  bool public_only = false;
  bool stay_public = false;
  std::vector<std::string> allowed;
  bool counts_as_public(std::string_view ip, long port) const;
};

struct Options {
  std::optional<double> timeout, connect_timeout, read_timeout;
  bool follow_redirects = false;
  bool verify = true;
  bool http2 = true;
  std::shared_ptr<const PeerPolicy> peers;  // none: any peer
  std::string ca_file;  // trusted CAs in PEM; "" takes them from the environment, or the system's
  // What the client trusts (rt/base/trust_store.h), decided as the client is made.
  rt::base::TrustStore trust;
  // Relative request URLs are joined to it as httpx joins them: the base's path stays
  // in front. Empty: URLs are taken as given.
  std::string base_url;
  Pairs headers;  // sent on every request; a request's own header of the same name wins
};

// `request` with the client's base URL and default headers applied.
void apply_defaults(Request& request, const Options& options);

struct Transfer;
class LoopDriver;
class EasyPool;

// A received response. A streamed one reads its body through a BodySource
// (body_source.h), at the pace the consumer asks for it.
class Response {
 public:
  explicit Response(std::shared_ptr<Transfer> t);
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) = delete;

  long status_code() const;
  const std::string& reason_phrase() const;
  const Headers& headers() const;
  const std::string& url() const;
  std::string http_version() const;
  bool is_stream() const;
  // The whole body (read already for a response that is not streamed).
  nb::bytes content() const;
  // The same without a copy, for parsers in C++.
  const std::string& body() const;
  // Frees the whole body at once, for a reader that has parsed it and needs it no more (a
  // large reply then does not wait for the transfer's release): it reads as empty after.
  void release_body();
  // Stops a transfer still in flight (the server sees the connection close).
  void close();
  // Refuses the rest of the body, a bound of ours being reached (`refusal` says which):
  // the transfer stops, what it buffered goes, and the exception returned is its failure.
  nb::object refuse(const rt::base::TooLarge& refusal);
  // Raises HTTPStatusError for 4xx and 5xx; `self` is the Python response object.
  static void raise_for_status(nb::handle self);

  const std::shared_ptr<Transfer>& transfer() const { return t_; }

 private:
  std::shared_ptr<Transfer> t_;
};

// How many connections a multi handle keeps once their transfers end, and the seconds a
// connection may idle before it is closed: the transport module's MAX_IDLE_CONNECTIONS
// and IDLE_CONNECTION_TIMEOUT, read as each transfer starts.
struct PoolSettings {
  long max_idle;
  long idle_timeout;
};
PoolSettings pool_settings();

// What a closed client answers a request with (a RuntimeError), every layer above alike.
inline constexpr const char* kClosedClient = "Cannot send a request, as the client has been closed.";
// Throws that refusal when `closed`.
inline void check_open(bool closed) {
  if (closed) throw std::runtime_error(kClosedClient);
}

// A `shared` client runs its transfers on the one driver of the running loop
// (LoopDriver::shared): a client object per call then costs only its settings, and its
// connections stay pooled for the next. Closing it stops its own transfers only.
class AsyncClient {
 public:
  explicit AsyncClient(Options options = {}, bool shared = false);
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // A future of the running loop, completed with a Python `Response` or a transport
  // exception. Cancelling it stops the transfer. A closed client refuses it.
  nb::object send(Request request);
  // The same on `loop`, the running loop.
  nb::object send(Request request, nb::handle loop);
  // Stops every transfer and releases the connections; idempotent.
  void close() noexcept;
  bool closed() const { return closed_; }
  // The Python objects of transfers in flight, for the cyclic GC; clearing closes
  // without resolving the futures (they are garbage too).
  int traverse(visitproc visit, void* arg) const;
  void clear() noexcept;

 private:
  Options options_;
  std::shared_ptr<LoopDriver> driver_;
  bool shared_ = false;
  std::vector<std::weak_ptr<Transfer>> sent_;  // on a shared driver: what close() stops
  bool closed_ = false;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs `request` with the GIL released and returns the Python `Response`. Calls
  // from several threads take turns. A closed client refuses it.
  nb::object send(Request request);
  void close();
  bool closed() const { return closed_; }

 private:
  Options options_;
  std::mutex mutex_;  // one transfer at a time on the multi handle
  void* multi_ = nullptr;  // CURLM*
  void* share_ = nullptr;  // CURLSH*
  std::unique_ptr<EasyPool> easy_pool_;  // emptied before the share goes
  bool closed_ = false;
};

// Creates the private module `dotted` (e.g. "ravu_inference._http") holding the bound
// client, response and stream types and the transport exception classes.
nb::module_ define_module(std::string_view dotted);

}  // namespace rt::http
