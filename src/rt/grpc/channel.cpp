/*
 * Carries gRPC calls over HTTP/2 streams: the request is checked, framed and sent as one body, and
 * the reply is decoded piece by piece into messages, an end or an exception. Channel opens the
 * stream and keeps a weak reference for cancelling it; the Call shares its ownership and does the
 * reading. Awaiting a message goes through ready() and, if nothing is buffered, fill(), which
 * alternates drain() and wait() until a message or the end is there for take(). start() awaits the
 * headers first, so drain() works on a reply already accepted.
 */
#include "rt/grpc/channel.h"

#include <tuple>

#include "rt/base/lines.h"
#include "rt/py/refusal.h"

namespace rt::grpc {

namespace g = rt::base::grpc;

namespace {

// The mark goes on before the raise, which does not return. Exhaustion carries no limit, so it is
// tested first; without a refusal the error goes out unmarked.
[[noreturn]] void raise_instance(nb::handle error, const std::optional<h2::Refusal>& refusal) {
  if (refusal && refusal->exhausted)
    rt::py::mark_exhaustion(error, refusal->text);
  else if (refusal)
    rt::py::mark_refusal(error, refusal->text, refusal->limit);
  rt::py::raise_instance(error);
}

// grpcio's text for a message over a maximum, and ours of the same.
std::string larger_than_max(const char* what, size_t size, size_t max) {
  return std::string(what) + " message larger than max (" + std::to_string(size) + " vs. " +
         std::to_string(max) + ")";
}

h2::Refusal message_refusal(const char* whose, size_t size, size_t max) {
  return {rt::base::limit_text(std::string("A message of the gRPC ") + whose + " (" + std::to_string(size) + " bytes)", max),
          max};
}

h2::Refusal unsent(size_t size, size_t max) {
  h2::Refusal r = message_refusal("request", size, max);
  r.text += ": the client did not send the call";
  return r;
}

h2::Target target_of(const ChannelOptions& o) {
  h2::Target t;
  t.secure = o.secure;
  if (t.secure) t.trust = rt::base::trust_store(o.ca_file, "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  t.keepalive_time = o.keepalive_time;
  t.keepalive_timeout = o.keepalive_timeout;
  std::tie(t.host, t.port) = h2::split_host_port(o.target, 443);
  return t;
}

}  // namespace

// target_ is built from o_, not from the moved-from parameter, which works because the class
// declares o_ before it.
Channel::Channel(ChannelOptions options, ErrorFactory make_error)
    : o_(std::move(options)), make_error_(std::move(make_error)), target_(target_of(o_)) {}

Channel::~Channel() { close(); }

void Channel::close() noexcept {
  closed_ = true;
  std::vector<std::weak_ptr<h2::Stream>> calls;
  // With the list emptied first, a second close() finds nothing to cancel, and nothing that
  // cancel() sets off can disturb the loop.
  calls.swap(calls_);
  for (auto& weak : calls)
    if (auto s = weak.lock()) s->cancel();
}

void Channel::raise(Code code, std::string_view details, const std::optional<h2::Refusal>& refusal) const {
  raise_instance(make_error_(code, details), refusal);
}

rt::coro::Task<std::unique_ptr<Call>> Channel::start(std::string method,
                                                     std::vector<std::string> messages,
                                                     rt::http::Pairs metadata, double timeout) {
  if (closed_) raise(Code::Unavailable, "Channel is closed");
  if (target_.port <= 0 || target_.port > 65535 || target_.host.empty())
    raise(Code::Unavailable, "Invalid target: " + o_.target);
  if (!target_.trust.problem.empty()) raise(Code::Unavailable, target_.trust.problem);
  std::string body;
  for (const std::string& m : messages) {
    // A message of exactly max_send bytes passes. One byte more refuses the whole call: no stream
    // is open yet, and the partly built body is dropped.
    if (m.size() > o_.max_send)
      raise(Code::ResourceExhausted, larger_than_max("Sent", m.size(), o_.max_send),
            unsent(m.size(), o_.max_send));
    g::append_frame(body, m);
  }
  rt::http::Pairs headers = {{"te", "trailers"},
                             {"content-type", "application/grpc"},
                             {"grpc-accept-encoding", "identity"},
                             {"user-agent", o_.user_agent}};
  if (timeout > 0) headers.emplace_back("grpc-timeout", g::timeout_header(timeout));
  for (auto& pair : metadata) headers.push_back(std::move(pair));
  std::erase_if(calls_, [](const std::weak_ptr<h2::Stream>& w) { return w.expired(); });
  std::shared_ptr<h2::Stream> s = h2::open(target_, std::move(method), std::move(headers), std::move(body), timeout);
  // Listed before the headers are awaited, so close() also reaches a call still waiting for them.
  calls_.push_back(s);
  auto call = std::make_unique<Call>(*this, std::move(s));
  // If this raises, the Call is destroyed with the coroutine's locals, and its destructor cancels
  // the stream.
  co_await call->headers();
  co_return call;
}

rt::coro::Task<std::string> Channel::unary(std::string method, std::string message,
                                           rt::http::Pairs metadata, double timeout) {
  std::vector<std::string> messages;
  messages.push_back(std::move(message));
  std::unique_ptr<Call> call = co_await start(std::move(method), std::move(messages), std::move(metadata), timeout);
  const std::string* reply = co_await call->next();
  if (!reply) raise(Code::Unimplemented, "No message in the reply of a unary call");
  // Copied, as the pointer holds only until the next call of next(). That second call also reads
  // on to the status, so a non-OK one raises instead of the reply being returned.
  std::string out = *reply;
  if (co_await call->next()) raise(Code::Unimplemented, "Several messages in the reply of a unary call");
  co_return out;
}

Call::Call(const Channel& channel, std::shared_ptr<h2::Stream> stream)
    : make_error_(channel.error_factory()), s_(std::move(stream)), decoder_(channel.options().max_receive) {}

Call::~Call() { s_->cancel(); }  // nothing once the reply has ended; else the server sees a reset

void Call::fail(Code code, std::string_view details, const std::optional<h2::Refusal>& refusal) {
  failed_ = ended_ = true;
  messages_.clear();
  at_ = 0;
  raise_instance(make_error_(code, details), refusal);
}

void Call::cancel() { s_->cancel(); }

namespace {

// The status that `headers` (trailers, or the headers of a trailers-only reply) carry.
std::optional<std::pair<Code, std::string>> status_of(const rt::http::Headers& headers) {
  std::optional<std::string_view> status = headers.find("grpc-status");
  if (!status) return std::nullopt;
  std::optional<std::string_view> message = headers.find("grpc-message");
  return std::pair{g::parse_code(*status), message ? g::percent_decode(*message) : std::string()};
}

}  // namespace

// A return says only that the stream signalled, not why, so headers() and fill() test their
// condition again in a loop.
rt::coro::Task<void> Call::wait() {
  h2::Stream::Wait wait(s_);
  std::exception_ptr stopped;
  try {
    co_await rt::coro::await_signal(wait);
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) {
    // Cancelled (which resets the stream): nothing more is read.
    failed_ = ended_ = true;
    std::rethrow_exception(stopped);
  }
}

rt::coro::Task<void> Call::headers() {
  while (!s_->headers_done && !s_->ended) co_await wait();
  check_headers();
}

void Call::check_headers() {
  const h2::Stream& s = *s_;
  if (!s.headers_done)
    fail(s.failed ? s.code : Code::Internal, s.failed ? s.error_text : "The reply had no headers", s.refusal);
  const rt::http::Headers& h = s.headers;
  std::optional<std::string_view> type = h.find("content-type");
  bool grpc = type && type->starts_with("application/grpc");
  // A non-OK grpc-status outranks the HTTP status: a 503 that carries one raises its code, a 503
  // without it goes through code_for_http_status(), and a 200 of type text/html becomes Unknown.
  if (s.status != 200 || !grpc) {
    if (auto st = status_of(h); st && st->first != Code::Ok) fail(st->first, st->second);
    fail(s.status == 200 ? Code::Unknown : g::code_for_http_status(s.status),
         "Received http2 header with status: " + std::to_string(s.status));
  }
  if (auto st = status_of(h)) {  // trailers-only: the call ended at its headers
    if (st->first != Code::Ok) fail(st->first, st->second);
    // With ended_ set, next() yields nullptr at once and finish() does not go looking for
    // trailers.
    ended_ = true;
  }
}

// Buffered messages come first, so an error behind them is raised only after they have been taken.
bool Call::ready() { return at_ < messages_.size() || ended_ || drain(); }

const std::string* Call::take() {
  if (at_ == messages_.size()) return nullptr;
  // Moved out so that the returned pointer survives the vector being cleared below or refilled by
  // drain().
  current_ = std::move(messages_[at_++]);
  if (at_ == messages_.size()) {
    messages_.clear();
    at_ = 0;
  }
  return &current_;
}

// Decodes what the stream has received; true once a message or the end is ready.
bool Call::drain() {
  while (at_ == messages_.size() && !ended_) {
    if (std::string_view data = s_->data(); !data.empty()) {
      bool fed = decoder_.feed(data, messages_);
      s_->take(data.size());
      if (!fed) {
        if (decoder_.error() == g::FrameDecoder::Error::TooLarge)
          fail(Code::ResourceExhausted, larger_than_max("Received", decoder_.declared(), decoder_.max_message()),
               message_refusal("reply", decoder_.declared(), decoder_.max_message()));
        fail(Code::Internal, "Received a compressed message, though none was accepted");
      }
      continue;
    }
    // The end counts only once the data is used up, so messages that arrived before it are still
    // decoded.
    if (!s_->ended) return false;
    finish();
  }
  return true;
}

void Call::finish() {
  ended_ = true;
  // The order picks the most telling cause: a failed stream, then a message cut short, then a
  // missing or non-OK status.
  if (s_->failed) fail(s_->code, s_->error_text, s_->refusal);
  if (decoder_.partial()) fail(Code::Internal, "The reply ended inside a message");
  std::optional<std::pair<Code, std::string>> st = status_of(s_->trailers);
  if (!st) fail(Code::Internal, "The reply ended without a grpc-status");
  if (st->first != Code::Ok) fail(st->first, st->second);
}

rt::coro::Task<void> Call::fill() {
  while (!drain()) co_await wait();
}

}  // namespace rt::grpc
