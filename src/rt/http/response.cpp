/*
 * Serves a transfer's answer to its reader and turns bad statuses and refused bodies into Python
 * errors. The accessors read the shared Transfer directly, so they show whatever it holds at that
 * moment, and stopping goes through its driver.
 */
#include "rt/base/url.h"
#include "rt/http/loop_driver.h"

namespace rt::http {

Response::Response(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
// A moved-from response has a null `t_` and leaves the transfer to its new owner.
Response::~Response() {
  if (t_) close();
}

long Response::status_code() const { return t_->status; }
const std::string& Response::reason_phrase() const { return t_->reason; }
const Headers& Response::headers() const { return t_->headers; }
const std::string& Response::url() const { return t_->url; }
bool Response::is_stream() const { return t_->stream; }

std::string Response::http_version() const {
  switch (t_->http_version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "HTTP/1.1";
  }
}

const std::string& Response::body() const {
  if (t_->stream && !t_->content_ready)
    throw std::runtime_error("The body of a streamed response is not read yet: call aread()");
  return t_->content;
}

void Response::release_body() {
  // Swapping frees the memory, which clear() would keep; a stream whose content is not ready is
  // left alone.
  if (!t_->stream || t_->content_ready) std::string().swap(t_->content);
}

nb::bytes Response::content() const {
  const std::string& b = body();
  return nb::bytes(b.data(), b.size());
}

void Response::close() {
  if (t_->active && t_->driver) t_->driver->stop(*t_);
}

nb::object Response::refuse(const rt::base::TooLarge& refusal) {
  Transfer& t = *t_;
  // Recorded before make_error(), which reports a kind other than Transport as it stands.
  t.error = ErrorKind::TooLarge;
  t.error_text = refusal.what();
  t.error_limit = refusal.limit;
  close();
  t.chunks.clear();
  // Reset along with the chunks, since the write callback compares this count with its high-water
  // mark.
  t.buffered = 0;
  return t.make_error();
}

void Response::raise_for_status(nb::handle self) {
  const Response& r = nb::cast<const Response&>(self);
  long code = r.status_code();
  // Only 400 to 599 raise: 404 gives "Client error 404", 503 gives "Server error 503", and 302 or
  // 600 returns quietly.
  if (code < 400 || code >= 600) return;
  std::string message = std::string(code < 500 ? "Client error " : "Server error ") +
                        std::to_string(code);
  if (!r.reason_phrase().empty()) message += " " + r.reason_phrase();
  message += " for " + r.t_->method + " " + rt::base::redact_url(r.url());
  nb::object error = status_error_class()(message);
  error.attr("response") = self;
  error.attr("status_code") = code;
  PyErr_SetObject(status_error_class().ptr(), error.ptr());
  throw nb::python_error();
}

}  // namespace rt::http
