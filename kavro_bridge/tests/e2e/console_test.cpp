// The bridge process from the operator's side: start-up lines with and without
// options, the prompt loop, Enter, and end of input.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kDefaultAddress[] = "default address : 127.0.0.1";
const char kHowToAddress[] = "To specify remote address, Pass argument \"--addr remote_address\"";

struct StartupCase {
  std::vector<std::string> args;
  std::string client_line;
  bool default_lines;
};

// The bridge's own lines: ROS 2's logger lines ("[DEBUG] [<time>] [rcl]: ...", which a ROS 2
// installation's rcl writes at --log Debug) are left out.
std::vector<std::string> BridgeLines(Process& p) {
  static const std::regex ros_log(R"(\[(DEBUG|INFO|WARN|ERROR|FATAL)\] \[[0-9.]+\] \[.*)");
  std::vector<std::string> lines;
  for (std::string& line : p.Lines()) {
    if (!std::regex_match(line, ros_log)) lines.push_back(std::move(line));
  }
  return lines;
}

// Every bridge targets a loopback port where nothing listens.
TEST(ConsoleTest, StartupLinesPromptsAndEnter) {
  const std::string free = std::to_string(FreeLoopbackPort());
  const std::vector<StartupCase> cases = {
      {{}, "GRpcClient 127.0.0.1:7789", true},
      {{"--port", free, "--addr", "127.0.0.9"}, "GRpcClient 127.0.0.9:" + free, false},
      {{"--addr", "127.0.0.1", "--port"}, "GRpcClient 127.0.0.1:7789", false},
      {{"--log", "Debug", "--port", free}, "GRpcClient 127.0.0.1:" + free, true},
      {{"--port", free, "--log", "xyz", "--unknown", "1"}, "GRpcClient 127.0.0.1:" + free, true},
      {{"--port", free, "--log"}, "GRpcClient 127.0.0.1:" + free, true},
  };
  // All bridges run at once; each is checked, then ended with two letters and Enter.
  std::vector<std::unique_ptr<Process>> bridges;
  for (const auto& c : cases) {
    bridges.push_back(StartBridge(c.args));
    ASSERT_NE(bridges.back(), nullptr);
  }
  const std::regex banner("KAVRO Bridge : [0-9a-f]{40}");
  for (size_t i = 0; i < cases.size(); ++i) {
    Process& p = *bridges[i];
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_GE(p.WaitForLine("Press a key to exit...", 20s), 0) << p.Output();
    const auto lines = BridgeLines(p);
    ASSERT_GE(lines.size(), 4u) << p.Output();
    EXPECT_TRUE(std::regex_match(lines[0], banner)) << lines[0];
    EXPECT_EQ(lines[1], "it`s me");
    size_t next = 2;
    if (cases[i].default_lines) {
      EXPECT_EQ(lines[2], kDefaultAddress);
      EXPECT_EQ(lines[3], kHowToAddress);
      next = 4;
    } else {
      EXPECT_EQ(p.Count("default address"), 0u) << p.Output();
    }
    ASSERT_GT(lines.size(), next);
    EXPECT_EQ(lines[next], cases[i].client_line) << p.Output();
    ASSERT_TRUE(p.Write("ab\n"));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Process& p = *bridges[i];
    SCOPED_TRACE("case " + std::to_string(i));
    int status = 0;
    // Ends after the supervisor's current pass: a poll of up to 5 s and a 2 s pause.
    ASSERT_TRUE(p.WaitExit(20s, &status)) << p.Output();
    ASSERT_TRUE(WIFEXITED(status)) << p.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << p.Output();
    // One prompt before each character read: a, b and the newline.
    EXPECT_EQ(p.Count("Press a key to exit..."), 3u) << p.Output();
  }
}

// CPU time (user + system, in clock ticks) the process has used so far.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(ConsoleTest, EndOfInputStopsThePromptsWithoutSpinning) {
  auto bridge = StartBridge({"--port", std::to_string(FreeLoopbackPort())});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(bridge->WaitForLine("Press a key to exit...", 20s), 0) << bridge->Output();
  bridge->CloseInput();
  // Let the bridge see end of input, then watch it over a window of about two
  // seconds: a prompt loop that spins would print prompts and burn a core.
  ASSERT_GE(bridge->WaitForLine("Try Connect to ", 10s), 0) << bridge->Output();
  const long before = CpuTicks(bridge->pid());
  const int failed = bridge->WaitForLine("Connection failed : ", 10s);
  ASSERT_GE(failed, 0) << bridge->Output();
  ASSERT_GE(bridge->WaitForLine("Try Connect to ", 10s, failed), 0) << bridge->Output();
  const long used = CpuTicks(bridge->pid()) - before;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, ticks_per_second / 2) << "CPU ticks used while idle: " << used;
  EXPECT_EQ(bridge->Count("Press a key to exit..."), 1u) << bridge->Output();
  EXPECT_TRUE(bridge->Running());
  // With the input gone, a signal is the way out, and it is an orderly one.
  bridge->Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(bridge->WaitExit(10s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge->Output();
}

// Simulator down at start: the supervisor retries, one "Try Connect to" and one
// "Connection failed : " line per attempt, never in a tight loop.
TEST(ConsoleTest, SimulatorDownRetriesInPairs) {
  const std::string port = std::to_string(FreeLoopbackPort());
  auto bridge = StartBridge({"--port", port});
  ASSERT_NE(bridge, nullptr);
  int at = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    at = bridge->WaitForLine("Try Connect to 127.0.0.1:" + port, 15s, at);
    ASSERT_GE(at, 0) << bridge->Output();
    at = bridge->WaitForLine("Connection failed : ", 15s, at + 1);
    ASSERT_GE(at, 0) << bridge->Output();
    ++at;
  }
  // The lines alternate strictly, starting with an attempt.
  std::vector<char> seen;
  for (const auto& l : bridge->Lines()) {
    if (l.rfind("Try Connect to ", 0) == 0) seen.push_back('T');
    if (l.rfind("Connection failed : ", 0) == 0) seen.push_back('F');
  }
  ASSERT_GE(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], i % 2 ? 'F' : 'T') << bridge->Output();
  // Failed polls are two seconds apart: three attempts cannot have produced a dozen.
  EXPECT_LE(seen.size(), 8u) << bridge->Output();
  EXPECT_EQ(bridge->Count("Create Nodes"), 0u);
  bridge->Write("\n");
  int status = 0;
  ASSERT_TRUE(bridge->WaitExit(20s, &status)) << bridge->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Connected to a simulator that never writes on the stream, Enter still ends
// the bridge: stopping cancels the stream a reader is blocked on.
TEST(ConsoleTest, EnterEndsARunConnectedToASilentSimulator) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("silent.yaml", "connect: {}\n")));
  auto bridge = StartBridge({"--port", std::to_string(sim.port)});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(sim.process.WaitForLine("connect #2 ", 20s), 0) << sim.process.Output();
  bridge->Write("\n");
  int status = 0;
  ASSERT_TRUE(bridge->WaitExit(20s, &status)) << bridge->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge->Output();
  EXPECT_GE(sim.process.WaitForLine("stream closed #1 received=1 sent=0", 10s), 0)
      << sim.process.Output();
}

// rcl cannot be initialised (a domain id that is not a number): status 1, before the link
// exists, and the process ends on its own.
TEST(ConsoleTest, AnRclInitialisationFailureEndsWithStatusOne) {
  Process bridge;
  ASSERT_TRUE(bridge.Start({"/usr/bin/env", "ROS_DOMAIN_ID=not-a-number", KAVRO_BRIDGE_BIN,
                            "--port", std::to_string(FreeLoopbackPort())}));
  int status = 0;
  ASSERT_TRUE(bridge.WaitExit(20s, &status)) << bridge.Output();
  ASSERT_TRUE(WIFEXITED(status)) << bridge.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << bridge.Output();
  EXPECT_EQ(bridge.Count("GRpcClient "), 0u) << bridge.Output();
  EXPECT_EQ(bridge.Count("Try Connect to "), 0u) << bridge.Output();
}

}  // namespace
}  // namespace kavro_e2e
