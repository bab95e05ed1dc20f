/*
 * Checks printf-style formatting into a std::string and a millisecond sleep that returns promptly
 * for zero or negative times.
 */
#include "string_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

TEST(StringHelperTest, FormatsTheTarget) {
  EXPECT_EQ(string_helper::format("%s:%d", "127.0.0.1", 7789), "127.0.0.1:7789");
  EXPECT_EQ(string_helper::format("%s:%d", "host", -1), "host:-1");
}

TEST(StringHelperTest, LongResultIsNotTruncated) {
  const std::string chunk(5000, 'x');
  // The result is 10006 characters: two chunks of 5000 plus "[", two "|", "42" and "]".
  const std::string result = string_helper::format("[%s|%s|%d]", chunk.c_str(), chunk.c_str(), 42);
  EXPECT_EQ(result, "[" + chunk + "|" + chunk + "|42]");
}

TEST(StringHelperTest, ResultEndsAtTheFirstNul) {
  // %c writes the NUL itself, so "def" after it is lost.
  EXPECT_EQ(string_helper::format("ab%cdef", '\0'), "ab");
}

TEST(CommonSleepTest, SleepsAboutTheGivenTime) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  common_sleep(200);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  start = Clock::now();
  common_sleep(0);
  common_sleep(-5);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
}

}  // namespace
