#include "rt/http/transfer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "rt/base/address.h"
#include "rt/base/descriptors.h"
#include "rt/base/lines.h"
#include "rt/py/refusal.h"
#include "rt/base/url.h"

namespace rt::http {

std::optional<std::string_view> Headers::find(std::string_view name) const {
  std::optional<std::string_view> out;
  any([&](std::string_view n, std::string_view v) { return iequals(n, name) && (out = v, true); });
  return out;
}

std::vector<std::string> Headers::get_list(std::string_view name) const {
  std::vector<std::string> out;
  any([&](std::string_view n, std::string_view v) {
    if (iequals(n, name)) out.emplace_back(v);
    return false;
  });
  return out;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> out;
  any([&](std::string_view n, std::string_view v) {
    if (!iequals(n, name)) return false;
    if (out)
      out->append(", ").append(v);
    else
      out.emplace(v);
    return false;
  });
  return out;
}

std::vector<Headers::Item> Headers::items() const {
  std::vector<Item> out;
  any([&](std::string_view n, std::string_view v) {
    out.emplace_back(n, v);
    return false;
  });
  return out;
}

namespace {

bool has_header(const Pairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A whole body is read into one allocation of the size the server announces, with the
// room a JSON parser reads past its end: no copy as it grows, none to pad it.
void reserve_body(Transfer& t) {
  std::optional<std::string_view> length = t.headers.find("content-length");
  if (!length) return;
  size_t n = 0;
  for (char c : *length) {
    if (c < '0' || c > '9' || n > kMaxBody) return;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n > kMaxBody) return;  // refused as it passes the bound
  t.content.reserve(n + kBodyPadding);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->last_activity = Clock::now();
  t->answered = true;
  if (t->headers_done) return line.size();  // trailers: nothing reads them
  if (line.starts_with("HTTP/")) {
    // A new header block: a 1xx answer or a redirect followed precedes the final one.
    t->headers.clear();
    t->reason.clear();
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos
                                            ? line.size()
                                            : line.find(' ') + 1);
    t->status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    if (rest.size() > 4) t->reason = std::string(trim(rest.substr(4)));
    return line.size();
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    bool redirect = t->follow && is_redirect(t->status) && t->headers.find("location");
    if (redirect) t->connected = false;  // the next hop connects anew
    if (t->status >= 200 && !redirect) {
      t->headers_done = true;
      t->headers.shrink();
      // A streamed response is handed out now, long before collect_info runs.
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &t->http_version);
      if (t->stream)
        t->mark_dirty();
      else
        reserve_body(*t);
    }
    return line.size();
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t->headers.extend_last(body);
    return line.size();
  }
  size_t colon = body.find(':');
  if (colon == std::string_view::npos) return line.size();
  t->headers.add(trim(body.substr(0, colon)), trim(body.substr(colon + 1)));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  if (!t->stream) {
    if (t->content.size() + len > kMaxBody) {
      // Refused: curl ends the transfer.
      std::string().swap(t->content);
      t->error = ErrorKind::TooLarge;
      t->error_text = rt::base::limit_text("The reply's body", kMaxBody);
      t->error_limit = kMaxBody;
      return 0;
    }
    t->content.append(data, len);
    return len;
  }
  // Back-pressure: leave the bytes with curl until the consumer has drained what is
  // buffered. Over HTTP/1.1 curl stops reading the socket; over HTTP/2 it lets the
  // stream's flow-control window run out, and the other streams of its connection go on.
  if (t->buffered >= kHighWater) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(data, len);
  t->buffered += len;
  t->mark_dirty();
  return len;
}

// Why `t`'s peer policy refuses ip:port, or "" when the peer may be reached.
std::string refusal(Transfer& t, const char* ip, long port, bool connected) {
  if (!t.peers) return {};
  if (t.peers->counts_as_public(ip, port)) {
    if (connected) t.reached_public = true;
    return {};
  }
  if (t.peers->public_only)
    return std::string("Refused to connect to ") + ip + ": not a public address";
  if (t.peers->stay_public && t.reached_public)
    return std::string("Refused to connect to ") + ip +
           ": a redirect from a public address may not lead to one that is not";
  return {};
}

// Whether curl is about to send the request again though no answer came to its last
// send: it does so on its own when a reused HTTP/1.1 connection dies before the reply's
// first byte. The server may have read and run that request, so the attempt ends here,
// failed as its connection failed, and the caller's retry policy decides on another.
// A stream an HTTP/2 server refused unseen goes again, as that protocol allows.
bool unasked_resend(Transfer& t) {
  if (!t.sent || t.answered || t.multiplexed) return false;
  if (t.error == ErrorKind::Transport) {
    // curl keeps the dead connection's failure in the error buffer; a clean close leaves none.
    t.error = t.errbuf[0] ? ErrorKind::Read : ErrorKind::RemoteProtocol;
    t.error_text = t.errbuf[0] ? t.errbuf : "Empty reply from server";
  }
  return true;
}

// Whether TLS chose HTTP/2 for the transfer's connection.
bool negotiated_http2(CURL* easy) {
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
      tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
    return false;
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
}

// Opens each socket curl connects with, unless the peer policy refuses its address.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (refuses_address(*t, purpose, address)) return CURL_SOCKET_BAD;
  return open_socket(*t, address);
}

// Runs once a connection is up (new or reused), before the request is sent on it.
int on_prereq(void* user, char* peer_ip, char*, int peer_port, int) {
  auto* t = static_cast<Transfer*>(user);
  if (unasked_resend(*t)) return CURL_PREREQFUNC_ABORT;
  std::string refused = refusal(*t, peer_ip, peer_port, true);
  if (!refused.empty()) {
    t->error = ErrorKind::ForbiddenAddress;
    t->error_text = std::move(refused);
    return CURL_PREREQFUNC_ABORT;
  }
  t->connected = true;
  t->sent = true;
  t->answered = false;
  t->multiplexed = t->may_multiplex && negotiated_http2(t->easy);
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// curl's smallest receive buffer, for HTTP/1.1 streams (a held stream keeps little).
constexpr long kStreamReceiveBuffer = 1024;
// curl's default upload buffer, and its smallest.
constexpr long kUploadBuffer = 64 * 1024, kHttp2UploadBuffer = 16 * 1024;

long to_ms(double seconds) {
  return std::max(1L, static_cast<long>(std::ceil(seconds * 1000)));
}

}  // namespace

bool refuses_address(Transfer& t, curlsocktype purpose, const curl_sockaddr* address) {
  if (!t.peers || purpose != CURLSOCKTYPE_IPCXN) return false;
  char ip[INET6_ADDRSTRLEN] = "";
  long port = 0;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    port = ntohs(in6->sin6_port);
  }
  std::string refused = refusal(t, ip, port, false);
  if (refused.empty()) return false;
  t.refused = std::move(refused);
  return true;
}

curl_socket_t open_socket(Transfer& t, const curl_sockaddr* address) {
  if (unasked_resend(t)) return CURL_SOCKET_BAD;
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  t.socket_errno = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

bool PeerPolicy::counts_as_public(std::string_view ip, long port) const {
  if (rt::base::is_public_address(ip)) return true;
  std::string peer = std::string(ip) + ":" + std::to_string(port);
  for (const std::string& a : allowed)
    if (a == peer) return true;
  return false;
}

CURL* EasyPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      CURL* easy = spare_.back();
      spare_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void EasyPool::give(CURL* easy) {
  curl_easy_reset(easy);
  {
    std::lock_guard lock(mutex_);
    if (!cleared_ && spare_.size() < kKept) return spare_.push_back(easy);
  }
  curl_easy_cleanup(easy);
}

void EasyPool::clear() {
  std::vector<CURL*> spare;
  {
    std::lock_guard lock(mutex_);
    cleared_ = true;
    spare.swap(spare_);
  }
  for (CURL* easy : spare) curl_easy_cleanup(easy);
}

Transfer::Transfer() = default;
Transfer::~Transfer() { release(); }

void Transfer::release(EasyPool* pool) {
  if (easy) pool ? pool->give(easy) : curl_easy_cleanup(easy);
  easy = nullptr;
  if (header_list) curl_slist_free_all(header_list);
  header_list = nullptr;
  if (mime) curl_mime_free(mime);
  mime = nullptr;
}

namespace {

// A request's URL with its query, and its scheme (lower-cased).
struct Target {
  std::string url, scheme;
};

// Checks the method and URL of `r`, and keeps the method (upper-cased) and the URL
// with its secrets hidden, for the error messages.
Target check_target(Transfer& t, const Request& r) {
  for (char c : r.method)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
      rt::py::raise_value_error("Invalid HTTP method " + rt::py::quoted(r.method));
  t.method = r.method;
  for (char& c : t.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Target target{rt::base::append_query(r.url, r.params), {}};
  t.redacted_url = rt::base::redact_url(target.url);
  target.scheme = target.url.substr(0, target.url.find(':'));
  for (char& c : target.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (target.scheme != "http" && target.scheme != "https")
    rt::py::raise_value_error("Unsupported URL (http and https only): " + t.redacted_url);
  if (t.redacted_url == "<invalid URL>") rt::py::raise_value_error("Invalid URL");
  return target;
}

// Takes an easy handle (from `pool`, or a new one) for `url`, on the connections,
// DNS cache and TLS sessions of `share`.
void open_handle(Transfer& t, const std::string& url, CURLSH* share, EasyPool* pool) {
  t.easy = pool ? pool->take() : curl_easy_init();
  if (!t.easy) throw std::bad_alloc();
  curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(t.easy, CURLOPT_SHARE, share);
  curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// The HTTP version, redirects, certificate checks and content decoding.
void set_protocol(Transfer& t, const Options& o, const std::string& scheme) {
  CURL* easy = t.easy;
  long version = o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, version);
  // A request waits for a connection being made to its origin to tell (by ALPN) whether
  // it can share it, rather than opening one of its own: a burst opens about one
  // connection per server limit of streams. Its timeouts run on meanwhile.
  if (o.http2 && scheme == "https") curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, o.verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, o.verify ? 2L : 0L);
  // A store of the client's replaces curl's built-in bundle and folder both.
  if (o.verify && !o.trust.system()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, o.trust.file.empty() ? nullptr : o.trust.file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, o.trust.dir.empty() ? nullptr : o.trust.dir.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The callbacks that fill the response and judge each connection's peer.
void set_callbacks(Transfer& t) {
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(t.easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, &t);
}

// curl's receive and upload buffers, kept for the whole transfer.
void set_buffers(Transfer& t, const Request& r, bool http1) {
  // A streamed response is mostly held open waiting for small events, and curl keeps
  // its receive buffer for the whole transfer: a small one keeps a held stream small.
  // A whole body is read at once and keeps curl's larger default.
  // Not for HTTP/2: curl 7.88 then read more of the connection than it delivered in one
  // pass, and the rest waited for the next socket event, which might never come (a
  // stream stalled until its deadline); not tried again on 8.14.
  if (t.stream && http1) curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
  // Over HTTP/2 curl sends every body through its upload buffer (64 KB by default, kept
  // for the whole transfer, a held stream's among them): its smallest size serves a
  // request's few bytes, and a large body goes in HTTP/2's 16 KB frames anyway. Set on
  // every transfer: setting it drops the buffer a pooled handle kept at another size.
  bool has_upload = r.body || !r.form.empty() || !r.files.empty() || r.multipart;
  curl_easy_setopt(t.easy, CURLOPT_UPLOAD_BUFFERSIZE, !http1 && has_upload ? kHttp2UploadBuffer : kUploadBuffer);
}

// The request's timeouts, or the client's: curl keeps the connect and whole-transfer
// ones, the driver the read timeout and the other two while curl holds the transfer
// back without a connection (held_deadlines.h).
void set_timeouts(Transfer& t, const Request& r, const Options& o) {
  if (auto v = r.connect_timeout ? r.connect_timeout : o.connect_timeout) {
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*v));
    t.connect_limit = static_cast<double>(to_ms(*v)) / 1000;
  }
  if (auto v = r.timeout ? r.timeout : o.timeout) {
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, to_ms(*v));
    t.whole_limit = static_cast<double>(to_ms(*v)) / 1000;
  }
  if (auto v = r.read_timeout ? r.read_timeout : o.read_timeout) t.read_timeout = *v;
}

// The body: multipart, url-encoded form fields or raw bytes, with its Content-Type
// added to the request's headers.
void set_body(Transfer& t, Request& r) {
  Pairs& h = r.headers;
  if (!r.files.empty() || r.multipart) {
    t.mime = curl_mime_init(t.easy);
    for (const auto& [name, value] : r.form) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, name.c_str());
      curl_mime_data(p, value.data(), value.size());
    }
    for (const FilePart& f : r.files) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, f.field.c_str());
      if (!f.path.empty()) {
        if (access(f.path.c_str(), R_OK) != 0 || curl_mime_filedata(p, f.path.c_str()) != CURLE_OK)
          rt::py::raise_value_error("Cannot read the file of part " + rt::py::quoted(f.field));
      } else {
        curl_mime_data(p, f.data.data(), f.data.size());
      }
      curl_mime_filename(p, f.filename.empty() ? nullptr : f.filename.c_str());
      curl_mime_type(p, f.content_type.empty() ? "application/octet-stream" : f.content_type.c_str());
    }
    curl_easy_setopt(t.easy, CURLOPT_MIMEPOST, t.mime);
  } else if (!r.form.empty() || r.body) {
    if (r.body) {
      t.body = std::move(*r.body);
    } else {
      t.body = rt::base::form_encode(r.form);
      r.content_type = "application/x-www-form-urlencoded";
    }
    t.upload_size = static_cast<curl_off_t>(t.body.size());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    if (!has_header(h, "content-type"))
      h.emplace_back("Content-Type", r.content_type);  // "" removes curl's form default
  }
}

// The method, once the body is set (curl takes a body for a POST).
void set_method(Transfer& t, const Request& r) {
  const std::string& method = t.method;
  if (method == "HEAD")
    curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
  else if (method == "GET" && !t.mime && !r.body && r.form.empty())
    curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
  else if (method != "POST")
    curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  else if (!t.mime && !r.body && r.form.empty())
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, "");  // a POST with an empty body
}

// The header list, each header checked.
void set_headers(Transfer& t, Request& r) {
  Pairs& h = r.headers;
  // curl asks "Expect: 100-continue" before a large body; a request without one needs
  // no header list at all.
  bool has_body = t.mime || r.body || !r.form.empty();
  if (has_body && !has_header(h, "expect")) h.emplace_back("Expect", "");
  for (const auto& [name, value] : h) {
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      rt::py::raise_value_error("Invalid header name or value for " + rt::py::quoted(name));
    // "Name;" sends an empty value; "Name:" removes a header curl would add.
    std::string line = value.empty() && !iequals(name, "expect") && !iequals(name, "content-type")
                           ? name + ";"
                           : name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) throw std::bad_alloc();
    t.header_list = next;
  }
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace

void Transfer::setup(Request& r, const Options& o, CURLSH* share, EasyPool* pool) {
  Target target = check_target(*this, r);
  if (o.verify && !o.trust.problem.empty() && target.scheme == "https")
    rt::py::raise_instance(
        make_exception(ErrorKind::TLS, o.trust.problem + " (" + method + " " + redacted_url + ")"));
  stream = r.stream;
  follow = r.follow_redirects.value_or(o.follow_redirects);
  peers = o.peers;
  may_multiplex = o.http2 && target.scheme == "https";
  open_handle(*this, target.url, share, pool);
  set_protocol(*this, o, target.scheme);
  set_callbacks(*this);
  set_buffers(*this, r, !o.http2 || target.scheme == "http");  // a cleartext URL is HTTP/1.1
  set_timeouts(*this, r, o);
  set_body(*this, r);
  set_method(*this, r);
  set_headers(*this, r);
  made = last_activity = Clock::now();
}

void Transfer::collect_info() {
  char* u = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) url = u;
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code) status = code;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &http_version);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &last_upload);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (result == CURLE_COULDNT_CONNECT && !refused.empty() && error == ErrorKind::Transport) {
    error = ErrorKind::ForbiddenAddress;
    error_text = refused;
  }
  // No descriptor for a socket (ours, or one curl opened itself): the process's limit,
  // not the network.
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::optional<std::string> exhausted =
      rt::base::descriptors_exhausted(socket_errno ? socket_errno : static_cast<int>(os_errno));
  if (result != CURLE_OK && exhausted && error == ErrorKind::Transport) {
    error = ErrorKind::Connect;
    error_text = "Could not open a connection: " + *exhausted;
    descriptors_out = true;
  }
  if (result != CURLE_OK && error_text.empty())
    error_text = errbuf[0] ? errbuf : curl_easy_strerror(result);
  while (!error_text.empty() && error_text.back() == '\n') error_text.pop_back();
}

namespace {

// Called after collect_info, once the easy handle is gone.
ErrorKind classify(const Transfer& t) {
  if (t.error != ErrorKind::Transport) return t.error;
  if (t.proxy_status >= 300) return ErrorKind::Proxy;  // the proxy refused the tunnel
  bool uploading = t.upload_size > 0 && t.last_upload < t.upload_size && !t.headers_done;
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST: return ErrorKind::NameResolution;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return ErrorKind::Proxy;
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) return ErrorKind::ConnectTimeout;
      return uploading ? ErrorKind::WriteTimeout : ErrorKind::ReadTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return ErrorKind::TLS;
    case CURLE_RECV_ERROR: return t.connected ? ErrorKind::Read : ErrorKind::Connect;
    case CURLE_SEND_ERROR: return t.connected ? ErrorKind::Write : ErrorKind::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an HTTP/0.9 answer, or a redirect to ftp:// and such
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_RANGE_ERROR: return ErrorKind::RemoteProtocol;
    default: return ErrorKind::Transport;
  }
}

}  // namespace


void Transfer::drop_request() {
  if (!easy || !headers_done || (!header_list && body.empty())) return;
  curl_off_t sent = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  if (sent < upload_size) return;  // an early answer: the body is still going out
  if (header_list) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(std::exchange(header_list, nullptr));
  }
  if (!body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    std::string().swap(body);
  }
}

void Transfer::mark_dirty() {
  if (dirty || !dirty_list) return;
  dirty = true;
  dirty_list->push_back(shared_from_this());
}

double Transfer::idle_left(Clock::time_point now) {
  curl_off_t up = 0;
  if (easy) curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  // Connecting has its own timeout, and a paused stream waits for its consumer.
  if (!connected || paused || up != last_upload) last_activity = now;
  last_upload = up;
  return read_timeout - std::chrono::duration<double>(now - last_activity).count();
}

void Transfer::time_out() {
  bool sending = upload_size > 0 && last_upload < upload_size && !headers_done;
  error = sending ? ErrorKind::WriteTimeout : ErrorKind::ReadTimeout;
  char text[96];
  std::snprintf(text, sizeof text, "Timed out after %g s without %s data", read_timeout,
                sending ? "sending" : "receiving");
  error_text = text;
}

void Transfer::held_out(Clock::time_point now) {
  // Worded as curl words its own.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - made).count();
  bool connecting = connect_limit > 0 && (whole_limit <= 0 || connect_limit <= whole_limit);
  error = ErrorKind::ConnectTimeout;
  char text[96];
  std::snprintf(text, sizeof text, connecting ? "Connection timed out after %lld milliseconds"
                                              : "Operation timed out after %lld milliseconds with 0 bytes received",
                static_cast<long long>(ms));
  error_text = text;
}

nb::object Transfer::make_error() const {
  ErrorKind kind = classify(*this);
  std::string text = error_text.empty() ? "Transfer failed" : error_text;
  std::string context = " (" + method + " " + redacted_url + ")";
  if (kind == ErrorKind::TooLarge && error_limit > 0) {
    nb::object error = make_exception(kind, text + context);
    rt::py::mark_refusal(error, text, error_limit);
    return error;
  }
  if (descriptors_out) {
    nb::object error = make_exception(kind, text + context);
    rt::py::mark_exhaustion(error, text);
    return error;
  }
  return make_exception(kind, text + context);
}

}  // namespace rt::http
