// SigV4 against vectors of AWS's published signature test suite (aws-sig-v4-test-suite).
#include <gtest/gtest.h>

#include "rt/base/crypto/crypto.h"
#include "rt/base/crypto/sigv4.h"

namespace crypto = rt::base::crypto;

namespace {

const crypto::AwsCredentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kDate = "20150830T123600Z";
constexpr const char* kPrefix =
    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=";

struct Vector {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  crypto::HeaderList extra;
  const char* body;
  const char* signed_headers;
  const char* signature;
};

class Suite : public ::testing::TestWithParam<Vector> {};

TEST_P(Suite, SignsAsPublished) {
  const Vector& v = GetParam();
  crypto::SigV4Request r{v.method, v.path, v.query, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}}, v.body};
  for (const auto& h : v.extra) r.headers.push_back(h);
  EXPECT_EQ(crypto::sigv4_authorization(r, kSuite, "us-east-1", "service", kDate),
            std::string(kPrefix) + v.signed_headers + ", Signature=" + v.signature);
}

INSTANTIATE_TEST_SUITE_P(
    Sigv4, Suite,
    ::testing::Values(
        Vector{"get_vanilla", "GET", "/", "", {}, "", "host;x-amz-date",
               "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        Vector{"post_vanilla", "POST", "/", "", {}, "", "host;x-amz-date",
               "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        Vector{"get_utf8", "GET", "/\xe1\x88\xb4", "", {}, "", "host;x-amz-date",
               "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        Vector{"post_body_hash", "POST", "/", "",
               {{"Content-Length", "5"},
                {"x-amz-content-sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}},
               "hello", "content-length;host;x-amz-content-sha256;x-amz-date",
               "8e17c5b22b7bb28da47f44b08691c087a0993d0965bfab053376360790d44d6c"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sigv4, CanonicalUriNormalisesAndEncodesOnceMore) {
  EXPECT_EQ(crypto::sigv4_canonical_uri(""), "/");
  EXPECT_EQ(crypto::sigv4_canonical_uri("//example//"), "/example/");
  EXPECT_EQ(crypto::sigv4_canonical_uri("/example/.."), "/");
  EXPECT_EQ(crypto::sigv4_canonical_uri("/./a/b/../c"), "/a/c");
  EXPECT_EQ(crypto::sigv4_canonical_uri("/example space/"), "/example%20space/");
  // A model id sent as a%3Ab is signed as a%253Ab.
  EXPECT_EQ(crypto::sigv4_canonical_uri("/model/a%3Ab/converse"), "/model/a%253Ab/converse");
}

TEST(Sigv4, CanonicalQuerySortsAndEncodes) {
  EXPECT_EQ(crypto::sigv4_canonical_query("Param2=value2&Param1=value1"), "Param1=value1&Param2=value2");
  EXPECT_EQ(crypto::sigv4_canonical_query("Param1=value2&Param1=Value1"), "Param1=Value1&Param1=value2");
  EXPECT_EQ(crypto::sigv4_canonical_query("\xe1\x88\xb4=bar"), "%E1%88%B4=bar");
  EXPECT_EQ(crypto::sigv4_canonical_query("a%20b=c+d&flag"), "a%20b=c%2Bd&flag=");
  EXPECT_EQ(crypto::sigv4_canonical_query("a=%zz&b=%4"), "a=%25zz&b=%254");
}

// botocore's canonical query of the URL it sends (SigV4Auth._canonical_query_string_url):
// every pair, the empty ones as "=", keys and values as sent.
TEST(Sigv4, CanonicalQueryIsBotocores) {
  struct Case {
    const char* sent;
    const char* canonical;
  };
  for (const Case& c : {Case{"a&&b", "=&a=&b="}, Case{"&", "=&="}, Case{"a=%2f&b=%2F", "a=%2f&b=%2F"},
                        Case{"b=%7e&a=%7E", "a=%7E&b=%7e"}, Case{"%41=1&A=2", "%41=1&A=2"},
                        Case{"k=v=w", "k=v=w"}, Case{"x=1&x=&x", "x=&x=&x=1"}}) {
    EXPECT_EQ(crypto::sigv4_canonical_query(c.sent), c.canonical) << c.sent;
  }
}

TEST(Sigv4, CanonicalHeadersTrimAndJoin) {
  crypto::SigV4Request r{"GET", "/", "", {{"Host", "h"}, {"My-Header1", "  a   b  c "}, {"my-header1", "d"}}, ""};
  EXPECT_EQ(crypto::sigv4_canonical_request(r),
            "GET\n/\n\nhost:h\nmy-header1:a b c,d\n\nhost;my-header1\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sigv4, SignAddsDateTokenAndAuthorization) {
  crypto::AwsCredentials c = kSuite;
  c.token = "session-token";
  crypto::SigV4Request r{"POST", "/model/m/converse", "", {{"host", "example.amazonaws.com"}}, "{}"};
  crypto::HeaderList added = crypto::sigv4_sign(r, c, "us-east-1", "bedrock", kDate);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], (std::pair<std::string, std::string>{"X-Amz-Date", kDate}));
  EXPECT_EQ(added[1], (std::pair<std::string, std::string>{"X-Amz-Security-Token", "session-token"}));
  EXPECT_NE(added[2].second.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
  c.token.clear();
  EXPECT_EQ(crypto::sigv4_sign(r, c, "us-east-1", "bedrock", kDate).size(), 2u);
}

TEST(Sigv4, AmzDate) { EXPECT_EQ(crypto::amz_date(1440938160), kDate); }

}  // namespace
