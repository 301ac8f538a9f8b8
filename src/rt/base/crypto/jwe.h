// JSON Web Encryption in compact serialization (RFC 7516) with symmetric keys (RFC 7518):
// key management "dir", AES key wrap (A128KW, A192KW, A256KW) and AES-GCM key wrap
// (A128GCMKW, A192GCMKW, A256GCMKW); content encryption AES-GCM (A128GCM, A192GCM,
// A256GCM) and AES-CBC with HMAC-SHA2 (A128CBC-HS256, A192CBC-HS384, A256CBC-HS512).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace rt::base::crypto {

// An algorithm this module does not know, or a key of the wrong length for it. The
// message never holds the key.
struct JweError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The byte length of the content-encryption key of `enc`, or 0 when it is unknown.
size_t jwe_content_key_size(std::string_view enc);
// The byte length of the key-encryption key of the key-wrap `alg`, or 0 when it is
// unknown ("dir" included: its key is the content key).
size_t jwe_wrap_key_size(std::string_view alg);

// The compact JWE of `plaintext` encrypted with `enc`, its content key managed by `alg`
// with `key` (raw bytes). The protected header is {"alg": alg, "enc": enc}, followed by
// "iv" and "tag" for the GCM key wraps, written as json.dumps writes it by default.
// Every token has a fresh random initialisation vector (and, but with "dir", a fresh
// content key).
std::string jwe_encrypt(std::string_view alg, std::string_view enc, std::string_view key,
                        std::string_view plaintext);

// `n` cryptographically random bytes.
std::string random_bytes(size_t n);

// Overwrites the bytes of `secret` with zeros, in a way the compiler keeps.
void cleanse(std::string& secret);

}  // namespace rt::base::crypto
