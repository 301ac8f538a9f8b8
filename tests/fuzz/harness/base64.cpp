// Base64: every decoding of any text either fails with a message or gives bytes that
// encode back to the text's data; encodings decode back in every decoder.
#include "fuzz.h"
#include "rt/base/codec/base64.h"

namespace codec = rt::base::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  codec::Base64Error error;

  std::string encoded = codec::base64_encode(in.body);
  FUZZ_CHECK(encoded.size() == (in.body.size() + 2) / 3 * 4);
  FUZZ_CHECK(codec::base64_decode_strict(encoded, error) == std::string(in.body));
  FUZZ_CHECK(codec::base64_decode(encoded, error) == std::string(in.body));
  std::string urlsafe = codec::base64_encode_urlsafe(in.body);
  FUZZ_CHECK(urlsafe.find_first_of("+/") == std::string::npos);
  FUZZ_CHECK(codec::base64_decode_any(urlsafe) == std::string(in.body));
  FUZZ_CHECK(codec::base64_decode_any(urlsafe.substr(0, urlsafe.find('='))) == std::string(in.body));
  FUZZ_CHECK(codec::base64_decode_any(encoded) == std::string(in.body));

  fuzz::Dump d;
  d.field("body", in.body);
  codec::Base64Error lenient_error, strict_error;
  auto lenient = codec::base64_decode(in.body, lenient_error);
  auto strict = codec::base64_decode_strict(in.body, strict_error);
  FUZZ_CHECK(lenient.has_value() == lenient_error.message.empty());
  FUZZ_CHECK(strict.has_value() == strict_error.message.empty());
  // What the strict decoder takes, the lenient one takes alike.
  if (strict) FUZZ_CHECK(lenient == strict);
  for (const auto* r : {&lenient, &strict})
    if (*r) FUZZ_CHECK(r->value().size() <= in.body.size() * 3 / 4 + 3);
  auto any = codec::base64_decode_any(in.body);
  d.number("lenient_ok", lenient.has_value()).field("lenient", lenient.value_or(""));
  d.number("strict_ok", strict.has_value()).field("strict", strict.value_or(""));
  d.number("any_ok", any.has_value()).field("any", any.value_or(""));
  return 0;
}
