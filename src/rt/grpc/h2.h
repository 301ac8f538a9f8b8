// HTTP/2 connections for gRPC, on nghttp2 and OpenSSL, driven by the running asyncio
// loop (its reader and writer callbacks on the connection's socket, its timers).
//
// One connection per loop and target carries every call to that target, as a kept
// grpcio channel does: calls beyond what the server allows at once wait on it for a
// stream. A call holds a few hundred bytes of state and what it has received and not
// yet read, which the stream's flow-control window bounds: a held stream costs no
// buffers of its own. The connection is made on the first call (the name resolved on
// the loop's executor, a CONNECT tunnel through an environment proxy as grpcio
// honours one, TLS with ALPN "h2", or cleartext with prior knowledge), closed after it
// idles, and given up on GOAWAY once its calls are over.
//
// nghttp2's callbacks touch C++ state only; the calls' waiting frames are woken after
// nghttp2 has returned, and what they do meanwhile (a new call, a cancel, a read) is
// sent before the loop callback returns.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "rt/base/grpc_wire.h"
#include "rt/coro/signal.h"
#include "rt/http/client.h"

namespace rt::grpc::h2 {

using rt::base::grpc::Code;

// "host:port", "[v6]:port" or a bare host (`default_port`): the host, brackets dropped,
// and the port (0 when what follows the colon is not a number).
std::pair<std::string, int> split_host_port(std::string_view text, int default_port);

struct Target {
  std::string host;  // a name, an IPv4 address or an IPv6 one (no brackets)
  int port = 443;
  bool secure = true;
  std::string ca_file;  // trusted roots in PEM; "" the system's
  bool operator==(const Target&) const = default;
};

class Connection;

// One call's stream: what the reply brought so far. Read by the call between waits.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream() = default;
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  long status = 0;
  rt::http::Headers headers, trailers;
  bool headers_done = false;
  bool ended = false;  // the reply is over (its end, a reset, the connection lost, the deadline)
  // Why the stream ended other than by the reply's end: its gRPC code and text.
  bool failed = false;
  Code code = Code::Ok;
  std::string error_text;

  // The body bytes received and not yet taken.
  std::string_view data() const { return std::string_view(data_).substr(taken_); }
  // Marks `n` bytes of data() read: the server may send as much more.
  void take(size_t n);
  // Resets the stream (the server sees it cancelled); nothing once it has ended.
  void cancel() noexcept;

  // Waits until the stream changes (headers, data, its end).
  class Wait final : public rt::coro::Settler {
   public:
    explicit Wait(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    void arm(nb::handle waiter) override;
    void disarm(bool stop) noexcept override;

   private:
    std::shared_ptr<Stream> s_;
  };

 private:
  friend class Connection;
  friend std::shared_ptr<Stream> open(const Target&, std::string, rt::http::Pairs, std::string, double);
  void fail(Code c, std::string text);
  void wake();
  void answered();

  std::shared_ptr<Connection> conn_;
  int32_t id_ = -1;       // nghttp2's, once submitted
  uint64_t serial_ = 0;   // names the stream to its connection
  std::string path_;
  rt::http::Pairs request_headers_;
  std::string body_;
  size_t sent_ = 0;
  int refusals_ = 0;
  std::string data_;
  size_t taken_ = 0;
  size_t header_bytes_ = 0;
  nb::object waiter_;
  std::optional<std::multimap<std::chrono::steady_clock::time_point, uint64_t>::iterator> deadline_;
  bool queued_ = false;  // among the connection's woken streams
};

// Opens a call to `path` on the loop's connection to `target`: `headers` after the
// pseudo-headers, the request `body` (its messages framed), a deadline `timeout`
// seconds away (none when not above zero).
std::shared_ptr<Stream> open(const Target& target, std::string path,
                             rt::http::Pairs headers, std::string body,
                             double timeout);

}  // namespace rt::grpc::h2
