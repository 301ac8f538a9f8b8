// One HTTP/2 connection of the gRPC calls (h2.h says what it does): the class, its
// state, and the few helpers its files share. Internal to rt/grpc; its members live in
// connect.cpp (making one), h2.cpp (calls, bytes, the pump, the close), keepalive.cpp
// and callbacks.cpp (nghttp2's).
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/base/fork.h"
#include "rt/grpc/h2.h"
#include "rt/grpc/proxy.h"

namespace rt::grpc::h2 {

using Clock = std::chrono::steady_clock;

inline std::string errno_text(int e) { return std::strerror(e); }

inline Clock::duration duration_of(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(nb::handle loop, Target target) : loop_(nb::borrow(loop)), t_(std::move(target)) {
    host_ = t_.host;
    bool v6 = host_.find(':') != std::string::npos;
    authority_ = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(t_.port);
  }
  ~Connection() { release(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static std::shared_ptr<Connection> for_target(nb::handle loop, const Target& t);
  static std::vector<std::shared_ptr<Connection>>& all() {
    static auto* list = new std::vector<std::shared_ptr<Connection>>();
    return *list;
  }

  // Whether new calls may go on this connection: not closed, not going away.
  bool usable() const { return state_ != State::Closed && !goaway_ && sent_goaway_ == NGHTTP2_NO_ERROR; }
  bool serves(nb::handle loop, const Target& t) const { return loop_.is(loop) && t_ == t; }
  // At exit: the connections of loops that no one runs again fail their calls without
  // waking anyone and let go of their loop, so that what the loop's tasks hold is freed.
  static void release_at_exit();
  // A parent's connection in a child of fork(): its socket and the loop's epoll set are
  // the parent's, so it is never read, written, watched or closed here (rt/base/fork.h).
  bool left_by_fork() const noexcept { return rt::base::made_before_fork(generation_); }

  void add(std::shared_ptr<Stream> s);
  void cancel(Stream& s) noexcept;
  void consumed(Stream& s, size_t n);
  void woke(Stream& s) { woken_.push_back(s.shared_from_this()); }

 private:
  enum class State { Idle, Resolving, Connecting, Tunneling, Handshaking, Ready, Closed };

  void start();
  void resolved(nb::handle task);
  void try_connect();
  void connected();
  void tunnel_read();
  void begin_tls();
  void handshake();
  void ready();
  void submit(Stream& s);
  void on_readable();
  void on_writable();
  void on_deadline();
  void arm_deadline();
  void on_idle();
  void on_keepalive();
  void on_paused();
  void arm_keepalive(Clock::time_point when);
  void watch_peer();
  void ping();
  void detach(Stream& s);
  void send_elsewhere(const std::shared_ptr<Stream>& s);
  void resend(Stream& s);
  Refusal breach(std::string_view where, uint32_t error, std::string_view action);
  void read_frames();
  void feed(const uint8_t* data, size_t n);
  void flush();
  void write_out();
  void pump(bool from_loop);
  // Fails every call (waking them, unless their loop is gone) and lets the connection go.
  void close_with(Code code, const std::string& text, bool wake = true,
                  const std::optional<Refusal>& refusal = std::nullopt) noexcept;
  void release() noexcept;
  void retire(Stream& s);
  enum class Io { Read, Write };
  void watch(Io io, bool on);
  void watch_read(bool on) { watch(Io::Read, on); }
  void watch_write(bool on) { watch(Io::Write, on); }
  nb::object later(double seconds, nb::handle callback) const;
  void raise_interrupt();
  std::string where() const { return host_ + " port " + std::to_string(t_.port); }

  static ssize_t on_data_source(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
  static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);

  nb::object loop_;
  Target t_;
  unsigned generation_ = rt::base::fork_generation();
  std::string host_, authority_;
  std::optional<Proxy> proxy_;
  State state_ = State::Idle;
  bool goaway_ = false;
  int32_t goaway_last_ = INT32_MAX;  // the last stream a GOAWAY said the server processes
  uint32_t sent_goaway_ = NGHTTP2_NO_ERROR;  // the error of a GOAWAY nghttp2 sent on its own
  std::string violation_;  // nghttp2's account of the last breach of HTTP/2 it found
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses_;
  size_t address_at_ = 0;
  std::string last_error_;
  std::string in_;   // a proxy's reply while tunnelling; then bytes read before the session was up
  std::string out_;  // bytes to write
  size_t out_at_ = 0;
  bool reading_ = false, writing_ = false;
  bool in_session_ = false;  // an nghttp2 call is on the stack: its callbacks run
  bool pumping_ = false;
  bool from_loop_ = false;
  std::optional<nb::python_error> interrupt_;

  std::vector<std::shared_ptr<Stream>> pending_;  // waiting for the connection
  std::unordered_map<uint64_t, std::shared_ptr<Stream>> by_serial_;  // every call not retired
  std::vector<std::shared_ptr<Stream>> woken_;
  std::vector<std::shared_ptr<Stream>> retired_;  // let go of after nghttp2 returns
  std::vector<std::shared_ptr<Stream>> resend_;   // never processed: sent again once nghttp2 returns
  // Refused again right after being sent again: a server frees a stream's place a little
  // after the client has seen that stream end, so these wait a moment, one timer for all.
  std::vector<std::shared_ptr<Stream>> paused_;
  nb::object pause_timer_;
  uint64_t next_serial_ = 1;
  // The calls' deadlines, soonest first, and the one loop timer armed for the soonest: a
  // call costs the loop no timer of its own.
  std::multimap<Clock::time_point, uint64_t> deadlines_;
  nb::object deadline_timer_;
  Clock::time_point deadline_armed_;

  // Keepalive: when a frame last came, the unanswered PING's limit, and the loop timer
  // armed for the sooner of that limit and the next PING.
  Clock::time_point last_read_;
  std::optional<Clock::time_point> ping_due_;
  nb::object keepalive_timer_;
  Clock::time_point keepalive_armed_;

  nb::object on_readable_, on_writable_, on_deadline_, on_idle_, on_keepalive_, on_resolved_, on_paused_;
  nb::object idle_timer_;
  Clock::time_point idle_since_;
  bool arm_idle_ = false;
};

// A changed stream is woken once nghttp2 has returned (Connection::pump).
inline void Stream::wake() {
  if (queued_ || !waiter_.is_valid() || !conn_) return;
  queued_ = true;
  conn_->woke(*this);
}

}  // namespace rt::grpc::h2
