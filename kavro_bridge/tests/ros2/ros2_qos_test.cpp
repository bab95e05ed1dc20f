// The bridge's QoS against the ros2 command line of a real installation, in either build: a
// best-effort `ros2 topic pub` reaches the simulator, /tf_static is latched for a late
// transient-local `ros2 topic echo` and shows tf2's profile in `ros2 topic info -v`, and a
// subscriber the bridge cannot serve is a console line naming the topic and the policy.
#include <sys/wait.h>

#include <memory>
#include <sstream>

#include "e2e_util.h"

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

class Ros2QosTest : public SharedRigTest<Ros2QosTest> {
 protected:
  static void SetUpTestSuite() {
    StartRig(WriteTempFile("ros2_qos.yaml", kScenario), "[Add ServiceProvider] name = /qos/unused");
  }
};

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
      kavro_test::PeersOnFastDds() ? "History (Depth): UNKNOWN" : "History (Depth): KEEP_LAST (1)";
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
// bridge has published reaches a transient-local echo that joins after it, and `ros2 topic info
// -v` shows the override.
TEST(Ros2QosOverrideTest, DurabilityOverrideServesALateSubscriber) {
  Sim sim;
  ASSERT_TRUE(sim.Start(WriteTempFile("ros2_qos_override.yaml", kOverrideScenario)))
      << sim.process.Output();
  // A volatile subscriber there from the start: the message it gets tells that the bridge has
  // published (the one message is sent once, as the stream opens).
  Process early;
  ASSERT_TRUE(early.Start(
      Real({"ros2", "topic", "echo", "--once", "--no-daemon", "--qos-durability", "volatile",
            "--qos-reliability", "reliable", "/qos/late", "std_msgs/msg/String"})));
  const RosResult subscribed = RunUntil(
      Real({"ros2", "topic", "info", "--no-daemon", "/qos/late"}),
      [](const std::string& out) { return HasLine(out, "Subscription count: 1"); }, 40s);
  ASSERT_TRUE(HasLine(subscribed.output, "Subscription count: 1")) << subscribed.output;
  std::unique_ptr<Process> bridge =
      StartBridge({"--port", std::to_string(sim.port), "--ros-args", "-p",
                   "qos_overrides./qos/late.publisher.durability:=transient_local"});
  ASSERT_NE(bridge, nullptr);
  ASSERT_GE(
      bridge->WaitForLine("Publisher /qos/late: QoS reliable, transient local, keep last 10", 30s),
      0)
      << bridge->Output();
  ASSERT_GE(early.WaitForLine("data: before you joined", 30s), 0)
      << early.Output() << bridge->Output();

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

const char kCommandScenario[] = R"(
connect:
  subscribers:
    - {topic: /cmd, type: std_msgs/String}
  publishers:
    - {topic: /status, type: std_msgs/String}
  services:
    - {name: /unused, type: std_srvs/Trigger}
)";

// The commands the stand-in received on /cmd, in order (the data of each).
std::vector<std::string> CommandsReceived(Process& sim) {
  std::vector<std::string> got;
  const std::string data = "yaml={data: ";
  for (const std::string& line : sim.Lines()) {
    if (line.rfind("recv topic=/cmd ", 0) != 0) continue;
    const size_t at = line.find(data);
    if (at == std::string::npos) continue;
    const size_t end = line.find('}', at);
    got.push_back(line.substr(at + data.size(), end - at - data.size()));
  }
  return got;
}

// A subscription re-made to follow a publisher's QoS keeps every name rule of the first (the
// node's namespace with relative_names, and remaps) and forwards nothing twice. The publisher
// (rclpy) publishes its first commands (`early`) as soon as a subscription matched it and the
// others while the bridge re-makes its own; then the graph shows the bridge's subscription on
// the topic the rules give and on no other, and every command reaches the stand-in once, in
// order.
TEST(Ros2QosRemakeTest, RemadeSubscriptionKeepsItsNameAndEveryCommandArrivesOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> ros_args;
    std::string topic;                // the subscription's name on ROS 2
    std::string node;                 // the bridge's node, fully qualified
    std::vector<std::string> absent;  // where the bridge must have no subscription
    const char* reliability;
    const char* durability;
    int early;  // commands published as soon as the first subscription matched
  };
  const std::vector<Row> rows = {
      {"plain", {}, "/cmd", "/kavro_bridge", {}, "best_effort", "transient_local", 0},
      {"namespace",
       {"-r", "__ns:=/car1", "-p", "relative_names:=true"},
       "/car1/cmd",
       "/car1/kavro_bridge",
       {"/cmd"},
       "best_effort",
       "transient_local",
       0},
      {"remap",
       {"-r", "/cmd:=/drive"},
       "/drive",
       "/kavro_bridge",
       {"/cmd"},
       "best_effort",
       "transient_local",
       0},
      // Reliable: the first subscription forwards the first commands, and the re-made one
      // receives them again in the publisher's history.
      {"latched", {}, "/cmd", "/kavro_bridge", {}, "reliable", "transient_local", 2},
      {"latched, namespace",
       {"-r", "__ns:=/car1", "-p", "relative_names:=true"},
       "/car1/cmd",
       "/car1/kavro_bridge",
       {"/cmd"},
       "reliable",
       "transient_local",
       2},
  };
  const int kCommands = 6;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ASSERT_TRUE(rig.sim.Start(WriteTempFile("ros2_qos_remake.yaml", kCommandScenario)))
        << rig.sim.process.Output();
    std::vector<std::string> args = {"--port", std::to_string(rig.sim.port)};
    if (!row.ros_args.empty()) args.push_back("--ros-args");
    args.insert(args.end(), row.ros_args.begin(), row.ros_args.end());
    rig.bridge = StartBridge(args);
    ASSERT_NE(rig.bridge, nullptr);
    ASSERT_GE(rig.bridge->WaitForLine("[Add ServiceProvider] name = /unused", 30s), 0)
        << rig.bridge->Output();

    std::vector<std::string> peer = {"/usr/bin/python3",
                                     KAVRO_CMD_PUBLISHER,
                                     row.topic,
                                     row.reliability,
                                     row.durability,
                                     "cmd",
                                     std::to_string(kCommands),
                                     std::to_string(row.early),
                                     "40"};
    peer.insert(peer.end(), row.absent.begin(), row.absent.end());
    const RosResult published = RunToEnd(Real(peer), 60s);
    EXPECT_EQ(published.code, 0) << published.output << rig.bridge->Output();
    EXPECT_GE(rig.bridge->WaitForLine("Subscription /cmd: QoS now ", 1s), 0)
        << rig.bridge->Output();

    // The graph as the peer saw it once its QoS was followed: the bridge's subscriptions.
    size_t on_topic = 0;
    for (const std::string& line : OutputLines(published.output)) {
      std::istringstream fields(line);
      std::string word, topic, node;
      if (!(fields >> word >> topic >> node) || word != "graph") continue;
      const std::string own = "/kavro_bridge";
      if (node.size() < own.size() || node.compare(node.size() - own.size(), own.size(), own)) {
        continue;
      }
      EXPECT_EQ(line, "graph " + row.topic + " " + row.node + " " + row.reliability + " " +
                          row.durability);
      on_topic += topic == row.topic ? 1 : 0;
    }
    EXPECT_EQ(on_topic, 1u) << published.output;

    std::vector<std::string> expected;
    for (int k = 0; k < kCommands; ++k) expected.push_back("cmd" + std::to_string(k));
    // The last command reaches the stand-in within the publisher's linger, or soon after.
    rig.sim.process.WaitForLine("data: cmd" + std::to_string(kCommands - 1), 10s);
    EXPECT_EQ(CommandsReceived(rig.sim.process), expected)
        << rig.sim.process.Output() << rig.bridge->Output();
  }
}

// `ros2 topic pub -t 5` with its defaults (on Humble reliable and transient local, so the
// bridge re-makes its subscription while it runs): five commands reach the stand-in, not six.
TEST(Ros2QosRemakeTest, TopicPubFiveTimesGivesFive) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(WriteTempFile("ros2_qos_pub5.yaml", kCommandScenario),
                                    "[Add ServiceProvider] name = /unused"));
  const RosResult published = RunToEnd(Real({"ros2", "topic", "pub", "-r", "2", "-t", "5", "/cmd",
                                             "std_msgs/msg/String", "{data: go}"}),
                                       60s);
  EXPECT_EQ(published.code, 0) << published.output;
  int at = -1;
  for (int k = 0; k < 5; ++k) {
    at = rig.sim.process.WaitForLine("recv topic=/cmd ", 10s, at + 1);
    ASSERT_GE(at, 0) << k << "\n" << rig.sim.process.Output() << rig.bridge->Output();
  }
  // A repeat comes with the hand-over, while the publisher runs: none may follow the fifth.
  EXPECT_LT(rig.sim.process.WaitForLine("recv topic=/cmd ", 2s, at + 1), 0)
      << rig.sim.process.Output() << rig.bridge->Output();
  EXPECT_EQ(CommandsReceived(rig.sim.process), std::vector<std::string>(5, "go"));
}

}  // namespace
}  // namespace kavro_e2e
