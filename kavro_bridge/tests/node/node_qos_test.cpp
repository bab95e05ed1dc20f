// The node's QoS against a peer with QoS of its own (another context in this process): a
// subscription follows best-effort and latched publishers, a latched override serves a late
// subscriber, and what the bridge cannot serve is a console line.
#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/string.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/serializer.h"
#include "node/node.h"
#include "peer.h"
#include "support/stdout_capture.h"

// Read access to the node's watch and publishers, for waits on their events.
class NodeInspector {
 public:
  explicit NodeInspector(Node& node) : node_(node) {}
  // Waits until every message handed to the publishers is published (or dropped).
  bool publishers_idle(std::chrono::milliseconds timeout) {
    return node_.publishers.wait_idle(timeout);
  }
  // Waits until the watch has checked the graph `more` times from now.
  bool qos_checks_pass(uint64_t more, std::chrono::milliseconds timeout) {
    return node_.watch.AwaitChecks(node_.watch.checks() + more, timeout);
  }

 private:
  Node& node_;
};

namespace {

using node_test::deadline_in;
using node_test::scoped;

constexpr int kDiscoveryMs = 10000;  // discovery, the once-a-second QoS check and delivery

rmw_qos_profile_t profile(rmw_qos_reliability_policy_t reliability,
                          rmw_qos_durability_policy_t durability) {
  rmw_qos_profile_t p = rmw_qos_profile_default;
  p.reliability = reliability;
  p.durability = durability;
  return p;
}

class NodeQosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context.ok()) << context.error();
    ASSERT_TRUE(peer_context.ok()) << peer_context.error();
    ASSERT_TRUE(peer.ok()) << peer.error();
    string_type = message_types.get("std_msgs/String");
    ASSERT_NE(string_type, nullptr);
    node = std::make_unique<Node>(&allocator, context.get(), topics, requests, replies);
    node->UseParameters(parameters);
    node->Start();
  }
  void TearDown() override { node.reset(); }

  std::vector<uint8_t> string_bytes(const std::string& text) {
    node_test::MessageBlock message(string_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, text.c_str());
    std::vector<uint8_t> bytes;
    Serialize(message.get(), string_type->introspection, bytes);
    return bytes;
  }

  // Publishes `text` on `pub` until the node's subscription hands one to the topic queue.
  bool arrives(node_test::PeerPublisher& pub, const std::string& topic, const std::string& text) {
    node_test::MessageBlock message(string_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, text.c_str());
    const auto deadline = deadline_in(kDiscoveryMs);
    while (node_test::Clock::now() < deadline) {
      if (!pub.publish(message.get())) return false;
      Message element = topics.TryPop(std::chrono::milliseconds(100));
      if (element.IsValid() && element.name == topic && element.data == string_bytes(text)) {
        return true;
      }
    }
    return false;
  }

  // The text of the first message `sub` takes before the deadline, or "" for none.
  std::string take_text(node_test::PeerSubscription& sub) {
    node_test::MessageBlock message(string_type);
    if (!sub.take(message.get(), deadline_in(kDiscoveryMs))) return "";
    return message.as<std_msgs__msg__String>()->data.data;
  }

  node_test::Context context;
  node_test::Context peer_context;  // a participant of its own: the node ignores its own
  node_test::Peer peer{peer_context.get(), "qos_peer"};
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  Parameters parameters;  // set before a test adds endpoints
  MessageTypes message_types;
  const MessageType* string_type = nullptr;
  std::unique_ptr<Node> node;
};

// A sensor-data publisher joining a topic whose subscription serves a default publisher: the
// subscription is re-made best effort, with a line, and both publishers' messages arrive.
TEST_F(NodeQosTest, BestEffortPublisherJoiningIsFollowed) {
  kavro_test::StdoutCapture out;
  const std::string topic = scoped("/qos_sensor");
  node_test::PeerPublisher reliable(peer, topic, string_type);
  ASSERT_TRUE(reliable.ok());
  node->add_subscriber(topic, "std_msgs/String");
  ASSERT_TRUE(arrives(reliable, topic, "first"));
  node_test::PeerPublisher sensor(peer, topic, string_type, rmw_qos_profile_sensor_data);
  ASSERT_TRUE(sensor.ok());
  EXPECT_TRUE(out.WaitFor("Subscription " + topic + ": QoS now best effort, volatile, keep last 10",
                          std::chrono::milliseconds(kDiscoveryMs)))
      << out.Text();
  EXPECT_TRUE(arrives(sensor, topic, "scan")) << out.Text();
  EXPECT_TRUE(arrives(reliable, topic, "still")) << out.Text();
}

// A latched command published before the bridge subscribes still reaches it.
TEST_F(NodeQosTest, LatchedMessageBeforeTheSubscriptionArrives) {
  const std::string topic = scoped("/qos_latched_cmd");
  node_test::PeerPublisher pub(
      peer, topic, string_type,
      profile(RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL));
  ASSERT_TRUE(pub.ok());
  node_test::MessageBlock message(string_type);
  rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, "go");
  ASSERT_TRUE(pub.publish(message.get()));
  node->add_subscriber(topic, "std_msgs/String");
  Message element;
  const auto deadline = deadline_in(kDiscoveryMs);
  while (!element.IsValid() && node_test::Clock::now() < deadline) {
    element = topics.TryPop(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(element.IsValid());
  EXPECT_EQ(element.name, topic);
  EXPECT_EQ(element.data, string_bytes("go"));
}

// With the durability override the bridge's publisher keeps its last message for a subscriber
// that joins later; without it, a latched subscriber is a mismatch line.
TEST_F(NodeQosTest, LatchedOverrideServesALateSubscriberAndVolatileIsAMismatch) {
  kavro_test::StdoutCapture out;
  const std::string latched = scoped("/qos_map");
  const std::string plain = scoped("/qos_plain");
  parameters.Set("qos_overrides." + latched + ".publisher.durability",
                 std::string("transient_local"));
  node->add_publisher(latched, "std_msgs/String");
  node->add_publisher(plain, "std_msgs/String");
  node->Publish(latched, node_test::wire(string_bytes("the map")));
  // Published before anyone subscribes, once the first-message wait has ended after its bound.
  ASSERT_TRUE(NodeInspector(*node).publishers_idle(Publishers::kMatchWait * 10));

  const rmw_qos_profile_t wants_latched =
      profile(RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);
  node_test::PeerSubscription late(peer, peer_context.get(), latched, string_type, wants_latched);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(take_text(late), "the map");

  node_test::PeerSubscription refused(peer, peer_context.get(), plain, string_type, wants_latched);
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(out.WaitFor("QoS mismatch on " + plain +
                              ": the subscription of /qos_peer cannot be served by the bridge's "
                              "publisher (durability: requested transient local, offered volatile)",
                          std::chrono::milliseconds(kDiscoveryMs)))
      << out.Text();
  // Said once while it lasts, over two more checks, and the latched topic has none.
  ASSERT_TRUE(NodeInspector(*node).qos_checks_pass(2, std::chrono::milliseconds(kDiscoveryMs)));
  EXPECT_EQ(out.Count("QoS mismatch on " + plain), 1u);
  EXPECT_EQ(out.Count("QoS mismatch on " + latched), 0u);
}

// More publishers than one check looks at: the checks take them in turn, so a mismatch on the
// first topic and on the last is each said, once while it lasts.
TEST_F(NodeQosTest, MorePublishersThanACheckTakesAreCheckedInTurn) {
  kavro_test::StdoutCapture out;
  const size_t count = 2 * QosWatch::kEndpointsPerCheck + 3;
  std::vector<std::string> names;
  for (size_t k = 0; k < count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/qos_many_%03zu", k);
    names.push_back(scoped(name));
    node->add_publisher(names.back(), "std_msgs/String");
  }
  const rmw_qos_profile_t wants_latched =
      profile(RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);
  node_test::PeerSubscription first(peer, peer_context.get(), names.front(), string_type,
                                    wants_latched);
  node_test::PeerSubscription last(peer, peer_context.get(), names.back(), string_type,
                                   wants_latched);
  ASSERT_TRUE(first.ok() && last.ok());
  for (const std::string& name : {names.front(), names.back()}) {
    EXPECT_TRUE(out.WaitFor("QoS mismatch on " + name + ": the subscription of /qos_peer",
                            std::chrono::milliseconds(kDiscoveryMs)))
        << name << "\n"
        << out.Text();
  }
  // Each topic looked at again in later turns: still said once.
  ASSERT_TRUE(NodeInspector(*node).qos_checks_pass(4, std::chrono::milliseconds(kDiscoveryMs)));
  EXPECT_EQ(out.Count("QoS mismatch on " + names.front() + ":"), 1u);
  EXPECT_EQ(out.Count("QoS mismatch on " + names.back() + ":"), 1u);
  EXPECT_EQ(out.Count("QoS mismatch on "), 2u);
}

// An overridden subscription keeps its QoS: a best-effort publisher cannot serve a reliable
// override, and says so.
TEST_F(NodeQosTest, OverriddenSubscriptionDoesNotAdaptAndBadValuesAreLines) {
  kavro_test::StdoutCapture out;
  const std::string topic = scoped("/qos_fixed");
  parameters.Set("qos_overrides." + topic + ".subscription.reliability", std::string("reliable"));
  parameters.Set("qos_overrides." + topic + ".subscription.depth", std::string("ten"));
  node->add_subscriber(topic, "std_msgs/String");
  node_test::PeerPublisher pub(peer, topic, string_type, rmw_qos_profile_sensor_data);
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(out.WaitFor("QoS mismatch on " + topic +
                              ": the publisher of /qos_peer cannot serve the bridge's subscription "
                              "(reliability: requested reliable, offered best effort)",
                          std::chrono::milliseconds(kDiscoveryMs)))
      << out.Text();
  EXPECT_NE(out.Text().find("Parameter qos_overrides." + topic +
                            ".subscription.depth must be an integer; the default is kept"),
            std::string::npos)
      << out.Text();
  EXPECT_EQ(out.Text().find("QoS now"), std::string::npos) << out.Text();
}

}  // namespace
