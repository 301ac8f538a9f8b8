// AWS Signature Version 4 for request headers: the canonical request, the string to
// sign and the `Authorization` value, as botocore's SigV4Auth computes them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rt::base::crypto {

struct AwsCredentials {
  std::string access_key, secret_key, token;  // `token` empty without a session
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigV4Request {
  std::string_view method;
  std::string_view path;   // as sent (percent-encoded once)
  std::string_view query;  // as sent, without "?"
  HeaderList headers;      // every header here is signed ("host" among them)
  std::string_view body;
};

// The canonical URI of a sent path: dot segments and empty segments removed, then
// every byte but unreserved characters and "/" percent-encoded (so an encoded "%3A"
// is signed as "%253A", as AWS does for every service but S3).
std::string sigv4_canonical_uri(std::string_view path);
// The sent query as botocore signs it: every pair (an empty one as "=") sorted by name
// then value, escapes kept as sent, bytes that are neither unreserved nor escaped escaped.
std::string sigv4_canonical_query(std::string_view query);
std::string sigv4_canonical_request(const SigV4Request& r);

// `Authorization` for `r` at `amz_date` ("YYYYMMDDTHHMMSSZ") in `region`/`service`.
std::string sigv4_authorization(const SigV4Request& r, const AwsCredentials& c,
                                std::string_view region, std::string_view service,
                                std::string_view amz_date);

// Signs `r` (whose headers hold "host" and the others to sign): adds X-Amz-Date and,
// with a session token, X-Amz-Security-Token to the signed headers, and returns the
// headers to send besides those already given: X-Amz-Date, the token, Authorization.
HeaderList sigv4_sign(SigV4Request r, const AwsCredentials& c, std::string_view region,
                      std::string_view service, std::string_view amz_date);

// The X-Amz-Date form of `t` (UTC).
std::string amz_date(std::time_t t);

// Percent-encodes every byte of `s` but the unreserved characters (and "/" with
// `keep_slash`).
std::string aws_uri_encode(std::string_view s, bool keep_slash);

}  // namespace rt::base::crypto
