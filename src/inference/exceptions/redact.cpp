/*
 * Finds URLs in a text by their "://", widens each hit to both sides and has rt::base::redact_url
 * rewrite those with user information, a query or a fragment. The search runs over UTF-8 bytes,
 * where no byte of a multi-byte character can be mistaken for an ASCII delimiter.
 */
#include "inference/exceptions/redact.h"

#include <string>

#include "rt/base/url.h"

namespace inference::exceptions {
namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Commas, full stops and semicolons do not end a URL, so punctuation right after one is handed on
// as part of it.
bool ends_url(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '<': case '>':
    case '(': case ')': case '[': case ']': case '{': case '}': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

nb::object redact_urls(nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
  nb::object marker = nb::str("://");
  // -1 means not found and -2 means an exception is set, so the two are handled apart.
  Py_ssize_t at = PyUnicode_Find(text.ptr(), marker.ptr(), 0, PyUnicode_GetLength(text.ptr()), 1);
  if (at == -2) throw nb::python_error();
  if (at < 0) return nb::borrow(text);

  // "surrogatepass" lets lone surrogates survive the round trip; strict encoding would raise on
  // them.
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes.is_valid()) throw nb::python_error();
  std::string in(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  std::string out;
  size_t done = 0;
  bool changed = false;
  for (size_t sep = in.find("://"); sep != std::string::npos; sep = in.find("://", sep + 3)) {
    // Skips a "://" inside a URL already rewritten, such as a link held in its query.
    if (sep < done) continue;
    size_t begin = sep;
    while (begin > done && scheme_char(in[begin - 1])) --begin;
    if (begin == sep) continue;
    size_t end = sep + 3;
    while (end < in.size() && !ends_url(in[end])) ++end;
    std::string_view url(in.data() + begin, end - begin);
    if (url.find_first_of("@?#") == std::string_view::npos) continue;
    out.append(in, done, begin - done);
    out += rt::base::redact_url(url);
    done = end;
    changed = true;
  }
  if (!changed) return nb::borrow(text);
  out.append(in, done, std::string::npos);
  PyObject* result = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace inference::exceptions
