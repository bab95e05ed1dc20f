// The bridge against simulators that are slow, mute or early: memory stays bounded and flat,
// nothing waits forever, nothing is lost without a line.
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// The "in all" count of a drop line, or -1 when `line` is none.
long DroppedInAll(const std::string& line) {
  static const std::regex pattern(R"(\((\d+) dropped, (\d+) in all\)$)");
  std::smatch m;
  if (!std::regex_search(line, m, pattern)) return -1;
  return std::stol(m[2]);
}

// A ROS 2 publisher floods a subscribed topic while the simulator has stopped reading the
// stream: the topic queue keeps the newest messages within its bound, drops the oldest with a
// line naming the topic, and the bridge's memory stays bounded where it used to grow by the
// whole flood.
TEST(SlowSimulatorTest, AFloodTowardANonReadingSimulatorKeepsMemoryBounded) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(WriteTempFile("not_reading.yaml", R"(
connect:
  subscribers: [{topic: /ros/flood, type: std_msgs/String}]
  publishers: [{topic: /sim/chatter, type: std_msgs/String}]
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
streams: {read_at_most: 1}
)"),
                                    "Create Nodes", 20s));
  const std::unique_ptr<Process>& bridge = rig.bridge;
  const size_t before = ResidentBytes(bridge->pid());

  // 120 kB messages (one argument holds at most 128 KiB): 3000 of them are 343 MiB, far past
  // the queue's 64 MiB.
  Process flood;
  ASSERT_TRUE(flood.Start({KAVRO_ROS_BIN, "pub", "/ros/flood", "std_msgs/String",
                           "{data: " + std::string(120000, 'x') + "}", "--rate", "1000",
                           "--wait-timeout", "20"}));
  const std::string drop_line = "Topic queue full, dropped the oldest message of /ros/flood: ";
  ASSERT_GE(bridge->WaitForLine(drop_line, 30s), 0) << bridge->Output();
  size_t peak = 0;
  int at = 0;
  for (long need : {1000L, 2000L, 3000L}) {
    at = bridge->WaitForLine(
        [&](const std::string& l) { return l.rfind(drop_line, 0) == 0 && DroppedInAll(l) >= need; },
        60s, at);
    ASSERT_GE(at, 0) << "fewer than " << need << " drops\n" << bridge->Output();
    peak = std::max(peak, ResidentBytes(bridge->pid()));
  }
  flood.Kill();
  std::cout << "bridge RSS: " << before / kMiB << " MiB linked, " << peak / kMiB
            << " MiB at most while 343 MiB were dropped" << std::endl;
  // The queue's 64 MiB, a stream's flow-control windows and the DDS buffers above the start.
  EXPECT_LT(peak, before + 160 * kMiB);
  EXPECT_TRUE(bridge->Running());
  rig.End();
}

// Ten messages the simulator writes within 100 ms of opening the stream.
std::string EarlyItems() {
  std::string items;
  for (int i = 0; i < 10; ++i) {
    items += "  - {topic: /sim/early, type: std_msgs/String, value: {data: early " +
             std::to_string(i) + "}, delay_ms: " + std::to_string(i * 10) + "}\n";
  }
  return items;
}

// Messages the simulator writes on a new stream before it answers with its lists are held and
// published once the endpoints exist. Ten: a burst larger than the default history depth (10)
// would lose its head in ROS 2 itself, whatever the bridge does.
TEST(SlowSimulatorTest, MessagesSentBeforeTheEndpointsExistAreDelivered) {
  Rig rig;
  ASSERT_TRUE(rig.sim.Start(WriteTempFile("early.yaml", R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/early, type: std_msgs/String}]
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
  lists_after_polls: 2
stream:
)" + EarlyItems())));
  Process echo;
  ASSERT_TRUE(echo.Start({KAVRO_ROS_BIN, "echo", "/sim/early", "std_msgs/String", "--count", "10",
                          "--timeout", "30"}));
  ASSERT_NO_FATAL_FAILURE(rig.StartBridge(rig.sim.port, "Create Nodes", 20s));
  const std::unique_ptr<Process>& bridge = rig.bridge;
  int status = 0;
  ASSERT_TRUE(echo.WaitExit(30s, &status)) << echo.Output();
  echo.lines().WaitForEnd(2s);  // the last lines, up to the end of its output
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << echo.Count("data: early") << " of 10 arrived\n"
      << echo.Output() << bridge->Output();
  // All of them, in the order sent.
  int next = 0;
  for (const auto& line : echo.Lines()) {
    if (line.rfind("data: early ", 0) == 0) {
      EXPECT_EQ(line, "data: early " + std::to_string(next)) << echo.Output();
      ++next;
    }
  }
  EXPECT_EQ(next, 10) << echo.Output();
  EXPECT_EQ(bridge->Count("Message from the simulator dropped"), 0u) << bridge->Output();
  rig.End();
}

// Thirty links, each ended by the simulator while it streams camera frames: the bridge's memory
// after the last is within 20 MiB of what it was after the first few.
TEST(SlowSimulatorTest, MemoryStaysFlatAcrossReconnectsWithImages) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start(WriteTempFile("relinks.yaml", R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/camera, type: sensor_msgs/Image}]
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
streams: {end_after_ms: 400}
stream:
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: cam}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_fill: 6220800
    count: 0
    rate: 15
)"),
                                    ""));
  Sim& sim = rig.sim;
  const std::unique_ptr<Process>& bridge = rig.bridge;
  size_t first = 0;
  size_t last = 0;
  for (int stream : {4, 32}) {
    const std::string open = "stream open #" + std::to_string(stream);
    ASSERT_GE(sim.process.WaitForLine([&](const std::string& l) { return l == open; }, 60s), 0)
        << sim.process.Output();
    (stream == 4 ? first : last) = ResidentBytes(bridge->pid());
  }
  std::cout << "bridge RSS after link 3: " << first / kMiB << " MiB, after link 31: " << last / kMiB
            << " MiB" << std::endl;
  EXPECT_LT(last, first + 20 * kMiB);
  EXPECT_GE(bridge->Count("Stream from the simulator ended: "), 30u) << bridge->Output();
  rig.End();
}

// A mute server fails each attempt by the poll's deadline (5 s), and the next attempt follows
// after the usual pause: three attempts within 20 s, where opening the stream used to hold
// each attempt for gRPC's 20 s connect timeout.
TEST(SlowSimulatorTest, AMuteListenerIsRetriedAfterEachFailedPoll) {
  MuteListener mute;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.StartBridge(mute.port()));
  const std::unique_ptr<Process>& bridge = rig.bridge;
  int at = bridge->WaitForLine("Try Connect to ", 10s);
  ASSERT_GE(at, 0) << bridge->Output();
  const auto begin = std::chrono::steady_clock::now();
  for (int attempt = 2; attempt <= 3; ++attempt) {
    at = bridge->WaitForLine("Connection failed : ", 10s, at + 1);
    ASSERT_GE(at, 0) << bridge->Output();
    at = bridge->WaitForLine("Try Connect to ", 10s, at + 1);
    ASSERT_GE(at, 0) << bridge->Output();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << bridge->Output();
  rig.End();
}

}  // namespace
}  // namespace kavro_e2e
