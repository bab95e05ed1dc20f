// The link survives the simulator: killed while traffic flows and restarted,
// after a failed poll or within one poll period, and down at start. Each time
// the bridge builds a new link and endpoints, and traffic resumes both ways.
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
    - {name: /sim/trigger, type: std_srvs/Trigger}
    - {name: /sim/slow, type: std_srvs/Trigger}
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: tick}, count: 0, rate: 10}
replies:
  - {name: /sim/trigger, type: std_srvs/Trigger, value: {success: true, message: done}}
  - {name: /sim/slow, type: std_srvs/Trigger, value: {success: true, message: late}, delay_ms: 60000}
)";

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { scenario_ = WriteTempFile("reconnect.yaml", kScenario); }

  // Traffic both ways on the current link.
  void ExpectTrafficBothWays(Sim& sim) { kavro_e2e::ExpectTrafficBothWays(sim, *bridge_, "tick"); }

  // The first thing every stream of `sim` received is the empty message.
  static void ExpectEmptyFirstMessages(Sim& sim) {
    const auto lines = sim.process.Lines();
    int streams = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("stream open #", 0) != 0) continue;
      ++streams;
      const std::string id = lines[i].substr(std::string("stream open ").size());
      // The next record of this stream: stand-in lines of one stream are in order.
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (lines[j].rfind("recv topic=", 0) == 0) {
          EXPECT_EQ(lines[j], "recv topic= bytes=0 hex=") << sim.process.Output();
          break;
        }
        if (lines[j].rfind("stream closed " + id, 0) == 0) break;
      }
    }
    EXPECT_GE(streams, 1) << sim.process.Output();
  }

  // The stand-ins end with the test body; the bridge then ends in order without one.
  void TearDown() override {
    rig_.sim.process.Kill();
    rig_.End();
  }

  std::string scenario_;
  Rig rig_;  // the bridge; its stand-in is the first a test starts
  std::unique_ptr<Process>& bridge_ = rig_.bridge;
};

TEST_F(ReconnectTest, SimulatorUpAfterTheBridge) {
  const int port = FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(rig_.StartBridge(port));
  const int failed = bridge_->WaitForLine("Connection failed : ", 15s);
  ASSERT_GE(failed, 0) << bridge_->Output();
  Sim sim;
  ASSERT_TRUE(sim.Start(scenario_, port)) << sim.process.Output();
  ASSERT_GE(bridge_->WaitForLine("Create Nodes", 20s, failed), 0) << bridge_->Output();
  ExpectTrafficBothWays(sim);
  ExpectEmptyFirstMessages(sim);
}

TEST_F(ReconnectTest, SimulatorKilledAndRestartedAfterAFailedPoll) {
  ASSERT_NO_FATAL_FAILURE(rig_.Start(scenario_, "Create Nodes", 20s));
  Sim& first = rig_.sim;
  const int port = first.port;
  ExpectTrafficBothWays(first);

  const size_t from = bridge_->Lines().size();
  first.process.Kill();
  const int failed = bridge_->WaitForLine("Connection failed : ", 15s, from);
  ASSERT_GE(failed, 0) << bridge_->Output();

  Sim second;
  ASSERT_TRUE(second.Start(scenario_, port)) << second.process.Output();
  ASSERT_GE(bridge_->WaitForLine("Create Nodes", 20s, failed), 0) << bridge_->Output();
  ExpectTrafficBothWays(second);
  ExpectEmptyFirstMessages(second);
}

// Restarted within one poll period, the simulator is back before any poll
// fails: the dead stream alone must make the bridge build a new link.
TEST_F(ReconnectTest, SimulatorRestartedWithinOnePollPeriod) {
  ASSERT_NO_FATAL_FAILURE(rig_.Start(scenario_, "Create Nodes", 20s));
  Sim& first = rig_.sim;
  const int port = first.port;
  ExpectTrafficBothWays(first);

  // Right after a poll, so the restart falls inside the pause that follows it.
  const int polls = static_cast<int>(first.process.Count("connect #"));
  ASSERT_GE(first.process.WaitForLine("connect #" + std::to_string(polls + 1) + " ", 10s), 0);
  const size_t from = bridge_->Lines().size();
  first.process.Kill();
  Sim second;
  ASSERT_TRUE(second.Start(scenario_, port)) << second.process.Output();

  ASSERT_GE(bridge_->WaitForLine("Create Nodes", 20s, from), 0) << bridge_->Output();
  ASSERT_GE(second.process.WaitForLine("stream open #1", 10s), 0) << second.process.Output();
  ExpectTrafficBothWays(second);
  ExpectEmptyFirstMessages(second);
}

// A ServiceCall has no deadline of its own; one under way when the bridge
// stops is cancelled, so the bridge ends long before the simulator answers.
TEST_F(ReconnectTest, ServiceCallUnderWayIsCancelledOnStop) {
  ASSERT_NO_FATAL_FAILURE(rig_.Start(scenario_, "Create Nodes", 20s));
  Sim& sim = rig_.sim;
  Process call;
  ASSERT_TRUE(call.Start(
      {KAVRO_ROS_BIN, "call", "/sim/slow", "std_srvs/Trigger", "{}", "--timeout", "90"}));
  ASSERT_GE(sim.process.WaitForLine("call service=/sim/slow", 30s), 0) << sim.process.Output();

  bridge_->Write("\n");
  int status = 0;
  // The stand-in would answer after 60 s; the bridge must not wait for it.
  ASSERT_TRUE(bridge_->WaitExit(15s, &status)) << bridge_->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge_->Output();
  EXPECT_GE(sim.process.WaitForLine("call cancelled service=/sim/slow", 10s), 0)
      << sim.process.Output();
  bridge_.reset();
}

// A simulator that hangs (stopped) fails the poll by its deadline; the link is
// dropped and the ServiceCall under way on it is cancelled rather than waited
// for. Resumed, the simulator gets a new link, and the call's pump is free.
TEST_F(ReconnectTest, ServiceCallUnderWayEndsWhenTheLinkDrops) {
  ASSERT_NO_FATAL_FAILURE(rig_.Start(scenario_, "Create Nodes", 20s));
  Sim& sim = rig_.sim;
  Process call;
  ASSERT_TRUE(call.Start(
      {KAVRO_ROS_BIN, "call", "/sim/slow", "std_srvs/Trigger", "{}", "--timeout", "90"}));
  ASSERT_GE(sim.process.WaitForLine("call service=/sim/slow", 30s), 0) << sim.process.Output();

  const size_t from = bridge_->Lines().size();
  sim.process.Signal(SIGSTOP);
  const int failed = bridge_->WaitForLine("Connection failed : ", 20s, from);
  ASSERT_GE(failed, 0) << bridge_->Output();
  // The supervisor could only get here past the pumps' join: the call was cancelled.
  const int retry = bridge_->WaitForLine("Try Connect to ", 20s, failed);
  sim.process.Signal(SIGCONT);
  ASSERT_GE(retry, 0) << bridge_->Output();
  ASSERT_GE(bridge_->WaitForLine("Create Nodes", 30s, retry), 0) << bridge_->Output();
  ExpectTrafficBothWays(sim);
  const RosResult trigger =
      RunRos({"call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "30"}, 40s);
  EXPECT_EQ(trigger.code, 0) << trigger.output;
  call.Kill();
}

// The bridge takes messages up to 64 MiB from the simulator: a 5 MiB message (over gRPC's
// default of 4 MiB) arrives, and a message over 64 MiB fails the read, which ends that stream
// with a line giving gRPC's reason, and the bridge builds a new link.
TEST_F(ReconnectTest, AStreamMessageOverTheReceiveLimitEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(rig_.Start(WriteTempFile("oversize.yaml", R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
stream:
  - {topic: /sim/chatter, fill_bytes: 5242880, delay_ms: 2500}
  - {topic: /sim/chatter, fill_bytes: 67108865, delay_ms: 3500}
)"),
                                     "Create Nodes", 20s));
  Sim& sim = rig_.sim;
  const int created = rig_.ready_at;
  const int ended = bridge_->WaitForLine(
      [](const std::string& l) {
        return l.rfind("Stream from the simulator ended: ", 0) == 0 &&
               l.find("; reconnecting") != std::string::npos;
      },
      20s, created);
  ASSERT_GE(ended, 0) << bridge_->Output();
  // gRPC's reason names the sizes: the 64 MiB + 1 message failed, so the 5 MiB one before it
  // on the same stream passed.
  const std::string line = bridge_->Lines()[ended];
  EXPECT_NE(line.find("(671088"), std::string::npos) << line;
  EXPECT_NE(line.find("vs. 67108864)"), std::string::npos) << line;
  ASSERT_GE(bridge_->WaitForLine("Try Connect to ", 10s, ended), 0) << bridge_->Output();
  EXPECT_GE(sim.process.WaitForLine("stream open #2", 10s), 0) << sim.process.Output();
}

}  // namespace
}  // namespace kavro_e2e
