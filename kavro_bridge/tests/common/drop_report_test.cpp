// The rate-limited drop lines: the first loss of a name for a reason at once, repeats counted.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "console.h"

namespace {

TEST(DropReport, FirstOfANameAndReasonAtOnceRepeatsCountedUntilThePeriod) {
  testing::internal::CaptureStdout();
  {
    console::DropReport report("Topic", std::chrono::hours(1));
    report.Note("/scan", "cannot be encoded");
    report.Note("/scan", "cannot be encoded");
    report.Note("/scan", "cannot be encoded");
    report.Note("/odom", "cannot be encoded");        // another name: a line of its own
    report.Note("/scan", "message cannot be taken");  // another reason: likewise
    EXPECT_EQ(report.Total("/scan"), 4u);
    EXPECT_EQ(report.Total(), 5u);
    const std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first,
              "Topic /scan: cannot be encoded (1 dropped, 1 in all)\n"
              "Topic /odom: cannot be encoded (1 dropped, 1 in all)\n"
              "Topic /scan: message cannot be taken (1 dropped, 1 in all)\n");
    testing::internal::CaptureStdout();
    report.Flush();  // only what was not reported yet, once
    report.Flush();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Topic /scan: cannot be encoded (2 dropped, 3 in all)\n");
}

TEST(DropReport, RepeatAfterThePeriodPrintsTheCount) {
  testing::internal::CaptureStdout();
  console::DropReport report("Service", std::chrono::milliseconds(20));
  report.Note("/set", "no reply");
  report.Note("/set", "no reply");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the period is the subject
  report.Note("/set", "no reply");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Service /set: no reply (1 dropped, 1 in all)\n"
            "Service /set: no reply (2 dropped, 3 in all)\n");
}

}  // namespace
