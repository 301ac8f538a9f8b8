#include "rt/base/url.h"

#include <curl/curl.h>

#include <cctype>

namespace rt::base {
namespace {

// The text of one part of a parsed URL, or "" when it has none.
std::string part(CURLU* u, CURLUPart which) {
  char* s = nullptr;
  if (curl_url_get(u, which, &s, 0) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  CURLU* u = curl_url();
  std::string out = "<invalid URL>";
  if (u && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
               CURLUE_OK) {
    out = part(u, CURLUPART_SCHEME) + "://" + part(u, CURLUPART_HOST);
    if (std::string port = part(u, CURLUPART_PORT); !port.empty()) out += ":" + port;
    // After the authority a path starts with "/" ("file:name" has the path "name").
    std::string path = part(u, CURLUPART_PATH);
    if (!path.starts_with('/')) path.insert(0, 1, '/');
    // A file path that reads as a drive letter ("/c:" at its end or before a slash) is
    // refused by libcurl outside Windows ("file:c:#" parses, "file:///c:" does not): its
    // colon or bar is shown escaped, so the text shown reads back as itself.
    if (out.starts_with("file://") && path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[1])) &&
        (path[2] == ':' || path[2] == '|') && (path.size() == 3 || path[3] == '/' || path[3] == '\\'))
      path.replace(2, 1, path[2] == ':' ? "%3A" : "%7C");
    out += path;
  }
  curl_url_cleanup(u);
  return out;
}

std::string strip_url_secrets(std::string_view text) {
  // URL parsers drop tabs and line breaks anywhere ("http:/\t/user:pw@host" has a user):
  // they go first, so the authority is found where the host's parser finds it.
  std::string cleaned;
  if (text.find_first_of("\t\r\n") != std::string_view::npos) {
    for (char c : text)
      if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
    text = cleaned;
  }
  std::string_view url = text.substr(0, text.find_first_of("?#"));
  // The authority follows "//" at the start (past the C0 controls and spaces that URL
  // parsers skip) or right after the scheme's colon.
  size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  size_t start = url.find("//", lead);
  if (start == std::string_view::npos || (start != lead && url[start - 1] != ':'))
    return std::string(url);
  start += 2;
  size_t end = url.find('/', start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

void form_escape(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_escape(name, out);
    out.push_back('=');
    form_escape(value, out);
  }
  return out;
}

std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::string(url);
  size_t hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string out(head);
  if (head.find('?') == std::string_view::npos)
    out.push_back('?');
  else if (out.back() != '?' && out.back() != '&')
    out.push_back('&');
  out += form_encode(pairs);
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace rt::base
