// Soak: the bridge, the stand-in and ROS 2 peers as processes for a long run under steady
// traffic both ways (50 Hz text each way, 1080p camera frames at 5 Hz, a service call every
// second, the simulator ending its stream every minute so the bridge relinks). Every interval
// it prints the bridge's resident memory, threads and open descriptors; at the end the start,
// minimum, maximum and end of each. A bridge that leaks shows an end far above its start.
//
// The camera frames are the stand-in's generated pixels (they compress about 3:1, more than
// natural frames); what matters here is that each frame is inflated and published.
//
// The growth that matters is the slope of the floor: the anonymous resident size (the
// process's own memory; pages of mapped libraries come and go with the page cache) is sampled
// every interval, the minimum of each minute kept, and after the warm-up minutes a
// least-squares line through those minima gives MiB per hour (frames in flight make the peaks
// noisy). The anonymous size is split into the allocator's heap (the [heap] mapping) and the
// rest (thread stacks, blocks mapped on their own, libraries' own mappings), each with its
// slope, so a growth shows where it lives.
//
// Run with ROS_LOCALHOST_ONLY=1 and a ROS_DOMAIN_ID of its own:
//   kavro_soak [--minutes M] [--interval S] [--warmup M] [--calls on|off|peers|churn]
//              [--relink S] [--parallel N] [--bridge BIN [--bridge-setup FILE]]
// calls: on, a service call process a second; peers, a ROS 2 peer process a second that only
// comes and goes, no call; churn, both side by side. --relink: seconds between the stream's
// ends (60); --parallel: that many of each process at a time (1), for a churn some times
// faster than a real one, whose slopes show in minutes.
// --bridge runs another bridge binary (a colcon build's, say) in place of this build's;
// --bridge-setup names a bash file sourced before it starts (its ROS 2 environment).
// The stand-in, the ROS 2 tool and the bridge are taken from beside kavro_soak when they are
// there (a copy of the build's bin and lib folders runs while the build changes), else from
// the build.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
streams: {end_after_ms: @RELINK_MS@}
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
  double anon_mib = 0;  // the resident pages of the process's own memory, not of mapped files
  double heap_mib = 0;  // ... of them in the allocator's heap
  long threads = 0;
  long fds = 0;
};

// The anonymous resident pages of the [heap] mapping, in MiB.
double HeapMib(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool in_heap = false;
  double kib = 0;
  while (std::getline(smaps, line)) {
    // A mapping's first line starts with its address range ("lo-hi perms ..."); its fields
    // ("Name:   value kB") follow.
    const size_t colon = line.find(':');
    const size_t dash = line.find('-');
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
      in_heap = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
    } else if (in_heap && line.rfind("Anonymous:", 0) == 0) {
      kib += std::stod(line.substr(10));
    }
  }
  return kib / 1024.0;
}

Sample Read(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) s.anon_mib = std::stod(line.substr(8)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(dir)) s.fds += e->d_name[0] != '.';
    closedir(dir);
  }
  s.heap_mib = HeapMib(pid);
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

// The slope in MiB per hour of a least-squares line through (minute, minimum) points, NaN with
// fewer than two points.
double SlopePerHour(const std::vector<std::pair<double, double>>& minima) {
  const double n = static_cast<double>(minima.size());
  if (minima.size() < 2) return std::nan("");
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [minute, mib] : minima) {
    sx += minute;
    sy += mib;
    sxx += minute * minute;
    sxy += minute * mib;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60.0;
}

// A ROS 2 process started once a second in each of `parallel` slots, one at a time per slot,
// counting how many ended with 0.
class EverySecond {
 public:
  EverySecond(std::vector<std::string> argv, int parallel)
      : argv_(std::move(argv)), slots_(static_cast<size_t>(parallel)) {}

  // Reaps the ones that ended and starts the next in their slots.
  void Tick() {
    for (std::unique_ptr<Process>& process : slots_) {
      if (process && !process->Running()) {
        int status = 0;
        process->WaitExit(0ms, &status);
        ok_ += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        process.reset();
      }
      if (!process) {
        process = std::make_unique<Process>();
        process->Start(argv_);
        ++started_;
      }
    }
  }
  size_t ok() const { return ok_; }
  size_t started() const { return started_; }

 private:
  std::vector<std::string> argv_;
  std::vector<std::unique_ptr<Process>> slots_;
  size_t ok_ = 0, started_ = 0;
};

// (minute, lowest value in it) of a series sampled every interval.
class MinuteMinima {
 public:
  void Add(double t_s, double value) {
    const double minute = std::floor(t_s / 60);
    if (minima_.empty() || minima_.back().first != minute) {
      minima_.emplace_back(minute, value);
    } else {
      minima_.back().second = std::min(minima_.back().second, value);
    }
  }
  // Those after `warmup` minutes, the last (cut short) minute left out.
  std::vector<std::pair<double, double>> Fitted(double warmup, double minutes) const {
    std::vector<std::pair<double, double>> fitted;
    for (const auto& point : minima_) {
      if (point.first >= warmup && point.first + 1 < minutes) fitted.push_back(point);
    }
    return fitted;
  }
  const std::vector<std::pair<double, double>>& all() const { return minima_; }

 private:
  std::vector<std::pair<double, double>> minima_;
};

// `name` beside this program when it is there, else `built` (the build's path).
std::string Tool(const char* name, const char* built) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return built;
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + name;
  return access(path.c_str(), X_OK) == 0 ? path : built;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  int interval = 10;
  double warmup = 5;
  int relink_s = 60;
  int parallel = 1;
  std::string calls_mode = "on";
  const std::string sim_bin = Tool("kavro_sim", KAVRO_SIM_BIN);
  const std::string ros_bin = Tool("kavro_ros", KAVRO_ROS_BIN);
  std::string bridge_bin = Tool("kavro_bridge", KAVRO_BRIDGE_BIN);
  std::string bridge_setup;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--calls") == 0) calls_mode = argv[i + 1];
    if (std::strcmp(argv[i], "--relink") == 0) relink_s = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--parallel") == 0) parallel = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--bridge") == 0) bridge_bin = argv[i + 1];
    if (std::strcmp(argv[i], "--bridge-setup") == 0) bridge_setup = argv[i + 1];
  }
  if (calls_mode != "on" && calls_mode != "off" && calls_mode != "peers" && calls_mode != "churn") {
    std::fprintf(stderr, "soak: --calls takes on, off, peers or churn, not '%s'\n",
                 calls_mode.c_str());
    return 2;
  }
  if (interval < 1 || interval > 60) {
    std::fprintf(stderr, "soak: --interval takes 1 to 60 seconds\n");
    return 2;
  }
  if (relink_s < 2 || relink_s > 3600) {
    std::fprintf(stderr, "soak: --relink takes 2 to 3600 seconds\n");
    return 2;
  }
  if (parallel < 1 || parallel > 16) {
    std::fprintf(stderr, "soak: --parallel takes 1 to 16\n");
    return 2;
  }
  if (!std::getenv("ROS_LOCALHOST_ONLY")) setenv("ROS_LOCALHOST_ONLY", "1", 1);

  const std::string scenario = "/tmp/kavro_soak_" + std::to_string(getpid()) + ".yaml";
  std::string text = kScenario;
  const std::string mark = "@RELINK_MS@";
  text.replace(text.find(mark), mark.size(), std::to_string(relink_s * 1000));
  std::ofstream(scenario) << text;
  Process sim;
  if (!sim.Start({sim_bin, "--addr", "127.0.0.1", "--port", "0", "--scenario", scenario, "--log",
                  "/dev/null"})) {
    return 1;
  }
  const int listening = sim.WaitForLine("listening on 127.0.0.1:", 15s);
  if (listening < 0) {
    std::fprintf(stderr, "soak: the stand-in did not start\n%s", sim.Output().c_str());
    return 1;
  }
  const std::string line = sim.Lines()[listening];
  const std::string port = line.substr(line.rfind(':') + 1);

  // The setup file and the binary reach bash as arguments, never as part of its script.
  const std::vector<std::string> bridge_argv =
      bridge_setup.empty()
          ? std::vector<std::string>{bridge_bin, "--port", port}
          : std::vector<std::string>{"/bin/bash",
                                     "-c",
                                     "set +u; source \"$1\" || exit 1; exec \"$2\" --port \"$3\"",
                                     "kavro_soak",
                                     bridge_setup,
                                     bridge_bin,
                                     port};
  std::printf("soak: bridge %s%s%s\n", bridge_bin.c_str(), bridge_setup.empty() ? "" : " after ",
              bridge_setup.c_str());
  Process bridge;
  if (!bridge.Start(bridge_argv) || bridge.WaitForLine("Create Nodes", 30s) < 0) {
    std::fprintf(stderr, "soak: the bridge did not link\n%s", bridge.Output().c_str());
    return 1;
  }
  Process pub, echo;
  pub.Start({ros_bin, "pub", "/ros/cmd", "std_msgs/String", "{data: from ros}", "--rate", "50",
             "--wait-timeout", "60"});
  echo.Start({ros_bin, "echo", "/sim/camera", "sensor_msgs/Image", "--timeout",
              std::to_string(static_cast<int>(minutes * 60 + 120))});

  std::printf(
      "soak: %.1f min, sample every %d s (RSS MiB, threads, descriptors of the bridge), a relink "
      "every %d s, %d of each churn process at a time\n",
      minutes, interval, relink_s, parallel);
  std::printf("%8s %9s %9s %9s %8s %6s %8s %8s %8s\n", "t_s", "rss_mib", "anon_mib", "heap_mib",
              "threads", "fds", "relinks", "calls", "peers");
  Range rss, anon, threads, fds;
  // Lowest anonymous resident size in each minute, and its heap and other parts: pages of
  // mapped files come and go with the machine's page cache, so the whole resident size is not
  // what a leak moves.
  MinuteMinima anon_minima, heap_minima, rest_minima;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(minutes * 60));
  Clock::time_point next_sample = begin;
  bool first = true;
  EverySecond calls({ros_bin, "call", "/sim/trigger", "std_srvs/Trigger", "{}", "--timeout", "10"},
                    parallel);
  // A ROS 2 peer that comes and goes without calling: its discovery alone.
  EverySecond peers({ros_bin, "list", "--wait", "0.5"}, parallel);
  const bool with_calls = calls_mode == "on" || calls_mode == "churn";
  const bool with_peers = calls_mode == "peers" || calls_mode == "churn";
  while (Clock::now() < end && bridge.Running()) {
    if (with_calls) calls.Tick();
    if (with_peers) peers.Tick();
    if (Clock::now() >= next_sample) {
      const Sample s = Read(bridge.pid());
      const double t = std::chrono::duration<double>(Clock::now() - begin).count();
      rss.Add(s.rss_mib, first);
      anon.Add(s.anon_mib, first);
      threads.Add(static_cast<double>(s.threads), first);
      fds.Add(static_cast<double>(s.fds), first);
      first = false;
      anon_minima.Add(t, s.anon_mib);
      heap_minima.Add(t, s.heap_mib);
      rest_minima.Add(t, s.anon_mib - s.heap_mib);
      std::printf("%8.0f %9.1f %9.1f %9.1f %8ld %6ld %8zu %8zu %8zu\n", t, s.rss_mib, s.anon_mib,
                  s.heap_mib, s.threads, s.fds, bridge.Count("Try Connect to "), calls.ok(),
                  peers.ok());
      std::fflush(stdout);
      next_sample += std::chrono::seconds(interval);
    }
    std::this_thread::sleep_for(1s);  // the pace of the calls and peers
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
  std::printf("%-12s %8.1f %8.1f %8.1f %8.1f\n", "anon_mib", anon.start, anon.min, anon.max,
              anon.end);
  std::printf("%-12s %8.0f %8.0f %8.0f %8.0f\n", "threads", threads.start, threads.min, threads.max,
              threads.end);
  std::printf("%-12s %8.0f %8.0f %8.0f %8.0f\n", "descriptors", fds.start, fds.min, fds.max,
              fds.end);
  std::printf(
      "service calls answered: %zu of %zu; peer processes ended well: %zu of %zu; relinks: %zu; "
      "camera frames echoed: %zu\n",
      calls.ok(), calls.started(), peers.ok(), peers.started(), bridge.Count("Try Connect to "),
      echo.Count("encoding: rgb8"));
  std::printf("per-minute minima of anon_mib (MiB):");
  for (const auto& point : anon_minima.all()) std::printf(" %.1f", point.second);
  std::printf("\n");
  // The last minute may be cut short; it is left out with the warm-up.
  const auto fitted = anon_minima.Fitted(warmup, minutes);
  std::printf("anon slope: %.2f MiB/h over %zu per-minute minima after %.0f min of warm-up\n",
              SlopePerHour(fitted), fitted.size(), warmup);
  std::printf("  of it the heap: %.2f MiB/h; the rest (stacks, own mappings): %.2f MiB/h\n",
              SlopePerHour(heap_minima.Fitted(warmup, minutes)),
              SlopePerHour(rest_minima.Fitted(warmup, minutes)));
  std::printf("bridge %s, %s\n", alive ? "ran to the end" : "ended early",
              ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "exited 0 on Enter"
                                                                     : "did not exit cleanly");
  return alive && ended ? 0 : 1;
}
