// The bridge and kavro_ros against real ROS 2 programs of an installation (the demo talker and
// listener, the ros2 command line, an rclpy subscriber), all on the loopback Cyclone DDS
// configuration. The same test runs in both builds: there the bridge and kavro_ros sit on the
// platform layer's rcl, here on the installation's; the peers are always the installation's,
// started through its setup script so that only they see its environment.
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <regex>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The image entry spells out the frame size again, as a raw string cannot use the constants: step
// is 1920 * 3 = 5760 bytes for rgb8, and data_fill is 5760 * 1080 = 6220800. A change of size has
// to touch all of them together.
const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /chatter, type: std_msgs/String}
    - {topic: /ros/cmd, type: geometry_msgs/Twist}
  publishers:
    - {topic: /sim/chatter, type: std_msgs/String}
    - {topic: /sim/pose, type: geometry_msgs/PoseStamped}
    - {topic: /sim/camera, type: sensor_msgs/Image}
  services:
    - {name: /sim/reset, type: std_srvs/Trigger}
    - {name: /sim/enable, type: std_srvs/SetBool}
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: hello real ROS}, count: 0, rate: 5}
  - topic: /sim/pose
    type: geometry_msgs/PoseStamped
    value:
      header: {stamp: {sec: 12, nanosec: 345}, frame_id: map}
      pose: {position: {x: 1.5, y: -2.25, z: 0.125}, orientation: {x: 0.0, y: 0.0, z: 0.5, w: 0.75}}
    count: 0
    rate: 5
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: front_camera}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_fill: 6220800
    count: 0
    rate: 2
replies:
  - {name: /sim/reset, type: std_srvs/Trigger, value: {success: true, message: reset done}}
  - {name: /sim/enable, type: std_srvs/SetBool, value: {success: false, message: not now}}
)";

// A demo program, started as `ros2 run demo_nodes_cpp <name>` starts it (the executable in
// lib/demo_nodes_cpp), but without the Python launcher in between: the process this test ends
// by its PID is the program itself.
std::vector<std::string> Demo(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(KAVRO_ROS2_PREFIX) + "/lib/demo_nodes_cpp/" + name};
  all.insert(all.end(), args.begin(), args.end());
  return Real(all);
}

// The YAML document `ros2 topic echo --once` prints (up to its '---').
YAML::Node EchoDocument(const std::string& output) {
  // Without a separator `end` is npos and substr takes the whole text. With "data: hi\n---\n" only
  // "data: hi" is parsed.
  const size_t end = output.find("\n---");
  return YAML::Load(output.substr(0, end));
}

// The yaml= part of the stand-in's last "recv topic=<topic>" line.
YAML::Node Received(Process& sim, const std::string& topic, const std::string& must_contain) {
  // rfind(..., 0) == 0 is a prefix test, and the space after the topic keeps /chatter from
  // matching a longer name such as /chatter2. The result is an index into Lines().
  const int at = sim.WaitForLine(
      [&](const std::string& l) {
        return l.rfind("recv topic=" + topic + " ", 0) == 0 &&
               l.find(must_contain) != std::string::npos;
      },
      30s);
  // A default node is null, so the callers' ASSERT_TRUE(got.IsMap()) turns a time-out into a
  // failure that prints the logs.
  if (at < 0) return YAML::Node();
  const std::string line = sim.Lines()[at];
  // 6 is the length of " yaml=" with its leading space; the rest of the line is the message.
  return YAML::Load(line.substr(line.find(" yaml=") + 6));
}

class Ros2InteropTest : public SharedRigTest<Ros2InteropTest> {
 protected:
  static void SetUpTestSuite() {
    // The line waited for belongs to the last service in the scenario. It has to name a service
    // listed there, or the start waits for a line that does not come.
    StartRig(WriteTempFile("ros2_interop.yaml", kScenario),
             "[Add ServiceProvider] name = /sim/enable");
  }
  // The bridge outlives the single test, so a "Failed" line from one test can fail the teardown of
  // later ones too; the first test reported is the one to look at.
  void TearDown() override { EXPECT_EQ(bridge_->Count("Failed"), 0u) << bridge_->Output(); }
};

TEST_F(Ros2InteropTest, NodeListShowsTheBridge) {
  RosResult r;
  // The deadline is looked at between listings only, so the last one may still run past the 40 s.
  // The newline in the search keeps a longer name such as /kavro_bridge_2 from counting.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  do {
    r = RunToEnd(Real({"ros2", "node", "list", "--no-daemon", "--spin-time", "3"}), 30s);
    // Only a missing name is tried again; a listing that exits with an error ends the test at
    // once.
    ASSERT_EQ(r.code, 0) << r.output;
  } while (r.output.find("/kavro_bridge\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(r.output.find("/kavro_bridge\n"), std::string::npos) << r.output;
}

TEST_F(Ros2InteropTest, RealListenerHearsTheSimulator) {
  Process listener;
  ASSERT_TRUE(listener.Start(Demo("listener", {"--ros-args", "-r", "chatter:=/sim/chatter"})));
  EXPECT_GE(listener.WaitForLine("I heard: [hello real ROS]", 30s), 0) << listener.Output();
  // SIGINT lets the program shut down as on Ctrl-C; the kill after 10 s keeps a stuck peer from
  // running on into the next tests.
  listener.Signal(SIGINT);
  if (!listener.WaitExit(10s)) listener.Kill();
}

TEST_F(Ros2InteropTest, RealTalkerReachesTheSimulator) {
  Process talker;
  ASSERT_TRUE(talker.Start(Demo("talker", {})));
  const YAML::Node got = Received(sim_->process, "/chatter", "Hello World: ");
  ASSERT_TRUE(got.IsMap()) << sim_->process.Output() << talker.Output();
  // The number depends on how many messages went out before discovery was done, so any digits do,
  // but the whole text has to match.
  EXPECT_TRUE(std::regex_match(got["data"].as<std::string>(), std::regex("Hello World: [0-9]+")))
      << got;
  talker.Signal(SIGINT);
  if (!talker.WaitExit(10s)) talker.Kill();
}

TEST_F(Ros2InteropTest, TopicEchoSeesEveryField) {
  const RosResult r = RunToEnd(Real({"ros2", "topic", "echo", "--once", "--no-daemon", "/sim/pose",
                                     "geometry_msgs/msg/PoseStamped"}),
                               40s);
  ASSERT_EQ(r.code, 0) << r.output;
  const YAML::Node m = EchoDocument(r.output);
  ASSERT_TRUE(m.IsMap()) << r.output;
  EXPECT_EQ(m["header"]["stamp"]["sec"].as<int>(), 12);
  EXPECT_EQ(m["header"]["stamp"]["nanosec"].as<int>(), 345);
  EXPECT_EQ(m["header"]["frame_id"].as<std::string>(), "map");
  // Exact comparison works because the scenario's numbers are sums of powers of two (-2.25, 0.125,
  // 0.75), which survive printing and parsing unchanged.
  EXPECT_EQ(m["pose"]["position"]["x"].as<double>(), 1.5);
  EXPECT_EQ(m["pose"]["position"]["y"].as<double>(), -2.25);
  EXPECT_EQ(m["pose"]["position"]["z"].as<double>(), 0.125);
  EXPECT_EQ(m["pose"]["orientation"]["x"].as<double>(), 0.0);
  EXPECT_EQ(m["pose"]["orientation"]["y"].as<double>(), 0.0);
  EXPECT_EQ(m["pose"]["orientation"]["z"].as<double>(), 0.5);
  EXPECT_EQ(m["pose"]["orientation"]["w"].as<double>(), 0.75);
}

TEST_F(Ros2InteropTest, TopicPubReachesTheSimulator) {
  Process pub;
  // 25 messages at 5 per second last about 5 s, so that some are still to come once discovery has
  // matched the bridge.
  ASSERT_TRUE(pub.Start(
      Real({"ros2", "topic", "pub", "-r", "5", "-t", "25", "/ros/cmd", "geometry_msgs/msg/Twist",
            "{linear: {x: 1.5, y: -2.0, z: 0.0}, angular: {z: 0.25}}"})));
  const YAML::Node got = Received(sim_->process, "/ros/cmd", "yaml=");
  ASSERT_TRUE(got.IsMap()) << sim_->process.Output() << pub.Output();
  EXPECT_EQ(got["linear"]["x"].as<double>(), 1.5) << got;
  EXPECT_EQ(got["linear"]["y"].as<double>(), -2.0) << got;
  EXPECT_EQ(got["linear"]["z"].as<double>(), 0.0) << got;
  // The command leaves angular x and y out; they have to arrive as the default 0, not as leftovers
  // of another field.
  EXPECT_EQ(got["angular"]["x"].as<double>(), 0.0) << got;
  EXPECT_EQ(got["angular"]["y"].as<double>(), 0.0) << got;
  EXPECT_EQ(got["angular"]["z"].as<double>(), 0.25) << got;
  pub.Signal(SIGINT);
  if (!pub.WaitExit(10s)) pub.Kill();
}

TEST_F(Ros2InteropTest, RealClientCallsAreAnswered) {
  struct Row {
    std::vector<std::string> call;
    std::string request_yaml;  // in the stand-in's call line
    std::string response;      // as ros2 service call prints it
  };
  // The second reply says success: false on purpose of the scenario: the call itself still exits
  // with 0, and the scripted values come through instead of a fixed positive answer.
  const std::vector<Row> rows = {
      {{"/sim/reset", "std_srvs/srv/Trigger"}, "", "success=True, message='reset done'"},
      {{"/sim/enable", "std_srvs/srv/SetBool", "{data: true}"},
       "data: true",
       "success=False, message='not now'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call[0]);
    std::vector<std::string> args = {"ros2", "service", "call"};
    args.insert(args.end(), row.call.begin(), row.call.end());
    const RosResult r = RunToEnd(Real(args), 40s);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(row.response), std::string::npos) << r.output;
    EXPECT_GE(sim_->process.WaitForLine(
                  [&](const std::string& l) {
                    return l.rfind("call service=" + row.call[0] + " ", 0) == 0 &&
                           l.find(row.request_yaml) != std::string::npos;
                  },
                  10s),
              0)
        << sim_->process.Output();
  }
}

// The stand-in sends the frame's pixels compressed; the bridge inflates them and a real rclpy
// subscriber checks every field and every byte.
TEST_F(Ros2InteropTest, CompressedFullHdImageReachesRclpy) {
  const RosResult r =
      RunToEnd(Real({"/usr/bin/python3", KAVRO_IMAGE_CHECK, "/sim/camera", std::to_string(kWidth),
                     std::to_string(kHeight), "rgb8", "front_camera", "30"}),
               50s);
  EXPECT_EQ(r.code, 0) << r.output;
  // This text holds the size as literals, so it has to follow kWidth and kHeight; 6220800 is 1920
  // * 1080 * 3.
  EXPECT_NE(r.output.find("image ok 1920x1080 rgb8 6220800 bytes"), std::string::npos) << r.output;
}

// kavro_ros (on this build's rcl) with real programs, both ways, and as a service server.
TEST(Ros2CliInteropTest, KavroRosTalksWithRealPrograms) {
  Process talker;
  ASSERT_TRUE(talker.Start(Demo("talker", {"--ros-args", "-r", "chatter:=/cli/from_real"})));
  // The tool's own 30 s time-out ends before the 40 s limit of the run, so that a silent topic is
  // reported by kavro_ros itself.
  const RosResult heard =
      RunRos({"echo", "/cli/from_real", "std_msgs/String", "--count", "1", "--timeout", "30"}, 40s);
  EXPECT_EQ(heard.code, 0) << heard.output << talker.Output();
  EXPECT_TRUE(std::regex_match(EchoDocument(heard.output)["data"].as<std::string>(""),
                               std::regex("Hello World: [0-9]+")))
      << heard.output;
  talker.Signal(SIGINT);
  if (!talker.WaitExit(10s)) talker.Kill();

  Process pub;
  // 200 messages at 5 per second last 40 s, as long as the echo below may wait.
  ASSERT_TRUE(pub.Start({KAVRO_ROS_BIN, "pub", "/cli/to_real", "std_msgs/String",
                         "{data: from kavro_ros}", "--rate", "5", "--count", "200"}));
  const RosResult echoed = RunToEnd(Real({"ros2", "topic", "echo", "--once", "--no-daemon",
                                          "/cli/to_real", "std_msgs/msg/String"}),
                                    40s);
  EXPECT_EQ(echoed.code, 0) << echoed.output;
  EXPECT_EQ(EchoDocument(echoed.output)["data"].as<std::string>(""), "from kavro_ros")
      << echoed.output;
  pub.Signal(SIGINT);
  if (!pub.WaitExit(10s)) pub.Kill();

  Process serve;
  // With a count of 1 the server ends by itself after the call below, which is why it is waited
  // for without a signal and killed only if it is still running.
  ASSERT_TRUE(serve.Start({KAVRO_ROS_BIN, "serve", "/cli/serve", "std_srvs/SetBool",
                           "{success: true, message: served by kavro_ros}", "--count", "1",
                           "--timeout", "40"}));
  const RosResult called = RunToEnd(
      Real({"ros2", "service", "call", "/cli/serve", "std_srvs/srv/SetBool", "{data: true}"}), 40s);
  EXPECT_EQ(called.code, 0) << called.output;
  EXPECT_NE(called.output.find("success=True, message='served by kavro_ros'"), std::string::npos)
      << called.output;
  int status = 0;
  EXPECT_TRUE(serve.WaitExit(20s, &status)) << serve.Output();
  if (serve.Running()) serve.Kill();
}

}  // namespace
}  // namespace kavro_e2e
