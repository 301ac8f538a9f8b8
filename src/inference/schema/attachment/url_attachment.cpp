// ravu_inference.schema.attachment.url_attachment: a remote file referenced by its URL,
// with a MIME type probed over HTTP when none is given.
#include <optional>
#include <string>

#include "inference/companion.h"
#include "inference/modules.h"
#include "inference/schema/attachment/download.h"
#include "rt/codec/mime_registry.h"
#include "rt/http/client.h"
#include "rt/http/errors.h"
#include "rt/py/module_tree.h"
#include "rt/py/typing.h"
#include "rt/records/record_builder.h"

namespace inference::schema::attachment {
namespace {

constexpr const char* kModule = "ravu_inference.schema.attachment.url_attachment";
constexpr const char* kDefaultMimeType = "application/octet-stream";

// Filled by build_url_attachment and read by the validator and the probe functions, which
// therefore can't work before the module is built.
struct State {
  rt::py::Logger logger;
  rt::py::Immortal module;
  rt::py::Immortal url_attachment;
  rt::py::Immortal get_headers;  // GET_REQUEST_HEADERS
};

// A function-local static, so the Python holders are constructed on the first call and not during
// static initialisation.
State& state() {
  static State s;
  return s;
}

// Looked up on the module at each call, so the module's bindings decide (and tests can
// replace them).
nb::object module_function(const char* name) { return state().module.attr(name); }

// The error and log messages below pass the URL through here before quoting it.
std::string redacted(nb::handle url) {
  return nb::cast<std::string>(module_function("redact_url")(url));
}

// Goes by Python truth, so "" counts as empty just like None.
bool is_empty(nb::handle value) { return value.is_none() || !nb::bool_(value); }

// Completes raw input before field validation, changing the dict in place. The order matters: the
// URL is checked before anything is requested from it, and the MIME type is settled before the
// extension derived from it. With only a URL whose server reports image/png, mime_type becomes
// "image/png" and extension "png".
nb::object populate_defaults(nb::handle cls, nb::object data) {
  if (!PyDict_Check(data.ptr())) return data;
  nb::dict input = nb::borrow<nb::dict>(data);
  if (!input.contains("metadata")) input["metadata"] = nb::dict();
  // A URL of None is no URL: dumps of records without one validate again unchanged.
  if (!input.contains("url") || input["url"].is_none()) return data;
  nb::object url = input["url"];
  if (!nb::cast<bool>(nb::bool_(module_function("is_valid_url")(url))))
    rt::py::raise_value_error("Invalid or unsafe URL: " + redacted(url));
  // The probe can take two network requests while the record is being constructed; a caller who
  // passes mime_type avoids them. The call goes through cls, so a subclass may replace the
  // detection.
  if (!input.contains("mime_type") || is_empty(input["mime_type"]))
    input["mime_type"] = cls.attr("_detect_mime_type")(url);
  if (!input.contains("extension") || is_empty(input["extension"])) {
    nb::object mime = input["mime_type"];
    std::string ext;
    // A MIME type that isn't text is left for field validation to judge, and the extension stays
    // "".
    if (PyUnicode_Check(mime.ptr())) {
      // substr(1) drops the leading dot: ".pdf" is stored as "pdf". A type without a known
      // extension gives "".
      if (auto found = rt::codec::preferred_extension(nb::cast<std::string>(mime)))
        ext = found->substr(1);
    }
    input["extension"] = nb::str(ext.c_str());
  }
  return data;
}

// Cuts the parameters off a Content-Type: "text/html; charset=utf-8" gives "text/html". None, an
// empty text and a value with nothing before the semicolon give the default type.
nb::str parse_content_type(nb::object content_type) {
  std::string text =
      content_type.is_none() ? "" : rt::py::text_argument(content_type, "content_type");
  nb::str head = nb::str(nb::str(text.substr(0, text.find(';')).c_str()).attr("strip")());
  if (nb::len(head) == 0) return nb::str(kDefaultMimeType);
  return head;
}

// Tries HEAD first and falls back to GET, then reduces the winning header to a bare MIME type. If
// HEAD is answered 405 and GET returns "image/png", the result is "image/png". A ValueError for a
// forbidden address leaves at once, without trying the other method.
nb::str detect_mime_type(nb::str url) {
  // The helpers are called on URLAttachment itself, so a replacement on that class takes effect
  // but an override in a subclass doesn't.
  nb::handle cls = state().url_attachment.get();
  nb::tuple head = nb::borrow<nb::tuple>(cls.attr("_fetch_content_type")(url, true));
  nb::object content_type = head[0];
  bool head_ok = nb::cast<bool>(nb::bool_(head[1]));
  bool get_ok = false;
  // Decided by the header, not by head_ok: a HEAD that succeeded without a Content-Type also leads
  // to the GET.
  if (!nb::bool_(content_type)) {
    nb::tuple get = nb::borrow<nb::tuple>(cls.attr("_fetch_content_type")(url, false));
    content_type = get[0];
    get_ok = nb::cast<bool>(nb::bool_(get[1]));
  }
  // One answered request is enough. If HEAD succeeded without a Content-Type and GET then failed,
  // the default type is returned instead of an error.
  if (!head_ok && !get_ok) {
    std::string message = "Failed to detect MIME type for URL: " + redacted(url) +
                          ". Both HEAD and GET requests failed.";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw nb::python_error();
  }
  nb::str mime = nb::str(cls.attr("_parse_content_type")(content_type));
  // Also logged when the server itself declares application/octet-stream, since the two cases look
  // the same here.
  if (nb::cast<std::string>(mime) == kDefaultMimeType)
    state().logger.error("Invalid MIME type detected for URL: " + redacted(url) +
                         ". Using default MIME type: " + kDefaultMimeType);
  return mime;
}

nb::str url_repr(nb::handle self) {
  std::string out = "URLAttachment(url=" + rt::py::repr(self.attr("url")) +
                    ", mime_type=" + rt::py::repr(self.attr("mime_type")) +
                    ", metadata=" + value_repr(self.attr("metadata")) + ")";
  return nb::str(out.data(), out.size());
}

// The probe connects to public hosts only, judged on each address before connecting
// to it, so a redirect or a name that leads to a private, loopback or link-local
// address is refused as such a URL is.
rt::http::Options probe_options(bool head) { return http_options(!head, kProbeTimeout, true); }

// One request of the probe: the lower-cased Content-Type and whether the request got
// an answer below 400. A failure is a warning line, except a connection to an address
// that is not public: that URL is refused as unsafe.
nb::tuple fetch_content_type(nb::str url, bool head) {
  const char* method = head ? "HEAD" : "GET";
  // Each handler that doesn't throw sets this, so it holds a text whenever the warning below is
  // reached.
  std::optional<std::string> failure;
  try {
    rt::http::Client client(probe_options(head));
    rt::http::Request request;
    request.method = method;
    request.url = nb::cast<std::string>(url);
    // HEAD stops at the first answer. If that is a redirect without a Content-Type,
    // detect_mime_type goes on to the GET, which follows it.
    request.follow_redirects = !head;
    if (!head) {
      nb::dict headers = nb::borrow<nb::dict>(state().get_headers.get());
      for (auto [name, value] : headers)
        request.headers.emplace_back(nb::cast<std::string>(name), nb::cast<std::string>(value));
    }
    nb::object response = client.send(std::move(request));
    // An error status becomes a Python exception here, and the handler below turns it into a
    // warning and a false result.
    rt::http::Response::raise_for_status(response);
    auto& r = nb::cast<rt::http::Response&>(response);
    // A missing header yields "" together with true: the request worked but named no type, which
    // detect_mime_type tells apart from a failure.
    std::string value(r.headers().find("Content-Type").value_or(""));
    nb::object content_type = nb::str(value.c_str()).attr("lower")();
    r.close();
    return nb::make_tuple(content_type, true);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts still stop the caller
    // Thrown from inside a handler, this ValueError isn't caught by the std::exception handler
    // that follows, so it reaches the caller instead of becoming a warning.
    if (e.matches(rt::http::error_class(rt::http::ErrorKind::ForbiddenAddress)))
      rt::py::raise_value_error("Invalid or unsafe URL: " + redacted(url));
    failure = rt::py::str(e.value());
  } catch (std::exception& e) {
    failure = e.what();
  }
  state().logger.warning(std::string(method) + " request failed for URL: " + redacted(url) +
                         ". Error: " + *failure);
  // The empty text makes detect_mime_type move on from HEAD to GET; after a failed GET it leaves
  // the decision to the two flags.
  return nb::make_tuple(nb::str(""), false);
}

void build_url_attachment(nb::module_& m) {
  State& s = state();
  s.module = m;
  s.logger = companion_logger(kModule);
  s.get_headers =
      rt::py::lookup("ravu_inference.schema.attachment.constants.GET_REQUEST_HEADERS");
  // module_function finds these two by name on this module, so both names must stay bound here
  // even though they aren't exported.
  m.attr("redact_url") = rt::py::lookup("ravu_inference.schema._helper.redact_url");
  m.attr("is_valid_url") = companion_url_check();

  namespace ty = rt::py::typing;
  nb::object str_t = ty::builtin("str");
  auto excluded = [](nb::object default_value) {
    nb::kwargs kw;
    kw["default"] = default_value;
    kw["exclude"] = true;
    return rt::records::field_info(kw);
  };
  rt::records::RecordBuilder b("URLAttachment", kModule);
  b.doc("A file at a remote URL that is referenced, never downloaded.");
  b.base(rt::py::lookup("ravu_inference.schema.attachment.attachment.Attachment"));
  // Unlike in UploadedAttachment, mime_type and extension aren't redeclared: populate_defaults
  // fills them, and they aren't excluded from dumps here.
  b.field_info("data", ty::builtin("bytes"), excluded(nb::bytes("", 0)))
      .field_info("filename", str_t, excluded(nb::str("")));
  nb::object descriptor =
      rt::py::lookup("ravu_inference.schema.attachment.async_namespace._AIODescriptor");
  // ClassVar makes this one descriptor shared by the class, not a field that input could set.
  b.field("aio", rt::py::lookup("typing.ClassVar")[descriptor],
          descriptor(rt::py::lookup(
              "ravu_inference.schema.attachment.async_namespace._URLAttachmentAIO")));
  b.model_before(&populate_defaults, "_populate_defaults");
  b.staticmethod("_parse_content_type", &parse_content_type, nb::arg("content_type").none());
  b.staticmethod("_detect_mime_type", &detect_mime_type, nb::arg("url"));
  b.staticmethod("_fetch_content_type", &fetch_content_type, nb::arg("url"),
                 nb::arg("head") = true);
  b.method("__repr__", &url_repr, nb::arg("self"));  // __str__ is Attachment's: the repr
  nb::object cls = b.build();
  // detect_mime_type calls its helpers through this reference, so it must be set before the first
  // record is validated.
  s.url_attachment = cls;
  m.attr("URLAttachment") = cls;
  rt::py::set_all(m, {"URLAttachment"});
}

}  // namespace

// Only defines the module; the lookups of the base class, the headers and the helpers happen in
// the builder.
void init_url_attachment() {
  nb::module_ m = rt::py::define_module(kModule, "A remote file referenced by its URL.");
  rt::py::defer_module(m, &build_url_attachment);
}

}  // namespace inference::schema::attachment
