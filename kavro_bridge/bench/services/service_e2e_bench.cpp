// Service calls per second and their latency (median, 99th percentile) through the whole
// bridge: ROS 2 clients in this process -> the bridge process -> the stand-in's server in this
// process, which answers every std_srvs/Trigger call after 50 ms (a simulator doing some work
// per request). 1, 4 and 16 callers at once, each sending its next request as soon as its reply
// is back, for a fixed time per row. Each row is printed beside the 1-caller rate of the same
// run (goal: 16 callers at 8 x or more) and beside the ideal, callers / reply delay. With
// --baseline-bridge, an earlier build of the bridge is measured in the same run on the same
// server and printed beside this one.
//
// Every reply is checked (success true, message "done"); a call that is not answered within
// --call-timeout seconds (default 5) counts as unanswered. Any unanswered or wrong reply of this
// build fails the run (exit 1, with a line); the baseline's are counted and shown.
// All endpoints are on this machine, on loopback: ROS_LOCALHOST_ONLY=1 is set when no Cyclone
// DDS configuration is given; ROS_DOMAIN_ID must name a domain of this run's own.
//
//   kavro_service_e2e_bench [--seconds S] [--delay-ms D] [--call-timeout S]
//                           [--baseline-bridge PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_buffer.h"
#include "payload_codec.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "scenario.h"
#include "sim_server.h"
#include "srv_types/service_types.h"
#include "yaml_message.h"

namespace {

using Clock = std::chrono::steady_clock;
using ServiceMembers = rosidl_typesupport_introspection_c__ServiceMembers;

constexpr int kMaxCallers = 16;
constexpr char kService[] = "/bench/trigger";

struct Row {
  int callers = 0;
  size_t answered = 0;
  size_t unanswered = 0;
  size_t wrong = 0;  // answered with something other than the stand-in's reply
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
};

double Percentile(std::vector<double> v, int percent) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * percent / 100)];
}

// Waits up to `timeout` on `set` for any of `clients`; `ready[i]` tells which have a reply to
// take.
bool WaitForReplies(rcl_wait_set_t* set, const std::vector<rcl_client_t*>& clients,
                    std::chrono::nanoseconds timeout, std::vector<bool>* ready) {
  if (rcl_wait_set_clear(set) != RCL_RET_OK) return false;
  for (rcl_client_t* c : clients) {
    if (rcl_wait_set_add_client(set, c, nullptr) != RCL_RET_OK) return false;
  }
  const rcl_ret_t ret = rcl_wait(set, timeout.count());
  ready->assign(clients.size(), false);
  if (ret == RCL_RET_TIMEOUT) return true;
  if (ret != RCL_RET_OK) return false;
  for (size_t i = 0; i < clients.size(); ++i) (*ready)[i] = set->clients[i] != nullptr;
  return true;
}

// The ROS 2 callers: one rcl context and node in this process with one client per caller, all
// driven by one thread (the caller of Measure), so the benchmark itself adds no thread switches.
class Callers {
 public:
  explicit Callers(const ServiceType* type) : type_(type) {}

  bool Start(std::string* error) {
    node_ = rcl_handles::MakeNodeInOwnContext("kavro_service_e2e_bench", "/", error);
    if (!node_) return false;
    rcl_client_options_t options = rcl_client_get_default_options();
    // Every client sees every reply: room for all callers' replies at once.
    options.qos.depth = 4 * kMaxCallers;
    for (int i = 0; i < kMaxCallers; ++i) {
      clients_.push_back(
          rcl_handles::Client::Make(node_, type_->type_support, kService, error, &options));
      if (!clients_.back()) {
        *error = std::string("cannot create a client of '") + kService + "': " + *error;
        return false;
      }
    }
    rcl_handles::WaitSet::Capacity capacity;
    capacity.clients = kMaxCallers;
    waits_ =
        rcl_handles::WaitSet::Make(node_->context(), capacity, rcl_get_default_allocator(), error);
    if (!waits_) {
      *error = "cannot create the wait set: " + *error;
      return false;
    }
    return true;
  }

  // Waits until every client sees the bridge's server, then lets the reply readers match too.
  bool WaitForServer(std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    for (auto& c : clients_) {
      bool available = false;
      while (rcl_service_server_is_available(node_->get(), c->get(), &available) == RCL_RET_OK &&
             !available) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!available) return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  }

  // `callers` clients from the `first` call for `duration` (no call is started after it); then
  // the calls under way are waited for, each up to `call_timeout` from its sending.
  Row Measure(int callers, Clock::duration duration, Clock::duration call_timeout, int first = 0) {
    struct Call {
      int64_t sequence = -1;
      Clock::time_point sent;
    };
    Row row;
    row.callers = callers;
    std::vector<rcl_client_t*> handles;
    for (int i = first; i < first + callers; ++i) handles.push_back(clients_[i]->get());
    std::vector<Call> calls(callers);
    std::vector<double> latencies_ms;
    MessageBuffer request(type_->request_size, type_->request_init, type_->request_fini);
    MessageBuffer response(type_->response_size, type_->response_init, type_->response_fini);
    if (!request.ok() || !response.ok()) return row;
    const ServiceMembers* members = static_cast<const ServiceMembers*>(type_->introspection->data);

    const Clock::time_point begin = Clock::now();
    const Clock::time_point end = begin + duration;
    Clock::time_point last_reply = begin;
    auto send = [&](int i) {
      calls[i].sent = Clock::now();
      if (rcl_send_request(handles[i], request.data(), &calls[i].sequence) != RCL_RET_OK) {
        std::fprintf(stderr, "bench: cannot send a request: %s\n",
                     rcl_handles::TakeError().c_str());
        calls[i].sequence = -1;
        ++row.unanswered;
      }
    };
    for (int i = 0; i < callers; ++i) send(i);
    std::vector<bool> ready;
    while (true) {
      const Clock::time_point now = Clock::now();
      bool waiting = false;
      for (int i = 0; i < callers; ++i) {
        if (calls[i].sequence < 0) continue;
        if (now - calls[i].sent > call_timeout) {
          ++row.unanswered;
          calls[i].sequence = -1;
          if (now < end) send(i);
          continue;
        }
        waiting = true;
      }
      if (!waiting) break;
      if (!WaitForReplies(waits_->get(), handles, std::chrono::milliseconds(100), &ready)) {
        std::fprintf(stderr, "bench: waiting failed: %s\n", rcl_handles::TakeError().c_str());
        for (const Call& c : calls) row.unanswered += c.sequence >= 0;
        break;
      }
      for (int i = 0; i < callers; ++i) {
        if (!ready[i]) continue;
        rmw_request_id_t header;
        rcl_ret_t ret;
        while ((ret = rcl_take_response(handles[i], &header, response.data())) == RCL_RET_OK) {
          if (header.sequence_number != calls[i].sequence) continue;  // an abandoned call's
          const Clock::time_point got = Clock::now();
          latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(got - calls[i].sent).count());
          last_reply = got;
          ++row.answered;
          const std::string text =
              kavro_yaml::to_yaml_string(response.data(), members->response_members_);
          if (text.find("success: true") == std::string::npos ||
              text.find("message: done") == std::string::npos) {
            if (row.wrong++ == 0)
              std::fprintf(stderr, "bench: unexpected reply: %s\n", text.c_str());
          }
          calls[i].sequence = -1;
          if (got < end) send(i);
        }
        if (ret != RCL_RET_CLIENT_TAKE_FAILED) {  // the call then counts as unanswered
          std::fprintf(stderr, "bench: cannot take a reply: %s\n",
                       rcl_handles::TakeError().c_str());
        }
      }
    }
    const double seconds = std::chrono::duration<double>(last_reply - begin).count();
    row.per_second = seconds > 0 ? row.answered / seconds : 0;
    row.p50_ms = Percentile(latencies_ms, 50);
    row.p99_ms = Percentile(latencies_ms, 99);
    return row;
  }

 private:
  const ServiceType* type_;
  std::shared_ptr<rcl_handles::Node> node_;
  std::vector<std::unique_ptr<rcl_handles::Client>> clients_;
  std::unique_ptr<rcl_handles::WaitSet> waits_;
};

// A bridge process linked to the server on `port`; its console goes to `log_path`. Enter ends
// it; the destructor waits for it (bounded) and kills it by its PID if it is still there.
class BridgeProcess {
 public:
  BridgeProcess(const std::string& binary, int port, const std::string& log_path) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int console = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(console, 1);
      dup2(console, 2);
      execl(binary.c_str(), binary.c_str(), "--port", std::to_string(port).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~BridgeProcess() { End(); }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Asks the bridge to end and reaps it; true when it ended by itself with status 0.
  bool End() {
    if (pid_ <= 0) return ended_ok_;
    if (stdin_ >= 0) {
      if (write(stdin_, "\n", 1) != 1) kill(pid_, SIGKILL);
      close(stdin_);
      stdin_ = -1;
    }
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    pid_t r;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (r == 0) {
      std::fprintf(stderr, "bench: the bridge (pid %d) did not end within 20 s; killed\n", pid_);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    } else {
      ended_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pid_ = -1;
    return ended_ok_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ended_ok_ = false;
};

struct Options {
  int seconds = 5;
  int delay_ms = 50;
  int call_timeout_s = 5;
  const char* baseline_bridge = nullptr;
};

// One bridge measured with 1, 4 and 16 callers; false (with a message) when it could not be.
bool MeasureBridge(const char* binary, const char* label, int port, const ServiceType* type,
                   const Options& options, std::vector<Row>* rows) {
  const std::string log_path = "/tmp/kavro_service_e2e_bench_" + std::to_string(getpid()) + "_" +
                               std::string(label) + ".log";
  BridgeProcess bridge(binary, port, log_path);
  if (!bridge.started()) {
    std::fprintf(stderr, "bench: cannot start %s\n", binary);
    return false;
  }
  Callers callers(type);
  std::string error;
  if (!callers.Start(&error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  if (!callers.WaitForServer(std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench: %s never offered %s (console: %s)\n", binary, kService,
                 log_path.c_str());
    return false;
  }
  // One call per caller first, one caller after the other and not counted: every path is
  // matched and warm.
  for (int i = 0; i < kMaxCallers; ++i) {
    const Row warm = callers.Measure(1, Clock::duration::zero(),
                                     std::chrono::seconds(options.call_timeout_s), i);
    if (warm.answered != 1) {
      std::fprintf(stderr, "bench: %s did not answer the warm-up call of caller %d (console: %s)\n",
                   binary, i, log_path.c_str());
      return false;
    }
  }
  for (int n : {1, 4, 16}) {
    rows->push_back(callers.Measure(n, std::chrono::seconds(options.seconds),
                                    std::chrono::seconds(options.call_timeout_s)));
  }
  if (!bridge.End()) {
    std::fprintf(stderr, "bench: %s did not end cleanly (console: %s)\n", binary, log_path.c_str());
    return false;
  }
  return true;
}

void PrintRows(const char* label, const std::vector<Row>& rows, int delay_ms) {
  const double one = rows.empty() ? 0 : rows[0].per_second;
  for (const Row& r : rows) {
    const double ideal = r.callers * 1000.0 / delay_ms;
    std::printf("%-12s %7d %8zu %10zu %8.1f %7.2f %8.1f %6.0f%% %8.1f %8.1f\n", label, r.callers,
                r.answered, r.unanswered + r.wrong, r.per_second, one > 0 ? r.per_second / one : 0,
                ideal, 100 * r.per_second / ideal, r.p50_ms, r.p99_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures and failure lines in the order written
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) options.seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--delay-ms") == 0) options.delay_ms = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--call-timeout") == 0)
      options.call_timeout_s = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--baseline-bridge") == 0) options.baseline_bridge = argv[i + 1];
  }
  if (options.seconds <= 0 || options.delay_ms <= 0 || options.call_timeout_s <= 0) {
    std::fprintf(stderr, "bench: --seconds, --delay-ms and --call-timeout take positive numbers\n");
    return 2;
  }
  // Loopback: the Cyclone DDS configuration when one is given (a ROS 2 installation's
  // middleware refuses both together), ROS_LOCALHOST_ONLY otherwise. The bridge inherits both.
  if (!std::getenv("ROS_LOCALHOST_ONLY") && !std::getenv("CYCLONEDDS_URI")) {
    setenv("ROS_LOCALHOST_ONLY", "1", 1);
  }
  if (!std::getenv("ROS_DOMAIN_ID")) {
    std::fprintf(stderr, "bench: set ROS_DOMAIN_ID to a domain of this run's own\n");
    return 2;
  }

  auto codec = kavro_sim::MakePayloadCodec();
  kavro_sim::Scenario scenario;
  std::string error;
  const std::string text = R"(
connect:
  subscribers: [{topic: /bench/in, type: std_msgs/String}]
  publishers: [{topic: /bench/out, type: std_msgs/String}]
  services: [{name: /bench/trigger, type: std_srvs/Trigger}]
replies:
  - {name: /bench/trigger, type: std_srvs/Trigger, value: {success: true, message: done}, delay_ms: )" +
                           std::to_string(options.delay_ms) + "}\n";
  if (!kavro_sim::ParseScenario(text, "bench", *codec, &scenario, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  kavro_sim::SimServer server(scenario, codec.get(), nullptr);
  server.set_keep_records(false);
  if (!server.Start("127.0.0.1", 0, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  ServiceTypes registry;
  const ServiceType* type = registry.get("std_srvs/Trigger");
  if (!type) {
    std::fprintf(stderr, "bench: no type support for std_srvs/Trigger\n");
    return 1;
  }

  std::printf(
      "std_srvs/Trigger calls: ROS 2 clients -> bridge -> simulator answering after %d ms; "
      "%d s per row; ROS_DOMAIN_ID %s\n",
      options.delay_ms, options.seconds, std::getenv("ROS_DOMAIN_ID"));
  std::vector<Row> base_rows, rows;
  bool failed = false;
  if (options.baseline_bridge) {
    failed = !MeasureBridge(options.baseline_bridge, "baseline", server.port(), type, options,
                            &base_rows);
  }
  if (!MeasureBridge(KAVRO_BRIDGE_BIN, "this", server.port(), type, options, &rows)) failed = true;
  server.Stop();

  std::printf("%-12s %7s %8s %10s %8s %7s %8s %7s %8s %8s\n", "bridge", "callers", "answered",
              "unanswered", "calls/s", "x 1", "ideal/s", "ideal", "p50_ms", "p99_ms");
  if (!base_rows.empty()) PrintRows("baseline", base_rows, options.delay_ms);
  PrintRows("this build", rows, options.delay_ms);
  // Calls this build leaves unanswered fail the run; the baseline's are shown as what it was.
  for (const auto* set : {&base_rows, &rows}) {
    for (const Row& r : *set) {
      if (r.unanswered > 0 || r.wrong > 0 || r.answered == 0) {
        std::fprintf(stderr, "bench: %s, %d callers: %zu calls unanswered within %d s, %zu wrong\n",
                     set == &rows ? "this build" : "baseline bridge", r.callers, r.unanswered,
                     options.call_timeout_s, r.wrong);
        if (set == &rows) failed = true;
      }
    }
  }
  if (rows.size() == 3 && rows[0].per_second > 0) {
    const double ratio = rows[2].per_second / rows[0].per_second;
    std::printf("16 callers: %.2f x the rate of one [%s; goal >= 8]\n", ratio,
                ratio >= 8 ? "goal met" : "goal missed");
    if (base_rows.size() == 3 && base_rows[2].per_second > 0) {
      std::printf("16 callers: this build %.1f calls/s, baseline %.1f calls/s (%.2f x)\n",
                  rows[2].per_second, base_rows[2].per_second,
                  rows[2].per_second / base_rows[2].per_second);
    }
  }
  if (failed) std::fprintf(stderr, "bench: FAILED (see the lines above)\n");
  return failed ? 1 : 0;
}
