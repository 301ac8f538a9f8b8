#include "rt/base/crypto/sigv4.h"

#include <algorithm>

#include "rt/base/crypto/crypto.h"

namespace rt::base::crypto {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header value as signed: surrounding blanks trimmed, inner runs of blanks one space.
std::string squeeze(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Canonical headers and the signed-header list, names lower-cased and sorted; values
// of a repeated name joined with ",".
std::pair<std::string, std::string> canonical_headers(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [n, v] : headers) sorted.emplace_back(lower(n), squeeze(v));
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical, names;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i && sorted[i].first == sorted[i - 1].first) {
      canonical.pop_back();
      canonical += "," + sorted[i].second + "\n";
      continue;
    }
    canonical += sorted[i].first + ":" + sorted[i].second + "\n";
    if (!names.empty()) names += ";";
    names += sorted[i].first;
  }
  return {canonical, names};
}

std::string_view date_of(std::string_view amz_date) { return amz_date.substr(0, 8); }

void push_escaped(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 15]);
}

}  // namespace

std::string aws_uri_encode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/'))
      out.push_back(static_cast<char>(c));
    else
      push_escaped(out, c);
  }
  return out;
}

std::string sigv4_canonical_uri(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(at, end - at);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    at = end + 1;
  }
  std::string normal = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) normal += "/";
    normal += segments[i];
  }
  if (!segments.empty() && path.back() == '/') normal += "/";
  return aws_uri_encode(normal, true);
}

namespace {

// One side of a query pair as signed: a well-formed escape stays as it was sent (its
// case too), an unreserved character (and "=" in a value) as it is, any other byte is
// escaped.
std::string query_part(std::string_view s, bool value) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.append(s.substr(i, 3));
      i += 2;
    } else if (unreserved(c) || (value && c == '=')) {
      out.push_back(static_cast<char>(c));
    } else {
      push_escaped(out, c);
    }
  }
  return out;
}

}  // namespace

// botocore signs the query of the URL as it is sent: every "&"-separated pair, empty
// ones too (as "="), keys and values as written, sorted by key then value. A query it
// sends holds only unreserved characters, escapes and the separators, and we sign such
// a query the same. Bytes it would have escaped are escaped here as AWS's rules write
// them.
std::string sigv4_canonical_query(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(query_part(k, false), query_part(v, true));
    at = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += "&";
    out += pairs[i].first + "=" + pairs[i].second;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Request& r) {
  auto [headers, names] = canonical_headers(r.headers);
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap in "\n" + std::string&&.
  std::string out(r.method);
  for (const std::string& part : {sigv4_canonical_uri(r.path), sigv4_canonical_query(r.query), headers,
                                  names, hex(sha256(r.body))}) {
    out += '\n';
    out += part;
  }
  return out;
}

std::string sigv4_authorization(const SigV4Request& r, const AwsCredentials& c,
                                std::string_view region, std::string_view service,
                                std::string_view amz_date) {
  std::string scope = std::string(date_of(amz_date)) + "/" + std::string(region) + "/" +
                      std::string(service) + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                        hex(sha256(sigv4_canonical_request(r)));
  std::string key = hmac_sha256("AWS4" + c.secret_key, date_of(amz_date));
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  std::string signature = hex(hmac_sha256(key, to_sign));
  return "AWS4-HMAC-SHA256 Credential=" + c.access_key + "/" + scope +
         ", SignedHeaders=" + canonical_headers(r.headers).second + ", Signature=" + signature;
}

HeaderList sigv4_sign(SigV4Request r, const AwsCredentials& c, std::string_view region,
                      std::string_view service, std::string_view amz_date) {
  HeaderList added;
  added.emplace_back("X-Amz-Date", std::string(amz_date));
  if (!c.token.empty()) added.emplace_back("X-Amz-Security-Token", c.token);
  for (const auto& h : added) r.headers.push_back(h);
  added.emplace_back("Authorization", sigv4_authorization(r, c, region, service, amz_date));
  return added;
}

std::string amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace rt::base::crypto
