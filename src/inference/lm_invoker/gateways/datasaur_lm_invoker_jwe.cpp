// DatasaurLMInvoker: the per-call JWE token made from a shared secret.
#include <chrono>
#include <exception>
#include <string>

#include "inference/client_management/support.h"
#include "inference/lm_invoker/gateways/datasaur_lm_invoker.h"
#include "inference/lm_invoker/gateways/schema/datasaur.h"
#include "rt/base/codec/base64.h"
#include "rt/base/crypto/crypto.h"
#include "rt/base/crypto/jwe.h"
#include "rt/json/dumps.h"

namespace inference::lm_invoker::datasaur {
namespace {

using client_management::interned;

// Turns the configured secret into a short-lived encrypted token. The secret becomes a
// fixed-length key wrapped as a JSON Web Key, which is decoded back to bytes and used to encrypt
// the JSON claims. The key is fetched through the invoker's own method, so an override of it takes
// part. Failures on the way are gathered in one place and raised as a single authentication error.
nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// The UTF-8 buffer belongs to the Python string, so the bytes are copied out before that string is
// released.
std::string secret_bytes(nb::handle config) {
  nb::object secret = config.attr("secret").attr("get_secret_value")();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(secret.ptr(), &size);
  if (!utf8) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}

// The raw bytes of an "oct" key's "k" member (base64url without padding).
std::string key_bytes(nb::handle jwk) {
  std::string k = nb::cast<std::string>(nb::borrow(jwk)["k"]);
  // Changes the URL-safe characters to the standard alphabet and restores the padding: a 32-byte
  // key arrives as 43 characters and gets one "=" to reach 44.
  for (char& c : k) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (k.size() % 4) k += '=';
  rt::base::codec::Base64Error error;
  std::optional<std::string> raw = rt::base::codec::base64_decode_strict(k, error);
  // Thrown as a standard exception, which create_jwe_token turns into a ValueError that becomes
  // the cause.
  if (!raw) throw std::invalid_argument("The JSON Web Key is not valid base64url: " + error.message);
  return *raw;
}

[[noreturn]] void raise_auth_error(nb::handle self, nb::handle cause) {
  static constinit rt::py::Once auth_error{
      [] { return rt::py::lookup("ravu_inference.exceptions.ProviderAuthError"); }};
  nb::object name = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
  nb::object error = auth_error(nb::arg("message") = "Failed to create JWE token: " + rt::py::str(cause),
                                nb::arg("class_name") = name);
  // PyException_SetCause steals a reference, so a new one is taken and released to it.
  PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
  client_management::raise_instance(error);
}

}  // namespace

nb::dict build_jwe_key(nb::handle self) {
  nb::object config = nb::getattr(self, interned("jwe_config"));
  // The length counts bytes. For a length of 32, a 20-byte secret gains 12 zero bytes, and a
  // 40-byte one loses its last 8.
  size_t size = nb::cast<size_t>(config.attr("key_len"));
  std::string key = secret_bytes(config);
  key.resize(size, '\0');  // cut to the key length in bytes, or padded with zero bytes
  nb::dict jwk;
  jwk["kty"] = "oct";
  jwk["k"] = text(rt::base::crypto::base64url(key));
  rt::base::crypto::cleanse(key);
  return jwk;
}

nb::str create_jwe_token(nb::handle self) {
  // Kept outside the try block so that the error is raised after the handlers have ended.
  nb::object cause;
  try {
    nb::object config = nb::getattr(self, interned("jwe_config"));
    long long issued = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    nb::dict claims;
    nb::object given = config.attr("claims");
    // The caller's claims go in first, so the issue time, issuer and expiry set below replace
    // entries of the same name.
    if (!given.is_none()) claims.update(given);
    claims[text(key::IAT)] = nb::int_(issued);
    claims[text(key::ISS)] = config.attr("issuer");
    // Added as Python numbers, so the sum can't overflow a C++ integer: issued at 1000 with 300
    // seconds gives 1300.
    nb::object expires = nb::steal(
        PyNumber_Add(nb::int_(issued).ptr(), config.attr("expires_in_seconds").ptr()));
    if (!expires.is_valid()) throw nb::python_error();
    claims[text(key::EXP)] = expires;
    std::string plaintext = rt::json::dumps(claims);
    std::string alg = nb::cast<std::string>(config.attr("alg"));
    std::string enc = nb::cast<std::string>(config.attr("enc"));
    nb::object jwk = nb::getattr(self, interned("_build_jwe_key"))();
    std::string key = key_bytes(jwk);
    std::string token = rt::base::crypto::jwe_encrypt(alg, enc, key, plaintext);
    rt::base::crypto::cleanse(key);
    return text(token);
  } catch (nb::python_error& e) {
    // This handler has to stay first: nb::python_error is itself a std::exception, and the general
    // handler would reduce the original Python exception to its text.
    cause = rt::py::error_value(e);
  } catch (const std::exception& e) {
    cause = nb::borrow(PyExc_ValueError)(nb::str(e.what()));
  }
  raise_auth_error(self, cause);
}

void warn_if_short_secret(nb::handle logger, nb::handle config) {
  size_t size = nb::cast<size_t>(config.attr("key_len"));
  std::string secret = secret_bytes(config);
  // Compares UTF-8 bytes, not characters, so a letter such as "é" counts as two. The result is
  // taken before the secret is wiped.
  bool short_secret = secret.size() < size;
  rt::base::crypto::cleanse(secret);
  if (short_secret)
    logger.attr("warning")("The JWE secret is shorter than the " + std::to_string(size) +
                           "-byte key of alg=" + rt::py::quoted(nb::cast<std::string>(config.attr("alg"))) +
                           ", enc=" + rt::py::quoted(nb::cast<std::string>(config.attr("enc"))) +
                           "; it is padded with zero bytes.");
}

}  // namespace inference::lm_invoker::datasaur
