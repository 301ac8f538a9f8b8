// Read-only wire objects: a provider's JSON reply seen as an object with attribute
// access, as the providers' own client libraries present their records.
//
// `x.name` gives the member "name" (objects as wire objects, arrays as lists, the rest
// as json.loads gives it), built on first read and kept; a missing member raises
// AttributeError, so `getattr(x, "name", None)` works. `model_dump()` gives the whole
// object as dicts and lists. C++ parsers read `element()` directly and build nothing.
#pragma once

#include <utility>
#include <vector>

#include "rt/json/document.h"

namespace rt::json {

class WireValue {
 public:
  WireValue(std::shared_ptr<const Document> doc, Element object, bool snake = false)
      : doc_(std::move(doc)), element_(object), snake_(snake) {}
  // Over a dict that json.loads made (a document simdjson refused).
  WireValue(std::shared_ptr<const Document> doc, nb::object dict, bool snake = false)
      : doc_(std::move(doc)), py_(std::move(dict)), snake_(snake) {}

  const std::shared_ptr<const Document>& document() const { return doc_; }
  // The object element; there is one only when `native()` (else this throws).
  bool native() const { return !py_.is_valid(); }
  Element element() const { return element_.value(); }
  nb::handle python() const { return py_; }

  // The member `name` (a str) for Python, or a null object when there is none.
  nb::object member(nb::handle name);
  // The whole object as json.loads gives it; `exclude_none` drops null members.
  nb::object dump(bool exclude_none = false) const;

  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  std::shared_ptr<const Document> doc_;
  std::optional<Element> element_;
  nb::object py_;
  std::vector<std::pair<nb::object, nb::object>> cache_;  // members read so far
  // Google's style: snake_case attributes over lowerCamelCase members, Base64 members
  // of bytes fields read as bytes, and dumps keyed in snake_case.
  bool snake_ = false;

 public:
  bool snake() const { return snake_; }
};

// The Python value of an element for attribute access: objects become wire objects
// sharing `doc`, arrays lists of such values, the rest as json.loads gives it.
nb::object wire_value(const std::shared_ptr<const Document>& doc, Element e);
// The same for a whole document.
nb::object wire_value(const std::shared_ptr<const Document>& doc);
// Google-style wire values (see WireValue::snake) of a native document's element.
nb::object snake_wire_value(const std::shared_ptr<const Document>& doc, Element e);
// The same for a whole document, one that only json.loads reads included.
nb::object snake_wire_value(const std::shared_ptr<const Document>& doc);
// "fooBar" -> "foo_bar" and back.
std::string snake_case(std::string_view camel);
std::string camel_case(std::string_view snake);

// The wire object's state, or nullptr when `h` is not a wire object.
WireValue* as_wire(nb::handle h);

// Binds `WireObject` in `m` (once per extension module).
void bind_wire(nb::module_& m);

}  // namespace rt::json
