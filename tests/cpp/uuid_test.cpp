#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "rt/base/uuid.h"

TEST(Uuid4, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(rt::base::uuid4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(rt::base::uuid4_text(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid4, RandomIdsAreCanonicalAndDistinct) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = rt::base::uuid4();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
