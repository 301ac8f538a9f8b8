#include <gtest/gtest.h>

namespace rt::base {
int abi_version();
}

TEST(Base, AbiVersion) { EXPECT_EQ(rt::base::abi_version(), 1); }
