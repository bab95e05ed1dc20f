// The node against a real ROS 2 peer on the rcl layer: a second rcl node in this process
// publishes, subscribes and calls services, and the test plays the link's part on the queues.

#include "node/node.h"

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/header.h>
#include <std_msgs/msg/string.h>
#include <std_srvs/srv/set_bool.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "peer.h"
#include "srv_types/service_codec.h"
#include "types/serializer.h"

// Read access to the node's tables, for the checks no peer can make.
class NodeInspector {
 public:
  explicit NodeInspector(Node& node) : node_(node) {}
  size_t subscribers() {
    std::lock_guard<std::mutex> lock(node_.sub_mutex);
    return node_.subscribers.size();
  }
  size_t service_providers() {
    std::lock_guard<std::mutex> lock(node_.srv_mutex);
    return node_.service_providers.size();
  }
  size_t publishers() { return node_.publishers.size(); }
  bool workers_joinable() { return node_.sub_thread.joinable() || node_.srv_thread.joinable(); }

 private:
  Node& node_;
};

namespace {

using node_test::deadline_in;
using node_test::MessageBlock;
using node_test::scoped;
using node_test::ServiceBlock;

constexpr int kDiscoveryMs = 10000;  // upper bound for discovery and delivery on a loaded machine

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context.ok()) << context.error();
    ASSERT_TRUE(peer.ok()) << peer.error();
    string_type = message_types.get("std_msgs/String");
    header_type = message_types.get("std_msgs/Header");
    set_bool = service_types.get("std_srvs/SetBool");
    ASSERT_NE(string_type, nullptr);
    ASSERT_NE(header_type, nullptr);
    ASSERT_NE(set_bool, nullptr);
    node = std::make_unique<Node>(&allocator, context.get(), queues);
    node->Start();
  }
  void TearDown() override { node.reset(); }

  // The first valid element of `queue` within `ms`, or an invalid one.
  static Message pop(SafeQueue<Message>& queue, int ms = kDiscoveryMs) {
    auto deadline = deadline_in(ms);
    while (node_test::Clock::now() < deadline) {
      Message element = queue.TryPop(std::chrono::milliseconds(50));
      if (element.IsValid()) return element;
    }
    return Message();
  }

  static std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  std::vector<uint8_t> string_bytes(const std::string& text) {
    MessageBlock message(string_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, text.c_str());
    std::vector<uint8_t> bytes;
    Serialize(message.get(), string_type->introspection, bytes);
    return bytes;
  }

  bool publish_string(node_test::PeerPublisher& pub, const std::string& text) {
    MessageBlock message(string_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, text.c_str());
    return pub.publish(message.get());
  }

  // Publishes probes until the node's subscription on `topic` delivers one, then drains the
  // probes still under way (until the topic queue stays quiet for a while).
  bool prime(node_test::PeerPublisher& pub, const std::string& topic) {
    auto deadline = deadline_in(kDiscoveryMs);
    bool arrived = false;
    while (!arrived && node_test::Clock::now() < deadline) {
      publish_string(pub, "probe");
      Message element = topics.TryPop(std::chrono::milliseconds(50));
      arrived = element.IsValid() && element.name == topic;
    }
    while (topics.TryPop(std::chrono::milliseconds(300)).IsValid()) {
    }
    return arrived;
  }

  // Publishers of `topic` in the graph, once discovery has seen one and then stayed quiet.
  size_t publishers_seen(const std::string& topic) {
    size_t count = 0, last = 0;
    auto deadline = deadline_in(kDiscoveryMs);
    while (node_test::Clock::now() < deadline) {
      if (rcl_count_publishers(peer.node(), topic.c_str(), &count) != RCL_RET_OK) rcl_reset_error();
      if (count > 0 && count == last) break;
      last = count;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return count;
  }

  std::vector<uint8_t> response_bytes(bool success, const std::string& text) {
    ServiceBlock response(set_bool, false);
    auto* fields = response.as<std_srvs__srv__SetBool_Response>();
    fields->success = success;
    rosidl_runtime_c__String__assign(&fields->message, text.c_str());
    std::vector<uint8_t> bytes;
    SerializeResponse(response.get(), set_bool->introspection, bytes);
    return bytes;
  }

  int64_t send_request(node_test::PeerClient& client, bool data) {
    ServiceBlock request(set_bool, true);
    request.as<std_srvs__srv__SetBool_Request>()->data = data;
    return client.send(request.get());
  }

  node_test::Context context;
  node_test::Peer peer{context.get(), "node_test_peer"};
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  std::vector<SafeQueue<Message>*> queues{&topics, &requests, &replies};
  MessageTypes message_types;
  ServiceTypes service_types;
  const MessageType* string_type = nullptr;
  const MessageType* header_type = nullptr;
  const ServiceType* set_bool = nullptr;
  std::unique_ptr<Node> node;
};

TEST_F(NodeTest, PeerMessagesReachTopicQueueSerializedAndInOrder) {
  node->add_subscriber(scoped("/chatter"), "std_msgs/String");
  node_test::PeerPublisher pub(peer, scoped("/chatter"), string_type);
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(prime(pub, scoped("/chatter")));

  ASSERT_TRUE(publish_string(pub, "first"));
  ASSERT_TRUE(publish_string(pub, "second"));
  for (const char* text : {"first", "second"}) {
    Message element = pop(topics);
    EXPECT_EQ(element.name, scoped("/chatter"));
    EXPECT_EQ(element.data, string_bytes(text)) << "expected " << text;
  }
}

TEST_F(NodeTest, SubscriptionAddedWhileWorkerWaitsIsServed) {
  node->add_subscriber(scoped("/one"), "std_msgs/String");
  node_test::PeerPublisher one(peer, scoped("/one"), string_type);
  ASSERT_TRUE(prime(one, scoped("/one")));

  // The worker now sits in rcl_wait with a set sized for one subscription.
  node->add_subscriber(scoped("/two"), "std_msgs/String");
  node_test::PeerPublisher two(peer, scoped("/two"), string_type);
  ASSERT_TRUE(prime(two, scoped("/two")));

  // The set was rebuilt for two: both are served.
  ASSERT_TRUE(publish_string(one, "on one"));
  ASSERT_TRUE(publish_string(two, "on two"));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    Message element = pop(topics);
    seen.insert(element.name + ":" + text_of(element.data));
  }
  EXPECT_EQ(seen, (std::set<std::string>{scoped("/one") + ":" + text_of(string_bytes("on one")),
                                         scoped("/two") + ":" + text_of(string_bytes("on two"))}));
}

TEST_F(NodeTest, DuplicateAddsLeaveOneEndpointPerName) {
  NodeInspector inspect(*node);
  // Queued back to back, before the worker's next pass runs either task.
  node->add_subscriber(scoped("/dup"), "std_msgs/String");
  node->add_subscriber(scoped("/dup"), "std_msgs/String");
  node->add_subscriber(scoped("/dup"), "std_msgs/Header");
  node->add_service_provider(scoped("/dup_srv"), "std_srvs/SetBool");
  node->add_service_provider(scoped("/dup_srv"), "std_srvs/SetBool");
  node->add_service_provider(scoped("/dup_srv"), "std_srvs/Trigger");
  node->add_publisher(scoped("/dup"), "std_msgs/String");
  node->add_publisher(scoped("/dup"), "std_msgs/Header");
  EXPECT_EQ(inspect.publishers(), 1u);

  // Barriers: once a later endpoint of each side works, every earlier task has run.
  node->add_subscriber(scoped("/barrier"), "std_msgs/String");
  node_test::PeerPublisher barrier(peer, scoped("/barrier"), string_type);
  ASSERT_TRUE(prime(barrier, scoped("/barrier")));
  node->add_service_provider(scoped("/barrier_srv"), "std_srvs/SetBool");
  node_test::PeerClient client(peer, context.get(), scoped("/barrier_srv"), set_bool);
  ASSERT_TRUE(client.wait_for_server(deadline_in(kDiscoveryMs)));

  EXPECT_EQ(inspect.subscribers(), 2u);
  EXPECT_EQ(inspect.service_providers(), 2u);
  // The graph sees one publisher: the second add_publisher created no rcl publisher either.
  EXPECT_EQ(publishers_seen(scoped("/dup")), 1u);

  // A topic in both lists gets a publisher and a subscription, and each message comes once.
  node_test::PeerPublisher pub(peer, scoped("/dup"), string_type);
  ASSERT_TRUE(prime(pub, scoped("/dup")));
  ASSERT_TRUE(publish_string(pub, "once"));
  ASSERT_TRUE(publish_string(pub, "end"));
  const std::string end = text_of(string_bytes("end"));
  std::vector<std::string> got;
  for (Message element = pop(topics); element.IsValid(); element = pop(topics, 500)) {
    got.push_back(text_of(element.data));
    if (got.back() == end) break;
  }
  // A second subscription would deliver its copies together with these.
  for (Message extra = pop(topics, 500); extra.IsValid(); extra = pop(topics, 500)) {
    got.push_back(text_of(extra.data));
  }
  EXPECT_EQ(got, (std::vector<std::string>{text_of(string_bytes("once")), end}));
}

TEST_F(NodeTest, PublishTurnsBytesIntoPeerMessage) {
  node->add_publisher(scoped("/out"), "std_msgs/Header");
  node_test::PeerSubscription sub(peer, context.get(), scoped("/out"), header_type);
  ASSERT_TRUE(sub.ok());

  auto header_bytes = [this](int32_t sec, uint32_t nanosec, const char* frame) {
    MessageBlock message(header_type);
    auto* header = message.as<std_msgs__msg__Header>();
    header->stamp.sec = sec;
    header->stamp.nanosec = nanosec;
    rosidl_runtime_c__String__assign(&header->frame_id, frame);
    std::vector<uint8_t> bytes;
    Serialize(message.get(), header_type->introspection, bytes);
    return bytes;
  };
  const std::vector<uint8_t> good = header_bytes(-12, 345678, "map");

  // Publish until discovery has matched the peer.
  MessageBlock received(header_type);
  auto deadline = deadline_in(kDiscoveryMs);
  bool taken = false;
  while (!taken && node_test::Clock::now() < deadline) {
    node->publish(scoped("/out"), good);
    taken = sub.take(received.get(), deadline_in(50));
  }
  ASSERT_TRUE(taken);
  auto* header = received.as<std_msgs__msg__Header>();
  EXPECT_EQ(header->stamp.sec, -12);
  EXPECT_EQ(header->stamp.nanosec, 345678u);
  EXPECT_STREQ(header->frame_id.data, "map");

  // Neither rejected bytes nor a topic without publisher produce a message: everything the
  // peer takes before the marker is one of the good messages.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 6);
  node->publish(scoped("/out"), truncated);
  node->publish(scoped("/out"), {});
  node->publish(scoped("/not_advertised"), good);
  node->publish(scoped("/out"), header_bytes(7, 8, "marker"));
  while (true) {
    MessageBlock next(header_type);
    ASSERT_TRUE(sub.take(next.get(), deadline_in(kDiscoveryMs)));
    auto* fields = next.as<std_msgs__msg__Header>();
    if (std::string(fields->frame_id.data) == "marker") break;
    EXPECT_STREQ(fields->frame_id.data, "map");
    EXPECT_EQ(fields->stamp.sec, -12);
  }
}

TEST_F(NodeTest, UnresolvedTypesAndFailedEndpointsAreReported) {
  NodeInspector inspect(*node);
  struct Case {
    const char* kind;  // the word the line starts with
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"Subscriber", "/s_missing", "std_msgs/NoSuchType"},
      {"Subscriber", "/s_no_slash", "std_msgs"},
      {"Publisher", "/p_missing", "no_such_pkg/Thing"},
      {"Service", "/v_missing", "std_srvs/NoSuchSrv"},
      {"Subscriber", "bad topic!", "std_msgs/String"},  // resolves, but rcl rejects the name
      {"Publisher", "bad topic!", "std_msgs/String"},
      {"Service", "bad service!", "std_srvs/SetBool"},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    std::string kind = c.kind;
    if (kind == "Subscriber") node->add_subscriber(c.name, c.type);
    if (kind == "Publisher") node->add_publisher(c.name, c.type);
    if (kind == "Service") node->add_service_provider(c.name, c.type);
  }
  // Barriers: the workers have run every earlier creation task once these endpoints work.
  node->add_subscriber(scoped("/barrier"), "std_msgs/String");
  node->add_service_provider(scoped("/barrier_srv"), "std_srvs/SetBool");
  node_test::PeerPublisher barrier(peer, scoped("/barrier"), string_type);
  bool primed = prime(barrier, scoped("/barrier"));
  node_test::PeerClient client(peer, context.get(), scoped("/barrier_srv"), set_bool);
  bool served = client.wait_for_server(deadline_in(kDiscoveryMs));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(primed);
  ASSERT_TRUE(served);

  std::vector<std::string> lines;
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
  }
  for (const Case& c : cases) {
    int matching = 0;
    for (const std::string& line : lines) {
      if (line.rfind(c.kind, 0) == 0 && line.find(c.name) != std::string::npos &&
          line.find(c.type) != std::string::npos) {
        ++matching;
      }
    }
    EXPECT_EQ(matching, 1) << c.kind << " " << c.name << " " << c.type << " in:\n" << out;
  }
  EXPECT_EQ(inspect.subscribers(), 1u);
  EXPECT_EQ(inspect.service_providers(), 1u);
  EXPECT_EQ(inspect.publishers(), 0u);
}

// The link's part: pop the request, check it, push a reply; the peer client gets the response.
TEST_F(NodeTest, RequestsAreForwardedAndAnsweredFromTheReply) {
  node->add_service_provider(scoped("/set"), "std_srvs/SetBool");
  node_test::PeerClient client(peer, context.get(), scoped("/set"), set_bool);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.wait_for_server(deadline_in(kDiscoveryMs)));

  struct Case {
    const char* what;
    std::string reply_name;
    std::vector<uint8_t> reply_data;
    bool check_fields;  // false: the reader rejects the data, but a response still comes
  };
  const Case cases[] = {
      {"reply named as the service", scoped("/set"), response_bytes(true, "done"), true},
      {"reply named differently", "/elsewhere", response_bytes(true, "other name"), true},
      {"reply the reader rejects", scoped("/set"), {0x01, 0x05}, false},
  };
  bool data = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data = !data;
    int64_t sequence = send_request(client, data);
    ASSERT_GE(sequence, 0);

    Message request = pop(requests);
    ASSERT_TRUE(request.IsValid());
    EXPECT_EQ(request.name, scoped("/set"));
    ServiceBlock expected(set_bool, true);
    expected.as<std_srvs__srv__SetBool_Request>()->data = data;
    std::vector<uint8_t> expected_bytes;
    SerializeRequest(expected.get(), set_bool->introspection, expected_bytes);
    EXPECT_EQ(request.data, expected_bytes);

    replies.Push(Message(c.reply_name, c.reply_data));
    ServiceBlock response(set_bool, false);
    int64_t answered = -1;
    ASSERT_TRUE(client.take(response.get(), &answered, deadline_in(kDiscoveryMs)));
    EXPECT_EQ(answered, sequence);
    if (c.check_fields) {
      auto* fields = response.as<std_srvs__srv__SetBool_Response>();
      ServiceBlock want(set_bool, false);
      ASSERT_TRUE(UnserializeResponse(want.get(), set_bool->introspection, c.reply_data));
      EXPECT_EQ(fields->success, want.as<std_srvs__srv__SetBool_Response>()->success);
      EXPECT_STREQ(fields->message.data, want.as<std_srvs__srv__SetBool_Response>()->message.data);
    }
  }
  EXPECT_FALSE(requests.TryPop(std::chrono::milliseconds(0)).IsValid());
}

TEST_F(NodeTest, RequestsToTwoServicesAreServedOneAtATime) {
  node->add_service_provider(scoped("/first"), "std_srvs/SetBool");
  node->add_service_provider(scoped("/second"), "std_srvs/SetBool");
  node_test::PeerClient first(peer, context.get(), scoped("/first"), set_bool);
  node_test::PeerClient second(peer, context.get(), scoped("/second"), set_bool);
  ASSERT_TRUE(first.wait_for_server(deadline_in(kDiscoveryMs)));
  ASSERT_TRUE(second.wait_for_server(deadline_in(kDiscoveryMs)));

  int64_t first_seq = send_request(first, true);
  int64_t second_seq = send_request(second, false);
  ASSERT_GE(first_seq, 0);
  ASSERT_GE(second_seq, 0);

  Message one = pop(requests);
  ASSERT_TRUE(one.IsValid());
  // While the first is unanswered the other request stays in rcl.
  EXPECT_FALSE(requests.TryPop(std::chrono::milliseconds(500)).IsValid());
  replies.Push(Message(one.name, response_bytes(true, "reply to " + one.name)));
  Message two = pop(requests);
  ASSERT_TRUE(two.IsValid());
  EXPECT_EQ((std::set<std::string>{one.name, two.name}),
            (std::set<std::string>{scoped("/first"), scoped("/second")}));
  replies.Push(Message(two.name, response_bytes(true, "reply to " + two.name)));

  for (auto* client : {&first, &second}) {
    ServiceBlock response(set_bool, false);
    int64_t answered = -1;
    ASSERT_TRUE(client->take(response.get(), &answered, deadline_in(kDiscoveryMs)));
    EXPECT_EQ(answered, client == &first ? first_seq : second_seq);
    std::string expected =
        std::string("reply to ") + (client == &first ? scoped("/first") : scoped("/second"));
    EXPECT_STREQ(response.as<std_srvs__srv__SetBool_Response>()->message.data, expected.c_str());
  }
}

// A request whose wait ends without its reply gets no response, a line names the service, and
// the element that would have been its reply (if one still comes) never answers a later request.
enum class GiveUp { kInvalidReply, kWaitBound, kStop };

class RequestGiveUpTest : public NodeTest, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(RequestGiveUpTest, UnansweredRequestNeverTakesALaterReply) {
  const GiveUp how = GetParam();
  if (how == GiveUp::kWaitBound) {
    node->Stop();
    node->set_reply_wait_polls(1);
    node->Start();
  }
  node->add_service_provider(scoped("/slow"), "std_srvs/SetBool");
  auto client =
      std::make_unique<node_test::PeerClient>(peer, context.get(), scoped("/slow"), set_bool);
  ASSERT_TRUE(client->wait_for_server(deadline_in(kDiscoveryMs)));

  testing::internal::CaptureStdout();
  int64_t abandoned = send_request(*client, true);
  Message first = pop(requests);
  bool first_seen = first.IsValid();

  bool stopped_in_time = true;
  if (how == GiveUp::kInvalidReply) {
    replies.Push(Message());  // what the service pump pushes after a failed call
  } else if (how == GiveUp::kStop) {
    auto stop = std::async(std::launch::async, [this] { node->Stop(); });
    stopped_in_time = stop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    stop.wait();
    node->Start();
    node->add_service_provider(scoped("/slow"), "std_srvs/SetBool");
    // A new client, so that no request goes to the server of the stopped node.
    client =
        std::make_unique<node_test::PeerClient>(peer, context.get(), scoped("/slow"), set_bool);
  }
  bool available = client->wait_for_server(deadline_in(kDiscoveryMs));
  int64_t later = send_request(*client, false);
  // The second request is taken only once the first request's task has ended.
  Message second = pop(requests);
  if (how != GiveUp::kInvalidReply) {
    replies.Push(Message(scoped("/slow"), response_bytes(false, "late")));
  }
  replies.Push(Message(scoped("/slow"), response_bytes(true, "fresh")));
  ServiceBlock response(set_bool, false);
  int64_t answered = -1;
  bool got = client->take(response.get(), &answered, deadline_in(kDiscoveryMs));
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(first_seen);
  ASSERT_TRUE(stopped_in_time);
  ASSERT_TRUE(available);
  ASSERT_TRUE(second.IsValid());
  EXPECT_GE(abandoned, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(answered, later);
  EXPECT_STREQ(response.as<std_srvs__srv__SetBool_Response>()->message.data, "fresh");
  EXPECT_NE(out.find("Service " + scoped("/slow")), std::string::npos) << out;
  EXPECT_NE(out.find("not answered"), std::string::npos) << out;
  if (how != GiveUp::kStop) {
    // The abandoned request is never answered afterwards either.
    ServiceBlock extra(set_bool, false);
    int64_t extra_seq = -1;
    EXPECT_FALSE(client->take(extra.get(), &extra_seq, deadline_in(500))) << extra_seq;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RequestGiveUpTest,
                         ::testing::Values(GiveUp::kInvalidReply, GiveUp::kWaitBound,
                                           GiveUp::kStop),
                         [](const ::testing::TestParamInfo<GiveUp>& info) {
                           switch (info.param) {
                             case GiveUp::kInvalidReply:
                               return "InvalidReply";
                             case GiveUp::kWaitBound:
                               return "WaitBound";
                             default:
                               return "Stop";
                           }
                         });

TEST_F(NodeTest, StopEmptiesTablesAndStartServesAgain) {
  NodeInspector inspect(*node);
  node->add_subscriber(scoped("/life"), "std_msgs/String");
  node->add_publisher(scoped("/life_out"), "std_msgs/String");
  node->add_service_provider(scoped("/life_srv"), "std_srvs/SetBool");
  node_test::PeerPublisher pub(peer, scoped("/life"), string_type);
  ASSERT_TRUE(prime(pub, scoped("/life")));
  node_test::PeerClient client(peer, context.get(), scoped("/life_srv"), set_bool);
  ASSERT_TRUE(client.wait_for_server(deadline_in(kDiscoveryMs)));

  auto stop = std::async(std::launch::async, [this] { node->Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(inspect.subscribers(), 0u);
  EXPECT_EQ(inspect.publishers(), 0u);
  EXPECT_EQ(inspect.service_providers(), 0u);
  EXPECT_FALSE(inspect.workers_joinable());
  node->Stop();  // a second Stop does nothing
  EXPECT_EQ(inspect.subscribers(), 0u);

  // New workers start from empty tables; a publisher from before the Stop is gone.
  node->Start();
  EXPECT_EQ(inspect.publishers(), 0u);
  node_test::PeerSubscription sub(peer, context.get(), scoped("/life_out"), string_type);
  node->publish(scoped("/life_out"), string_bytes("before add_publisher"));
  node->add_subscriber(scoped("/life"), "std_msgs/String");
  ASSERT_TRUE(prime(pub, scoped("/life")));
  EXPECT_EQ(inspect.subscribers(), 1u);

  node->add_publisher(scoped("/life_out"), "std_msgs/String");
  MessageBlock received(string_type);
  auto deadline = deadline_in(kDiscoveryMs);
  bool taken = false;
  while (!taken && node_test::Clock::now() < deadline) {
    node->publish(scoped("/life_out"), string_bytes("after add_publisher"));
    taken = sub.take(received.get(), deadline_in(50));
  }
  ASSERT_TRUE(taken);
  EXPECT_STREQ(received.as<std_msgs__msg__String>()->data.data, "after add_publisher");
}

}  // namespace
