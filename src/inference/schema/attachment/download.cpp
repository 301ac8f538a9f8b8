/*
 * Prepares the settings and the request of an HTTP exchange and judges its final answer; sending
 * is left to the caller. The MIME probe shares http_options but brings its own timeout, while
 * downloads take theirs from download_timeout.
 */
#include "inference/schema/attachment/download.h"

#include "rt/base/url.h"
#include "rt/http/client.h"
#include "rt/http/errors.h"

namespace inference::schema::attachment {

double download_timeout() {
  static constinit rt::py::Once config{
      [] { return rt::py::lookup("ravu_inference.schema.attachment.constants.HTTPConfig"); }};
  // TIMEOUT is read on each call, so a changed value applies from the next download on.
  return nb::cast<double>(config.attr("TIMEOUT"));
}

rt::http::Options http_options(bool follow_redirects, double timeout, bool public_only) {
  static constinit rt::py::Once attachment_module{[] {
    return rt::py::import("ravu_inference.schema.attachment.attachment");
  }};
  rt::http::Options o;
  o.connect_timeout = timeout;
  o.read_timeout = timeout;
  o.follow_redirects = follow_redirects;
  o.verify = true;
  auto peers = std::make_shared<rt::http::PeerPolicy>();
  peers->public_only = public_only;
  peers->stay_public = true;
  // Read anew for each set of options; a later change to the list doesn't reach options already
  // built.
  for (nb::handle peer : attachment_module.attr("_allowed_peers"))
    peers->allowed.push_back(nb::cast<std::string>(peer));
  o.peers = std::move(peers);
  return o;
}

rt::http::Request download_request(const std::string& url) {
  rt::http::Request r;
  r.method = "GET";
  r.url = url;
  r.follow_redirects = true;
  return r;
}

nb::bytes download_body(nb::handle response) {
  auto& r = nb::cast<rt::http::Response&>(response);
  long code = r.status_code();
  if (code >= 200 && code < 300) return r.content();
  // Returns normally for the remaining codes, such as a 304, which then gets the message "Redirect
  // response 304 Not Modified for GET ..." built below.
  rt::http::Response::raise_for_status(response);  // 4xx and 5xx
  std::string message = std::string(code < 200 ? "Informational response " : "Redirect response ") +
                        std::to_string(code);
  if (!r.reason_phrase().empty()) message += " " + r.reason_phrase();
  message += " for GET " + rt::base::redact_url(r.url());
  nb::object error = rt::http::status_error_class()(message);
  // The error is constructed from the message alone, so the fields that handlers read are attached
  // by hand.
  error.attr("response") = response;
  error.attr("status_code") = code;
  // The Python error must be set before the throw, because nb::python_error takes over the pending
  // one.
  PyErr_SetObject(rt::http::status_error_class().ptr(), error.ptr());
  throw nb::python_error();
}

}  // namespace inference::schema::attachment
