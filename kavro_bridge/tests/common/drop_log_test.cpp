// The rate-limited drop lines: the first of a kind at once, repeats counted and summarised.

#include "drop_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects the printed lines in memory so tests can compare exact text and order. The sink
// captures `this`, and each log is a local of the test body, so a log's last lines are written
// while `lines` still exists.
class DropLogTest : public ::testing::Test {
 protected:
  DropLog::Sink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::vector<std::string> lines;
};

TEST_F(DropLogTest, FirstOfAKindAtOnceRepeatsCountedUntilTheInterval) {
  // An hour cannot pass during the test, so held-back repeats come out only through Flush.
  DropLog log(std::chrono::hours(1), sink());
  log.Report("Topic", "/scan", "cannot be encoded");
  log.Report("Topic", "/scan", "cannot be encoded");
  log.Report("Topic", "/scan", "cannot be encoded");
  log.Report("Topic", "/odom", "cannot be encoded");        // another name: its own kind
  log.Report("Topic", "/scan", "message cannot be taken");  // another reason: likewise
  EXPECT_EQ(lines, (std::vector<std::string>{"Topic /scan: cannot be encoded",
                                             "Topic /odom: cannot be encoded",
                                             "Topic /scan: message cannot be taken"}));
  lines.clear();
  // Of three identical /scan reports the first was printed at once, leaving 2 to count; the other
  // two kinds came once each and add no line.
  log.Flush();  // only kinds with unprinted repeats, once
  log.Flush();
  EXPECT_EQ(lines, (std::vector<std::string>{"Topic /scan: cannot be encoded (2 more since)"}));
}

TEST_F(DropLogTest, RepeatAfterTheIntervalPrintsTheCount) {
  DropLog log(std::chrono::milliseconds(20), sink());
  log.Report("Service", "/set", "no reply");
  log.Report("Service", "/set", "no reply");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the interval itself is the subject
  // The count includes this report: one held back earlier plus this one gives 2.
  log.Report("Service", "/set", "no reply");
  EXPECT_EQ(lines, (std::vector<std::string>{"Service /set: no reply",
                                             "Service /set: no reply (2 more since)"}));
}

TEST_F(DropLogTest, DestructionFlushesCounts) {
  {
    // The inner scope ends the log before the check, with no Flush call.
    DropLog log(std::chrono::hours(1), sink());
    log.Report("Topic", "/a", "r");
    log.Report("Topic", "/a", "r");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Topic /a: r", "Topic /a: r (1 more since)"}));
}

}  // namespace
