// Throughput of the node's subscription path: a peer publishes, the node takes each message,
// encodes it and pushes it onto the topic queue, and a consumer thread drains the queue. The
// baseline in the same run is the same peer publishing to a plain rcl subscription whose thread
// only takes. Both runs keep a window of at most kWindow messages in flight (published, not yet
// consumed), below the default QoS depth, so a lost message is the pipeline's fault, not the
// publisher outrunning the reader.
//
// Then a peer process publishes 1920x1080 images at 10 per second over loopback, once to a plain
// subscription and once to the node: what arrives, and at what rate.
//
// Service calls with replies that take 100 ms: several callers at once against the same calls one
// after another (a one-request-at-a-time node's best), in the same run.
//
// Also: how long Stop takes on an idle running node, beside a thread that waits the same way
// (100 ms pauses on a flag) and is joined.
//
// Usage: node_bench [string_count] [image_count] [rounds] [heap]

#include <malloc.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <sensor_msgs/msg/image.h>
#include <signal.h>
#include <spawn.h>
#include <std_msgs/msg/string.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"
#include "peer.h"
#include "srv_types/service_codec.h"

extern char** environ;

namespace {

using node_test::Clock;
using node_test::deadline_in;

constexpr int kWindow = 8;  // below the depth 10 of the default QoS profile

// Counts consumed messages and lets the publisher wait for room in the window.
class Flow {
 public:
  void consumed() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++received_;
    }
    cv_.notify_all();
  }
  // Waits until fewer than kWindow are in flight; gives up on a stalled message after 1 s.
  void wait_room(int published) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return published - received_ < kWindow; });
  }
  bool wait_all(int published, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return received_ >= published; });
  }
  int received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int received_ = 0;
};

struct Result {
  double per_second = 0;
  int lost = 0;
  bool ok = false;
};

// Publishes until the first message is consumed (discovery), then `count` messages through the
// window, and waits for the last one.
Result run(node_test::PeerPublisher& pub, void* message, int count, Flow& flow) {
  Result result;
  auto deadline = deadline_in(15000);
  while (flow.received() == 0 && Clock::now() < deadline) {
    pub.publish(message);
    flow.wait_all(1, deadline_in(100));
  }
  if (flow.received() == 0) return result;
  // Let the discovery probes drain, then count from zero.
  for (int last = -1; last != flow.received();) {
    last = flow.received();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  flow.reset();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    flow.wait_room(i);
    pub.publish(message);
  }
  flow.wait_all(count, deadline_in(5000));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.lost = count - std::min(count, flow.received());
  result.per_second = (count - result.lost) / seconds;
  result.ok = true;
  return result;
}

// The baseline: a plain subscription whose thread takes and releases each message.
// With `drain` the thread takes until nothing is left before it waits again; otherwise it
// waits before every take, as an executor (and the node) does.
Result baseline(rcl_context_t* context, node_test::Peer& peer, const std::string& topic,
                const MessageType* type, void* message, int count, bool drain) {
  node_test::Peer taker_node(context, "bench_plain_taker");
  node_test::PeerSubscription sub(taker_node, context, topic, type);
  node_test::PeerPublisher pub(peer, topic, type);
  Flow flow;
  std::atomic<bool> running{true};
  rcl_wait_set_t wait_set = rcl_get_zero_initialized_wait_set();
  if (rcl_wait_set_init(&wait_set, 1, 0, 0, 0, 0, 0, context, rcl_get_default_allocator()) !=
      RCL_RET_OK) {
    rcl_reset_error();
    return Result();
  }
  std::thread taker([&] {
    while (running) {
      if (drain) {
        node_test::MessageBlock taken(type);
        if (sub.take(taken.get(), deadline_in(100))) flow.consumed();
        continue;
      }
      // As an executor does: wait, then take one message of the ready subscription.
      if (rcl_wait_set_clear(&wait_set) != RCL_RET_OK ||
          rcl_wait_set_add_subscription(&wait_set, sub.get(), nullptr) != RCL_RET_OK) {
        rcl_reset_error();
        break;
      }
      rcl_ret_t ret = rcl_wait(&wait_set, 100000000);
      if (ret == RCL_RET_TIMEOUT) continue;
      if (ret != RCL_RET_OK) rcl_reset_error();
      node_test::MessageBlock taken(type);
      if (rcl_take(sub.get(), taken.get(), nullptr, nullptr) == RCL_RET_OK) {
        flow.consumed();
      } else {
        rcl_reset_error();
      }
    }
  });
  Result result = run(pub, message, count, flow);
  running = false;
  taker.join();
  if (rcl_wait_set_fini(&wait_set) != RCL_RET_OK) rcl_reset_error();
  return result;
}

// The node: subscription worker, handle_message, topic queue, and a consumer draining it.
Result through_node(rcl_context_t* context, node_test::Peer& peer, const std::string& topic,
                    const MessageType* type, const std::string& type_name, void* message,
                    int count) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  Node node(&allocator, context, topics, requests, replies);
  node.Start();
  node.add_subscriber(topic, type_name);
  node_test::PeerPublisher pub(peer, topic, type);
  Flow flow;
  std::atomic<bool> running{true};
  std::thread consumer([&] {
    while (running) {
      if (topics.TryPop(std::chrono::milliseconds(100)).IsValid()) flow.consumed();
    }
  });
  Result result = run(pub, message, count, flow);
  running = false;
  consumer.join();
  node.Stop();
  return result;
}

// Runs the three pipelines on fresh topics, interleaved `rounds` times, and prints the medians.
bool compare(const char* what, rcl_context_t* context, node_test::Peer& peer,
             const MessageType* type, const char* type_name, void* message, int count, int rounds) {
  std::vector<double> waits, drains, nodes;
  int lost_wait = 0, lost_drain = 0, lost_node = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string suffix = std::to_string(r);
    Result wait = baseline(context, peer, node_test::scoped("/bench_wait_") + suffix, type, message,
                           count, false);
    Result drain = baseline(context, peer, node_test::scoped("/bench_drain_") + suffix, type,
                            message, count, true);
    Result node = through_node(context, peer, node_test::scoped("/bench_node_") + suffix, type,
                               type_name, message, count);
    if (!wait.ok || !drain.ok || !node.ok) {
      std::printf("%-28s FAILED: no message came through (wait %d, drain %d, node %d)\n", what,
                  wait.ok, drain.ok, node.ok);
      return false;
    }
    waits.push_back(wait.per_second);
    drains.push_back(drain.per_second);
    nodes.push_back(node.per_second);
    lost_wait += wait.lost;
    lost_drain += drain.lost;
    lost_node += node.lost;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double node = median(nodes), wait = median(waits), drain = median(drains);
  std::printf(
      "%-28s node %9.1f msg/s (lost %d) | plain wait+take %9.1f msg/s (lost %d), ratio %.2f"
      " | plain take-until-empty %9.1f msg/s (lost %d), ratio %.2f\n",
      what, node, lost_node, wait, lost_wait, node / wait, drain, lost_drain, node / drain);
  return true;
}

// Arrivals of one paced run: how many, and the time from the first to the last.
class Arrivals {
 public:
  void arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    if (count_++ == 0) first_ = now;
    last_ = now;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  double per_second() {
    std::lock_guard<std::mutex> lock(mutex_);
    double seconds = std::chrono::duration<double>(last_ - first_).count();
    return count_ > 1 && seconds > 0 ? (count_ - 1) / seconds : 0;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  Clock::time_point first_, last_;
};

// A peer process publishes `count` images every `period_ms` (over loopback, as a camera driver
// would); `start_receiver` sets up the receiving side on `topic` and returns its stop function.
void paced_images(const char* what, const std::string& topic, int count, int period_ms,
                  Arrivals& arrivals) {
  std::string count_text = std::to_string(count), period_text = std::to_string(period_ms);
  std::vector<std::string> args = {NODE_PEER_PATH, "image", topic, count_text, period_text};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::printf("%-28s FAILED: cannot start the peer process\n", what);
    return;
  }
  // The peer needs about count * period after discovery; bound it generously, end it by PID.
  auto deadline = deadline_in(15000 + count * period_ms * 3);
  int status = -1;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (Clock::now() >= deadline) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Let the last samples arrive.
  for (int last = -1; last != arrivals.count();) {
    last = arrivals.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void compare_paced(rcl_context_t* context, const MessageType* image_type, int count,
                   int period_ms) {
  Arrivals plain;
  {
    node_test::Peer taker_node(context, "bench_paced_taker");
    node_test::PeerSubscription sub(taker_node, context, node_test::scoped("/bench_paced_plain"),
                                    image_type);
    std::atomic<bool> running{true};
    std::thread taker([&] {
      while (running) {
        node_test::MessageBlock taken(image_type);
        if (sub.take(taken.get(), deadline_in(100))) plain.arrived();
      }
    });
    paced_images("paced images", node_test::scoped("/bench_paced_plain"), count, period_ms, plain);
    running = false;
    taker.join();
  }
  Arrivals node_arrivals;
  {
    rcutils_allocator_t allocator = rcutils_get_default_allocator();
    SafeQueue<Message> topics, requests, replies;
    Node node(&allocator, context, topics, requests, replies);
    node.Start();
    node.add_subscriber(node_test::scoped("/bench_paced_node"), "sensor_msgs/Image");
    std::atomic<bool> running{true};
    std::thread consumer([&] {
      while (running) {
        if (topics.TryPop(std::chrono::milliseconds(100)).IsValid()) node_arrivals.arrived();
      }
    });
    paced_images("paced images", node_test::scoped("/bench_paced_node"), count, period_ms,
                 node_arrivals);
    running = false;
    consumer.join();
    node.Stop();
  }
  std::printf(
      "%-28s node %9.1f msg/s (lost %d) | plain subscription %9.1f msg/s (lost %d), ratio %.2f"
      "   [peer process, %d images every %d ms]\n",
      "sensor_msgs/Image, paced", node_arrivals.per_second(), count - node_arrivals.count(),
      plain.per_second(), count - plain.count(),
      plain.per_second() > 0 ? node_arrivals.per_second() / plain.per_second() : 0.0, count,
      period_ms);
}

double stop_ms_node(rcl_context_t* context) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  Node node(&allocator, context, topics, requests, replies);
  node.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto start = Clock::now();
  node.Stop();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double stop_ms_plain_thread() {
  std::atomic<bool> running{true};
  std::thread idle([&] {
    while (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto start = Clock::now();
  running = false;
  idle.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Service calls against a slow simulator: a stand-in link thread answers each request `delay`
// after it took it (several at once, by id). `callers` clients each call once, all together;
// the baseline in the same run is the same calls made one after another, which is what a node
// that serves one request at a time gives at best. Returns the milliseconds until every caller
// has its response, or -1 when one is missing.
double service_calls_ms(rcl_context_t* node_context, node_test::Peer& peer,
                        rcl_context_t* peer_context, const ServiceType* set_bool, int callers,
                        std::chrono::milliseconds delay, bool together, int round) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  Node node(&allocator, node_context, topics, requests, replies);
  node.Start();
  const std::string name = node_test::scoped("/bench_srv_") + (together ? "together_" : "serial_") +
                           std::to_string(round);
  node.add_service_provider(name, "std_srvs/SetBool");
  std::vector<std::unique_ptr<node_test::PeerClient>> clients;
  for (int i = 0; i < callers; ++i) {
    clients.push_back(
        std::make_unique<node_test::PeerClient>(peer, peer_context, name, set_bool, 4 * callers));
    if (!clients.back()->ok() || !clients.back()->wait_for_server(deadline_in(10000))) return -1;
  }
  std::vector<uint8_t> reply_bytes;
  {
    node_test::ServiceBlock response(set_bool, false);
    SerializeResponse(response.get(), set_bool->introspection, reply_bytes);
  }
  // The link: every request is answered `delay` after it was taken, whatever came before it.
  std::atomic<bool> running{true};
  std::thread link([&] {
    std::vector<std::pair<Clock::time_point, Message>> due;
    while (running) {
      auto wait = std::chrono::milliseconds(20);
      if (!due.empty()) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  due.front().first - Clock::now()));
      }
      Message request;
      if (requests.TryPop(std::max(wait, std::chrono::milliseconds(0)), &request)) {
        Message reply(request.name, reply_bytes);
        reply.id = request.id;
        due.emplace_back(Clock::now() + delay, std::move(reply));
      }
      while (!due.empty() && due.front().first <= Clock::now()) {
        replies.Push(std::move(due.front().second));
        due.erase(due.begin());
      }
    }
  });
  node_test::ServiceBlock request(set_bool, true);
  bool all = true;
  auto start = Clock::now();
  if (together) {
    for (auto& client : clients) all = client->send(request.get()) >= 0 && all;
  }
  for (auto& client : clients) {
    if (!together) all = client->send(request.get()) >= 0 && all;
    node_test::ServiceBlock response(set_bool, false);
    int64_t answered = -1;
    all = client->take(response.get(), &answered, deadline_in(30000)) && all;
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  running = false;
  link.join();
  node.Stop();
  return all ? ms : -1;
}

bool compare_services(rcl_context_t* node_context, node_test::Peer& peer,
                      rcl_context_t* peer_context, int rounds) {
  ServiceTypes types;
  const ServiceType* set_bool = types.get("std_srvs/SetBool");
  if (set_bool == nullptr) return false;
  constexpr int kCallers = 8;  // below the depth of the server's request history
  const auto delay = std::chrono::milliseconds(100);
  std::vector<double> together, serial;
  for (int r = 0; r < rounds; ++r) {
    together.push_back(
        service_calls_ms(node_context, peer, peer_context, set_bool, kCallers, delay, true, r));
    serial.push_back(
        service_calls_ms(node_context, peer, peer_context, set_bool, kCallers, delay, false, r));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const bool ok = *std::min_element(together.begin(), together.end()) >= 0 &&
                  *std::min_element(serial.begin(), serial.end()) >= 0;
  if (!ok) {
    std::printf("%-28s a call went unanswered\n", "Service calls");
    return false;
  }
  std::printf(
      "%-28s %d callers at once %9.1f ms | the same calls one after another %9.1f ms, ratio %.2f"
      "   [replies %lld ms after the request]\n",
      "Service calls, slow replies", kCallers, median(together), median(serial),
      median(together) / median(serial), static_cast<long long>(delay.count()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int string_count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int image_count = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  // "heap": serve large blocks from the heap instead of fresh mappings, to show what page
  // faults on new buffers cost each pipeline.
  const bool heap = argc > 4 && std::string(argv[4]) == "heap";
  if (heap) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  }

  node_test::Context context;
  if (!context.ok()) {
    std::printf("node_bench: rcl init failed: %s\n", context.error().c_str());
    return 1;
  }
  node_test::Peer peer(context.get(), "bench_publisher");
  // The node, and the plain subscription of the baseline, in a context (DDS participant) of
  // their own: the node's subscriptions ignore what their own participant publishes.
  node_test::Context taker_context;
  if (!taker_context.ok()) {
    std::printf("node_bench: rcl init failed: %s\n", taker_context.error().c_str());
    return 1;
  }
  MessageTypes types;
  const MessageType* string_type = types.get("std_msgs/String");
  const MessageType* image_type = types.get("sensor_msgs/Image");
  if (!peer.ok() || string_type == nullptr || image_type == nullptr) {
    std::printf("node_bench: setup failed\n");
    return 1;
  }

  node_test::MessageBlock text(string_type);
  rosidl_runtime_c__String__assign(&text.as<std_msgs__msg__String>()->data,
                                   "a short status line from a ROS 2 peer");
  node_test::MessageBlock image(image_type);
  auto* img = image.as<sensor_msgs__msg__Image>();
  img->width = 1920;
  img->height = 1080;
  img->step = 1920 * 3;
  rosidl_runtime_c__String__assign(&img->encoding, "rgb8");
  rosidl_runtime_c__String__assign(&img->header.frame_id, "camera");
  rosidl_runtime_c__uint8__Sequence__init(&img->data, size_t{1920} * 1080 * 3);
  for (size_t i = 0; i < img->data.size; ++i) img->data.data[i] = static_cast<uint8_t>(i * 31);

  std::printf(
      "node_bench: window %d messages in flight; %d strings, %d images of 1920x1080 rgb8; "
      "median of %d rounds%s\n",
      kWindow, string_count, image_count, rounds, heap ? "; large blocks from the heap" : "");
  bool ok = compare("std_msgs/String", taker_context.get(), peer, string_type, "std_msgs/String",
                    text.get(), string_count, rounds);
  ok = compare("sensor_msgs/Image 1920x1080", taker_context.get(), peer, image_type,
               "sensor_msgs/Image", image.get(), image_count, rounds) &&
       ok;

  compare_paced(taker_context.get(), image_type, 30, 100);

  ok = compare_services(taker_context.get(), peer, context.get(), rounds) && ok;

  double node_stop = stop_ms_node(taker_context.get());
  double thread_stop = stop_ms_plain_thread();
  std::printf("%-28s node %9.1f ms   idle thread with 100 ms pauses %9.1f ms   ratio %.2f\n",
              "Stop on an idle node", node_stop, thread_stop, node_stop / thread_stop);
  return ok ? 0 : 1;
}
