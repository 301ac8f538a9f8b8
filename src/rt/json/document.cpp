#include "rt/json/document.h"

#include <cstring>
#include <vector>

namespace rt::json {
namespace {

using simdjson::dom::element_type;

// Texts up to this size are parsed with buffers of the thread, kept and reused; a larger
// one with buffers of its own, freed once it is parsed, so that no thread keeps the room
// of the largest reply it ever saw.
constexpr size_t kKeptSize = size_t{1} << 20;

// One parser per thread for the texts of a kept size: its buffers grow to the largest
// such text and are reused; each document owns its own tape.
simdjson::dom::parser& parser() {
  thread_local simdjson::dom::parser p;
  return p;
}

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input. A text whose
// owner promises that room is read in place; any other is copied into a padded buffer:
// the thread's, reused, for a small text; one of its own for a large one.
class Padded {
 public:
  Padded(std::string_view text, bool in_place) {
    if (in_place) {
      data_ = reinterpret_cast<const uint8_t*>(text.data());
      return;
    }
    uint8_t* buffer;
    if (text.size() > kKeptSize) {
      own_.reset(new uint8_t[text.size() + simdjson::SIMDJSON_PADDING]);
      buffer = own_.get();
    } else {
      thread_local std::vector<uint8_t> kept;
      if (kept.size() < text.size() + simdjson::SIMDJSON_PADDING)
        kept.resize(text.size() + simdjson::SIMDJSON_PADDING + text.size() / 2);
      buffer = kept.data();
    }
    std::memcpy(buffer, text.data(), text.size());
    std::memset(buffer + text.size(), 0, simdjson::SIMDJSON_PADDING);
    data_ = buffer;
  }
  const uint8_t* data() const { return data_; }

 private:
  std::unique_ptr<uint8_t[]> own_;
  const uint8_t* data_ = nullptr;
};

// simdjson takes a NUL byte for the end of the text in places ("[1]\0" reads as [1]);
// JSON has no place for one, so such a text is left to json.loads.
bool holds_nul(std::string_view text) { return std::memchr(text.data(), 0, text.size()) != nullptr; }

// json.loads of the bytes, so that it also tells the encoding (UTF-16 and UTF-32 JSON
// holds NUL bytes). Other bytes that are not UTF-8 raise UnicodeDecodeError, as
// bytes.decode("utf-8") does: json.loads would read encoded surrogates (ED A0 80) as lone
// surrogates, which no text can hold. Nesting deeper than the interpreter's recursion
// limit (json.loads's RecursionError) is refused as JSON that cannot be read.
nb::object python_loads(std::string_view text) {
  if (!holds_nul(text) && !simdjson::validate_utf8(text.data(), text.size())) {
    nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!decoded.is_valid()) throw nb::python_error();
  }
  static constinit rt::py::Once json_loads{[] { return rt::py::lookup("json.loads"); }};
  static constinit rt::py::Once decode_error{[] { return rt::py::lookup("json.JSONDecodeError"); }};
  try {
    return json_loads(nb::bytes(text.data(), text.size()));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RecursionError)) throw;
  }
  nb::object doc = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!doc.is_valid()) throw nb::python_error();
  rt::py::raise_instance(decode_error("JSON nested too deeply", doc, 0));
}

nb::object text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

}  // namespace

std::shared_ptr<const Document> parse(std::string_view text) {
  std::shared_ptr<Document> fresh;
  return parse(text, fresh);
}

// The spare may be a process-wide one that other threads parse into: it is done with
// before any Python runs (json.loads, or the release of a value held from before), and
// a text that only json.loads reads gets a document of its own.
std::shared_ptr<const Document> parse(std::string_view text, std::shared_ptr<Document>& spare) {
  return parse(text, spare, false);
}

std::shared_ptr<const Document> parse_in_place(const std::string& text) {
  std::shared_ptr<Document> fresh;
  return parse(text, fresh, text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING);
}

std::shared_ptr<const Document> parse(std::string_view text, std::shared_ptr<Document>& spare,
                                      bool in_place) {
  if (!spare || spare.use_count() > 1) spare = std::make_shared<Document>();
  Document* d = spare.get();
  nb::object held = std::move(d->py_);
  d->root_.reset();
  if (!holds_nul(text)) {
    Padded input(text, in_place);
    std::optional<simdjson::dom::parser> own;
    if (text.size() > kKeptSize) own.emplace();
    auto result = (own ? *own : parser()).parse_into_document(d->doc_, input.data(), text.size(), false);
    if (result.error() == simdjson::SUCCESS) {
      d->root_ = result.value_unsafe();
      std::shared_ptr<const Document> parsed = spare;  // held by the caller before `held` goes
      return parsed;
    }
  }
  // simdjson is stricter than json.loads in a few corners: let json.loads decide, and
  // raise its error when it refuses too.
  auto fresh = std::make_shared<Document>();
  fresh->py_ = python_loads(text);
  return fresh;
}

std::optional<Element> parse_transient(std::string_view text) {
  if (holds_nul(text)) return std::nullopt;
  auto result = parser().parse(Padded(text, false).data(), text.size(), false);
  if (result.error() != simdjson::SUCCESS) return std::nullopt;
  return result.value_unsafe();
}

nb::object to_python(Element e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      nb::dict out;
      for (auto field : simdjson::dom::object(e.get_object().value_unsafe())) {
        nb::object key = text(field.key);
        if (PyDict_SetItem(out.ptr(), key.ptr(), to_python(field.value).ptr()) != 0)
          throw nb::python_error();
      }
      return out;
    }
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
      if (!list) throw nb::python_error();
      nb::object out = nb::steal(list);
      Py_ssize_t i = 0;
      for (Element item : a) PyList_SET_ITEM(list, i++, to_python(item).release().ptr());
      return out;
    }
    case element_type::STRING: return text(e.get_string().value_unsafe());
    case element_type::INT64: return nb::steal(PyLong_FromLongLong(e.get_int64().value_unsafe()));
    case element_type::UINT64:
      return nb::steal(PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return nb::steal(PyFloat_FromDouble(e.get_double().value_unsafe()));
    case element_type::BOOL: return nb::bool_(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE: return nb::none();
  }
  return nb::none();
}

nb::object to_python(const Document& d) {
  return d.native() ? to_python(d.root()) : nb::borrow(d.python());
}

nb::object loads(std::string_view text) {
  if (holds_nul(text)) return python_loads(text);
  if (text.size() > kKeptSize) return to_python(*parse(text));
  auto result = parser().parse(Padded(text, false).data(), text.size(), false);
  if (result.error() != simdjson::SUCCESS) return python_loads(text);
  return to_python(result.value_unsafe());
}

void append(std::string& out, Element e) { out += simdjson::minify(e); }

}  // namespace rt::json
