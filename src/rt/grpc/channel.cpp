#include "rt/grpc/channel.h"

#include <cstdlib>

#include "rt/http/loop_driver.h"
#include "rt/http/stream.h"

namespace rt::grpc {

namespace g = rt::base::grpc;
using rt::coro::await_py;
using rt::http::ErrorKind;

namespace {

[[noreturn]] void raise_instance(nb::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

bool is_timeout(const nb::python_error& e) {
  for (ErrorKind k : {ErrorKind::ConnectTimeout, ErrorKind::ReadTimeout, ErrorKind::WriteTimeout,
                      ErrorKind::PoolTimeout})
    if (e.matches(rt::http::error_class(k))) return true;
  return false;
}

std::string larger_than_max(const char* what, size_t size, size_t max) {
  return std::string(what) + " message larger than max (" + std::to_string(size) + " vs. " +
         std::to_string(max) + ")";
}

}  // namespace

Channel::Channel(ChannelOptions options, ErrorFactory make_error)
    : o_(std::move(options)), make_error_(std::move(make_error)) {
  if (o_.secure && o_.ca_file.empty())
    if (const char* path = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"); path && *path)
      o_.ca_file = path;
}

Channel::~Channel() { close(); }

void Channel::close() noexcept {
  closed_ = true;
  if (transport_) transport_->close();
}

void Channel::raise(Code code, std::string_view details) const {
  raise_instance(make_error_(code, details));
}

rt::coro::Task<std::unique_ptr<Call>> Channel::start(std::string method,
                                                     std::vector<std::string> messages,
                                                     rt::http::Pairs metadata, double timeout) {
  if (closed_) raise(Code::Unavailable, "Channel is closed");
  rt::http::Request r;
  r.method = "POST";
  r.url = (o_.secure ? "https://" : "http://") + o_.target + method;
  r.body.emplace();
  for (const std::string& m : messages) {
    if (m.size() > o_.max_send) raise(Code::ResourceExhausted, larger_than_max("Sent", m.size(), o_.max_send));
    g::append_frame(*r.body, m);
  }
  r.content_type = "application/grpc";
  r.headers = {{"te", "trailers"},
               {"grpc-timeout", g::timeout_header(timeout)},
               {"grpc-accept-encoding", "identity"},
               {"user-agent", o_.user_agent}};
  for (auto& pair : metadata) r.headers.push_back(std::move(pair));
  r.timeout = timeout;
  r.stream = true;
  if (!transport_) {
    rt::http::Options options;
    options.http2_prior_knowledge = !o_.secure;
    options.ca_file = o_.ca_file;
    // Over TLS, the loop's shared driver: channels to one target, a channel made per call
    // among them, multiplex their calls on one pooled HTTP/2 connection. Cleartext
    // prior-knowledge calls keep a driver of their own: many in flight on a shared one
    // break libcurl 7.88's framing.
    transport_ = std::make_unique<rt::http::AsyncClient>(options, o_.secure);
  }
  nb::object response;
  std::optional<std::pair<Code, std::string>> failure;
  try {
    response = co_await await_py(transport_->send(std::move(r)));
  } catch (nb::python_error& e) {
    if (!e.matches(rt::http::error_class(ErrorKind::Transport))) throw;  // cancelled, bad input
    // Refused, unreachable, TLS refused, reset: the call never got an answer.
    failure.emplace(is_timeout(e) ? Code::DeadlineExceeded : Code::Unavailable,
                    is_timeout(e) ? std::string("Deadline Exceeded") : std::string(nb::str(e.value()).c_str()));
  }
  if (failure) raise(failure->first, failure->second);
  auto call = std::make_unique<Call>(*this, std::move(response));
  call->check_headers();
  co_return call;
}

rt::coro::Task<std::string> Channel::unary(std::string method, std::string message,
                                           rt::http::Pairs metadata, double timeout) {
  std::vector<std::string> messages;
  messages.push_back(std::move(message));
  std::unique_ptr<Call> call = co_await start(std::move(method), std::move(messages), std::move(metadata), timeout);
  const std::string* reply = co_await call->next();
  if (!reply) raise(Code::Unimplemented, "No message in the reply of a unary call");
  std::string out = *reply;
  if (co_await call->next()) raise(Code::Unimplemented, "Several messages in the reply of a unary call");
  co_return out;
}

Call::Call(const Channel& channel, nb::object response)
    : make_error_(channel.error_factory()),
      response_(std::move(response)),
      r_(&nb::cast<rt::http::Response&>(response_)),
      decoder_(channel.options().max_receive) {}

Call::~Call() {
  rt::http::Transfer& t = *r_->transfer();
  if (t.consumer == this) t.consumer = nullptr;
  try {
    cancel();  // nothing once the reply has ended; else the server sees a reset
  } catch (...) {
  }
}

void Call::fail(Code code, std::string_view details) {
  // The transfer is stopped when the call goes, not here: this may run inside the
  // transport's own pass over its transfers.
  failed_ = ended_ = true;
  messages_.clear();
  at_ = 0;
  raise_instance(make_error_(code, details));
}

void Call::cancel() { r_->close(); }

namespace {

// The status that `headers` (trailers, or the headers of a trailers-only reply) carry.
std::optional<std::pair<Code, std::string>> status_of(const rt::http::Headers& headers) {
  std::optional<std::string_view> status = headers.find("grpc-status");
  if (!status) return std::nullopt;
  std::optional<std::string_view> message = headers.find("grpc-message");
  return std::pair{g::parse_code(*status), message ? g::percent_decode(*message) : std::string()};
}

}  // namespace

void Call::check_headers() {
  const rt::http::Headers& h = r_->headers();
  long status = r_->status_code();
  std::optional<std::string_view> type = h.find("content-type");
  bool grpc = type && type->starts_with("application/grpc");
  if (r_->transfer()->http_version != CURL_HTTP_VERSION_2_0)
    fail(Code::Unavailable, "The server did not speak HTTP/2");
  if (status != 200 || !grpc) {
    if (auto s = status_of(h); s && s->first != Code::Ok) fail(s->first, s->second);
    fail(status == 200 ? Code::Unknown : g::code_for_http_status(status),
         "Received http2 header with status: " + std::to_string(status));
  }
  if (auto s = status_of(h)) {  // trailers-only: the call ended at its headers
    if (s->first != Code::Ok) fail(s->first, s->second);
    ended_ = true;
  }
}

bool Call::ready() { return at_ < messages_.size() || ended_ || drain(); }

const std::string* Call::take() {
  if (at_ == messages_.size()) return nullptr;
  current_ = std::move(messages_[at_++]);
  if (at_ == messages_.size()) {
    messages_.clear();
    at_ = 0;
  }
  return &current_;
}

// Decodes what the transport has buffered; true once a message or the end is ready.
bool Call::drain() {
  while (at_ == messages_.size() && !ended_) {
    if (std::optional<std::string> chunk = r_->take_chunk()) {
      if (!decoder_.feed(*chunk, messages_)) {
        if (decoder_.error() == g::FrameDecoder::Error::TooLarge)
          fail(Code::ResourceExhausted,
               larger_than_max("Received", decoder_.declared(), decoder_.max_message()));
        fail(Code::Internal, "Received a compressed message, though none was accepted");
      }
      continue;
    }
    if (!r_->at_end()) return false;
    finish();
  }
  return true;
}

void Call::finish() {
  ended_ = true;
  rt::http::Transfer& t = *r_->transfer();
  if (t.failed()) {
    bool timeout = t.result == CURLE_OPERATION_TIMEDOUT || t.error == ErrorKind::ReadTimeout ||
                   t.error == ErrorKind::WriteTimeout;
    if (timeout) fail(Code::DeadlineExceeded, "Deadline Exceeded");
    fail(Code::Unavailable, t.error_text.empty() ? "The stream was reset" : t.error_text);
  }
  if (decoder_.partial()) fail(Code::Internal, "The reply ended inside a message");
  std::optional<std::pair<Code, std::string>> s = status_of(r_->trailers());
  if (!s) fail(Code::Internal, "The reply ended without a grpc-status");
  if (s->first != Code::Ok) fail(s->first, s->second);
}

nb::object Call::pull() { return drain() ? nb::borrow(Py_True) : nb::object(); }

rt::coro::Task<void> Call::fill() {
  while (!drain()) {
    rt::http::Transfer& t = *r_->transfer();
    if (!t.driver) fail(Code::Cancelled, "The call has stopped");
    rt::http::ItemWait wait(r_->transfer(), this, response_);
    std::exception_ptr stopped;
    try {
      co_await rt::coro::await_signal(wait);
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped) {
      // Cancelled (which stops the transfer) or failed: nothing more is read.
      failed_ = ended_ = true;
      std::rethrow_exception(stopped);
    }
  }
}

}  // namespace rt::grpc
