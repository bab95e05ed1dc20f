// The bridge's console lines on /rosout, as the genuine `ros2 topic echo` of an installation sees
// them: under the node's logger name, at their level, while the bridge's own output keeps each
// line once (no copy from rcl's console output).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace {

using namespace std::chrono_literals;
using kavro_test::Process;
using kavro_test::Real;

// `ros2 topic echo /rosout` that also gets the lines published before it matched (the bridge's
// /rosout publisher keeps recent lines for late subscribers, as every node's does).
std::unique_ptr<Process> EchoRosout() {
  auto echo = std::make_unique<Process>();
  if (!echo->Start(
          Real({"ros2", "topic", "echo", "--no-daemon", "--qos-durability", "transient_local",
                "--qos-reliability", "reliable", "/rosout", "rcl_interfaces/msg/Log"}))) {
    return nullptr;
  }
  return echo;
}

// The value of "<key>: " in the echoed message whose `msg` line is at `at`.
std::string Field(Process& echo, int at, const std::string& key) {
  const std::vector<std::string> lines = echo.Lines();
  for (int i = at; i >= 0 && lines[i] != "---"; --i) {
    if (lines[i].rfind(key + ": ", 0) == 0) return lines[i].substr(key.size() + 2);
  }
  for (size_t i = at; i < lines.size() && lines[i] != "---"; ++i) {
    if (lines[i].rfind(key + ": ", 0) == 0) return lines[i].substr(key.size() + 2);
  }
  return "(no " + key + ")";
}

const char kScenario[] = R"(
connect:
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  services: [{name: /sim/broken, type: std_srvs/Trigger}]
replies:
  - {name: /sim/broken, fail: "broken on purpose"}
)";

TEST(RosoutTest, ConsoleLinesArePublishedUnderTheNodesLogger) {
  kavro_e2e::Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(kavro_e2e::WriteTempFile("rosout.yaml", kScenario),
                                    "[Add ServiceProvider] name = /sim/broken"));
  Process& bridge = *rig.bridge;

  std::unique_ptr<Process> echo = EchoRosout();
  ASSERT_NE(echo, nullptr);
  // A call the simulator fails: the bridge reports the lost request in a line (a warning).
  Process call;
  ASSERT_TRUE(call.Start(Real({"ros2", "service", "call", "/sim/broken", "std_srvs/srv/Trigger"})));
  ASSERT_GE(bridge.WaitForLine("Service /sim/broken: ", 60s), 0) << bridge.Output();
  call.Kill();  // it waits for a reply that does not come

  // Each line as the bridge printed it, under the node's logger, at its level.
  struct Expected {
    const char* msg;  // as `ros2 topic echo` quotes it
    const char* level;
  };
  const Expected lines[] = {
      {"msg: 'Connection failed : broken on purpose'", "20"},          // INFO
      {"msg: 'Service /sim/broken: the simulator call failed", "30"},  // WARN
  };
  for (const Expected& line : lines) {
    const int at = echo->WaitForLine(line.msg, 60s);
    ASSERT_GE(at, 0) << line.msg << "\n" << echo->Output();
    EXPECT_EQ(Field(*echo, at, "name"), "kavro_bridge") << echo->Output();
    EXPECT_EQ(Field(*echo, at, "level"), line.level) << echo->Output();
  }

  echo->Signal(SIGINT);
  EXPECT_TRUE(echo->WaitExit(20s)) << echo->Output();
  // The bridge's output has each line once, as it printed it: rcl's console output did not add
  // copies of the lines it logged.
  EXPECT_EQ(bridge.Count("Connection failed : broken on purpose"), 1u) << bridge.Output();
  EXPECT_EQ(bridge.Count("Service /sim/broken: "), 1u) << bridge.Output();
  EXPECT_EQ(bridge.Count("[kavro_bridge]"), 0u) << bridge.Output();
  rig.End();
}

// `--log-level` applies to what reaches /rosout, as in any ROS 2 program; stdout keeps every line.
TEST(RosoutTest, LogLevelArgumentHoldsBackLowerLines) {
  kavro_e2e::Rig rig;
  ASSERT_TRUE(rig.sim.Start(kavro_e2e::WriteTempFile("rosout_level.yaml", kScenario)))
      << rig.sim.process.Output();
  rig.bridge = kavro_e2e::StartBridge(
      {"--port", std::to_string(rig.sim.port), "--ros-args", "--log-level", "kavro_bridge:=warn"});
  ASSERT_NE(rig.bridge, nullptr);
  Process& bridge = *rig.bridge;
  ASSERT_GE(bridge.WaitForLine("[Add ServiceProvider] name = /sim/broken", 30s), 0)
      << bridge.Output();

  std::unique_ptr<Process> echo = EchoRosout();
  ASSERT_NE(echo, nullptr);
  Process call;
  ASSERT_TRUE(call.Start(Real({"ros2", "service", "call", "/sim/broken", "std_srvs/srv/Trigger"})));
  ASSERT_GE(bridge.WaitForLine("Service /sim/broken: ", 60s), 0) << bridge.Output();
  call.Kill();

  // The warning comes; the information line printed before it on the same publisher does not.
  ASSERT_GE(echo->WaitForLine("msg: 'Service /sim/broken: ", 60s), 0) << echo->Output();
  EXPECT_EQ(echo->Count("Connection failed : broken on purpose"), 0u) << echo->Output();
  EXPECT_EQ(bridge.Count("Connection failed : broken on purpose"), 1u) << bridge.Output();
  echo->Signal(SIGINT);
  EXPECT_TRUE(echo->WaitExit(20s)) << echo->Output();
}

}  // namespace
