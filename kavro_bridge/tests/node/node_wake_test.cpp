// The node's workers block in rcl_wait and are woken by their guard condition: an endpoint
// added to a running node is created at once, and Stop ends blocked workers at once. The
// workers' longest wait is seconds, so a wake-up that got lost shows as a late event here.
//
// A creation task that fails prints its line from the worker thread; an endpoint with an
// invalid name posted after a valid one therefore marks the moment the worker ran both tasks
// (one pass runs every queued task, in order) without waiting for discovery.

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "node/node.h"
#include "peer.h"
#include "support/stdout_capture.h"

// Read access to the node's tables.
class NodeInspector {
 public:
  explicit NodeInspector(Node& node) : node_(node) {}
  size_t subscribers() { return node_.subscriptions.Size(); }
  size_t service_providers() { return node_.services.Size(); }
  bool workers_running() { return node_.subscriptions.running() || node_.services.running(); }

 private:
  Node& node_;
};

namespace {

using node_test::Clock;
using node_test::deadline_in;
using node_test::scoped;

constexpr int kDiscoveryMs = 10000;  // upper bound for discovery and delivery on a loaded machine
// Far below the workers' longest wait (seconds) and far above a wake-up on a loaded machine.
constexpr double kPromptMs = 1000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One kind of endpoint the node serves on a worker of its own.
struct Kind {
  const char* what;
  const char* type_name;
  const char* line_prefix;  // of the line a failed creation prints
  void (Node::*add)(const std::string&, const std::string&);
  size_t (NodeInspector::*count)();
};

const Kind kSubscriptions{"subscription", "std_msgs/String", "Subscriber ", &Node::add_subscriber,
                          &NodeInspector::subscribers};
const Kind kServices{"service", "std_srvs/SetBool", "Service ", &Node::add_service_provider,
                     &NodeInspector::service_providers};

class NodeWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context.ok()) << context.error();
    node = std::make_unique<Node>(&allocator, context.get(), topics, requests, replies);
    node->Start();
  }
  void TearDown() override { node.reset(); }

  // Posts the valid endpoint `name` and an invalid marker after it; the time until the worker
  // has run both (the marker's line is out), or a negative duration when that never happened.
  Clock::duration add_and_mark(const Kind& kind, const std::string& name, int marker) {
    const std::string bad = scoped("/wake bad " + std::to_string(marker));
    const auto start = Clock::now();
    ((*node).*kind.add)(name, kind.type_name);
    ((*node).*kind.add)(bad, kind.type_name);
    if (!out.WaitFor(kind.line_prefix + bad + " (", std::chrono::milliseconds(kDiscoveryMs))) {
      return Clock::duration(-1);
    }
    return Clock::now() - start;
  }

  node_test::Context context;
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  kavro_test::StdoutCapture out;
  std::unique_ptr<Node> node;
};

// Each worker already waits on endpoints of its own when the next ones are posted; every post
// is run within a fraction of the longest wait, and the endpoints created stay served.
TEST_F(NodeWakeTest, EndpointsAddedToARunningNodeAreCreatedAtOnce) {
  NodeInspector inspect(*node);
  int marker = 0;
  for (const Kind* kind : {&kSubscriptions, &kServices}) {
    SCOPED_TRACE(kind->what);
    // The first endpoint: from now on the worker sits in rcl_wait between passes.
    ASSERT_GE(add_and_mark(*kind, scoped(std::string("/wake_") + kind->what + "_0"), marker++),
              Clock::duration::zero());
    std::vector<Clock::duration> took;
    for (int i = 1; i <= 5; ++i) {
      const std::string name = scoped(std::string("/wake_") + kind->what + "_" + std::to_string(i));
      const Clock::duration d = add_and_mark(*kind, name, marker++);
      ASSERT_GE(d, Clock::duration::zero()) << name << " never ran";
      ASSERT_LT(ms(d), kPromptMs) << name;  // a wake-up was lost: no need to wait for more
      took.push_back(d);
      EXPECT_EQ((inspect.*kind->count)(), static_cast<size_t>(i + 1));
    }
    std::printf("%s: created %.1f ms after the post at most (%zu posts)\n", kind->what,
                ms(*std::max_element(took.begin(), took.end())), took.size());
  }

  // The subscription added last is served: a peer's message comes through.
  node_test::Context peer_context;
  ASSERT_TRUE(peer_context.ok()) << peer_context.error();
  node_test::Peer peer(peer_context.get(), "wake_peer");
  ASSERT_TRUE(peer.ok()) << peer.error();
  MessageTypes message_types;
  const MessageType* string_type = message_types.get("std_msgs/String");
  ASSERT_NE(string_type, nullptr);
  const std::string last = scoped("/wake_subscription_5");
  node_test::PeerPublisher pub(peer, last, string_type);
  node_test::MessageBlock message(string_type);
  rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, "served");
  Message element;
  const auto deadline = deadline_in(kDiscoveryMs);
  while (!element.IsValid() && Clock::now() < deadline) {
    pub.publish(message.get());
    element = topics.TryPop(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(element.name, last);
}

// Both workers blocked in rcl_wait on endpoints of their own: Stop ends them and returns within
// a fraction of their longest wait, and a second Stop does nothing.
TEST_F(NodeWakeTest, StopEndsBlockedWorkersAtOnce) {
  NodeInspector inspect(*node);
  ASSERT_GE(add_and_mark(kSubscriptions, scoped("/stop_sub"), 0), Clock::duration::zero());
  ASSERT_GE(add_and_mark(kServices, scoped("/stop_srv"), 1), Clock::duration::zero());
  ASSERT_EQ(inspect.subscribers(), 1u);
  ASSERT_EQ(inspect.service_providers(), 1u);

  const auto start = Clock::now();
  auto stop = std::async(std::launch::async, [this] { node->Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Clock::duration took = Clock::now() - start;
  EXPECT_LT(ms(took), kPromptMs);
  std::printf("Stop returned after %.1f ms\n", ms(took));
  EXPECT_FALSE(inspect.workers_running());
  EXPECT_EQ(inspect.subscribers(), 0u);
  EXPECT_EQ(inspect.service_providers(), 0u);
  node->Stop();

  // Started again, the workers get guard conditions of their own and are woken as before.
  node->Start();
  ASSERT_GE(add_and_mark(kSubscriptions, scoped("/stop_sub"), 2), Clock::duration::zero());
  const Clock::duration d = add_and_mark(kSubscriptions, scoped("/stop_sub_again"), 3);
  ASSERT_GE(d, Clock::duration::zero());
  EXPECT_LT(ms(d), kPromptMs);
  EXPECT_EQ(inspect.subscribers(), 2u);
}

}  // namespace
