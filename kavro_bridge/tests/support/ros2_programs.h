#pragma once

// Programs of a ROS 2 installation (the ros2 command line, launch, demo nodes, rclpy scripts)
// as test peers, started through the installation's setup script so that only they see its
// environment. Real() uses the installation the test was built for (KAVRO_ROS2_SETUP, which
// kavro_ros2_test defines).

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace kavro_test {

// The middleware of the programs a test starts (the bridge's and the installation's peers),
// RMW_IMPLEMENTATION as each test's registration sets it; this installation's default else.
inline std::string PeersMiddleware() {
  const char* rmw = std::getenv("RMW_IMPLEMENTATION");
  return rmw != nullptr && *rmw != '\0' ? rmw : "rmw_cyclonedds_cpp";
}

// Whether that middleware is Fast DDS (rmw_fastrtps_cpp or rmw_fastrtps_dynamic_cpp).
inline bool PeersOnFastDds() { return PeersMiddleware().rfind("rmw_fastrtps", 0) == 0; }

// argv of a program of the installation whose setup script is `setup`: a shell that sources
// it, exports `exports` (e.g. "RMW_IMPLEMENTATION=rmw_cyclonedds_cpp"; may be empty), then
// becomes the program, so that the PID is the program's.
inline std::vector<std::string> InstallationProgram(const std::string& setup,
                                                    const std::vector<std::string>& args,
                                                    const std::string& exports = "") {
  std::string script = "source \"$0\"";
  if (!exports.empty()) script += " && export " + exports;
  script += " && exec \"$@\"";
  std::vector<std::string> argv = {"/bin/bash", "-c", script, setup};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

#ifdef KAVRO_ROS2_SETUP
inline std::vector<std::string> Real(const std::vector<std::string>& args) {
  return InstallationProgram(KAVRO_ROS2_SETUP, args);
}

// `ros2 param get --no-daemon <node> <name>`, run again until it answers: the verb has no
// --spin-time, and its fixed discovery wait (0.5 s) misses a node now and then on Fast DDS
// ("Node not found"); and it waits for ever for a reply that does not come (on Fast DDS a
// call made as the two sides are still matching can be lost: once in a whole run of the
// suites on a loaded host), so each run is bounded to 10 s. The last result.
inline RosResult ParamGet(const std::string& node, const std::string& name) {
  return RunUntil(
      Real({"ros2", "param", "get", "--no-daemon", node, name}),
      [](const std::string&) { return true; }, std::chrono::seconds(45), std::chrono::seconds(10));
}
#endif

}  // namespace kavro_test
