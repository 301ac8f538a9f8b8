// ravu_inference.schema._helper: log-safe URLs and text truncation.
#include <string>

#include "inference/modules.h"
#include "rt/base/url/split.h"
#include "rt/py/module_tree.h"

namespace inference::schema {
namespace {

constexpr const char* kModule = "ravu_inference.schema._helper";
constexpr const char* kEllipsis = "...";
constexpr const char* kAsterisk = "***";

nb::str truncate_text(nb::str value, Py_ssize_t max_length) {
  if (max_length < 0) max_length = 0;
  if (PyUnicode_GetLength(value.ptr()) <= max_length) return value;
  nb::object head = nb::steal(PyUnicode_Substring(value.ptr(), 0, max_length));
  if (!head.is_valid()) throw nb::python_error();
  return nb::str(nb::steal(PyUnicode_Concat(head.ptr(), nb::str(kEllipsis).ptr())));
}

// UTF-8 with lone surrogates kept, so any text round-trips.
std::string utf8(nb::handle text) {
  nb::object b = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!b.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw nb::python_error();
  return nb::steal<nb::str>(o);
}

// For texts that do not split as URLs: the query, the fragment and the user information
// go all the same, so no secret of a malformed URL reaches a log line.
std::string scrub(std::string s) {
  s = s.substr(0, s.find_first_of("?#"));
  size_t begin = s.find("//");
  begin = begin == std::string::npos ? 0 : begin + 2;
  size_t end = s.find('/', begin);
  if (end == std::string::npos) end = s.size();
  size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= begin && at < end)
    s = s.substr(0, begin) + kAsterisk + s.substr(at);
  return s;
}

nb::str redact_url(nb::str url, Py_ssize_t max_length) {
  std::string raw = utf8(url);
  rt::base::url::SplitError error;
  auto parts = rt::base::url::split(raw, error);
  if (!parts || parts->scheme.empty()) return truncate_text(text(scrub(raw)), max_length);

  std::string netloc;
  if (!parts->host.empty()) {
    // The host is lower-cased as text (not only ASCII); a zone after "%" keeps its case.
    size_t zone = parts->host.find('%');
    netloc = nb::cast<std::string>(text(parts->host.substr(0, zone)).attr("lower")());
    if (zone != std::string::npos) netloc += parts->host.substr(zone);
  }
  if (parts->port && *parts->port != 0) {
    netloc += ':';
    netloc += std::to_string(*parts->port);
  }
  if (!parts->username.empty() || (parts->password && !parts->password->empty()))
    netloc = std::string(kAsterisk) + "@" + netloc;
  return truncate_text(text(parts->scheme + "://" + netloc + parts->path), max_length);
}

}  // namespace

void init_helper() {
  nb::module_ m = rt::py::define_module(kModule, "Helpers shared by the schema modules.");
  m.attr("ELLIPSIS") = kEllipsis;
  m.attr("ASTERISK") = kAsterisk;
  m.def("truncate_text", &truncate_text, nb::arg("value"), nb::arg("max_length"),
        "`value` cut to `max_length` characters, with \"...\" added when it was cut.");
  m.def("redact_url", &redact_url, nb::arg("url"), nb::arg("max_length") = 50,
        "A log-safe form of `url`: scheme, host, port and path, user information masked, cut "
        "to `max_length` characters.");
}

}  // namespace inference::schema
