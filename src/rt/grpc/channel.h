// A gRPC client on the loop's shared HTTP/2 connections (rt/grpc/h2.h: TLS, or cleartext
// with prior knowledge for a local server), length-prefixed messages both ways, unary and
// server-streaming calls, and the reply's status (trailers, or a trailers-only reply,
// or the HTTP status) raised as the exception a provider's factory makes.
//
// A call's request is a sequence of messages sent as one body; its reply is decoded as
// the bytes arrive and read with `co_await call.next()`, which hands over a decoded
// message without suspending and waits on the loop only when none is buffered, so the
// transfer is read as fast as the consumer takes messages. No retries, but of calls the
// server never processed (refused, above a GOAWAY's last stream), sent again as grpcio
// does.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/base/grpc_wire.h"
#include "rt/coro/task.h"
#include "rt/grpc/h2.h"

namespace rt::grpc {

using rt::base::grpc::Code;

// Makes (does not raise) the exception of a call that ended with `code`. One the client
// decided on its own (a limit of ours, a breach of HTTP/2 it found) is then marked as the
// client's refusal (rt/py/refusal.h), which the error classification reads.
using ErrorFactory = std::function<nb::object(Code code, std::string_view details)>;

struct ChannelOptions {
  std::string target;  // "host:port"
  bool secure = true;
  // Trusted roots in PEM for TLS; "" reads GRPC_DEFAULT_SSL_ROOTS_FILE_PATH as grpcio
  // does, then the variables every transport reads (rt/base/trust_store.h), else takes
  // the system's.
  std::string ca_file;
  size_t max_receive = rt::base::grpc::kDefaultMaxMessage;
  size_t max_send = rt::base::grpc::kDefaultMaxMessage;
  std::string user_agent;
  // grpc.keepalive_time_ms and grpc.keepalive_timeout_ms, in seconds (0: no keepalive
  // pings; grpcio's defaults).
  double keepalive_time = 0;
  double keepalive_timeout = 20;
};

class Call;

class Channel {
 public:
  Channel(ChannelOptions options, ErrorFactory make_error);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends `messages` to `method` ("/package.Service/Method") with `metadata` and a
  // deadline `timeout` seconds away, and returns the call once the reply's headers have
  // come (a refused call raises its status here).
  rt::coro::Task<std::unique_ptr<Call>> start(std::string method, std::vector<std::string> messages,
                                              rt::http::Pairs metadata, double timeout);
  // A unary call: its one reply message.
  rt::coro::Task<std::string> unary(std::string method, std::string message,
                                    rt::http::Pairs metadata, double timeout);

  // Stops every call of this channel (the connection stays for other channels);
  // idempotent.
  void close() noexcept;
  bool closed() const { return closed_; }
  const ChannelOptions& options() const { return o_; }
  [[noreturn]] void raise(Code code, std::string_view details,
                          const std::optional<h2::Refusal>& refusal = std::nullopt) const;
  const ErrorFactory& error_factory() const { return make_error_; }

 private:
  ChannelOptions o_;
  ErrorFactory make_error_;
  h2::Target target_;
  std::vector<std::weak_ptr<h2::Stream>> calls_;  // what close() stops
  bool closed_ = false;
};

class Call {
 public:
  Call(const Channel& channel, std::shared_ptr<h2::Stream> stream);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Waits for the reply's headers, and raises the status of a reply refused at them (a
  // trailers-only reply, an HTTP error, a call that never got an answer).
  rt::coro::Task<void> headers();

  class Next {
   public:
    explicit Next(Call& c) : c_(c) {}
    bool await_ready() { return c_.ready(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) {
      fill_ = c_.fill();
      typename rt::coro::Task<void>::Awaiter a{&fill_.promise()};
      return a.await_suspend(h);
    }
    // The next message (valid until the next call), or nullptr once the call ended
    // with status OK; a non-OK status raises.
    const std::string* await_resume() {
      if (fill_) fill_.promise().result();
      return c_.take();
    }

   private:
    Call& c_;
    rt::coro::Task<void> fill_;
  };
  Next next() { return Next(*this); }

  // Stops the call: the server sees its stream reset.
  void cancel();

 private:
  bool ready();
  const std::string* take();
  rt::coro::Task<void> fill();
  rt::coro::Task<void> wait();
  void check_headers();
  bool drain();
  void finish();
  [[noreturn]] void fail(Code code, std::string_view details,
                         const std::optional<h2::Refusal>& refusal = std::nullopt);

  ErrorFactory make_error_;
  std::shared_ptr<h2::Stream> s_;
  rt::base::grpc::FrameDecoder decoder_;
  std::vector<std::string> messages_;
  size_t at_ = 0;
  std::string current_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace rt::grpc
