// ROS 2 arguments given to the bridge (`--ros-args ...`), as an installation's ros2 command line
// sees their effect: the node's name and namespace, remapped topics, the log level, parameter
// overrides, and arguments rcl refuses. The same test runs in both builds; the ros2 programs
// are always the installation's, started through its setup script.
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  publishers:  [{topic: /chatter, type: std_msgs/String}]
  subscribers: [{topic: /ros/cmd, type: geometry_msgs/Twist}]
  services:    [{name: /sim/reset, type: std_srvs/Trigger}]
stream:
  - {topic: /chatter, type: std_msgs/String, value: {data: hello car1}, count: 0, rate: 5}
replies:
  - {name: /sim/reset, type: std_srvs/Trigger, value: {success: true, message: done}}
)";

const char kReadyLine[] = "[Add ServiceProvider] name = /sim/reset";

// `ros2 <what> list` until it shows `line` (discovery takes a moment) or 40 s have passed; the
// last listing.
std::string ListUntil(const std::string& what, const std::string& line) {
  return RunUntil(
             Real({"ros2", what, "list", "--no-daemon", "--spin-time", "3"}),
             [&](const std::string& output) { return HasLine(output, line); }, 40s)
      .output;
}

class Ros2ArgsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim();
    ASSERT_TRUE(sim_->Start(WriteTempFile("ros2_args.yaml", kScenario))) << sim_->process.Output();
  }
  static void TearDownTestSuite() {
    if (sim_) sim_->process.Signal(SIGTERM);
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sim_, nullptr); }
  void TearDown() override {
    if (bridge_) EndBridge(*bridge_);
  }

  // The bridge on the stand-in with `ros_args` after --ros-args, ready once it made its
  // endpoints.
  void StartWith(const std::vector<std::string>& ros_args) {
    std::vector<std::string> args = {"--port", std::to_string(sim_->port), "--ros-args"};
    args.insert(args.end(), ros_args.begin(), ros_args.end());
    bridge_ = StartBridge(args);
    ASSERT_NE(bridge_, nullptr);
    ASSERT_GE(bridge_->WaitForLine(kReadyLine, 30s), 0) << bridge_->Output();
  }

  // Whether `node` answers parameter requests; asked once the node itself is listed, as its
  // services come with it.
  bool ServesParameters(const std::string& node) {
    const std::string nodes = ListUntil("node", node);
    EXPECT_TRUE(HasLine(nodes, node)) << nodes;
    const RosResult services =
        RunToEnd(Real({"ros2", "service", "list", "--no-daemon", "--spin-time", "3"}), 30s);
    return HasLine(services.output, node + "/get_parameters");
  }

  // Whether the node lists any of `names` among its parameters.
  bool ListsAnyOf(const std::string& node, const std::vector<std::string>& names) {
    const RosResult r =
        RunToEnd(Real({"ros2", "param", "list", "--no-daemon", "--spin-time", "3", node}), 30s);
    for (const std::string& name : names) {
      if (HasLine(r.output, "  " + name)) return true;
    }
    return false;
  }

  static Sim* sim_;
  std::unique_ptr<Process> bridge_;
};

Sim* Ros2ArgsTest::sim_ = nullptr;

TEST_F(Ros2ArgsTest, NamespaceRuleMovesTheNode) {
  ASSERT_NO_FATAL_FAILURE(StartWith({"-r", "__ns:=/car1"}));
  const std::string nodes = ListUntil("node", "/car1/kavro_bridge");
  EXPECT_TRUE(HasLine(nodes, "/car1/kavro_bridge")) << nodes;
  EXPECT_FALSE(HasLine(nodes, "/kavro_bridge")) << nodes;
  // Absolute topic names stay where they are.
  const std::string topics = ListUntil("topic", "/chatter");
  EXPECT_TRUE(HasLine(topics, "/chatter")) << topics;
}

TEST_F(Ros2ArgsTest, NodeRuleRenamesTheNode) {
  ASSERT_NO_FATAL_FAILURE(StartWith({"-r", "__node:=bridge_a"}));
  const std::string nodes = ListUntil("node", "/bridge_a");
  EXPECT_TRUE(HasLine(nodes, "/bridge_a")) << nodes;
  EXPECT_FALSE(HasLine(nodes, "/kavro_bridge")) << nodes;
}

TEST_F(Ros2ArgsTest, TopicRuleMovesTheSimulatorsTopic) {
  ASSERT_NO_FATAL_FAILURE(StartWith({"-r", "/chatter:=/car1/chatter"}));
  const std::string topics = ListUntil("topic", "/car1/chatter");
  EXPECT_TRUE(HasLine(topics, "/car1/chatter")) << topics;
  EXPECT_FALSE(HasLine(topics, "/chatter")) << topics;
  EXPECT_TRUE(HasLine(topics, "/ros/cmd")) << topics;  // other names stay
  const RosResult echo = RunToEnd(Real({"ros2", "topic", "echo", "--once", "--no-daemon",
                                        "/car1/chatter", "std_msgs/msg/String"}),
                                  40s);
  ASSERT_EQ(echo.code, 0) << echo.output;
  EXPECT_NE(echo.output.find("data: hello car1"), std::string::npos) << echo.output;
}

TEST_F(Ros2ArgsTest, InvalidRosArgumentsEndTheBridgeWithTheReason) {
  const std::unique_ptr<Process> bridge =
      StartBridge({"--port", std::to_string(sim_->port), "--ros-args", "-r", "nosep"});
  ASSERT_NE(bridge, nullptr);
  int status = 0;
  ASSERT_TRUE(bridge->WaitExit(20s, &status)) << bridge->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bridge->Output();
  EXPECT_GE(bridge->WaitForLine("Couldn't parse remap rule: '-r nosep'", 2s), 0)
      << bridge->Output();
}

TEST_F(Ros2ArgsTest, LogLevelDebugShowsRclsDebugLines) {
  ASSERT_NO_FATAL_FAILURE(StartWith({"--log-level", "debug"}));
  const std::string nodes = ListUntil("node", "/kavro_bridge");
  ASSERT_TRUE(HasLine(nodes, "/kavro_bridge")) << nodes;  // the level was accepted
  EXPECT_GT(bridge_->Count("[DEBUG]"), 0u) << "--log-level debug gave no [DEBUG] line\n"
                                           << bridge_->Output();
  EXPECT_GE(bridge_->WaitForLine("Initializing node 'kavro_bridge'", 2s), 0) << bridge_->Output();
}

TEST_F(Ros2ArgsTest, ParameterRulesReachTheNode) {
  ASSERT_NO_FATAL_FAILURE(StartWith(
      {"-p", "kavro_bridge:car_name:=car1", "-p", "other_node:car_name:=wrong", "-p", "rate:=5"}));
  ASSERT_TRUE(ServesParameters("/kavro_bridge")) << "no /kavro_bridge/get_parameters";
  ASSERT_TRUE(ListsAnyOf("/kavro_bridge", {"car_name", "rate"}))
      << "none of the -p names is among its parameters";
  const RosResult name = kavro_test::ParamGet("/kavro_bridge", "car_name");
  EXPECT_EQ(name.code, 0) << name.output;
  // The rule for another node, given later, does not apply to this one.
  EXPECT_NE(name.output.find("String value is: car1"), std::string::npos) << name.output;
  const RosResult rate = kavro_test::ParamGet("/kavro_bridge", "rate");
  EXPECT_NE(rate.output.find("Integer value is: 5"), std::string::npos) << rate.output;
}

TEST_F(Ros2ArgsTest, ParamsFileReachesTheNode) {
  const std::string file = WriteTempFile("ros2_args_params.yaml",
                                         "/**:\n  ros__parameters:\n    from_file: 42\n"
                                         "params_file_bridge:\n  ros__parameters:\n    camera:\n"
                                         "      fps: 2.5\n");
  // A node name of its own: the previous test's /kavro_bridge may still be known to a peer on
  // this domain, and a parameter call to a name two servers answer takes the first answer.
  ASSERT_NO_FATAL_FAILURE(StartWith({"-r", "__node:=params_file_bridge", "--params-file", file}));
  ASSERT_TRUE(ServesParameters("/params_file_bridge")) << "no /params_file_bridge/get_parameters";
  ASSERT_TRUE(ListsAnyOf("/params_file_bridge", {"from_file", "camera.fps"}))
      << "none of the file's names is among its parameters";
  const RosResult wildcard = kavro_test::ParamGet("/params_file_bridge", "from_file");
  EXPECT_NE(wildcard.output.find("Integer value is: 42"), std::string::npos) << wildcard.output;
  const RosResult nested = kavro_test::ParamGet("/params_file_bridge", "camera.fps");
  EXPECT_NE(nested.output.find("Double value is: 2.5"), std::string::npos) << nested.output;
}

}  // namespace
}  // namespace kavro_e2e
