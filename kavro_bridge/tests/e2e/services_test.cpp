// Service calls through the whole bridge while the simulator is slow or never answers: calls
// run side by side, so one that hangs holds no other, and many callers of a slow service are
// all answered in about the time of one call; many callers of the bridge's parameter service at
// once are all answered too.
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

// Starts twenty kavro_ros callers of `service` at once, each bounded to 15 s, and counts those
// that exit answered with a reply containing `answer`; a failure per caller that was not.
int TwentyCallersAnswered(const std::string& service, const std::string& type,
                          const std::string& request, const std::string& answer) {
  std::vector<std::unique_ptr<Process>> callers;
  for (int i = 0; i < 20; ++i) {
    callers.push_back(std::make_unique<Process>());
    if (!callers.back()->Start({KAVRO_ROS_BIN, "--node", "caller_" + std::to_string(i), "call",
                                service, type, request, "--timeout", "15"})) {
      ADD_FAILURE() << "cannot start caller " << i;
      return 0;
    }
  }
  int answered = 0;
  for (auto& caller : callers) {
    int status = 0;
    if (!caller->WaitExit(30s, &status)) {
      ADD_FAILURE() << "a caller did not end: " << caller->Output();
      continue;
    }
    caller->lines().WaitForEnd(2s);  // the last lines, up to the end of its output
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && caller->Count(answer) == 1) {
      ++answered;
    } else {
      ADD_FAILURE() << caller->Output();
    }
  }
  return answered;
}

// Twenty ROS 2 callers at once of a service the simulator answers after 2 s: one after the
// other they would need 40 s; side by side all are answered within the callers' 15 s.
TEST_F(ServicesTest, TwentyCallersOfASlowServiceAreAllAnswered) {
  EXPECT_EQ(TwentyCallersAnswered("/sim/two_seconds", "std_srvs/Trigger", "{}", "message: slow"),
            20)
      << bridge_->Output();
  EXPECT_EQ(sim_->process.Count("call service=/sim/two_seconds"), 20u) << sim_->process.Output();
}

// Twenty callers at once of the bridge's own parameter service, answered at once: the bridge
// has each request before it knows every caller's response reader (on Fast DDS it learns of some
// half a second later), and each reply still reaches its caller.
TEST_F(ServicesTest, TwentyCallersOfTheParameterServiceAreAllAnswered) {
  EXPECT_EQ(
      TwentyCallersAnswered("/kavro_bridge/get_parameters", "rcl_interfaces/srv/GetParameters",
                            "{names: [use_sim_time]}", "bool_value: false"),
      20)
      << bridge_->Output();
}

}  // namespace
}  // namespace kavro_e2e
