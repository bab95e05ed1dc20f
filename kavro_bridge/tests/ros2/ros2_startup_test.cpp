// The bridge's start beside a ROS 2 installation, in either build: a DDS configuration the
// middleware cannot open ends the bridge before any link, with the reason, rather than a run
// without node; and making the node prints nothing of rcl's own (on Humble, rcl_node_init made
// the node's /rosout publisher before the bridge made it, and rcl warned of the second one).
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers: [{topic: /cmd, type: std_msgs/String}]
  publishers: [{topic: /status, type: std_msgs/String}]
  services: [{name: /unused, type: std_srvs/Trigger}]
)";

TEST(Ros2StartupTest, ADdsConfigurationThatCannotBeOpenedEndsTheBridge) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("startup.yaml", kScenario))) << sim.process.Output();
  const std::string uri = "file:///nonexistent/kavro-missing-cyclonedds.xml";
  Process bridge;
  // Cyclone DDS's configuration, so the bridge is on Cyclone DDS whatever middleware the other
  // cases of this suite run on (Fast DDS reads only its own profile).
  ASSERT_TRUE(bridge.Start({"/usr/bin/env", "CYCLONEDDS_URI=" + uri,
                            "RMW_IMPLEMENTATION=rmw_cyclonedds_cpp", KAVRO_BRIDGE_BIN, "--port",
                            std::to_string(sim.port)}));
  int status = 0;
  ASSERT_TRUE(bridge.WaitExit(20s, &status)) << bridge.Output();
  bridge.lines().WaitForEnd(1s);  // the reader collects the last lines (ends at EOF)
  ASSERT_TRUE(WIFEXITED(status)) << bridge.Output();
  if (KAVRO_ON_INSTALLED_RCL) {
    // rmw_cyclonedds_cpp joins DDS with the first node.
    EXPECT_EQ(WEXITSTATUS(status), 2) << bridge.Output();
    EXPECT_GE(bridge.WaitForLine(
                  [&](const std::string& l) {
                    return l.rfind("Cannot create the ROS 2 node kavro_bridge: ", 0) == 0 &&
                           l.find("(DDS configuration CYCLONEDDS_URI=" + uri + ")") !=
                               std::string::npos;
                  },
                  1s),
              0)
        << bridge.Output();
  } else {
    // The platform layer joins DDS in rcl_init.
    EXPECT_EQ(WEXITSTATUS(status), 1) << bridge.Output();
    EXPECT_GE(bridge.WaitForLine("ROS 2 cannot be initialised: ", 1s), 0) << bridge.Output();
  }
  EXPECT_EQ(bridge.Count("Try Connect"), 0u) << bridge.Output();
  EXPECT_EQ(sim.process.Count("stream open"), 0u) << sim.process.Output();
}

TEST(Ros2StartupTest, MakingTheNodePrintsNoLineOfRcl) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(
      rig.Start(WriteTempFile("startup.yaml", kScenario), "[Add ServiceProvider] name = /unused"));
  // The node is in the graph once made; rcl's line came while it was made, if at all.
  const RosResult nodes = RunUntil(
      Real({"ros2", "node", "list", "--no-daemon", "--spin-time", "2"}),
      [](const std::string& out) { return HasLine(out, "/kavro_bridge"); }, 40s);
  ASSERT_TRUE(HasLine(nodes.output, "/kavro_bridge")) << nodes.output;
  EXPECT_EQ(rig.bridge->Count("Publisher already registered"), 0u) << rig.bridge->Output();
  EXPECT_EQ(rig.bridge->Count("[rcl"), 0u) << rig.bridge->Output();
}

}  // namespace
}  // namespace kavro_e2e
