// ravu_inference._providers.bedrock: botocore's error classes as our Bedrock client
// raises them, and the errors of the transport's failures and of event-stream faults.
#include "inference/_providers/bedrock_errors.h"

#include <cctype>
#include <stdexcept>

#include "inference/_providers/client_args.h"
#include "inference/_providers/provider_errors.h"
#include "rt/base/url.h"
#include "rt/http/errors.h"
#include "rt/json/dumps.h"
#include "rt/py/class_builder.h"
#include "rt/py/refusal.h"

namespace inference::providers::bedrock {
namespace {

// botocore's error classes that our client raises, with their message templates.
struct ErrorSpec {
  const char* name;
  // Must name an entry higher up in the table: define_errors builds the classes in table order and
  // looks the base up among those already built. ConnectTimeoutError, for one, needs
  // EndpointConnectionError, ConnectionError and HTTPClientError before it.
  const char* base;  // a class of this table, or nullptr for BotoCoreError
  const char* fmt;
};
constexpr ErrorSpec kErrors[] = {
    {"NoCredentialsError", nullptr, "Unable to locate credentials"},
    {"PartialCredentialsError", nullptr, "Partial credentials found in {provider}, missing: {cred_var}"},
    {"NoRegionError", nullptr, "You must specify a region."},
    {"ParamValidationError", nullptr, "Parameter validation failed:\n{report}"},
    {"UnknownServiceError", nullptr,
     "Unknown service: '{service_name}'. Valid service names are: {known_service_names}"},
    {"InvalidRegionError", nullptr, "Provided region_name '{region_name}' doesn't match a supported format."},
    {"HTTPClientError", nullptr, "An HTTP Client raised an unhandled exception: {error}"},
    {"ConnectionError", "HTTPClientError", "An HTTP Client failed to establish a connection: {error}"},
    {"EndpointConnectionError", "ConnectionError", "Could not connect to the endpoint URL: \"{endpoint_url}\""},
    {"ConnectTimeoutError", "EndpointConnectionError", "Connect timeout on endpoint URL: \"{endpoint_url}\""},
    {"SSLError", "ConnectionError", "SSL validation failed for {endpoint_url} {error}"},
    {"ProxyConnectionError", "ConnectionError", "Failed to connect to proxy URL: \"{proxy_url}\""},
    {"ConnectionClosedError", "HTTPClientError",
     "Connection was closed before we received a valid response from endpoint URL: \"{endpoint_url}\"."},
    {"ReadTimeoutError", "HTTPClientError", "Read timeout on endpoint URL: \"{endpoint_url}\""},
    {"ResponseStreamingError", "HTTPClientError", "An error occurred while reading from response stream: {error}"},
};

// Runs parallel to kErrors: slot i holds the class built from entry i, and is empty until
// define_errors has filled it.
rt::py::Immortal g_errors[std::size(kErrors)];
rt::py::Immortal g_event_stream_error;

// botocore's BotoCoreError: the keyword fields fill the class's template and become
// attributes; `kwargs` keeps them all. A text given by position stands instead of the
// template's.
void botocore_error_init(nb::args args, nb::kwargs kwargs) {
  // `args` counts self too, so 1 means fields only and 2 means self plus a ready text.
  if (nb::len(args) < 1 || nb::len(args) > 2)
    rt::py::raise_type_error("botocore errors take their fields as keyword arguments");
  nb::handle self = args[0];
  // The lookup through self finds the subclass's template. str.format raises KeyError for a
  // placeholder without a keyword and ignores surplus keywords, which still become attributes
  // below.
  nb::object text = nb::len(args) == 2 ? nb::object(nb::str(args[1])) : self.attr("fmt").attr("format")(**kwargs);
  nb::handle(PyExc_Exception).attr("__init__")(self, text);
  for (auto [k, v] : kwargs) nb::setattr(self, k, v);
  nb::setattr(self, "kwargs", kwargs);
}

// The error of a fault that ends an event stream.
nb::object stream_fault(const AwsFault& f) {
  // Without a message there is no decoded frame to report, only the reader's own detail; with one,
  // the frame itself carries an exception or error.
  if (!f.message) {
    nb::object error = error_class("ResponseStreamingError")(nb::arg("error") = f.detail);
    // A positive limit marks the error as a refusal, with the detail and that limit; such an error
    // gets no cause.
    if (f.limit > 0) {
      rt::py::mark_refusal(error, f.detail, f.limit);
    } else {
      // botocore's error for callers of the client; its cause names the frame for the invoker.
      std::string detail = f.detail;
      // The detail lands in parentheses inside a sentence, so "Bad length" becomes "(bad length)".
      // The cast to unsigned char matters because tolower is undefined for negative char values.
      if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
      nb::object cause = exceptions::providers::unusable_reply("A frame of the provider's event stream cannot be read (" + detail + ")");
      PyException_SetCause(error.ptr(), cause.release().ptr());
    }
    return error;
  }
  const rt::base::AwsMessage& m = *f.message;
  // Two frame shapes are told apart here: an exception frame names its type in a header and has
  // its text in a JSON payload, while an error frame has both code and text in headers.
  std::string code(m.text(":exception-type")), message;
  if (code.empty()) {
    code = m.text(":error-code");
    message = m.text(":error-message");
  } else if (!m.payload.empty()) {
    nb::object payload;
    try {
      payload = rt::json::loads(m.payload);
    } catch (nb::python_error& e) {
      // A payload that isn't valid JSON leaves the message empty, so the caller still gets the
      // error with its code instead of a parse failure. Other Python errors pass through.
      if (!e.matches(PyExc_ValueError)) throw;
    }
    if (payload.is_valid() && PyDict_Check(payload.ptr())) {
      // Either spelling is accepted; the first one holding a string wins, and a value of another
      // type is passed over.
      for (const char* k : {"message", "Message"}) {
        PyObject* v = PyDict_GetItemString(payload.ptr(), k);
        if (v && PyUnicode_Check(v)) {
          message = nb::cast<std::string>(nb::handle(v));
          break;
        }
      }
    }
  }
  nb::dict error, response;
  error["Code"] = nb::str(code.data(), code.size());
  error["Message"] = nb::str(message.data(), message.size());
  response["Error"] = error;
  // With code "throttlingException" and message "Slow down" this reads "An error occurred
  // (throttlingException) when calling the ConverseStream operation: Slow down".
  std::string text = "An error occurred (" + code + ") when calling the ConverseStream operation: " + message;
  return g_event_stream_error(nb::str(text.data(), text.size()), nb::arg("response") = response,
                              nb::arg("operation_name") = "ConverseStream");
}

}  // namespace

// The name must match a table entry exactly; a miss is a programming error and throws logic_error,
// not a Python exception.
nb::handle error_class(std::string_view name) {
  for (size_t i = 0; i < std::size(kErrors); ++i)
    if (name == kErrors[i].name) return g_errors[i].get();
  throw std::logic_error("unknown error class");
}

// Gives an invalid object, with `e` untouched, when the error is not a transport error, so the
// caller must test the result before raising it. Otherwise `e` is emptied and its exception
// becomes the cause of the new one.
nb::object transport_error(nb::python_error& e, const std::string& url) {
  using K = rt::http::ErrorKind;
  auto is = [&](K k) { return e.matches(rt::http::error_class(k)); };
  if (!is(K::Transport)) return nb::object();  // the base of every transport error
  // The first match wins. Write and pool timeouts are reported as ReadTimeoutError too, and a kind
  // without a case of its own falls to HTTPClientError.
  const char* name = is(K::ConnectTimeout) ? "ConnectTimeoutError"
                     : is(K::ReadTimeout) || is(K::WriteTimeout) || is(K::PoolTimeout) ? "ReadTimeoutError"
                     : is(K::TLS)     ? "SSLError"
                     : is(K::Proxy)   ? "ProxyConnectionError"
                     : is(K::Connect) ? "EndpointConnectionError"
                     : is(K::Read) || is(K::Write) || is(K::RemoteProtocol) ? "ConnectionClosedError"
                                                                             : "HTTPClientError";
  // Must come after the name is chosen, since `is` tests the error still held by `e`.
  nb::object cause = rt::py::error_value(e);  // takes the error out of `e`
  std::string_view kind(name);
  // The fields have to cover the placeholders of the chosen template: SSLError takes both
  // endpoint_url and error, HTTPClientError only error. ProxyConnectionError's error is not in its
  // text but is kept as an attribute.
  nb::dict fields;
  if (kind == "ProxyConnectionError")
    fields["proxy_url"] =
        rt::base::redact_url(env_nonempty("HTTPS_PROXY").value_or(env_nonempty("https_proxy").value_or("")));
  else if (kind != "HTTPClientError")
    fields["endpoint_url"] = rt::base::redact_url(url);
  if (kind == "SSLError" || kind == "ProxyConnectionError" || kind == "HTTPClientError")
    fields["error"] = rt::py::str(cause);
  nb::object error = error_class(kind)(**fields);
  // PyException_SetCause steals the reference, hence the release.
  PyException_SetCause(error.ptr(), cause.release().ptr());
  return error;
}

// `m` must already have ClientError, which EventStreamError derives from.
void define_errors(nb::module_& m) {
  nb::object base;
  {
    rt::py::ClassBuilder b("BotoCoreError", kModule);
    b.doc("The base of the client's own errors, as botocore's BotoCoreError.");
    b.base(PyExc_Exception);
    b.attr("fmt", nb::str("An unspecified error occurred"));
    b.function("__init__", rt::py::make_function(
                               nb::cpp_function(&botocore_error_init),
                               {"__init__", "BotoCoreError.__init__", kModule, nullptr,
                                rt::py::make_signature({"self", "message=", "**kwargs"})}));
    base = b.build();
    m.attr("BotoCoreError") = base;
  }
  for (size_t i = 0; i < std::size(kErrors); ++i) {
    const ErrorSpec& e = kErrors[i];
    rt::py::ClassBuilder b(e.name, kModule);
    b.doc(std::string("As botocore's ") + e.name + ".");
    b.base(e.base ? error_class(e.base) : nb::handle(base));
    // A second base, so that callers catching ValueError also catch a malformed region.
    if (std::string_view(e.name) == "InvalidRegionError") b.base(PyExc_ValueError);
    b.attr("fmt", nb::str(e.fmt));
    // Stored before the next round, where a later entry may ask error_class for it as its base.
    g_errors[i] = b.build();
    m.attr(e.name) = g_errors[i].get();
  }
  {
    rt::py::ClassBuilder b("EventStreamError", kModule);
    b.doc("An exception or error frame in an event stream, as botocore's EventStreamError.");
    b.base(m.attr("ClientError"));
    g_event_stream_error = b.build();
    m.attr("EventStreamError") = g_event_stream_error.get();
  }
  // Registered last, once the classes that stream_fault raises exist.
  set_aws_fault_error(&stream_fault);
}

}  // namespace inference::providers::bedrock
