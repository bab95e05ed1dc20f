// Service calls through the whole bridge while the simulator is slow or never answers: calls
// run side by side, so one that hangs holds no other, and many callers of a slow service are
// all answered in about the time of one call.
#include <signal.h>
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  services:
    - {name: /sim/mute, type: std_srvs/Trigger}
    - {name: /sim/trigger, type: std_srvs/Trigger}
    - {name: /sim/two_seconds, type: std_srvs/Trigger}
replies:
  - {name: /sim/mute, type: std_srvs/Trigger, value: {success: true, message: never}, delay_ms: 600000}
  - {name: /sim/trigger, type: std_srvs/Trigger, value: {success: true, message: done}}
  - {name: /sim/two_seconds, type: std_srvs/Trigger, value: {success: true, message: slow}, delay_ms: 2000}
)";

class ServicesTest : public SharedRigTest<ServicesTest> {
 protected:
  static void SetUpTestSuite() {
    StartRig(WriteTempFile("services.yaml", kScenario),
             "[Add ServiceProvider] name = /sim/two_seconds");
  }
};

TEST_F(ServicesTest, ACallTheSimulatorNeverAnswersHoldsNoOtherService) {
  const size_t from = sim_->process.Lines().size();
  Process mute;
  ASSERT_TRUE(mute.Start(
      {KAVRO_ROS_BIN, "call", "/sim/mute", "std_srvs/Trigger", "{}", "--timeout", "60"}));
  ASSERT_GE(sim_->process.WaitForLine("call service=/sim/mute", 30s, from), 0)
      << sim_->process.Output();
  const RosResult other =
      RunRos({"call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "10"}, 20s);
  EXPECT_EQ(other.code, 0) << other.output << bridge_->Output();
  EXPECT_NE(other.output.find("message: done"), std::string::npos) << other.output;
  EXPECT_TRUE(mute.Running()) << "the mute call cannot have been answered";
  mute.Kill();
}

// Twenty ROS 2 callers at once of a service the simulator answers after 2 s: one after the
// other they would need 40 s; side by side all are answered within the callers' 15 s.
TEST_F(ServicesTest, TwentyCallersOfASlowServiceAreAllAnswered) {
  std::vector<std::unique_ptr<Process>> callers;
  for (int i = 0; i < 20; ++i) {
    callers.push_back(std::make_unique<Process>());
    ASSERT_TRUE(
        callers.back()->Start({KAVRO_ROS_BIN, "--node", "caller_" + std::to_string(i), "call",
                               "/sim/two_seconds", "std_srvs/Trigger", "{}", "--timeout", "15"}));
  }
  int answered = 0;
  for (auto& caller : callers) {
    int status = 0;
    ASSERT_TRUE(caller->WaitExit(30s, &status)) << caller->Output();
    caller->lines().WaitForEnd(2s);  // the last lines, up to the end of its output
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && caller->Count("message: slow") == 1) {
      ++answered;
    } else {
      ADD_FAILURE() << caller->Output();
    }
  }
  EXPECT_EQ(answered, 20) << bridge_->Output();
  EXPECT_EQ(sim_->process.Count("call service=/sim/two_seconds"), 20u) << sim_->process.Output();
}

}  // namespace
}  // namespace kavro_e2e
