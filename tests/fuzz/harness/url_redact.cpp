// URL redaction: what may be shown of any URL holds no query, no fragment and no
// password (one long enough to be told apart from the rest of the text), and redacting
// it again changes nothing (but for what libcurl percent-decodes).
#include "fuzz.h"
#include "rt/base/url.h"
#include "rt/base/url/split.h"

namespace {

// The password of `url`, when it is long enough and found nowhere else in the text (as
// URL parsers read it: without tabs and line breaks).
std::string lone_password(std::string_view url) {
  std::string text;
  for (char c : url)
    if (c != '\t' && c != '\r' && c != '\n') text += c;
  rt::base::url::SplitError error;
  auto u = rt::base::url::split(text, error);
  if (!u || !u->password || u->password->size() < 8) return {};
  const std::string& p = *u->password;
  size_t first = text.find(p);
  if (first == std::string::npos || text.find(p, first + 1) != std::string::npos) return {};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  std::string secret = lone_password(in.body);

  std::string stripped = rt::base::strip_url_secrets(in.body);
  FUZZ_CHECK(stripped.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(rt::base::strip_url_secrets(stripped) == stripped);
  if (!secret.empty()) FUZZ_CHECK(stripped.find(secret) == std::string::npos);

  std::string redacted = rt::base::redact_url(in.body);
  if (redacted != "<invalid URL>") {
    FUZZ_CHECK(redacted.find("://") != std::string::npos);
    FUZZ_CHECK(redacted.find_first_of("?#") == std::string::npos);
    // Shown again, it shows the same; but libcurl gives a host percent-decoded ("%25"
    // is shown as "%", "65%36" as "656"), which a second reading decodes or reads as a
    // number once more.
    if (in.body.find('%') == std::string_view::npos) FUZZ_CHECK(rt::base::redact_url(redacted) == redacted);
    if (!secret.empty()) FUZZ_CHECK(redacted.find(secret) == std::string::npos);
  }

  fuzz::Dump d;
  d.field("body", in.body).field("stripped", stripped).field("redacted", redacted);
  return 0;
}
