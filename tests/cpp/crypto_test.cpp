// Hashes, MACs and RS256 tokens against published test vectors and OpenSSL's verifier.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "rt/base/crypto/crypto.h"

namespace crypto = rt::base::crypto;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

bool verifies(EVP_PKEY* key, const std::string& input, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string base64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n) - (s.size() - s.find_last_not_of('=') - 1));
  return out;
}

}  // namespace

TEST(Crypto, Sha256AndHmacMatchPublishedVectors) {
  EXPECT_EQ(crypto::hex(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(crypto::hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  EXPECT_EQ(crypto::base64url(""), "");
  EXPECT_EQ(crypto::base64url("f"), "Zg");
  EXPECT_EQ(crypto::base64url("\xfb\xff\xbf"), "-_-_");
}

TEST(Crypto, Rs256TokenVerifiesWithThePublicKey) {
  Key key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::string token = crypto::jwt_rs256(R"({"alg":"RS256","typ":"JWT"})", R"({"iss":"a@b"})", pem_of(key.get()));
  size_t dot = token.rfind('.');
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_TRUE(verifies(key.get(), token.substr(0, dot), base64url_decode(token.substr(dot + 1))));
  EXPECT_FALSE(verifies(key.get(), token.substr(0, dot) + "x", base64url_decode(token.substr(dot + 1))));
}

TEST(Crypto, UnusableKeysAreKeyErrorsWithoutTheKey) {
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nnot-a-key\n-----END PRIVATE KEY-----\n";
  try {
    crypto::sign_rs256(secret, "x");
    FAIL();
  } catch (const crypto::KeyError& e) {
    EXPECT_EQ(std::string(e.what()).find("not-a-key"), std::string::npos);
  }
  Key ec(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  EXPECT_THROW(crypto::sign_rs256(pem_of(ec.get()), "x"), crypto::KeyError);
}

TEST(Crypto, Hs256TokenMatchesThePublishedExample) {
  // RFC 7515, appendix A.1: its header and claims bytes, its key, its signature.
  const std::string key = base64url_decode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  EXPECT_EQ(crypto::jwt_hs256("{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}",
                              "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}", key),
            "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
            "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Crypto, Hs256SignsTheFirstTwoSegmentsWithTheSecret) {
  std::string token = crypto::jwt_hs256("a", "b", "");
  EXPECT_EQ(token, "YQ.Yg." + crypto::base64url(crypto::hmac_sha256("", "YQ.Yg")));
  EXPECT_EQ(token, "YQ.Yg.LvCPAMOCMVk52ZqEYRemdz4sRw3TWU_D7VUt1mBJYn0");
  // Any byte of the secret or of the signed text changes the signature.
  EXPECT_NE(crypto::jwt_hs256("a", "b", "s"), crypto::jwt_hs256("a", "b", "t"));
  EXPECT_NE(crypto::jwt_hs256("a", "c", "s").substr(5), crypto::jwt_hs256("a", "b", "s").substr(5));
}
