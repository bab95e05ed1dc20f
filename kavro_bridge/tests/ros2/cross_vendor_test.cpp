// The bridge on one DDS vendor, the installation's programs on the other: on Cyclone DDS (the
// platform layer, or rmw_cyclonedds_cpp) with peers on rmw_fastrtps_cpp, and on rmw_fastrtps_cpp
// with peers on rmw_cyclonedds_cpp. The peers' ros2 command line sees the bridge's node, its
// topics with their types and its endpoints (with and without the daemon), demo nodes and
// rclpy exchange messages with it both ways, a best-effort publisher is served, and the
// bridge's console lines reach /rosout. Services are
// left out: the two vendors carry a request's identity differently (docs/ros2.md).
#include <functional>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /xv/to_sim, type: std_msgs/String}
  publishers:
    - {topic: /xv/from_sim, type: std_msgs/String}
    - {topic: /xv/camera, type: sensor_msgs/Image}
  services:
    - {name: /xv/reset, type: std_srvs/Trigger}
stream:
  - {topic: /xv/from_sim, type: std_msgs/String, value: {data: across vendors}, count: 0, rate: 5}
  - topic: /xv/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: front_camera}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_fill: 6220800
    count: 0
    rate: 2
replies:
  - {name: /xv/reset, type: std_srvs/Trigger, value: {success: true, message: done}}
)";

// The other vendor's middleware: the peers run on it.
std::string OtherMiddleware() {
  return kavro_test::PeersOnFastDds() ? "rmw_cyclonedds_cpp" : "rmw_fastrtps_cpp";
}

// argv of a program of the installation on the other vendor's middleware.
std::vector<std::string> Peer(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"env", "RMW_IMPLEMENTATION=" + OtherMiddleware()};
  all.insert(all.end(), args.begin(), args.end());
  return Real(all);
}

// A demo program as `ros2 run demo_nodes_cpp <name>` starts it, without the Python launcher in
// between (the PID is the program's).
std::vector<std::string> Demo(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(KAVRO_ROS2_PREFIX) + "/lib/demo_nodes_cpp/" + name};
  all.insert(all.end(), args.begin(), args.end());
  return Peer(all);
}

class CrossVendorTest : public SharedRigTest<CrossVendorTest> {
 protected:
  static void SetUpTestSuite() {
    StartRig(WriteTempFile("cross_vendor.yaml", kScenario),
             "[Add ServiceProvider] name = /xv/reset");
  }
  static void TearDownTestSuite() {
    // The daemon the listings started on this domain.
    RunToEnd(Peer({"ros2", "daemon", "stop"}), 30s);
    SharedRigTest<CrossVendorTest>::TearDownTestSuite();
  }
};

TEST_F(CrossVendorTest, CommandLineSeesTheBridge) {
  auto has_line = [](const std::string& line) {
    return [line](const std::string& out) { return HasLine(out, line); };
  };
  auto has_text = [](const std::string& text) {
    return [text](const std::string& out) { return out.find(text) != std::string::npos; };
  };
  struct Row {
    std::vector<std::string> command;
    std::function<bool(const std::string&)> shows;
  };
  const std::vector<Row> rows = {
      {{"ros2", "node", "list", "--no-daemon"}, has_line("/kavro_bridge")},
      {{"ros2", "node", "list"}, has_line("/kavro_bridge")},
      {{"ros2", "topic", "list", "-t", "--no-daemon"},
       has_line("/xv/from_sim [std_msgs/msg/String]")},
      {{"ros2", "topic", "list", "-t"}, has_line("/xv/to_sim [std_msgs/msg/String]")},
      {{"ros2", "topic", "info", "-v", "--no-daemon", "/xv/from_sim"},
       has_text("Node name: kavro_bridge\nNode namespace: /\nTopic type: std_msgs/msg/String\n"
                "Endpoint type: PUBLISHER\n")},
      {{"ros2", "topic", "info", "-v", "/xv/to_sim"},
       has_text("Node name: kavro_bridge\nNode namespace: /\nTopic type: std_msgs/msg/String\n"
                "Endpoint type: SUBSCRIPTION\n")},
      {{"ros2", "node", "info", "--no-daemon", "/kavro_bridge"},
       has_line("    /xv/to_sim: std_msgs/msg/String")},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& word : row.command) shown += word + " ";
    SCOPED_TRACE(shown + "on " + OtherMiddleware());
    // The verb's own discovery wait is short; run again until the bridge shows.
    const RosResult r = RunUntil(Peer(row.command), row.shows, 30s);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(row.shows(r.output)) << r.output;
  }
}

TEST_F(CrossVendorTest, DemoNodesTalkWithTheBridgeBothWays) {
  Process listener;
  ASSERT_TRUE(listener.Start(Demo("listener", {"--ros-args", "-r", "chatter:=/xv/from_sim"})));
  EXPECT_GE(listener.WaitForLine("I heard: [across vendors]", 30s), 0) << listener.Output();
  listener.Signal(SIGINT);
  if (!listener.WaitExit(10s)) listener.Kill();

  Process talker;
  ASSERT_TRUE(talker.Start(Demo("talker", {"--ros-args", "-r", "chatter:=/xv/to_sim"})));
  const int at = sim_->process.WaitForLine(
      [](const std::string& l) {
        return l.rfind("recv topic=/xv/to_sim ", 0) == 0 &&
               l.find("Hello World: ") != std::string::npos;
      },
      30s);
  EXPECT_GE(at, 0) << sim_->process.Output() << talker.Output();
  talker.Signal(SIGINT);
  if (!talker.WaitExit(10s)) talker.Kill();
}

// A full HD frame the bridge inflated, every byte checked by an rclpy subscriber.
TEST_F(CrossVendorTest, RclpyTakesAFullHdFrame) {
  const RosResult r = RunToEnd(Peer({"/usr/bin/python3", KAVRO_IMAGE_CHECK, "/xv/camera", "1920",
                                     "1080", "rgb8", "front_camera", "30"}),
                               50s);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("image ok 1920x1080 rgb8 6220800 bytes"), std::string::npos) << r.output;
}

// A best-effort publisher makes the bridge re-make its subscription and say so in a line; the
// line reaches an echo of /rosout under the bridge's logger.
TEST_F(CrossVendorTest, BestEffortPublisherAndRosout) {
  Process echo;
  ASSERT_TRUE(echo.Start(
      Peer({"ros2", "topic", "echo", "--no-daemon", "--qos-durability", "transient_local",
            "--qos-reliability", "reliable", "/rosout", "rcl_interfaces/msg/Log"})));
  Process pub;
  ASSERT_TRUE(pub.Start(
      Peer({"ros2", "topic", "pub", "-r", "5", "-t", "100", "--qos-reliability", "best_effort",
            "/xv/to_sim", "std_msgs/msg/String", "{data: best effort across vendors}"})));
  EXPECT_GE(sim_->process.WaitForLine(
                [](const std::string& l) {
                  return l.rfind("recv topic=/xv/to_sim ", 0) == 0 &&
                         l.find("best effort across vendors") != std::string::npos;
                },
                30s),
            0)
      << sim_->process.Output() << pub.Output() << bridge_->Output();
  const int at = echo.WaitForLine("msg: 'Subscription /xv/to_sim: QoS now best effort", 30s);
  ASSERT_GE(at, 0) << echo.Output() << bridge_->Output();
  bool named = false;
  for (int i = at; i >= 0 && !named && echo.Lines()[i] != "---"; --i) {
    named = echo.Lines()[i] == "name: kavro_bridge";
  }
  EXPECT_TRUE(named) << echo.Output();
  pub.Signal(SIGINT);
  if (!pub.WaitExit(10s)) pub.Kill();
  echo.Signal(SIGINT);
  if (!echo.WaitExit(10s)) echo.Kill();
}

}  // namespace
}  // namespace kavro_e2e
