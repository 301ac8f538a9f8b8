// Which IP addresses are publicly reachable hosts. Shared by the URL check (addresses
// written in a URL) and the transport (the address a connection actually reached).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace rt::base {

using Bytes16 = std::array<uint8_t, 16>;

// "This network", private, shared (CGNAT), loopback, link-local, protocol assignments,
// documentation, benchmarking, multicast, reserved and broadcast IPv4 addresses
// (`a` in host order).
bool blocked_ipv4(uint32_t a);

// IPv6 ranges that are not public hosts; addresses that embed an IPv4 address (mapped,
// compatible, NAT64, 6to4) are judged by that address.
bool blocked_ipv6(const Bytes16& a);

// True for a numeric IPv4 or IPv6 address (as getnameinfo writes it) that is a public
// host; false for a blocked one and for anything that does not parse.
bool is_public_address(std::string_view ip);

}  // namespace rt::base
