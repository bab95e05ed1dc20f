/*
 * Separates the bridge's own arguments from the ROS 2 ones and merges them with node parameters
 * into one settled configuration. The split comes first: lookups and the help test work on the
 * vector it returns, so they never see a ROS 2 argument. Settling then takes each value from its
 * option or else its parameter, and leaves the field untouched when neither exists, so the caller
 * passes in a Settings that already holds the defaults. Nothing here keeps state between calls.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdint>
#include <variant>

namespace command_line {

// One flag tracks whether the scan is inside a ROS 2 section. For example, "bridge --port 7000
// --ros-args -r a:=b -- --log Info" yields "bridge --port 7000 --log Info".
std::vector<std::string> BridgeArguments(int argc, const char* const* argv) {
  std::vector<std::string> own;
  bool in_ros_arguments = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    // The index test keeps argv[0] whatever its text, which HelpRequested relies on when it skips
    // element 0. A repeated marker inside a section just leaves the flag set.
    if (i > 0 && argument == "--ros-args") {
      in_ros_arguments = true;
    } else if (in_ros_arguments) {
      // A "--" is swallowed only when it closes a section; elsewhere it stays as an ordinary
      // argument.
      if (argument == "--") in_ros_arguments = false;
    } else {
      own.push_back(argument);
    }
  }
  return own;
}

// The result points into `arguments`, so it is valid only while that vector lives unchanged. With
// "--port 1 --port 2" the first wins, and the next element is the value even if it begins with a
// dash.
const std::string* Option(const std::vector<std::string>& arguments, const std::string& option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || found + 1 == arguments.end()) return nullptr;
  return &*(found + 1);
}

bool HelpRequested(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return true;
  }
  return false;
}

// The default address and port are spelled out in this text and again in Settings, so a change to
// one needs the other.
std::string Usage() {
  return "Usage: kavro_bridge [--addr ADDRESS] [--port PORT] [--log LEVEL]\n"
         "                    [--tls-ca FILE [--tls-cert FILE --tls-key FILE] [--tls-server-name "
         "NAME]]\n"
         "                    [--ros-args ... [--]]\n"
         "Joins a driving simulator's gRPC server to the ROS 2 graph.\n"
         "  --addr ADDRESS  simulator address, used verbatim (default 127.0.0.1)\n"
         "  --port PORT     simulator port, 1 to 65535 (default 7789)\n"
         "  --log LEVEL     ROS 2 default logger level: Debug, Info, Warn, Error or Fatal\n"
         "  --tls-ca FILE   TLS to the simulator, its certificate verified by the CAs in FILE\n"
         "                  (PEM); without it the link is plaintext\n"
         "  --tls-cert FILE, --tls-key FILE\n"
         "                  the bridge's certificate (PEM) and its unencrypted key, for\n"
         "                  simulators that require client certificates; the key file must be\n"
         "                  readable by its owner alone\n"
         "  --tls-server-name NAME\n"
         "                  the name the simulator's certificate must carry (default: ADDRESS)\n"
         "  -h, --help      print this help and exit\n"
         "ROS 2 arguments follow --ros-args, up to a lone -- or the end, e.g.\n"
         "  --ros-args -r __ns:=/car1 -r __node:=bridge_a --params-file FILE\n"
         "Parameters (-p NAME:=VALUE or a parameters file): addr, port, tls_ca, tls_cert,\n"
         "tls_key and tls_server_name, used when the option is not given; relative_names\n"
         "(true: the simulator's absolute names resolve under the node's namespace).\n"
         "Exit status: 0 after Enter, SIGINT or SIGTERM; 1 when ROS 2 cannot be initialised;\n"
         "2 for arguments that cannot be used.";
}

bool ParsePort(const std::string& text, int* port) {
  // Digits only: strtoul would take a sign, leading blanks and trailing text.
  if (text.empty() || text.size() > 5) return false;
  // Five digits at most keep this at 99999 or less, so it cannot overflow an int. Leading zeros
  // count toward the five: "00080" gives 80, "000080" is refused.
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Stops at the first error, with fields settled before it already overwritten, so `settings` is
// usable only after true. A parameter overridden by its option is not looked at, not even for its
// type.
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

  if (const std::string* value = Option(arguments, "--port")) {
    if (!ParsePort(*value, &settings->port)) {
      *error = "Invalid --port value \"" + *value + "\": a port is a number from 1 to 65535";
      return false;
    }
  } else if (const ParameterValue* value = parameters.Find("port")) {
    const int64_t* number = std::get_if<int64_t>(value);
    // The range is tested on the 64-bit value, before the cast: 4294967297 narrowed first would
    // typically become 1 and pass as a port.
    if (number == nullptr || *number < 1 || *number > 65535) {
      *error = "Invalid parameter port: a port is an integer from 1 to 65535";
      return false;
    }
    settings->port = static_cast<int>(*number);
  }

  // The TLS settings: each option wins over its parameter; "" is not given.
  const struct {
    const char* option;
    const char* parameter;
    const char* what;
    std::string* value;
  } tls_settings[] = {
      {"--tls-ca", "tls_ca", "the CA file's name", &settings->tls_ca},
      {"--tls-cert", "tls_cert", "the certificate file's name", &settings->tls_cert},
      {"--tls-key", "tls_key", "the key file's name", &settings->tls_key},
      {"--tls-server-name", "tls_server_name", "the name to verify", &settings->tls_server_name}};
  for (const auto& setting : tls_settings) {
    // An option given as "" also wins, so it clears a value that the parameter would have set.
    if (const std::string* value = Option(arguments, setting.option)) {
      *setting.value = *value;
    } else if (const ParameterValue* value = parameters.Find(setting.parameter)) {
      const std::string* text = std::get_if<std::string>(value);
      if (text == nullptr) {
        *error = std::string("Invalid parameter ") + setting.parameter + ": " + setting.what +
                 " is a string";
        return false;
      }
      *setting.value = *text;
    }
  }
  // Checked after merging, so a certificate from an option may pair with a key from a parameter.
  if (settings->tls_cert.empty() != settings->tls_key.empty()) {
    *error = std::string("TLS ") + (settings->tls_cert.empty() ? "key" : "certificate") +
             " without its " + (settings->tls_cert.empty() ? "certificate" : "key") +
             ": --tls-cert and --tls-key (parameters tls_cert, tls_key) go together";
    return false;
  }
  // The key needs no test here, because the check above leaves it empty exactly when the
  // certificate is.
  if (settings->tls_ca.empty() &&
      !(settings->tls_cert.empty() && settings->tls_server_name.empty())) {
    *error =
        "TLS settings without --tls-ca (parameter tls_ca): TLS needs the CA that verifies "
        "the simulator's certificate";
    return false;
  }

  if (const ParameterValue* value = parameters.Find("relative_names")) {
    // Only a real boolean matches; the string "true" is refused.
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
