// Camera frames through the whole bridge: natural frames larger than gRPC's default message
// limit arrive intact, hostile image payloads (a decompression bomb, a stream cut short) are
// dropped with a line naming the topic while the bridge stays small and goes on, and a small
// topic keeps flowing while a camera keeps the decoders busy.
#include <signal.h>
#include <sys/wait.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

#include "e2e_util.h"
#include "frames.h"

namespace kavro_e2e {
namespace {

// Peak resident memory of a process in KiB (VmHWM), or -1.
long PeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The stand-in and the bridge of one test, ended by PID; the bridge is asked to end by Enter.
struct Rig {
  Sim sim;
  std::unique_ptr<Process> bridge;

  void Start(const std::string& name, const std::string& scenario, const std::string& last_line) {
    ASSERT_TRUE(sim.Start(WriteTempFile(name, scenario))) << sim.process.Output();
    bridge = StartBridge({"--port", std::to_string(sim.port)});
    ASSERT_NE(bridge, nullptr);
    ASSERT_GE(bridge->WaitForLine(last_line, 30s), 0) << bridge->Output();
  }
  ~Rig() {
    if (bridge && bridge->Running()) {
      bridge->Write("\n");
      int status = 0;
      EXPECT_TRUE(bridge->WaitExit(20s, &status)) << bridge->Output();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge->Output();
    }
    sim.process.Signal(SIGTERM);
  }
};

// The data of the first Image that `echo --binary` printed.
std::string EchoedImageData(const RosResult& r, YAML::Node* doc) {
  *doc = YAML::Load(r.output.substr(0, r.output.find("\n---")));
  const YAML::Binary data = (*doc)["data"].as<YAML::Binary>();
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

TEST(CameraTest, NaturalFrameOverTheDefaultMessageLimitArrivesIntact) {
  const std::string frame = kavro_frames::NaturalFrame(1920, 1080);
  // What the stand-in sends: zlib at its default level, above gRPC's default 4 MiB limit.
  ASSERT_GT(kavro_frames::ZlibCompress(frame.data(), frame.size(), -1).size(), 4u << 20);
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start("camera_large.yaml", R"(
connect:
  subscribers: [{topic: /ros/none, type: std_msgs/String}]
  publishers: [{topic: /sim/camera, type: sensor_msgs/Image}]
  services: [{name: /sim/none, type: std_srvs/Trigger}]
stream:
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: cam}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_scene: true
    count: 0
    rate: 2
)",
                                    "[Add ServiceProvider] name = /sim/none"));
  const RosResult r = RunRos(
      {"echo", "/sim/camera", "sensor_msgs/Image", "--count", "1", "--binary", "--timeout", "20"},
      30s);
  ASSERT_EQ(r.code, 0) << r.output.substr(0, 2000) << rig.bridge->Output();
  YAML::Node doc;
  const std::string data = EchoedImageData(r, &doc);
  EXPECT_EQ(doc["header"]["frame_id"].as<std::string>(), "cam");
  ASSERT_EQ(data.size(), frame.size());
  const auto differ = std::mismatch(data.begin(), data.end(), frame.begin());
  EXPECT_TRUE(differ.first == data.end())
      << "first difference at byte " << (differ.first - data.begin());
  EXPECT_EQ(rig.bridge->Count("Try Connect to "), 1u) << rig.bridge->Output();
}

// A 990,000,000-byte bomb and a frame cut short, each declared as an ordinary frame, go on the
// same topic as good frames: neither is published, the console names the topic and the cause,
// the bridge never holds more than a few frames, and the good frames after them arrive.
TEST(CameraTest, BombAndCutShortFramesAreDroppedAndTheNextOnesArrive) {
  const std::string frame = kavro_frames::NaturalFrame(640, 480);
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start("camera_hostile.yaml", R"(
connect:
  subscribers: [{topic: /ros/none, type: std_msgs/String}]
  publishers:
    - {topic: /sim/front, type: sensor_msgs/Image}
    - {topic: /sim/rear, type: sensor_msgs/Image}
  services: [{name: /sim/none, type: std_srvs/Trigger}]
stream:
  - topic: /sim/front
    type: sensor_msgs/Image
    value: {header: {frame_id: bomb}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_bomb: 990000000
    count: 0
    rate: 4
  - topic: /sim/rear
    type: sensor_msgs/Image
    value: {header: {frame_id: cut}, height: 480, width: 640, encoding: rgb8, step: 1920}
    data_scene: true
    data_cut: 1000
    count: 0
    rate: 4
  - topic: /sim/front
    type: sensor_msgs/Image
    value: {header: {frame_id: good}, height: 480, width: 640, encoding: rgb8, step: 1920}
    data_scene: true
    count: 0
    rate: 4
    delay_ms: 120
  - topic: /sim/rear
    type: sensor_msgs/Image
    value: {header: {frame_id: good}, height: 480, width: 640, encoding: rgb8, step: 1920}
    data_scene: true
    count: 0
    rate: 4
    delay_ms: 120
)",
                                    "[Add ServiceProvider] name = /sim/none"));
  // Watched, so that the bridge decodes the frames (it decodes none that no one receives).
  Process watch_front, watch_rear;
  ASSERT_TRUE(watch_front.Start({KAVRO_ROS_BIN, "echo", "/sim/front", "sensor_msgs/Image"}));
  ASSERT_TRUE(watch_rear.Start({KAVRO_ROS_BIN, "echo", "/sim/rear", "sensor_msgs/Image"}));

  ASSERT_GE(rig.bridge->WaitForLine(
                "Message dropped on topic /sim/front: image data: image data inflates to more "
                "than the declared 6220800 bytes",
                20s),
            0)
      << rig.bridge->Output();
  ASSERT_GE(rig.bridge->WaitForLine(
                "Message dropped on topic /sim/rear: image data: compressed data cut short", 20s),
            0)
      << rig.bridge->Output();

  for (const char* topic : {"/sim/front", "/sim/rear"}) {
    SCOPED_TRACE(topic);
    // Only good frames are published, whole.
    const RosResult r = RunRos(
        {"echo", topic, "sensor_msgs/Image", "--count", "3", "--binary", "--timeout", "20"}, 30s);
    ASSERT_EQ(r.code, 0) << r.output.substr(0, 2000) << rig.bridge->Output();
    EXPECT_EQ(r.output.find("frame_id: bomb"), std::string::npos);
    EXPECT_EQ(r.output.find("frame_id: cut"), std::string::npos);
    YAML::Node doc;
    EXPECT_TRUE(EchoedImageData(r, &doc) == frame);
    EXPECT_EQ(doc["header"]["frame_id"].as<std::string>(), "good");
  }
  // Inflating one bomb whole would take the bridge near a gigabyte.
  const long peak = PeakRssKib(rig.bridge->pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 300 * 1024) << "peak resident memory " << peak << " KiB";
  // The link never broke for them.
  EXPECT_EQ(rig.bridge->Count("Try Connect to "), 1u) << rig.bridge->Output();
}

// A camera whose frames take the decoders longer than they arrive (50 MB mono frames, each sent
// as a 49 KB stream, 1000 a second) beside a 100 Hz topic of small messages: the camera's queue
// overflows, dropping its oldest frames, and the small topic keeps flowing all the while. The
// 49 MB/s that arrive fill the queue's 64 MiB within about a second and a half, so the overflow
// comes soon even when a loaded machine slows the stand-in or the bridge.
TEST(CameraTest, SmallTopicKeepsFlowingWhileACameraSaturatesTheBridge) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start("camera_saturating.yaml", R"(
connect:
  subscribers: [{topic: /ros/none, type: std_msgs/String}]
  publishers:
    - {topic: /sim/camera, type: sensor_msgs/Image}
    - {topic: /sim/chatter, type: std_msgs/String}
  services: [{name: /sim/none, type: std_srvs/Trigger}]
stream:
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: cam}, height: 5000, width: 10000, encoding: mono8, step: 10000}
    data_bomb: 50000000
    count: 0
    rate: 1000
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: tick}, count: 0, rate: 100}
)",
                                    "[Add ServiceProvider] name = /sim/none"));
  // Watched, so that the bridge decodes the frames (it decodes none that no one receives).
  Process watch;
  ASSERT_TRUE(watch.Start({KAVRO_ROS_BIN, "echo", "/sim/camera", "sensor_msgs/Image"}));
  ASSERT_GE(rig.bridge->WaitForLine("Topic queue full (decoding slower than arrival), dropped the "
                                    "oldest of /sim/camera",
                                    30s),
            0)
      << rig.bridge->Output();

  // 200 messages take two seconds at 100 Hz; a reader stuck behind the camera would deliver
  // them at the camera's decode rate instead.
  const RosResult r =
      RunRos({"echo", "/sim/chatter", "std_msgs/String", "--count", "200", "--timeout", "8"}, 20s);
  EXPECT_EQ(r.code, 0) << r.output.substr(0, 500) << rig.bridge->Output();
  // The camera was still saturating the decoders at the end.
  const size_t from = rig.bridge->Lines().size();
  EXPECT_GE(rig.bridge->WaitForLine("oldest of /sim/camera", 10s, from), 0) << rig.bridge->Output();
}

}  // namespace
}  // namespace kavro_e2e
