// The queue of streamed chunks and decoded items: order kept across the compaction of
// its consumed front, whatever the pattern of pushes and pops.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "rt/base/fifo.h"

namespace {

TEST(Fifo, MatchesADequeUnderMixedPushesAndPops) {
  // Bursts of pushes larger than pops keep the queue from running dry, so the consumed
  // front is compacted many times while items are still queued.
  for (int pops_per_round : {0, 1, 3, 7, 8}) {
    rt::base::Fifo<std::string> q;
    std::deque<std::string> expected;
    int next = 0;
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < 8; ++i) {
        std::string item = "item " + std::to_string(next++) + std::string(20, 'x');
        q.emplace_back(item);
        expected.push_back(item);
      }
      for (int i = 0; i < pops_per_round && !expected.empty(); ++i) {
        ASSERT_EQ(q.front(), expected.front());
        q.pop_front();
        expected.pop_front();
      }
      ASSERT_EQ(q.size(), expected.size());
      ASSERT_TRUE(std::equal(q.begin(), q.end(), expected.begin(), expected.end()));
    }
    while (!expected.empty()) {
      ASSERT_EQ(q.front(), expected.front());
      q.pop_front();
      expected.pop_front();
    }
    EXPECT_TRUE(q.empty());
  }
}

}  // namespace
