// The ROS side of the bridge against a hostile simulator, with real processes on loopback: a
// reply that is not a response of the service's type is never turned into one, and what the
// bridge publishes for the simulator is not sent back to it on a topic it also subscribes.
#include <signal.h>
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /both/loop, type: std_msgs/String}
  publishers:
    - {topic: /both/loop, type: std_msgs/String}
  services:
    - {name: /sim/garbled, type: std_srvs/Trigger}
    - {name: /sim/trailing, type: std_srvs/Trigger}
    - {name: /sim/good, type: std_srvs/Trigger}
stream:
  - {topic: /both/loop, type: std_msgs/String, value: {data: from the simulator}, count: 0, rate: 10}
replies:
  # success 1, then a string length far past the end of the reply
  - {name: /sim/garbled, bytes_hex: "01 ff ff ff ff"}
  # a whole response (success 1, message "ok"), then one byte more
  - {name: /sim/trailing, bytes_hex: "01 02 00 00 00 6f 6b 00"}
  - {name: /sim/good, type: std_srvs/Trigger, value: {success: true, message: fine}}
)";

class NodeSideTest : public SharedRigTest<NodeSideTest> {
 protected:
  static void SetUpTestSuite() {
    StartRig(WriteTempFile("node_side.yaml", kScenario), "[Add ServiceProvider] name = /sim/good");
  }
};

// The caller of a service whose reply is not a response gets nothing (its call times out), never
// a made-up "success: true"; the bridge says why. A good reply on the same link still answers.
TEST_F(NodeSideTest, ReplyThatIsNotAResponseIsNeverAnswered) {
  struct Case {
    const char* service;
    const char* line;
  };
  const Case cases[] = {
      {"/sim/garbled",
       "Service /sim/garbled: the simulator's reply does not read as a std_srvs/Trigger response"},
      {"/sim/trailing",
       "Service /sim/trailing: the simulator's reply has bytes after the std_srvs/Trigger "
       "response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const size_t from = bridge_->Lines().size();
    const RosResult r =
        RunRos({"call", c.service, "std_srvs/Trigger", "{}", "--timeout", "4"}, 20s);
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("success: true"), std::string::npos) << r.output;
    EXPECT_GE(bridge_->WaitForLine(c.line, 10s, from), 0) << bridge_->Output();
    EXPECT_GE(sim_->process.WaitForLine(std::string("call service=") + c.service, 1s), 0);
  }
  const RosResult good =
      RunRos({"call", "/sim/good", "std_srvs/Trigger", "{}", "--timeout", "20"}, 30s);
  EXPECT_EQ(good.code, 0) << good.output;
  EXPECT_NE(good.output.find("message: fine"), std::string::npos) << good.output;
}

// The simulator both publishes and subscribes /both/loop: its messages reach ROS 2 and ROS 2
// messages reach it, but the bridge's own publications never come back to it.
TEST_F(NodeSideTest, OwnPublicationsDoNotEchoToTheSimulator) {
  const RosResult seen =
      RunRos({"echo", "/both/loop", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  ASSERT_EQ(seen.code, 0) << seen.output;
  ASSERT_NE(seen.output.find("data: from the simulator"), std::string::npos) << seen.output;

  Process pub;
  ASSERT_TRUE(pub.Start({KAVRO_ROS_BIN, "pub", "/both/loop", "std_msgs/String", "{data: from ros}",
                         "--rate", "5", "--count", "50", "--wait-timeout", "20"}));
  const int line = sim_->process.WaitForLine(
      [](const std::string& l) {
        return l.rfind("recv topic=/both/loop ", 0) == 0 && l.find("from ros") != std::string::npos;
      },
      30s);
  pub.Kill();
  ASSERT_GE(line, 0) << sim_->process.Output();
  // By now the bridge has published the simulator's stream for seconds.
  for (const std::string& l : sim_->process.Lines()) {
    if (l.rfind("recv topic=/both/loop ", 0) != 0) continue;
    EXPECT_EQ(l.find("from the simulator"), std::string::npos) << "echoed back: " << l;
  }
}

}  // namespace
}  // namespace kavro_e2e
