/*
 * Builds a compact JWE token from tables of algorithms. jwe_encrypt looks up both names, checks
 * the key length, then takes the caller's key as the content key or makes a random one and wraps
 * it. The protected header has to be complete before the content is encrypted, since its encoded
 * form is authenticated along with the content. Unknown names and wrong key lengths throw
 * JweError, while failing OpenSSL calls throw std::runtime_error.
 */
#include "rt/base/crypto/jwe.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "rt/base/crypto/crypto.h"
#include "rt/base/json/text.h"

namespace rt::base::crypto {
namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

struct ContentAlg {
  std::string_view name;
  size_t key_size;    // the whole key: MAC half and encryption half for CBC-HMAC
  // Also selects the content cipher in jwe_encrypt: a null pointer means GCM, anything else CBC
  // with HMAC.
  const EVP_MD* (*mac)();  // nullptr for GCM
};

// The CBC entries count two keys: A128CBC-HS256 takes 32 bytes, 16 for the MAC and 16 for AES-128.
const ContentAlg kContent[] = {
    {"A128GCM", 16, nullptr},          {"A192GCM", 24, nullptr},
    {"A256GCM", 32, nullptr},          {"A128CBC-HS256", 32, &EVP_sha256},
    {"A192CBC-HS384", 48, &EVP_sha384}, {"A256CBC-HS512", 64, &EVP_sha512},
};

struct WrapAlg {
  std::string_view name;
  size_t key_size;
  bool gcm;
};

const WrapAlg kWrap[] = {
    {"A128KW", 16, false},    {"A192KW", 24, false},    {"A256KW", 32, false},
    {"A128GCMKW", 16, true}, {"A192GCMKW", 24, true}, {"A256GCMKW", 32, true},
};

const ContentAlg* content_alg(std::string_view enc) {
  for (const ContentAlg& a : kContent)
    if (a.name == enc) return &a;
  return nullptr;
}

const WrapAlg* wrap_alg(std::string_view alg) {
  for (const WrapAlg& a : kWrap)
    if (a.name == alg) return &a;
  return nullptr;
}

// Any size but 16 or 24 selects AES-256, which reads 32 key bytes, so callers pass only lengths
// already matched against the tables. The two pickers below work the same way.
const EVP_CIPHER* gcm_cipher(size_t key_size) {
  return key_size == 16 ? EVP_aes_128_gcm() : key_size == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// Takes the size of the encryption half, not of the whole content key.
const EVP_CIPHER* cbc_cipher(size_t key_size) {
  return key_size == 16 ? EVP_aes_128_cbc() : key_size == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

const EVP_CIPHER* wrap_cipher(size_t key_size) {
  return key_size == 16 ? EVP_aes_128_wrap() : key_size == 24 ? EVP_aes_192_wrap() : EVP_aes_256_wrap();
}

struct Sealed {
  std::string ciphertext, tag;
};

Sealed gcm_encrypt(std::string_view key, std::string_view iv, std::string_view aad,
                   std::string_view plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // GCM adds no padding, so the ciphertext is as long as the plaintext; the 16-byte tag is kept
  // apart because the token and the header carry it separately.
  Sealed out{std::string(plaintext.size(), '\0'), std::string(16, '\0')};
  // The order matters: the cipher is chosen first, then the IV length, and only then are key and
  // IV loaded, as the IV is read at the length set by then. Additional data goes in with a null
  // output before the plaintext, and is skipped when empty, as in key wrapping. The tag can be
  // read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), gcm_cipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), bytes(out.ciphertext), &n, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out.ciphertext) + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
    fail("AES-GCM encryption failed");
  return out;
}

// RFC 7518 section 5.2: the first half of the key authenticates, the second encrypts.
Sealed cbc_hmac_encrypt(const ContentAlg& a, std::string_view key, std::string_view iv,
                        std::string_view aad, std::string_view plaintext) {
  // For A192CBC-HS384 the 48-byte key splits into 24 bytes for the MAC and 24 for AES-192.
  size_t half = key.size() / 2;
  std::string_view mac_key = key.substr(0, half), enc_key = key.substr(half);
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // CBC padding adds 1 to 16 bytes, a whole block when the plaintext already fills its last one:
  // 20 bytes become 32, and so do 16. The resize below drops the unused rest.
  std::string ciphertext(plaintext.size() + 16, '\0');
  int n = 0, last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cbc_cipher(half), nullptr, bytes(enc_key), bytes(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(ciphertext), &n, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(ciphertext) + n, &last) != 1)
    fail("AES-CBC encryption failed");
  ciphertext.resize(static_cast<size_t>(n + last));

  std::string input;
  input.reserve(aad.size() + iv.size() + ciphertext.size() + 8);
  // The MAC is taken over the ciphertext, not the plaintext, and in this fixed order; a decrypting
  // peer must rebuild the same bytes.
  input.append(aad).append(iv).append(ciphertext);
  uint64_t aad_bits = static_cast<uint64_t>(aad.size()) * 8;
  // Appends the header length in bits as 8 big-endian bytes: 51 bytes are 408 bits, 0x198, so the
  // last two bytes are 01 98.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((aad_bits >> shift) & 0xff));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(a.mac(), mac_key.data(), static_cast<int>(mac_key.size()), bytes(input), input.size(), mac, &size))
    fail("HMAC failed");
  // Only the first half of the MAC becomes the tag: 16 of the 32 bytes of SHA-256, 32 of the 64 of
  // SHA-512.
  return {std::move(ciphertext), std::string(reinterpret_cast<char*>(mac), half)};
}

// RFC 3394 AES key wrap.
std::string aes_key_wrap(std::string_view kek, std::string_view cek) {
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Wrapping adds one 8-byte integrity block, so a 32-byte content key gives 40 bytes. The input
  // must be a multiple of 8 bytes and at least 16, which every size in kContent meets.
  std::string out(cek.size() + 8, '\0');
  int n = 0, last = 0;
  if (!ctx) fail("AES key wrap failed");
  // Wrap-mode ciphers have to be allowed explicitly, before the context is initialised with one.
  // The null IV in that call selects the standard's default initial value.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_EncryptInit_ex(ctx.get(), wrap_cipher(kek.size()), nullptr, bytes(kek), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes(out), &n, bytes(cek), static_cast<int>(cek.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + n, &last) != 1)
    fail("AES key wrap failed");
  out.resize(static_cast<size_t>(n + last));
  return out;
}

void append_member(std::string& out, std::string_view name, std::string_view value) {
  // `out` starts as "{", so a size of 1 means that no member has been written yet and no comma is
  // due.
  if (out.size() > 1) out += ", ";
  json::append_string(out, name, true);
  out += ": ";
  json::append_string(out, value, true);
}

[[noreturn]] void wrong_key(std::string_view alg, size_t want, size_t got) {
  throw JweError("The key for " + std::string(alg) + " must be " + std::to_string(want) +
                 " bytes long, not " + std::to_string(got) + ".");
}

}  // namespace

size_t jwe_content_key_size(std::string_view enc) {
  const ContentAlg* a = content_alg(enc);
  return a ? a->key_size : 0;
}

size_t jwe_wrap_key_size(std::string_view alg) {
  const WrapAlg* a = wrap_alg(alg);
  return a ? a->key_size : 0;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) fail("No random bytes available");
  return out;
}

// The string keeps its length and then holds zero bytes; copies made earlier are not touched.
void cleanse(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

std::string jwe_encrypt(std::string_view alg, std::string_view enc, std::string_view key,
                        std::string_view plaintext) {
  const ContentAlg* content = content_alg(enc);
  if (!content) throw JweError("Unsupported content encryption algorithm " + std::string(enc) + ".");
  const WrapAlg* wrap = nullptr;
  // "dir" is not in kWrap, so it is handled before the lookup; from here on a null `wrap` stands
  // for it.
  if (alg != "dir") {
    wrap = wrap_alg(alg);
    if (!wrap) throw JweError("Unsupported key management algorithm " + std::string(alg) + ".");
  }

  std::string header = "{";
  append_member(header, "alg", alg);
  append_member(header, "enc", enc);
  // With "dir" `encrypted_key` stays empty, and the token has two dots in a row after the header.
  std::string cek, encrypted_key;
  if (!wrap) {
    // The error names `enc` here, because the content algorithm sets the length when the key is
    // used directly.
    if (key.size() != content->key_size) wrong_key(enc, content->key_size, key.size());
    cek = key;
  } else {
    if (key.size() != wrap->key_size) wrong_key(alg, wrap->key_size, key.size());
    cek = random_bytes(content->key_size);
    if (wrap->gcm) {
      // This IV serves only the wrapping of the content key and travels in the header; the content
      // gets its own below.
      std::string iv = random_bytes(12);
      Sealed sealed = gcm_encrypt(key, iv, {}, cek);
      encrypted_key = std::move(sealed.ciphertext);
      // Recipients need both values to unwrap the key, and adding them before the header is
      // encoded puts them under the content tag too.
      append_member(header, "iv", base64url(iv));
      append_member(header, "tag", base64url(sealed.tag));
    } else {
      encrypted_key = aes_key_wrap(key, cek);
    }
  }
  header += "}";

  // The additional authenticated data is the encoded protected header itself.
  std::string aad = base64url(header);
  // CBC needs an IV of one AES block, 16 bytes; GCM uses 12.
  std::string iv = random_bytes(content->mac ? 16 : 12);
  Sealed sealed = content->mac ? cbc_hmac_encrypt(*content, cek, iv, aad, plaintext)
                               : gcm_encrypt(cek, iv, aad, plaintext);
  // With "dir" this wipes only the local copy; the caller's key stays as it was.
  OPENSSL_cleanse(cek.data(), cek.size());
  return aad + "." + base64url(encrypted_key) + "." + base64url(iv) + "." +
         base64url(sealed.ciphertext) + "." + base64url(sealed.tag);
}

}  // namespace rt::base::crypto
