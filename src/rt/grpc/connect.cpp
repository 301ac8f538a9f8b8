// Making a gRPC connection: the loop's connection for a target, the address (resolved
// on the loop's executor), the socket, a CONNECT tunnel through the environment's proxy,
// the TLS handshake with ALPN "h2", then the HTTP/2 session the pending calls go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "rt/base/descriptors.h"
#include "rt/coro/loop.h"
#include "rt/coro/loop_exit.h"
#include "rt/grpc/connection.h"
#include "rt/grpc/tls.h"
#include "rt/py/exit.h"

namespace rt::grpc::h2 {

namespace {

using rt::coro::loop_closed;

constexpr int32_t kStreamWindow = 256 * 1024;    // what one call may have unread
// 16 MiB is room for 64 calls with a full window of 256 KiB each, so one slow reader cannot use up
// the connection.
constexpr int32_t kConnectionWindow = 16 << 20;  // what every call together may have in flight
constexpr size_t kMaxProxyReply = 16 * 1024;

// An IP address written in `host`, or nothing for a name.
std::optional<sockaddr_storage> numeric(const std::string& host, int port, socklen_t& len) {
  // len is set only along with a result. The port is narrowed to 16 bits here, so it has to be in
  // range already, as Channel::start() checks for a target. Bracketed IPv6 such as "[::1]" counts
  // as a name.
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return ss;
  }
  return std::nullopt;
}

}  // namespace

// Calls of one loop to an equal target share a connection, even one still being made, whose calls
// then wait in pending_. A new connection is returned Idle; the first add() sets it going.
std::shared_ptr<Connection> Connection::for_target(nb::handle loop, const Target& t) {
  static bool releasing = false;  // set under the GIL
  if (!std::exchange(releasing, true)) rt::py::on_exit(&Connection::release_at_exit);
  auto& list = all();
  // A parent's, after fork(): forgotten, never closed (each of them does nothing once
  // inherited), and let go of once the list is done with, as that runs Python.
  std::vector<std::shared_ptr<Connection>> gone;
  std::erase_if(list, [&](const std::shared_ptr<Connection>& c) {
    if (!c->left_by_fork()) return false;
    gone.push_back(c);
    return true;
  });
  for (const auto& c : list)
    if (c->usable() && c->serves(loop, t)) return c;
  // Those of loops closed meanwhile go (each takes itself off the list as it closes).
  // Asking runs Python, which may let another thread at the list: it is copied first.
  std::vector<std::shared_ptr<Connection>> stale(list);
  std::erase_if(stale, [](const std::shared_ptr<Connection>& c) { return !loop_closed(c->loop_); });
  for (const auto& c : stale) c->close_with(Code::Unavailable, "The loop was closed", false);
  auto c = std::make_shared<Connection>(loop, t);
  // The connection owns these callbacks, so a strong pointer in them would be a cycle that keeps
  // it alive. With a weak one, a callback that comes after the connection is gone does nothing.
  std::weak_ptr<Connection> weak = c;
  c->on_readable_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_readable();
  });
  c->on_writable_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_writable();
  });
  c->on_deadline_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_deadline();
  });
  c->on_idle_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_idle();
  });
  c->on_keepalive_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_keepalive();
  });
  c->on_paused_ = nb::cpp_function([weak]() {
    if (auto c = weak.lock()) c->on_paused();
  });
  c->on_resolved_ = nb::cpp_function([weak](nb::handle task) {
    if (auto c = weak.lock()) c->resolved(task);
  });
  list.push_back(c);
  return c;
}

void Connection::release_at_exit() {
  // Asking whether a loop runs runs Python, which may let another thread at the list: it
  // is copied first.
  std::vector<std::shared_ptr<Connection>> left(all());
  std::erase_if(left, [](const std::shared_ptr<Connection>& c) {
    return c->left_by_fork() || !rt::coro::left_at_exit(c->loop_);
  });
  for (auto& c : left) {
    c->close_with(Code::Unavailable, "The interpreter is exiting", false);
    // Streams still hold the connection, and the cyclic GC cannot see what it holds.
    for (nb::object* o : {&c->loop_, &c->on_readable_, &c->on_writable_, &c->on_deadline_, &c->on_idle_,
                          &c->on_keepalive_, &c->on_resolved_, &c->on_paused_})
      *o = nb::none();
  }
}

void Connection::add(std::shared_ptr<Stream> s) {
  s->conn_ = shared_from_this();
  s->serial_ = next_serial_++;
  by_serial_.emplace(s->serial_, s);
  if (s->due_) {
    s->deadline_ = deadlines_.emplace(*s->due_, s->serial_);
    // The one timer moves only for a new soonest deadline: with calls due in 5 s and 8 s, one due
    // in 6 s leaves it alone and one due in 3 s rearms it.
    if (*s->deadline_ == deadlines_.begin()) arm_deadline();
  }
  if (state_ == State::Ready) {
    submit(*s);
    watch_peer();
    pump(false);
    return;
  }
  pending_.push_back(std::move(s));
  // The first call starts the connection; those that come while it is being made are submitted by
  // ready().
  if (state_ != State::Idle) return;
  try {
    start();
  } catch (nb::python_error& e) {
    close_with(Code::Unavailable, "Could not start connecting to " + where() + ": " + nb::str(e.value()).c_str());
  }
  pump(false);
}

void Connection::start() {
  proxy_ = proxy_for(host_);
  if (proxy_ && !proxy_->error.empty()) return close_with(Code::Unavailable, proxy_->error);
  // With a proxy, its own name is looked up here; the target's goes into the CONNECT for the proxy
  // to resolve.
  const std::string& host = proxy_ ? proxy_->host : host_;
  int port = proxy_ ? proxy_->port : t_.port;
  socklen_t len = 0;
  if (auto address = numeric(host, port, len)) {
    addresses_.emplace_back(*address, len);
    return try_connect();
  }
  state_ = State::Resolving;
  static constinit rt::py::Once names{[] {
    nb::module_ socket = nb::module_::import_("socket");
    return nb::make_tuple(nb::module_::import_("asyncio").attr("ensure_future"), socket.attr("SOCK_STREAM"));
  }};
  using namespace nb::literals;
  nb::object lookup = loop_.attr("getaddrinfo")(host, port, "type"_a = names.get()[1]);
  nb::object task = names.get()[0](lookup, "loop"_a = loop_);
  task.attr("add_done_callback")(on_resolved_);
}

void Connection::resolved(nb::handle task) {
  // The connection may have been closed during the lookup; the late result is then dropped.
  if (state_ != State::Resolving) return;
  // Closing lets go of references to the connection, so one is held here until pump() has
  // returned.
  auto keep = shared_from_this();
  const std::string& host = proxy_ ? proxy_->host : host_;
  try {
    nb::object infos = task.attr("result")();
    for (nb::handle info : infos) {
      nb::tuple address = nb::borrow<nb::tuple>(info[4]);
      socklen_t len = 0;
      // The resolver gives addresses as text, which numeric() turns into a sockaddr. One it cannot
      // read, such as "fe80::1%eth0", is skipped, and if none is left the lookup counts as failed.
      if (auto ss = numeric(nb::cast<std::string>(address[0]), nb::cast<int>(address[1]), len))
        addresses_.emplace_back(*ss, len);
    }
  } catch (nb::python_error& e) {
    close_with(Code::Unavailable, "DNS resolution failed for " + host + ": " + std::string(nb::str(e.value()).c_str()));
    return pump(true);
  }
  if (addresses_.empty()) close_with(Code::Unavailable, "DNS resolution failed for " + host + ": no address");
  else try_connect();
  pump(true);
}

void Connection::try_connect() {
  state_ = State::Connecting;
  std::optional<std::string> exhausted;
  for (; address_at_ < addresses_.size(); ++address_at_) {
    const auto& [address, len] = addresses_[address_at_];
    fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      last_error_ = errno_text(errno);
      exhausted = rt::base::descriptors_exhausted(errno);
      continue;
    }
    // Exhaustion counts only if the last socket() met it: when the first address gets no
    // descriptor and the second gets one but is refused, the error is a plain failure to connect.
    exhausted.reset();
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), len) == 0) return connected();
    // The non-blocking connect is still under way; the socket turns writable once its outcome is
    // known.
    if (errno == EINPROGRESS) return watch_write(true);
    last_error_ = errno_text(errno);
    ::close(fd_);
    // The system may give the same number to another file, so the closed descriptor must not stay
    // in fd_.
    fd_ = -1;
  }
  std::string via = proxy_ ? " through the proxy at " + proxy_->host + " port " + std::to_string(proxy_->port) : "";
  if (exhausted) {  // the process's own limit, not the network's
    std::string text = "Could not open a connection to " + where() + via + ": " + *exhausted;
    // The last field sets exhausted and there is no limit to name, so raise_instance() in
    // channel.cpp marks the error as exhaustion rather than as a refusal.
    return close_with(Code::Unavailable, text, true, Refusal{text, std::nullopt, true});
  }
  close_with(Code::Unavailable, "Failed to connect to " + where() + via + ": " + last_error_);
}

void Connection::connected() {
  if (proxy_) {
    state_ = State::Tunneling;
    out_ = "CONNECT " + authority_ + " HTTP/1.1\r\nHost: " + authority_ + "\r\n";
    if (!proxy_->authorization.empty()) out_ += "Proxy-Authorization: " + proxy_->authorization + "\r\n";
    out_ += "\r\n";
    write_out();
    return watch_read(true);
  }
  begin_tls();
}

void Connection::tunnel_read() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    std::string proxy = "the proxy at " + proxy_->host + " port " + std::to_string(proxy_->port);
    if (n <= 0) return close_with(Code::Unavailable, "The connection to " + proxy + " closed during CONNECT");
    in_.append(buf, static_cast<size_t>(n));
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Four full reads make 16384 bytes, which still passes; the next one without a blank line
      // ends the connection.
      if (in_.size() > kMaxProxyReply) return close_with(Code::Unavailable, "The reply of " + proxy + " is too long");
      continue;
    }
    std::string_view line = std::string_view(in_).substr(0, in_.find("\r\n"));
    size_t space = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A line
    // without a space gives 0 and is refused.
    int status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    if (status < 200 || status > 299)
      return close_with(Code::Unavailable, "CONNECT to " + authority_ + " through " + proxy + " refused: HTTP " +
                                               std::to_string(status));
    // Bytes behind the proxy's headers stay in in_: ready() feeds them to the session in
    // cleartext, while begin_tls() refuses them for a secure target.
    in_.erase(0, end + 4);
    watch_read(false);
    return begin_tls();
  }
}

void Connection::begin_tls() {
  if (!t_.secure) return ready();
  std::string error;
  SSL_CTX* ctx = tls_context(t_.trust, error);
  if (!ctx) return close_with(Code::Unavailable, error);
  ssl_ = SSL_new(ctx);
  if (!ssl_) return close_with(Code::Unavailable, "TLS: " + ssl_error_text());
  SSL_set_fd(ssl_, fd_);
  socklen_t len = 0;
  bool ip = numeric(host_, t_.port, len).has_value();
  // An address is matched against the certificate's IP entries, and no SNI is sent, as that takes
  // names only. Both branches use host_, so it is the server and not the proxy that is verified.
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
  else {
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
    SSL_set1_host(ssl_, host_.c_str());
  }
  // OpenSSL reads from the socket itself, so bytes already in in_ would be missing from the
  // handshake.
  if (!in_.empty()) return close_with(Code::Unavailable, "The proxy sent bytes before the TLS handshake");
  state_ = State::Handshaking;
  handshake();
}

void Connection::handshake() {
  // SSL_get_error() also looks at the thread's error queue, where an old entry would be taken for
  // a failure of this call.
  ERR_clear_error();
  int r = SSL_connect(ssl_);
  if (r == 1) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0)
      return close_with(Code::Unavailable, "The server did not speak HTTP/2");
    return ready();
  }
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      // A connected socket is writable most of the time, so a write watch left on would wake the
      // loop over and over.
      watch_write(false);
      return watch_read(true);
    case SSL_ERROR_WANT_WRITE:
      return watch_write(true);
    default: {
      long verify = SSL_get_verify_result(ssl_);
      std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ssl_error_text();
      return close_with(Code::Unavailable, "TLS handshake with " + where() + " failed: " + why);
    }
  }
}

void Connection::ready() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return close_with(Code::Unavailable, "Out of memory");
  }
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, on_frame_not_send);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, on_invalid_frame);
  // nghttp2 then gives the server new window only for bytes it is told were consumed, so a call
  // that is not being read holds its sender back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);  // until the server's settings say
  int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (rv != 0) return close_with(Code::Unavailable, nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  // The setting above covers streams only; stream 0 stands for the connection, whose window starts
  // at 65535 bytes whatever the settings say.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  state_ = State::Ready;
  last_read_ = Clock::now();
  watch_write(false);
  watch_read(true);
  std::vector<std::shared_ptr<Stream>> waiting;
  waiting.swap(pending_);
  for (auto& s : waiting)
    if (!s->ended) submit(*s);
  watch_peer();
  if (!in_.empty()) {
    // Taken out of in_ first, so that feed() reads from memory that no change to the connection's
    // own buffer can move.
    std::string early = std::move(in_);
    in_.clear();
    feed(reinterpret_cast<const uint8_t*>(early.data()), early.size());
  }
}

}  // namespace rt::grpc::h2
