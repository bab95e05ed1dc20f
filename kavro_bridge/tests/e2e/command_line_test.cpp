// The bridge's command line as the real binary reads it: its own options outside the ROS 2
// arguments, ROS 2 arguments handed to rcl, and the exit status of what cannot be used.
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

// The status of a case whose bridge runs until Enter.
constexpr int kRuns = -1;

// One argument vector and what the bridge must make of it. A run that starts prints
// `line` as its "GRpcClient" line, the default-address lines only when `default_address`, and
// ends with status 0 on Enter; one that must not start exits on its own with `status` after
// printing a line that begins with `line`.
struct ArgumentsCase {
  std::vector<std::string> args;
  int status;
  std::string line;
  bool default_address = false;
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
    if (c.status == kRuns) {
      ASSERT_GE(p.WaitForLine("Press a key to exit...", 20s), 0) << p.Output();
      EXPECT_EQ(p.Count(c.line), 1u) << p.Output();
      EXPECT_EQ(p.Count("GRpcClient "), 1u) << p.Output();
      EXPECT_EQ(p.Count("default address : 127.0.0.1"), c.default_address ? 1u : 0u) << p.Output();
      EndBridge(p);
      continue;
    }
    ASSERT_TRUE(p.WaitExit(20s, &status)) << p.Output();
    ASSERT_TRUE(WIFEXITED(status)) << p.Output();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << p.Output();
    EXPECT_GE(p.WaitForLine([&](const std::string& l) { return l.rfind(c.line, 0) == 0; }, 2s), 0)
        << p.Output();
    // Nothing started: no link, no prompt, and no banner before what rcl finds (the ROS 2
    // arguments and the parameters they give).
    const bool found_by_rcl =
        c.line.rfind("Invalid ROS arguments", 0) == 0 || c.line.rfind("Invalid parameter", 0) == 0;
    if (!found_by_rcl) {
      EXPECT_EQ(p.Count("KAVRO Bridge : "), 0u) << p.Output();
    }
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
       kRuns,
       client,
       true},
      {{"--ros-args", "-r", "__ns:=/car1", "--", "--port", free, "--addr", "127.0.0.9"},
       kRuns,
       "GRpcClient 127.0.0.9:" + free},
      // ROS 2 arguments up to the end.
      {{"--port", free, "--ros-args", "-r", "chatter:=talk"}, kRuns, client, true},
      // Several ROS 2 sections; what lies between and after them is the bridge's.
      {{"--ros-args", "-r", "__ns:=/car1", "--", "--port", free, "--ros-args", "-r",
        "__node:=bridge_b", "--", "--addr", "127.0.0.9"},
       kRuns,
       "GRpcClient 127.0.0.9:" + free},
  });
}

// The usage, and ports that are not a decimal number from 1 to 65535, end the bridge before
// anything starts.
TEST(CommandLineTest, HelpAndBadPortsEndBeforeAnythingStarts) {
  const std::string free = std::to_string(FreeLoopbackPort());
  std::vector<ArgumentsCase> cases = {
      {{"--help"}, 0, "Usage: kavro_bridge "},
      {{"-h"}, 0, "Usage: kavro_bridge "},
      {{"--port", "abc", "--addr", "127.0.0.9", "-h"}, 0, "Usage: kavro_bridge "},
      {{"--port", free, "--ros-args", "-r", "__ns:=/car1", "--", "--help"}, 0, "Usage: "},
      // Options inside the ROS 2 arguments are not the bridge's.
      {{"--port", free, "--ros-args", "-r", "__node:=help", "--"},
       kRuns,
       "GRpcClient 127.0.0.1:" + free,
       true},
      {{"--port", "1"}, kRuns, "GRpcClient 127.0.0.1:1", true},
      {{"--port", "65535"}, kRuns, "GRpcClient 127.0.0.1:65535", true},
  };
  for (const std::string bad :
       {"abc", "0", "65536", "99999", "123456", "80x", "8 0", "-1", "+80", " 80", "0x50", ""}) {
    cases.push_back({{"--port", bad}, 2, "Invalid --port value \"" + bad + "\""});
  }
  cases.push_back({{"--ros-args", "-r", "__ns:=/car1", "--", "--port", "70000"},
                   2,
                   "Invalid --port value \"70000\""});
  CheckArguments(cases);
}

// The parameters addr and port (with -p or a parameters file) stand in for absent options; the
// option wins, and a parameter value that cannot be used ends the bridge with status 2.
TEST(CommandLineTest, ParametersGiveTheAddressAndPortTheOptionsLeaveOut) {
  const std::string free = std::to_string(FreeLoopbackPort());
  const std::string own_file = WriteTempFile("car1_params.yaml",
                                             "/car1/kavro_bridge:\n"
                                             "  ros__parameters:\n"
                                             "    addr: 127.0.0.9\n"
                                             "    port: " +
                                                 free + "\n");
  const std::string wildcard_file =
      WriteTempFile("any_params.yaml", "/**:\n  ros__parameters:\n    port: " + free + "\n");
  std::vector<ArgumentsCase> cases = {
      {{"--ros-args", "-p", "port:=" + free}, kRuns, "GRpcClient 127.0.0.1:" + free, true},
      {{"--ros-args", "-p", "addr:=127.0.0.9", "-p", "port:=" + free},
       kRuns,
       "GRpcClient 127.0.0.9:" + free},
      // The options win over the parameters.
      {{"--port", free, "--addr", "127.0.0.1", "--ros-args", "-p", "port:=1", "-p",
        "addr:=127.0.0.9"},
       kRuns,
       "GRpcClient 127.0.0.1:" + free},
      // A file's entries for the node under its remapped namespace, and wildcard ones.
      {{"--ros-args", "-r", "__ns:=/car1", "--params-file", own_file},
       kRuns,
       "GRpcClient 127.0.0.9:" + free},
      {{"--ros-args", "--params-file", own_file}, kRuns, "GRpcClient 127.0.0.1:7789", true},
      {{"--ros-args", "-r", "__node:=bridge_b", "--params-file", wildcard_file},
       kRuns,
       "GRpcClient 127.0.0.1:" + free,
       true},
      {{"--port", free, "--ros-args", "-p", "relative_names:=true"},
       kRuns,
       "GRpcClient 127.0.0.1:" + free,
       true},
  };
  for (const std::string bad : {"0", "65536", "-5", "'7789'", "1.5", "true"}) {
    cases.push_back({{"--ros-args", "-p", "port:=" + bad}, 2, "Invalid parameter port: "});
  }
  cases.push_back({{"--ros-args", "-p", "addr:=5"}, 2, "Invalid parameter addr: "});
  cases.push_back({{"--port", free, "--ros-args", "-p", "relative_names:=on_sundays"},
                   2,
                   "Invalid parameter relative_names: "});
  CheckArguments(cases);
}

// ROS 2 arguments rcl refuses end the bridge with status 2 and rcl's reason, before any link.
TEST(CommandLineTest, BadRosArgumentsEndWithStatusTwo) {
  const std::string free = std::to_string(FreeLoopbackPort());
  CheckArguments({
      {{"--port", free, "--ros-args", "-r"}, 2, "Invalid ROS arguments: "},
      {{"--port", free, "--ros-args", "-r", "no-rule-here", "--"}, 2, "Invalid ROS arguments: "},
      {{"--port", free, "--ros-args", "-p", "no_value"}, 2, "Invalid ROS arguments: "},
      {{"--ros-args", "-r", "__ns:=relative", "--", "--port", free}, 2, "Invalid ROS arguments: "},
      {{"--ros-args", "--params-file", "/nonexistent/kavro.yaml"}, 2, "Invalid ROS arguments: "},
      // Unknown to ROS 2, as rclcpp and rclpy refuse them; the bridge's options included.
      {{"--port", free, "--ros-args", "--port", "1", "--"},
       2,
       "Invalid ROS arguments: not known to ROS 2: '--port', '1'"},
      {{"--port", free, "--ros-args", "-r", "__ns:=/car1", "--log-levl", "debug"},
       2,
       "Invalid ROS arguments: not known to ROS 2: '--log-levl', 'debug'"},
  });
}

}  // namespace
}  // namespace kavro_e2e
