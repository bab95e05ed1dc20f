// The rcl handle owners against the real rcl, with link-time wrappers (-Wl,--wrap, set up in
// CMakeLists.txt) that record every init and fini and can make one of them fail. A failed fini
// still calls the real one first, so that a sanitizer build sees no leak from the injection
// itself: what is tested is that the owner reports it once and goes on.

#include "rcl_handles/handles.h"

#include <gtest/gtest.h>
#include <rcl/error_handling.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/message_buffer.h"
#include "codec/message_types.h"
#include "srv_types/service_types.h"

namespace {

std::mutex calls_mutex;
std::vector<std::string> calls;  // wrapped calls, by name, in order
std::string failing;             // the wrapped call that fails next (once); empty: none

// True when `name` is to fail now (the injection is used up).
bool Record(const char* name) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls.emplace_back(name);
  if (failing != name) return false;
  failing.clear();
  return true;
}

rcl_ret_t Injected() {
  RCL_SET_ERROR_MSG("injected failure");
  return RCL_RET_ERROR;
}

// Wrapped inits and finis under way right now, and the most seen at once.
std::atomic<int> in_call{0};
std::atomic<int> most_in_call{0};
struct InCall {
  InCall() {
    const int now = ++in_call;
    int most = most_in_call.load();
    while (now > most && !most_in_call.compare_exchange_weak(most, now)) {
    }
  }
  ~InCall() { --in_call; }
};

std::vector<std::string> reported;  // the release reporter's lines
void Collect(const std::string& line) { reported.push_back(line); }

}  // namespace

// An init that fails makes nothing; a fini that fails has released what it could (the real call
// ran) and says so.
#define KAVRO_WRAP_INIT(name, params, args)                 \
  extern "C" rcl_ret_t __real_##name params;                \
  extern "C" rcl_ret_t __wrap_##name params {               \
    InCall in_call;                                         \
    return Record(#name) ? Injected() : __real_##name args; \
  }
#define KAVRO_WRAP_FINI(name, params, args)   \
  extern "C" rcl_ret_t __real_##name params;  \
  extern "C" rcl_ret_t __wrap_##name params { \
    InCall in_call;                           \
    const bool fail = Record(#name);          \
    const rcl_ret_t ret = __real_##name args; \
    return fail ? Injected() : ret;           \
  }

KAVRO_WRAP_INIT(rcl_init,
                (int c, const char* const* v, const rcl_init_options_t* o, rcl_context_t* x),
                (c, v, o, x))
KAVRO_WRAP_FINI(rcl_shutdown, (rcl_context_t * x), (x))
KAVRO_WRAP_FINI(rcl_context_fini, (rcl_context_t * x), (x))
KAVRO_WRAP_INIT(rcl_node_init,
                (rcl_node_t * n, const char* a, const char* b, rcl_context_t* c,
                 const rcl_node_options_t* o),
                (n, a, b, c, o))
KAVRO_WRAP_FINI(rcl_node_fini, (rcl_node_t * n), (n))
KAVRO_WRAP_INIT(rcl_publisher_init,
                (rcl_publisher_t * p, const rcl_node_t* n, const rosidl_message_type_support_t* t,
                 const char* topic, const rcl_publisher_options_t* o),
                (p, n, t, topic, o))
KAVRO_WRAP_FINI(rcl_publisher_fini, (rcl_publisher_t * p, rcl_node_t* n), (p, n))
KAVRO_WRAP_INIT(rcl_subscription_init,
                (rcl_subscription_t * s, const rcl_node_t* n,
                 const rosidl_message_type_support_t* t, const char* topic,
                 const rcl_subscription_options_t* o),
                (s, n, t, topic, o))
KAVRO_WRAP_FINI(rcl_subscription_fini, (rcl_subscription_t * s, rcl_node_t* n), (s, n))
KAVRO_WRAP_INIT(rcl_service_init,
                (rcl_service_t * s, const rcl_node_t* n, const rosidl_service_type_support_t* t,
                 const char* name, const rcl_service_options_t* o),
                (s, n, t, name, o))
KAVRO_WRAP_FINI(rcl_service_fini, (rcl_service_t * s, rcl_node_t* n), (s, n))
KAVRO_WRAP_INIT(rcl_client_init,
                (rcl_client_t * s, const rcl_node_t* n, const rosidl_service_type_support_t* t,
                 const char* name, const rcl_client_options_t* o),
                (s, n, t, name, o))
KAVRO_WRAP_FINI(rcl_client_fini, (rcl_client_t * s, rcl_node_t* n), (s, n))
KAVRO_WRAP_INIT(rcl_guard_condition_init,
                (rcl_guard_condition_t * g, rcl_context_t* c,
                 const rcl_guard_condition_options_t o),
                (g, c, o))
KAVRO_WRAP_FINI(rcl_guard_condition_fini, (rcl_guard_condition_t * g), (g))
KAVRO_WRAP_INIT(rcl_wait_set_init,
                (rcl_wait_set_t * w, size_t s, size_t g, size_t t, size_t c, size_t v, size_t e,
                 rcl_context_t* x, rcl_allocator_t a),
                (w, s, g, t, c, v, e, x, a))
KAVRO_WRAP_FINI(rcl_wait_set_fini, (rcl_wait_set_t * w), (w))

namespace {

using rcl_handles::Client;
using rcl_handles::Context;
using rcl_handles::GuardCondition;
using rcl_handles::Node;
using rcl_handles::Publisher;
using rcl_handles::Service;
using rcl_handles::Subscription;
using rcl_handles::WaitSet;

// A name of this process, so that another build's run of this test on the same domain never
// meets this one's endpoints.
std::string Scoped(const std::string& name) { return "/run" + std::to_string(getpid()) + name; }

class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(calls_mutex);
      calls.clear();
      failing.clear();
    }
    reported.clear();
    rcl_handles::SetReleaseReporter(&Collect);
    string_type = message_types.get("std_msgs/String");
    set_bool = service_types.get("std_srvs/SetBool");
    ASSERT_NE(string_type, nullptr);
    ASSERT_NE(set_bool, nullptr);
  }
  void TearDown() override {
    rcl_handles::SetReleaseReporter(nullptr);
    EXPECT_FALSE(rcl_error_is_set()) << "an owner left an rcl error behind";
    rcl_reset_error();
  }

  static void Fail(const std::string& call) {
    std::lock_guard<std::mutex> lock(calls_mutex);
    failing = call;
  }
  // The recorded releases (finis and rcl_shutdown), in order.
  static std::vector<std::string> Releases() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.find("_fini") != std::string::npos || call == "rcl_shutdown") out.push_back(call);
    }
    return out;
  }
  static size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(calls_mutex);
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }

  std::shared_ptr<Context> MakeContext() {
    std::string error;
    auto context = Context::Init(0, nullptr, rcl_get_default_allocator(), &error);
    EXPECT_NE(context, nullptr) << error;
    return context;
  }
  void MakeContextAndNode(std::shared_ptr<Context>* context, std::shared_ptr<Node>* node) {
    *context = MakeContext();
    ASSERT_NE(*context, nullptr);
    std::string error;
    *node = Node::Make(*context, "handles_test", "", &error);
    ASSERT_NE(*node, nullptr) << error;
  }

  MessageTypes message_types;
  ServiceTypes service_types;
  const MessageType* string_type = nullptr;
  const ServiceType* set_bool = nullptr;
};

// One kind of owner: how to make it on a fresh context and node (kept in `keep`), which rcl calls
// make and release it, and the words its release line carries.
struct Kind {
  const char* name;
  const char* init;
  const char* fini;
  const char* words;
  // Makes the owner; returns it type-erased (null when Make failed), `error` from Make.
  std::function<std::shared_ptr<void>(HandlesTest*, const std::shared_ptr<Context>&,
                                      const std::shared_ptr<Node>&, const MessageType*,
                                      const ServiceType*, std::string*)>
      make;
};

std::vector<Kind> Kinds() {
  return {
      {"node", "rcl_node_init", "rcl_node_fini", "node handles_test",
       [](HandlesTest*, const std::shared_ptr<Context>& c, const std::shared_ptr<Node>&,
          const MessageType*, const ServiceType*, std::string* e) -> std::shared_ptr<void> {
         return Node::Make(c, "handles_test", "", e);
       }},
      {"publisher", "rcl_publisher_init", "rcl_publisher_fini", "publisher ",
       [](HandlesTest*, const std::shared_ptr<Context>&, const std::shared_ptr<Node>& n,
          const MessageType* m, const ServiceType*, std::string* e) -> std::shared_ptr<void> {
         return Publisher::Make(n, m->type_support, Scoped("/kind"), e);
       }},
      {"subscription", "rcl_subscription_init", "rcl_subscription_fini", "subscription ",
       [](HandlesTest*, const std::shared_ptr<Context>&, const std::shared_ptr<Node>& n,
          const MessageType* m, const ServiceType*, std::string* e) -> std::shared_ptr<void> {
         return Subscription::Make(n, m->type_support, Scoped("/kind"), e);
       }},
      {"service", "rcl_service_init", "rcl_service_fini", "service ",
       [](HandlesTest*, const std::shared_ptr<Context>&, const std::shared_ptr<Node>& n,
          const MessageType*, const ServiceType* s, std::string* e) -> std::shared_ptr<void> {
         return Service::Make(n, s->type_support, Scoped("/kind_srv"), e);
       }},
      {"client", "rcl_client_init", "rcl_client_fini", "client ",
       [](HandlesTest*, const std::shared_ptr<Context>&, const std::shared_ptr<Node>& n,
          const MessageType*, const ServiceType* s, std::string* e) -> std::shared_ptr<void> {
         return Client::Make(n, s->type_support, Scoped("/kind_srv"), e);
       }},
      {"guard condition", "rcl_guard_condition_init", "rcl_guard_condition_fini", "guard condition",
       [](HandlesTest*, const std::shared_ptr<Context>& c, const std::shared_ptr<Node>&,
          const MessageType*, const ServiceType*,
          std::string* e) -> std::shared_ptr<void> { return GuardCondition::Make(c, e); }},
      {"wait set", "rcl_wait_set_init", "rcl_wait_set_fini", "wait set",
       [](HandlesTest*, const std::shared_ptr<Context>& c, const std::shared_ptr<Node>&,
          const MessageType*, const ServiceType*, std::string* e) -> std::shared_ptr<void> {
         WaitSet::Capacity capacity;
         capacity.subscriptions = 1;
         capacity.guard_conditions = 1;
         return WaitSet::Make(c, capacity, rcl_get_default_allocator(), e);
       }},
  };
}

// A failed init gives no owner, rcl's reason as the error, no rcl error left set, no release
// line and no fini call for the handle that was never made.
TEST_F(HandlesTest, FailedInitGivesNoOwnerAndTheReason) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    std::shared_ptr<Context> context;
    std::shared_ptr<Node> node;
    ASSERT_NO_FATAL_FAILURE(MakeContextAndNode(&context, &node));
    const size_t finis_before = Count(kind.fini);
    Fail(kind.init);
    std::string error;
    EXPECT_EQ(kind.make(this, context, node, string_type, set_bool, &error), nullptr);
    EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
    EXPECT_FALSE(rcl_error_is_set());
    node.reset();
    context.reset();
    EXPECT_EQ(Count(kind.fini), finis_before + (kind.fini == std::string("rcl_node_fini")))
        << "only the test's own node is finalised";
    EXPECT_TRUE(reported.empty()) << reported.front();
  }
}

// A release that fails in a destructor is one line naming the handle and rcl's reason; the rcl
// error is reset and the rest of the teardown goes on (the context is still finalised).
TEST_F(HandlesTest, FailedFiniIsOneLineAndTeardownGoesOn) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    reported.clear();
    std::shared_ptr<Context> context;
    std::shared_ptr<Node> node;
    ASSERT_NO_FATAL_FAILURE(MakeContextAndNode(&context, &node));
    std::string error;
    std::shared_ptr<void> owner = kind.make(this, context, node, string_type, set_bool, &error);
    ASSERT_NE(owner, nullptr) << error;
    if (kind.fini == std::string("rcl_node_fini")) node.reset();  // the kind's node is `owner`
    const size_t finis_before = Count(kind.fini);
    const size_t context_finis_before = Count("rcl_context_fini");
    Fail(kind.fini);
    owner.reset();
    EXPECT_EQ(Count(kind.fini), finis_before + 1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find(kind.words), std::string::npos) << reported[0];
    EXPECT_NE(reported[0].find("injected failure"), std::string::npos) << reported[0];
    EXPECT_FALSE(rcl_error_is_set());
    node.reset();
    context.reset();
    EXPECT_EQ(Count("rcl_context_fini"), context_finis_before + 1);
    EXPECT_EQ(reported.size(), 1u);
  }
}

// The context's two steps each report, in one line, and the second runs after the first failed.
TEST_F(HandlesTest, FailedContextShutdownStillFinalises) {
  const struct {
    const char* call;
    const char* words;
  } rows[] = {{"rcl_shutdown", "context: shutdown failed: injected failure"},
              {"rcl_context_fini", "context: injected failure"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call);
    reported.clear();
    auto context = MakeContext();
    ASSERT_NE(context, nullptr);
    const size_t finis_before = Count("rcl_context_fini");
    Fail(row.call);
    context.reset();
    EXPECT_EQ(Count("rcl_context_fini"), finis_before + 1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find(row.words), std::string::npos) << reported[0];
  }
}

// Endpoints keep their node, and the node its context: dropped first, they are still finalised
// last, after every endpoint.
TEST_F(HandlesTest, EndpointsKeepTheirNodeAndContextAlive) {
  std::shared_ptr<Context> context;
  std::shared_ptr<Node> node;
  ASSERT_NO_FATAL_FAILURE(MakeContextAndNode(&context, &node));
  std::string error;
  auto publisher = Publisher::Make(node, string_type->type_support, Scoped("/order"), &error);
  ASSERT_NE(publisher, nullptr) << error;
  auto client = Client::Make(node, set_bool->type_support, Scoped("/order_srv"), &error);
  ASSERT_NE(client, nullptr) << error;
  node.reset();
  context.reset();
  EXPECT_TRUE(Releases().empty());
  // Still usable: the node and context are alive.
  EXPECT_TRUE(rcl_publisher_is_valid(publisher->get()));
  EXPECT_TRUE(rcl_node_is_valid(publisher->node()));

  publisher.reset();
  EXPECT_EQ(Releases(), std::vector<std::string>{"rcl_publisher_fini"});
  client.reset();
  const std::vector<std::string> expected = {"rcl_publisher_fini", "rcl_client_fini",
                                             "rcl_node_fini", "rcl_shutdown", "rcl_context_fini"};
  EXPECT_EQ(Releases(), expected);
  EXPECT_TRUE(reported.empty());
}

// Threads that each make and drop endpoints on one node never have two rcl inits or finis of
// them under way at once: rcl does not allow it (Jazzy's rcl corrupts the node's type cache).
TEST_F(HandlesTest, EndpointsOfOneNodeAreMadeAndFinalisedOneAtATime) {
  std::shared_ptr<Context> context;
  std::shared_ptr<Node> node;
  ASSERT_NO_FATAL_FAILURE(MakeContextAndNode(&context, &node));
  most_in_call = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string error;
        const std::string name = Scoped("/overlap_" + std::to_string(t) + "_" + std::to_string(i));
        auto publisher = Publisher::Make(node, string_type->type_support, name, &error);
        auto service = Service::Make(node, set_bool->type_support, name + "_srv", &error);
        if (publisher == nullptr || service == nullptr) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most_in_call.load(), 1);
  EXPECT_TRUE(reported.empty());
}

// An explicit Fini releases once: a second one and the destructor do nothing more. A node
// refuses it while an endpoint still holds it.
TEST_F(HandlesTest, FiniIsOnceAndNodeWaitsForItsEndpoints) {
  std::shared_ptr<Context> context;
  std::shared_ptr<Node> node;
  ASSERT_NO_FATAL_FAILURE(MakeContextAndNode(&context, &node));
  std::string error;
  auto subscription = Subscription::Make(node, string_type->type_support, Scoped("/once"), &error);
  ASSERT_NE(subscription, nullptr) << error;

  EXPECT_FALSE(node->Fini(&error));
  EXPECT_NE(error.find("still used"), std::string::npos) << error;
  EXPECT_EQ(Count("rcl_node_fini"), 0u);

  EXPECT_TRUE(subscription->Fini(&error)) << error;
  EXPECT_TRUE(subscription->Fini(&error)) << error;
  subscription.reset();
  EXPECT_EQ(Count("rcl_subscription_fini"), 1u);

  error.clear();
  EXPECT_TRUE(node->Fini(&error)) << error;
  EXPECT_TRUE(node->Fini(&error)) << error;
  node.reset();
  EXPECT_EQ(Count("rcl_node_fini"), 1u);

  // An explicit Fini that fails gives the reason to its caller, not to the reporter.
  auto service = Service::Make(Node::Make(context, "handles_test", "", &error),
                               set_bool->type_support, Scoped("/once_srv"), &error);
  ASSERT_NE(service, nullptr) << error;
  Fail("rcl_service_fini");
  EXPECT_FALSE(service->Fini(&error));
  EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
  service.reset();
  EXPECT_EQ(Count("rcl_service_fini"), 1u);
  EXPECT_TRUE(reported.empty()) << reported.front();
}

// An endpoint made on no node fails with rcl's reason, as rcl_*_init on an invalid node does.
TEST_F(HandlesTest, EndpointWithoutNodeFails) {
  std::string error;
  EXPECT_EQ(Publisher::Make(nullptr, string_type->type_support, Scoped("/none"), &error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(Service::Make(nullptr, set_bool->type_support, Scoped("/none"), &error), nullptr);
  EXPECT_FALSE(error.empty());
}

// rcl's return code comes back with the reason: bad ROS 2 arguments are told from other failures.
TEST_F(HandlesTest, ContextInitGivesRclsCode) {
  const char* argv[] = {"handles_test", "--ros-args", "-r"};
  std::string error;
  rcl_ret_t ret = RCL_RET_OK;
  EXPECT_EQ(Context::Init(3, argv, rcl_get_default_allocator(), &error, &ret), nullptr);
  EXPECT_NE(ret, RCL_RET_OK);
  EXPECT_NE(ret, RCL_RET_ERROR);
  EXPECT_FALSE(error.empty());

  Fail("rcl_init");
  EXPECT_EQ(Context::Init(0, nullptr, rcl_get_default_allocator(), &error, &ret), nullptr);
  EXPECT_EQ(ret, RCL_RET_ERROR);
  EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
}

// WaitForOne: a message makes the subscription ready; without one it times out with no error.
TEST_F(HandlesTest, WaitForOneSeesAMessageAndTimesOut) {
  std::shared_ptr<Context> context;
  std::shared_ptr<Node> node;
  ASSERT_NO_FATAL_FAILURE(MakeContextAndNode(&context, &node));
  std::string error;
  auto publisher = Publisher::Make(node, string_type->type_support, Scoped("/wait"), &error);
  auto subscription = Subscription::Make(node, string_type->type_support, Scoped("/wait"), &error);
  WaitSet::Capacity capacity;
  capacity.subscriptions = 1;
  auto waits = WaitSet::Make(context, capacity, rcl_get_default_allocator(), &error);
  ASSERT_TRUE(publisher && subscription && waits) << error;

  EXPECT_FALSE(waits->WaitForOne(subscription->get(), nullptr, nullptr, 50000000, &error));
  EXPECT_TRUE(error.empty()) << error;

  MessageBuffer message(*string_type);
  ASSERT_TRUE(message.ok());
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(rcl_publish(publisher->get(), message.data(), nullptr), RCL_RET_OK)
        << rcl_handles::TakeError();
    ready = waits->WaitForOne(subscription->get(), nullptr, nullptr, 100000000, &error);
    ASSERT_TRUE(error.empty()) << error;
  }
  EXPECT_TRUE(ready);
}

TEST(HandlesReporterTest, DefaultReporterWritesStderr) {
  rcl_handles::SetReleaseReporter(nullptr);
  std::string error;
  auto context = Context::Init(0, nullptr, rcl_get_default_allocator(), &error);
  ASSERT_NE(context, nullptr) << error;
  auto guard = GuardCondition::Make(context, &error);
  ASSERT_NE(guard, nullptr) << error;
  {
    std::lock_guard<std::mutex> lock(calls_mutex);
    failing = "rcl_guard_condition_fini";
  }
  testing::internal::CaptureStderr();
  guard.reset();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("rcl: cannot finalise the guard condition: injected failure"), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST(HandlesErrorTest, TakeErrorResets) {
  RCL_SET_ERROR_MSG("first");
  EXPECT_NE(rcl_handles::TakeError().find("first"), std::string::npos);
  EXPECT_FALSE(rcl_error_is_set());
  EXPECT_EQ(rcl_handles::TakeError(), "no further detail");
}

}  // namespace
