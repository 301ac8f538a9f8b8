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
// idles, and given up on GOAWAY once its calls are over. Calls the server never
// processed (refused, above a GOAWAY's last stream, or never sent) are sent again, on a
// new connection when this one is going.
//
// A connection is alive only while its peer answers: with calls in flight and nothing
// received for the keepalive time, or when a call passes its deadline, the connection
// sends a PING; no answer within the keepalive timeout closes it (its calls fail
// UNAVAILABLE, as grpcio's do) and the next call opens a new one.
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
#include "rt/base/trust_store.h"
#include "rt/coro/signal.h"
#include "rt/http/client.h"

namespace rt::grpc::h2 {

using rt::base::grpc::Code;

// "host:port", "[v6]:port" or a bare host (`default_port`): the host, brackets dropped,
// and the port (0 when what follows the colon is not a number).
std::pair<std::string, int> split_host_port(std::string_view text, int default_port);

// Where a connection goes, and how it is kept: calls share a connection only when all of
// this is the same.
struct Target {
  std::string host;  // a name, an IPv4 address or an IPv6 one (no brackets)
  int port = 443;
  bool secure = true;
  rt::base::TrustStore trust;  // the system's when empty
  // Seconds without a frame received, calls in flight, before a PING asks whether the
  // peer is there (0: none); and how long its answer may take before the connection is
  // given up (a call past its deadline pings too).
  double keepalive_time = 0;
  double keepalive_timeout = 20;
  bool operator==(const Target&) const = default;
};

// A failure the client decided on its own, not the server: a limit of ours that a peer
// passed, a breach of HTTP/2 the client found, or the process out of file descriptors
// (`exhausted`). `text` says what was refused and by whom; `limit` is the bound in bytes,
// when one was passed.
struct Refusal {
  std::string text;
  std::optional<size_t> limit;
  bool exhausted = false;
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
  std::optional<Refusal> refusal;  // when the client, not the server, ended it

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
  void fail(Code c, std::string text, std::optional<Refusal> why = std::nullopt);
  inline void wake();  // defined with the connection (connection.h)
  void answered();

  std::shared_ptr<Connection> conn_;
  int32_t id_ = -1;       // nghttp2's, once submitted
  uint64_t serial_ = 0;   // names the stream to its connection
  std::string path_;
  rt::http::Pairs request_headers_;
  std::string body_;
  size_t sent_ = 0;
  int refusals_ = 0;       // times sent again, never processed by the server
  bool resending_ = false;  // among the connection's calls to send again
  std::string data_;
  size_t taken_ = 0;
  size_t header_bytes_ = 0;
  nb::object waiter_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // the deadline
  std::chrono::steady_clock::time_point submitted_;          // when last handed to nghttp2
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
