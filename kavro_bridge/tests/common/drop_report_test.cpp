// The rate-limited drop lines: the first loss of a name for a reason at once, repeats counted.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DropReport, FirstOfANameAndReasonAtOnceRepeatsCountedUntilThePeriod) {
  testing::internal::CaptureStdout();
  {
    console::DropReport report("Topic", std::chrono::hours(1));
    report.Note("/scan", "cannot be encoded");
    report.Note("/scan", "cannot be encoded");
    report.Note("/scan", "cannot be encoded", 3);
    report.Note("/odom", "cannot be encoded");        // another name: a line of its own
    report.Note("/scan", "message cannot be taken");  // another reason: likewise
    EXPECT_EQ(report.Total("/scan"), 6u);
    EXPECT_EQ(report.Total(), 7u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Topic /scan: cannot be encoded (1 dropped, 1 in all)\n"
              "Topic /odom: cannot be encoded (1 dropped, 1 in all)\n"
              "Topic /scan: message cannot be taken (1 dropped, 1 in all)\n");
    testing::internal::CaptureStdout();
    report.Flush();  // only what was not reported yet, once
    report.Flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Topic /scan: cannot be encoded (4 dropped, 5 in all)\n");
    testing::internal::CaptureStdout();
    report.Note("/odom", "cannot be encoded");
  }  // the destructor reports what is left
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Topic /odom: cannot be encoded (1 dropped, 2 in all)\n");
}

TEST(DropReport, APassedPeriodReportsOnTheNextLoss) {
  testing::internal::CaptureStdout();
  console::DropReport report("Service", std::chrono::milliseconds(0));
  report.Note("/set", "no reply");
  report.Note("/set", "no reply");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Service /set: no reply (1 dropped, 1 in all)\n"
            "Service /set: no reply (1 dropped, 2 in all)\n");
}

// A peer naming ever new topics cannot grow the report: past the bound they share one entry.
TEST(DropReport, NewNamesPastTheBoundShareOneEntry) {
  testing::internal::CaptureStdout();
  console::DropReport report("Topic", std::chrono::hours(1));
  const size_t bound = console::DropReport::kMaxEntries;
  for (size_t i = 0; i < bound + 500; ++i) report.Note("/t" + std::to_string(i), "no publisher");
  const auto lines = SplitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), bound + 1);  // one line per tracked name, then one for the rest
  EXPECT_EQ(lines.back(), std::string("Topic ") + console::DropReport::kOtherNames +
                              ": no publisher (1 dropped, 1 in all)");
  EXPECT_EQ(report.Total(), bound + 500);
  EXPECT_EQ(report.Total(console::DropReport::kOtherNames), 500u);
  EXPECT_EQ(report.Total("/t0"), 1u);
}

}  // namespace
