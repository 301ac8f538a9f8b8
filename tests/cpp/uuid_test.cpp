#include "rt/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

TEST(Uuid4, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(rt::base::uuid4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(rt::base::uuid4_text(zeros), "00000000-0000-4000-8000-000000000000");
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 10xx.
bool canonical(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !(('0' <= c && c <= '9') || ('a' <= c && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(Uuid4, RandomIdsAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = rt::base::uuid4();
    ASSERT_TRUE(canonical(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
