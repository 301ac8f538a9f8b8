// Compact JWE: the token's shape, fresh randomness per token, and refused inputs. The
// Python tests open tokens of every algorithm pair with an independent implementation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/base/crypto/jwe.h"

namespace crypto = rt::base::crypto;

namespace {

std::vector<std::string> parts(const std::string& token) {
  std::vector<std::string> out(1);
  for (char c : token) {
    if (c == '.')
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

TEST(Jwe, DirectKeyTokenHasAnEmptyKeyPartAndTheHeaderInDefaultJsonLayout) {
  std::string token = crypto::jwe_encrypt("dir", "A256GCM", std::string(32, 'k'), "{}");
  std::vector<std::string> p = parts(token);
  ASSERT_EQ(p.size(), 5u);
  // base64url of {"alg": "dir", "enc": "A256GCM"}
  EXPECT_EQ(p[0], "eyJhbGciOiAiZGlyIiwgImVuYyI6ICJBMjU2R0NNIn0");
  EXPECT_TRUE(p[1].empty());
  EXPECT_EQ(p[2].size(), 16u);  // 12-byte IV
  EXPECT_EQ(p[4].size(), 22u);  // 16-byte tag
}

TEST(Jwe, EveryTokenIsFresh) {
  std::string key(16, 'k');
  EXPECT_NE(crypto::jwe_encrypt("A128KW", "A128CBC-HS256", key, "x"),
            crypto::jwe_encrypt("A128KW", "A128CBC-HS256", key, "x"));
  std::vector<std::string> p = parts(crypto::jwe_encrypt("A128KW", "A128CBC-HS256", key, "x"));
  EXPECT_EQ(p[1].size(), 54u);  // 32-byte content key wrapped into 40 bytes
  EXPECT_EQ(p[3].size(), 22u);  // one AES block
}

TEST(Jwe, RefusesUnknownAlgorithmsAndKeysOfTheWrongLength) {
  EXPECT_THROW(crypto::jwe_encrypt("dir", "A128KW", std::string(16, 'k'), "x"), crypto::JweError);
  EXPECT_THROW(crypto::jwe_encrypt("RSA-OAEP", "A128GCM", std::string(16, 'k'), "x"), crypto::JweError);
  EXPECT_THROW(crypto::jwe_encrypt("dir", "A128GCM", std::string(15, 'k'), "x"), crypto::JweError);
  EXPECT_THROW(crypto::jwe_encrypt("A256GCMKW", "A128GCM", std::string(16, 'k'), "x"), crypto::JweError);
  EXPECT_EQ(crypto::jwe_content_key_size("A192CBC-HS384"), 48u);
  EXPECT_EQ(crypto::jwe_wrap_key_size("dir"), 0u);
}

}  // namespace
