// byte members between the bridge and real ROS 2 programs of an installation: std_msgs/Byte and
// ByteMultiArray written by the stand-in reach `ros2 topic echo`, and one published by
// `ros2 topic pub` reaches the stand-in. All on the loopback Cyclone DDS configuration.
#include <yaml-cpp/yaml.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /ros/byte, type: std_msgs/Byte}
    - {topic: /ros/bytes, type: std_msgs/ByteMultiArray}
  publishers:
    - {topic: /sim/byte, type: std_msgs/Byte}
    - {topic: /sim/bytes, type: std_msgs/ByteMultiArray}
stream:
  - {topic: /sim/byte, type: std_msgs/Byte, value: {data: 165}, count: 0, rate: 5}
  - topic: /sim/bytes
    type: std_msgs/ByteMultiArray
    value: {layout: {dim: [{label: row, size: 4, stride: 4}], data_offset: 1}, data: [0, 128, 255, 7]}
    count: 0
    rate: 5
)";

// The YAML document `ros2 topic echo --once` prints (up to its '---').
YAML::Node EchoDocument(const std::string& output) {
  return YAML::Load(output.substr(0, output.find("\n---")));
}

// Humble's echo prints a byte as the one character of that code (U+0000..U+00FF), which the YAML
// parser hands back in UTF-8; -1 for anything else.
int ByteOf(const YAML::Node& node) {
  const std::string text = node.as<std::string>("");
  const auto* c = reinterpret_cast<const unsigned char*>(text.data());
  if (text.size() == 1 && c[0] < 0x80) return c[0];
  if (text.size() == 2 && (c[0] == 0xc2 || c[0] == 0xc3) && (c[1] & 0xc0) == 0x80) {
    return ((c[0] & 0x1f) << 6) | (c[1] & 0x3f);
  }
  return -1;
}

class Ros2KindsTest : public SharedRigTest<Ros2KindsTest> {
 protected:
  static void SetUpTestSuite() {
    StartRig(WriteTempFile("ros2_kinds.yaml", kScenario), "[Add Publisher] topic = /sim/bytes");
  }
  // Nothing dropped on the way: a message the bridge could not carry would show here (messages
  // no one subscribed to yet are counted, not carried).
  void TearDown() override {
    EXPECT_EQ(bridge_->Count("dropped") - bridge_->Count("Message from the simulator not decoded"),
              0u)
        << bridge_->Output();
    EXPECT_EQ(bridge_->Count("cannot be encoded"), 0u) << bridge_->Output();
  }
};

TEST_F(Ros2KindsTest, SimulatorBytesReachTopicEcho) {
  const RosResult one = RunToEnd(
      Real({"ros2", "topic", "echo", "--once", "--no-daemon", "/sim/byte", "std_msgs/msg/Byte"}),
      40s);
  ASSERT_EQ(one.code, 0) << one.output;
  EXPECT_EQ(ByteOf(EchoDocument(one.output)["data"]), 165) << one.output;

  const RosResult many = RunToEnd(Real({"ros2", "topic", "echo", "--once", "--no-daemon",
                                        "/sim/bytes", "std_msgs/msg/ByteMultiArray"}),
                                  40s);
  ASSERT_EQ(many.code, 0) << many.output;
  const YAML::Node m = EchoDocument(many.output);
  ASSERT_TRUE(m.IsMap()) << many.output;
  const YAML::Node dim = m["layout"]["dim"];
  ASSERT_TRUE(dim.IsSequence() && dim.size() == 1) << many.output;
  EXPECT_EQ(dim[0]["label"].as<std::string>(""), "row");
  EXPECT_EQ(dim[0]["size"].as<int>(-1), 4);
  EXPECT_EQ(dim[0]["stride"].as<int>(-1), 4);
  EXPECT_EQ(m["layout"]["data_offset"].as<int>(-1), 1);
  std::vector<int> data;
  for (const YAML::Node& value : m["data"]) data.push_back(ByteOf(value));
  EXPECT_EQ(data, (std::vector<int>{0, 128, 255, 7})) << many.output;
}

// ros2 topic pub takes bytes as YAML binary scalars; the stand-in logs what arrived.
TEST_F(Ros2KindsTest, TopicPubBytesReachTheSimulator) {
  struct Row {
    const char* topic;
    const char* type;
    const char* yaml;
    const char* received;  // the stand-in's yaml= text
  } rows[] = {
      {"/ros/byte", "std_msgs/msg/Byte", "{data: !!binary 8A==}", "yaml={data: 240}"},
      {"/ros/bytes", "std_msgs/msg/ByteMultiArray",
       "{data: [!!binary AQ==, !!binary gA==, !!binary /w==]}", "data: [1, 128, 255]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.topic);
    Process pub;
    ASSERT_TRUE(pub.Start(
        Real({"ros2", "topic", "pub", "-r", "5", "-t", "100", row.topic, row.type, row.yaml})));
    const std::string prefix = std::string("recv topic=") + row.topic + " ";
    const int at = sim_->process.WaitForLine(
        [&](const std::string& l) {
          return l.rfind(prefix, 0) == 0 && l.find(row.received) != std::string::npos;
        },
        40s);
    EXPECT_GE(at, 0) << sim_->process.Output() << pub.Output();
    pub.Signal(SIGINT);
    if (!pub.WaitExit(10s)) pub.Kill();
  }
}

}  // namespace
}  // namespace kavro_e2e
