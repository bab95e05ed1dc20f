// Soak: the bridge, the stand-in and ROS 2 peers as processes for a long run under steady
// traffic both ways (50 Hz text each way, 1080p camera frames at 5 Hz, a service call every
// second, the simulator ending its stream every minute so the bridge relinks). Every interval
// it prints the bridge's resident memory, threads and open descriptors; at the end the start,
// minimum, maximum and end of each. A bridge that leaks shows an end far above its start.
//
// The camera frames are the stand-in's generated pixels (they compress about 3:1, more than
// natural frames); what matters here is that each frame is inflated and published.
//
// Run with ROS_LOCALHOST_ONLY=1 and a ROS_DOMAIN_ID of its own:
//   kavro_soak [--minutes M] [--interval S] [--calls on|off|peers]
// (peers: a ROS 2 peer process a second that only comes and goes, no call)
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

using kavro_test::Process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kScenario[] = R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers:
    - {topic: /sim/chatter, type: std_msgs/String}
    - {topic: /sim/camera, type: sensor_msgs/Image}
  services: [{name: /sim/trigger, type: std_srvs/Trigger}]
streams: {end_after_ms: 60000}
stream:
  - {topic: /sim/chatter, type: std_msgs/String, value: {data: soak}, count: 0, rate: 50}
  - topic: /sim/camera
    type: sensor_msgs/Image
    value: {header: {frame_id: cam}, height: 1080, width: 1920, encoding: rgb8, step: 5760}
    data_fill: 6220800
    count: 0
    rate: 5
replies:
  - {name: /sim/trigger, type: std_srvs/Trigger, value: {success: true, message: done}}
)";

struct Sample {
  double rss_mib = 0;
  long threads = 0;
  long fds = 0;
};

Sample Read(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(dir)) s.fds += e->d_name[0] != '.';
    closedir(dir);
  }
  return s;
}

struct Range {
  double start = 0, min = 0, max = 0, end = 0;
  void Add(double v, bool first) {
    if (first) start = min = max = v;
    min = std::min(min, v);
    max = std::max(max, v);
    end = v;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  int interval = 10;
  std::string calls_mode = "on";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--calls") == 0) calls_mode = argv[i + 1];
  }
  if (!std::getenv("ROS_LOCALHOST_ONLY")) setenv("ROS_LOCALHOST_ONLY", "1", 1);

  const std::string scenario = "/tmp/kavro_soak_" + std::to_string(getpid()) + ".yaml";
  std::ofstream(scenario) << kScenario;
  Process sim;
  if (!sim.Start({KAVRO_SIM_BIN, "--addr", "127.0.0.1", "--port", "0", "--scenario", scenario,
                  "--log", "/dev/null"})) {
    return 1;
  }
  const int listening = sim.WaitForLine("listening on 127.0.0.1:", 15s);
  if (listening < 0) {
    std::fprintf(stderr, "soak: the stand-in did not start\n%s", sim.Output().c_str());
    return 1;
  }
  const std::string line = sim.Lines()[listening];
  const std::string port = line.substr(line.rfind(':') + 1);

  Process bridge;
  if (!bridge.Start({KAVRO_BRIDGE_BIN, "--port", port}) ||
      bridge.WaitForLine("Create Nodes", 30s) < 0) {
    std::fprintf(stderr, "soak: the bridge did not link\n%s", bridge.Output().c_str());
    return 1;
  }
  Process pub, echo;
  pub.Start({KAVRO_ROS_BIN, "pub", "/ros/cmd", "std_msgs/String", "{data: from ros}", "--rate",
             "50", "--wait-timeout", "60"});
  echo.Start({KAVRO_ROS_BIN, "echo", "/sim/camera", "sensor_msgs/Image", "--timeout",
              std::to_string(static_cast<int>(minutes * 60 + 120))});

  std::printf("soak: %.1f min, sample every %d s (RSS MiB, threads, descriptors of the bridge)\n",
              minutes, interval);
  std::printf("%8s %9s %8s %6s %8s %8s\n", "t_s", "rss_mib", "threads", "fds", "relinks", "calls");
  Range rss, threads, fds;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(minutes * 60));
  Clock::time_point next_sample = begin;
  size_t calls_ok = 0, calls = 0;
  bool first = true;
  std::unique_ptr<Process> call;
  while (Clock::now() < end && bridge.Running()) {
    // One service call at a time, one a second.
    if (call && !call->Running()) {
      int status = 0;
      call->WaitExit(0ms, &status);
      calls_ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
      call.reset();
    }
    if (!call && calls_mode != "off") {
      call = std::make_unique<Process>();
      if (calls_mode == "peers") {
        // A ROS 2 peer that comes and goes without calling: its discovery alone.
        call->Start({KAVRO_ROS_BIN, "list", "--wait", "0.5"});
      } else {
        call->Start(
            {KAVRO_ROS_BIN, "call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "10"});
      }
      ++calls;
    }
    if (Clock::now() >= next_sample) {
      const Sample s = Read(bridge.pid());
      rss.Add(s.rss_mib, first);
      threads.Add(static_cast<double>(s.threads), first);
      fds.Add(static_cast<double>(s.fds), first);
      first = false;
      std::printf("%8.0f %9.1f %8ld %6ld %8zu %8zu\n",
                  std::chrono::duration<double>(Clock::now() - begin).count(), s.rss_mib, s.threads,
                  s.fds, bridge.Count("Try Connect to "), calls_ok);
      std::fflush(stdout);
      next_sample += std::chrono::seconds(interval);
    }
    std::this_thread::sleep_for(1s);  // the pace of the calls
  }
  const bool alive = bridge.Running();
  bridge.Write("\n");
  int status = 0;
  const bool ended = bridge.WaitExit(10s, &status);
  pub.Signal(SIGTERM);
  echo.Signal(SIGTERM);
  sim.Signal(SIGTERM);

  std::printf("\n%-12s %8s %8s %8s %8s\n", "", "start", "min", "max", "end");
  std::printf("%-12s %8.1f %8.1f %8.1f %8.1f\n", "rss_mib", rss.start, rss.min, rss.max, rss.end);
  std::printf("%-12s %8.0f %8.0f %8.0f %8.0f\n", "threads", threads.start, threads.min, threads.max,
              threads.end);
  std::printf("%-12s %8.0f %8.0f %8.0f %8.0f\n", "descriptors", fds.start, fds.min, fds.max,
              fds.end);
  std::printf("%s: %zu of %zu; relinks: %zu; camera frames echoed: %zu\n",
              calls_mode == "peers" ? "peer processes ended well" : "service calls answered",
              calls_ok, calls, bridge.Count("Try Connect to "), echo.Count("encoding: rgb8"));
  std::printf("bridge %s, %s\n", alive ? "ran to the end" : "ended early",
              ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "exited 0 on Enter"
                                                                     : "did not exit cleanly");
  return alive && ended ? 0 : 1;
}
