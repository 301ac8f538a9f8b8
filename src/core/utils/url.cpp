// ravu_core.utils.url: whether a URL is safe to fetch.
//
// The check is pure: names are never resolved. A host is parsed the way browsers and
// curl parse it (WHATWG host parsing), so that every spelling of an address that
// reaches a private, loopback, link-local or unspecified host is recognised: IPv4 in
// decimal, hex, octal and short forms, IPv6 with embedded IPv4, and `localhost` names.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/modules.h"
#include "rt/base/address.h"
#include "rt/py/module_tree.h"

namespace core::utils {
namespace {

using rt::base::blocked_ipv4;
using rt::base::blocked_ipv6;
using rt::base::Bytes16;

constexpr const char* kModule = "ravu_core.utils.url";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One part of a WHATWG IPv4 address: decimal, 0x-hex or 0-octal. None when the part is
// not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c)) digit = c - '0';
    else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f') digit = lower(c) - 'a' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // out of range; stays out of range
  }
  return value;
}

enum class HostKind { Name, IPv4, Invalid };

// Parses `host` as WHATWG does: a host whose last label is a number is an IPv4 address
// (and invalid when it is not a valid one); any other host is a name.
HostKind parse_ipv4(std::string_view host, uint32_t& address) {
  std::array<std::string_view, 5> parts{};
  size_t count = 0;
  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    if (count == parts.size()) return HostKind::Invalid;
    parts[count++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (count > 1 && parts[count - 1].empty()) --count;  // one trailing dot is allowed
  std::string_view last = parts[count - 1];
  bool last_numeric = !last.empty() && (ipv4_number(last).has_value() ||
                                        [&] {
                                          for (char c : last)
                                            if (!is_digit(c)) return false;
                                          return true;
                                        }());
  if (!last_numeric) return HostKind::Name;
  if (count > 4) return HostKind::Invalid;
  std::array<uint64_t, 4> numbers{};
  for (size_t i = 0; i < count; ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return HostKind::Invalid;
    numbers[i] = *n;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return HostKind::Invalid;
  uint64_t limit = 1ull << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return HostKind::Invalid;
  uint64_t value = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) value += numbers[i] << (8 * (3 - i));
  address = static_cast<uint32_t>(value);
  return HostKind::IPv4;
}

bool valid_label_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }

// A DNS name: labels of letters, digits, '-' and '_', at most 63 long, 253 in all.
bool valid_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (valid_label_char(c)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool local_name(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") ||
         host == "localhost.localdomain" || host == "ip6-localhost" || host == "ip6-loopback";
}

// Non-ASCII names become their IDNA (punycode) form first, as browsers map them, so
// full-width digits and dots cannot hide an address.
std::optional<std::string> ascii_host(std::string_view host) {
  for (unsigned char c : host) {
    if (c < 0x80) continue;
    try {
      nb::str text(host.data(), host.size());
      nb::object encoded = text.attr("encode")("idna");
      return std::string(PyBytes_AS_STRING(encoded.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_UnicodeError)) throw;
      return std::nullopt;
    }
  }
  return std::string(host);
}

bool safe_host(std::string_view raw) {
  if (raw.empty()) return false;
  if (raw.front() == '[') {
    if (raw.back() != ']') return false;
    std::string inner(raw.substr(1, raw.size() - 2));
    Bytes16 a{};
    if (inet_pton(AF_INET6, inner.c_str(), a.data()) != 1) return false;  // zones too
    return !blocked_ipv6(a);
  }
  auto ascii = ascii_host(raw);
  if (!ascii) return false;
  std::string host;
  for (char c : *ascii) host += lower(c);
  uint32_t address = 0;
  switch (parse_ipv4(host, address)) {
    case HostKind::Invalid: return false;
    case HostKind::IPv4: return !blocked_ipv4(address);
    case HostKind::Name: break;
  }
  if (host.back() == '.') host.pop_back();
  if (!valid_name(host)) return false;
  return !local_name(host);
}

bool is_valid_url(nb::handle value) {
  if (!nb::isinstance<nb::str>(value)) return false;
  std::string url = nb::cast<std::string>(value);
  if (url.empty() || url.size() > 8192) return false;
  // Whitespace, controls and backslashes are read differently by different parsers.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;

  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (char c : std::string_view(url).substr(0, colon)) scheme += lower(c);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
      if (port.empty()) return false;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  // Percent-escapes in a host are decoded by browsers before it is parsed.
  if (host.find('%') != std::string_view::npos && !host.starts_with("[")) return false;
  return safe_host(host);
}

}  // namespace

void init_url() {
  nb::module_ m = rt::py::define_module(kModule, "Checks URLs before they are fetched.");
  m.def("is_valid_url", &is_valid_url, nb::arg("url").none(),
        nb::sig("def is_valid_url(url: object) -> bool"),
        "True for a well-formed http(s) URL whose host is not a private, loopback, "
        "link-local or unspecified address, in any spelling. Names are not resolved.");
  rt::py::set_all(m, {"is_valid_url"});
}

}  // namespace core::utils
