#include "inference/exceptions/retry_delay.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "rt/base/ascii.h"

namespace inference::exceptions {
namespace {

// Reads `name` of `obj`; a missing attribute, and only that, gives an invalid object.
nb::object attribute(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::object();
}

nb::object item(nb::handle mapping, const char* key) {
  if (!mapping.is_valid() || !PyDict_Check(mapping.ptr())) return nb::object();
  PyObject* value = PyDict_GetItemString(mapping.ptr(), key);
  return value ? nb::borrow(value) : nb::object();
}

// A header of the reply, without regard to case: the headers a client kept (a plain
// mapping or a headers object with `get`).
std::optional<std::string> header(nb::handle headers, const char* name) {
  if (!headers.is_valid() || headers.is_none()) return std::nullopt;
  nb::object value;
  if (PyDict_Check(headers.ptr())) {
    for (auto [key, v] : nb::borrow<nb::dict>(headers))
      if (PyUnicode_Check(key.ptr()) && rt::base::iequals(nb::cast<std::string_view>(key), name)) {
        value = nb::borrow(v);
        break;
      }
  } else {
    nb::object get = attribute(headers, "get");
    if (!get.is_valid()) return std::nullopt;
    value = get(name);
  }
  if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return std::nullopt;
  return nb::cast<std::string>(value);
}

// A decimal number of seconds (no hexadecimal form), blanks around it allowed.
std::optional<double> number(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  double value;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

// An HTTP date, as the seconds from now until then (none once it has passed).
std::optional<double> until_date(const std::string& text) {
  static constinit rt::py::Once parse{[] { return rt::py::lookup("email.utils.parsedate_to_datetime"); }};
  static constinit rt::py::Once now{[] { return rt::py::lookup("time.time"); }};
  nb::object when;
  try {
    when = parse(text);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
  double seconds = nb::cast<double>(when.attr("timestamp")()) - nb::cast<double>(now());
  return std::isfinite(seconds) ? std::optional(std::max(seconds, 0.0)) : std::nullopt;
}

// The headers a raw error carries: its own `headers`, its response's, or the
// `ResponseMetadata.HTTPHeaders` of an AWS-shaped error response.
nb::object headers_of(nb::handle error) {
  nb::object own = attribute(error, "headers");
  if (own.is_valid() && !own.is_none()) return own;
  nb::object response = attribute(error, "response");
  if (!response.is_valid() || response.is_none()) return nb::object();
  if (PyDict_Check(response.ptr())) return item(item(response, "ResponseMetadata"), "HTTPHeaders");
  return attribute(response, "headers");
}

// Google's RetryInfo among the error details: {"@type": ".../google.rpc.RetryInfo",
// "retryDelay": "34.4s"} (a protobuf Duration in its JSON form).
std::optional<double> from_details(nb::handle details) {
  if (!details.is_valid() || !PyList_Check(details.ptr())) return std::nullopt;
  for (nb::handle detail : nb::borrow<nb::list>(details)) {
    nb::object type = item(detail, "@type");
    if (!type.is_valid() || !PyUnicode_Check(type.ptr()) ||
        !nb::cast<std::string_view>(type).ends_with("google.rpc.RetryInfo"))
      continue;
    nb::object delay = item(detail, "retryDelay");
    if (!delay.is_valid() || !PyUnicode_Check(delay.ptr())) continue;
    std::string_view text = nb::cast<std::string_view>(delay);
    if (!text.ends_with('s')) continue;
    text.remove_suffix(1);
    if (auto value = number(text)) return value;
  }
  return std::nullopt;
}

std::optional<double> google_delay(nb::handle error) {
  if (auto value = from_details(attribute(error, "details"))) return value;
  nb::object body = attribute(error, "body");
  nb::object inner = item(body, "error");
  return from_details(item(inner.is_valid() ? inner : body, "details"));
}

}  // namespace

std::optional<double> header_delay(nb::handle headers, DelayUnit unit) {
  bool ms = unit == DelayUnit::Milliseconds;
  try {
    if (auto raw = header(headers, "retry-after-ms"))
      if (auto value = number(*raw)) return ms ? *value : *value / 1000.0;
    auto raw = header(headers, "retry-after");
    if (!raw) return std::nullopt;
    std::optional<double> seconds = number(*raw);
    if (!seconds) seconds = until_date(*raw);
    if (!seconds || !ms) return seconds;
    double value = *seconds * 1000.0;
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
  } catch (nb::python_error& e) {
    // Headers of an odd shape name no delay; cancellation and exits pass.
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

std::optional<double> retry_delay(nb::handle raw_error) {
  if (!raw_error.is_valid() || raw_error.is_none()) return std::nullopt;
  try {
    if (auto value = header_delay(headers_of(raw_error))) return value;
    return google_delay(raw_error);
  } catch (nb::python_error& e) {
    // A raw error of an odd shape names no delay; cancellation and exits pass.
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

}  // namespace inference::exceptions
