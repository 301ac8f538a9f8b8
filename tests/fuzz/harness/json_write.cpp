// JSON string writing (json.dumps' forms): any valid UTF-8 text is written as a string
// literal that reads back as the same text, in both forms; bytes that are not valid
// UTF-8 (lone surrogates among them) are never read past.
#include <simdjson.h>

#include "fuzz.h"
#include "rt/base/json/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  bool valid = simdjson::validate_utf8(in.body.data(), in.body.size());
  static simdjson::dom::parser parser;
  fuzz::Dump d;
  d.field("body", in.body).number("valid", valid);
  for (int form = 0; form < 3; ++form) {
    bool ensure_ascii = form == 1, escape_surrogates = form == 2;
    std::string out = "x";
    rt::base::json::append_string(out, in.body, ensure_ascii, escape_surrogates);
    FUZZ_CHECK(out.size() >= 3 && out[1] == '"' && out.back() == '"');
    std::string_view literal = std::string_view(out).substr(1);
    if (ensure_ascii)
      for (char c : literal) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    for (char c : literal) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    if (valid) {
      simdjson::dom::element e;
      FUZZ_CHECK(parser.parse(literal.data(), literal.size()).get(e) == simdjson::SUCCESS);
      std::string_view back;
      FUZZ_CHECK(e.get_string().get(back) == simdjson::SUCCESS);
      FUZZ_CHECK(back == in.body);
    }
    d.field(form == 0 ? "plain" : form == 1 ? "ascii" : "escaped", literal);
  }
  return 0;
}
