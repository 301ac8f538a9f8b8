// JSON reading as our replies are read (simdjson's DOM parser): any text accepted is
// written back (strings by our writer) into a text that reads as the same document, and
// writing that again gives the same bytes.
#include <simdjson.h>

#include <cstdio>

#include "fuzz.h"
#include "rt/base/json/text.h"

namespace {

void write(simdjson::dom::element e, std::string& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (simdjson::dom::element item : simdjson::dom::array(e.get_array().value_unsafe())) {
        if (!first) out += ',';
        first = false;
        write(item, out);
      }
      out += ']';
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      out += '{';
      bool first = true;
      for (auto field : simdjson::dom::object(e.get_object().value_unsafe())) {
        if (!first) out += ',';
        first = false;
        rt::base::json::append_string(out, field.key, false);
        out += ':';
        write(field.value, out);
      }
      out += '}';
      break;
    }
    case simdjson::dom::element_type::INT64: out += std::to_string(e.get_int64().value_unsafe()); break;
    case simdjson::dom::element_type::UINT64: out += std::to_string(e.get_uint64().value_unsafe()); break;
    case simdjson::dom::element_type::DOUBLE: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", e.get_double().value_unsafe());
      out += buf;
      // Still a double when read again ("-0", "5" would be integers).
      if (std::string_view(buf).find_first_of(".en") == std::string_view::npos) out += ".0";
      break;
    }
    case simdjson::dom::element_type::STRING:
      rt::base::json::append_string(out, e.get_string().value_unsafe(), false);
      break;
    case simdjson::dom::element_type::BOOL: out += e.get_bool().value_unsafe() ? "true" : "false"; break;
    case simdjson::dom::element_type::NULL_VALUE: out += "null"; break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  static simdjson::dom::parser parser, again;
  simdjson::dom::element root;
  // Read from a padded copy, as rt/json reads a reply.
  simdjson::padded_string text(in.body);
  bool accepted = parser.parse(text).get(root) == simdjson::SUCCESS;
  std::string written;
  if (accepted) {
    write(root, written);
    simdjson::dom::element reread;
    FUZZ_CHECK(again.parse(written).get(reread) == simdjson::SUCCESS);
    std::string twice;
    write(reread, twice);
    FUZZ_CHECK(twice == written);
  }
  fuzz::Dump d;
  d.field("body", in.body).number("accepted", accepted).field("written", written);
  return 0;
}
