// The environment's proxy for a gRPC connection (proxy.h), and the host and port of a
// target or proxy written as text.
#include "rt/grpc/proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string_view>
#include <tuple>

#include "rt/base/codec/base64.h"
#include "rt/base/grpc_wire.h"
#include "rt/grpc/h2.h"

namespace rt::grpc::h2 {

namespace {

// An empty variable counts as unset, so a blank grpc_proxy falls through to the next name.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Whether the IP address `host` lies in the block `cidr` ("10.0.0.0/8", "::1/128").
bool in_block(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string base(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  // The host's spelling picks the family and the block's base is parsed in that same one, so a
  // host name, or a block of the other family, fails inet_pton and matches nothing.
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  int size = family == AF_INET ? 4 : 16;
  if (inet_pton(family, host.c_str(), a) != 1 || inet_pton(family, base.c_str(), b) != 1) return false;
  if (bits < 0 || bits > size * 8) return false;
  for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// The two lists are not merged: no_proxy is read only when no_grpc_proxy is unset or empty.
bool bypassed(const std::string& host) {
  const char* list = env("no_grpc_proxy");
  if (!list) list = env("no_proxy");
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // ".example.com" and "example.com" mean the same, and both cover the bare domain too.
    if (item.starts_with('.')) item.remove_prefix(1);
    if (item.empty()) continue;
    if (item == "*" || item == host || in_block(host, item)) return true;
    // The dot required before the suffix keeps matches on whole labels: "example.com" covers
    // "api.example.com" but not "myexample.com". The size test comes first, so the index cannot
    // wrap below zero.
    if (host.size() > item.size() && host.ends_with(item) && host[host.size() - item.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

// A setting that cannot be used comes back as a Proxy with `error` set, since nullopt would read
// as a direct connection.
std::optional<Proxy> proxy_for(const std::string& host) {
  const char* url = env("grpc_proxy");
  if (!url) url = env("https_proxy");
  if (!url) url = env("http_proxy");
  if (!url || bypassed(host)) return std::nullopt;
  Proxy p;
  std::string_view rest(url);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) != "http") {
      p.error = "Only http:// proxies are supported, not " + std::string(rest.substr(0, scheme)) + "://";
      return p;
    }
    rest.remove_prefix(scheme + 3);
  }
  // The path is cut only once the scheme is gone, whose own slashes would be found first.
  rest = rest.substr(0, rest.find('/'));
  // The last '@' ends the user part, so an earlier one stays within it.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    p.authorization = "Basic " + rt::base::codec::base64_encode(rt::base::grpc::percent_decode(rest.substr(0, at)));
    rest.remove_prefix(at + 1);
  }
  std::tie(p.host, p.port) = split_host_port(rest, 80);
  // atoi gives 0 for text that is no number, so "proxy:abc" is refused here as well.
  if (p.host.empty() || p.port <= 0 || p.port > 65535) p.error = "The proxy setting names no host and port";
  return p;
}

std::pair<std::string, int> split_host_port(std::string_view text, int default_port) {
  int port = default_port;
  size_t colon = text.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address, not to a port: "[::1]" keeps the
  // default port, while "[::1]:50051" gives "::1" and 50051.
  if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
    port = std::atoi(std::string(text.substr(colon + 1)).c_str());
    text = text.substr(0, colon);
  }
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return {std::string(text), port};
}

}  // namespace rt::grpc::h2
