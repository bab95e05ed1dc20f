// The commands of the kavro_ros command-line peer. Each returns the process exit status:
// 0 done, 1 failure (bad arguments, unknown type, bad YAML, rcl error), 2 timed out.
// Messages go to stdout as YAML; every diagnostic is one line on stderr.

#pragma once

#include <cstddef>
#include <string>

namespace kavro_ros {

enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitTimeout = 2 };

struct Options {
  std::string node_name;     // empty: kavro_ros_<pid>
  long count = 0;            // 0: not given
  double timeout = -1;       // seconds; < 0: not given
  double rate = 0;           // Hz; 0: not given
  double wait_timeout = 10;  // pub: seconds to wait for a subscriber
  double discovery = 1;      // list: seconds to let discovery fill the graph
  bool full = false;         // echo: print byte arrays whole
  bool binary = false;       // echo: print byte arrays as !!binary
};

// Set from a signal handler; every wait loop looks at it at least every 100 ms.
void request_stop();
bool stop_requested();

// Prints every message as one YAML document followed by "---". Ends after --count messages;
// --timeout ends it too, as a timeout only when --count messages had not arrived by then.
int run_echo(const std::string& topic, const std::string& type, const Options& options);
// Waits up to --wait-timeout for a subscriber, then publishes once, or --count messages, or at
// --rate until stopped (--count messages when both are given).
int run_pub(const std::string& topic, const std::string& type, const std::string& yaml,
            const Options& options);
// Waits for the server, sends one request and prints the response; --timeout (default 10 s)
// bounds the whole call.
int run_call(const std::string& service, const std::string& type, const std::string& yaml,
             const Options& options);
// Answers every request with the response given as YAML and prints each request. Ends after
// --count requests; --timeout as for echo.
int run_serve(const std::string& service, const std::string& type, const std::string& yaml,
              const Options& options);
// After letting discovery run for --wait seconds, prints the graph's topics and services with
// their types and the other nodes' names, as one YAML mapping.
int run_list(const Options& options);

}  // namespace kavro_ros
