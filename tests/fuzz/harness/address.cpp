// Public-address checks: any text is public only when it is a numeric address as a
// whole; an address that embeds an IPv4 one (mapped, compatible, NAT64) is judged by it.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz.h"
#include "rt/base/address.h"

namespace {

bool parses(std::string_view ip) {
  std::string text(ip.substr(0, ip.find('%')));
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1 || inet_pton(AF_INET, text.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::cut(data, size);
  bool public_host = rt::base::is_public_address(in.body);
  if (public_host) FUZZ_CHECK(parses(in.body));

  if (in.body.size() >= 16) {
    rt::base::Bytes16 a;
    std::memcpy(a.data(), in.body.data(), 16);
    uint32_t v4 = (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
    rt::base::Bytes16 mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, a.data() + 12, 4);
    FUZZ_CHECK(rt::base::blocked_ipv6(mapped) == rt::base::blocked_ipv4(v4));
    rt::base::Bytes16 nat64{0x00, 0x64, 0xff, 0x9b};
    std::memcpy(nat64.data() + 12, a.data() + 12, 4);
    FUZZ_CHECK(rt::base::blocked_ipv6(nat64) == rt::base::blocked_ipv4(v4));
    char text[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(AF_INET6, a.data(), text, sizeof text) != nullptr);
    FUZZ_CHECK(rt::base::is_public_address(text) == !rt::base::blocked_ipv6(a));
  }

  fuzz::Dump d;
  d.field("body", in.body).number("public", public_host);
  return 0;
}
