#include "console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first loss of a name is reported at once; later ones of the same name wait for the
// period (or Flush) and come as one count; names are counted apart.
TEST(DropReportTest, FirstAtOnceThenCountsPerName) {
  testing::internal::CaptureStdout();
  {
    console::DropReport report("Dropped a message of", std::chrono::hours(1));
    report.Note("/a", "queue full");
    report.Note("/a", "queue full");
    report.Note("/a", "queue full", 3);
    report.Note("/b", "too old");
    EXPECT_EQ(report.Total("/a"), 5u);
    EXPECT_EQ(report.Total(), 6u);
    report.Flush();
    report.Note("/b", "too old");
  }  // the destructor reports what is left
  const auto lines = SplitLines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> expected = {
      "Dropped a message of /a: queue full (1 dropped, 1 in all)",
      "Dropped a message of /b: too old (1 dropped, 1 in all)",
      "Dropped a message of /a: queue full (4 dropped, 5 in all)",
      "Dropped a message of /b: too old (1 dropped, 2 in all)",
  };
  EXPECT_EQ(lines, expected);
}

TEST(DropReportTest, APassedPeriodReportsOnTheNextLoss) {
  testing::internal::CaptureStdout();
  console::DropReport report("Lost", std::chrono::milliseconds(0));
  report.Note("/x", "r");
  report.Note("/x", "r");
  const auto lines = SplitLines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Lost /x: r (1 dropped, 2 in all)");
}

}  // namespace
