// The node's worker serves its ready subscriptions in turns, one message each: a topic that
// floods delays another topic's message by one message, not by a batch, on its way toward the
// simulator. Real rcl subscriptions and a peer publisher in this process.

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/string.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node/endpoints.h"
#include "node/worker.h"
#include "peer.h"

namespace {

using node_test::Clock;
using node_test::deadline_in;
using node_test::MessageBlock;
using node_test::scoped;

constexpr int kDiscoveryMs = 10000;  // upper bound for discovery and delivery on a loaded machine

// What the worker took, in order, as "topic data". The first message of `gate` holds the worker
// inside its take until Open().
class Takes {
 public:
  explicit Takes(std::string gate) : gate_(std::move(gate)) {}

  bool Take(Subscriber& record) {
    MessageBlock message(record.type);
    if (rcl_take(record.sub->get(), message.get(), nullptr, nullptr) != RCL_RET_OK) {
      rcl_reset_error();
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    topics_.push_back(record.topic + " " + message.as<std_msgs__msg__String>()->data.data);
    changed_.notify_all();
    if (record.topic == gate_ && !gated_) {
      gated_ = true;
      changed_.wait(lock, [this] { return open_; });
    }
    return true;
  }

  // Waits up to `ms` until the worker took a message of `topic`; true when it did.
  bool WaitFor(const std::string& topic, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline_in(ms), [&] {
      return std::any_of(topics_.begin(), topics_.end(),
                         [&](const std::string& t) { return t.rfind(topic + " ", 0) == 0; });
    });
  }

  // Waits until the worker took `n` messages in all; what it took, in order.
  std::vector<std::string> WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline_in(kDiscoveryMs), [&] { return topics_.size() >= n; });
    return topics_;
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::string gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> topics_;
  bool gated_ = false, open_ = false;
};

TEST(WorkerTurnsTest, AFloodingTopicDelaysAnotherByOneMessage) {
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  node_test::Peer bridge(context.get(), "worker_turns_bridge");
  node_test::Peer peer(context.get(), "worker_turns_peer");
  ASSERT_TRUE(bridge.ok() && peer.ok());
  MessageTypes types;
  const MessageType* type = types.get("std_msgs/String");
  ASSERT_NE(type, nullptr);

  // Created in this order, so the flood's subscription is the first in the wait set.
  const std::string flood = scoped("/turns_flood"), other = scoped("/turns_other"),
                    gate = scoped("/turns_gate");
  constexpr int kFlood = 100;
  rmw_qos_profile_t deep = rmw_qos_profile_default;
  deep.depth = 2 * kFlood;  // every flood message waits in the subscription

  Takes takes(gate);
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  Worker<SubscriptionKind> worker(context.get(), &allocator,
                                  [&takes](Subscriber& record) { return takes.Take(record); });
  worker.Start();
  for (const std::string& topic : {flood, other, gate}) {
    worker.Post(topic, [&, topic]() -> std::unique_ptr<Subscriber> {
      rcl_subscription_options_t options = rcl_subscription_get_default_options();
      options.qos = deep;
      std::string error;
      auto record = std::make_unique<Subscriber>();
      record->sub = rcl_handles::Subscription::Make(bridge.handle(), type->type_support, topic,
                                                    &error, &options);
      if (!record->sub) {
        ADD_FAILURE() << topic << ": " << error;
        return nullptr;
      }
      record->type = type;
      record->topic = topic;
      return record;
    });
  }

  node_test::PeerPublisher to_flood(peer, flood, type, deep), to_other(peer, other, type, deep),
      to_gate(peer, gate, type, deep);
  ASSERT_TRUE(to_flood.ok() && to_other.ok() && to_gate.ok());
  MessageBlock probe(type), flooding(type), beside(type);
  rosidl_runtime_c__String__assign(&probe.as<std_msgs__msg__String>()->data, "probe");
  rosidl_runtime_c__String__assign(&flooding.as<std_msgs__msg__String>()->data, "flood");
  rosidl_runtime_c__String__assign(&beside.as<std_msgs__msg__String>()->data, "beside");
  // Each topic matched (a probe of it was taken); then the worker holds inside the gate's first
  // take while the other two fill.
  const std::pair<node_test::PeerPublisher*, std::string> probed[] = {
      {&to_flood, flood}, {&to_other, other}, {&to_gate, gate}};
  for (const auto& item : probed) {
    const auto deadline = deadline_in(kDiscoveryMs);
    while (!takes.WaitFor(item.second, 50) && Clock::now() < deadline) {
      item.first->publish(probe.get());
    }
    ASSERT_TRUE(takes.WaitFor(item.second, 0)) << item.second << " never matched";
  }
  const size_t before = takes.WaitForCount(0).size();
  for (int k = 0; k < kFlood; ++k) ASSERT_TRUE(to_flood.publish(flooding.get()));
  ASSERT_TRUE(to_other.publish(beside.get()));
  takes.Open();

  // Late probes aside, the pass that finds both topics ready takes the other topic's message
  // first or second, and the flood's after it.
  std::vector<std::string> after = takes.WaitForCount(before + kFlood + 1);
  after.erase(after.begin(), after.begin() + before);
  after.erase(std::remove_if(after.begin(), after.end(),
                             [](const std::string& t) {
                               return t.size() > 6 && t.compare(t.size() - 6, 6, " probe") == 0;
                             }),
              after.end());
  const auto at = std::find(after.begin(), after.end(), other + " beside");
  ASSERT_NE(at, after.end()) << "the other topic's message never came";
  EXPECT_LE(at - after.begin(), 1) << "flood messages taken before it";
  EXPECT_EQ(std::count(at, after.end(), flood + " flood"), kFlood - (at - after.begin()));
  worker.Stop();
}

}  // namespace
