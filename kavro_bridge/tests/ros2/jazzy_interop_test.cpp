// The bridge on the platform layer's rcl, speaking Jazzy's DDS dialect (ROS_DISTRO=jazzy), with
// real programs of a ROS 2 Jazzy installation on the loopback Cyclone DDS configuration: Jazzy's
// command line lists the bridge's node, hears what the stand-in publishes, reaches the stand-in
// and has its service calls answered, and none of its programs warns about a missing type hash.
// kavro_ros, on the same layer, lists a Jazzy node and calls a Jazzy service.
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /jazzy/cmd, type: geometry_msgs/Twist}
  publishers:
    - {topic: /jazzy/chatter, type: std_msgs/String}
  services:
    - {name: /jazzy/reset, type: std_srvs/Trigger}
    - {name: /jazzy/enable, type: std_srvs/SetBool}
stream:
  - {topic: /jazzy/chatter, type: std_msgs/String, value: {data: hello Jazzy}, count: 0, rate: 5}
replies:
  - {name: /jazzy/reset, type: std_srvs/Trigger, value: {success: true, message: reset done}}
  - {name: /jazzy/enable, type: std_srvs/SetBool, value: {success: false, message: not now}}
)";

// What Jazzy's rmw prints for every endpoint whose USER_DATA lacks the type hash.
const char kHashWarning[] = "Failed to parse type hash";

// argv of a program of the Jazzy installation: a shell that sources its setup script (which sets
// ROS_DISTRO=jazzy for the program only), then becomes the program.
std::vector<std::string> Jazzy(const std::vector<std::string>& args) {
  return kavro_test::InstallationProgram(KAVRO_JAZZY_SETUP, args,
                                         "RMW_IMPLEMENTATION=rmw_cyclonedds_cpp");
}

class JazzyInteropTest : public SharedRigTest<JazzyInteropTest> {
 protected:
  static void SetUpTestSuite() {
    setenv("ROS_DISTRO", "jazzy", 1);  // the bridge inherits it
    StartRig(WriteTempFile("jazzy_interop.yaml", kScenario),
             "[Add ServiceProvider] name = /jazzy/enable");
    unsetenv("ROS_DISTRO");
  }
  void TearDown() override { EXPECT_EQ(bridge_->Count("Failed"), 0u) << bridge_->Output(); }
};

// Jazzy reads the bridge's ros_discovery_info only in its own layout.
TEST_F(JazzyInteropTest, NodeListShowsTheBridge) {
  const RosResult r = RunUntil(
      Jazzy({"ros2", "node", "list", "--no-daemon", "--spin-time", "3"}),
      [](const std::string& out) { return HasLine(out, "/kavro_bridge"); }, 40s);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasLine(r.output, "/kavro_bridge")) << r.output;
  EXPECT_EQ(r.output.find(kHashWarning), std::string::npos) << r.output;
}

TEST_F(JazzyInteropTest, TopicEchoHearsTheSimulator) {
  const RosResult r = RunToEnd(Jazzy({"ros2", "topic", "echo", "--once", "--no-daemon",
                                      "/jazzy/chatter", "std_msgs/msg/String"}),
                               40s);
  ASSERT_EQ(r.code, 0) << r.output;
  const YAML::Node m = YAML::Load(r.output.substr(0, r.output.find("\n---")));
  ASSERT_TRUE(m.IsMap()) << r.output;
  EXPECT_EQ(m["data"].as<std::string>(""), "hello Jazzy") << r.output;
  EXPECT_EQ(r.output.find(kHashWarning), std::string::npos) << r.output;
}

// Jazzy reads the hash out of USER_DATA: it must be the one its own type support computes.
TEST_F(JazzyInteropTest, TopicInfoShowsJazzysTypeHashes) {
  struct Row {
    const char* topic;
    const char* hash;  // /opt/ros/jazzy/share/<pkg>/msg/<Name>.json
  };
  const std::vector<Row> rows = {
      {"/jazzy/chatter", "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18"},
      {"/jazzy/cmd", "RIHS01_9c45bf16fe0983d80e3cfe750d6835843d265a9a6c46bd2e609fcddde6fb8d2a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.topic);
    RosResult r;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      r = RunToEnd(Jazzy({"ros2", "topic", "info", "-v", "--no-daemon", row.topic}), 30s);
      ASSERT_EQ(r.code, 0) << r.output;
    } while (r.output.find("Node name: kavro_bridge") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    const size_t node = r.output.find("Node name: kavro_bridge");
    ASSERT_NE(node, std::string::npos) << r.output;
    const size_t hash = r.output.find("Topic type hash: ", node);
    ASSERT_NE(hash, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(hash + 17, 71), row.hash) << r.output;
    EXPECT_EQ(r.output.find(kHashWarning), std::string::npos) << r.output;
  }
}

TEST_F(JazzyInteropTest, TopicPubReachesTheSimulator) {
  Process pub;
  ASSERT_TRUE(pub.Start(
      Jazzy({"ros2", "topic", "pub", "-r", "5", "-t", "25", "/jazzy/cmd", "geometry_msgs/msg/Twist",
             "{linear: {x: 1.5, y: -2.0}, angular: {z: 0.25}}"})));
  const int at = sim_->process.WaitForLine(
      [](const std::string& l) { return l.rfind("recv topic=/jazzy/cmd ", 0) == 0; }, 30s);
  ASSERT_GE(at, 0) << sim_->process.Output() << pub.Output();
  const std::string line = sim_->process.Lines()[at];
  const YAML::Node got = YAML::Load(line.substr(line.find(" yaml=") + 6));
  EXPECT_EQ(got["linear"]["x"].as<double>(), 1.5) << got;
  EXPECT_EQ(got["linear"]["y"].as<double>(), -2.0) << got;
  EXPECT_EQ(got["angular"]["z"].as<double>(), 0.25) << got;
  pub.Signal(SIGINT);
  if (!pub.WaitExit(10s)) pub.Kill();
  EXPECT_EQ(pub.Output().find(kHashWarning), std::string::npos) << pub.Output();
}

TEST_F(JazzyInteropTest, ServiceCallsAreAnswered) {
  struct Row {
    std::vector<std::string> call;
    std::string request_yaml;  // in the stand-in's call line
    std::string response;      // as ros2 service call prints it
  };
  const std::vector<Row> rows = {
      {{"/jazzy/reset", "std_srvs/srv/Trigger"}, "", "success=True, message='reset done'"},
      {{"/jazzy/enable", "std_srvs/srv/SetBool", "{data: true}"},
       "data: true",
       "success=False, message='not now'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call[0]);
    std::vector<std::string> args = {"ros2", "service", "call"};
    args.insert(args.end(), row.call.begin(), row.call.end());
    const RosResult r = RunToEnd(Jazzy(args), 40s);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(row.response), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kHashWarning), std::string::npos) << r.output;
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

// kavro_ros on the platform layer in Jazzy's dialect: it reads a real Jazzy node's
// announcements (lists the node) and its client is answered by a real Jazzy service.
TEST(JazzyCliInteropTest, KavroRosListsJazzyNodesAndCallsJazzyServices) {
  auto kavro_ros = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "ROS_DISTRO=jazzy", KAVRO_ROS_BIN});
    return args;
  };
  Process talker;
  // The demo program itself, not the `ros2 run` launcher, so that its PID is the one ended.
  ASSERT_TRUE(talker.Start(Jazzy({std::string(KAVRO_JAZZY_PREFIX) + "/lib/demo_nodes_cpp/talker",
                                  "--ros-args", "-r", "__node:=jazzy_talker"})));
  RosResult listed;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    listed = RunToEnd(kavro_ros({"list", "--wait", "3"}), 20s);
    ASSERT_EQ(listed.code, 0) << listed.output;
  } while (listed.output.find("  - /jazzy_talker\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(listed.output.find("  - /jazzy_talker\n"), std::string::npos) << listed.output;
  talker.Signal(SIGINT);
  if (!talker.WaitExit(10s)) talker.Kill();
  EXPECT_EQ(talker.Output().find(kHashWarning), std::string::npos) << talker.Output();

  Process server;
  ASSERT_TRUE(server.Start(Jazzy({"/usr/bin/python3", KAVRO_SET_BOOL_SERVER, "/jazzy_cli/enable",
                                  "served by Jazzy", "1", "40"})));
  ASSERT_GE(server.WaitForLine("ready", 30s), 0) << server.Output();
  const RosResult called = RunToEnd(kavro_ros({"call", "/jazzy_cli/enable", "std_srvs/SetBool",
                                               "{data: true}", "--timeout", "30"}),
                                    40s);
  EXPECT_EQ(called.code, 0) << called.output << server.Output();
  const YAML::Node response = YAML::Load(called.output);
  EXPECT_TRUE(response.IsMap() && response["success"].as<bool>(false)) << called.output;
  EXPECT_NE(called.output.find("served by Jazzy"), std::string::npos) << called.output;
  int status = 0;
  EXPECT_TRUE(server.WaitExit(20s, &status)) << server.Output();
  if (server.Running()) server.Kill();
  EXPECT_GE(server.WaitForLine("served data=True", 1s), 0) << server.Output();
  EXPECT_EQ(server.Output().find(kHashWarning), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace kavro_e2e
