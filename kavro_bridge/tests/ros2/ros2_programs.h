#pragma once

// Programs of a ROS 2 installation (the ros2 command line, launch) as test peers: started
// through the installation's setup script so that only they see its environment.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace kavro_e2e {

// The middleware of the programs this test starts (the bridge's and the installation's peers),
// RMW_IMPLEMENTATION as each test's registration sets it; this installation's default else.
inline std::string PeersMiddleware() {
  const char* rmw = std::getenv("RMW_IMPLEMENTATION");
  return rmw != nullptr && *rmw != '\0' ? rmw : "rmw_cyclonedds_cpp";
}

// Whether that middleware is Fast DDS (rmw_fastrtps_cpp or rmw_fastrtps_dynamic_cpp).
inline bool PeersOnFastDds() { return PeersMiddleware().rfind("rmw_fastrtps", 0) == 0; }

// argv of a program of the installation: a shell that sources its setup script, then becomes
// the program (so the PID is the program's).
inline std::vector<std::string> Real(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", "-c", "source \"$0\" && exec \"$@\"",
                                   KAVRO_ROS2_SETUP};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs a program to its end (bounded); exit code (-1 when killed) and output.
inline RosResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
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

// Runs `argv` again and again (each run bounded by `each`) until its output satisfies `done` or
// `deadline` has passed: for what discovery shows only after a while. The last result.
inline RosResult RunUntil(const std::vector<std::string>& argv,
                          const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds deadline,
                          std::chrono::milliseconds each = 30s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  RosResult r;
  do {
    r = RunToEnd(argv, each);
  } while ((r.code != 0 || !done(r.output)) && std::chrono::steady_clock::now() < until);
  return r;
}

// `ros2 param get --no-daemon <node> <name>`, run again until it answers: the verb has no
// --spin-time, and its fixed discovery wait (0.5 s) misses a node now and then on Fast DDS
// ("Node not found"); and it waits for ever for a reply that does not come (on Fast DDS a
// call made as the two sides are still matching can be lost: once in a whole run of the
// suites on a loaded host), so each run is bounded to 10 s. The last result.
inline RosResult ParamGet(const std::string& node, const std::string& name) {
  return RunUntil(
      Real({"ros2", "param", "get", "--no-daemon", node, name}),
      [](const std::string&) { return true; }, 45s, 10s);
}

// The lines of `output`, each whole.
inline std::vector<std::string> OutputLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline bool HasLine(const std::string& output, const std::string& line) {
  for (const std::string& l : OutputLines(output)) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace kavro_e2e
