// JWE compact tokens for any algorithm names, key and plaintext: a JweError for a name
// not known or a key of the wrong length, else five parts of the lengths RFC 7516 and
// RFC 7518 give. tests/fuzz/test_references.py decrypts the tokens with `cryptography`.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz.h"
#include "rt/base/codec/base64.h"
#include "rt/base/crypto/jwe.h"

namespace crypto = rt::base::crypto;

namespace {

constexpr const char* kAlgs[] = {"dir", "A128KW", "A192KW", "A256KW", "A128GCMKW", "A192GCMKW", "A256GCMKW"};
constexpr const char* kEncs[] = {"A128GCM", "A192GCM", "A256GCM", "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512"};

std::string unbase64url(std::string_view part) {
  FUZZ_CHECK(part.find_first_of("+/=") == std::string_view::npos);
  auto bytes = rt::base::codec::base64_decode_any(part);
  FUZZ_CHECK(bytes.has_value());
  return *bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  std::string alg = p.ConsumeBool() ? kAlgs[p.ConsumeIntegralInRange<size_t>(0, 6)] : p.ConsumeRandomLengthString(12);
  std::string enc = p.ConsumeBool() ? kEncs[p.ConsumeIntegralInRange<size_t>(0, 5)] : p.ConsumeRandomLengthString(16);
  size_t wanted = alg == "dir" ? crypto::jwe_content_key_size(enc) : crypto::jwe_wrap_key_size(alg);
  std::string key = p.ConsumeBool() ? p.ConsumeBytesAsString(wanted) : p.ConsumeRandomLengthString(80);
  std::string plaintext = p.ConsumeRemainingBytesAsString();

  size_t content_key = crypto::jwe_content_key_size(enc);
  bool usable = content_key > 0 && (alg == "dir" || wanted > 0) && key.size() == wanted;
  fuzz::Dump d;  // an empty line for a refusal
  std::string token;
  try {
    token = crypto::jwe_encrypt(alg, enc, key, plaintext);
  } catch (const crypto::JweError& e) {
    FUZZ_CHECK(!usable);
    // The key is never part of the message (which names the algorithms). A key whose text
    // is in the message's own words is found there for any key of its length: the message
    // for the same names and another key of that length tells them apart.
    if (key.size() >= 8 && alg.find(key) == std::string::npos && enc.find(key) == std::string::npos &&
        std::string_view(e.what()).find(key) != std::string_view::npos) {
      std::string other = key;
      for (char& c : other) c = static_cast<char>(c ^ 0x80);
      std::string fixed;
      try {
        crypto::jwe_encrypt(alg, enc, other, plaintext);
      } catch (const crypto::JweError& again) {
        fixed = again.what();
      }
      FUZZ_CHECK(fixed.find(key) != std::string::npos);
    }
    return 0;
  }
  FUZZ_CHECK(usable);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t dot = token.find('.', at);
    parts.push_back(std::string_view(token).substr(at, dot == std::string::npos ? dot : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  FUZZ_CHECK(parts.size() == 5);
  std::string header = unbase64url(parts[0]);
  FUZZ_CHECK(header.starts_with("{\"alg\": \"" + alg + "\", \"enc\": \"" + enc + "\""));
  bool cbc = enc.find("CBC") != std::string::npos;
  size_t wrapped = alg == "dir" ? 0 : alg.find("GCM") != std::string::npos ? content_key : content_key + 8;
  FUZZ_CHECK(unbase64url(parts[1]).size() == wrapped);
  FUZZ_CHECK(unbase64url(parts[2]).size() == (cbc ? 16u : 12u));
  size_t sealed = unbase64url(parts[3]).size();
  FUZZ_CHECK(cbc ? sealed % 16 == 0 && sealed > plaintext.size() && sealed <= plaintext.size() + 16
                 : sealed == plaintext.size());
  FUZZ_CHECK(unbase64url(parts[4]).size() == (cbc ? content_key / 2 : 16u));

  d.field("alg", alg).field("enc", enc).field("key", key).field("plaintext", plaintext).field("token", token);
  return 0;
}
