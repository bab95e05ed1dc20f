// kavro_ros: a small ROS 2 command-line peer on the rcl API.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Goes to stdout with status 0 for --help and to stderr after a usage error, so a reader of the
// YAML on stdout does not get it mixed in on failure.
const char kUsage[] =
    "usage: kavro_ros [--node NAME] COMMAND ...\n"
    "  echo TOPIC TYPE [--count N] [--timeout S] [--full | --binary]\n"
    "  pub TOPIC TYPE YAML [--rate HZ] [--count N] [--wait-timeout S]\n"
    "  call SERVICE TYPE YAML [--timeout S]\n"
    "  serve SERVICE TYPE YAML [--count N] [--timeout S]\n"
    "  list [--wait S]\n"
    "TYPE is pkg/Type, pkg/msg/Type or pkg/srv/Type; YAML is a mapping of field names, and\n"
    "uint8/byte arrays may be given as !!binary. echo shortens byte arrays of more than 128\n"
    "elements to \"<N bytes>\" unless --full or --binary is given. Exit status: 0 done,\n"
    "1 failure, 2 timed out.\n";

// Runs in signal context, so whatever request_stop() does has to be async-signal-safe.
void on_signal(int) { kavro_ros::request_stop(); }

int usage_error(const std::string& what) {
  std::fprintf(stderr, "kavro_ros: %s\n%s", what.c_str(), kUsage);
  return kavro_ros::kExitFailure;
}

// Accepts the text only when strtod consumes all of it: "1e3" gives 1000, while "" and "5s" are
// refused. On refusal *out keeps its old value.
bool parse_number(const char* text, double min, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Written as !(v >= min) rather than v < min so that NaN, which compares false with everything,
  // is refused too.
  if (end == text || *end != '\0' || !(v >= min)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  kavro_ros::Options options;
  std::vector<std::string> args;
  bool options_done = false;
  // Options are parsed without regard to the command and may stand before, between or after its
  // arguments; the command is chosen once the loop is done.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only a leading "--" marks an option, so "-1" is an ordinary argument. YAML text that itself
    // starts with "---" has to follow a bare "--".
    if (options_done || arg.rfind("--", 0) != 0) {
      args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return kavro_ros::kExitOk;
    }
    if (arg == "--full") {
      options.full = true;
      continue;
    }
    if (arg == "--binary") {
      options.binary = true;
      continue;
    }
    if (i + 1 >= argc) return usage_error("option " + arg + " needs a value");
    const char* value = argv[++i];
    double number = 0;
    if (arg == "--node") {
      options.node_name = value;
    } else if (arg == "--count") {
      // The minimum of 1 keeps 0 free to mean "not given" in Options. The cast comparison refuses
      // fractions: "2.5" truncates to 2, which differs from 2.5.
      if (!parse_number(value, 1, &number) || number != static_cast<long>(number)) {
        return usage_error("--count needs a positive whole number, not '" + std::string(value) +
                           "'");
      }
      options.count = static_cast<long>(number);
    } else if (arg == "--timeout" || arg == "--wait-timeout" || arg == "--wait") {
      // Zero is a valid time here: --timeout 0 differs from the default -1, which means no timeout
      // was given.
      if (!parse_number(value, 0, &number)) {
        return usage_error(arg + " needs a number of seconds, not '" + std::string(value) + "'");
      }
      (arg == "--timeout" ? options.timeout
       : arg == "--wait"  ? options.discovery
                          : options.wait_timeout) = number;
    } else if (arg == "--rate") {
      // parse_number's bound is inclusive, so 0 needs its own test; a rate of 0 stands for "not
      // given".
      if (!parse_number(value, 0, &number) || number <= 0) {
        return usage_error("--rate needs a positive number of Hz, not '" + std::string(value) +
                           "'");
      }
      options.rate = number;
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  if (args.empty()) return usage_error("no command given");

  const std::string& command = args[0];
  // n leaves out the command name itself: echo with TOPIC and TYPE makes three entries, and
  // expect(2) holds.
  auto expect = [&](size_t n) { return args.size() == n + 1; };
  if (command == "echo" && expect(2)) return kavro_ros::run_echo(args[1], args[2], options);
  if (command == "pub" && expect(3)) return kavro_ros::run_pub(args[1], args[2], args[3], options);
  if (command == "call" && expect(3)) {
    return kavro_ros::run_call(args[1], args[2], args[3], options);
  }
  if (command == "serve" && expect(3)) {
    return kavro_ros::run_serve(args[1], args[2], args[3], options);
  }
  if (command == "list" && expect(0)) return kavro_ros::run_list(options);
  // Reached by a known command only when its argument count did not match above. A new command has
  // to be added to this list as well as to the dispatch.
  if (command == "echo" || command == "pub" || command == "call" || command == "serve" ||
      command == "list") {
    return usage_error("wrong number of arguments for " + command);
  }
  return usage_error("unknown command '" + command + "'");
}
