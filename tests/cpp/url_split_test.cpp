#include <gtest/gtest.h>

#include "rt/base/url/split.h"

using rt::base::url::split;
using rt::base::url::SplitError;

TEST(UrlSplit, ReadsEveryPart) {
  SplitError e;
  auto u = split("HTTPS://user:pw@Host:08443/a/b;p=1?q=1#f", e);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password.value(), "pw");
  EXPECT_EQ(u->host, "Host");
  EXPECT_EQ(u->port.value(), 8443u);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");
}

TEST(UrlSplit, BracketedHostsAndSchemesWithoutAuthority) {
  SplitError e;
  auto v6 = split("http://[::1]:8080/x", e);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port.value(), 8080u);
  auto urn = split("urn:abc:def", e);
  ASSERT_TRUE(urn);
  EXPECT_EQ(urn->scheme, "urn");
  EXPECT_FALSE(urn->has_authority);
  EXPECT_EQ(urn->path, "abc:def");
  auto none = split("host/path?q=1", e);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->scheme, "");
  auto cleaned = split(" \x01http://ho\nst/a\tb", e);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->host, "host");
  EXPECT_EQ(cleaned->path, "/ab");
}

TEST(UrlSplit, FailsForBadPortsAndAuthorities) {
  for (const char* bad : {"http://host:65536/", "http://host:8o/", "http://[::1/",
                          "http://::1]/", "http://[1.2.3.4]/", "http://[fe80::1%]/",
                          "http://[vx.a]/"}) {
    SplitError e;
    EXPECT_FALSE(split(bad, e).has_value()) << bad;
    EXPECT_FALSE(e.message.empty());
  }
  SplitError e;
  EXPECT_TRUE(split("http://[fe80::1%25eth0]:1/", e).has_value());
  EXPECT_TRUE(split("http://[v1.x]/", e).has_value());
}

// As urllib.parse: a NUL inside brackets is no address (inet_pton would stop at it), and
// rtsps is among the schemes whose last path segment carries ";" parameters.
TEST(UrlSplit, AgreesWithTheHostParserOnNulsAndParameters) {
  using namespace std::string_view_literals;
  for (std::string_view bad : {"//[::\0]"sv, "http://[::1\0]/x"sv, "http://[\0::1]/"sv}) {
    SplitError e;
    EXPECT_FALSE(split(bad, e).has_value()) << bad.size();
    EXPECT_EQ(e.message, "Invalid IPv6 URL");
  }
  SplitError e;
  for (const char* scheme : {"rtsps", "rtsp", "sips", "http"}) {
    auto u = split(std::string(scheme) + "://h/a/b;p?q", e);
    ASSERT_TRUE(u) << scheme;
    EXPECT_EQ(u->path, "/a/b") << scheme;
  }
  auto kept = split("s3://h/a;p", e);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, "/a;p");
}
