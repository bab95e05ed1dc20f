// A whole driving session of two vehicles on one ROS 2 graph, in either build: two stand-ins,
// two bridges under /car1 and /car2 (relative_names), and the ROS 2 side of both vehicles in one
// rclpy peer (session_peer.py). Per vehicle the stand-in streams a clock (100 Hz), odometry
// (50 Hz), an IMU (100 Hz), /tf (50 Hz), GNSS (10 Hz), a natural 1080p camera with its camera
// info (10 Hz each) and a 1 MB point cloud (10 Hz); toward each stand-in go best-effort velocity
// commands (20 Hz), a transient-local mission command published before the bridge starts, and
// `ros2 topic pub` with its defaults; a service is called; a use_sim_time node runs on the
// vehicle's clock. Every message is checked: its vehicle, its place in its stream, its fields.
// The table (sent, delivered, duplicates, order, field-exact, from the other vehicle) and each
// bridge's CPU time and peak memory are printed; what a build cannot carry is named.
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "e2e_util.h"

namespace kavro_e2e {
namespace {

constexpr int kSeconds = 8;           // of streaming, and of commands
constexpr int kStreamStartMs = 4000;  // after the stream opens: the endpoints exist by then

// One stream from the stand-in. `cycle` 0: every message differs (its index is in it);
// otherwise `cycle` messages are sent in turn (large ones: the stand-in keeps each encoded).
struct Down {
  const char* topic;
  const char* type;
  int rate;
  int cycle;
};
const Down kDown[] = {
    {"/clock", "rosgraph_msgs/Clock", 100, 0},
    {"/odom", "nav_msgs/Odometry", 50, 0},
    {"/imu", "sensor_msgs/Imu", 100, 0},
    {"/tf", "tf2_msgs/TFMessage", 50, 0},
    {"/gnss", "sensor_msgs/NavSatFix", 10, 0},
    {"/camera/camera_info", "sensor_msgs/CameraInfo", 10, 0},
    {"/camera/image", "sensor_msgs/Image", 10, 4},
    {"/lidar/points", "sensor_msgs/PointCloud2", 10, 4},
};

std::string Package(const std::string& type) { return type.substr(0, type.find('/')); }

// Why a stream of `type` cannot be carried here: the installation's rclpy (the peers) or this
// build's bridge lacks the type's package; empty when both have it.
std::string NotCarried(const std::string& type) {
  const std::string package = Package(type);
  std::ifstream manifest(std::string(KAVRO_ROS2_PREFIX) + "/share/" + package + "/package.xml");
  if (!manifest) return package + " is not installed for the ROS 2 peers";
  if (KAVRO_ON_INSTALLED_RCL) return "";
  std::istringstream own(KAVRO_OWN_PACKAGES);
  for (std::string p; std::getline(own, p, ',');) {
    if (p == package) return "";
  }
  return package + " is not in this build";
}

std::string Num(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  std::string s = text;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Message `n` of `topic` from vehicle `v`: the values session_peer.py checks.
std::string Value(const std::string& topic, int v, int n) {
  const std::string header = "header: {stamp: {sec: " + std::to_string(v * 1000) +
                             ", nanosec: " + std::to_string(n) + "}, frame_id: ";
  if (topic == "/clock") {
    return "{clock: {sec: " + std::to_string(v * 1000 + n / 100) +
           ", nanosec: " + std::to_string((n % 100) * 10000000) + "}}";
  }
  if (topic == "/odom") {
    return "{" + header +
           "odom}, child_frame_id: base_link, pose: {pose: {position: {x: " + Num(v) +
           ", y: " + Num(n * 0.5) +
           ", z: 0.25}, orientation: {w: 1.0}}}, twist: {twist: {linear: {x: 2.5}}}}";
  }
  if (topic == "/imu") {
    return "{" + header +
           "imu_link}, orientation: {w: 1.0}, angular_velocity: {z: " + Num(n * 0.125) +
           "}, linear_acceleration: {z: 9.8}}";
  }
  if (topic == "/tf") {
    return "{transforms: [{" + header +
           "odom}, child_frame_id: base_link, transform: " + "{translation: {x: " + Num(n * 0.25) +
           "}, rotation: {w: 1.0}}}]}";
  }
  if (topic == "/gnss") {
    return "{" + header +
           "gnss}, status: {status: 0, service: 1}, latitude: " + Num(48.0 + n / 1024.0) +
           ", longitude: 11.5, altitude: 520.25}";
  }
  if (topic == "/camera/camera_info") {
    return "{" + header +
           "camera}, height: 1080, width: 1920, distortion_model: plumb_bob, "
           "k: [1000.0, 0.0, 960.0, 0.0, 1000.0, 540.0, 0.0, 0.0, 1.0]}";
  }
  if (topic == "/camera/image") {
    return "{" + header + "camera}, height: 1080, width: 1920, encoding: rgb8, step: 5760}";
  }
  return "{" + header +
         "lidar}, height: 1, width: 32768, fields: [{name: x, offset: 0, datatype: 7, count: 1}, "
         "{name: y, offset: 4, datatype: 7, count: 1}, {name: z, offset: 8, datatype: 7, count: "
         "1}, {name: intensity, offset: 12, datatype: 7, count: 1}], is_bigendian: false, "
         "point_step: 32, row_step: 1048576, is_dense: true}";
}

std::string Scenario(const std::string& car, int v, const std::vector<Down>& downs) {
  std::string s = R"(
connect:
  subscribers:
    - {topic: /cmd_vel, type: geometry_msgs/Twist}
    - {topic: /mission, type: std_msgs/String}
    - {topic: /lights, type: std_msgs/String}
  publishers:
)";
  for (const Down& d : downs) {
    s += std::string("    - {topic: ") + d.topic + ", type: " + d.type + "}\n";
  }
  s += "  services: [{name: /reset, type: std_srvs/Trigger}]\nstream:\n";
  for (const Down& d : downs) {
    const int total = d.rate * kSeconds;
    const std::string extra = std::string(d.topic) == "/camera/image"   ? ", data_scene: true"
                              : std::string(d.topic) == "/lidar/points" ? ", data_fill: 1048576"
                                                                        : "";
    const int items = d.cycle == 0 ? total : d.cycle;
    for (int k = 0; k < items; ++k) {
      s += std::string("  - {topic: ") + d.topic + ", type: " + d.type +
           ", value: " + Value(d.topic, v, k) + extra +
           ", count: " + std::to_string(d.cycle == 0 ? 1 : total / d.cycle) +
           ", rate: " + Num(static_cast<double>(d.rate) / (d.cycle == 0 ? 1 : d.cycle)) +
           ", delay_ms: " + std::to_string(kStreamStartMs + k * 1000 / d.rate) + "}\n";
    }
  }
  s += "replies:\n  - {name: /reset, type: std_srvs/Trigger, value: {success: true, message: " +
       car + " reset}}\n";
  return s;
}

// CPU time (user and system) of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process, in MiB (VmHWM).
double PeakMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One row of the table.
struct Row {
  std::string topic;
  long sent = 0, delivered = 0, duplicates = 0, exact = 0, other = 0;
  bool ordered = false;
  bool reliable = true;  // delivered must be sent
};

// The value of `key=` in a line of the peer.
long Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 2));
}

// What a stand-in received on `topic`: the yaml of each message, in order.
std::vector<YAML::Node> Received(Process& sim, const std::string& topic) {
  std::vector<YAML::Node> out;
  for (const std::string& line : sim.Lines()) {
    if (line.rfind("recv topic=" + topic + " ", 0) != 0) continue;
    const size_t at = line.find(" yaml=");
    if (at != std::string::npos) out.push_back(YAML::Load(line.substr(at + 6)));
  }
  return out;
}

struct Vehicle {
  std::string name;
  int number = 0;
  Sim sim;
  std::unique_ptr<Process> bridge;
  double cpu_at_start = 0;
  double sim_cpu_at_start = 0;  // the stand-in's, which encodes and sends the same streams
};

TEST(Ros2SessionTest, TwoVehiclesEveryStreamOnceInItsOwnNamespace) {
  std::vector<Down> downs;
  std::vector<std::string> left_out;
  for (const Down& d : kDown) {
    const std::string why = NotCarried(d.type);
    if (why.empty()) {
      downs.push_back(d);
    } else {
      left_out.push_back(std::string(d.topic) + " (" + why + ")");
    }
  }
  std::vector<Vehicle> vehicles(2);
  std::string plan =
      "{\"vehicles\": [\"car1\", \"car2\"], \"cmd_seconds\": " + std::to_string(kSeconds) +
      ", \"timeout\": 90, \"down\": {";
  for (size_t i = 0; i < downs.size(); ++i) {
    plan += std::string(i ? ", " : "") + "\"" + downs[i].topic + "\": [\"" + downs[i].type +
            "\", " + std::to_string(downs[i].rate * kSeconds) + ", " +
            std::to_string(downs[i].cycle) + "]";
  }
  plan += "}}";

  // The ROS 2 side first: its mission commands are out before any bridge exists.
  Process peer;
  ASSERT_TRUE(peer.Start(Real({"/usr/bin/python3", KAVRO_SESSION_PEER, plan})));
  ASSERT_GE(peer.WaitForLine("ready", 60s), 0) << peer.Output();

  for (size_t i = 0; i < vehicles.size(); ++i) {
    Vehicle& v = vehicles[i];
    v.number = static_cast<int>(i) + 1;
    v.name = "car" + std::to_string(v.number);
    ASSERT_TRUE(v.sim.Start(
        WriteTempFile("session_" + v.name + ".yaml", Scenario(v.name, v.number, downs))))
        << v.sim.process.Output();
    v.bridge = StartBridge({"--port", std::to_string(v.sim.port), "--ros-args", "-r",
                            "__ns:=/" + v.name, "-p", "relative_names:=true"});
    ASSERT_NE(v.bridge, nullptr);
  }
  const auto started = std::chrono::steady_clock::now();
  for (Vehicle& v : vehicles) {
    ASSERT_GE(v.bridge->WaitForLine("[Add ServiceProvider] name = /reset", 30s), 0)
        << v.bridge->Output();
    v.cpu_at_start = CpuSeconds(v.bridge->pid());
    v.sim_cpu_at_start = CpuSeconds(v.sim.process.pid());
  }

  // `ros2 topic pub` with its defaults, five times; and one service call per vehicle.
  std::vector<std::unique_ptr<Process>> pubs;
  for (const Vehicle& v : vehicles) {
    pubs.push_back(std::make_unique<Process>());
    ASSERT_TRUE(pubs.back()->Start(
        Real({"ros2", "topic", "pub", "-r", "5", "-t", "5", "/" + v.name + "/lights",
              "std_msgs/msg/String", "{data: lights " + v.name + "}"})));
  }
  for (const Vehicle& v : vehicles) {
    const RosResult call = RunToEnd(
        Real({"ros2", "service", "call", "/" + v.name + "/reset", "std_srvs/srv/Trigger"}), 60s);
    EXPECT_EQ(call.code, 0) << call.output;
    EXPECT_NE(call.output.find("message='" + v.name + " reset'"), std::string::npos) << call.output;
  }
  for (auto& pub : pubs) {
    int status = 0;
    EXPECT_TRUE(pub->WaitExit(60s, &status)) << pub->Output();
  }
  int peer_status = 0;
  ASSERT_TRUE(peer.WaitExit(120s, &peer_status)) << peer.Output();
  peer.lines().WaitForEnd(2s);  // the reader collects the last lines (ends at EOF)
  const double session_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<double> cpu, sim_cpu, peak;
  for (const Vehicle& v : vehicles) {
    cpu.push_back(CpuSeconds(v.bridge->pid()) - v.cpu_at_start);
    sim_cpu.push_back(CpuSeconds(v.sim.process.pid()) - v.sim_cpu_at_start);
    peak.push_back(PeakMiB(v.bridge->pid()));
  }

  // Toward ROS 2: the peer's counts.
  std::vector<Row> rows;
  std::map<std::string, long> published;
  for (const std::string& line : peer.Lines()) {
    std::istringstream words(line);
    std::string word, name;
    words >> word >> name;
    if (word == "published") {
      words >> published[name];
      continue;
    }
    if (word != "topic") continue;
    Row row;
    row.topic = name;
    for (const Down& d : downs) {
      if (name.size() > 5 && name.substr(5) == d.topic) row.sent = d.rate * kSeconds;
    }
    row.delivered = Field(line, "delivered");
    row.duplicates = Field(line, "duplicates");
    row.ordered = Field(line, "ordered") == 1;
    row.exact = Field(line, "exact");
    row.other = Field(line, "other_vehicle");
    rows.push_back(row);
  }
  EXPECT_EQ(rows.size(), downs.size() * vehicles.size()) << peer.Output();

  // Toward the simulators: what each stand-in received.
  for (Vehicle& v : vehicles) {
    Row cmd{"/" + v.name + "/cmd_vel"};
    cmd.sent = published["/" + v.name + "/cmd_vel"];
    cmd.reliable = false;  // best effort
    std::set<long> seen;
    long last = -1;
    cmd.ordered = true;
    for (const YAML::Node& m : Received(v.sim.process, "/cmd_vel")) {
      if (m["linear"]["x"].as<double>() != v.number) {
        ++cmd.other;
        continue;
      }
      const long index = static_cast<long>(m["linear"]["y"].as<double>());
      ++cmd.delivered;
      if (!seen.insert(index).second) ++cmd.duplicates;
      cmd.ordered = cmd.ordered && index > last;
      last = index;
      cmd.exact += m["angular"]["z"].as<double>() == 0.5 ? 1 : 0;
    }
    rows.push_back(cmd);
    for (const auto& [topic, sent, text] : std::vector<std::tuple<std::string, long, std::string>>{
             {"/mission", 1, "mission " + v.name}, {"/lights", 5, "lights " + v.name}}) {
      Row row{"/" + v.name + topic};
      row.sent = sent;
      row.ordered = true;
      for (const YAML::Node& m : Received(v.sim.process, topic)) {
        const std::string data = m["data"].as<std::string>();
        if (data.find(v.name) == std::string::npos) {
          ++row.other;
        } else {
          ++row.delivered;
          row.exact += data == text ? 1 : 0;
        }
      }
      row.duplicates = std::max(0L, row.delivered - sent);
      rows.push_back(row);
    }
    EXPECT_EQ(v.sim.process.Count("call service=/reset "), 1u) << v.sim.process.Output();
  }

  // The table, then what it must show.
  std::printf("\nsession of two vehicles, %d s of streams (%s)\n", kSeconds,
              KAVRO_ON_INSTALLED_RCL ? "the installation's rcl" : "the platform layer's rcl");
  std::printf("%-26s %7s %9s %10s %7s %7s %13s\n", "topic", "sent", "delivered", "duplicates",
              "ordered", "exact", "other vehicle");
  for (const Row& r : rows) {
    std::printf("%-26s %7ld %9ld %10ld %7s %7ld %13ld\n", r.topic.c_str(), r.sent, r.delivered,
                r.duplicates, r.ordered ? "yes" : "no", r.exact, r.other);
  }
  for (const std::string& topic : left_out) std::printf("left out: %s\n", topic.c_str());
  std::printf("left out: actions (served by the simulator in another change)\n");
  for (size_t i = 0; i < vehicles.size(); ++i) {
    std::printf(
        "bridge %s: CPU %.2f s in %.1f s (%.0f%% of one core; its stand-in %.2f s), peak memory "
        "%.1f MiB\n",
        vehicles[i].name.c_str(), cpu[i], session_seconds, 100.0 * cpu[i] / session_seconds,
        sim_cpu[i], peak[i]);
  }
  for (const std::string& line : peer.Lines()) {
    if (line.rfind("simtime ", 0) == 0) std::printf("use_sim_time node: %s\n", line.c_str() + 8);
  }
  std::fflush(stdout);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.topic);
    EXPECT_EQ(r.duplicates, 0);
    EXPECT_TRUE(r.ordered);
    EXPECT_EQ(r.exact, r.delivered);
    EXPECT_EQ(r.other, 0);
    if (r.reliable) {
      EXPECT_EQ(r.delivered, r.sent);
    } else {
      EXPECT_GE(r.delivered * 100, r.sent * 95);  // best effort, on loopback
      EXPECT_GT(r.sent, 0);
    }
  }
  // The use_sim_time nodes ran on their own vehicle's clock.
  if (NotCarried("rosgraph_msgs/Clock").empty()) {
    for (const Vehicle& v : vehicles) {
      const int at = peer.WaitForLine("simtime " + v.name + " ", 1s);
      ASSERT_GE(at, 0) << peer.Output();
      const std::string line = peer.Lines()[at];
      const double low = std::stod(line.substr(line.find("min=") + 4));
      const double high = std::stod(line.substr(line.find("max=") + 4));
      EXPECT_GE(low, v.number * 1000.0) << line;
      EXPECT_LT(high, v.number * 1000.0 + kSeconds + 1) << line;
      EXPECT_GT(high, low) << line;
    }
  }
  for (Vehicle& v : vehicles) EndBridge(*v.bridge);
  for (Vehicle& v : vehicles) v.sim.process.Signal(SIGTERM);
}

}  // namespace
}  // namespace kavro_e2e
