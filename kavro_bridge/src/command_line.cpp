#include "command_line.h"

#include <algorithm>

namespace command_line {

std::vector<std::string> BridgeArguments(int argc, const char* const* argv) {
  std::vector<std::string> own;
  bool in_ros_arguments = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i > 0 && argument == "--ros-args") {
      in_ros_arguments = true;
    } else if (in_ros_arguments) {
      if (argument == "--") in_ros_arguments = false;
    } else {
      own.push_back(argument);
    }
  }
  return own;
}

const std::string* Option(const std::vector<std::string>& arguments, const std::string& option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || found + 1 == arguments.end()) return nullptr;
  return &*(found + 1);
}

}  // namespace command_line
