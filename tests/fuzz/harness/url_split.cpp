// URL splitting: any text splits into parts that hold none of the delimiters that end
// them, or fails with a message. tests/fuzz/test_references.py compares the parts with
// urllib.parse.urlparse.
#include "fuzz.h"
#include "rt/base/url/split.h"

namespace url = rt::base::url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  url::SplitError error;
  std::optional<url::SplitUrl> u = url::split(in.body, error);
  fuzz::Dump d;
  d.field("body", in.body).number("ok", u.has_value());
  if (!u) {
    // A refusal must say why. Returning here leaves only the body and ok = 0 in the dump, and
    // keeps the code below from reading an empty optional.
    FUZZ_CHECK(!error.message.empty());
    return 0;
  }
  // Upper-case letters fail here, so the scheme must come out in lower case; an empty scheme
  // passes.
  for (char c : u->scheme) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
  FUZZ_CHECK(!u->port || *u->port <= 65535);
  FUZZ_CHECK(u->host.find_first_of("/?#@") == std::string::npos);
  FUZZ_CHECK(u->path.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(u->query.find('#') == std::string::npos);
  // Without an authority there can be no host, userinfo or port; an authority with an empty host
  // is still allowed.
  FUZZ_CHECK(u->has_authority || (u->host.empty() && !u->has_userinfo && !u->port));
  FUZZ_CHECK(u->has_userinfo || (u->userinfo.empty() && !u->password));
  // The fragment is checked only here, as no delimiter ends it.
  for (const std::string* part : {&u->scheme, &u->host, &u->path, &u->query, &u->fragment, &u->userinfo})
    FUZZ_CHECK(part->find_first_of("\t\n\r") == std::string::npos);
  d.field("scheme", u->scheme).field("userinfo", u->userinfo).number("has_userinfo", u->has_userinfo);
  // An absent and an empty password both dump as "", so has_password tells them apart.
  d.field("username", u->username).number("has_password", u->password.has_value()).field("password", u->password.value_or(""));
  d.field("host", u->host).number("port", u->port ? static_cast<long long>(*u->port) : -1);
  d.field("path", u->path).field("query", u->query).field("fragment", u->fragment);
  return 0;
}
