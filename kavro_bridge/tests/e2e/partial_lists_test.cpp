// Simulators that name only some kinds of endpoint: the bridge builds what they name and
// carries their traffic, whichever of the three lists are empty.
#include "e2e_util.h"

namespace kavro_e2e {
namespace {

// No services: topics both ways.
const char kWithoutServices[] = R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: no services}, count: 0, rate: 5}
)";

// No subscribers and no publishers: a service alone.
const char kServiceOnly[] = R"(
connect:
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
replies:
  - {name: /sim/trigger, type: std_srvs/Trigger, value: {success: true, message: alone}}
)";

TEST(PartialListsTest, AServiceLessSimulatorsTopicsFlowBothWays) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(WriteTempFile("no_services.yaml", kWithoutServices),
                                    "[Add Publisher] topic = /sim/chatter"));
  const RosResult r =
      RunRos({"echo", "/sim/chatter", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("data: no services"), std::string::npos) << r.output;

  Process pub;
  ASSERT_TRUE(pub.Start({KAVRO_ROS_BIN, "pub", "/ros/cmd", "std_msgs/String", "{data: back}",
                         "--rate", "5", "--count", "50", "--wait-timeout", "20"}));
  const int line = rig.sim.process.WaitForLine("recv topic=/ros/cmd ", 30s);
  pub.Kill();
  ASSERT_GE(line, 0) << rig.sim.process.Output();
  EXPECT_NE(rig.sim.process.Lines()[line].find("data: back"), std::string::npos)
      << rig.sim.process.Lines()[line];
  // Nothing the simulator sent was held until it expired, and the node was built once.
  EXPECT_EQ(rig.bridge->Count("Message from the simulator dropped"), 0u) << rig.bridge->Output();
  EXPECT_EQ(rig.bridge->Count("Create Nodes"), 1u) << rig.bridge->Output();
}

TEST(PartialListsTest, AServiceAloneIsServed) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(WriteTempFile("service_only.yaml", kServiceOnly),
                                    "[Add ServiceProvider] name = /sim/trigger"));
  const RosResult r =
      RunRos({"call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "20"}, 30s);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("message: alone"), std::string::npos) << r.output;
  EXPECT_EQ(rig.bridge->Count("Create Nodes"), 1u) << rig.bridge->Output();
}

}  // namespace
}  // namespace kavro_e2e
