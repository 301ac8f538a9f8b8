// URL helpers of the HTTP transport that need no interpreter.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rt::base {

// "scheme://host[:port]/path" of `url`: never the user, password, query or fragment,
// so the text may appear in messages and logs. "<invalid URL>" when it does not parse.
std::string redact_url(std::string_view url);

// `url` without its user information, query and fragment; everything else stays as
// written, but for tabs and line breaks, which URL parsers drop. For showing a caller's
// URL where signed tokens and passwords must not go.
std::string strip_url_secrets(std::string_view url);

// Appends `text` escaped for application/x-www-form-urlencoded (space as "+").
void form_escape(std::string_view text, std::string& out);

// "a=1&b=x+y" from name/value pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// `url` with `pairs` appended to its query (before any fragment).
std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace rt::base
