#pragma once

#include <string>
#include <vector>

#include "node/parameters.h"

// The bridge's own command-line options. ROS 2 arguments (from `--ros-args` up to a lone `--` or
// the end, as often as given) belong to rcl; the bridge reads its options only outside them, so
// `--port` inside `--ros-args ... --` is not the bridge's.
namespace command_line {

// argv without the ROS 2 arguments and their `--ros-args` / `--` markers; argv[0] stays first.
std::vector<std::string> BridgeArguments(int argc, const char* const* argv);

// The value after the first `option` in `arguments`, or null when the option is absent or last.
const std::string* Option(const std::vector<std::string>& arguments, const std::string& option);

// True when `arguments` ask for the usage (`--help` or `-h`).
bool HelpRequested(const std::vector<std::string>& arguments);

// The usage text, several lines without a final newline.
std::string Usage();

// A port as the bridge takes it: a decimal number from 1 to 65535, nothing before or after it.
bool ParsePort(const std::string& text, int* port);

// What the bridge runs with: the option where one is given, else the node's parameter of the
// same meaning (`addr`, `port`), else the default.
struct Settings {
  std::string address = "127.0.0.1";
  bool default_address = true;  // neither --addr nor the parameter addr gave one
  int port = 7789;
  bool relative_names = false;  // parameter relative_names
  // TLS on the link: file names and the name to verify, "" where not given (--tls-ca / tls_ca,
  // --tls-cert / tls_cert, --tls-key / tls_key, --tls-server-name / tls_server_name).
  std::string tls_ca, tls_cert, tls_key, tls_server_name;
};

// Settles `settings` from the bridge's `arguments` (BridgeArguments) and the node's
// `parameters`. False, with one line in `error`, for a value that cannot be used: a --port or
// parameter port that is not a port, a parameter of the wrong type, a TLS certificate without
// its key or a key without its certificate, TLS settings without the CA that turns TLS on.
bool Settle(const std::vector<std::string>& arguments, const Parameters& parameters,
            Settings* settings, std::string* error);

}  // namespace command_line
