// URL helpers: redaction never keeps credentials, query or fragment.
#include <gtest/gtest.h>

#include "rt/base/url.h"

using namespace rt::base;

TEST(Url, RedactKeepsOnlySchemeHostPortPath) {
  EXPECT_EQ(redact_url("https://user:secret@api.example.com:8443/v1/x?key=abc#frag"),
            "https://api.example.com:8443/v1/x");
  EXPECT_EQ(redact_url("http://127.0.0.1/"), "http://127.0.0.1/");
  EXPECT_EQ(redact_url("http://[::1]:9/a"), "http://[::1]:9/a");
  EXPECT_EQ(redact_url("not a url"), "<invalid URL>");
  // What is shown reads back as itself: the path after the authority starts with "/".
  EXPECT_EQ(redact_url("file:name"), "file:///name");
  EXPECT_EQ(redact_url(redact_url("file:name")), "file:///name");
  // A path libcurl would read as a drive letter is shown with its colon or bar escaped.
  for (const char* url : {"file:s:#", "file:s:?q", "file:S|#", "file://localhost/s:#"}) {
    std::string shown = redact_url(url);
    EXPECT_NE(shown, "<invalid URL>") << url;
    EXPECT_EQ(redact_url(shown), shown) << url;
  }
  EXPECT_EQ(redact_url("file:s:#"), "file:///s%3A");
  EXPECT_EQ(redact_url("file:///s:x"), "file:///s:x");
}

TEST(Url, FormEncodingAndQuery) {
  EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"k", "é~"}}), "a+b=x%26y%3Dz&k=%C3%A9%7E");
  EXPECT_EQ(append_query("http://h/p", {{"q", "1"}}), "http://h/p?q=1");
  EXPECT_EQ(append_query("http://h/p?a=0#f", {{"q", "1"}}), "http://h/p?a=0&q=1#f");
  EXPECT_EQ(append_query("http://h/p", {}), "http://h/p");
}

TEST(Url, StripSecretsKeepsTheRestAsWritten) {
  EXPECT_EQ(strip_url_secrets("https://user:pw@files.example.com/a/b.png?sig=abc#x"),
            "https://files.example.com/a/b.png");
  EXPECT_EQ(strip_url_secrets("https://example.com"), "https://example.com");
  EXPECT_EQ(strip_url_secrets("HTTPS://Example.com:8/p;x"), "HTTPS://Example.com:8/p;x");
  EXPECT_EQ(strip_url_secrets("//a@h/p?q"), "//h/p");
  EXPECT_EQ(strip_url_secrets("https://h/p@q"), "https://h/p@q");
  EXPECT_EQ(strip_url_secrets("gs://bucket/object"), "gs://bucket/object");
  EXPECT_EQ(strip_url_secrets("mailto:a@b"), "mailto:a@b");
  EXPECT_EQ(strip_url_secrets(""), "");
  // Tabs and line breaks, which URL parsers drop, hide no user information.
  EXPECT_EQ(strip_url_secrets("http:/\t/user:secret@h/p"), "http://h/p");
  EXPECT_EQ(strip_url_secrets("https://user:se\r\ncret@h/\tp?q\t#f"), "https://h/p");
  // Nor do the leading controls and spaces that they skip.
  EXPECT_EQ(strip_url_secrets(std::string("\0 //user:secret@h/p", 19)), std::string("\0 //h/p", 7));
  EXPECT_EQ(strip_url_secrets(" \x01https://user:secret@h"), " \x01https://h");
}
