// The test support itself: runs end within their limit and report what the program did,
// children that outlive a deadline are killed, and the line waits count from where they are
// told to and end on the event, not on the deadline; this process's own output is read as lines
// written in pieces, a last line without its newline among them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavro_test::LineLog;

TEST(SupportProcess, RunToEndGivesTheExitCodeAndEveryLineOrKillsAtTheLimit) {
  const struct Case {
    const char* name;
    std::string script;
    int code;
    std::string output;
  } cases[] = {
      {"ends", "echo one; echo two >&2; printf three; exit 3", 3, "one\ntwo\nthree\n"},
      {"outlives the limit", "echo started; exec sleep 30", -1,
       "started\n(killed after the limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = Clock::now();
    const kavro_test::RosResult r = kavro_test::RunToEnd({"/bin/sh", "-c", c.script}, 500ms);
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(SupportProcess, EndChildKillsAChildThatOutlivesItsDeadline) {
  const auto child = [](int code, bool hang) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (hang) pause();
      _exit(code);
    }
    return pid;
  };
  EXPECT_EQ(kavro_test::EndChild(child(7, false), 5s), 7);
  const pid_t hanging = child(0, true);
  const auto begin = Clock::now();
  EXPECT_EQ(kavro_test::EndChild(hanging, 200ms), -1);
  EXPECT_LT(Clock::now() - begin, 3s);
  if (kill(hanging, 0) == 0) {
    ADD_FAILURE() << "still there after EndChild";
    kill(hanging, SIGKILL);
    waitpid(hanging, nullptr, 0);
  }
}

TEST(SupportProcess, LineWaitsCountFromTheirStartAndEndOnTheEvent) {
  kavro_test::Process p;
  ASSERT_TRUE(p.Start({"/bin/sh", "-c", "echo a; echo b; echo a; echo c; exec sleep 30"}));
  LineLog& lines = p.lines();
  const auto a = LineLog::Containing("a");
  ASSERT_TRUE(lines.WaitForCount(LineLog::Containing("c"), 1, 5s)) << p.Output();
  const auto begin = Clock::now();
  EXPECT_TRUE(lines.WaitForCount(a, 2, 5s));
  EXPECT_TRUE(lines.WaitForCount(a, 1, 5s, 1));  // the second, at line 2
  EXPECT_FALSE(lines.NoLineFor(a, 5s, 1));
  EXPECT_LT(Clock::now() - begin, 1s) << "waited for the deadline, not the line";
  EXPECT_FALSE(lines.WaitForCount(a, 3, 200ms));
  EXPECT_FALSE(lines.WaitForCount(a, 2, 200ms, 1));
  EXPECT_TRUE(lines.NoLineFor(a, 200ms, 3));
  p.Kill();
  EXPECT_TRUE(lines.WaitForEnd(5s));
  EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"a", "b", "a", "c"}));
}

TEST(SupportStdoutCapture, LinesWrittenInPiecesAreWholeAndStayAfterStop) {
  kavro_test::StdoutCapture out;
  std::thread writer([] {
    std::fputs("first li", stdout);
    std::fflush(stdout);
    std::fputs("ne\nsecond\nthird line", stdout);  // the last without its newline
    std::fflush(stdout);
  });
  EXPECT_TRUE(out.WaitFor("second", 5s)) << out.Text();
  writer.join();
  EXPECT_FALSE(out.WaitFor("absent", 100ms));
  out.Stop();
  EXPECT_EQ(out.lines().Lines(), (std::vector<std::string>{"first line", "second", "third line"}));
  EXPECT_EQ(out.Count("line"), 2u);
}

}  // namespace
