#include "rt/grpc/h2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "rt/base/codec/base64.h"
#include "rt/base/descriptors.h"
#include "rt/base/lines.h"
#include "rt/coro/loop.h"
#include "rt/coro/loop_exit.h"
#include "rt/http/client.h"
#include "rt/py/exit.h"
#include "rt/base/fork.h"

namespace rt::grpc::h2 {

namespace {

using Clock = std::chrono::steady_clock;
using rt::coro::loop_closed;
using rt::coro::report;

constexpr int32_t kStreamWindow = 256 * 1024;    // what one call may have unread
constexpr int32_t kConnectionWindow = 16 << 20;  // what every call together may have in flight
constexpr size_t kMaxHeaderBytes = 100 * 1024;   // of one header block
constexpr size_t kMaxProxyReply = 16 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kReadsPerWake = 64;  // then the loop serves others, and comes back
constexpr int kResends = 10;       // of a stream the server never processed
constexpr size_t kMaxViolationText = 200;  // of nghttp2's account of a breach

std::string errno_text(int e) { return std::strerror(e); }

std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// What grpcio reports for a stream the server reset.
Code code_for_reset(uint32_t error) {
  switch (error) {
    case NGHTTP2_REFUSED_STREAM: return Code::Unavailable;
    case NGHTTP2_CANCEL: return Code::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM: return Code::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY: return Code::PermissionDenied;
    default: return Code::Internal;
  }
}

// The client's TLS settings for one trust store, made once per process.
SSL_CTX* tls_context(const rt::base::TrustStore& trust, std::string& error) {
  static auto* contexts = new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
  std::pair<std::string, std::string> key{trust.file, trust.dir};
  if (auto it = contexts->find(key); it != contexts->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    error = ssl_error_text();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char alpn[] = {2, 'h', '2'};
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  bool roots = trust.system() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                              : SSL_CTX_load_verify_locations(ctx, path(trust.file), path(trust.dir)) == 1;
  if (!roots || SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) != 0) {
    if (trust.system()) error = "Could not load the system's trusted roots";
    else if (trust.variable.empty()) error = "Could not read the trusted roots in " + trust.file;
    else error = trust.variable + " names " + (trust.file.empty() ? trust.dir : trust.file) +
                 ", in which no trusted roots could be read";
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return contexts->emplace(std::move(key), ctx).first->second;
}

// An HTTP proxy from the environment, as grpcio reads one: grpc_proxy, https_proxy,
// then http_proxy, unless no_grpc_proxy or no_proxy names the host.
struct Proxy {
  std::string host;
  int port = 80;
  std::string authorization;  // "Basic ..." when the URL holds a user
  std::string error;          // a proxy setting we cannot use
};

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Whether the IP address `host` lies in the block `cidr` ("10.0.0.0/8", "::1/128").
bool in_block(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string base(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  int size = family == AF_INET ? 4 : 16;
  if (inet_pton(family, host.c_str(), a) != 1 || inet_pton(family, base.c_str(), b) != 1) return false;
  if (bits < 0 || bits > size * 8) return false;
  for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool bypassed(const std::string& host) {
  const char* list = env("no_grpc_proxy");
  if (!list) list = env("no_proxy");
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with('.')) item.remove_prefix(1);
    if (item.empty()) continue;
    if (item == "*" || item == host || in_block(host, item)) return true;
    if (host.size() > item.size() && host.ends_with(item) && host[host.size() - item.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<Proxy> proxy_for(const std::string& host) {
  const char* url = env("grpc_proxy");
  if (!url) url = env("https_proxy");
  if (!url) url = env("http_proxy");
  if (!url || bypassed(host)) return std::nullopt;
  Proxy p;
  std::string_view rest(url);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) != "http") {
      p.error = "Only http:// proxies are supported, not " + std::string(rest.substr(0, scheme)) + "://";
      return p;
    }
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    p.authorization = "Basic " + rt::base::codec::base64_encode(rt::base::grpc::percent_decode(rest.substr(0, at)));
    rest.remove_prefix(at + 1);
  }
  std::tie(p.host, p.port) = split_host_port(rest, 80);
  if (p.host.empty() || p.port <= 0 || p.port > 65535) p.error = "The proxy setting names no host and port";
  return p;
}

// An IP address written in `host`, or nothing for a name.
std::optional<sockaddr_storage> numeric(const std::string& host, int port, socklen_t& len) {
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

std::string frame_name(uint8_t type) {
  static constexpr const char* names[] = {"DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                          "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
  return type < std::size(names) ? names[type] : "type " + std::to_string(type);
}

Clock::duration duration_of(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

std::pair<std::string, int> split_host_port(std::string_view text, int default_port) {
  int port = default_port;
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
    port = std::atoi(std::string(text.substr(colon + 1)).c_str());
    text = text.substr(0, colon);
  }
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return {std::string(text), port};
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

void Stream::wake() {
  if (queued_ || !waiter_.is_valid() || !conn_) return;
  queued_ = true;
  conn_->woke(*this);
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

// --- connections: making one ---------------------------------------------------------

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
    if (*s->deadline_ == deadlines_.begin()) arm_deadline();
  }
  if (state_ == State::Ready) {
    submit(*s);
    watch_peer();
    pump(false);
    return;
  }
  pending_.push_back(std::move(s));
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
  if (state_ != State::Resolving) return;
  auto keep = shared_from_this();
  const std::string& host = proxy_ ? proxy_->host : host_;
  try {
    nb::object infos = task.attr("result")();
    for (nb::handle info : infos) {
      nb::tuple address = nb::borrow<nb::tuple>(info[4]);
      socklen_t len = 0;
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
    exhausted.reset();
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), len) == 0) return connected();
    if (errno == EINPROGRESS) return watch_write(true);
    last_error_ = errno_text(errno);
    ::close(fd_);
    fd_ = -1;
  }
  std::string via = proxy_ ? " through the proxy at " + proxy_->host + " port " + std::to_string(proxy_->port) : "";
  if (exhausted) {  // the process's own limit, not the network's
    std::string text = "Could not open a connection to " + where() + via + ": " + *exhausted;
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
      if (in_.size() > kMaxProxyReply) return close_with(Code::Unavailable, "The reply of " + proxy + " is too long");
      continue;
    }
    std::string_view line = std::string_view(in_).substr(0, in_.find("\r\n"));
    size_t space = line.find(' ');
    int status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    if (status < 200 || status > 299)
      return close_with(Code::Unavailable, "CONNECT to " + authority_ + " through " + proxy + " refused: HTTP " +
                                               std::to_string(status));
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
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str());
  else {
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
    SSL_set1_host(ssl_, host_.c_str());
  }
  if (!in_.empty()) return close_with(Code::Unavailable, "The proxy sent bytes before the TLS handshake");
  state_ = State::Handshaking;
  handshake();
}

void Connection::handshake() {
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
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);  // until the server's settings say
  int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (rv != 0) return close_with(Code::Unavailable, nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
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
    std::string early = std::move(in_);
    in_.clear();
    feed(reinterpret_cast<const uint8_t*>(early.data()), early.size());
  }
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

// --- connections: keepalive ----------------------------------------------------------

// Arms the keepalive timer for `when`, unless it is armed for then or sooner.
void Connection::arm_keepalive(Clock::time_point when) {
  if (keepalive_timer_.is_valid() && keepalive_armed_ <= when) return;
  if (keepalive_timer_.is_valid()) std::exchange(keepalive_timer_, nb::object()).attr("cancel")();
  keepalive_timer_ = later(std::max(0.0, std::chrono::duration<double>(when - Clock::now()).count()), on_keepalive_);
  keepalive_armed_ = when;
}

// With calls in flight, the next PING falls due a keepalive time after the last frame.
void Connection::watch_peer() {
  if (state_ != State::Ready || by_serial_.empty()) return;
  if (ping_due_) return arm_keepalive(*ping_due_);
  if (t_.keepalive_time > 0) arm_keepalive(last_read_ + duration_of(t_.keepalive_time));
}

// Asks the peer for an answer, unless a question is open already.
void Connection::ping() {
  if (state_ != State::Ready || ping_due_) return;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return;
  ping_due_ = Clock::now() + duration_of(t_.keepalive_timeout);
  arm_keepalive(*ping_due_);
}

void Connection::on_keepalive() {
  keepalive_timer_.reset();
  if (state_ != State::Ready) return;
  auto keep = shared_from_this();
  Clock::time_point now = Clock::now();
  if (ping_due_ && *ping_due_ <= now) {
    // The peer is gone, or the path to it: nothing it could still send is waited for.
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", t_.keepalive_timeout);
    close_with(Code::Unavailable, std::string("keepalive watchdog timeout: ") + where() +
                                      " did not answer a ping within " + limit + " s");
  } else if (!ping_due_ && t_.keepalive_time > 0 && !by_serial_.empty() &&
             last_read_ + duration_of(t_.keepalive_time) <= now) {
    ping();
  } else {
    watch_peer();
  }
  pump(true);
}

void Connection::on_idle() {
  idle_timer_.reset();
  if (state_ == State::Closed || !by_serial_.empty()) return;
  auto keep = shared_from_this();
  double idle = std::chrono::duration<double>(Clock::now() - idle_since_).count();
  double limit = static_cast<double>(rt::http::pool_settings().idle_timeout);
  if (idle + 0.001 < limit) {
    idle_timer_ = later(limit - idle, on_idle_);
    return;
  }
  if (session_ && state_ == State::Ready) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    flush();
  }
  close_with(Code::Unavailable, "The connection was idle");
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

// --- nghttp2's callbacks -------------------------------------------------------------

ssize_t Connection::on_data_source(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  size_t n = std::min(length, s->body_.size() - s->sent_);
  std::memcpy(buf, s->body_.data() + s->sent_, n);
  s->sent_ += n;
  if (s->sent_ == s->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->ended) return 0;
  s->header_bytes_ += namelen + valuelen;
  if (s->header_bytes_ > kMaxHeaderBytes) {  // the stream is reset
    std::string text = rt::base::limit_text("The reply's header block", kMaxHeaderBytes);
    s->fail(Code::Internal, text, Refusal{text, kMaxHeaderBytes});
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (!s->headers_done) {
    if (n == ":status") s->status = std::atol(std::string(v).c_str());
    else if (!n.starts_with(':')) s->headers.add(n, v);
  } else if (!n.starts_with(':')) {
    s->trailers.add(n, v);
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {  // the streams above its last nghttp2 closes next
    c->goaway_ = true;
    c->goaway_last_ = std::min(c->goaway_last_, frame->goaway.last_stream_id);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    c->ping_due_.reset();  // the peer answered
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->ended) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
    if (s->status >= 100 && s->status < 200) {  // informational: the answer's headers come next
      s->status = 0;
      s->headers.clear();
      s->header_bytes_ = 0;
      return 0;
    }
    s->headers_done = true;
    s->headers.shrink();
    s->answered();
    s->wake();
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->ended = true;
    s->trailers.shrink();
    s->wake();
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                              void*) {
  nghttp2_session_consume_connection(session, len);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s || s->ended) return 0;
  s->data_.append(reinterpret_cast<const char*>(data), len);
  s->wake();
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, int32_t id, uint32_t error, void* self) {
  auto* c = static_cast<Connection*>(self);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s || s->resending_) return 0;
  // A stream the server never processed is sent again: one it refused (beyond what it
  // allows at once, a place it frees a little after the client has seen a stream end),
  // one above the last stream of its GOAWAY, one nghttp2 never sent.
  if ((error == NGHTTP2_REFUSED_STREAM || (c->goaway_ && id > c->goaway_last_)) && !s->ended && !s->headers_done) {
    c->resend(*s);
    return 0;
  }
  if (!s->ended) {
    if (error == NGHTTP2_NO_ERROR) s->fail(Code::Internal, "The stream closed before the reply ended");
    else s->fail(code_for_reset(error), std::string("Stream reset by the server: ") + nghttp2_http2_strerror(error));
  }
  s->wake();
  c->retire(*s);
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {  // ours: a breach nghttp2 found ends the session
    if (frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
    c->sent_goaway_ = frame->goaway.error_code;
    if (size_t n = std::min(frame->goaway.opaque_data_len, kMaxViolationText))  // nghttp2's reason
      c->violation_.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data), n);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->ended) return 0;  // the client's own resets (a cancel, a deadline, a limit) end the call first
  // nghttp2 reset the stream on a breach of HTTP/2 it found in what the server sent on it.
  Refusal refusal = c->breach(" on the call's stream", frame->rst_stream.error_code, "reset the stream");
  s->fail(Code::Internal, refusal.text, refusal);
  return 0;
}

int Connection::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* c = static_cast<Connection*>(self);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s)  // a stream nghttp2 had not opened yet
    for (auto& [serial, call] : c->by_serial_)
      if (call->id_ == frame->hd.stream_id) s = call.get();
  if (!s || s->headers_done) return 0;
  c->resend(*s);  // the request never left
  return 0;
}

int Connection::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* self) {
  static_cast<Connection*>(self)->violation_ = frame_name(frame->hd.type) + " frame: " + nghttp2_strerror(error);
  return 0;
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
