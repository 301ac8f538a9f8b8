// Hashes, MACs and signatures over OpenSSL, for request signing and tokens: SHA-256
// and HMAC-SHA256 (AWS SigV4), RS256 JSON Web Tokens (Google service accounts), HS256
// JSON Web Tokens (LiveKit access tokens).
// Results are raw bytes unless named otherwise.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace rt::base::crypto {

// A key that cannot be used (not PEM, encrypted, of the wrong kind). The message
// never holds the key.
struct KeyError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of `bytes`.
std::string hex(std::string_view bytes);
// Base64 with the URL alphabet and no padding (RFC 7515).
std::string base64url(std::string_view bytes);

// The RSASSA-PKCS1-v1_5 SHA-256 signature of `input` with the PEM RSA private key
// `pem` (never prompts for a passphrase: an encrypted key is a KeyError).
std::string sign_rs256(std::string_view pem, std::string_view input);

// A compact RS256 JWT: base64url(header).base64url(claims).base64url(signature),
// where `header_json` and `claims_json` are the JSON texts to sign.
std::string jwt_rs256(std::string_view header_json, std::string_view claims_json, std::string_view pem);

// A compact HS256 JWT: the same form, signed with HMAC-SHA256 under the shared `secret`
// (raw bytes, any length).
std::string jwt_hs256(std::string_view header_json, std::string_view claims_json, std::string_view secret);

}  // namespace rt::base::crypto
