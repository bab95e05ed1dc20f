#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/ros2_programs.h"

// Builds without the ROS 2 peer compile the console tests only.
#ifndef KAVRO_ROS_BIN
#define KAVRO_ROS_BIN ""
#endif

namespace kavro_e2e {

using namespace std::chrono_literals;
// The shared test support these tests are written with.
using kavro_test::FreeLoopbackPort;
using kavro_test::HasLine;
using kavro_test::MuteListener;
using kavro_test::OutputLines;
using kavro_test::Process;
using kavro_test::RosResult;
using kavro_test::RunToEnd;
using kavro_test::RunUntil;
#ifdef KAVRO_ROS2_SETUP
using kavro_test::Real;
#endif

// Writes `text` to a fresh file under the test temp folder and returns its path.
inline std::string WriteTempFile(const std::string& name, const std::string& text) {
  const std::string path =
      ::testing::TempDir() + "kavro_e2e_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

// The stand-in as a process on 127.0.0.1; port 0 picks a free port. `extra` are further options
// (its TLS files).
struct Sim {
  Process process;
  int port = 0;

  bool Start(const std::string& scenario_path, int want_port = 0,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {
        KAVRO_SIM_BIN, "--addr",     "127.0.0.1", "--port", std::to_string(want_port),
        "--scenario",  scenario_path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process.Start(argv)) return false;
    const int line = process.WaitForLine("listening on 127.0.0.1:", 15s);
    if (line < 0) return false;
    const std::string text = process.Lines()[line];
    port = std::stoi(text.substr(text.rfind(':') + 1));
    return port > 0;
  }
};

// The bridge as a process with its standard input held open.
inline std::unique_ptr<Process> StartBridge(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KAVRO_BRIDGE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = std::make_unique<Process>();
  if (!p->Start(argv)) return nullptr;
  return p;
}

// Asks the bridge to end with Enter and expects the orderly exit: status 0 within 20 s.
inline void EndBridge(Process& bridge) {
  bridge.Write("\n");
  int status = 0;
  EXPECT_TRUE(bridge.WaitExit(20s, &status)) << bridge.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bridge.Output();
}

// The stand-in and a bridge linked to it. Going, the rig ends the bridge in order (EndBridge)
// and then the stand-in; both are killed by PID at the latest when their Process goes. Starts
// report fatal failures: call them under ASSERT_NO_FATAL_FAILURE.
struct Rig {
  Sim sim;
  std::unique_ptr<Process> bridge;
  int ready_at = -1;  // the index of the bridge's ready line

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    End();
    sim.process.Signal(SIGTERM);
  }

  // The stand-in on the scenario file, then a bridge linked to it, ready once the bridge has
  // printed a line containing `ready_line`.
  void Start(const std::string& scenario_path, const std::string& ready_line,
             std::chrono::milliseconds timeout = 30s) {
    ASSERT_TRUE(sim.Start(scenario_path)) << sim.process.Output();
    ASSERT_NO_FATAL_FAILURE(StartBridge(sim.port, ready_line, timeout));
  }
  // A bridge linked to 127.0.0.1:`port`, whether a stand-in listens there or not; with a
  // `ready_line`, waits for it as above.
  void StartBridge(int port, const std::string& ready_line = "",
                   std::chrono::milliseconds timeout = 30s) {
    bridge = kavro_e2e::StartBridge({"--port", std::to_string(port)});
    ASSERT_NE(bridge, nullptr);
    if (!ready_line.empty()) {
      ready_at = bridge->WaitForLine(ready_line, timeout);
      ASSERT_GE(ready_at, 0) << bridge->Output();
    }
  }
  // Ends the bridge in order when there is one (EndBridge); idempotent.
  void End() {
    if (!bridge) return;
    EndBridge(*bridge);
    bridge.reset();
  }
};

// One stand-in and one bridge for a whole test suite: the bridge builds its endpoints once and
// every test uses them. `Suite` is the test class, so each suite has its own rig; its
// SetUpTestSuite calls StartRig. Every test begins with the bridge still running.
template <typename Suite>
class SharedRigTest : public ::testing::Test {
 protected:
  static void StartRig(const std::string& scenario_path, const std::string& ready_line) {
    rig_ = new Rig();
    rig_->Start(scenario_path, ready_line);
    sim_ = &rig_->sim;
    bridge_ = rig_->bridge.get();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    sim_ = nullptr;
    bridge_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(bridge_, nullptr);
    ASSERT_TRUE(bridge_->Running()) << bridge_->Output();
  }

  static inline Rig* rig_ = nullptr;
  static inline Sim* sim_ = nullptr;         // rig_->sim
  static inline Process* bridge_ = nullptr;  // rig_->bridge
};

// A vehicle of a fleet, as several vehicles are set up: a stand-in of its own and a bridge of
// its own in the namespace /<name>, with relative names.
struct Vehicle {
  std::string name;  // car1, car2, ...
  Sim sim;
  std::unique_ptr<Process> bridge;
};

// The name of vehicles[i]: "car<i+1>".
inline std::string VehicleName(size_t i) { return "car" + std::to_string(i + 1); }

// Starts every vehicle on its scenario file, then waits until each bridge has printed a line
// containing `ready_line`. Reports fatal failures: call under ASSERT_NO_FATAL_FAILURE.
template <size_t N>
void StartVehicles(std::array<Vehicle, N>& vehicles, const std::array<std::string, N>& scenarios,
                   const std::string& ready_line) {
  for (size_t i = 0; i < N; ++i) {
    Vehicle& v = vehicles[i];
    v.name = VehicleName(i);
    ASSERT_TRUE(v.sim.Start(scenarios[i])) << v.sim.process.Output();
    v.bridge = StartBridge({"--port", std::to_string(v.sim.port), "--ros-args", "-r",
                            "__ns:=/" + v.name, "-p", "relative_names:=true"});
    ASSERT_NE(v.bridge, nullptr);
  }
  for (Vehicle& v : vehicles) {
    ASSERT_GE(v.bridge->WaitForLine(ready_line, 30s), 0) << v.bridge->Output();
  }
}

// Ends every bridge in order (EndBridge), then its stand-in.
template <size_t N>
void EndVehicles(std::array<Vehicle, N>& vehicles) {
  for (Vehicle& v : vehicles) {
    if (v.bridge) EndBridge(*v.bridge);
    v.bridge.reset();
    v.sim.process.Signal(SIGTERM);
  }
}

// A fatal failure unless every bridge still runs.
template <size_t N>
void AssertVehiclesRunning(std::array<Vehicle, N>& vehicles) {
  for (Vehicle& v : vehicles) {
    ASSERT_NE(v.bridge, nullptr);
    ASSERT_TRUE(v.bridge->Running()) << v.bridge->Output();
  }
}

// Resident set size of a process in bytes, from /proc; 0 when it cannot be read.
inline size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs kavro_ros with `args` to its end within `limit` (RunToEnd).
inline RosResult RunRos(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {KAVRO_ROS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, limit);
}

// Traffic both ways through `bridge`, linked to `sim` whose scenario has the bridge publish
// std_msgs/String `data` on /sim/chatter and subscribe /ros/cmd of the same type: a ROS 2
// subscriber gets the stand-in's message, and the stand-in gets a ROS 2 publisher's.
inline void ExpectTrafficBothWays(Sim& sim, Process& bridge, const std::string& data) {
  const RosResult echo =
      RunRos({"echo", "/sim/chatter", "std_msgs/String", "--count", "1", "--timeout", "20"}, 30s);
  EXPECT_EQ(echo.code, 0) << echo.output << bridge.Output();
  EXPECT_NE(echo.output.find("data: " + data), std::string::npos) << echo.output;

  const size_t from = sim.process.Lines().size();
  Process pub;
  ASSERT_TRUE(pub.Start({KAVRO_ROS_BIN, "pub", "/ros/cmd", "std_msgs/String", "{data: up}",
                         "--rate", "5", "--count", "100", "--wait-timeout", "20"}));
  const int got =
      sim.process.WaitForLine("recv topic=/ros/cmd bytes=6 hex=020000007570", 30s, from);
  pub.Kill();
  EXPECT_GE(got, 0) << sim.process.Output() << bridge.Output();
}

}  // namespace kavro_e2e
