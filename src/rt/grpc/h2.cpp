// A gRPC connection at work (h2.h): the calls' streams, their calls and deadlines on
// the connection, the bytes read and written, the pump that wakes the calls after
// nghttp2 has returned, the close; and open(), where a call begins.
#include "rt/grpc/h2.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "rt/coro/loop.h"
#include "rt/grpc/connection.h"
#include "rt/grpc/tls.h"
#include "rt/http/client.h"

namespace rt::grpc::h2 {

namespace {

using rt::coro::report;

constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerWake = 64;  // then the loop serves others, and comes back
constexpr int kResends = 10;       // of a stream the server never processed

}  // namespace

// --- streams -------------------------------------------------------------------------

Stream::~Stream() = default;

void Stream::fail(Code c, std::string text, std::optional<Refusal> why) {
  if (ended) return;
  failed = ended = true;
  code = c;
  error_text = std::move(text);
  refusal = std::move(why);
  wake();
}

// The request is kept until the answer begins (a refused stream is sent again).
void Stream::answered() {
  rt::http::Pairs().swap(request_headers_);
  std::string().swap(path_);
  std::string().swap(body_);
  sent_ = 0;
}

void Stream::take(size_t n) {
  taken_ += n;
  if (taken_ >= data_.size()) {
    taken_ = 0;
    if (data_.capacity() > 4096) std::string().swap(data_);
    else data_.clear();
  }
  if (conn_ && n) conn_->consumed(*this, n);
}

void Stream::cancel() noexcept {
  if (ended || !conn_) return;
  conn_->cancel(*this);
}

void Stream::Wait::arm(nb::handle waiter) {
  if (s_->waiter_.is_valid()) throw std::runtime_error("This call is read by another task already");
  s_->waiter_ = nb::borrow(waiter);
}

void Stream::Wait::disarm(bool stop) noexcept {
  s_->waiter_.reset();
  if (stop) s_->cancel();
}

// --- connections: calls --------------------------------------------------------------

void Connection::submit(Stream& s) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(s.request_headers_.size() + 4);
  auto add = [&](std::string_view name, std::string_view value, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    nv.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                  const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(), value.size(),
                  flags});
  };
  add(":method", "POST");
  add(":scheme", t_.secure ? "https" : "http");
  add(":path", s.path_);
  add(":authority", authority_);
  for (const auto& [name, value] : s.request_headers_)
    add(name, value, name == "authorization" ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE);
  nghttp2_data_provider body;
  body.source.ptr = &s;
  body.read_callback = on_data_source;
  s.sent_ = 0;
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &body, &s);
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {  // this connection's ids are used up
    goaway_ = true;
    return resend(s);
  }
  if (id < 0) {
    s.fail(Code::Unavailable, std::string("The call could not start: ") + nghttp2_strerror(id));
    return retire(s);
  }
  s.id_ = id;
  s.submitted_ = Clock::now();
}

void Connection::cancel(Stream& s) noexcept {
  if (left_by_fork()) return;
  auto keep = shared_from_this();
  s.fail(Code::Cancelled, "Locally cancelled by application!");
  if (s.id_ >= 0 && session_ && state_ == State::Ready) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_CANCEL);
  } else {
    std::erase_if(pending_, [&](const std::shared_ptr<Stream>& p) { return p.get() == &s; });
    retire(s);
  }
  try {
    pump(false);
  } catch (...) {
    report("cancelling a gRPC call");
  }
}

void Connection::consumed(Stream& s, size_t n) {
  if (left_by_fork() || !session_ || s.id_ < 0 || state_ != State::Ready) return;
  nghttp2_session_consume_stream(session_, s.id_, n);
  pump(false);
}

void Connection::retire(Stream& s) {
  auto it = by_serial_.find(s.serial_);
  if (it == by_serial_.end()) return;
  retired_.push_back(it->second);  // let go of once nghttp2 has returned
  detach(s);
}

// Takes the call off this connection.
void Connection::detach(Stream& s) {
  auto it = by_serial_.find(s.serial_);
  if (it == by_serial_.end()) return;
  if (s.deadline_) deadlines_.erase(*std::exchange(s.deadline_, std::nullopt));
  by_serial_.erase(it);
  if (by_serial_.empty()) {
    idle_since_ = Clock::now();
    arm_idle_ = true;
  }
}

// A call the server never processed (refused, above a GOAWAY's last stream, never sent)
// is sent again once nghttp2 has returned: on this connection while it takes calls, else
// on a new one. A few times at most.
void Connection::resend(Stream& s) {
  if (s.resending_ || s.ended) return;
  s.id_ = -1;
  if (s.refusals_ >= kResends) {
    s.fail(Code::Unavailable, "The server did not process the call, sent " + std::to_string(kResends + 1) + " times");
    return retire(s);
  }
  ++s.refusals_;
  s.resending_ = true;
  (s.refusals_ > 1 ? paused_ : resend_).push_back(s.shared_from_this());
}

void Connection::on_paused() {
  pause_timer_.reset();
  auto keep = shared_from_this();
  for (auto& s : paused_) resend_.push_back(std::move(s));
  paused_.clear();
  pump(true);
}

// Moves a call this connection cannot carry to the loop's connection for the target (a
// new one: this one takes no calls), its deadline with it.
void Connection::send_elsewhere(const std::shared_ptr<Stream>& s) {
  detach(*s);
  try {
    for_target(loop_, t_)->add(s);
  } catch (nb::python_error& e) {
    s->fail(Code::Unavailable, "Could not send the call again: " + std::string(nb::str(e.value()).c_str()));
  }
}

// Arms the loop timer for the soonest deadline, unless it is armed for that one or sooner
// (never from nghttp2's callbacks: it may call the loop).
void Connection::arm_deadline() {
  if (deadlines_.empty()) return;
  Clock::time_point when = deadlines_.begin()->first;
  if (deadline_timer_.is_valid() && deadline_armed_ <= when) return;
  if (deadline_timer_.is_valid()) std::exchange(deadline_timer_, nb::object()).attr("cancel")();
  deadline_timer_ = later(std::max(0.0, std::chrono::duration<double>(when - Clock::now()).count()), on_deadline_);
  deadline_armed_ = when;
}

void Connection::on_deadline() {
  deadline_timer_.reset();
  auto keep = shared_from_this();
  Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Stream>> due;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it)
    if (auto s = by_serial_.find(it->second); s != by_serial_.end()) due.push_back(s->second);
  // A call sent with nothing received since has waited in vain: is the server still there?
  bool ask = false;
  for (auto& s : due) {
    s->fail(Code::DeadlineExceeded, "Deadline Exceeded");
    if (s->id_ >= 0 && session_ && state_ == State::Ready) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_CANCEL);
      deadlines_.erase(*std::exchange(s->deadline_, std::nullopt));  // retired when its reset is sent
      ask = ask || last_read_ <= s->submitted_;
    } else {
      std::erase_if(pending_, [&](const std::shared_ptr<Stream>& p) { return p == s; });
      retire(*s);
    }
  }
  // A connection still being made for calls that have all given up is given up too.
  if (state_ != State::Ready && by_serial_.empty()) close_with(Code::DeadlineExceeded, "Deadline Exceeded");
  if (ask) ping();
  if (state_ != State::Closed) arm_deadline();
  pump(true);
}

// --- connections: bytes --------------------------------------------------------------

void Connection::on_writable() {
  auto keep = shared_from_this();
  switch (state_) {
    case State::Connecting: {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
      watch_write(false);
      if (error) {
        last_error_ = errno_text(error);
        ::close(fd_);
        fd_ = -1;
        ++address_at_;
        try_connect();
      } else {
        connected();
      }
      break;
    }
    case State::Handshaking: handshake(); break;
    case State::Tunneling:
    case State::Ready: write_out(); break;
    default: watch_write(false);
  }
  pump(true);
}

void Connection::on_readable() {
  auto keep = shared_from_this();
  switch (state_) {
    case State::Tunneling: tunnel_read(); break;
    case State::Handshaking: handshake(); break;
    case State::Ready: read_frames(); break;
    default: watch_read(false);
  }
  pump(true);
}

void Connection::read_frames() {
  uint8_t buf[kReadChunk];
  // Bytes TLS has decrypted already get no socket event of their own: they are read too.
  for (int i = 0; state_ == State::Ready && (i < kReadsPerWake || (ssl_ && SSL_pending(ssl_) > 0)); ++i) {
    ssize_t n;
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
          return close_with(Code::Unavailable, "Socket closed");
        return close_with(Code::Unavailable, "TLS read from " + where() + " failed: " + ssl_error_text());
      }
      n = r;
    } else {
      n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return close_with(Code::Unavailable, "Socket closed");
      if (n < 0) return close_with(Code::Unavailable, "Read from " + where() + " failed: " + errno_text(errno));
    }
    last_read_ = Clock::now();
    feed(buf, static_cast<size_t>(n));
  }
}

void Connection::feed(const uint8_t* data, size_t n) {
  in_session_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  in_session_ = false;
  if (rv >= 0) return;
  // What nghttp2 refuses to read on (a flood, a broken frame) is the client's finding.
  if (violation_.empty()) violation_ = nghttp2_strerror(static_cast<int>(rv));
  Refusal refusal = breach("", NGHTTP2_NO_ERROR, "closed the connection");  // no GOAWAY goes out
  close_with(Code::Unavailable, refusal.text, true, refusal);
}

// The failure of the calls a breach of HTTP/2 ends: what the client found wrong in what
// the server sent (nghttp2's account of it, else what `error` stands for), and what the
// client did about it (with `error`, unless NO_ERROR). No limit of ours was passed.
Refusal Connection::breach(std::string_view where, uint32_t error, std::string_view action) {
  std::string why = std::exchange(violation_, {});
  if (why.empty()) switch (error) {
      case NGHTTP2_FLOW_CONTROL_ERROR: why = "data past the flow-control window"; break;
      case NGHTTP2_COMPRESSION_ERROR: why = "a header block the client's HPACK decoder refused"; break;
      case NGHTTP2_FRAME_SIZE_ERROR: why = "a frame of a size HTTP/2 does not allow"; break;
      case NGHTTP2_ENHANCE_YOUR_CALM: why = "more frames than the client takes"; break;
      default: why = "frames HTTP/2 does not allow";
    }
  std::string text = "The server broke HTTP/2" + std::string(where) + " (" + why + "): the client " +
                     std::string(action);
  if (error != NGHTTP2_NO_ERROR) text += std::string(" with ") + nghttp2_http2_strerror(error);
  return Refusal{std::move(text), std::nullopt};
}

void Connection::flush() {
  if (state_ == State::Ready && !in_session_) {
    for (;;) {
      const uint8_t* data = nullptr;
      in_session_ = true;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      in_session_ = false;
      if (n < 0) return close_with(Code::Unavailable, std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    write_out();
    if (state_ == State::Ready && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) &&
        out_.empty()) {
      if (sent_goaway_ == NGHTTP2_NO_ERROR) return close_with(Code::Unavailable, "The server closed the connection");
      // nghttp2 ended the session on a breach of HTTP/2 it found in what the server sent.
      Refusal refusal = breach("", sent_goaway_, "closed the connection");
      close_with(Code::Unavailable, refusal.text, true, refusal);
    }
  }
}

void Connection::write_out() {
  while (out_at_ < out_.size()) {
    const char* p = out_.data() + out_at_;
    size_t left = out_.size() - out_at_;
    ssize_t n;
    if (ssl_ && state_ == State::Ready) {
      ERR_clear_error();
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, 1 << 20)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return watch_write(true);
        return close_with(Code::Unavailable, "TLS write to " + where() + " failed: " + ssl_error_text());
      }
      n = r;
    } else {
      n = send(fd_, p, left, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watch_write(true);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return close_with(Code::Unavailable, "Write to " + where() + " failed: " + errno_text(errno));
    }
    out_at_ += static_cast<size_t>(n);
  }
  out_.clear();
  out_at_ = 0;
  if (out_.capacity() > 64 * 1024) std::string().swap(out_);
  if (state_ == State::Ready || state_ == State::Tunneling) watch_write(false);
}

// Watches the socket for reading or writing, or stops.
void Connection::watch(Io io, bool on) {
  bool& watching = io == Io::Read ? reading_ : writing_;
  if (on == watching || fd_ < 0) return;
  static constinit rt::py::Once names{[] {
    return nb::make_tuple(nb::str("add_reader"), nb::str("remove_reader"), nb::str("add_writer"),
                          nb::str("remove_writer"));
  }};
  size_t at = (io == Io::Read ? 0 : 2) + (on ? 0 : 1);
  if (on) loop_.attr(names.get()[at])(fd_, io == Io::Read ? on_readable_ : on_writable_);
  else loop_.attr(names.get()[at])(fd_);
  watching = on;
}

nb::object Connection::later(double seconds, nb::handle callback) const {
  static constinit rt::py::Once call_later{[] { return nb::str("call_later"); }};
  return loop_.attr(call_later)(seconds, callback);
}

// Wakes the calls that changed and sends what they queued, until neither is left; the
// outermost entry does it, so nghttp2 is never entered from its own callbacks.
void Connection::pump(bool from_loop) {
  if (pumping_) return;
  struct Pumping {
    bool& flag;
    ~Pumping() { flag = false; }
  } pumping{pumping_};
  pumping_ = true;
  from_loop_ = from_loop;
  auto keep = shared_from_this();
  for (;;) {
    flush();
    retired_.clear();
    if (!resend_.empty()) {
      std::vector<std::shared_ptr<Stream>> again;
      again.swap(resend_);
      for (auto& s : again) {
        s->resending_ = false;
        if (s->ended) continue;
        if (state_ == State::Ready && usable()) submit(*s);
        else send_elsewhere(s);
        if (s->ended) retire(*s);
      }
      continue;  // what was submitted goes out before the woken calls run
    }
    if (!paused_.empty() && !pause_timer_.is_valid()) {
      // 4 ms after the second refusal, doubling, at most 100 ms: about half a second in all.
      int refusals = paused_.front()->refusals_;
      double pause = std::min(0.1, 0.001 * static_cast<double>(1 << std::min(refusals, 7)));
      try {
        pause_timer_ = later(pause, on_paused_);
      } catch (nb::python_error& e) {  // the loop is closing: they go at once, or fail
        for (auto& p : paused_) resend_.push_back(std::move(p));
        paused_.clear();
        if (!interrupt_ && (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)))
          interrupt_.emplace(std::move(e));
        continue;
      }
    }
    if (arm_idle_ && by_serial_.empty() && state_ == State::Ready && !idle_timer_.is_valid()) {
      try {
        idle_timer_ = later(static_cast<double>(rt::http::pool_settings().idle_timeout), on_idle_);
      } catch (...) {
        report("arming the close of an idle gRPC connection");
      }
    }
    arm_idle_ = false;
    // After a GOAWAY, the connection goes once its last call has.
    if (goaway_ && by_serial_.empty() && state_ != State::Closed) close_with(Code::Unavailable, "GOAWAY");
    if (woken_.empty()) break;
    std::vector<std::shared_ptr<Stream>> batch;
    batch.swap(woken_);
    for (auto& s : batch) {
      s->queued_ = false;
      nb::object waiter = std::move(s->waiter_);
      if (!waiter.is_valid()) continue;
      try {
        rt::coro::settle(waiter, Py_None, false, from_loop_);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_SystemExit)) e.discard_as_unraisable("waking a gRPC call");
        else if (!interrupt_) interrupt_.emplace(std::move(e));
      }
    }
  }
  pumping_ = false;
  if (from_loop) raise_interrupt();
}

void Connection::raise_interrupt() {
  if (!interrupt_) return;
  nb::python_error e = std::move(*interrupt_);
  interrupt_.reset();
  throw e;
}

void Connection::close_with(Code code, const std::string& text, bool wake,
                            const std::optional<Refusal>& refusal) noexcept {
  if (state_ == State::Closed || left_by_fork()) return;
  state_ = State::Closed;
  std::vector<std::shared_ptr<Stream>> streams;
  for (auto& [serial, s] : by_serial_)
    if (!s->resending_ || !wake) streams.push_back(s);  // the server never saw those: they go elsewhere
  for (auto& s : streams) {
    if (!wake) s->waiter_.reset();  // its loop is gone: nothing is left to wake
    s->fail(code, text, refusal);
    retire(*s);
  }
  for (auto& s : paused_) resend_.push_back(std::move(s));  // sent elsewhere by the pump that follows
  paused_.clear();
  if (!wake) {  // and no pump follows: what it would let go of goes now
    woken_.clear();
    retired_.clear();
    resend_.clear();
  }
  pending_.clear();
  arm_idle_ = false;
  release();
  std::erase_if(all(), [this](const std::shared_ptr<Connection>& c) { return c.get() == this; });
}

// Lets go of the socket, the TLS state and the session. Never from nghttp2's callbacks:
// they return an error instead, and the connection is closed once nghttp2 has returned.
void Connection::release() noexcept {
  if (left_by_fork()) return;  // the parent's socket, TLS state and watches stay as they are
  try {
    watch_read(false);
    watch_write(false);
  } catch (...) {
    reading_ = writing_ = false;
    PyErr_Clear();
  }
  for (nb::object* timer : {&idle_timer_, &deadline_timer_, &keepalive_timer_, &pause_timer_}) {
    if (!timer->is_valid()) continue;
    try {
      timer->attr("cancel")();
    } catch (...) {
      PyErr_Clear();
    }
    timer->reset();
  }
  if (session_ && !in_session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// --- the calls' side -----------------------------------------------------------------

std::shared_ptr<Stream> open(const Target& target, std::string path,
                             rt::http::Pairs headers, std::string body,
                             double timeout) {
  for (auto& [name, value] : headers) {
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto bad = [](const std::string& s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
    if (name.empty() || name.starts_with(':') || bad(name) || bad(value))
      rt::py::raise_value_error("Invalid metadata: a key or value holds a line break or NUL, or a key is empty");
  }
  nb::object loop = rt::coro::running_loop();
  std::shared_ptr<Stream> s(new Stream());
  s->path_ = std::move(path);
  s->request_headers_ = std::move(headers);
  s->body_ = std::move(body);
  if (timeout > 0) s->due_ = Clock::now() + duration_of(timeout);
  Connection::for_target(loop, target)->add(s);
  return s;
}

}  // namespace rt::grpc::h2
