// The node's rcl calls, seen through link-time wrappers (-Wl,--wrap=<symbol>, set up in
// CMakeLists.txt): every call is counted, and wait set initialisation can be made to fail.

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"
#include "peer.h"
#include "srv_types/service_codec.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

namespace {

std::atomic<int> rcl_calls{0};
// Calls of rcl_wait_set_init from threads other than the test's fail while these are positive:
// one count for subscription sets, one for service sets.
std::atomic<int> failing_sub_inits{0};
std::atomic<int> failing_srv_inits{0};
std::thread::id test_thread;
// Calls made by the node's workers (any thread but the test's).
std::atomic<int> worker_waits{0};
std::atomic<int> worker_sub_inits{0};
// Whether this thread is the parameter services' worker (it creates them on its own thread):
// its waits and wait sets are not the ones these tests count or fail.
thread_local bool parameter_worker = false;
// Calls of rcl_take, rcl_take_request and rcl_send_response fail while these are positive.
std::atomic<int> failing_takes{0};
std::atomic<int> failing_take_requests{0};
std::atomic<int> failing_responses{0};

rcl_ret_t injected_failure() {
  RCL_SET_ERROR_MSG("injected failure");
  return RCL_RET_ERROR;
}

// One injected failure of a creation or release: the next call of `failing_call` fails once. A
// call with a name (an endpoint's creation) must hold `failing_name`; the others must come from
// the test's thread (Start and Stop run there; the workers' own wait set releases do not count).
std::mutex injection_mutex;
std::string failing_call;
std::string failing_name;
bool Inject(const char* call, const char* name) {
  std::lock_guard<std::mutex> lock(injection_mutex);
  if (failing_call != call) return false;
  if (name != nullptr ? std::string(name).find(failing_name) == std::string::npos
                      : std::this_thread::get_id() != test_thread) {
    return false;
  }
  failing_call.clear();
  return true;
}
// Successful creations of the endpoints this test names (names under node_test::scoped).
std::atomic<int> scoped_creations{0};
std::string scope_prefix;

}  // namespace

#define KAVRO_WRAP(ret, name, params, args) \
  extern "C" ret __real_##name params;      \
  extern "C" ret __wrap_##name params {     \
    ++rcl_calls;                            \
    return __real_##name args;              \
  }

KAVRO_WRAP(rcl_node_t, rcl_get_zero_initialized_node, (void), ())
KAVRO_WRAP(rcl_node_options_t, rcl_node_get_default_options, (void), ())
// A creation that fails makes nothing; a release that fails has released (the real call ran),
// so that a sanitizer build sees no leak from the injection itself.
#define KAVRO_WRAP_INIT(name, params, args, entity)                       \
  extern "C" rcl_ret_t __real_##name params;                              \
  extern "C" rcl_ret_t __wrap_##name params {                             \
    ++rcl_calls;                                                          \
    if (Inject(#name, entity)) return injected_failure();                 \
    const rcl_ret_t ret = __real_##name args;                             \
    const char* named = entity;                                           \
    if (ret == RCL_RET_OK && named != nullptr && !scope_prefix.empty() && \
        std::string(named).find(scope_prefix) != std::string::npos) {     \
      ++scoped_creations;                                                 \
    }                                                                     \
    return ret;                                                           \
  }
#define KAVRO_WRAP_FINI(name, params, args)   \
  extern "C" rcl_ret_t __real_##name params;  \
  extern "C" rcl_ret_t __wrap_##name params { \
    ++rcl_calls;                              \
    const bool fail = Inject(#name, nullptr); \
    const rcl_ret_t ret = __real_##name args; \
    return fail ? injected_failure() : ret;   \
  }

KAVRO_WRAP_INIT(rcl_node_init,
                (rcl_node_t * n, const char* a, const char* b, rcl_context_t* c,
                 const rcl_node_options_t* o),
                (n, a, b, c, o), nullptr)
KAVRO_WRAP_FINI(rcl_node_fini, (rcl_node_t * n), (n))
KAVRO_WRAP(rcl_wait_set_t, rcl_get_zero_initialized_wait_set, (void), ())
KAVRO_WRAP_FINI(rcl_wait_set_fini, (rcl_wait_set_t * w), (w))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_clear, (rcl_wait_set_t * w), (w))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_add_subscription,
           (rcl_wait_set_t * w, const rcl_subscription_t* s, size_t* i), (w, s, i))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_add_service,
           (rcl_wait_set_t * w, const rcl_service_t* s, size_t* i), (w, s, i))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_add_guard_condition,
           (rcl_wait_set_t * w, const rcl_guard_condition_t* g, size_t* i), (w, g, i))
KAVRO_WRAP(rcl_guard_condition_t, rcl_get_zero_initialized_guard_condition, (void), ())
KAVRO_WRAP(rcl_guard_condition_options_t, rcl_guard_condition_get_default_options, (void), ())
KAVRO_WRAP_INIT(rcl_guard_condition_init,
                (rcl_guard_condition_t * g, rcl_context_t* c,
                 const rcl_guard_condition_options_t o),
                (g, c, o), nullptr)
KAVRO_WRAP_FINI(rcl_guard_condition_fini, (rcl_guard_condition_t * g), (g))
KAVRO_WRAP(rcl_ret_t, rcl_trigger_guard_condition, (rcl_guard_condition_t * g), (g))
extern "C" rcl_ret_t __real_rcl_wait(rcl_wait_set_t* w, int64_t t);
extern "C" rcl_ret_t __wrap_rcl_wait(rcl_wait_set_t* w, int64_t t) {
  ++rcl_calls;
  if (std::this_thread::get_id() != test_thread && !parameter_worker) ++worker_waits;
  return __real_rcl_wait(w, t);
}
KAVRO_WRAP(rcl_subscription_t, rcl_get_zero_initialized_subscription, (void), ())
KAVRO_WRAP(rcl_subscription_options_t, rcl_subscription_get_default_options, (void), ())
KAVRO_WRAP_INIT(rcl_subscription_init,
                (rcl_subscription_t * s, const rcl_node_t* n,
                 const rosidl_message_type_support_t* t, const char* topic,
                 const rcl_subscription_options_t* o),
                (s, n, t, topic, o), topic)
KAVRO_WRAP_FINI(rcl_subscription_fini, (rcl_subscription_t * s, rcl_node_t* n), (s, n))
extern "C" rcl_ret_t __real_rcl_take(const rcl_subscription_t* s, void* m, rmw_message_info_t* i,
                                     rmw_subscription_allocation_t* a);
extern "C" rcl_ret_t __wrap_rcl_take(const rcl_subscription_t* s, void* m, rmw_message_info_t* i,
                                     rmw_subscription_allocation_t* a) {
  ++rcl_calls;
  if (failing_takes.fetch_sub(1) > 0) return injected_failure();
  return __real_rcl_take(s, m, i, a);
}
KAVRO_WRAP(rcl_publisher_t, rcl_get_zero_initialized_publisher, (void), ())
KAVRO_WRAP(rcl_publisher_options_t, rcl_publisher_get_default_options, (void), ())
KAVRO_WRAP_INIT(rcl_publisher_init,
                (rcl_publisher_t * p, const rcl_node_t* n, const rosidl_message_type_support_t* t,
                 const char* topic, const rcl_publisher_options_t* o),
                (p, n, t, topic, o), topic)
KAVRO_WRAP_FINI(rcl_publisher_fini, (rcl_publisher_t * p, rcl_node_t* n), (p, n))
KAVRO_WRAP(rcl_ret_t, rcl_publish,
           (const rcl_publisher_t* p, const void* m, rmw_publisher_allocation_t* a), (p, m, a))
KAVRO_WRAP(rcl_service_t, rcl_get_zero_initialized_service, (void), ())
KAVRO_WRAP(rcl_service_options_t, rcl_service_get_default_options, (void), ())
extern "C" rcl_ret_t __real_rcl_service_init(rcl_service_t* s, const rcl_node_t* n,
                                             const rosidl_service_type_support_t* t,
                                             const char* name, const rcl_service_options_t* o);
extern "C" rcl_ret_t __wrap_rcl_service_init(rcl_service_t* s, const rcl_node_t* n,
                                             const rosidl_service_type_support_t* t,
                                             const char* name, const rcl_service_options_t* o) {
  ++rcl_calls;
  if (name != nullptr && std::string(name).find("parameter") != std::string::npos) {
    parameter_worker = true;
  }
  if (Inject("rcl_service_init", name)) return injected_failure();
  const rcl_ret_t ret = __real_rcl_service_init(s, n, t, name, o);
  if (ret == RCL_RET_OK && name != nullptr && !scope_prefix.empty() &&
      std::string(name).find(scope_prefix) != std::string::npos) {
    ++scoped_creations;
  }
  return ret;
}
KAVRO_WRAP_FINI(rcl_service_fini, (rcl_service_t * s, rcl_node_t* n), (s, n))
extern "C" rcl_ret_t __real_rcl_take_request(const rcl_service_t* s, rmw_request_id_t* h, void* r);
extern "C" rcl_ret_t __wrap_rcl_take_request(const rcl_service_t* s, rmw_request_id_t* h, void* r) {
  ++rcl_calls;
  if (failing_take_requests.fetch_sub(1) > 0) return injected_failure();
  return __real_rcl_take_request(s, h, r);
}
extern "C" rcl_ret_t __real_rcl_send_response(const rcl_service_t* s, rmw_request_id_t* h, void* r);
extern "C" rcl_ret_t __wrap_rcl_send_response(const rcl_service_t* s, rmw_request_id_t* h,
                                              void* r) {
  ++rcl_calls;
  if (failing_responses.fetch_sub(1) > 0) return injected_failure();
  return __real_rcl_send_response(s, h, r);
}

extern "C" rcl_ret_t __real_rcl_wait_set_init(rcl_wait_set_t* w, size_t s, size_t g, size_t t,
                                              size_t c, size_t v, size_t e, rcl_context_t* ctx,
                                              rcl_allocator_t a);
extern "C" rcl_ret_t __wrap_rcl_wait_set_init(rcl_wait_set_t* w, size_t s, size_t g, size_t t,
                                              size_t c, size_t v, size_t e, rcl_context_t* ctx,
                                              rcl_allocator_t a) {
  ++rcl_calls;
  const bool worker = std::this_thread::get_id() != test_thread && !parameter_worker;
  if (worker && s > 0) ++worker_sub_inits;
  std::atomic<int>& failing = s > 0 ? failing_sub_inits : failing_srv_inits;
  if (worker && (s > 0 || v > 0) && failing.fetch_sub(1) > 0) {
    RCL_SET_ERROR_MSG("injected wait set failure");
    return RCL_RET_BAD_ALLOC;
  }
  return __real_rcl_wait_set_init(w, s, g, t, c, v, e, ctx, a);
}

namespace {

using node_test::deadline_in;
using node_test::scoped;

class NodeRclCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_thread = std::this_thread::get_id();
    failing_sub_inits = 0;
    failing_srv_inits = 0;
    failing_takes = 0;
    failing_take_requests = 0;
    failing_responses = 0;
    std::lock_guard<std::mutex> lock(injection_mutex);
    failing_call.clear();
    failing_name.clear();
  }

  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
};

TEST_F(NodeRclCallsTest, NodeWithoutStartMakesNoRclCall) {
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  int before = rcl_calls;
  {
    Node node(&allocator, context.get(), topics, requests, replies);
    node.Stop();
  }
  EXPECT_EQ(rcl_calls - before, 0);

  // The wrappers do see the node's calls once it runs.
  {
    Node node(&allocator, context.get(), topics, requests, replies);
    node.Start();
  }
  EXPECT_GT(rcl_calls - before, 0);
}

// With no endpoint a worker only pauses; with endpoints, its set is initialised again only
// when their number changed, and otherwise cleared and refilled.
TEST_F(NodeRclCallsTest, WaitSetsFollowTheEndpointCount) {
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  // The peer on a context of its own: the node ignores its own participant's publications.
  node_test::Context peer_context;
  ASSERT_TRUE(peer_context.ok()) << peer_context.error();
  node_test::Peer peer(peer_context.get(), "rcl_calls_peer");
  ASSERT_TRUE(peer.ok()) << peer.error();
  MessageTypes message_types;
  const MessageType* string_type = message_types.get("std_msgs/String");
  ASSERT_NE(string_type, nullptr);
  node_test::MessageBlock message(string_type);

  worker_waits = 0;
  worker_sub_inits = 0;
  Node node(&allocator, context.get(), topics, requests, replies);
  node.Start();
  // Several idle passes: the workers neither wait on rcl nor build a set (the wait ends at the
  // first of either).
  EXPECT_FALSE(
      kavro_test::WaitUntil([] { return worker_waits.load() != 0 || worker_sub_inits.load() != 0; },
                            std::chrono::milliseconds(350)))
      << worker_waits.load() << " waits, " << worker_sub_inits.load() << " set inits";

  // Delivers `n` messages on `topic`, publishing until each has come through.
  auto deliver = [&](node_test::PeerPublisher& pub, int n) {
    int got = 0;
    auto deadline = deadline_in(10000);
    while (got < n && node_test::Clock::now() < deadline) {
      pub.publish(message.get());
      if (topics.TryPop(std::chrono::milliseconds(50)).IsValid()) ++got;
    }
    while (topics.TryPop(std::chrono::milliseconds(200)).IsValid()) {
    }
    return got == n;
  };
  node.add_subscriber(scoped("/count_one"), "std_msgs/String");
  node_test::PeerPublisher one(peer, scoped("/count_one"), string_type);
  ASSERT_TRUE(deliver(one, 5));
  // Several waits on one set (a pass takes every message waiting, so fewer than messages).
  EXPECT_GE(worker_waits.load(), 2);
  EXPECT_EQ(worker_sub_inits.load(), 1);

  node.add_subscriber(scoped("/count_two"), "std_msgs/String");
  node_test::PeerPublisher two(peer, scoped("/count_two"), string_type);
  ASSERT_TRUE(deliver(two, 5));
  ASSERT_TRUE(deliver(one, 5));
  EXPECT_EQ(worker_sub_inits.load(), 2);
  node.Stop();
}

// A wait set whose initialisation failed has no entry array; the workers must not read it and
// must retry on their next passes, after which both sides serve as usual.
TEST_F(NodeRclCallsTest, FailedWaitSetInitIsRetried) {
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  // The peer on a context of its own: the node ignores its own participant's publications.
  node_test::Context peer_context;
  ASSERT_TRUE(peer_context.ok()) << peer_context.error();
  node_test::Peer peer(peer_context.get(), "rcl_calls_peer");
  ASSERT_TRUE(peer.ok()) << peer.error();
  MessageTypes message_types;
  ServiceTypes service_types;
  const MessageType* string_type = message_types.get("std_msgs/String");
  const ServiceType* set_bool = service_types.get("std_srvs/SetBool");
  ASSERT_NE(string_type, nullptr);
  ASSERT_NE(set_bool, nullptr);

  testing::internal::CaptureStdout();
  failing_sub_inits = 3;  // three passes of each worker
  failing_srv_inits = 3;
  Node node(&allocator, context.get(), topics, requests, replies);
  node.Start();
  node.add_subscriber(scoped("/retry"), "std_msgs/String");
  node.add_service_provider(scoped("/retry_srv"), "std_srvs/SetBool");

  node_test::PeerPublisher pub(peer, scoped("/retry"), string_type);
  node_test::MessageBlock message(string_type);
  rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, "after retry");
  Message element;
  auto deadline = deadline_in(10000);
  while (!element.IsValid() && node_test::Clock::now() < deadline) {
    pub.publish(message.get());
    element = topics.TryPop(std::chrono::milliseconds(50));
  }
  node_test::PeerClient client(peer, peer_context.get(), scoped("/retry_srv"), set_bool);
  bool available = client.wait_for_server(deadline_in(10000));
  node_test::ServiceBlock request(set_bool, true);
  int64_t sequence = available ? client.send(request.get()) : -1;
  Message forwarded;
  deadline = deadline_in(10000);
  while (sequence >= 0 && !forwarded.IsValid() && node_test::Clock::now() < deadline) {
    forwarded = requests.TryPop(std::chrono::milliseconds(50));
  }
  node.Stop();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_LE(failing_sub_inits.load(), 0) << "injected failures left unconsumed";
  EXPECT_LE(failing_srv_inits.load(), 0) << "injected failures left unconsumed";
  EXPECT_EQ(element.name, scoped("/retry"));
  ASSERT_TRUE(available);
  EXPECT_EQ(forwarded.name, scoped("/retry_srv"));
  EXPECT_NE(out.find("Subscription wait set: cannot be initialised"), std::string::npos) << out;
  EXPECT_NE(out.find("Service wait set: cannot be initialised"), std::string::npos) << out;
}

// Failures of rcl on the way of a message or request drop it with a line naming the topic or
// service and the cause; the next one goes through.
TEST_F(NodeRclCallsTest, RclFailuresOnTheWayAreLines) {
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  node_test::Context peer_context;
  ASSERT_TRUE(peer_context.ok()) << peer_context.error();
  node_test::Peer peer(peer_context.get(), "rcl_calls_peer");
  ASSERT_TRUE(peer.ok()) << peer.error();
  MessageTypes message_types;
  ServiceTypes service_types;
  const MessageType* string_type = message_types.get("std_msgs/String");
  const ServiceType* set_bool = service_types.get("std_srvs/SetBool");
  ASSERT_NE(string_type, nullptr);
  ASSERT_NE(set_bool, nullptr);

  kavro_test::StdoutCapture out;
  Node node(&allocator, context.get(), topics, requests, replies);
  node.Start();
  node.add_subscriber(scoped("/fail"), "std_msgs/String");
  node.add_service_provider(scoped("/fail_srv"), "std_srvs/SetBool");
  node_test::PeerPublisher pub(peer, scoped("/fail"), string_type);
  node_test::PeerClient client(peer, peer_context.get(), scoped("/fail_srv"), set_bool);
  ASSERT_TRUE(client.wait_for_server(deadline_in(10000)));
  node_test::MessageBlock message(string_type);
  node_test::ServiceBlock request(set_bool, true);
  node_test::ServiceBlock response(set_bool, false);

  // A message that cannot be taken; the next one arrives.
  failing_takes = 1;
  Message element;
  auto deadline = deadline_in(10000);
  while (!element.IsValid() && node_test::Clock::now() < deadline) {
    pub.publish(message.get());
    element = topics.TryPop(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(element.name, scoped("/fail"));
  EXPECT_TRUE(
      out.WaitFor("Topic " + scoped("/fail") + ": message cannot be taken: injected failure",
                  std::chrono::seconds(5)));

  // A request that cannot be taken stays in rcl and is taken on a later pass.
  failing_take_requests = 1;
  ASSERT_GE(client.send(request.get()), 0);
  EXPECT_TRUE(
      out.WaitFor("Service " + scoped("/fail_srv") + ": request cannot be taken: injected failure",
                  std::chrono::seconds(10)));
  Message forwarded;
  deadline = deadline_in(10000);
  while (!forwarded.IsValid() && node_test::Clock::now() < deadline) {
    forwarded = requests.TryPop(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(forwarded.name, scoped("/fail_srv"));

  // A response that cannot be sent.
  failing_responses = 1;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(SerializeResponse(response.get(), set_bool->introspection, bytes));
  Message reply(forwarded.name, bytes);
  reply.id = forwarded.id;
  replies.Push(std::move(reply));
  EXPECT_TRUE(
      out.WaitFor("Service " + scoped("/fail_srv") + ": response cannot be sent: injected failure",
                  std::chrono::seconds(10)));
  node.Stop();
  EXPECT_LE(failing_takes.load(), 0);
  EXPECT_LE(failing_take_requests.load(), 0);
  EXPECT_LE(failing_responses.load(), 0);
}

// A creation or release that rcl refuses is one console line naming what failed, and the node
// goes on: it stops cleanly, releasing everything else (a sanitizer build checks that nothing
// leaks and nothing is released twice).
TEST_F(NodeRclCallsTest, RefusedCreationOrReleaseIsOneLine) {
  struct Row {
    const char* call;
    bool at_start;     // injected before Start (else before Stop, or with the endpoint's name)
    const char* name;  // the endpoint whose creation fails (under scoped()); null: none
    std::string line;  // what the one line holds
  };
  const std::string topic = scoped("/refused");
  const std::string out_topic = scoped("/refused_out");
  const std::string service = scoped("/refused_srv");
  const Row rows[] = {
      {"rcl_node_init", true, nullptr, "Cannot create the ROS 2 node kavro_bridge: injected"},
      {"rcl_guard_condition_init", true, nullptr, "wake-up: cannot be initialised: injected"},
      {"rcl_subscription_init", false, "/refused",
       "Subscriber " + topic + " (std_msgs/String): cannot be created: injected"},
      {"rcl_publisher_init", false, "/refused_out",
       "Publisher " + out_topic + " (std_msgs/String): cannot be created: injected"},
      {"rcl_service_init", false, "/refused_srv",
       "Service " + service + " (std_srvs/SetBool): cannot be created: injected"},
      {"rcl_subscription_fini", false, nullptr,
       "Subscription " + topic + ": cannot be finalised: injected"},
      {"rcl_publisher_fini", false, nullptr,
       "Publisher " + out_topic + ": finalising failed: injected"},
      {"rcl_service_fini", false, nullptr,
       "Service " + service + ": cannot be finalised: injected"},
      {"rcl_wait_set_fini", false, nullptr, "wait set: cannot be finalised: injected"},
      {"rcl_guard_condition_fini", false, nullptr,
       "Subscription wake-up: cannot be finalised: injected"},
      {"rcl_node_fini", false, nullptr,
       "The ROS 2 node kavro_bridge cannot be finalised: injected"},
  };
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  scope_prefix = scoped("/refused");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    auto inject = [&] {
      std::lock_guard<std::mutex> lock(injection_mutex);
      failing_call = row.call;
      failing_name = row.name != nullptr ? scoped(row.name) : "";
    };
    kavro_test::StdoutCapture out;
    if (row.at_start || row.name != nullptr) inject();
    scoped_creations = 0;
    {
      Node node(&allocator, context.get(), topics, requests, replies);
      node.Start();
      node.add_subscriber(topic, "std_msgs/String");
      node.add_publisher(out_topic, "std_msgs/String");
      node.add_service_provider(service, "std_srvs/SetBool");
      // The worker-made endpoints exist (or were refused) before anything is released.
      const int expected = std::string(row.call) == "rcl_node_init" ? 0
                           : row.name != nullptr                    ? 2
                                                                    : 3;
      kavro_test::WaitUntil([&] { return scoped_creations >= expected; }, std::chrono::seconds(10));
      EXPECT_EQ(scoped_creations.load(), expected);
      if (!row.at_start && row.name == nullptr) inject();
      if (row.name != nullptr) {
        // A refused endpoint of the worker is reported by the worker: wait for its line.
        EXPECT_TRUE(out.WaitFor(row.line, std::chrono::seconds(10)));
      }
      node.Stop();
    }
    out.Stop();
    const std::string text = out.Text();
    {
      std::lock_guard<std::mutex> lock(injection_mutex);
      EXPECT_TRUE(failing_call.empty()) << "the injected failure was never met";
    }
    EXPECT_EQ(out.Count("injected"), 1u) << text;
    EXPECT_NE(text.find(row.line), std::string::npos) << text;
  }
  scope_prefix.clear();
}

}  // namespace
