// Traffic through the whole bridge: the stand-in, the bridge binary and ROS 2
// peers (kavro_ros) as real processes on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

constexpr int kImageWidth = 1920;
constexpr int kImageHeight = 1080;
constexpr int kImageBytes = kImageWidth * kImageHeight * 3;

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /ros/cmd, type: geometry_msgs/Twist}
  publishers:
    - {topic: /sim/chatter, type: std_msgs/String}
    - {topic: /sim/camera, type: sensor_msgs/Image}
  services:
    - {name: /sim/trigger, type: std_srvs/Trigger}
    - {name: /sim/broken, type: std_srvs/SetBool}
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: "hello ünïcode"}, count: 0, rate: 5}
  - {topic: /sim/unknown, type: std_msgs/String, value: {data: lost}, count: 0, rate: 5}
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: cam}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_fill: 6220800
    count: 0
    rate: 2
replies:
  - {name: /sim/trigger, type: std_srvs/Trigger, value: {success: true, message: done}}
  - {name: /sim/broken, fail: actuator offline}
)";

// One stand-in and one bridge for the whole suite.
class TrafficTest : public SharedRigTest<TrafficTest> {
 protected:
  static void SetUpTestSuite() {
    StartRig(WriteTempFile("traffic.yaml", kScenario), "[Add ServiceProvider] name = /sim/broken");
  }
};

TEST_F(TrafficTest, EndpointsCreatedInListOrder) {
  const auto lines = bridge_->Lines();
  const int create = bridge_->WaitForLine("Create Nodes", 1s);
  ASSERT_GE(create, 0);
  const std::vector<std::string> expected = {
      "Create Nodes",
      "[Add Subscriber] topic = /ros/cmd, type = geometry_msgs/Twist",
      "[Add Publisher] topic = /sim/chatter, type = std_msgs/String",
      "[Add Publisher] topic = /sim/camera, type = sensor_msgs/Image",
      "[Add ServiceProvider] name = /sim/trigger, type = std_srvs/Trigger",
      "[Add ServiceProvider] name = /sim/broken, type = std_srvs/SetBool"};
  // Node lines may sit between them; the client's own lines keep this order.
  size_t at = static_cast<size_t>(create);
  for (const auto& want : expected) {
    const int found = bridge_->WaitForLine([&](const std::string& l) { return l == want; }, 1s, at);
    ASSERT_GE(found, 0) << "missing or out of order: " << want << "\n" << bridge_->Output();
    at = static_cast<size_t>(found) + 1;
  }
}

TEST_F(TrafficTest, SimulatorMessagesArriveOnRos) {
  const RosResult r =
      RunRos({"echo", "/sim/chatter", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("data: hello ünïcode"), std::string::npos) << r.output;
}

TEST_F(TrafficTest, CompressedImageIsInflatedOnTheWayIn) {
  const RosResult r = RunRos(
      {"echo", "/sim/camera", "sensor_msgs/Image", "--count", "1", "--binary", "--timeout", "20"},
      30s);
  ASSERT_EQ(r.code, 0) << r.output.substr(0, 2000);
  const YAML::Node doc = YAML::Load(r.output.substr(0, r.output.find("\n---")));
  EXPECT_EQ(doc["width"].as<int>(), kImageWidth);
  EXPECT_EQ(doc["height"].as<int>(), kImageHeight);
  EXPECT_EQ(doc["encoding"].as<std::string>(), "rgb8");
  EXPECT_EQ(doc["header"]["frame_id"].as<std::string>(), "cam");
  const YAML::Binary data = doc["data"].as<YAML::Binary>();
  ASSERT_EQ(data.size(), static_cast<size_t>(kImageBytes));
  // The stand-in's generated pixels, byte for byte.
  for (size_t k = 0; k < data.size(); ++k) {
    const uint8_t want = static_cast<uint8_t>((k >> 2) ^ (k >> 11) ^ (k * 7 >> 13));
    ASSERT_EQ(data.data()[k], want) << "first difference at byte " << k;
  }
}

TEST_F(TrafficTest, RosMessagesArriveAtTheSimulatorWithEqualFields) {
  const size_t from = sim_->process.Lines().size();
  Process pub;
  ASSERT_TRUE(pub.Start({KAVRO_ROS_BIN, "pub", "/ros/cmd", "geometry_msgs/Twist",
                         "{linear: {x: 1.5, y: -2.0, z: 0.25}, angular: {z: 3.0}}", "--rate", "5",
                         "--count", "50", "--wait-timeout", "20"}));
  const int line = sim_->process.WaitForLine("recv topic=/ros/cmd ", 30s, from);
  pub.Kill();
  ASSERT_GE(line, 0) << sim_->process.Output();
  const std::string text = sim_->process.Lines()[line];
  // Six float64 values: 48 bytes in the bridge byte format.
  EXPECT_NE(text.find(" bytes=48 "), std::string::npos) << text;
  EXPECT_NE(text.find("linear: {x: 1.5, y: -2.0, z: 0.25}"), std::string::npos) << text;
  EXPECT_NE(text.find("angular: {x: 0.0, y: 0.0, z: 3.0}"), std::string::npos) << text;
}

TEST_F(TrafficTest, FirstMessageOnTheStreamIsEmpty) {
  const int first = sim_->process.WaitForLine("recv topic=", 10s);
  ASSERT_GE(first, 0) << sim_->process.Output();
  EXPECT_EQ(sim_->process.Lines()[first], "recv topic= bytes=0 hex=");
}

TEST_F(TrafficTest, ServiceCallIsAnsweredAndAFailedCallKeepsTheLink) {
  const RosResult ok =
      RunRos({"call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "20"}, 30s);
  EXPECT_EQ(ok.code, 0) << ok.output;
  EXPECT_NE(ok.output.find("success: true"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("message: done"), std::string::npos) << ok.output;

  const size_t tries = bridge_->Count("Try Connect to ");
  const size_t from = bridge_->Lines().size();
  const RosResult failed =
      RunRos({"call", "/sim/broken", "std_srvs/SetBool", "{data: true}", "--timeout", "3"}, 20s);
  EXPECT_NE(failed.code, 0) << failed.output;
  EXPECT_GE(bridge_->WaitForLine("Connection failed : actuator offline", 10s, from), 0)
      << bridge_->Output();
  EXPECT_GE(sim_->process.WaitForLine("call service=/sim/broken bytes=1 hex=01", 1s), 0);

  // The link stays: no reconnect, and the next call is answered on it.
  const RosResult again =
      RunRos({"call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "30"}, 40s);
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_NE(again.output.find("message: done"), std::string::npos) << again.output;
  EXPECT_EQ(bridge_->Count("Try Connect to "), tries) << bridge_->Output();
}

// The stand-in answers the same full lists on every poll, and streams to a
// topic the bridge has no publisher for: endpoints are created once, the
// unknown topic's messages are dropped with a rate-limited line naming it, and
// nothing else changes.
TEST_F(TrafficTest, IdenticalListsCreateEndpointsOnceAndUnknownTopicsAreDropped) {
  const int poll = sim_->process.WaitForLine("connect #4 ", 20s);
  ASSERT_GE(poll, 0) << sim_->process.Output();
  EXPECT_EQ(bridge_->Count("Create Nodes"), 1u) << bridge_->Output();
  const int first = bridge_->WaitForLine(
      "Message dropped on topic /sim/unknown: no publisher for the topic (1 dropped, 1 in all)",
      1s);
  EXPECT_GE(first, 0) << bridge_->Output();
  // Later losses are summed: fewer lines than messages (5 a second here).
  uint64_t total = 0;
  for (const std::string& line : bridge_->Lines()) {
    const size_t at = line.find("/sim/unknown: no publisher for the topic (");
    if (at == std::string::npos) continue;
    const size_t comma = line.find(", ", at);
    total = std::stoull(line.substr(comma + 2));
  }
  EXPECT_LT(bridge_->Count("/sim/unknown"), total) << bridge_->Output();
  const RosResult r =
      RunRos({"echo", "/sim/chatter", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(r.code, 0) << r.output;
}

// A simulator that answers no service (a sensor-only one) still gets its publishers and
// subscriptions, and its stream reaches ROS 2.
TEST(EmptyListsTest, AnEmptyServiceListStillGetsTheTopics) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("no_services.yaml", R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: x}, count: 0, rate: 5}
)")));
  auto bridge = StartBridge({"--port", std::to_string(sim.port)});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(sim.process.WaitForLine("connect #3 ", 20s), 0) << sim.process.Output();
  // Built once: the same lists every second do not rebuild the node.
  EXPECT_EQ(bridge->Count("Create Nodes"), 1u) << bridge->Output();
  EXPECT_EQ(bridge->Count("[Add Subscriber] topic = /ros/cmd"), 1u) << bridge->Output();
  EXPECT_EQ(bridge->Count("[Add Publisher] topic = /sim/chatter"), 1u) << bridge->Output();
  EXPECT_EQ(bridge->Count("[Add ServiceProvider]"), 0u) << bridge->Output();
  const RosResult r =
      RunRos({"echo", "/sim/chatter", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(bridge->Count("held too long"), 0u) << bridge->Output();
  bridge->Write("\n");
  EXPECT_TRUE(bridge->WaitExit(20s));
}

}  // namespace
}  // namespace kavro_e2e
