#include "rt/base/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

TEST(DescriptorsExhausted, OnlyForTheDescriptorErrors) {
  EXPECT_FALSE(rt::base::descriptors_exhausted(ECONNREFUSED));
  EXPECT_FALSE(rt::base::descriptors_exhausted(0));
  EXPECT_TRUE(rt::base::descriptors_exhausted(EMFILE));
  EXPECT_TRUE(rt::base::descriptors_exhausted(ENFILE));
}

// The count is read from /proc/self/fd, the limit from getrlimit.
TEST(DescriptorsExhausted, SaysWhatRanOutHowManyAreOpenAndTheLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::string text = *rt::base::descriptors_exhausted(EMFILE);
  EXPECT_EQ(text.rfind("the process reached its limit of open file descriptors (Too many open files: ", 0), 0u)
      << text;
  EXPECT_NE(text.find(" open in this process"), std::string::npos) << text;
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_NE(text.find(", RLIMIT_NOFILE " + std::to_string(limit.rlim_cur) + ")"), std::string::npos) << text;
  }
  std::string system = *rt::base::descriptors_exhausted(ENFILE);
  EXPECT_EQ(system.rfind("the system reached its limit of open files (Too many open files in system: ", 0), 0u)
      << system;
}
