/*
 * Turns argv and the node's parameters into the settings the bridge runs with. BridgeArguments
 * comes first: HelpRequested, Option and Settle know nothing of the ROS 2 markers and expect its
 * result. Settle then takes each value from the option, else from the parameter, else leaves what
 * the caller's Settings already holds. Nothing is kept between calls.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdint>
#include <variant>

namespace command_line {

std::vector<std::string> BridgeArguments(int argc, const char* const* argv) {
  std::vector<std::string> own;
  bool in_ros_arguments = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    // The program name is kept whatever it reads. For example, "kavro_bridge --port 80 --ros-args
    // -r a:=b -- --log Info" leaves "kavro_bridge --port 80 --log Info".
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
  // Points into `arguments`, so it holds only while that vector lives unchanged.
  return &*(found + 1);
}

bool HelpRequested(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return true;
  }
  return false;
}

std::string Usage() {
  return "Usage: kavro_bridge [--addr ADDRESS] [--port PORT] [--log LEVEL] [--ros-args ... [--]]\n"
         "Joins a driving simulator's gRPC server to the ROS 2 graph.\n"
         "  --addr ADDRESS  simulator address, used verbatim (default 127.0.0.1)\n"
         "  --port PORT     simulator port, 1 to 65535 (default 7789)\n"
         "  --log LEVEL     ROS 2 default logger level: Debug, Info, Warn, Error or Fatal\n"
         "  -h, --help      print this help and exit\n"
         "ROS 2 arguments follow --ros-args, up to a lone -- or the end, e.g.\n"
         "  --ros-args -r __ns:=/car1 -r __node:=bridge_a --params-file FILE\n"
         "Parameters (-p NAME:=VALUE or a parameters file): addr and port, used when the\n"
         "option is not given; relative_names (true: the simulator's absolute names resolve\n"
         "under the node's namespace).\n"
         "Exit status: 0 after Enter, SIGINT or SIGTERM; 1 when ROS 2 cannot be initialised;\n"
         "2 for arguments that cannot be used.";
}

bool ParsePort(const std::string& text, int* port) {
  // Digits only: strtoul would take a sign, leading blanks and trailing text.
  if (text.empty() || text.size() > 5) return false;
  // At most five digits get here, so the value stays within 99999 and cannot overflow an int.
  // Leading zeros count as digits: "00080" is 80, "000080" is refused.
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Refuses what five digits can still spell, such as "0" or "70000"; `*port` is untouched on
  // every failure.
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Values are settled in order, so a false result over the port can leave the address already
// changed.
bool Settle(const std::vector<std::string>& arguments, const Parameters& parameters,
            Settings* settings, std::string* error) {
  if (const std::string* value = Option(arguments, "--addr")) {
    settings->address = *value;
    settings->default_address = false;
  } else if (const ParameterValue* value = parameters.Find("addr")) {
    const std::string* text = std::get_if<std::string>(value);
    if (text == nullptr) {
      *error = "Invalid parameter addr: the simulator address is a string";
      return false;
    }
    settings->address = *text;
    settings->default_address = false;
  }

  // A bad --port ends in an error even when the parameter holds a usable port.
  if (const std::string* value = Option(arguments, "--port")) {
    if (!ParsePort(*value, &settings->port)) {
      *error = "Invalid --port value \"" + *value + "\": a port is a number from 1 to 65535";
      return false;
    }
  } else if (const ParameterValue* value = parameters.Find("port")) {
    const int64_t* number = std::get_if<int64_t>(value);
    // The range is checked on the 64-bit value, before the cast: 4294967376 narrowed to 32 bits
    // first would pass as port 80.
    if (number == nullptr || *number < 1 || *number > 65535) {
      *error = "Invalid parameter port: a port is an integer from 1 to 65535";
      return false;
    }
    settings->port = static_cast<int>(*number);
  }

  if (const ParameterValue* value = parameters.Find("relative_names")) {
    const bool* on = std::get_if<bool>(value);
    if (on == nullptr) {
      *error = "Invalid parameter relative_names: it is true or false";
      return false;
    }
    settings->relative_names = *on;
  }
  return true;
}

}  // namespace command_line
