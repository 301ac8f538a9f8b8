/*
 * Wraps OpenSSL's digest, MAC and RSA signing calls as functions that return raw bytes in a
 * string, with hex and base64url for the text forms. Both token builders encode header and claims,
 * join them with a dot, sign exactly that text and append the encoded signature. A failed OpenSSL
 * call becomes a std::runtime_error, a key that cannot be used a KeyError.
 */
#include "rt/base/crypto/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace rt::base::crypto {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Empties the thread's OpenSSL error queue before throwing, so that a later call does not find
// stale entries.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

// Replaces OpenSSL's default callback, which would prompt on the terminal and block.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  return {reinterpret_cast<char*>(out), size};
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty key still needs a pointer: OpenSSL reads a null key as "keep the last one".
  static const char kNoKey = 0;
  const void* k = key.empty() ? &kNoKey : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), bytes(data), data.size(), out, &size))
    fail("HMAC-SHA256 failed");
  return {reinterpret_cast<char*>(out), size};
}

std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0xaf yields indices
  // 10 and 15, "af".
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string base64url(std::string_view data) {
  // Four characters for each started group of three bytes, and one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data), static_cast<int>(data.size()));
  // The returned length leaves out the NUL: 8 for 4 bytes, then 6 once the two "=" are gone.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string sign_rs256(std::string_view pem, std::string_view input) {
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr) : nullptr, &EVP_PKEY_free);
  // The KeyError below does not pass through fail(), so what parsing left in the queue is cleared
  // here.
  ERR_clear_error();
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) throw KeyError("The key is not a PEM RSA private key.");
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  // With a null output, EVP_DigestSign only reports the largest signature size, 256 bytes for a
  // 2048-bit key.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, bytes(input), input.size()) != 1)
    fail("RS256 signing failed");
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes(input),
                     input.size()) != 1)
    fail("RS256 signing failed");
  // The second call sets `size` to the bytes really written.
  signature.resize(size);
  return signature;
}

std::string jwt_rs256(std::string_view header_json, std::string_view claims_json, std::string_view pem) {
  std::string token = base64url(header_json) + "." + base64url(claims_json);
  return token + "." + base64url(sign_rs256(pem, token));
}

std::string jwt_hs256(std::string_view header_json, std::string_view claims_json, std::string_view secret) {
  std::string token = base64url(header_json);
  token += '.';
  token += base64url(claims_json);
  // Computed before the next dot is appended, because the MAC covers only header.claims.
  std::string signature = base64url(hmac_sha256(secret, token));
  token += '.';
  token += signature;
  return token;
}

}  // namespace rt::base::crypto
