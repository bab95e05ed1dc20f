// The bridge process's parameters from its ROS 2 arguments (`-p`, `--params-file`, a remapped
// node name), as the installation's `ros2 param` shows them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "support/process.h"
#include "support/ros2_programs.h"

namespace {

using namespace std::chrono_literals;

// The test waits for the bridge to announce /sim/reset, so that service has to stay in the
// scenario.
const char kScenario[] = R"(
connect:
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  services: [{name: /sim/reset, type: std_srvs/Trigger}]
replies:
  - {name: /sim/reset, type: std_srvs/Trigger, value: {success: true, message: done}}
)";

// `ros2 param <args>` to its end (bounded), repeated while the node is not discovered yet.
std::string Param(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ros2", "param"};
  all.insert(all.end(), args.begin(), args.end());
  kavro_test::RosResult r;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The deadline is looked at only after an attempt, so a call can last the 60 s plus one more run
  // of up to 45 s. When time runs out, the last output is returned as it is and the caller's
  // comparison fails.
  do {
    r = kavro_test::RunToEnd(kavro_test::Real(all), 45s);
  } while (r.output.find("Node not found") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  return r.output;
}

TEST(BridgeParamsTest, ArgumentsGiveTheNodesParameters) {
  const std::string file = kavro_e2e::WriteTempFile("bridge_params.yaml", R"(
/**:
  ros__parameters:
    everyone: 1
renamed_bridge:
  ros__parameters:
    qos_overrides:
      /sim/chatter:
        publisher:
          depth: 7
kavro_bridge:
  ros__parameters:
    old_name_only: true
)");
  kavro_e2e::Rig rig;
  ASSERT_TRUE(rig.sim.Start(kavro_e2e::WriteTempFile("bridge_params_sim.yaml", kScenario)))
      << rig.sim.process.Output();
  // Everything after --ros-args is ROS syntax. The remapped name decides which sections of the
  // file apply.
  rig.bridge = kavro_e2e::StartBridge({"--port", std::to_string(rig.sim.port), "--ros-args", "-r",
                                       "__node:=renamed_bridge", "-p", "label:=from -p",
                                       "--params-file", file});
  ASSERT_NE(rig.bridge, nullptr);
  // Queries start only once the bridge has reported the simulator's service.
  ASSERT_GE(rig.bridge->WaitForLine("[Add ServiceProvider] name = /sim/reset", 30s), 0)
      << rig.bridge->Output();

  struct Case {
    const char* name;
    const char* printed;
  };
  const Case cases[] = {
      {"label", "String value is: from -p"},
      {"everyone", "Integer value is: 1"},
      {"qos_overrides./sim/chatter.publisher.depth", "Integer value is: 7"},
      {"old_name_only", "Parameter not set."},  // for a node of another name
  };
  for (const Case& c : cases) {
    // Without the daemon each command does its own discovery, which is why Param repeats it.
    EXPECT_EQ(Param({"get", "--no-daemon", "/renamed_bridge", c.name}),
              std::string(c.printed) + "\n")
        << c.name;
  }
}

}  // namespace
