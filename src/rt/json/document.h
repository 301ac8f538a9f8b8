// Parsed JSON documents, read in C++ without building Python objects.
//
// A reply body or a streamed event is parsed once with simdjson into a `Document`;
// C++ parsers walk its elements directly and `to_python` builds the host's objects
// only for what must reach Python. A text that simdjson refuses but the host's
// `json.loads` accepts (integers beyond 64 bits, out-of-range floats, NaN, lone
// surrogates) is kept as the Python value `json.loads` gives instead.
#pragma once

#include <simdjson.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/py/object.h"

namespace rt::json {

// An element of a parsed document, had only from a lookup that succeeded: simdjson's
// `dom::element` without its default constructor, since a default-made element belongs to
// no document and reading it crashes the process. An absent element is an std::optional.
class Element : public simdjson::dom::element {
 public:
  Element() = delete;
  Element(simdjson::dom::element e) noexcept : simdjson::dom::element(e) {}
};

class Document {
 public:
  // True when the text was parsed by simdjson; otherwise only `python()` holds it, and
  // `root()` throws.
  bool native() const { return !py_.is_valid(); }
  Element root() const { return root_.value(); }
  nb::handle python() const { return py_; }

 private:
  friend std::shared_ptr<const Document> parse(std::string_view text,
                                               std::shared_ptr<Document>& spare, bool in_place);
  simdjson::dom::document doc_;
  std::optional<Element> root_;
  nb::object py_;
};

// Parses `text` (UTF-8). Invalid JSON raises json.JSONDecodeError (nb::python_error),
// as `json.loads` does for the same text.
std::shared_ptr<const Document> parse(std::string_view text);
// The same into `spare` when nothing else holds it any more (its buffers are reused,
// for texts parsed one after another), else into a new document that `spare` then holds.
std::shared_ptr<const Document> parse(std::string_view text, std::shared_ptr<Document>& spare);
// The same, read in place when the string's spare capacity holds the padding simdjson
// reads past the end (a body the transport read with that room): a large reply is then
// not copied.
std::shared_ptr<const Document> parse_in_place(const std::string& text);
// Either, into `spare`: `in_place` promises SIMDJSON_PADDING readable bytes after `text`.
std::shared_ptr<const Document> parse(std::string_view text, std::shared_ptr<Document>& spare,
                                      bool in_place);

// Parses `text` into this thread's reusable document, without allocating once warm:
// for C++ readers that build nothing from it. The element is valid until the next
// call on this thread. Empty when simdjson refuses the text (`parse` then gives the
// value or the error of json.loads).
std::optional<Element> parse_transient(std::string_view text);

// The value `json.loads` gives for the element: dict, list, str, int, float, bool, None.
nb::object to_python(Element e);
// The value of a whole document.
nb::object to_python(const Document& d);

// `json.loads(text)` through simdjson.
nb::object loads(std::string_view text);

// Appends the element as compact JSON (",", ":" separators, non-ASCII kept).
void append(std::string& out, Element e);

}  // namespace rt::json
