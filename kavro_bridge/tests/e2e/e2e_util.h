#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

// Builds without the ROS 2 peer compile the console tests only.
#ifndef KAVRO_ROS_BIN
#define KAVRO_ROS_BIN ""
#endif

namespace kavro_e2e {

using namespace std::chrono_literals;

// Writes `text` to a fresh file under the test temp folder and returns its path.
inline std::string WriteTempFile(const std::string& name, const std::string& text) {
  const std::string path =
      ::testing::TempDir() + "kavro_e2e_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

// The stand-in as a process on 127.0.0.1; port 0 picks a free port.
struct Sim {
  Process process;
  int port = 0;

  bool Start(const std::string& scenario_path, int want_port = 0) {
    if (!process.Start({KAVRO_SIM_BIN, "--addr", "127.0.0.1", "--port", std::to_string(want_port),
                        "--scenario", scenario_path})) {
      return false;
    }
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

// Resident set size of a process in bytes, from /proc; 0 when it cannot be read.
inline size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs kavro_ros to its end (bounded); returns its output and exit code.
struct RosResult {
  int code = -1;
  std::string output;
};

inline RosResult RunRos(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {KAVRO_ROS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p;
  RosResult r;
  if (!p.Start(argv)) return r;
  int status = 0;
  if (!p.WaitExit(limit, &status)) {
    p.Kill();
    r.output = p.Output() + "(killed after the limit)";
    return r;
  }
  p.WaitForLine("\x01never", 2s);  // lets the reader collect the last lines (ends at EOF)
  for (const auto& line : p.Lines()) r.output += line + "\n";
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kavro_e2e
