// The bridge's QoS against the ros2 command line of a real installation, in either build: a
// best-effort `ros2 topic pub` reaches the simulator, /tf_static is latched for a late
// transient-local `ros2 topic echo` and shows tf2's profile in `ros2 topic info -v`, and a
// subscriber the bridge cannot serve is a console line naming the topic and the policy.
#include <sys/wait.h>

#include <memory>
#include <thread>

#include "e2e_util.h"
#include "ros2_programs.h"

namespace kavro_e2e {
namespace {

const char kScenario[] = R"(
connect:
  subscribers:
    - {topic: /qos/sensor, type: std_msgs/String}
  publishers:
    - {topic: /tf_static, type: std_msgs/String}
    - {topic: /qos/plain, type: std_msgs/String}
  services:
    - {name: /qos/unused, type: std_srvs/Trigger}
stream:
  - {topic: /tf_static, type: std_msgs/String, value: {data: static frames}, count: 1}
  - {topic: /qos/plain, type: std_msgs/String, value: {data: plain}, count: 0, rate: 2}
)";

class Ros2QosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim();
    ASSERT_TRUE(sim_->Start(WriteTempFile("ros2_qos.yaml", kScenario))) << sim_->process.Output();
    bridge_ = StartBridge({"--port", std::to_string(sim_->port)}).release();
    ASSERT_NE(bridge_, nullptr);
    ASSERT_GE(bridge_->WaitForLine("[Add ServiceProvider] name = /qos/unused", 30s), 0)
        << bridge_->Output();
  }
  static void TearDownTestSuite() {
    if (bridge_) {
      bridge_->Write("\n");
      if (!bridge_->WaitExit(20s)) bridge_->Kill();
    }
    delete bridge_;
    if (sim_) sim_->process.Signal(SIGTERM);
    delete sim_;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_NE(bridge_, nullptr);
    ASSERT_TRUE(bridge_->Running()) << bridge_->Output();
  }

  static Sim* sim_;
  static Process* bridge_;
};

Sim* Ros2QosTest::sim_ = nullptr;
Process* Ros2QosTest::bridge_ = nullptr;

TEST_F(Ros2QosTest, BestEffortTopicPubReachesTheSimulator) {
  Process pub;
  ASSERT_TRUE(pub.Start(
      Real({"ros2", "topic", "pub", "-r", "5", "-t", "100", "--qos-reliability", "best_effort",
            "/qos/sensor", "std_msgs/msg/String", "{data: best effort scan}"})));
  EXPECT_GE(sim_->process.WaitForLine(
                [](const std::string& l) {
                  return l.rfind("recv topic=/qos/sensor ", 0) == 0 &&
                         l.find("best effort scan") != std::string::npos;
                },
                30s),
            0)
      << sim_->process.Output() << pub.Output() << bridge_->Output();
  EXPECT_GE(bridge_->WaitForLine("Subscription /qos/sensor: QoS now best effort", 1s), 0)
      << bridge_->Output();
  pub.Signal(SIGINT);
  if (!pub.WaitExit(10s)) pub.Kill();
}

// The one /tf_static message went out when the bridge started; a transient-local echo that
// joins now still gets it, as from tf2's static broadcaster.
TEST_F(Ros2QosTest, TfStaticIsLatchedWithTf2sProfile) {
  const RosResult echoed = RunToEnd(
      Real({"ros2", "topic", "echo", "--once", "--no-daemon", "--qos-durability", "transient_local",
            "--qos-reliability", "reliable", "/tf_static", "std_msgs/msg/String"}),
      40s);
  EXPECT_EQ(echoed.code, 0) << echoed.output;
  EXPECT_NE(echoed.output.find("data: static frames"), std::string::npos) << echoed.output;

  const RosResult info = RunUntil(
      Real({"ros2", "topic", "info", "-v", "--no-daemon", "/tf_static"}),
      [](const std::string& out) {
        return out.find("Node name: kavro_bridge") != std::string::npos;
      },
      30s);
  EXPECT_EQ(info.code, 0) << info.output;
  const size_t bridge = info.output.find("Node name: kavro_bridge");
  ASSERT_NE(bridge, std::string::npos) << info.output;
  const std::string endpoint = info.output.substr(bridge);
  // Fast DDS's discovery data carries no history (a writer-local policy): Humble's
  // rmw_fastrtps shows every remote endpoint's as UNKNOWN. There the depth is checked in the
  // bridge's own line.
  const char* history =
      PeersOnFastDds() ? "History (Depth): UNKNOWN" : "History (Depth): KEEP_LAST (1)";
  for (const char* policy : {"Reliability: RELIABLE", history, "Durability: TRANSIENT_LOCAL"}) {
    EXPECT_NE(endpoint.find(policy), std::string::npos) << policy << "\n" << info.output;
  }
  EXPECT_GE(
      bridge_->WaitForLine("Publisher /tf_static: QoS reliable, transient local, keep last 1", 1s),
      0)
      << bridge_->Output();
}

TEST_F(Ros2QosTest, LatchedSubscriberOnAVolatileTopicIsAMismatchLine) {
  Process echo;
  ASSERT_TRUE(echo.Start(
      Real({"ros2", "topic", "echo", "--no-daemon", "--qos-durability", "transient_local",
            "--qos-reliability", "reliable", "/qos/plain", "std_msgs/msg/String"})));
  EXPECT_GE(bridge_->WaitForLine(
                [](const std::string& l) {
                  return l.rfind("QoS mismatch on /qos/plain: the subscription of /", 0) == 0 &&
                         l.find("(durability: requested transient local, offered volatile)") !=
                             std::string::npos;
                },
                30s),
            0)
      << bridge_->Output();
  echo.Signal(SIGINT);
  if (!echo.WaitExit(10s)) echo.Kill();
}

const char kOverrideScenario[] = R"(
connect:
  subscribers:
    - {topic: /qos/unused_in, type: std_msgs/String}
  publishers:
    - {topic: /qos/late, type: std_msgs/String}
  services:
    - {name: /qos/unused, type: std_srvs/Trigger}
stream:
  - {topic: /qos/late, type: std_msgs/String, value: {data: before you joined}, count: 1}
)";

// `-p qos_overrides./qos/late.publisher.durability:=transient_local`: the one message the
// bridge published before anyone subscribed reaches a transient-local echo that joins later,
// and `ros2 topic info -v` shows the override.
TEST(Ros2QosOverrideTest, DurabilityOverrideServesALateSubscriber) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("ros2_qos_override.yaml", kOverrideScenario)))
      << sim.process.Output();
  std::unique_ptr<Process> bridge =
      StartBridge({"--port", std::to_string(sim.port), "--ros-args", "-p",
                   "qos_overrides./qos/late.publisher.durability:=transient_local"});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(
      bridge->WaitForLine("Publisher /qos/late: QoS reliable, transient local, keep last 10", 30s),
      0)
      << bridge->Output();
  // Sent once, as the stream opens; published within the first-message wait (1 s).
  ASSERT_GE(sim.process.WaitForLine("stream open", 30s), 0) << sim.process.Output();
  std::this_thread::sleep_for(2s);

  const RosResult echoed = RunToEnd(
      Real({"ros2", "topic", "echo", "--once", "--no-daemon", "--qos-durability", "transient_local",
            "--qos-reliability", "reliable", "/qos/late", "std_msgs/msg/String"}),
      40s);
  EXPECT_EQ(echoed.code, 0) << echoed.output << bridge->Output();
  EXPECT_NE(echoed.output.find("data: before you joined"), std::string::npos) << echoed.output;

  const RosResult info = RunUntil(
      Real({"ros2", "topic", "info", "-v", "--no-daemon", "/qos/late"}),
      [](const std::string& out) {
        return out.find("Node name: kavro_bridge") != std::string::npos;
      },
      30s);
  EXPECT_EQ(info.code, 0) << info.output;
  const size_t at = info.output.find("Node name: kavro_bridge");
  ASSERT_NE(at, std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Durability: TRANSIENT_LOCAL", at), std::string::npos) << info.output;
  EndBridge(*bridge);
}

}  // namespace
}  // namespace kavro_e2e
