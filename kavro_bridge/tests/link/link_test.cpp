// The link against the stand-in's server in this process, with a fake ROS side: held early
// messages and their hand-over, relinks after the server goes away or ends the stream,
// concurrent service calls with their ids and bounds, and a stop that never waits out a poll, a
// pause or a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/grpc_client.h"
#include "link/stream_pumps.h"
#include "payload_codec.h"
#include "scenario.h"
#include "sim_server.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavro_test::MuteListener;
using kavro_test::WaitUntil;

// The ROS side as the link sees it: records what it is told, in order.
class FakeRos : public RosSide {
 public:
  struct Event {
    enum Kind { kApply, kStop, kPublish } kind;
    std::string topic;
    std::string bytes;
    EndpointLists lists;  // of kApply
  };

  void Apply(const EndpointLists& lists) override {
    Add({Event::kApply, lists.publishers.empty() ? "" : lists.publishers[0].name, "", lists});
    if (on_apply) on_apply();
  }
  // With `accept_first`, takes messages before it applies the lists, as the node does.
  void Apply(const EndpointLists& lists, const std::function<void()>& accepting) override {
    if (!accept_first) return RosSide::Apply(lists, accepting);
    accepting();
    Apply(lists);
  }
  bool accept_first = false;
  void Stop() override { Add({Event::kStop, "", "", {}}); }
  void Publish(const std::string& topic, std::string bytes) override {
    const std::string published = bytes;
    Add({Event::kPublish, topic, std::move(bytes), {}});
    if (on_publish) on_publish(published);
  }
  // Runs after each Publish is recorded, on the publishing thread; set while nothing publishes.
  std::function<void(const std::string& bytes)> on_publish;
  // Runs after each Apply is recorded, on the supervisor; set before the link runs.
  std::function<void()> on_apply;

  // Waits until `done(events)` holds; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  static size_t Count(const std::vector<Event>& events, Event::Kind kind) {
    size_t n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
  }

 private:
  void Add(Event e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

std::string Hex(uint8_t byte) {
  static const char* digits = "0123456789abcdef";
  return std::string{digits[byte >> 4], digits[byte & 15]};
}

const char kLists[] = R"(
connect:
  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]
  publishers: [{topic: /sim/out, type: std_msgs/String}]
  services:
    - {name: /sim/slow, type: std_srvs/Trigger}
    - {name: /sim/fast, type: std_srvs/Trigger}
)";

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : codec_(kavro_sim::MakePayloadCodec()) {
    options_.poll_pause = 100ms;
    options_.reconnect_pause = 200ms;
    options_.poll_deadline = 2000ms;
  }
  ~LinkTest() override {
    if (link_) link_->Stop();
  }

  // Starts a server with `scenario` on `port` (0: any); its port is port_.
  std::unique_ptr<kavro_sim::SimServer> StartServer(const std::string& scenario, int port = 0) {
    kavro_sim::Scenario parsed;
    std::string error;
    EXPECT_TRUE(kavro_sim::ParseScenario(scenario, "test", *codec_, &parsed, &error)) << error;
    auto server = std::make_unique<kavro_sim::SimServer>(parsed, codec_.get(), nullptr);
    EXPECT_TRUE(server->Start("127.0.0.1", port, &error)) << error;
    port_ = server->port();
    return server;
  }

  void StartLink() { StartLinkTo("127.0.0.1:" + std::to_string(port_)); }
  void StartLinkTo(const std::string& target) {
    link_ = std::make_unique<GRpcClient>(ros_, target, topics_, requests_, replies_, options_);
    link_->Run();
  }

  bool WaitForApply(size_t count, std::chrono::milliseconds timeout = 10s) {
    return ros_.WaitFor(
        [&](const auto& events) { return FakeRos::Count(events, FakeRos::Event::kApply) >= count; },
        timeout);
  }

  // Pops `count` reply elements, each within `timeout`.
  std::vector<Message> PopReplies(size_t count, std::chrono::milliseconds timeout) {
    std::vector<Message> out;
    Message m;
    while (out.size() < count && replies_.TryPop(timeout, &m)) out.push_back(std::move(m));
    return out;
  }

  static Message Request(const std::string& service, uint64_t id) {
    Message m(service, {0x01});
    m.id = id;
    return m;
  }

  std::unique_ptr<kavro_sim::PayloadCodec> codec_;
  LinkOptions options_;
  int port_ = 0;
  FakeRos ros_;
  SafeQueue<Message> topics_, requests_, replies_;
  std::unique_ptr<GRpcClient> link_;
};

// Twenty distinct messages sent at once on the new stream, while the server answers its first
// polls with empty lists.
std::string EarlyScenario() {
  std::string text = std::string(kLists) + "  lists_after_polls: 3\nstream:\n";
  for (int i = 0; i < 20; ++i) {
    text += "  - {topic: /sim/out, bytes_hex: \"" + Hex(static_cast<uint8_t>(i)) +
            "\", delay_ms: " + std::to_string(i) + "}\n";
  }
  return text;
}

TEST_F(LinkTest, EarlyMessagesAreHeldWithinBoundsAndDeliveredInOrderAfterTheEndpoints) {
  struct Case {
    const char* name;
    size_t held_messages;
    std::chrono::milliseconds hold_time;
    std::vector<int> delivered;  // payload bytes, in order
  };
  std::vector<int> all, newest5;
  for (int i = 0; i < 20; ++i) all.push_back(i);
  for (int i = 15; i < 20; ++i) newest5.push_back(i);
  const std::vector<Case> cases = {
      {"all held", 256, 5000ms, all},
      {"count bound keeps the newest", 5, 5000ms, newest5},
      {"held past the hold time", 256, 50ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ros_.Reset();
    options_.held_messages = c.held_messages;
    options_.hold_time = c.hold_time;
    auto server = StartServer(EarlyScenario());
    StartLink();
    ASSERT_TRUE(WaitForApply(1));
    // The link delivers what it held right after Apply; a stream of held messages has ended
    // when the server has sent them all and the link polled twice more.
    const int polls = server->polls();
    ASSERT_TRUE(WaitUntil([&] { return server->polls() >= polls + 2; }, 5s));
    link_->Stop();
    std::vector<int> got;
    bool applied = false;
    for (const auto& e : ros_.Events()) {
      if (e.kind == FakeRos::Event::kApply) applied = true;
      if (e.kind != FakeRos::Event::kPublish) continue;
      EXPECT_TRUE(applied) << "published before the endpoints existed";
      EXPECT_EQ(e.topic, "/sim/out");
      ASSERT_EQ(e.bytes.size(), 1u);
      got.push_back(static_cast<uint8_t>(e.bytes[0]));
    }
    EXPECT_EQ(got, c.delivered);
    link_.reset();
  }
}

// A server whose TopicCall streams send what the test hands it, when it hands it: a stream reads
// the client's first (empty) message, then sends the one-byte messages given to Send on /sim/out
// and ends with OK where Send says so. One stream at a time takes them.
class StreamScript final : public kavro_sim_msgs::KavroBridgeService::Service {
 public:
  StreamScript() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~StreamScript() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now());
  }

  int port() const { return port_; }

  // The open stream (or the next) sends these bytes, one message each; then ends when `end`.
  void Send(const std::vector<uint8_t>& messages, bool end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint8_t m : messages) script_.push_back(m);
      if (end) script_.push_back(kEnd);
    }
    cv_.notify_all();
  }

  grpc::Status TopicCall(grpc::ServerContext*,
                         grpc::ServerReaderWriter<kavro_sim_msgs::TopicMessage,
                                                  kavro_sim_msgs::TopicMessage>* stream) override {
    kavro_sim_msgs::TopicMessage message;
    if (!stream->Read(&message)) return grpc::Status::OK;
    while (true) {
      int next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return closing_ || !script_.empty(); });
        if (closing_) return grpc::Status::CANCELLED;
        next = script_.front();
        script_.pop_front();
      }
      if (next == kEnd) return grpc::Status::OK;
      message.set_topic("/sim/out");
      message.set_msg(std::string(1, static_cast<char>(next)));
      if (!stream->Write(message)) return grpc::Status::OK;
    }
  }

 private:
  static constexpr int kEnd = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<int> script_;
  bool closing_ = false;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The stream pumps alone, with the test as their supervisor: it builds each link, moves the
// status and hands the held messages over itself.
struct PumpsAlone {
  PumpsAlone() : pumps(current, ros, topics, options) { pumps.Start(); }
  ~PumpsAlone() {
    {
      std::lock_guard<std::mutex> lock(current.mutex);
      current.stopping = true;
      if (current.link) pumps.EndLink(*current.link, false);
    }
    current.changed.notify_all();
    pumps.Join();
  }

  // A new link on a stream to `port`, served by the pumps with `status`.
  std::shared_ptr<Link> Serve(int port, CurrentLink::GRPC_STATUS status) {
    auto link = std::make_shared<Link>();
    link->number = ++links;
    link->channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                        grpc::InsecureChannelCredentials());
    link->stub = kavro_sim_msgs::KavroBridgeService::NewStub(link->channel);
    link->stream = link->stub->TopicCall(&link->stream_context);
    {
      std::lock_guard<std::mutex> lock(current.mutex);
      current.link = link;
      current.status = status;
    }
    current.changed.notify_all();
    pumps.Wake();
    return link;
  }

  // Waits until the stream of `link` ended on its own and both pumps let go of it: the reader has
  // read and delivered everything its server sent.
  bool WaitEnded(const Link& link) {
    std::unique_lock<std::mutex> lock(current.mutex);
    return current.changed.wait_for(lock, 5s,
                                    [&] { return link.ended_by_read && current.pumps == 0; });
  }

  // The payload bytes published so far, in order.
  std::vector<int> Published() {
    std::vector<int> bytes;
    for (const auto& e : ros.Events()) {
      if (e.kind == FakeRos::Event::kPublish) {
        for (char b : e.bytes) bytes.push_back(static_cast<uint8_t>(b));
      }
    }
    return bytes;
  }

  CurrentLink current;
  FakeRos ros;
  SafeQueue<Message> topics;
  LinkOptions options;
  StreamPumps pumps;
  uint64_t links = 0;
};

// A message that comes once the endpoints exist waits behind the held ones, whether it comes
// before the supervisor hands them over (NODES_CREATED is set, DeliverHeld not called yet) or
// while it hands them over: the ROS side gets every message in the order it came. Held
// messages come on a first stream, whose end tells that all of them were read; the one more
// comes on a second stream, at the chosen moment, and its end tells that it was read.
TEST(StreamPumpsTest, AMessageInTheHandOverOfHeldMessagesWaitsBehindThem) {
  enum When { kBeforeTheHandOver, kDuringTheHandOver };
  const struct Case {
    const char* name;
    When when;
  } cases[] = {
      {"before the hand-over", kBeforeTheHandOver},
      {"during the hand-over", kDuringTheHandOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScript server;
    PumpsAlone alone;
    server.Send({0, 1, 2, 3, 4}, true);
    const auto first = alone.Serve(server.port(), CurrentLink::CONNECTED);
    ASSERT_TRUE(alone.WaitEnded(*first));
    EXPECT_TRUE(alone.Published().empty()) << "published before the endpoints existed";

    const auto second = alone.Serve(server.port(), CurrentLink::NODES_CREATED);
    const auto one_more = [&] {
      server.Send({5}, true);
      return alone.WaitEnded(*second);
    };
    if (c.when == kBeforeTheHandOver) {
      ASSERT_TRUE(one_more());
    } else {
      alone.ros.on_publish = [&](const std::string& bytes) {
        if (bytes == std::string(1, '\0')) EXPECT_TRUE(one_more());
      };
    }
    alone.pumps.DeliverHeld();
    EXPECT_EQ(alone.Published(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
}

// One line per list, "kind name type, name type", for comparing what the ROS side was given.
std::string Text(const EndpointLists& lists) {
  std::string text;
  const auto add = [&](const char* kind, const std::vector<Endpoint>& list) {
    text += kind;
    for (const auto& e : list) text += " " + e.name + " " + e.type + ",";
    text += "\n";
  };
  add("sub", lists.subscribers);
  add("pub", lists.publishers);
  add("srv", lists.services);
  return text;
}

// The lists are applied as the simulator gives them, whichever are empty, and the messages of
// its stream are published then; an answer naming no endpoint leaves the ROS side alone, and the
// same answer again does not rebuild it.
TEST_F(LinkTest, ListsAreAppliedAsTheyAreWhicheverAreEmpty) {
  const std::string sub = "  subscribers: [{topic: /ros/cmd, type: std_msgs/String}]\n";
  const std::string pub = "  publishers: [{topic: /sim/out, type: std_msgs/String}]\n";
  const std::string srv = "  services: [{name: /sim/reset, type: std_srvs/Trigger}]\n";
  const std::string sub_text = "sub /ros/cmd std_msgs/String,\n";
  const std::string pub_text = "pub /sim/out std_msgs/String,\n";
  const std::string srv_text = "srv /sim/reset std_srvs/Trigger,\n";
  struct Case {
    const char* name;
    std::string connect;  // the scenario's connect section, without its key
    std::string applied;  // Text() of the one Apply; empty: none
  };
  const std::vector<Case> cases = {
      {"no services", sub + pub, sub_text + pub_text + "srv\n"},
      {"no subscribers", pub + srv, "sub\n" + pub_text + srv_text},
      {"publishers only", pub, "sub\n" + pub_text + "srv\n"},
      {"services only", srv, "sub\npub\n" + srv_text},
      {"all three, then all empty", sub + pub + srv + "  answer_polls: 2\n",
       sub_text + pub_text + srv_text},
      {"all empty", "  lists_after_polls: 1000\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ros_.Reset();
    auto server = StartServer("connect:\n" + c.connect +
                              "stream:\n  - {topic: /sim/out, bytes_hex: \"2a\", count: 0, "
                              "rate: 50}\n");
    StartLink();
    // Several polls after the first answer: time for a rebuild that must not come.
    ASSERT_TRUE(WaitUntil([&] { return server->polls() >= 8; }, 10s));
    link_->Stop();
    const auto events = ros_.Events();
    size_t applies = 0, published = 0, stops_after_apply = 0;
    for (const auto& e : events) {
      if (e.kind == FakeRos::Event::kApply) {
        ++applies;
        EXPECT_EQ(Text(e.lists), c.applied);
      }
      if (e.kind == FakeRos::Event::kPublish) {
        EXPECT_EQ(applies, 1u) << "published before the endpoints existed";
        ++published;
      }
      if (e.kind == FakeRos::Event::kStop && applies > 0) ++stops_after_apply;
    }
    EXPECT_EQ(applies, c.applied.empty() ? 0u : 1u);
    EXPECT_EQ(stops_after_apply, 0u) << "the ROS side was taken down on a working link";
    if (c.applied.empty()) {
      EXPECT_EQ(published, 0u);
    } else {
      EXPECT_GT(published, 5u);
    }
    link_.reset();
  }
}

// A server whose ConnectCall answers are scripted poll by poll (the last one repeats), with a
// stream that takes whatever comes until the client ends it and, with `write_every`, writes a
// message on /sim/out that often meanwhile.
class ScriptedLists final : public kavro_sim_msgs::KavroBridgeService::Service {
 public:
  explicit ScriptedLists(std::vector<kavro_sim_msgs::ConnectResponse> answers,
                         std::chrono::milliseconds write_every = 0ms)
      : answers_(std::move(answers)), write_every_(write_every) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedLists() override { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }
  size_t polls() const { return polls_; }

  grpc::Status ConnectCall(grpc::ServerContext*, const kavro_sim_msgs::ConnectRequest*,
                           kavro_sim_msgs::ConnectResponse* response) override {
    const size_t poll = polls_++;
    *response = answers_[std::min(poll, answers_.size() - 1)];
    return grpc::Status::OK;
  }
  grpc::Status TopicCall(grpc::ServerContext*,
                         grpc::ServerReaderWriter<kavro_sim_msgs::TopicMessage,
                                                  kavro_sim_msgs::TopicMessage>* stream) override {
    std::atomic<bool> read_ended{false};
    std::thread reader([&] {
      kavro_sim_msgs::TopicMessage message;
      while (stream->Read(&message)) {
      }
      read_ended = true;
    });
    kavro_sim_msgs::TopicMessage out;
    out.set_topic("/sim/out");
    out.set_msg(std::string(1, '\x2a'));
    while (write_every_ > 0ms && !read_ended && stream->Write(out)) {
      std::this_thread::sleep_for(write_every_);
    }
    reader.join();
    return grpc::Status::OK;
  }

 private:
  const std::vector<kavro_sim_msgs::ConnectResponse> answers_;
  const std::chrono::milliseconds write_every_;
  std::atomic<size_t> polls_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Lists that change on one link are applied each time they differ from the node's; an answer
// naming nothing in between changes nothing, and the same lists after it do not rebuild.
TEST_F(LinkTest, ChangedListsAreAppliedOnTheSameLink) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto answer = [](const Pairs& subs, const Pairs& pubs, const Pairs& srvs) {
    kavro_sim_msgs::ConnectResponse r;
    for (const auto& [topic, type] : subs) {
      auto* e = r.add_subscriber_info();
      e->set_topic(topic);
      e->set_type(type);
    }
    for (const auto& [topic, type] : pubs) {
      auto* e = r.add_publisher_info();
      e->set_topic(topic);
      e->set_type(type);
    }
    for (const auto& [name, type] : srvs) {
      auto* e = r.add_service_info();
      e->set_service_name(name);
      e->set_type(type);
    }
    return r;
  };
  const auto a = answer({{"/ros/cmd", "std_msgs/String"}}, {{"/sim/out", "std_msgs/String"}}, {});
  const auto b = answer({}, {}, {{"/sim/reset", "std_srvs/Trigger"}});
  const auto c = answer({}, {{"/sim/out", "std_msgs/String"}, {"/sim/b", "std_msgs/Bool"}},
                        {{"/sim/reset", "std_srvs/Trigger"}});
  const kavro_sim_msgs::ConnectResponse nothing;
  ScriptedLists server({nothing, a, a, b, b, nothing, b, c, c});
  StartLinkTo("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return server.polls() >= 12; }, 10s));
  link_->Stop();
  std::vector<std::string> applied;
  for (const auto& e : ros_.Events()) {
    if (e.kind == FakeRos::Event::kApply) applied.push_back(Text(e.lists));
  }
  EXPECT_EQ(applied, (std::vector<std::string>{
                         "sub /ros/cmd std_msgs/String,\npub /sim/out std_msgs/String,\nsrv\n",
                         "sub\npub\nsrv /sim/reset std_srvs/Trigger,\n",
                         "sub\npub /sim/out std_msgs/String, /sim/b std_msgs/Bool,\n"
                         "srv /sim/reset std_srvs/Trigger,\n"}));
  EXPECT_EQ(link_->LinksOpened(), 1u);
}

// Lists that change on a working link are applied while traffic goes on: the stream's messages
// reach the ROS side during the Apply (the endpoints that stay carry them), and the writer keeps
// sending; only a link's first lists hold traffic until the endpoints exist.
TEST_F(LinkTest, ChangedListsAreAppliedWhileTrafficGoesOn) {
  kavro_sim_msgs::ConnectResponse a, b;
  for (auto* r : {&a, &b}) {
    auto* e = r->add_publisher_info();
    e->set_topic("/sim/out");
    e->set_type("std_msgs/String");
  }
  auto* added = b.add_publisher_info();
  added->set_topic("/sim/added");
  added->set_type("std_msgs/String");
  ScriptedLists server({a, a, a, b}, 5ms);
  std::atomic<int> applies{0};
  std::atomic<bool> changed{false}, published_during_change{false};
  ros_.on_apply = [&] {
    if (++applies != 2) return;
    const size_t before = FakeRos::Count(ros_.Events(), FakeRos::Event::kPublish);
    published_during_change = ros_.WaitFor(
        [&](const auto& e) { return FakeRos::Count(e, FakeRos::Event::kPublish) >= before + 3; },
        5s);
    changed = true;
  };
  StartLinkTo("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return changed.load(); }, 15s));
  link_->Stop();
  EXPECT_TRUE(published_during_change) << "the stream was held while the lists changed";
  EXPECT_EQ(FakeRos::Count(ros_.Events(), FakeRos::Event::kStop), 1u);  // before the link alone
  EXPECT_EQ(link_->LinksOpened(), 1u);
}

// A ROS side that takes messages before it has made the endpoints gets the stream's messages
// while it makes them on a link's first lists: traffic waits for the taking, not the making.
TEST_F(LinkTest, FirstListsCarryTrafficOnceTheRosSideTakesIt) {
  kavro_sim_msgs::ConnectResponse a;
  auto* e = a.add_publisher_info();
  e->set_topic("/sim/out");
  e->set_type("std_msgs/String");
  ScriptedLists server({a}, 5ms);
  ros_.accept_first = true;
  std::atomic<bool> applied{false}, published_while_applying{false};
  ros_.on_apply = [&] {
    published_while_applying = ros_.WaitFor(
        [&](const auto& events) { return FakeRos::Count(events, FakeRos::Event::kPublish) >= 3; },
        5s);
    applied = true;
  };
  StartLinkTo("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return applied.load(); }, 15s));
  link_->Stop();
  EXPECT_TRUE(published_while_applying) << "the stream waited for the whole Apply";
}

TEST_F(LinkTest, RelinksWhenTheServerRestartsAndTrafficResumesBothWays) {
  const std::string scenario = std::string(kLists) +
                               "stream:\n  - {topic: /sim/out, bytes_hex: \"2a\", count: 0, "
                               "rate: 50}\n";
  auto server = StartServer(scenario);
  const int port = port_;
  // Waiting in the topic queue before there is a link: sent once the endpoints exist.
  topics_.Push(Message("/ros/cmd", {0x07}));
  StartLink();
  ASSERT_TRUE(WaitForApply(1));
  ASSERT_TRUE(server->WaitForRecords(2, 5s));
  auto records = server->Records();
  EXPECT_EQ(records[0].name, "");  // every stream starts with the empty message
  EXPECT_TRUE(records[0].bytes.empty());
  EXPECT_EQ(records[1].name, "/ros/cmd");
  EXPECT_EQ(records[1].bytes, std::vector<uint8_t>{0x07});

  server->Stop();
  const size_t stops = FakeRos::Count(ros_.Events(), FakeRos::Event::kStop);
  // A new attempt stops the ROS side first.
  ASSERT_TRUE(ros_.WaitFor(
      [&](const auto& e) { return FakeRos::Count(e, FakeRos::Event::kStop) > stops; }, 10s));
  server = StartServer(scenario, port);
  ASSERT_TRUE(WaitForApply(2));
  topics_.Push(Message("/ros/cmd", {0x08}));
  ASSERT_TRUE(server->WaitForRecords(2, 5s));
  records = server->Records();
  EXPECT_EQ(records[0].name, "");
  EXPECT_EQ(records[1].bytes, std::vector<uint8_t>{0x08});
  const size_t published = FakeRos::Count(ros_.Events(), FakeRos::Event::kPublish);
  EXPECT_TRUE(ros_.WaitFor(
      [&](const auto& e) { return FakeRos::Count(e, FakeRos::Event::kPublish) > published + 5; },
      5s));
  EXPECT_GE(link_->LinksOpened(), 2u);
}

TEST_F(LinkTest, AStreamTheServerEndsIsFollowedByANewLinkEachTime) {
  auto server = StartServer(std::string(kLists) + "streams: {end_after_ms: 200}\n");
  StartLink();
  ASSERT_TRUE(WaitUntil([&] { return server->streams_opened() >= 4; }, 15s))
      << server->streams_opened();
  // Each new link has the ROS side rebuilt.
  EXPECT_TRUE(WaitForApply(3));
  EXPECT_GE(link_->LinksOpened(), 4u);
}

// Replies come back with their requests' ids; a failed call gives an element with an empty
// name and its id; the calls run at once, not one after the other.
TEST_F(LinkTest, ServiceCallsRunTogetherAndRepliesCarryTheirIds) {
  auto server = StartServer(std::string(kLists) + R"(
replies:
  - {name: /sim/slow, bytes_hex: "aa", delay_ms: 1500}
  - {name: /sim/fast, fail: actuator offline}
)");
  StartLink();
  ASSERT_TRUE(WaitForApply(1));
  for (uint64_t id = 1; id <= 8; ++id) requests_.Push(Request("/sim/slow", id));
  requests_.Push(Request("/sim/fast", 100));
  // All nine reached the server while the first slow reply was still 1.5 s away.
  ASSERT_TRUE(server->WaitForRecords(9 + 1, 5s));  // + the stream's empty message
  // By then only the failed call can have its reply.
  EXPECT_LE(replies_.Size(), 1u);
  const auto replies = PopReplies(9, 5s);
  ASSERT_EQ(replies.size(), 9u);
  std::set<uint64_t> slow_ids;
  for (const auto& r : replies) {
    if (r.id == 100) {
      EXPECT_EQ(r.name, "");
      EXPECT_TRUE(r.data.empty());
      continue;
    }
    EXPECT_EQ(r.name, "/sim/slow");
    EXPECT_EQ(r.data, std::vector<uint8_t>{0xaa});
    slow_ids.insert(r.id);
  }
  EXPECT_EQ(slow_ids, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A service that never answers takes at most its own share of the calls, and each of its calls
// ends at the deadline; other services go on meanwhile.
TEST_F(LinkTest, AMuteServiceNeitherBlocksAnotherNorOutlivesTheDeadline) {
  options_.max_calls_per_service = 2;
  options_.max_calls = 3;
  options_.call_deadline = 1500ms;
  auto server = StartServer(std::string(kLists) + R"(
replies:
  - {name: /sim/slow, bytes_hex: "aa", delay_ms: 60000}
  - {name: /sim/fast, bytes_hex: "bb"}
)");
  StartLink();
  ASSERT_TRUE(WaitForApply(1));
  for (uint64_t id = 1; id <= 4; ++id) requests_.Push(Request("/sim/slow", id));
  requests_.Push(Request("/sim/fast", 50));
  const auto fast = PopReplies(1, 1000ms);
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].id, 50u);
  EXPECT_EQ(fast[0].name, "/sim/fast");
  // The fast reply may come back before the stand-in has recorded the second slow call.
  EXPECT_TRUE(server->WaitForRecords(1 + 2 + 1, 1000ms));  // the stream's empty message, 2 + 1
  int slow_calls = 0;
  for (const auto& r : server->Records()) slow_calls += r.name == "/sim/slow";
  EXPECT_EQ(slow_calls, 2) << "the per-service bound";
  // The two under way end by their deadline, then the other two get their turn and end so too.
  const auto slow = PopReplies(4, 3000ms);
  ASSERT_EQ(slow.size(), 4u);
  std::set<uint64_t> ids;
  for (const auto& r : slow) {
    EXPECT_EQ(r.name, "");
    ids.insert(r.id);
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 3, 4}));
}

// The bound on calls under way holds for all services together: with one mute service more than
// it, one request each, the last request waits for a slot until the calls under way end at their
// deadline; every request still gets its reply.
TEST_F(LinkTest, CallsOfMoreMuteServicesThanTheBoundWaitForASlot) {
  const size_t bound = options_.max_calls;  // the bridge's own, above the per-service bound
  ASSERT_GT(bound, options_.max_calls_per_service);
  options_.call_deadline = 3000ms;
  std::string scenario = std::string(kLists) + "replies:\n";
  for (size_t k = 0; k <= bound; ++k) {
    scenario += "  - {name: /sim/mute" + std::to_string(k) + ", bytes_hex: aa, delay_ms: 60000}\n";
  }
  auto server = StartServer(scenario);
  StartLink();
  ASSERT_TRUE(WaitForApply(1));
  for (size_t k = 0; k <= bound; ++k) requests_.Push(Request("/sim/mute" + std::to_string(k), k));
  ASSERT_TRUE(server->WaitForRecords(1 + bound, 5s));  // + the stream's empty message
  // Calls that start together reach the server within milliseconds of each other; the deadline
  // of those under way is 2 s further off.
  EXPECT_FALSE(server->WaitForRecords(1 + bound + 1, 1000ms)) << "more calls than the bound";
  const auto replies = PopReplies(bound + 1, 5s);
  ASSERT_EQ(replies.size(), bound + 1);
  std::set<uint64_t> ids;
  for (const auto& r : replies) {
    EXPECT_EQ(r.name, "");
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), bound + 1);
}

TEST_F(LinkTest, StopBeforeRunAndTwiceIsHarmless) {
  GRpcClient idle(ros_, "127.0.0.1:1", topics_, requests_, replies_, options_);
  idle.Stop();
  idle.Stop();
  EXPECT_TRUE(ros_.Events().empty());
  EXPECT_EQ(idle.LinksOpened(), 0u);
}

// Stop wakes whatever the link waits on: a poll to a mute server, a write to a server that no
// longer reads, a service call that is never answered, the reconnect pause.
TEST_F(LinkTest, StopNeverWaitsOutAPollAWriteACallOrAPause) {
  options_.poll_deadline = 20s;
  options_.reconnect_pause = 20s;
  struct Case {
    const char* name;
    std::function<void()> start;  // starts the link and brings it into the state
  };
  std::unique_ptr<kavro_sim::SimServer> server;
  std::unique_ptr<MuteListener> mute;
  const std::vector<Case> cases = {
      {"poll to a mute listener",
       [&] {
         mute = std::make_unique<MuteListener>();
         StartLinkTo("127.0.0.1:" + std::to_string(mute->port()));
         ASSERT_TRUE(ros_.WaitFor(
             [](const auto& e) { return FakeRos::Count(e, FakeRos::Event::kStop) >= 1; }, 5s));
       }},
      {"write to a server that stopped reading",
       [&] {
         server = StartServer(std::string(kLists) + "streams: {read_at_most: 1}\n");
         StartLink();
         ASSERT_TRUE(WaitForApply(1));
         // 64 MiB that nobody reads: flow control holds the writer once the windows are full.
         for (int i = 0; i < 64; ++i) {
           topics_.Push(Message("/ros/cmd", std::vector<uint8_t>(1 << 20)));
         }
         ASSERT_TRUE(WaitUntil([&] { return topics_.Size() < 63; }, 5s));
       }},
      {"service call never answered",
       [&] {
         server = StartServer(std::string(kLists) +
                              "replies: [{name: /sim/slow, bytes_hex: aa, delay_ms: 60000}]\n");
         StartLink();
         ASSERT_TRUE(WaitForApply(1));
         requests_.Push(Request("/sim/slow", 1));
         ASSERT_TRUE(server->WaitForRecords(2, 5s));
       }},
      {"reconnect pause",
       [&] {
         mute.reset();
         StartLinkTo("127.0.0.1:1");  // refused at once; then the long pause
         ASSERT_TRUE(ros_.WaitFor(
             [](const auto& e) { return FakeRos::Count(e, FakeRos::Event::kStop) >= 1; }, 5s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ros_.Reset();
    c.start();
    if (HasFatalFailure()) return;
    const auto begin = Clock::now();
    link_->Stop();
    // Far below any of the 20 s and 60 s waits the link was in.
    EXPECT_LT(Clock::now() - begin, 2s);
    link_.reset();
    server.reset();
    topics_.Clear();
    requests_.Clear();
    replies_.Clear();
  }
}

// A ROS 2 topic that floods toward the simulator drops only its own oldest messages: the small
// topic's messages, queued among the flood before the endpoints existed, all reach the stand-in,
// each within a turn of the flood rather than behind it.
TEST_F(LinkTest, AFloodingTopicEvictsNoOtherTopicsMessagesAndWaitsItsTurn) {
  constexpr size_t kDepth = 100;
  constexpr int kFlood = 1000;
  constexpr int kEvery = 100;  // one command after this many flood messages
  size_t dropped_flood = 0, dropped_other = 0;
  topics_.SetLanes({kDepth, 0}, 0, [&](const Message& m) {
    ++(m.name == "/ros/flood" ? dropped_flood : dropped_other);
  });
  for (int i = 0; i < kFlood; ++i) {
    const auto index = [](int k) {
      return std::vector<uint8_t>{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
    };
    topics_.Push(Message("/ros/flood", index(i)));
    if (i % kEvery == 0) topics_.Push(Message("/ros/cmd", index(i / kEvery)));
  }
  const size_t commands = kFlood / kEvery;
  EXPECT_EQ(dropped_flood, kFlood - kDepth);
  EXPECT_EQ(dropped_other, 0u);

  auto server = StartServer(kLists);
  StartLink();
  ASSERT_TRUE(server->WaitForRecords(1 + kDepth + commands, 10s));
  const auto records = server->Records();
  std::vector<int> flood, cmd;
  size_t last_cmd_at = 0;
  for (size_t at = 1; at < records.size(); ++at) {
    const auto& r = records[at];
    ASSERT_EQ(r.bytes.size(), 2u) << r.name;
    const int index = r.bytes[0] | (r.bytes[1] << 8);
    if (r.name == "/ros/cmd") {
      cmd.push_back(index);
      last_cmd_at = at;
    } else {
      EXPECT_EQ(r.name, "/ros/flood");
      flood.push_back(index);
    }
  }
  std::vector<int> want_cmd, want_flood;
  for (size_t k = 0; k < commands; ++k) want_cmd.push_back(int(k));
  for (int k = kFlood - int(kDepth); k < kFlood; ++k) want_flood.push_back(k);
  EXPECT_EQ(cmd, want_cmd);
  EXPECT_EQ(flood, want_flood);
  // Served in turn: every command went out within the first 2 x commands messages.
  EXPECT_LE(last_cmd_at, 2 * commands);
}
}  // namespace
