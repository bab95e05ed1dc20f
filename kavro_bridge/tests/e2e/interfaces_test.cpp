// The interface packages the platform layer generates, carried through the
// whole bridge: a driving session's standard types (rosgraph_msgs/Clock,
// nav_msgs/Odometry, tf2_msgs/TFMessage) and the user's own packages from an
// interface folder (tests/interfaces: kavro_fixture_msgs, which depends on
// kavro_fixture_units), both ways and as a service, with kavro_ros as the
// ROS 2 peer.
#include <yaml-cpp/yaml.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /ros/odom, type: nav_msgs/msg/Odometry}
    - {topic: /ros/command, type: kavro_fixture_msgs/Command}
  publishers:
    - {topic: /sim/clock, type: rosgraph_msgs/msg/Clock}
    - {topic: /sim/odom, type: nav_msgs/Odometry}
    - {topic: /sim/tf, type: tf2_msgs/msg/TFMessage}
    - {topic: /sim/status, type: kavro_fixture_msgs/msg/Status}
  services:
    - {name: /sim/set_mode, type: kavro_fixture_msgs/srv/SetMode}
stream:
  - {topic: /sim/clock, type: rosgraph_msgs/msg/Clock, value: {clock: {sec: 12, nanosec: 500}},
     count: 0, rate: 10}
  - topic: /sim/odom
    type: nav_msgs/Odometry
    value: {header: {frame_id: odom}, child_frame_id: base_link,
            pose: {pose: {position: {x: 1.5}, orientation: {w: 1.0}}},
            twist: {twist: {linear: {x: 2.5}, angular: {z: -0.5}}}}
    count: 0
    rate: 10
  - topic: /sim/tf
    type: tf2_msgs/msg/TFMessage
    value:
      transforms:
        - {header: {frame_id: map}, child_frame_id: odom,
           transform: {translation: {x: 3.0}, rotation: {w: 1.0}}}
        - {header: {frame_id: odom}, child_frame_id: base_link,
           transform: {translation: {y: -1.25}, rotation: {z: 1.0}}}
    count: 0
    rate: 10
  - topic: /sim/status
    type: kavro_fixture_msgs/msg/Status
    value: {header: {frame_id: car}, pose: {position: {y: -4.0}},
            readings: [{value: 0.5, unit: V}, {value: 20.0, unit: C}],
            limits: [{value: 1.0}, {value: 2.0, unit: km}]}
    count: 0
    rate: 10
replies:
  - {name: /sim/set_mode, type: kavro_fixture_msgs/srv/SetMode,
     value: {accepted: true, applied_at: {value: 7.0, unit: s}}}
)";

// Passing the class itself as the template argument gives this suite its own static rig, apart
// from that of other suites.
class InterfacesTest : public SharedRigTest<InterfacesTest> {
 protected:
  static void SetUpTestSuite() {
    // The ready line names the last endpoint listed under connect. If the start fails before there
    // is a bridge, bridge_ stays null and SetUp fails each test instead of letting it dereference
    // the pointer.
    StartRig(WriteTempFile("interfaces.yaml", kScenario),
             "[Add ServiceProvider] name = /sim/set_mode");
  }

  // One message from `topic` through kavro_ros echo, as YAML.
  static YAML::Node EchoOnce(const std::string& topic, const std::string& type) {
    // The echo's own limit of 20 s lies below the 30 s for the whole run, so a missing message
    // normally ends as an exit code with output.
    const RosResult r = RunRos({"echo", topic, type, "--count", "1", "--timeout", "20"}, 30s);
    EXPECT_EQ(r.code, 0) << r.output;
    // ASSERT cannot be used in a function that returns a value, so a failure hands back a null
    // node. Callers must check IsMap() before they index it.
    if (r.code != 0) return YAML::Node();
    // Keeps the text before the first "---" separator; without one, find gives npos and the whole
    // output is parsed.
    return YAML::Load(r.output.substr(0, r.output.find("\n---")));
  }
};

TEST_F(InterfacesTest, EveryTypeResolves) {
  EXPECT_EQ(bridge_->Count("cannot resolve"), 0u) << bridge_->Output();
  for (const char* line :
       {"[Add Subscriber] topic = /ros/odom, type = nav_msgs/msg/Odometry",
        "[Add Subscriber] topic = /ros/command, type = kavro_fixture_msgs/Command",
        "[Add Publisher] topic = /sim/clock, type = rosgraph_msgs/msg/Clock",
        "[Add Publisher] topic = /sim/tf, type = tf2_msgs/msg/TFMessage",
        "[Add Publisher] topic = /sim/status, type = kavro_fixture_msgs/msg/Status"}) {
    // Compares the whole line, so the type must appear exactly as the scenario spells it, with or
    // without "/msg/".
    EXPECT_GE(bridge_->WaitForLine([&](const std::string& l) { return l == line; }, 1s), 0)
        << line << "\n"
        << bridge_->Output();
  }
}

TEST_F(InterfacesTest, StandardTypesArriveOnRosWithTheirFields) {
  const YAML::Node clock = EchoOnce("/sim/clock", "rosgraph_msgs/msg/Clock");
  ASSERT_TRUE(clock.IsMap());
  EXPECT_EQ(clock["clock"]["sec"].as<int>(), 12);
  EXPECT_EQ(clock["clock"]["nanosec"].as<unsigned>(), 500u);

  const YAML::Node odom = EchoOnce("/sim/odom", "nav_msgs/Odometry");
  ASSERT_TRUE(odom.IsMap());
  EXPECT_EQ(odom["header"]["frame_id"].as<std::string>(), "odom");
  EXPECT_EQ(odom["child_frame_id"].as<std::string>(), "base_link");
  // Exact comparison of doubles works here because 1.5, like the other fractions used, has an
  // exact binary form.
  EXPECT_EQ(odom["pose"]["pose"]["position"]["x"].as<double>(), 1.5);
  EXPECT_EQ(odom["twist"]["twist"]["angular"]["z"].as<double>(), -0.5);
  // The scenario gives no covariance, yet the fixed-size array must arrive with its full 6 x 6 =
  // 36 elements.
  EXPECT_EQ(odom["pose"]["covariance"].size(), 36u);

  const YAML::Node tf = EchoOnce("/sim/tf", "tf2_msgs/msg/TFMessage");
  ASSERT_TRUE(tf.IsMap());
  ASSERT_EQ(tf["transforms"].size(), 2u);
  EXPECT_EQ(tf["transforms"][0]["child_frame_id"].as<std::string>(), "odom");
  EXPECT_EQ(tf["transforms"][0]["transform"]["translation"]["x"].as<double>(), 3.0);
  EXPECT_EQ(tf["transforms"][1]["header"]["frame_id"].as<std::string>(), "odom");
  EXPECT_EQ(tf["transforms"][1]["transform"]["translation"]["y"].as<double>(), -1.25);
  EXPECT_EQ(tf["transforms"][1]["transform"]["rotation"]["z"].as<double>(), 1.0);
}

TEST_F(InterfacesTest, OwnPackageTypesArriveOnRosWithTheirFields) {
  const YAML::Node status = EchoOnce("/sim/status", "kavro_fixture_msgs/msg/Status");
  ASSERT_TRUE(status.IsMap());
  EXPECT_EQ(status["header"]["frame_id"].as<std::string>(), "car");
  EXPECT_EQ(status["mode"].as<int>(), 2);  // the definition's default
  EXPECT_EQ(status["pose"]["position"]["y"].as<double>(), -4.0);
  ASSERT_EQ(status["readings"].size(), 2u);
  EXPECT_EQ(status["readings"][1]["value"].as<double>(), 20.0);
  EXPECT_EQ(status["readings"][1]["unit"].as<std::string>(), "C");
  ASSERT_EQ(status["limits"].size(), 2u);
  // The first limit sets only its value and the second also sets "km": defaults must be filled in
  // per element, also for a type nested from another package.
  EXPECT_EQ(status["limits"][0]["unit"].as<std::string>(), "m");  // kavro_fixture_units' default
  EXPECT_EQ(status["limits"][1]["unit"].as<std::string>(), "km");
}

TEST_F(InterfacesTest, RosMessagesOfBothKindsArriveAtTheSimulator) {
  struct Case {
    const char* topic;
    const char* type;
    const char* value;
    std::vector<std::string> expected;  // pieces of the stand-in's line
  };
  // The bridge subscribes /ros/command as kavro_fixture_msgs/Command while the publisher says
  // kavro_fixture_msgs/msg/Command; both spellings must name the same type.
  const Case cases[] = {
      {"/ros/odom",
       "nav_msgs/msg/Odometry",
       "{header: {frame_id: odom}, child_frame_id: base, pose: {pose: {position: {x: 4.5}}}}",
       {"child_frame_id: base", "position: {x: 4.5, y: 0.0, z: 0.0}"}},
      {"/ros/command",
       "kavro_fixture_msgs/msg/Command",
       "{name: dock, gains: [0.5, 2.0]}",
       {"name: dock", "gains: [0.5, 2.0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    // Taken before the publisher starts, so that only lines printed from here on can match.
    const size_t from = sim_->process.Lines().size();
    Process pub;
    ASSERT_TRUE(pub.Start({KAVRO_ROS_BIN, "pub", c.topic, c.type, c.value, "--rate", "5", "--count",
                           "50", "--wait-timeout", "20"}));
    // The space after the topic keeps a longer topic name with the same beginning from matching.
    const int line =
        sim_->process.WaitForLine(std::string("recv topic=") + c.topic + " ", 30s, from);
    // One received message is enough; left alone, 50 messages at 5 per second would take about 10
    // s.
    pub.Kill();
    ASSERT_GE(line, 0) << sim_->process.Output();
    const std::string text = sim_->process.Lines()[line];
    // Fields the publisher leaves out must show up as zeros: only x is set to 4.5, but y: 0.0 and
    // z: 0.0 are expected too.
    for (const auto& piece : c.expected) EXPECT_NE(text.find(piece), std::string::npos) << text;
  }
}

TEST_F(InterfacesTest, OwnPackageServiceIsAnswered) {
  const RosResult r = RunRos(
      {"call", "/sim/set_mode", "kavro_fixture_msgs/srv/SetMode", "{mode: 2}", "--timeout", "20"},
      30s);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("accepted: true"), std::string::npos) << r.output;
  // Matches both "7" and "7.0", so the check does not depend on how the float is printed.
  EXPECT_NE(r.output.find("value: 7"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("unit: s"), std::string::npos) << r.output;
  EXPECT_GE(sim_->process.WaitForLine("call service=/sim/set_mode ", 1s), 0)
      << sim_->process.Output();
}

}  // namespace
}  // namespace kavro_e2e
