/*
 * Cuts a URL from left to right into the fields of SplitUrl. split() first copies the input
 * without tabs and line breaks, then moves a view over that copy past the scheme and the
 * authority. What remains is cut from its end: fragment, query, then path parameters. Failures
 * come only from the authority, and they return nullopt with error.message set. Nothing is
 * percent-decoded, and only the scheme changes case.
 */
#include "rt/base/url/split.h"

#include <arpa/inet.h>

#include <array>

namespace rt::base::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// The host parser's list of schemes whose paths carry ";" parameters (uses_params).
bool uses_params(std::string_view scheme) {
  static constexpr std::array<std::string_view, 16> kSchemes{
      "",     "ftp",   "hdl",   "prospero", "http", "imap", "https", "shttp",
      "rtsp", "rtsps", "rtspu", "sip",      "sips", "mms",  "sftp",  "tel"};
  for (auto s : kSchemes)
    if (s == scheme) return true;
  return false;
}

// A bracketed host is an IPv6 address (with an optional zone) or an IPvFuture literal.
bool valid_bracketed(std::string_view host) {
  // IPvFuture needs at least one hex digit, a dot and something after it: "v1.a" passes, "v1." and
  // "v.a" fail.
  if (!host.empty() && host[0] == 'v') {
    size_t i = 1;
    while (i < host.size() && is_hex(host[i])) ++i;
    return i > 1 && i + 1 < host.size() && host[i] == '.';
  }
  size_t zone = host.find('%');
  std::string address(host.substr(0, zone));
  // inet_pton reads a C string: a NUL would end the address early ("::\0junk").
  if (address.find('\0') != std::string::npos) return false;
  // The zone is checked apart from the address, since inet_pton gets only the text before "%".
  // "fe80::1%eth0" passes; an empty zone or a second "%" fails.
  if (zone != std::string_view::npos &&
      (zone + 1 == host.size() || host.find('%', zone + 1) != std::string_view::npos))
    return false;
  unsigned char buf[16];
  return inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<SplitUrl> split(std::string_view input, SplitError& error) {
  std::string text;
  text.reserve(input.size());
  size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  for (char c : input.substr(start))
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  SplitUrl out;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  // A colon alone does not make a scheme: "a/b:c" has a "/" before it and stays a path, while
  // "host:80" is read as scheme "host" and path "80".
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    bool ok = true;
    for (char c : rest.substr(0, colon)) ok = ok && is_scheme_char(c);
    if (ok) {
      out.scheme = lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }

  if (rest.starts_with("//")) {
    size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view netloc = rest.substr(2, end - 2);
    rest.remove_prefix(end);
    out.has_authority = true;
    bool open = netloc.find('[') != std::string_view::npos;
    bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) {
      error.message = "Invalid IPv6 URL";
      return std::nullopt;
    }
    // The last "@" ends the user information, so "u@v@h" gives userinfo "u@v" and host "h".
    size_t at = netloc.rfind('@');
    std::string_view hostinfo = netloc;
    if (at != std::string_view::npos) {
      out.has_userinfo = true;
      out.userinfo = std::string(netloc.substr(0, at));
      size_t c = out.userinfo.find(':');
      out.username = out.userinfo.substr(0, c);
      // Without a colon the password stays unset; "u:@h" sets it to an empty string.
      if (c != std::string::npos) out.password = out.userinfo.substr(c + 1);
      hostinfo = netloc.substr(at + 1);
    }
    if (open) {
      std::string_view bracketed = netloc.substr(netloc.find('[') + 1);
      bracketed = bracketed.substr(0, bracketed.find(']'));
      if (!valid_bracketed(bracketed)) {
        error.message = "Invalid IPv6 URL";
        return std::nullopt;
      }
    }
    std::string_view port;
    size_t ob = hostinfo.find('[');
    if (ob != std::string_view::npos) {
      std::string_view b = hostinfo.substr(ob + 1);
      size_t cb = b.find(']');
      out.host = std::string(b.substr(0, cb));
      std::string_view after = cb == std::string_view::npos ? std::string_view() : b.substr(cb + 1);
      size_t pc = after.find(':');
      port = pc == std::string_view::npos ? std::string_view() : after.substr(pc + 1);
    } else {
      size_t pc = hostinfo.find(':');
      out.host = std::string(hostinfo.substr(0, pc));
      port = pc == std::string_view::npos ? std::string_view() : hostinfo.substr(pc + 1);
    }
    // A colon with nothing after it, as in "host:", leaves the port unset instead of failing.
    if (!port.empty()) {
      for (char c : port) {
        if (!is_digit(c)) {
          error.message = "Port could not be cast to integer value";
          return std::nullopt;
        }
      }
      uint64_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps value small, so a port of any length cannot overflow it.
        // Leading zeros are harmless: "0080" gives 80.
        if (value > 65535) {
          error.message = "Port out of range 0-65535";
          return std::nullopt;
        }
      }
      out.port = static_cast<uint32_t>(value);
    }
  }

  // The fragment must go before the query, because a "?" after "#" belongs to the fragment:
  // "/p#a?b" has no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (uses_params(out.scheme) && rest.find(';') != std::string_view::npos) {
    size_t slash = rest.rfind('/');
    // The search starts at the last slash, so only the last segment loses its parameters:
    // "/a;x/b;y" becomes "/a;x/b". The removed text is not kept in any field.
    size_t semi = rest.find(';', slash == std::string_view::npos ? 0 : slash);
    if (semi != std::string_view::npos) rest = rest.substr(0, semi);
  }
  out.path = std::string(rest);
  return out;
}

}  // namespace rt::base::url
