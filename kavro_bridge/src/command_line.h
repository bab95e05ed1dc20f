#pragma once

#include <string>
#include <vector>

// The bridge's own command-line options. ROS 2 arguments (from `--ros-args` up to a lone `--` or
// the end, as often as given) belong to rcl; the bridge reads its options only outside them, so
// `--port` inside `--ros-args ... --` is not the bridge's.
namespace command_line {

// argv without the ROS 2 arguments and their `--ros-args` / `--` markers; argv[0] stays first.
std::vector<std::string> BridgeArguments(int argc, const char* const* argv);

// The value after the first `option` in `arguments`, or null when the option is absent or last.
const std::string* Option(const std::vector<std::string>& arguments, const std::string& option);

}  // namespace command_line
