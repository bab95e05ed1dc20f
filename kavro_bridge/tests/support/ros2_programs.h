#pragma once

// Programs of a ROS 2 installation (the ros2 command line, launch, demo nodes, rclpy scripts)
// as test peers, started through the installation's setup script so that only they see its
// environment. Real() uses the installation the test was built for (KAVRO_ROS2_SETUP, which
// kavro_ros2_test defines).

#include <string>
#include <vector>

namespace kavro_test {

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
#endif

}  // namespace kavro_test
