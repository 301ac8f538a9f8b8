/*
 * Decides whether a numeric IP address is a public host by comparing its leading bits with tables
 * of special ranges. is_public_address parses the text, as IPv6 first and then as IPv4, and passes
 * the number to the matching blocked_* function. The IPv6 side extracts embedded IPv4 addresses
 * and hands them to blocked_ipv4, so both families share one IPv4 table. Nothing is kept between
 * calls.
 */
#include "rt/base/address.h"

#include <arpa/inet.h>

#include <initializer_list>
#include <string>

namespace rt::base {
namespace {

struct Range4 {
  uint32_t base;
  int bits;
};

bool in4(uint32_t a, Range4 r) {
  return r.bits == 0 || (a >> (32 - r.bits)) == (r.base >> (32 - r.bits));
}

constexpr uint32_t v4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

bool blocked_ipv4(uint32_t a) {
  static constexpr Range4 kBlocked[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},     {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
  };
  for (const auto& r : kBlocked)
    if (in4(a, r)) return true;
  return false;
}

namespace {

// Bytes missing from `head` count as zero, so an empty head with 80 bits asks for ten zero bytes.
// With {0xfe, 0x80} and 10 bits, fe80 to febf match. `head` must fit in 16 bytes.
bool prefix6(const Bytes16& a, std::initializer_list<uint8_t> head, int bits) {
  Bytes16 p{};
  size_t i = 0;
  for (uint8_t b : head) p[i++] = b;
  for (int bit = 0; bit < bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((p[byte] >> shift) & 1)) return false;
  }
  return true;
}

uint32_t tail_ipv4(const Bytes16& a, size_t at) {
  return (uint32_t{a[at]} << 24) | (uint32_t{a[at + 1]} << 16) | (uint32_t{a[at + 2]} << 8) |
         uint32_t{a[at + 3]};
}

}  // namespace

bool blocked_ipv6(const Bytes16& a) {
  bool high_zero = prefix6(a, {}, 80);
  if (high_zero && a[10] == 0xff && a[11] == 0xff) return blocked_ipv4(tail_ipv4(a, 12));
  if (prefix6(a, {}, 96)) {
    // :: and ::1 are unspecified and loopback; other ::a.b.c.d are IPv4-compatible.
    uint32_t low = tail_ipv4(a, 12);
    return low <= 1 || blocked_ipv4(low);
  }
  if (prefix6(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return blocked_ipv4(tail_ipv4(a, 12));
  if (prefix6(a, {0x20, 0x02}, 16)) {
    uint32_t embedded = tail_ipv4(a, 2);
    if (blocked_ipv4(embedded)) return true;
  }
  struct Range6 {
    std::initializer_list<uint8_t> head;
    int bits;
  };
  static const Range6 kBlocked[] = {
      {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
      {{0x01, 0x00}, 64},                          // discard
      {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments, Teredo
      {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
      {{0xfc}, 7},                                 // unique local
      {{0xfe, 0x80}, 10},                          // link-local
      {{0xfe, 0xc0}, 10},                          // site-local
      {{0xff}, 8},                                 // multicast
  };
  for (const auto& r : kBlocked)
    if (prefix6(a, r.head, r.bits)) return true;
  return false;
}

bool is_public_address(std::string_view ip) {
  std::string text(ip);
  // A zone such as "%eth0" is cut off because inet_pton does not parse it.
  if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  // inet_pton reads a C string: "1.2.3.4\0junk" is not an address.
  if (text.find('\0') != std::string::npos) return false;
  Bytes16 a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return !blocked_ipv6(a);
  in_addr b{};
  // inet_pton stores network order, while the IPv4 table is in host order.
  if (inet_pton(AF_INET, text.c_str(), &b) == 1) return !blocked_ipv4(ntohl(b.s_addr));
  return false;
}

}  // namespace rt::base
