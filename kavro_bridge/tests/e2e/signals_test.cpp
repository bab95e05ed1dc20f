// SIGINT and SIGTERM end the bridge the way Enter does: an orderly teardown and status 0, fast,
// whatever the link is doing at the time.
#include <signal.h>
#include <sys/wait.h>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  services: [{name: /sim/slow, type: std_srvs/Trigger}]
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: tick}, count: 0, rate: 20}
replies:
  - {name: /sim/slow, type: std_srvs/Trigger, value: {success: true, message: late}, delay_ms: 60000}
)";

struct Case {
  const char* name;
  int signal;
  const char* line;   // the bridge's line naming the signal
  bool simulator_up;  // linked, traffic flowing and a service call under way; else retrying
};

TEST(SignalsTest, SigintAndSigtermEndTheRunInOrderWithinTwoSeconds) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("signals.yaml", kScenario))) << sim.process.Output();
  const std::vector<Case> cases = {
      {"SIGTERM, simulator down", SIGTERM, "Stopping on SIGTERM", false},
      {"SIGINT, simulator down", SIGINT, "Stopping on SIGINT", false},
      {"SIGTERM, linked with a call under way", SIGTERM, "Stopping on SIGTERM", true},
      {"SIGINT, linked with a call under way", SIGINT, "Stopping on SIGINT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.simulator_up ? sim.port : FreeLoopbackPort();
    auto bridge = StartBridge({"--port", std::to_string(port)});
    ASSERT_NE(bridge, nullptr);
    Process call;
    if (c.simulator_up) {
      ASSERT_GE(bridge->WaitForLine("Create Nodes", 20s), 0) << bridge->Output();
      const size_t from = sim.process.Lines().size();
      ASSERT_TRUE(call.Start(
          {KAVRO_ROS_BIN, "call", "/sim/slow", "std_srvs/Trigger", "{}", "--timeout", "90"}));
      ASSERT_GE(sim.process.WaitForLine("call service=/sim/slow", 30s, from), 0)
          << sim.process.Output();
    } else {
      // Inside the pause after a failed attempt.
      ASSERT_GE(bridge->WaitForLine("Connection failed : ", 15s), 0) << bridge->Output();
    }
    bridge->Signal(c.signal);
    int status = 0;
    ASSERT_TRUE(bridge->WaitExit(2s, &status)) << "still running 2 s after the signal\n"
                                               << bridge->Output();
    ASSERT_TRUE(WIFEXITED(status)) << bridge->Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << bridge->Output();
    EXPECT_GE(bridge->WaitForLine([&](const std::string& l) { return l == c.line; }, 1s), 0)
        << bridge->Output();
    call.Kill();
  }
}

}  // namespace
}  // namespace kavro_e2e
