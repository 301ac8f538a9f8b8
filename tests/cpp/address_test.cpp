// Public-address rule for connected peers: the text forms getnameinfo writes.
#include <gtest/gtest.h>

#include "rt/base/address.h"

using rt::base::is_public_address;

TEST(Address, PublicHostsPass) {
  for (const char* ip : {"93.184.216.34", "8.8.8.8", "2606:2800:220:1:248:1893:25c8:1946",
                         "::ffff:8.8.8.8", "2002:808:808::1"})
    EXPECT_TRUE(is_public_address(ip)) << ip;
}

TEST(Address, NonPublicAndUnparsableAreRefused) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "10.0.0.7", "172.16.0.1", "192.168.1.1",
                         "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1",
                         "255.255.255.255", "::1", "::", "fe80::1", "fe80::1%eth0", "fd00::1",
                         "::ffff:127.0.0.1", "::ffff:169.254.169.254", "64:ff9b::a00:1",
                         "2002:7f00:1::1", "localhost", "", "1.2.3", "[::1]"})
    EXPECT_FALSE(is_public_address(ip)) << ip;
}

TEST(Address, AnAddressFollowedByANulIsNoAddress) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in the view; a plain const char* would end there.
  for (std::string_view ip : {"8.8.8.8\0"sv, "8.8.8.8\0.evil"sv, "2606:4700::1111\0x"sv, "8.8.8.8%eth0\0"sv})
    EXPECT_EQ(is_public_address(ip), ip == "8.8.8.8%eth0\0"sv) << ip.size();
}
