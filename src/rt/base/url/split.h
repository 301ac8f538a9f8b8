// Splitting a URL into its parts by the generic syntax, as the host's URL parser
// (urllib.parse.urlparse) reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt::base::url {

struct SplitUrl {
  std::string scheme;  // lower case; empty when the text has none
  bool has_authority = false;
  std::string userinfo;  // before the last "@" of the authority
  bool has_userinfo = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // brackets removed, case unchanged; empty when absent
  std::optional<uint32_t> port;
  std::string path;  // path parameters of the last segment removed for schemes that use them
  std::string query;
  std::string fragment;
};

struct SplitError {
  std::string message;
};

// Tab, line feed and carriage return are dropped and leading C0 controls and spaces
// trimmed first, as the host's parser does. Fails for an unbalanced or invalid bracketed
// host and for a port that is not a number from 0 to 65535.
std::optional<SplitUrl> split(std::string_view text, SplitError& error);

}  // namespace rt::base::url
