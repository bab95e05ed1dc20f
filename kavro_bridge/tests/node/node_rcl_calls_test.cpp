// The node's rcl calls, seen through link-time wrappers (-Wl,--wrap=<symbol>, set up in
// CMakeLists.txt): every call is counted, and wait set initialisation can be made to fail.

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <std_msgs/msg/string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/node.h"
#include "peer.h"
#include "srv_types/service_codec.h"
#include "stdout_lines.h"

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

}  // namespace

#define KAVRO_WRAP(ret, name, params, args) \
  extern "C" ret __real_##name params;      \
  extern "C" ret __wrap_##name params {     \
    ++rcl_calls;                            \
    return __real_##name args;              \
  }

KAVRO_WRAP(rcl_node_t, rcl_get_zero_initialized_node, (void), ())
KAVRO_WRAP(rcl_node_options_t, rcl_node_get_default_options, (void), ())
KAVRO_WRAP(rcl_ret_t, rcl_node_init,
           (rcl_node_t * n, const char* a, const char* b, rcl_context_t* c,
            const rcl_node_options_t* o),
           (n, a, b, c, o))
KAVRO_WRAP(rcl_ret_t, rcl_node_fini, (rcl_node_t * n), (n))
KAVRO_WRAP(rcl_wait_set_t, rcl_get_zero_initialized_wait_set, (void), ())
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_fini, (rcl_wait_set_t * w), (w))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_clear, (rcl_wait_set_t * w), (w))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_add_subscription,
           (rcl_wait_set_t * w, const rcl_subscription_t* s, size_t* i), (w, s, i))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_add_service,
           (rcl_wait_set_t * w, const rcl_service_t* s, size_t* i), (w, s, i))
KAVRO_WRAP(rcl_ret_t, rcl_wait_set_add_guard_condition,
           (rcl_wait_set_t * w, const rcl_guard_condition_t* g, size_t* i), (w, g, i))
KAVRO_WRAP(rcl_guard_condition_t, rcl_get_zero_initialized_guard_condition, (void), ())
KAVRO_WRAP(rcl_guard_condition_options_t, rcl_guard_condition_get_default_options, (void), ())
KAVRO_WRAP(rcl_ret_t, rcl_guard_condition_init,
           (rcl_guard_condition_t * g, rcl_context_t* c, const rcl_guard_condition_options_t o),
           (g, c, o))
KAVRO_WRAP(rcl_ret_t, rcl_guard_condition_fini, (rcl_guard_condition_t * g), (g))
KAVRO_WRAP(rcl_ret_t, rcl_trigger_guard_condition, (rcl_guard_condition_t * g), (g))
extern "C" rcl_ret_t __real_rcl_wait(rcl_wait_set_t* w, int64_t t);
extern "C" rcl_ret_t __wrap_rcl_wait(rcl_wait_set_t* w, int64_t t) {
  ++rcl_calls;
  if (std::this_thread::get_id() != test_thread && !parameter_worker) ++worker_waits;
  return __real_rcl_wait(w, t);
}
KAVRO_WRAP(rcl_subscription_t, rcl_get_zero_initialized_subscription, (void), ())
KAVRO_WRAP(rcl_subscription_options_t, rcl_subscription_get_default_options, (void), ())
KAVRO_WRAP(rcl_ret_t, rcl_subscription_init,
           (rcl_subscription_t * s, const rcl_node_t* n, const rosidl_message_type_support_t* t,
            const char* topic, const rcl_subscription_options_t* o),
           (s, n, t, topic, o))
KAVRO_WRAP(rcl_ret_t, rcl_subscription_fini, (rcl_subscription_t * s, rcl_node_t* n), (s, n))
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
KAVRO_WRAP(rcl_ret_t, rcl_publisher_init,
           (rcl_publisher_t * p, const rcl_node_t* n, const rosidl_message_type_support_t* t,
            const char* topic, const rcl_publisher_options_t* o),
           (p, n, t, topic, o))
KAVRO_WRAP(rcl_ret_t, rcl_publisher_fini, (rcl_publisher_t * p, rcl_node_t* n), (p, n))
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
  return __real_rcl_service_init(s, n, t, name, o);
}
KAVRO_WRAP(rcl_ret_t, rcl_service_fini, (rcl_service_t * s, rcl_node_t* n), (s, n))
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
  }

  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  SafeQueue<Message> topics, requests, replies;
  std::vector<SafeQueue<Message>*> queues{&topics, &requests, &replies};
};

TEST_F(NodeRclCallsTest, NodeWithoutStartMakesNoRclCall) {
  node_test::Context context;
  ASSERT_TRUE(context.ok()) << context.error();
  int before = rcl_calls;
  {
    Node node(&allocator, context.get(), queues);
    node.Stop();
  }
  EXPECT_EQ(rcl_calls - before, 0);

  // The wrappers do see the node's calls once it runs.
  {
    Node node(&allocator, context.get(), queues);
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
  Node node(&allocator, context.get(), queues);
  node.Start();
  // Several idle passes: the workers neither wait on rcl nor build a set.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(worker_waits.load(), 0);
  EXPECT_EQ(worker_sub_inits.load(), 0);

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
  Node node(&allocator, context.get(), queues);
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

  node_test::StdoutLines out;
  Node node(&allocator, context.get(), queues);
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

}  // namespace
