// Service calls per second through the simulator link, for 1, 4 and 16 callers at once, each
// caller sending its next request as soon as its reply is back. The stand-in's server answers
// every call after 50 ms (a simulator doing some work per request). One caller is the
// baseline, measured in the same run: a link that served one call at a time would stay at its
// rate whatever the number of callers; the goal is 16 callers at 8 x or more.
//
// The link runs in this process with a ROS side that ignores everything; requests and replies
// go through the same queues the node uses, paired by id.
//
//   kavro_service_bench [--seconds S] [--delay-ms D]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/grpc_client.h"
#include "payload_codec.h"
#include "scenario.h"
#include "sim_server.h"

namespace {

using Clock = std::chrono::steady_clock;

class QuietRos : public RosSide {
 public:
  void Apply(const EndpointLists&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    applied_ = true;
    cv_.notify_all();
  }
  void Stop() override {}
  void Publish(const std::string&, std::string) override {}
  bool WaitApplied(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return applied_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool applied_ = false;
};

// Hands each reply element to the caller waiting for its id.
class ReplyRouter {
 public:
  explicit ReplyRouter(SafeQueue<Message>& replies) : replies_(replies) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ReplyRouter() {
    stop_ = true;
    replies_.Wake();
    thread_.join();
  }
  // Waits for the reply to `id`; false after `timeout`.
  bool Wait(uint64_t id, std::chrono::seconds timeout, bool* ok) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_.count(id) > 0; })) return false;
    *ok = done_[id];
    done_.erase(id);
    return true;
  }

 private:
  void Run() {
    Message m;
    while (!stop_) {
      if (!replies_.TryPop(std::chrono::milliseconds(1000), &m, [this] { return stop_.load(); })) {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[m.id] = m.IsValid();
      }
      cv_.notify_all();
    }
  }
  SafeQueue<Message>& replies_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, bool> done_;
  std::thread thread_;
};

struct Figures {
  size_t answered = 0;
  size_t failed = 0;
  double per_second = 0;
};

Figures Measure(int callers, std::chrono::seconds duration, SafeQueue<Message>& requests,
                ReplyRouter& router, std::atomic<uint64_t>& next_id) {
  std::atomic<size_t> answered{0}, failed{0};
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        const uint64_t id = ++next_id;
        Message request("/bench/service", std::vector<uint8_t>(16, 0x5a));
        request.id = id;
        requests.Push(std::move(request));
        bool ok = false;
        if (!router.Wait(id, std::chrono::seconds(30), &ok) || !ok) {
          ++failed;
          continue;
        }
        ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  Figures f;
  f.answered = answered;
  f.failed = failed;
  f.per_second = static_cast<double>(answered) / seconds;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int delay_ms = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--delay-ms") == 0) delay_ms = std::atoi(argv[i + 1]);
  }
  auto codec = kavro_sim::MakePayloadCodec();
  kavro_sim::Scenario scenario;
  std::string error;
  const std::string text = R"(
connect:
  subscribers: [{topic: /bench/in, type: std_msgs/String}]
  publishers: [{topic: /bench/out, type: std_msgs/String}]
  services: [{name: /bench/service, type: std_srvs/Trigger}]
replies:
  - {name: /bench/service, bytes_hex: "0104000000646f6e6500", delay_ms: )" +
                           std::to_string(delay_ms) + "}\n";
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
  QuietRos ros;
  SafeQueue<Message> topics, requests, replies;
  GRpcClient link(ros, "127.0.0.1:" + std::to_string(server.port()), topics, requests, replies);
  link.Run();
  if (!ros.WaitApplied(std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench: the link never got the lists\n");
    return 1;
  }
  ReplyRouter router(replies);
  std::atomic<uint64_t> next_id{0};

  std::printf("service calls through the link, simulator reply after %d ms, %d s per row\n",
              delay_ms, seconds);
  std::printf("%8s %9s %7s %10s %8s\n", "callers", "answered", "failed", "calls/s", "x 1");
  double base = 0;
  bool failed = false;
  for (int callers : {1, 4, 16}) {
    const Figures f = Measure(callers, std::chrono::seconds(seconds), requests, router, next_id);
    if (callers == 1) base = f.per_second;
    failed = failed || f.failed > 0 || f.answered == 0;
    std::printf("%8d %9zu %7zu %10.1f %8.2f\n", callers, f.answered, f.failed, f.per_second,
                base > 0 ? f.per_second / base : 0.0);
    if (callers == 16) {
      const double ratio = base > 0 ? f.per_second / base : 0.0;
      std::printf("16 callers: %.2f x the rate of one [%s; goal >= 8]\n", ratio,
                  ratio >= 8 ? "goal met" : "goal missed");
    }
  }
  link.Stop();
  return failed ? 1 : 0;
}
