// The installed launch file through the installation's `ros2 launch`: a small launch file
// includes it twice (two vehicles, two stand-ins), and both nodes and their namespaced topics
// show in `ros2 node list` and `ros2 topic list`; SIGINT to the launch ends both bridges cleanly.
#include <signal.h>
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers: [{topic: /cmd, type: std_msgs/String}]
  publishers: [{topic: /camera/info, type: std_msgs/String}]
stream:
  - {topic: /camera/info, type: std_msgs/String, value: {data: launched}, count: 0, rate: 5}
)";

TEST(LaunchTest, TwoVehiclesFromOneLaunchFile) {
  Sim car1, car2;
  const std::string scenario = WriteTempFile("launch.yaml", kScenario);
  ASSERT_TRUE(car1.Start(scenario)) << car1.process.Output();
  ASSERT_TRUE(car2.Start(scenario)) << car2.process.Output();

  // The package as this build installed it comes first on the ament prefix path.
  Process launch;
  ASSERT_TRUE(launch.Start({"/bin/bash", "-c",
                            "source \"$0\" && export AMENT_PREFIX_PATH=\"$1:$AMENT_PREFIX_PATH\" "
                            "&& shift && exec \"$@\"",
                            KAVRO_ROS2_SETUP, KAVRO_INSTALL_PREFIX, "ros2", "launch",
                            KAVRO_TWO_VEHICLES_LAUNCH, "car1_port:=" + std::to_string(car1.port),
                            "car2_port:=" + std::to_string(car2.port)}));
  for (Sim* sim : {&car1, &car2}) {
    EXPECT_GE(sim->process.WaitForLine("stream open #1", 60s), 0)
        << sim->process.Output() << launch.Output();
  }

  const std::vector<std::string> nodes = {"/car1/kavro_bridge", "/car2/kavro_bridge"};
  const RosResult node_list = RunUntil(
      Real({"ros2", "node", "list", "--no-daemon", "--spin-time", "3"}),
      [&](const std::string& out) { return HasLine(out, nodes[0]) && HasLine(out, nodes[1]); },
      60s);
  for (const auto& node : nodes) {
    EXPECT_TRUE(HasLine(node_list.output, node)) << node_list.output << launch.Output();
  }
  const std::vector<std::string> topics = {"/car1/camera/info", "/car2/camera/info", "/car1/cmd",
                                           "/car2/cmd"};
  const RosResult topic_list = RunUntil(
      Real({"ros2", "topic", "list", "--no-daemon", "--spin-time", "3"}),
      [&](const std::string& out) {
        for (const auto& topic : topics) {
          if (!HasLine(out, topic)) return false;
        }
        return true;
      },
      60s);
  for (const auto& topic : topics) {
    EXPECT_TRUE(HasLine(topic_list.output, topic)) << topic_list.output << launch.Output();
  }
  EXPECT_FALSE(HasLine(topic_list.output, "/camera/info")) << topic_list.output;

  launch.Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(launch.WaitExit(30s, &status)) << launch.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launch.Output();
  // Each bridge took the orderly way out (its lines carry the launch's prefix).
  EXPECT_EQ(launch.Count("Stopping on SIGINT"), 2u) << launch.Output();
  EXPECT_EQ(launch.Count("process has finished cleanly"), 2u) << launch.Output();
  car1.process.Signal(SIGTERM);
  car2.process.Signal(SIGTERM);
}

}  // namespace
}  // namespace kavro_e2e
