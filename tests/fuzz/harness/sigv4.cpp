// SigV4 canonical forms of any sent path and query: only unreserved characters,
// escapes and the separators come out, the query's pairs sorted, and canonicalising
// the query again changes nothing. tests/fuzz/test_references.py compares them with
// botocore's.
#include "fuzz.h"
#include "rt/base/crypto/sigv4.h"

namespace crypto = rt::base::crypto;

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only unreserved characters, `extra` and well-formed escapes.
bool encoded(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (unreserved(s[i]) || extra.find(s[i]) != std::string_view::npos) continue;
    if (s[i] != '%' || i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  std::string query = crypto::sigv4_canonical_query(in.body);
  FUZZ_CHECK(encoded(query, "=&"));
  FUZZ_CHECK(crypto::sigv4_canonical_query(query) == query);
  std::vector<std::string_view> pairs;
  for (size_t at = 0; !query.empty();) {
    size_t amp = query.find('&', at);
    std::string_view pair = std::string_view(query).substr(at, amp == std::string::npos ? amp : amp - at);
    FUZZ_CHECK(pair.find('=') != std::string_view::npos);
    pairs.push_back(pair);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  for (size_t i = 1; i < pairs.size(); ++i) {
    auto key = [](std::string_view p) { return std::pair(p.substr(0, p.find('=')), p.substr(p.find('=') + 1)); };
    FUZZ_CHECK(key(pairs[i - 1]) <= key(pairs[i]));
  }

  std::string uri = crypto::sigv4_canonical_uri(in.body);
  FUZZ_CHECK(uri.starts_with("/"));
  FUZZ_CHECK(encoded(uri, "/"));
  FUZZ_CHECK(uri.find("//") == std::string::npos);

  fuzz::Dump d;
  d.field("body", in.body).field("query", query).field("uri", uri);
  return 0;
}
