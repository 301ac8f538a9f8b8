// The bound on indexes a peer's stream gives into the lists it grows.
#include <gtest/gtest.h>

#include <climits>

#include "rt/base/stream_index.h"

using rt::base::check_stream_index;
using rt::base::kStreamIndexReach;
using rt::base::stream_index_within;

TEST(StreamIndex, SeenNextAndAFewAheadAreTaken) {
  EXPECT_TRUE(stream_index_within(0, 0));
  EXPECT_TRUE(stream_index_within(3, 4));
  EXPECT_TRUE(stream_index_within(4, 4));
  EXPECT_TRUE(stream_index_within(kStreamIndexReach - 1, 0));
  EXPECT_TRUE(stream_index_within(1000, 1000));
}

TEST(StreamIndex, FarAheadAndNegativeAreRefused) {
  EXPECT_FALSE(stream_index_within(-1, 10));
  EXPECT_FALSE(stream_index_within(kStreamIndexReach, 0));
  EXPECT_FALSE(stream_index_within(1002, 1000));
  EXPECT_FALSE(stream_index_within(INT_MAX, 3));
  EXPECT_FALSE(stream_index_within(LLONG_MAX, 3));
  try {
    check_stream_index("an output", INT_MAX, 3);
    FAIL() << "no error";
  } catch (const rt::base::StreamIndexError& e) {
    EXPECT_STREQ(e.what(), "The stream sent an output index beyond the 3 seen");
    EXPECT_EQ(e.index, INT_MAX);
  }
}
