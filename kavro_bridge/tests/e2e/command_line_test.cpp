// The bridge's command line as the real binary reads it: its own options outside the ROS 2
// arguments, ROS 2 arguments handed to rcl, and the exit status of what cannot be used.
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

// One argument vector and what the bridge must make of it. A run that starts prints
// `line` as its "GRpcClient" line and ends with status 0 on Enter; one that must not start
// exits on its own with `status` after printing a line that begins with `line`.
struct ArgumentsCase {
  std::vector<std::string> args;
  int status;  // 0: the bridge runs
  std::string line;
};

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "kavro_bridge";
  for (const auto& a : args) text += " '" + a + "'";
  return text;
}

void CheckArguments(const std::vector<ArgumentsCase>& cases) {
  // All bridges run at once, each bounded in time and ended by PID when it fails.
  std::vector<std::unique_ptr<Process>> bridges;
  for (const auto& c : cases) {
    bridges.push_back(StartBridge(c.args));
    ASSERT_NE(bridges.back(), nullptr);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const ArgumentsCase& c = cases[i];
    Process& p = *bridges[i];
    SCOPED_TRACE(Describe(c.args));
    int status = 0;
    if (c.status == 0) {
      ASSERT_GE(p.WaitForLine("Press a key to exit...", 20s), 0) << p.Output();
      EXPECT_EQ(p.Count(c.line), 1u) << p.Output();
      EXPECT_EQ(p.Count("GRpcClient "), 1u) << p.Output();
      EndBridge(p);
      continue;
    }
    ASSERT_TRUE(p.WaitExit(20s, &status)) << p.Output();
    ASSERT_TRUE(WIFEXITED(status)) << p.Output();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << p.Output();
    EXPECT_GE(p.WaitForLine([&](const std::string& l) { return l.rfind(c.line, 0) == 0; }, 2s), 0)
        << p.Output();
    // Nothing started: no link, no prompt.
    EXPECT_EQ(p.Count("GRpcClient "), 0u) << p.Output();
    EXPECT_EQ(p.Count("Press a key to exit..."), 0u) << p.Output();
  }
}

// ROS 2 arguments go to rcl; the bridge's options are read only outside them.
TEST(CommandLineTest, BridgeOptionsLieOutsideTheRosArguments) {
  const std::string free = std::to_string(FreeLoopbackPort());
  const std::string client = "GRpcClient 127.0.0.1:" + free;
  CheckArguments({
      {{"--port", free, "--ros-args", "-r", "__ns:=/car1", "-r", "__node:=bridge_a", "--"},
       0,
       client},
      {{"--ros-args", "-r", "__ns:=/car1", "--", "--port", free, "--addr", "127.0.0.9"},
       0,
       "GRpcClient 127.0.0.9:" + free},
      // ROS 2 arguments up to the end.
      {{"--port", free, "--ros-args", "-r", "chatter:=talk"}, 0, client},
      // Several ROS 2 sections; what lies between and after them is the bridge's.
      {{"--ros-args", "-r", "__ns:=/car1", "--", "--port", free, "--ros-args", "-r",
        "__node:=bridge_b", "--", "--addr", "127.0.0.9"},
       0,
       "GRpcClient 127.0.0.9:" + free},
  });
}

#ifdef KAVRO_RCL_PARSES_ROS_ARGUMENTS
// ROS 2 arguments rcl refuses end the bridge with status 2 and rcl's reason, before any link.
TEST(CommandLineTest, BadRosArgumentsEndWithStatusTwo) {
  const std::string free = std::to_string(FreeLoopbackPort());
  CheckArguments({
      {{"--port", free, "--ros-args", "-r"}, 2, "Invalid ROS arguments: "},
      {{"--port", free, "--ros-args", "-r", "no-rule-here", "--"}, 2, "Invalid ROS arguments: "},
      {{"--port", free, "--ros-args", "-p", "no_value"}, 2, "Invalid ROS arguments: "},
      {{"--ros-args", "-r", "__ns:=relative", "--", "--port", free}, 2, "Invalid ROS arguments: "},
      {{"--ros-args", "--params-file", "/nonexistent/kavro.yaml"}, 2, "Invalid ROS arguments: "},
  });
}
#endif

}  // namespace
}  // namespace kavro_e2e
