// The node against a real ROS 2 peer on the rcl layer: a second rcl node in this process
// publishes, subscribes and calls services, and the test plays the link's part on the queues.

#include "node/node.h"

#include <gtest/gtest.h>
#include <kavro_test_msgs/msg/octet3.h>
#include <kavro_test_msgs/srv/image_query.h>
#include <rcl/graph.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/header.h>
#include <std_msgs/msg/string.h>
#include <std_srvs/srv/set_bool.h>
#include <std_srvs/srv/trigger.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/serializer.h"
#include "peer.h"
#include "srv_types/service_codec.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

// Read access to the node's tables, for the checks no peer can make.
class NodeInspector {
 public:
  explicit NodeInspector(Node& node) : node_(node) {}
  size_t subscribers() { return node_.subscriptions.Size(); }
  size_t service_providers() { return node_.services.Size(); }
  size_t publishers() { return node_.publishers.size(); }
  bool workers_running() { return node_.subscriptions.running() || node_.services.running(); }
  ServiceCalls::Counts calls() { return node_.calls.counts(); }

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
    ASSERT_TRUE(peer_context.ok()) << peer_context.error();
    ASSERT_TRUE(peer.ok()) << peer.error();
    string_type = message_types.get("std_msgs/String");
    header_type = message_types.get("std_msgs/Header");
    set_bool = service_types.get("std_srvs/SetBool");
    ASSERT_NE(string_type, nullptr);
    ASSERT_NE(header_type, nullptr);
    ASSERT_NE(set_bool, nullptr);
    node = std::make_unique<Node>(&allocator, context.get(), topics, requests, replies);
    node->Start();
  }
  void TearDown() override { node.reset(); }

  NodeInspector inspect() { return NodeInspector(*node); }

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

  node_test::Context context;  // the node's
  // The peer has a context (a DDS participant) of its own: the node's subscriptions ignore what
  // its own participant publishes.
  node_test::Context peer_context;
  node_test::Peer peer{peer_context.get(), "node_test_peer"};
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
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
  node_test::PeerClient client(peer, peer_context.get(), scoped("/barrier_srv"), set_bool);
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
  node_test::PeerSubscription sub(peer, peer_context.get(), scoped("/out"), header_type);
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
    node->Publish(scoped("/out"), node_test::wire(good));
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
  node->Publish(scoped("/out"), node_test::wire(truncated));
  node->Publish(scoped("/out"), std::string());
  node->Publish(scoped("/not_advertised"), node_test::wire(good));
  node->Publish(scoped("/out"), node_test::wire(header_bytes(7, 8, "marker")));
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
  node_test::PeerClient client(peer, peer_context.get(), scoped("/barrier_srv"), set_bool);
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

// Replies are matched to requests by id, and checked before anything is sent: a reply that is
// not exactly one response of the service's type gets no response at all, and a line.
TEST_F(NodeTest, RepliesAreCheckedBeforeAnyResponseIsSent) {
  const ServiceType* trigger = service_types.get("std_srvs/Trigger");
  ASSERT_NE(trigger, nullptr);
  kavro_test::StdoutCapture out;
  node->add_service_provider(scoped("/trigger"), "std_srvs/Trigger");
  node_test::PeerClient client(peer, peer_context.get(), scoped("/trigger"), trigger);
  ASSERT_TRUE(client.wait_for_server(deadline_in(kDiscoveryMs)));

  auto trigger_bytes = [&](bool success, const char* text) {
    ServiceBlock response(trigger, false);
    auto* fields = response.as<std_srvs__srv__Trigger_Response>();
    fields->success = success;
    rosidl_runtime_c__String__assign(&fields->message, text);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(SerializeResponse(response.get(), trigger->introspection, bytes));
    return bytes;
  };
  std::vector<uint8_t> trailing = trigger_bytes(true, "and more");
  trailing.push_back(0x00);
  struct Case {
    const char* what;
    std::string reply_name;  // "=": the service's own name
    std::vector<uint8_t> reply_data;
    const char* line;  // null: answered
  };
  const Case cases[] = {
      {"a reply that reads as the response", "=", trigger_bytes(true, "done"), nullptr},
      // success 1, then a string length that runs far past the end
      {"undecodable bytes",
       "=",
       {0x01, 0xff, 0xff, 0xff, 0xff},
       "does not read as a std_srvs/Trigger response"},
      {"bytes after the response", "=", trailing, "has bytes after the std_srvs/Trigger response"},
      {"a reply naming another service", "/elsewhere", trigger_bytes(true, "x"),
       "names another service"},
      {"a failed simulator call", "", {}, "the simulator call failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceBlock request(trigger, true);
    const int64_t sequence = client.send(request.get());
    ASSERT_GE(sequence, 0);
    Message forwarded = pop(requests);
    ASSERT_EQ(forwarded.name, scoped("/trigger"));
    Message reply(c.reply_name == "=" ? forwarded.name : c.reply_name, c.reply_data);
    reply.id = forwarded.id;
    replies.Push(std::move(reply));

    // A marker request answered properly: had the case been answered, its response came first.
    const int64_t marker = client.send(request.get());
    Message marker_request = pop(requests);
    ASSERT_TRUE(marker_request.IsValid());
    EXPECT_NE(marker_request.id, forwarded.id);
    Message marker_reply(marker_request.name, trigger_bytes(false, "marker"));
    marker_reply.id = marker_request.id;
    replies.Push(std::move(marker_reply));

    ServiceBlock response(trigger, false);
    int64_t answered = -1;
    ASSERT_TRUE(client.take(response.get(), &answered, deadline_in(kDiscoveryMs)));
    if (c.line == nullptr) {
      EXPECT_EQ(answered, sequence);
      EXPECT_STREQ(response.as<std_srvs__srv__Trigger_Response>()->message.data, "done");
      ServiceBlock next(trigger, false);
      ASSERT_TRUE(client.take(next.get(), &answered, deadline_in(kDiscoveryMs)));
    } else {
      // Printed by the dispatcher before it answered the marker; the pipe may lag a little.
      EXPECT_TRUE(out.WaitFor(c.line, std::chrono::seconds(5))) << out.Text();
    }
    EXPECT_EQ(answered, marker) << "the marker's response must come next, and alone";
  }
}

// 20 ROS 2 callers at once: every request is forwarded before any reply comes, each gets a
// distinct id, and each caller gets the reply made for its own request although the link
// answers in the reverse order. The 20 go in one burst, more than a ROS 2 service's default
// request history (10) holds.
TEST_F(NodeTest, ConcurrentCallersEachGetTheirOwnReply) {
  const ServiceType* query = service_types.get("kavro_test_msgs/ImageQuery");
  ASSERT_NE(query, nullptr);
  node->add_service_provider(scoped("/query"), "kavro_test_msgs/ImageQuery");
  constexpr int kCallers = 20;
  constexpr int kBurst = kCallers;
  std::vector<std::unique_ptr<node_test::PeerClient>> clients;
  for (int i = 0; i < kCallers; ++i) {
    clients.push_back(std::make_unique<node_test::PeerClient>(
        peer, peer_context.get(), scoped("/query"), query, 4 * kCallers));
    ASSERT_TRUE(clients.back()->ok());
  }
  for (auto& client : clients) ASSERT_TRUE(client->wait_for_server(deadline_in(kDiscoveryMs)));

  // The link: waits until all requests are with it, then answers the newest first.
  std::vector<Message> taken;
  std::mutex taken_mutex;
  std::condition_variable taken_grew;
  std::thread link([&] {
    auto deadline = deadline_in(kDiscoveryMs * 2);
    while (node_test::Clock::now() < deadline) {
      Message request = requests.TryPop(std::chrono::milliseconds(50));
      if (!request.IsValid()) continue;
      std::lock_guard<std::mutex> lock(taken_mutex);
      taken.push_back(std::move(request));
      taken_grew.notify_all();
      if (taken.size() == kCallers) break;
    }
    std::lock_guard<std::mutex> lock(taken_mutex);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      ServiceBlock request(query, true);
      if (!UnserializeRequest(request.get(), query->introspection, it->data)) continue;
      ServiceBlock response(query, false);
      auto* fields = response.as<kavro_test_msgs__srv__ImageQuery_Response>();
      fields->found = true;
      std::string note =
          std::string("for ") + request.as<kavro_test_msgs__srv__ImageQuery_Request>()->camera.data;
      rosidl_runtime_c__String__assign(&fields->note, note.c_str());
      Message reply(it->name, {});
      SerializeResponse(response.get(), query->introspection, reply.data);
      reply.id = it->id;
      replies.Push(std::move(reply));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a slow simulator's pace
    }
  });

  std::vector<int64_t> sequences(kCallers, -1);
  for (int i = 0; i < kCallers; ++i) {
    ServiceBlock request(query, true);
    auto* fields = request.as<kavro_test_msgs__srv__ImageQuery_Request>();
    rosidl_runtime_c__String__assign(&fields->camera, ("camera " + std::to_string(i)).c_str());
    sequences[i] = clients[i]->send(request.get());
    if ((i + 1) % kBurst == 0) {  // the burst is with the link before the next one goes
      std::unique_lock<std::mutex> lock(taken_mutex);
      taken_grew.wait_for(lock, std::chrono::milliseconds(kDiscoveryMs),
                          [&] { return taken.size() >= static_cast<size_t>(i + 1); });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    if (i == 0) link.join();  // all replies given (on failure: before the checks end the test)
    ServiceBlock response(query, false);
    int64_t answered = -1;
    ASSERT_TRUE(clients[i]->take(response.get(), &answered, deadline_in(kDiscoveryMs)));
    EXPECT_EQ(answered, sequences[i]);
    EXPECT_STREQ(response.as<kavro_test_msgs__srv__ImageQuery_Response>()->note.data,
                 ("for camera " + std::to_string(i)).c_str());
  }
  std::set<uint64_t> ids;
  for (const Message& request : taken) ids.insert(request.id);
  EXPECT_EQ(taken.size(), static_cast<size_t>(kCallers));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCallers));
  EXPECT_EQ(ids.count(0), 0u);
}

// A request the simulator does not answer holds up no other request, on any service.
TEST_F(NodeTest, MuteRequestDoesNotBlockAnotherService) {
  node->add_service_provider(scoped("/mute"), "std_srvs/SetBool");
  node->add_service_provider(scoped("/quick"), "std_srvs/SetBool");
  node_test::PeerClient mute(peer, peer_context.get(), scoped("/mute"), set_bool);
  node_test::PeerClient quick(peer, peer_context.get(), scoped("/quick"), set_bool);
  ASSERT_TRUE(mute.wait_for_server(deadline_in(kDiscoveryMs)));
  ASSERT_TRUE(quick.wait_for_server(deadline_in(kDiscoveryMs)));

  const int64_t mute_seq = send_request(mute, true);
  Message mute_request = pop(requests);
  ASSERT_EQ(mute_request.name, scoped("/mute"));
  for (int round = 0; round < 3; ++round) {  // the quick service, again and again
    const int64_t quick_seq = send_request(quick, false);
    Message quick_request = pop(requests);
    ASSERT_EQ(quick_request.name, scoped("/quick"));
    Message reply(quick_request.name, response_bytes(true, "quick"));
    reply.id = quick_request.id;
    replies.Push(std::move(reply));
    ServiceBlock response(set_bool, false);
    int64_t answered = -1;
    ASSERT_TRUE(quick.take(response.get(), &answered, deadline_in(kDiscoveryMs)));
    EXPECT_EQ(answered, quick_seq);
  }
  // The slow reply still answers its own request when it comes within the bound.
  Message reply(mute_request.name, response_bytes(true, "slow"));
  reply.id = mute_request.id;
  replies.Push(std::move(reply));
  ServiceBlock response(set_bool, false);
  int64_t answered = -1;
  ASSERT_TRUE(mute.take(response.get(), &answered, deadline_in(kDiscoveryMs)));
  EXPECT_EQ(answered, mute_seq);
  EXPECT_STREQ(response.as<std_srvs__srv__SetBool_Response>()->message.data, "slow");
}

// Requests waiting for the simulator are bounded: one more is dropped with a line (its caller
// gets no response), and once replies free room, requests are forwarded again.
TEST_F(NodeTest, RequestsBeyondThePendingBoundAreDroppedWithALine) {
  node = std::make_unique<Node>(&allocator, context.get(), topics, requests, replies,
                                kServiceReplyBound, 2);
  node->Start();
  kavro_test::StdoutCapture out;
  node->add_service_provider(scoped("/bounded"), "std_srvs/SetBool");
  std::vector<std::unique_ptr<node_test::PeerClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<node_test::PeerClient>(peer, peer_context.get(),
                                                              scoped("/bounded"), set_bool));
    ASSERT_TRUE(clients.back()->wait_for_server(deadline_in(kDiscoveryMs)));
  }
  std::vector<Message> forwarded;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(send_request(*clients[i], true), 0);
    if (i < 2) forwarded.push_back(pop(requests));  // the third finds the set full
  }
  const std::string line =
      "Service " + scoped("/bounded") + ": too many requests wait for the simulator";
  ASSERT_TRUE(out.WaitFor(line, std::chrono::milliseconds(kDiscoveryMs))) << out.Text();
  EXPECT_FALSE(requests.TryPop(std::chrono::milliseconds(0)).IsValid());

  for (size_t i = 0; i < forwarded.size(); ++i) {
    ASSERT_TRUE(forwarded[i].IsValid());
    Message reply(forwarded[i].name, response_bytes(true, "within the bound"));
    reply.id = forwarded[i].id;
    replies.Push(std::move(reply));
    ServiceBlock response(set_bool, false);
    int64_t answered = -1;
    EXPECT_TRUE(clients[i]->take(response.get(), &answered, deadline_in(kDiscoveryMs)));
  }
  // Room again: the fourth caller is served.
  const int64_t fourth = send_request(*clients[3], false);
  Message request = pop(requests);
  ASSERT_TRUE(request.IsValid());
  Message reply(request.name, response_bytes(true, "after"));
  reply.id = request.id;
  replies.Push(std::move(reply));
  ServiceBlock response(set_bool, false);
  int64_t answered = -1;
  ASSERT_TRUE(clients[3]->take(response.get(), &answered, deadline_in(kDiscoveryMs)));
  EXPECT_EQ(answered, fourth);
  // The dropped caller never got a response.
  ServiceBlock none(set_bool, false);
  EXPECT_FALSE(clients[2]->take(none.get(), &answered, deadline_in(300)));
}

// A request whose wait ends without its reply gets no response, a line names the service, and
// its reply, if one still comes, is dropped and counted, never taken for a later request.
enum class GiveUp { kReplyBound, kStop };

class RequestGiveUpTest : public NodeTest, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(RequestGiveUpTest, UnansweredRequestNeverTakesALaterReply) {
  const GiveUp how = GetParam();
  kavro_test::StdoutCapture out;
  if (how == GiveUp::kReplyBound) {
    node = std::make_unique<Node>(&allocator, context.get(), topics, requests, replies,
                                  std::chrono::milliseconds(300));
    node->Start();
  }
  node->add_service_provider(scoped("/slow"), "std_srvs/SetBool");
  auto client =
      std::make_unique<node_test::PeerClient>(peer, peer_context.get(), scoped("/slow"), set_bool);
  ASSERT_TRUE(client->wait_for_server(deadline_in(kDiscoveryMs)));

  send_request(*client, true);
  Message abandoned = pop(requests);
  ASSERT_TRUE(abandoned.IsValid());
  if (how == GiveUp::kReplyBound) {
    ASSERT_TRUE(
        out.WaitFor("Service " + scoped("/slow") + ": no reply from the simulator within 300 ms",
                    std::chrono::milliseconds(kDiscoveryMs)));
  } else {
    auto stop = std::async(std::launch::async, [this] { node->Stop(); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The line is read from the captured stdout by a thread of its own: wait for it.
    EXPECT_TRUE(
        out.WaitFor("Service " + scoped("/slow") + ": node stopped before the simulator replied",
                    std::chrono::milliseconds(kDiscoveryMs)));
    node->Start();
    node->add_service_provider(scoped("/slow"), "std_srvs/SetBool");
    // A new client, so that no request goes to the server of the stopped node.
    client = std::make_unique<node_test::PeerClient>(peer, peer_context.get(), scoped("/slow"),
                                                     set_bool);
    ASSERT_TRUE(client->wait_for_server(deadline_in(kDiscoveryMs)));
  }
  EXPECT_EQ(inspect().calls().given_up, 1u);

  const int64_t later = send_request(*client, false);
  Message second = pop(requests);
  ASSERT_TRUE(second.IsValid());
  EXPECT_NE(second.id, abandoned.id);
  Message late(abandoned.name, response_bytes(false, "late"));
  late.id = abandoned.id;
  replies.Push(std::move(late));
  Message fresh(second.name, response_bytes(true, "fresh"));
  fresh.id = second.id;
  replies.Push(std::move(fresh));

  ServiceBlock response(set_bool, false);
  int64_t answered = -1;
  ASSERT_TRUE(client->take(response.get(), &answered, deadline_in(kDiscoveryMs)));
  EXPECT_EQ(answered, later);
  EXPECT_STREQ(response.as<std_srvs__srv__SetBool_Response>()->message.data, "fresh");
  EXPECT_EQ(inspect().calls().late_replies, 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, RequestGiveUpTest,
                         ::testing::Values(GiveUp::kReplyBound, GiveUp::kStop),
                         [](const ::testing::TestParamInfo<GiveUp>& info) {
                           return info.param == GiveUp::kReplyBound ? "ReplyBound" : "Stop";
                         });

// A topic the bridge both publishes (from the simulator) and subscribes (to the simulator): what
// the bridge publishes itself never comes back onto the topic queue; other nodes' messages do.
TEST_F(NodeTest, OwnPublicationsDoNotEchoBack) {
  node->add_publisher(scoped("/loop"), "std_msgs/String");
  node->add_subscriber(scoped("/loop"), "std_msgs/String");
  node_test::PeerPublisher pub(peer, scoped("/loop"), string_type);
  node_test::PeerSubscription sub(peer, peer_context.get(), scoped("/loop"), string_type);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(prime(pub, scoped("/loop")));

  // The node's publications reach other nodes...
  MessageBlock received(string_type);
  bool seen = false;
  auto deadline = deadline_in(kDiscoveryMs);
  while (!seen && node_test::Clock::now() < deadline) {
    node->Publish(scoped("/loop"), node_test::wire(string_bytes("from the simulator")));
    while (sub.take(received.get(), deadline_in(50))) {
      seen = seen ||
             std::string(received.as<std_msgs__msg__String>()->data.data) == "from the simulator";
    }
  }
  ASSERT_TRUE(seen);
  // ...but not its own subscription: up to the peer's marker only probes can have come.
  for (int i = 0; i < 5; ++i)
    node->Publish(scoped("/loop"), node_test::wire(string_bytes("from the simulator")));
  ASSERT_TRUE(publish_string(pub, "marker"));
  std::vector<std::string> got;
  for (Message element = pop(topics); element.IsValid(); element = pop(topics)) {
    got.push_back(text_of(element.data));
    if (got.back() == text_of(string_bytes("marker"))) break;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), text_of(string_bytes("marker")));
  for (const std::string& text : got) EXPECT_NE(text, text_of(string_bytes("from the simulator")));
}

// A message of a type with a member the bridge byte format cannot carry is dropped with a line
// (repeats counted), and nothing partial reaches the topic queue.
TEST_F(NodeTest, MessageThatCannotBeEncodedIsDroppedWithALine) {
  MessageTypes types;
  const MessageType* long_double = types.get("kavro_test_msgs/UnsupportedLongDouble");
  ASSERT_NE(long_double, nullptr);
  kavro_test::StdoutCapture out;
  node->add_subscriber(scoped("/long_double"), "kavro_test_msgs/UnsupportedLongDouble");
  node_test::PeerPublisher pub(peer, scoped("/long_double"), long_double);
  ASSERT_TRUE(pub.ok());
  MessageBlock message(long_double);
  const std::string line = "Topic " + scoped("/long_double") +
                           ": message of kavro_test_msgs/UnsupportedLongDouble cannot be encoded "
                           "(member 'value' is of kind long double, which the bridge byte format "
                           "does not carry); dropped";
  auto deadline = deadline_in(kDiscoveryMs);
  while (!out.WaitFor(line, std::chrono::milliseconds(50)) && node_test::Clock::now() < deadline) {
    pub.publish(message.get());
  }
  ASSERT_NE(out.Text().find(line), std::string::npos) << out.Text();
  EXPECT_EQ(out.Count(line), 1u) << "repeats are counted";
  EXPECT_FALSE(topics.TryPop(std::chrono::milliseconds(0)).IsValid());
}

TEST_F(NodeTest, StopEmptiesTablesAndStartServesAgain) {
  NodeInspector inspect(*node);
  node->add_subscriber(scoped("/life"), "std_msgs/String");
  node->add_publisher(scoped("/life_out"), "std_msgs/String");
  node->add_service_provider(scoped("/life_srv"), "std_srvs/SetBool");
  node_test::PeerPublisher pub(peer, scoped("/life"), string_type);
  ASSERT_TRUE(prime(pub, scoped("/life")));
  node_test::PeerClient client(peer, peer_context.get(), scoped("/life_srv"), set_bool);
  ASSERT_TRUE(client.wait_for_server(deadline_in(kDiscoveryMs)));

  auto stop = std::async(std::launch::async, [this] { node->Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(inspect.subscribers(), 0u);
  EXPECT_EQ(inspect.publishers(), 0u);
  EXPECT_EQ(inspect.service_providers(), 0u);
  EXPECT_FALSE(inspect.workers_running());
  node->Stop();  // a second Stop does nothing
  EXPECT_EQ(inspect.subscribers(), 0u);

  // New workers start from empty tables; a publisher from before the Stop is gone.
  node->Start();
  EXPECT_EQ(inspect.publishers(), 0u);
  node_test::PeerSubscription sub(peer, peer_context.get(), scoped("/life_out"), string_type);
  node->Publish(scoped("/life_out"), node_test::wire(string_bytes("before add_publisher")));
  node->add_subscriber(scoped("/life"), "std_msgs/String");
  ASSERT_TRUE(prime(pub, scoped("/life")));
  EXPECT_EQ(inspect.subscribers(), 1u);

  node->add_publisher(scoped("/life_out"), "std_msgs/String");
  MessageBlock received(string_type);
  auto deadline = deadline_in(kDiscoveryMs);
  bool taken = false;
  while (!taken && node_test::Clock::now() < deadline) {
    node->Publish(scoped("/life_out"), node_test::wire(string_bytes("after add_publisher")));
    taken = sub.take(received.get(), deadline_in(50));
  }
  ASSERT_TRUE(taken);
  EXPECT_STREQ(received.as<std_msgs__msg__String>()->data.data, "after add_publisher");
}

// The least value `count` gave while it was sampled: once at construction, every millisecond on
// a thread of its own until least(), and once more then; what a peer saw of one of the node's
// endpoints meanwhile.
class LeastCount {
 public:
  explicit LeastCount(std::function<size_t()> count)
      : count_(std::move(count)), least_(count_()), samples_(1) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        lock.unlock();
        const size_t now = count_();
        lock.lock();
        least_ = std::min(least_, now);
        ++samples_;
        wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
      }
    });
  }
  ~LeastCount() { least(); }
  // Ends the sampling; the least value seen.
  size_t least() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
      least_ = std::min(least_, count_());
      ++samples_;
    }
    return least_;
  }
  size_t samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::function<size_t()> count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  size_t least_;
  size_t samples_;
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& done) {
  return kavro_test::WaitUntil(done, std::chrono::milliseconds(kDiscoveryMs));
}

size_t publishers_matched(node_test::PeerSubscription& sub) {
  size_t n = 0;
  if (rcl_subscription_get_publisher_count(sub.get(), &n) != RCL_RET_OK) rcl_reset_error();
  return n;
}

size_t subscriptions_matched(node_test::PeerPublisher& pub) {
  size_t n = 0;
  if (rcl_publisher_get_subscription_count(pub.get(), &n) != RCL_RET_OK) rcl_reset_error();
  return n;
}

EndpointLists lists_of(std::vector<Endpoint> subscribers, std::vector<Endpoint> publishers,
                       std::vector<Endpoint> services) {
  return EndpointLists{std::move(subscribers), std::move(publishers), std::move(services)};
}

rmw_qos_profile_t deep_reliable(size_t depth) {
  rmw_qos_profile_t qos = rmw_qos_profile_default;
  qos.depth = depth;
  return qos;
}

// The simulator adds one endpoint of each kind: the endpoints it listed before stay as they are.
// Their peers never see them go, a stream the simulator publishes meanwhile arrives whole and in
// order, a request under way is answered, and a subscription is not made anew (which would
// forward a transient-local publisher's history to the simulator a second time).
TEST_F(NodeTest, AListChangeLeavesTheUnchangedEndpointsAsTheyAre) {
  NodeInspector inspect(*node);
  const std::string in = scoped("/keep_in"), latched = scoped("/keep_latched"),
                    out = scoped("/keep_out"), service = scoped("/keep_srv");
  const EndpointLists before =
      lists_of({{in, "std_msgs/String"}, {latched, "std_msgs/String"}}, {{out, "std_msgs/String"}},
               {{service, "std_srvs/SetBool"}});
  EndpointLists after = before;
  after.subscribers.push_back({scoped("/added_in"), "std_msgs/String"});
  after.publishers.push_back({scoped("/added_out"), "std_msgs/String"});
  after.services.push_back({scoped("/added_srv"), "std_srvs/SetBool"});

  rmw_qos_profile_t transient = rmw_qos_profile_default;
  transient.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  node_test::PeerPublisher history(peer, latched, string_type, transient);
  ASSERT_TRUE(publish_string(history, "latched"));
  node->Apply(before);

  node_test::PeerPublisher pub(peer, in, string_type);
  ASSERT_TRUE(prime(pub, in));  // drains the latched message too
  node_test::PeerSubscription sub(peer, peer_context.get(), out, string_type, deep_reliable(1000));
  ASSERT_TRUE(sub.ok());
  MessageBlock received(string_type);
  auto deadline = deadline_in(kDiscoveryMs);
  bool matched = false;
  while (!matched && node_test::Clock::now() < deadline) {
    node->Publish(out, node_test::wire(string_bytes("probe")));
    matched = sub.take(received.get(), deadline_in(50));
  }
  ASSERT_TRUE(matched);
  while (sub.take(received.get(), deadline_in(300))) {
  }
  node_test::PeerClient client(peer, peer_context.get(), service, set_bool);
  ASSERT_TRUE(client.wait_for_server(deadline_in(kDiscoveryMs)));
  const int64_t sequence = send_request(client, true);
  Message request = pop(requests);
  ASSERT_EQ(request.name, service);

  LeastCount out_publishers([&] { return publishers_matched(sub); });
  LeastCount in_subscriptions([&] { return subscriptions_matched(pub); });
  LeastCount server([&] { return client.available() ? 1u : 0u; });
  // The simulator's stream goes on while the lists change.
  std::atomic<bool> streaming{true};
  std::atomic<int> sent{0};
  std::thread stream([&] {
    while (streaming || sent < 20) {
      node->Publish(out, node_test::wire(string_bytes("s" + std::to_string(sent))));
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  node->Apply(after);
  // Behind a marker on the latched topic, nothing of its history comes again.
  ASSERT_TRUE(publish_string(history, "marker"));
  std::vector<std::string> on_latched;
  for (Message element = pop(topics); element.IsValid(); element = pop(topics)) {
    if (element.name != latched) continue;
    on_latched.push_back(text_of(element.data));
    if (on_latched.back() == text_of(string_bytes("marker"))) break;
  }
  node_test::PeerPublisher added(peer, scoped("/added_in"), string_type);
  const bool added_works = prime(added, scoped("/added_in"));
  streaming = false;
  stream.join();
  EXPECT_EQ(on_latched, std::vector<std::string>{text_of(string_bytes("marker"))});
  EXPECT_TRUE(added_works);
  EXPECT_GT(out_publishers.samples(), 2u);  // some while the lists changed
  EXPECT_EQ(out_publishers.least(), 1u) << "a peer subscriber saw the publisher go";
  EXPECT_EQ(in_subscriptions.least(), 1u) << "a peer publisher saw the subscription go";
  EXPECT_EQ(server.least(), 1u) << "a peer client saw the server go";

  std::vector<std::string> got, want;
  for (int k = 0; k < sent; ++k) want.push_back("s" + std::to_string(k));
  while (got.size() < want.size() && sub.take(received.get(), deadline_in(kDiscoveryMs))) {
    got.push_back(received.as<std_msgs__msg__String>()->data.data);
  }
  EXPECT_EQ(got, want) << "the stream on an unchanged topic lost or reordered messages";

  Message reply(request.name, response_bytes(true, "across the change"));
  reply.id = request.id;
  replies.Push(std::move(reply));
  ServiceBlock response(set_bool, false);
  int64_t answered = -1;
  ASSERT_TRUE(client.take(response.get(), &answered, deadline_in(kDiscoveryMs)))
      << "the request under way was given up";
  EXPECT_EQ(answered, sequence);
  EXPECT_EQ(inspect.subscribers(), 3u);
  EXPECT_EQ(inspect.publishers(), 2u);
  EXPECT_EQ(inspect.service_providers(), 2u);
}

// Messages the link hands over as soon as the node takes them for the listed topics, before
// their publishers exist, wait for the publishers to be made and matched: all reach the
// subscriber already there, in order; none is published into nothing or dropped.
TEST_F(NodeTest, MessagesBeforeThePublishersExistAreHeldAndDelivered) {
  const std::string early = scoped("/early"), later = scoped("/early_later");
  node_test::PeerSubscription sub(peer, peer_context.get(), early, string_type, deep_reliable(100));
  node_test::PeerSubscription sub_later(peer, peer_context.get(), later, string_type,
                                        deep_reliable(100));
  ASSERT_TRUE(sub.ok() && sub_later.ok());
  kavro_test::StdoutCapture out;
  std::vector<std::string> want;
  for (int k = 0; k < 5; ++k) want.push_back("e" + std::to_string(k));
  const auto publish_all = [&](const std::string& topic) {
    for (const std::string& text : want) node->Publish(topic, node_test::wire(string_bytes(text)));
  };
  // The first lists, then a change that adds a topic: both take messages before they are made.
  node->Apply(lists_of({}, {{early, "std_msgs/String"}}, {}), [&] { publish_all(early); });
  node->Apply(lists_of({}, {{early, "std_msgs/String"}, {later, "std_msgs/String"}}, {}),
              [&] { publish_all(later); });
  for (node_test::PeerSubscription* s : {&sub, &sub_later}) {
    std::vector<std::string> got;
    MessageBlock received(string_type);
    while (got.size() < want.size() && s->take(received.get(), deadline_in(kDiscoveryMs))) {
      got.push_back(received.as<std_msgs__msg__String>()->data.data);
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(out.Count("dropped"), 0u) << out.Text();
}

// Whether the peer's graph shows `name` with `type` alone (topics, or services when `service`).
bool graph_shows(rcl_node_t* node, const std::string& name, const std::string& type, bool service) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  rcl_names_and_types_t found = rmw_get_zero_initialized_names_and_types();
  const rcl_ret_t ret = service ? rcl_get_service_names_and_types(node, &allocator, &found)
                                : rcl_get_topic_names_and_types(node, &allocator, false, &found);
  if (ret != RCL_RET_OK) {
    rcl_reset_error();
    return false;
  }
  bool shown = false;
  for (size_t i = 0; i < found.names.size; ++i) {
    if (name != found.names.data[i]) continue;
    shown = found.types[i].size == 1 && type == found.types[i].data[0];
  }
  if (rcl_names_and_types_fini(&found) != RCL_RET_OK) rcl_reset_error();
  return shown;
}

// A name listed again with another type: that endpoint alone is made anew, with the new type;
// the endpoints of the same kind beside it stay.
TEST_F(NodeTest, AChangedTypeRemakesThatEndpointAlone) {
  const std::string stay_in = scoped("/stay_in"), stay_out = scoped("/stay_out"),
                    stay_srv = scoped("/stay_srv"), change_in = scoped("/change_in"),
                    change_out = scoped("/change_out"), change_srv = scoped("/change_srv");
  node->Apply(lists_of({{stay_in, "std_msgs/String"}, {change_in, "std_msgs/String"}},
                       {{stay_out, "std_msgs/String"}, {change_out, "std_msgs/String"}},
                       {{stay_srv, "std_srvs/SetBool"}, {change_srv, "std_srvs/SetBool"}}));
  node_test::PeerPublisher pub(peer, stay_in, string_type);
  node_test::PeerSubscription sub(peer, peer_context.get(), stay_out, string_type);
  node_test::PeerClient client(peer, peer_context.get(), stay_srv, set_bool);
  ASSERT_TRUE(pub.ok() && sub.ok() && client.ok());
  ASSERT_TRUE(WaitFor([&] {
    return subscriptions_matched(pub) == 1 && publishers_matched(sub) == 1 && client.available();
  }));
  ASSERT_TRUE(WaitFor([&] {
    return graph_shows(peer.node(), change_in, "std_msgs/msg/String", false) &&
           graph_shows(peer.node(), change_srv, "std_srvs/srv/SetBool", true);
  }));

  // A request under way on the server whose type changes: given up with a line, its reply late.
  auto changing =
      std::make_unique<node_test::PeerClient>(peer, peer_context.get(), change_srv, set_bool);
  ASSERT_TRUE(changing->wait_for_server(deadline_in(kDiscoveryMs)));
  ASSERT_GE(send_request(*changing, true), 0);
  Message request = pop(requests);
  ASSERT_EQ(request.name, change_srv);
  kavro_test::StdoutCapture out;

  LeastCount in_subscriptions([&] { return subscriptions_matched(pub); });
  LeastCount out_publishers([&] { return publishers_matched(sub); });
  LeastCount server([&] { return client.available() ? 1u : 0u; });
  node->Apply(lists_of({{stay_in, "std_msgs/String"}, {change_in, "std_msgs/Header"}},
                       {{stay_out, "std_msgs/String"}, {change_out, "std_msgs/Header"}},
                       {{stay_srv, "std_srvs/SetBool"}, {change_srv, "std_srvs/Trigger"}}));
  changing.reset();  // the graph shows its type on the name too
  EXPECT_TRUE(WaitFor([&] {
    return graph_shows(peer.node(), change_in, "std_msgs/msg/Header", false) &&
           graph_shows(peer.node(), change_out, "std_msgs/msg/Header", false) &&
           graph_shows(peer.node(), change_srv, "std_srvs/srv/Trigger", true);
  })) << "the changed endpoints did not take their new types";
  EXPECT_EQ(in_subscriptions.least(), 1u);
  EXPECT_EQ(out_publishers.least(), 1u);
  EXPECT_EQ(server.least(), 1u);
  EXPECT_TRUE(out.WaitFor("Service " + change_srv + ": the service is listed with another type",
                          std::chrono::milliseconds(kDiscoveryMs)))
      << out.Text();
  Message reply(request.name, response_bytes(true, "too late"));
  reply.id = request.id;
  replies.Push(std::move(reply));
  NodeInspector inspect(*node);
  EXPECT_TRUE(WaitFor([&] { return inspect.calls().late_replies == 1; }));
  EXPECT_EQ(inspect.calls().given_up, 1u);
  EXPECT_EQ(inspect.subscribers(), 2u);
  EXPECT_EQ(inspect.publishers(), 2u);
  EXPECT_EQ(inspect.service_providers(), 2u);
}

// How long a service's requests wait: its parameter where it is a usable number of seconds,
// else an action's get_result waits for a long goal, else the default.
TEST(ServiceReplyBound, ParameterElseActionResultElseDefault) {
  using std::chrono::milliseconds;
  const milliseconds fallback(30000);
  const milliseconds result_bound = ServiceCalls::kActionResultBound;
  struct Case {
    const char* service;
    ParameterValue value;  // of service_timeout.<service>; monostate: not set
    milliseconds expected;
    bool problem;
  };
  const Case cases[] = {
      {"/sim/reset", {}, fallback, false},
      {"/car1/fib/_action/get_result", {}, result_bound, false},
      {"/fib/_action/send_goal", {}, fallback, false},
      {"/fib/get_result", {}, fallback, false},
      {"/sim/reset", 2.5, milliseconds(2500), false},
      {"/sim/reset", int64_t{3}, milliseconds(3000), false},
      {"/car1/fib/_action/get_result", int64_t{3600}, milliseconds(3600000), false},
      {"/sim/reset", 86400.0, milliseconds(86400000), false},
      {"/sim/reset", 0.0005, milliseconds(1), false},
      {"/sim/reset", 0.0, fallback, true},
      {"/sim/reset", int64_t{-1}, fallback, true},
      {"/sim/reset", 86401.0, fallback, true},
      {"/sim/reset", std::nan(""), fallback, true},
      {"/sim/reset", std::string("10"), fallback, true},
      {"/car1/fib/_action/get_result", true, result_bound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " case " + std::to_string(&c - cases));
    Parameters parameters;
    if (!std::holds_alternative<std::monostate>(c.value)) {
      parameters.Set(std::string("service_timeout.") + c.service, c.value);
    }
    parameters.Set("service_timeout./other", 1.0);  // another service's is not this one's
    std::vector<std::string> problems;
    EXPECT_EQ(ServiceCalls::ReplyBound(c.service, parameters, fallback, &problems), c.expected);
    ASSERT_EQ(problems.size(), c.problem ? 1u : 0u);
    if (c.problem) {
      EXPECT_EQ(problems[0].rfind(std::string("Parameter service_timeout.") + c.service, 0), 0u)
          << problems[0];
    }
  }
}

}  // namespace
