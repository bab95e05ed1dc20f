// The rcl layer within one process: return codes, name rules, wait sets, guard conditions,
// every message type of the test package, services, graph listings, malformed samples and
// concurrent use.
#include <dds/dds.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal.hpp"
#include "kavro_test_msgs/srv/all_shapes.h"
#include "kavro_test_msgs/srv/no_fields.h"
#include "raw_type.hpp"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_handles/handles.h"
#include "rcl_test_support.hpp"
#include "rcutils/types/string_array.h"
#include "rosidl_runtime_c/string_functions.h"
#include "std_msgs/msg/string.h"

using kavro_rcl_test::Filler;
using kavro_rcl_test::members_of;
using kavro_rcl_test::Message;
using kavro_rcl_test::wait_for;

namespace {

// The type supports are static data of the generated packages; the tests pass these pointers
// around and do not free them.
const rosidl_message_type_support_t* string_ts() {
  return ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
}
const rosidl_message_type_support_t* unbounded_ts() {
  return ROSIDL_GET_MSG_TYPE_SUPPORT(kavro_test_msgs, msg, UnboundedSequences);
}
const rosidl_service_type_support_t* all_shapes_ts() {
  return ROSIDL_GET_SRV_TYPE_SUPPORT(kavro_test_msgs, srv, AllShapes);
}
// The smallest service available: its request and its response have no fields, and on the wire
// each is a service header followed by one placeholder byte.
const rosidl_service_type_support_t* no_fields_ts() {
  return ROSIDL_GET_SRV_TYPE_SUPPORT(kavro_test_msgs, srv, NoFields);
}

// The owners below are the bridge's rcl handle owners; any release that fails fails the test.
void FailRelease(const std::string& line) { ADD_FAILURE() << line; }
// The comma expression registers FailRelease while this constant is initialised, before a test has
// made its first owner. The value itself is not read.
const bool kReleasesChecked = (rcl_handles::SetReleaseReporter(&FailRelease), true);

// An initialised context and its clean shutdown.
struct Context {
  // `error` is declared before `owner` because members are initialised in this order and Init
  // writes its message into it.
  std::string error;
  std::shared_ptr<rcl_handles::Context> owner =
      rcl_handles::Context::Init(0, nullptr, rcl_get_default_allocator(), &error);
  rcl_context_t unmade = rcl_get_zero_initialized_context();
  // When the context could not be made, the reference is bound to a zero-initialised handle. The
  // constructor has then already failed the test, and later calls get an rcl error code instead of
  // a null pointer.
  rcl_context_t& context = owner ? *owner->get() : unmade;
  Context() { EXPECT_NE(owner, nullptr) << error; }
};

struct Node {
  std::string error;
  // The order of these members is part of how the constructor works: `error` must exist when Make
  // fills it, and `owner` and `unmade` must exist when the reference `node` is bound to one of
  // them.
  std::shared_ptr<rcl_handles::Node> owner;
  rcl_node_t unmade = rcl_get_zero_initialized_node();
  rcl_node_t& node;
  Node(rcl_context_t* context, const char* name, const char* ns = "")
      : owner(rcl_handles::Node::Make(context, name, ns, &error)),
        node(owner ? *owner->get() : unmade) {
    EXPECT_NE(owner, nullptr) << error;
  }
  // Finalises explicitly, so a failure is reported with its message in the test that caused it. A
  // Node must be declared after its Context, so that it is destroyed first.
  ~Node() {
    if (owner) {
      EXPECT_TRUE(owner->Fini(&error)) << error;
    }
  }
};

// An endpoint of `node`; the test fails when it cannot be made or finalised.
template <typename Traits>
struct Endpoint {
  using Owner = rcl_handles::Endpoint<Traits>;
  // The same pattern as in Node: `error`, `owner` and `unmade` come before the reference that is
  // bound to one of them.
  std::string error;
  std::unique_ptr<Owner> owner;
  typename Traits::Handle unmade = Traits::zero();
  typename Traits::Handle& handle;
  // Takes the test's Node and hands its shared owner on, not the raw rcl handle. The options are a
  // local copy whose address is passed, so a caller can give a temporary. A failed creation is
  // recorded and the test goes on with a zero-initialised handle.
  Endpoint(Node& node, const typename Traits::TypeSupport* ts, const char* name,
           typename Traits::Options options = Traits::defaults())
      : owner(Owner::Make(node.owner, ts, name, &error, &options)),
        handle(owner ? *owner->get() : unmade) {
    EXPECT_NE(owner, nullptr) << error;
  }
  // Runs before the Node's destructor as long as the endpoint is declared after its Node, which
  // the fini calls need: they take the node as an argument.
  ~Endpoint() {
    if (owner) {
      EXPECT_TRUE(owner->Fini(&error)) << error;
    }
  }
};

struct Publisher : Endpoint<rcl_handles::PublisherTraits> {
  // Gives the base's handle a readable name. The base is constructed before this member, so the
  // reference it copies is already bound.
  rcl_publisher_t& pub = handle;
  Publisher(Node& node, const rosidl_message_type_support_t* ts, const char* topic)
      : Endpoint(node, ts, topic) {}
};

// With the flag set, the subscription must not receive what its own context publishes; the test of
// local publications below relies on it.
rcl_subscription_options_t subscription_options(bool ignore_local) {
  rcl_subscription_options_t options = rcl_subscription_get_default_options();
  options.rmw_subscription_options.ignore_local_publications = ignore_local;
  return options;
}

struct Subscription : Endpoint<rcl_handles::SubscriptionTraits> {
  rcl_subscription_t& sub = handle;
  Subscription(Node& node, const rosidl_message_type_support_t* ts, const char* topic,
               bool ignore_local = false)
      : Endpoint(node, ts, topic, subscription_options(ignore_local)) {}
};

struct Service : Endpoint<rcl_handles::ServiceTraits> {
  rcl_service_t& srv = handle;
  Service(Node& node, const rosidl_service_type_support_t* ts, const char* name)
      : Endpoint(node, ts, name) {}
};

struct Client : Endpoint<rcl_handles::ClientTraits> {
  rcl_client_t& client = handle;
  Client(Node& node, const rosidl_service_type_support_t* ts, const char* name)
      : Endpoint(node, ts, name) {}
};

// A wait set of the given capacity; the test fails when it cannot be made or finalised.
struct OwnedWaitSet {
  // Built like the owners above: `ws` refers to the real wait set, or to a zero-initialised one
  // when Make failed, for which rcl_wait returns RCL_RET_WAIT_SET_INVALID.
  std::string error;
  std::unique_ptr<rcl_handles::WaitSet> owner;
  rcl_wait_set_t unmade = rcl_get_zero_initialized_wait_set();
  rcl_wait_set_t& ws;
  OwnedWaitSet(rcl_context_t* context, const rcl_handles::WaitSet::Capacity& capacity)
      : owner(rcl_handles::WaitSet::Make(context, capacity, rcl_get_default_allocator(), &error)),
        ws(owner ? *owner->get() : unmade) {
    EXPECT_NE(owner, nullptr) << error;
  }
  ~OwnedWaitSet() {
    if (owner) {
      EXPECT_TRUE(owner->Fini(&error)) << error;
    }
  }
};

// Puts the capacity together in a function because the constructor below must pass it to its base
// as a single expression. Kinds not named here keep the defaults of Capacity.
rcl_handles::WaitSet::Capacity entity_capacity(size_t subs, size_t clients, size_t services) {
  rcl_handles::WaitSet::Capacity capacity;
  capacity.subscriptions = subs;
  capacity.clients = clients;
  capacity.services = services;
  return capacity;
}

struct WaitSet : OwnedWaitSet {
  WaitSet(rcl_context_t* context, size_t subs, size_t clients, size_t services)
      : OwnedWaitSet(context, entity_capacity(subs, clients, services)) {}
};

// Waits until the publisher sees at least n subscriptions. Tests call it before publishing,
// because a sample sent before discovery has matched the two sides would not reach a volatile
// subscription.
bool matched(const rcl_publisher_t* pub, size_t n = 1) {
  return wait_for([&] {
    size_t count = 0;
    return rcl_publisher_get_subscription_count(pub, &count) == RCL_RET_OK && count >= n;
  });
}

// Waits (bounded) until `sub` has data.
bool wait_readable(rcl_context_t* context, const rcl_subscription_t* sub) {
  // Uses a wait set of its own and waits up to 5 seconds. The sample is not taken, so the caller
  // can still take it; a timeout returns false.
  WaitSet ws(context, 1, 0, 0);
  EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, sub, nullptr), RCL_RET_OK);
  return rcl_wait(&ws.ws, RCL_S_TO_NS(5)) == RCL_RET_OK && ws.ws.subscriptions[0] == sub;
}

// Copies the strings, so the result stays usable after the rcutils array has been finalised.
std::vector<std::string> to_vector(const rcutils_string_array_t& a) {
  std::vector<std::string> v;
  for (size_t i = 0; i < a.size; ++i) v.emplace_back(a.data[i]);
  return v;
}

// --- lifecycle and argument checks ---

TEST(RclLifecycle, ContextAndNodeReturnCodes) {
  // Walks one set of handles through its whole life: misuse before init, a good init, a second
  // init, use, shutdown and fini. After an expected failure rcl_reset_error clears the message, so
  // that the next failure does not find an old one still set.
  rcl_init_options_t options = rcl_get_zero_initialized_init_options();
  rcl_allocator_t bad_allocator = rcl_get_default_allocator();
  // An allocator that lacks a function is an invalid argument, not a failed allocation. The
  // refused call leaves the options zero-initialised, so the next init on the same variable
  // succeeds.
  bad_allocator.allocate = nullptr;
  EXPECT_EQ(rcl_init_options_init(&options, bad_allocator), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  ASSERT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
  EXPECT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_ALREADY_INIT);
  rcl_reset_error();

  rcl_context_t context = rcl_get_zero_initialized_context();
  EXPECT_FALSE(rcl_context_is_valid(&context));
  const char* argv[] = {"prog", nullptr};
  // These calls break the rule that argc and argv agree: a count without an array, a count of 2
  // when argv[1] is NULL, and an array with the count 0. The fourth lacks the options. None may
  // touch the context, or the fini and the good rcl_init below would fail.
  EXPECT_EQ(rcl_init(1, nullptr, &options, &context), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_init(2, argv, &options, &context), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_init(0, argv, &options, &context), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_init(1, argv, nullptr, &context), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_shutdown(&context), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);  // zero-initialized

  ASSERT_EQ(rcl_init(1, argv, &options, &context), RCL_RET_OK) << rcl_get_error_string().str;
  EXPECT_TRUE(rcl_context_is_valid(&context));
  EXPECT_EQ(rcl_init(1, argv, &options, &context), RCL_RET_ALREADY_INIT);
  rcl_reset_error();
  // A context has to be shut down before it can be finalised. The refusal leaves it usable, as the
  // calls below show.
  EXPECT_EQ(rcl_context_fini(&context), RCL_RET_INVALID_ARGUMENT);  // still valid
  rcl_reset_error();
  size_t domain = 0;
  EXPECT_EQ(rcl_context_get_domain_id(&context, &domain), RCL_RET_OK);
  const char* env_domain = std::getenv("ROS_DOMAIN_ID");
  if (env_domain) {
    // Base 0 lets strtoul accept hexadecimal and octal, in line with the values RclEnvironment
    // checks below. Without the variable, the test asks just that the call succeeds.
    EXPECT_EQ(domain, std::strtoul(env_domain, nullptr, 0));
  }

  rcl_node_t node = rcl_get_zero_initialized_node();
  rcl_node_options_t node_options = rcl_node_get_default_options();
  EXPECT_EQ(rcl_node_init(&node, "n", "", nullptr, &node_options), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_node_init(&node, nullptr, "", &context, &node_options), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  ASSERT_EQ(rcl_node_init(&node, "n", "", &context, &node_options), RCL_RET_OK);
  // A handle in use is refused with ALREADY_INIT, not silently overwritten, which would leak the
  // first node.
  EXPECT_EQ(rcl_node_init(&node, "n", "", &context, &node_options), RCL_RET_ALREADY_INIT);
  rcl_reset_error();

  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  rcl_publisher_options_t pub_options = rcl_publisher_get_default_options();
  EXPECT_EQ(rcl_publisher_init(&pub, &node, nullptr, "t", &pub_options), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  // Both the publisher and the message are unusable here, and the publisher is the one reported.
  // After the init below, the same call reports the NULL message instead.
  EXPECT_EQ(rcl_publish(&pub, nullptr, nullptr), RCL_RET_PUBLISHER_INVALID);
  rcl_reset_error();
  ASSERT_EQ(rcl_publisher_init(&pub, &node, string_ts(), "t", &pub_options), RCL_RET_OK);
  EXPECT_EQ(rcl_publisher_init(&pub, &node, string_ts(), "t", &pub_options), RCL_RET_ALREADY_INIT);
  rcl_reset_error();
  EXPECT_EQ(rcl_publish(&pub, nullptr, nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();

  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_subscription_options_t sub_options = rcl_subscription_get_default_options();
  ASSERT_EQ(rcl_subscription_init(&sub, &node, string_ts(), "quiet", &sub_options), RCL_RET_OK);
  Message msg(members_of(string_ts()));
  // An empty queue gives a TAKE_FAILED code of its own, so callers can tell "nothing there" from a
  // bad call, which gives INVALID_ARGUMENT as on the next line.
  EXPECT_EQ(rcl_take(&sub, msg.get(), nullptr, nullptr), RCL_RET_SUBSCRIPTION_TAKE_FAILED);
  EXPECT_EQ(rcl_take(&sub, nullptr, nullptr, nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();

  // After shutdown: nothing new can be created, everything can still be finalised.
  ASSERT_EQ(rcl_shutdown(&context), RCL_RET_OK);
  EXPECT_EQ(rcl_shutdown(&context), RCL_RET_ALREADY_SHUTDOWN);
  rcl_reset_error();
  // A node depends on its context: after the shutdown it counts as invalid although it has not
  // been finalised.
  EXPECT_FALSE(rcl_node_is_valid(&node));
  EXPECT_EQ(rcl_publish(&pub, msg.get(), nullptr), RCL_RET_PUBLISHER_INVALID);
  rcl_reset_error();
  rcl_publisher_t late = rcl_get_zero_initialized_publisher();
  // The same cause has two codes: creating an endpoint reports the node as invalid, while creating
  // a node reports the context as not initialised.
  EXPECT_EQ(rcl_publisher_init(&late, &node, string_ts(), "t", &pub_options), RCL_RET_NODE_INVALID);
  rcl_reset_error();
  rcl_node_t late_node = rcl_get_zero_initialized_node();
  EXPECT_EQ(rcl_node_init(&late_node, "m", "", &context, &node_options), RCL_RET_NOT_INIT);
  rcl_reset_error();
  EXPECT_EQ(rcl_publisher_fini(&pub, &node), RCL_RET_OK);
  EXPECT_EQ(rcl_publisher_fini(&pub, &node), RCL_RET_OK);  // zero-initialized again
  EXPECT_EQ(rcl_subscription_fini(&sub, &node), RCL_RET_OK);
  // A missing node is an error even though the publisher handle is zero-initialised by now and
  // there would be nothing to release.
  EXPECT_EQ(rcl_publisher_fini(&pub, nullptr), RCL_RET_NODE_INVALID);
  rcl_reset_error();
  EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK);
  EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK);
  EXPECT_EQ(rcl_node_fini(nullptr), RCL_RET_NODE_INVALID);
  rcl_reset_error();
  EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);
  EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
  // Init options differ from the other handles here: finalising them a second time is an error,
  // not a no-op. The allocator test below has to allow for that.
  EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
}

// --- environment ---

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
 public:
  // A nullptr value removes the variable for the scope. As the old value is read here and put back
  // in the destructor, scopes for the same variable must nest.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Keeps the pointer and not a copy, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Separates "was unset" from "was set to an empty string", which old_ alone could not do.
  bool had_;
  std::string old_;
};

TEST(RclEnvironment, DomainIdFromTheEnvironment) {
  struct Case {
    const char* value;
    rcl_ret_t expected;
    size_t domain;
  };
  // Unset and empty both mean the default domain. Numbers follow C notation: "0x10" is 16 and
  // "010" is octal, so 8. Text, trailing characters and a number too large to represent are errors
  // and do not fall back to the default.
  const Case cases[] = {
      {nullptr, RCL_RET_OK, RCL_DEFAULT_DOMAIN_ID},
      {"", RCL_RET_OK, RCL_DEFAULT_DOMAIN_ID},
      {"7", RCL_RET_OK, 7},
      {"0x10", RCL_RET_OK, 16},
      {"010", RCL_RET_OK, 8},
      {"abc", RCL_RET_ERROR, 0},
      {"7x", RCL_RET_ERROR, 0},
      {"99999999999999999999999", RCL_RET_ERROR, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ROS_DOMAIN_ID", c.value);
    // Starts at the default, so the rows for unset and empty pass whether the function stores the
    // default or leaves the value as it is. For the failing rows the value is not checked.
    size_t domain = RCL_DEFAULT_DOMAIN_ID;
    EXPECT_EQ(rcl_get_default_domain_id(&domain), c.expected) << (c.value ? c.value : "(unset)");
    rcl_reset_error();
    if (c.expected == RCL_RET_OK) {
      EXPECT_EQ(domain, c.domain) << (c.value ? c.value : "(unset)");
    }
  }
}

TEST(RclEnvironment, CycloneConfigurationIsAppliedOnTop) {
  // Set for the whole test, so CYCLONEDDS_URI has to be combined with the configuration the layer
  // makes for localhost, not used in its place.
  ScopedEnv localhost("ROS_LOCALHOST_ONLY", "1");
  struct Case {
    const char* uri;
    rcl_ret_t expected;
  };
  // The first text is well-formed XML with an element Cyclone does not know, which must make
  // rcl_init fail and not be ignored. The second is a setting Cyclone accepts.
  const Case cases[] = {
      {"<CycloneDDS><Domain><NoSuchSetting/></Domain></CycloneDDS>", RCL_RET_ERROR},
      {"<CycloneDDS><Domain><General><MaxMessageSize>14720B</MaxMessageSize></General>"
       "</Domain></CycloneDDS>",
       RCL_RET_OK},
  };
  for (const Case& c : cases) {
    ScopedEnv uri("CYCLONEDDS_URI", c.uri);
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    ASSERT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
    rcl_context_t context = rcl_get_zero_initialized_context();
    EXPECT_EQ(rcl_init(0, nullptr, &options, &context), c.expected) << c.uri;
    rcl_reset_error();
    // After the failing row there is nothing to shut down. The context is still zero-initialised,
    // and finalising it in that state is allowed.
    if (rcl_context_is_valid(&context)) {
      EXPECT_EQ(rcl_shutdown(&context), RCL_RET_OK);
    }
    EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);
    EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
  }
}

// --- names ---

struct NodeNameCase {
  // A row gives the arguments of rcl_node_init and the expected code; fqn is the full name on
  // success and nullptr when the init must fail.
  const char* name;
  const char* ns;
  rcl_ret_t expected;
  const char* fqn;
};

TEST(RclNames, NodeNamesAndNamespaces) {
  Context ctx;
  // An empty namespace and "/" both mean the root, and "ns" gains its leading slash. A bad name
  // and a bad namespace have separate codes. Rules for tokens hold as well: no digit at the start,
  // no empty part, no trailing slash, and "~" is not expanded in a namespace.
  const NodeNameCase cases[] = {
      {"node", "", RCL_RET_OK, "/node"},
      {"node", "/", RCL_RET_OK, "/node"},
      {"node", "ns", RCL_RET_OK, "/ns/node"},
      {"node_2", "/a/b_c", RCL_RET_OK, "/a/b_c/node_2"},
      {"", "", RCL_RET_NODE_INVALID_NAME, nullptr},
      {"1node", "", RCL_RET_NODE_INVALID_NAME, nullptr},
      {"no-de", "", RCL_RET_NODE_INVALID_NAME, nullptr},
      {"no/de", "", RCL_RET_NODE_INVALID_NAME, nullptr},
      {"node", "/a/", RCL_RET_NODE_INVALID_NAMESPACE, nullptr},
      {"node", "/a//b", RCL_RET_NODE_INVALID_NAMESPACE, nullptr},
      {"node", "/a/1b", RCL_RET_NODE_INVALID_NAMESPACE, nullptr},
      {"node", "a b", RCL_RET_NODE_INVALID_NAMESPACE, nullptr},
      {"node", "~", RCL_RET_NODE_INVALID_NAMESPACE, nullptr},
  };
  for (const auto& c : cases) {
    rcl_node_t node = rcl_get_zero_initialized_node();
    rcl_node_options_t options = rcl_node_get_default_options();
    EXPECT_EQ(rcl_node_init(&node, c.name, c.ns, &ctx.context, &options), c.expected)
        << "name '" << c.name << "' namespace '" << c.ns << "'";
    rcl_reset_error();
    if (c.expected == RCL_RET_OK) {
      EXPECT_STREQ(rcl_node_get_fully_qualified_name(&node), c.fqn);
      // The name comes back as given, without the namespace, which is part of the fully qualified
      // name alone.
      EXPECT_STREQ(rcl_node_get_name(&node), c.name);
    }
    EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK);
  }
}

struct TopicCase {
  // A row is tried as a topic and again as a service name, by a node called "talker" in the
  // namespace `ns`.
  const char* ns;
  const char* input;
  const char* resolved;  // nullptr: invalid
};

TEST(RclNames, TopicAndServiceNamesExpandOrFail) {
  Context ctx;
  // "~" becomes the node's full name, so "~/status" in /robot gives /robot/talker/status, while
  // "{node}" is the bare name and "{ns}" the namespace. A name that is still relative then gets
  // the namespace in front: "pre_{node}" becomes "pre_talker" and then /robot/pre_talker. In the
  // root namespace no double slash may appear.
  const TopicCase cases[] = {
      {"/robot", "chatter", "/robot/chatter"},
      {"/robot", "/chatter", "/chatter"},
      {"/robot", "a/b", "/robot/a/b"},
      {"/robot", "~", "/robot/talker"},
      {"/robot", "~/status", "/robot/talker/status"},
      {"/robot", "{node}/x", "/robot/talker/x"},
      {"/robot", "{ns}/x", "/robot/x"},
      {"/robot", "{namespace}/x", "/robot/x"},
      {"/robot", "pre_{node}", "/robot/pre_talker"},
      {"", "chatter", "/chatter"},
      {"", "~", "/talker"},
      {"", "~/x", "/talker/x"},
      {"/robot", "{unknown}/x", nullptr},
      {"/robot", "", nullptr},
      {"/robot", "1abc", nullptr},
      {"/robot", "abc/", nullptr},
      {"/robot", "/", nullptr},
      {"/robot", "a//b", nullptr},
      {"/robot", "a/1b", nullptr},
      {"/robot", "~foo", nullptr},
      {"/robot", "a~", nullptr},
      {"/robot", "a b", nullptr},
      {"/robot", "a-b", nullptr},
      {"/robot", "{node", nullptr},
      {"/robot", "node}", nullptr},
      {"/robot", "{a{b}}", nullptr},
      {"/robot", "{1x}", nullptr},
      {"/robot", "{a/b}", nullptr},
  };
  // 248 characters in all, made of valid ones, so nothing but its length can be the reason for the
  // refusal. The string must outlive the table, which holds a pointer into it.
  const std::string too_long = "/" + std::string(247, 'a');
  std::vector<TopicCase> all(std::begin(cases), std::end(cases));
  all.push_back({"/robot", too_long.c_str(), nullptr});
  for (const auto& c : all) {
    // A new node for each row, since the namespace belongs to the node and cannot be changed
    // later.
    Node node(&ctx.context, "talker", c.ns);
    rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
    rcl_publisher_options_t options = rcl_publisher_get_default_options();
    const rcl_ret_t ret = rcl_publisher_init(&pub, &node.node, string_ts(), c.input, &options);
    rcl_reset_error();
    if (c.resolved) {
      EXPECT_EQ(ret, RCL_RET_OK) << "'" << c.input << "' in '" << c.ns << "'";
      EXPECT_STREQ(rcl_publisher_get_topic_name(&pub), c.resolved) << "'" << c.input << "'";
    } else {
      EXPECT_EQ(ret, RCL_RET_TOPIC_NAME_INVALID) << "'" << c.input << "' in '" << c.ns << "'";
    }
    // Also runs after a failed init: the handle must still be zero-initialised then, so this
    // succeeds and releases nothing.
    EXPECT_EQ(rcl_publisher_fini(&pub, &node.node), RCL_RET_OK);

    // Services follow the same rules, failing with their own code.
    rcl_client_t client = rcl_get_zero_initialized_client();
    rcl_client_options_t client_options = rcl_client_get_default_options();
    const rcl_ret_t sret =
        rcl_client_init(&client, &node.node, no_fields_ts(), c.input, &client_options);
    rcl_reset_error();
    EXPECT_EQ(sret, c.resolved ? RCL_RET_OK : RCL_RET_SERVICE_NAME_INVALID) << "'" << c.input;
    if (c.resolved) {
      EXPECT_STREQ(rcl_client_get_service_name(&client), c.resolved);
    }
    EXPECT_EQ(rcl_client_fini(&client, &node.node), RCL_RET_OK);
  }
}

// --- wait sets ---

TEST(RclWaitSet, ArgumentsSizesAndFullSets) {
  Context ctx;
  Node node(&ctx.context, "waiter");
  Subscription a(node, string_ts(), "ws_a");

  // A zero-initialised wait set is invalid for waiting, clearing and adding, yet finalising it is
  // allowed, as with the other handles.
  rcl_wait_set_t zero = rcl_get_zero_initialized_wait_set();
  EXPECT_EQ(rcl_wait(&zero, 0), RCL_RET_WAIT_SET_INVALID);
  EXPECT_EQ(rcl_wait_set_clear(&zero), RCL_RET_WAIT_SET_INVALID);
  EXPECT_EQ(rcl_wait_set_add_subscription(&zero, &a.sub, nullptr), RCL_RET_WAIT_SET_INVALID);
  EXPECT_EQ(rcl_wait_set_fini(&zero), RCL_RET_OK);
  rcl_reset_error();

  {
    // With no capacity at all, waiting reports EMPTY at once instead of sleeping for the timeout,
    // and adding reports FULL because there is no slot to put an entry in.
    WaitSet empty(&ctx.context, 0, 0, 0);
    EXPECT_EQ(rcl_wait(&empty.ws, 0), RCL_RET_WAIT_SET_EMPTY);
    rcl_reset_error();
    EXPECT_EQ(rcl_wait_set_add_subscription(&empty.ws, &a.sub, nullptr), RCL_RET_WAIT_SET_FULL);
    rcl_reset_error();
  }
  WaitSet ws(&ctx.context, 2, 0, 1);
  // Sized but without entries: nothing can become ready.
  EXPECT_EQ(rcl_wait(&ws.ws, 0), RCL_RET_TIMEOUT);
  EXPECT_EQ(rcl_wait(&ws.ws, RCL_MS_TO_NS(10)), RCL_RET_TIMEOUT);
  EXPECT_EQ(rcl_wait_set_init(&ws.ws, 1, 0, 0, 0, 0, 0, &ctx.context, rcl_get_default_allocator()),
            RCL_RET_ALREADY_INIT);
  rcl_reset_error();
  // Preset to a value no slot here can have, so the checks below prove that the call wrote the
  // index.
  size_t index = 99;
  EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, nullptr, &index), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &a.sub, &index), RCL_RET_OK);
  EXPECT_EQ(index, 0u);
  // A subscription may be added twice. Each add takes a slot of its own, and the third is refused
  // since the capacity is 2.
  EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &a.sub, &index), RCL_RET_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &a.sub, &index), RCL_RET_WAIT_SET_FULL);
  rcl_reset_error();
  // Clearing empties the slots but keeps the capacity, so no new init is needed and adding starts
  // again at index 0.
  EXPECT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
  EXPECT_EQ(ws.ws.size_of_subscriptions, 2u);
  EXPECT_EQ(ws.ws.subscriptions[0], nullptr);
  EXPECT_EQ(ws.ws.subscriptions[1], nullptr);
  EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &a.sub, &index), RCL_RET_OK);
  EXPECT_EQ(index, 0u);

  rcl_context_t invalid = rcl_get_zero_initialized_context();
  rcl_wait_set_t other = rcl_get_zero_initialized_wait_set();
  // A wait set can be made with an initialised context alone; the handle is left untouched, and so
  // there is nothing to finalise.
  EXPECT_EQ(rcl_wait_set_init(&other, 1, 0, 0, 0, 0, 0, &invalid, rcl_get_default_allocator()),
            RCL_RET_NOT_INIT);
  rcl_reset_error();
}

TEST(RclWaitSet, ReadyEntriesStayAndOthersAreCleared) {
  Context ctx;
  Node node(&ctx.context, "waiter");
  Subscription a(node, string_ts(), "ws_a");
  Subscription b(node, string_ts(), "ws_b");
  Publisher pub_b(node, string_ts(), "ws_b");
  ASSERT_TRUE(matched(&pub_b.pub));

  WaitSet ws(&ctx.context, 3, 0, 0);
  // Has to run before each wait: rcl_wait overwrites the slots of entities that are not ready with
  // NULL, so a second wait on the same set would miss them.
  auto fill = [&] {
    EXPECT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &a.sub, nullptr), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &b.sub, nullptr), RCL_RET_OK);
    // the third slot stays NULL: ignored
  };
  fill();
  EXPECT_EQ(rcl_wait(&ws.ws, RCL_MS_TO_NS(20)), RCL_RET_TIMEOUT);
  // After a timeout the slots are NULL too, so a caller can look at the slots without checking the
  // return code first.
  EXPECT_EQ(ws.ws.subscriptions[0], nullptr);
  EXPECT_EQ(ws.ws.subscriptions[1], nullptr);

  Message msg(members_of(string_ts()));
  ASSERT_TRUE(rosidl_runtime_c__String__assign(
      &static_cast<std_msgs__msg__String*>(msg.get())->data, "to b"));
  ASSERT_EQ(rcl_publish(&pub_b.pub, msg.get(), nullptr), RCL_RET_OK);
  fill();
  ASSERT_EQ(rcl_wait(&ws.ws, RCL_S_TO_NS(5)), RCL_RET_OK);
  EXPECT_EQ(ws.ws.subscriptions[0], nullptr);
  // Readiness is reported by position: b was added second, so it is found in slot 1 and does not
  // move up to slot 0.
  EXPECT_EQ(ws.ws.subscriptions[1], &b.sub);
  EXPECT_EQ(ws.ws.subscriptions[2], nullptr);

  // Still unread: ready again at once, also when polled.
  fill();
  EXPECT_EQ(rcl_wait(&ws.ws, 0), RCL_RET_OK);
  EXPECT_EQ(ws.ws.subscriptions[1], &b.sub);

  Message got(members_of(string_ts()));
  rmw_message_info_t info;
  ASSERT_EQ(rcl_take(&b.sub, got.get(), &info, nullptr), RCL_RET_OK);
  EXPECT_STREQ(static_cast<std_msgs__msg__String*>(got.get())->data.data, "to b");
  EXPECT_NE(info.source_timestamp, 0);
  // Taking the one sample ends the readiness. It depends on unread data, not on a sample having
  // arrived at some time.
  fill();
  EXPECT_EQ(rcl_wait(&ws.ws, 0), RCL_RET_TIMEOUT);
  EXPECT_EQ(ws.ws.subscriptions[1], nullptr);
}

// --- guard conditions ---

struct GuardCondition {
  // Holds the guard condition the same way as the owners above. `error`, `owner` and `unmade` must
  // stay in front of the reference bound in the constructor.
  std::string error;
  std::unique_ptr<rcl_handles::GuardCondition> owner;
  rcl_guard_condition_t unmade = rcl_get_zero_initialized_guard_condition();
  rcl_guard_condition_t& guard;
  explicit GuardCondition(rcl_context_t* context)
      : owner(rcl_handles::GuardCondition::Make(context, &error)),
        guard(owner ? *owner->get() : unmade) {
    EXPECT_NE(owner, nullptr) << error;
  }
  // One test finalises the handle itself before this runs. Fini must then succeed on the
  // zero-initialised handle, which the second fini in the test of return codes also checks.
  ~GuardCondition() {
    if (owner) {
      EXPECT_TRUE(owner->Fini(&error)) << error;
    }
  }
};

// The counterpart of entity_capacity for sets that mix subscriptions and guard conditions.
rcl_handles::WaitSet::Capacity guard_capacity(size_t subs, size_t guards) {
  rcl_handles::WaitSet::Capacity capacity;
  capacity.subscriptions = subs;
  capacity.guard_conditions = guards;
  return capacity;
}

// A wait set of `subs` subscriptions and `guards` guard conditions.
struct GuardWaitSet : OwnedWaitSet {
  GuardWaitSet(rcl_context_t* context, size_t subs, size_t guards)
      : OwnedWaitSet(context, guard_capacity(subs, guards)) {}
};

using Clock = std::chrono::steady_clock;

// A valid function that gives no memory. It leads to RCL_RET_BAD_ALLOC, whereas an allocator whose
// function pointer is NULL is RCL_RET_INVALID_ARGUMENT; the table below has a row for each.
void* refuse_allocation(size_t, void*) { return nullptr; }

struct GuardInitCase {
  // One way of calling rcl_guard_condition_init. In the failing rows a single argument is wrong,
  // so the expected code can be put down to that argument.
  const char* what;
  bool null_guard;
  bool initialised_guard;
  enum { kValid, kNull, kShutDown } context;
  enum { kDefault, kInvalid, kFailing } allocator;
  rcl_ret_t expected;
};

// Every failing init leaves an error message and the handle as it was; the handle it refused
// because it was initialised still works.
TEST(RclGuardCondition, InitFiniTriggerAndAddReturnCodes) {
  Context ctx;
  // Shut down by hand on the next line to serve as the context that was valid once. Its owner
  // later has to release a context that is already shut down.
  Context stopped;
  ASSERT_EQ(rcl_shutdown(&stopped.context), RCL_RET_OK);
  const GuardInitCase cases[] = {
      {"valid", false, false, GuardInitCase::kValid, GuardInitCase::kDefault, RCL_RET_OK},
      {"NULL handle", true, false, GuardInitCase::kValid, GuardInitCase::kDefault,
       RCL_RET_INVALID_ARGUMENT},
      {"invalid allocator", false, false, GuardInitCase::kValid, GuardInitCase::kInvalid,
       RCL_RET_INVALID_ARGUMENT},
      {"already initialised", false, true, GuardInitCase::kValid, GuardInitCase::kDefault,
       RCL_RET_ALREADY_INIT},
      {"NULL context", false, false, GuardInitCase::kNull, GuardInitCase::kDefault,
       RCL_RET_INVALID_ARGUMENT},
      {"context shut down", false, false, GuardInitCase::kShutDown, GuardInitCase::kDefault,
       RCL_RET_NOT_INIT},
      {"allocation fails", false, false, GuardInitCase::kValid, GuardInitCase::kFailing,
       RCL_RET_BAD_ALLOC},
  };
  for (const GuardInitCase& c : cases) {
    SCOPED_TRACE(c.what);
    rcl_guard_condition_t guard = rcl_get_zero_initialized_guard_condition();
    if (c.initialised_guard) {
      ASSERT_EQ(
          rcl_guard_condition_init(&guard, &ctx.context, rcl_guard_condition_get_default_options()),
          RCL_RET_OK);
    }
    // A copy of the handle before the call. For the row that is already initialised it holds a
    // real impl pointer, so the comparison below also shows that the refusal did not replace the
    // live state.
    const rcl_guard_condition_t before = guard;
    rcl_guard_condition_options_t options = rcl_guard_condition_get_default_options();
    // The options were returned by value, so changing the allocator here affects this one row.
    if (c.allocator == GuardInitCase::kInvalid) options.allocator.allocate = nullptr;
    if (c.allocator == GuardInitCase::kFailing) options.allocator.allocate = refuse_allocation;
    rcl_context_t* context = c.context == GuardInitCase::kValid      ? &ctx.context
                             : c.context == GuardInitCase::kShutDown ? &stopped.context
                                                                     : nullptr;
    EXPECT_EQ(rcl_guard_condition_init(c.null_guard ? nullptr : &guard, context, options),
              c.expected);
    if (c.expected != RCL_RET_OK) {
      EXPECT_TRUE(rcl_error_is_set());
      rcl_reset_error();
      EXPECT_EQ(guard.impl, before.impl);
      EXPECT_EQ(guard.context, before.context);
    } else {
      EXPECT_EQ(guard.context, &ctx.context);
      ASSERT_NE(rcl_guard_condition_get_options(&guard), nullptr);
    }
    // True for the valid row and for the already initialised one: both own a guard that has to
    // work and be finalised. In the other rows impl is NULL and there is nothing to trigger.
    if (guard.impl) {
      EXPECT_EQ(rcl_trigger_guard_condition(&guard), RCL_RET_OK);
      EXPECT_EQ(rcl_guard_condition_fini(&guard), RCL_RET_OK);
    }
    // fini leaves the handle zero-initialised, so a second fini is a no-op.
    EXPECT_EQ(guard.impl, nullptr);
    EXPECT_EQ(guard.context, nullptr);
    EXPECT_EQ(rcl_guard_condition_fini(&guard), RCL_RET_OK);
  }

  EXPECT_EQ(rcl_guard_condition_fini(nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  // An uninitialised guard is an error for triggering and gives NULL instead of options. Its
  // address is used again below, where the wait set must refuse it.
  rcl_guard_condition_t zero = rcl_get_zero_initialized_guard_condition();
  EXPECT_EQ(rcl_trigger_guard_condition(nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  EXPECT_EQ(rcl_trigger_guard_condition(&zero), RCL_RET_INVALID_ARGUMENT);
  EXPECT_TRUE(rcl_error_is_set());
  rcl_reset_error();
  EXPECT_EQ(rcl_guard_condition_get_options(&zero), nullptr);
  rcl_reset_error();

  GuardCondition guard(&ctx.context);
  rcl_wait_set_t unset = rcl_get_zero_initialized_wait_set();
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&unset, &guard.guard, nullptr),
            RCL_RET_WAIT_SET_INVALID);
  rcl_reset_error();
  GuardWaitSet ws(&ctx.context, 0, 2);
  size_t index = 99;
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, nullptr, &index), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  // A NULL pointer and an uninitialised guard get different codes here, INVALID_ARGUMENT and
  // ERROR. Neither may take a slot or write the index, which is why it is still 99 afterwards.
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &zero, &index), RCL_RET_ERROR);
  rcl_reset_error();
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &guard.guard, &index), RCL_RET_OK);
  EXPECT_EQ(index, 0u);
  // As with subscriptions, adding the same guard twice fills two slots.
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &guard.guard, &index), RCL_RET_OK);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &guard.guard, &index), RCL_RET_WAIT_SET_FULL);
  rcl_reset_error();
  EXPECT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
  EXPECT_EQ(ws.ws.guard_conditions[0], nullptr);
  EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &guard.guard, &index), RCL_RET_OK);
  EXPECT_EQ(index, 0u);
}

// A trigger from another thread ends a wait long before its timeout and is reported; it wakes
// that wait only: the next one, untriggered, times out and reports no guard condition.
TEST(RclGuardCondition, TriggerFromAnotherThreadEndsTheWait) {
  Context ctx;
  Node node(&ctx.context, "guarded");
  Subscription sub(node, string_ts(), "guard_quiet");
  GuardCondition guard(&ctx.context);
  GuardWaitSet ws(&ctx.context, 1, 1);
  // Refills both slots before a wait, because rcl_wait sets those that were not ready to NULL.
  auto fill = [&] {
    EXPECT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_subscription(&ws.ws, &sub.sub, nullptr), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &guard.guard, nullptr), RCL_RET_OK);
  };

  // Several rounds with one guard and one wait set: a trigger left over from a round would end the
  // quiet wait below, and a guard that works once would fail the second round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fill();
    // Holds the other thread back until this one is about to wait. It does not fix whether the
    // trigger comes before or during rcl_wait; both orders must give the same result.
    std::atomic<bool> waiting{false};
    std::thread trigger([&] {
      while (!waiting) std::this_thread::yield();
      EXPECT_EQ(rcl_trigger_guard_condition(&guard.guard), RCL_RET_OK);
    });
    const auto start = Clock::now();
    waiting = true;  // a trigger landing before the wait begins must be kept too
    const rcl_ret_t ret = rcl_wait(&ws.ws, RCL_S_TO_NS(30));
    const auto took = Clock::now() - start;
    // Joined before the ASSERT, which leaves the function on failure: destroying a thread that is
    // still joinable would terminate the whole test program.
    trigger.join();
    ASSERT_EQ(ret, RCL_RET_OK) << rcl_get_error_string().str;
    // The wait may last 30 seconds, so ending within 5 shows that the trigger ended it, with room
    // left for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(ws.ws.guard_conditions[0], &guard.guard);
    EXPECT_EQ(ws.ws.subscriptions[0], nullptr);

    fill();
    const auto quiet_start = Clock::now();
    EXPECT_EQ(rcl_wait(&ws.ws, RCL_MS_TO_NS(50)), RCL_RET_TIMEOUT);
    // The bound is 10 ms below the requested 50, so coarse timers do not fail the test while a
    // wait that returns at once still does.
    EXPECT_GE(Clock::now() - quiet_start, std::chrono::milliseconds(40));
    EXPECT_EQ(ws.ws.guard_conditions[0], nullptr);
    EXPECT_EQ(ws.ws.subscriptions[0], nullptr);
  }
}

// Triggers before any wait are kept as one: the next wait (also a poll) reports the guard at
// once, the one after that has nothing. A guard added twice is reported in both slots, and a
// guard finalised while in a set is simply not waited on.
TEST(RclGuardCondition, TriggerBeforeTheWaitIsKept) {
  Context ctx;
  GuardCondition a(&ctx.context);
  GuardCondition b(&ctx.context);
  GuardWaitSet ws(&ctx.context, 0, 3);
  // Guard a goes into slots 0 and 2 with b between them, so the checks also show that a ready
  // guard is reported in both of its slots and that b's slot is set to NULL on its own.
  auto fill = [&] {
    EXPECT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &a.guard, nullptr), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &b.guard, nullptr), RCL_RET_OK);
    EXPECT_EQ(rcl_wait_set_add_guard_condition(&ws.ws, &a.guard, nullptr), RCL_RET_OK);
  };
  // The first pass polls with a timeout of 0, the second allows 30 seconds. In both the trigger is
  // already there, so neither may have to wait.
  for (const int64_t timeout : {int64_t{0}, int64_t{RCL_S_TO_NS(30)}}) {
    SCOPED_TRACE(timeout);
    ASSERT_EQ(rcl_trigger_guard_condition(&a.guard), RCL_RET_OK);
    ASSERT_EQ(rcl_trigger_guard_condition(&a.guard), RCL_RET_OK);
    fill();
    const auto start = Clock::now();
    ASSERT_EQ(rcl_wait(&ws.ws, timeout), RCL_RET_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ws.ws.guard_conditions[0], &a.guard);
    EXPECT_EQ(ws.ws.guard_conditions[1], nullptr);
    EXPECT_EQ(ws.ws.guard_conditions[2], &a.guard);
    // Two triggers were given and one wait has reported them. This second wait has to time out,
    // which shows that triggers are not counted.
    fill();
    EXPECT_EQ(rcl_wait(&ws.ws, RCL_MS_TO_NS(20)), RCL_RET_TIMEOUT);
    EXPECT_EQ(ws.ws.guard_conditions[0], nullptr);
    EXPECT_EQ(ws.ws.guard_conditions[2], nullptr);
  }

  // b triggered, then finalised while still in the set: the wait neither fails nor reports it.
  fill();
  ASSERT_EQ(rcl_trigger_guard_condition(&b.guard), RCL_RET_OK);
  // Finalised through rcl and not through its owner. The set still holds the address of b's
  // handle, which stays readable because b lives on; what has gone is the state behind it.
  ASSERT_EQ(rcl_guard_condition_fini(&b.guard), RCL_RET_OK);
  EXPECT_EQ(rcl_wait(&ws.ws, RCL_MS_TO_NS(20)), RCL_RET_TIMEOUT);
  EXPECT_EQ(ws.ws.guard_conditions[1], nullptr);
}

// --- the caller's allocator ---

// Counts what goes through it; refuses every allocation when `refuse` is set, and every one
// after the first `refuse_after` when that is not negative.
struct CountingAllocator {
  // The two counters must be equal once a handle is finalised. The reallocate function below takes
  // care that a block that grows is not counted twice.
  int allocations = 0;
  int deallocations = 0;
  bool refuse = false;
  int refuse_after = -1;

  // The lambdas below have to convert to plain C function pointers and so cannot capture anything;
  // the object reaches them through the allocator's state pointer.
  static CountingAllocator& of(void* state) { return *static_cast<CountingAllocator*>(state); }
  // With refuse_after at 2 the first two allocations succeed and the third is refused, as are
  // those after it. At -1 there is no limit, and 0 refuses from the start.
  bool refusing() const { return refuse || (refuse_after >= 0 && allocations >= refuse_after); }
  rcl_allocator_t get() {
    rcl_allocator_t a = rcl_get_default_allocator();
    // The returned allocator points back to this object, which must therefore outlive the handles
    // that use it.
    a.state = this;
    a.allocate = [](size_t size, void* state) -> void* {
      if (of(state).refusing()) return nullptr;
      ++of(state).allocations;
      return std::malloc(size);
    };
    a.zero_allocate = [](size_t n, size_t size, void* state) -> void* {
      if (of(state).refusing()) return nullptr;
      ++of(state).allocations;
      return std::calloc(n, size);
    };
    a.reallocate = [](void* p, size_t size, void* state) -> void* {
      if (of(state).refusing()) return nullptr;
      // Growing an existing block is not a new allocation, as it will be freed once. Only a call
      // with a NULL pointer, which acts like malloc, adds to the count.
      if (!p) ++of(state).allocations;
      return std::realloc(p, size);
    };
    a.deallocate = [](void* p, void* state) {
      // Freeing NULL is allowed and releases nothing, so it must not count, or the totals would
      // not balance.
      if (p) ++of(state).deallocations;
      std::free(p);
    };
    return a;
  }
};

struct AllocatorCase {
  // Wraps a kind of handle in three functions, so that one loop can run the same checks on handles
  // whose init and fini calls have different signatures.
  const char* what;
  // Initialises its handle with `allocator`; fini undoes it, and `initialised` tells.
  std::function<rcl_ret_t(rcl_allocator_t allocator)> init;
  // Has to succeed on a handle that is zero-initialised as well, since the loop calls it again
  // after a refused init.
  std::function<rcl_ret_t()> fini;
  std::function<bool()> initialised;
};

// Every handle's state comes from the allocator the caller gave, and all of it goes back at
// fini; an allocator that gives nothing makes init fail with RCL_RET_BAD_ALLOC and leaves the
// handle untouched.
TEST(RclAllocator, HandlesUseTheCallersAllocator) {
  Context ctx;
  Node node(&ctx.context, "allocating");
  rcl_node_t n = rcl_get_zero_initialized_node();
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_service_t srv = rcl_get_zero_initialized_service();
  rcl_client_t client = rcl_get_zero_initialized_client();
  rcl_wait_set_t ws = rcl_get_zero_initialized_wait_set();
  rcl_guard_condition_t guard = rcl_get_zero_initialized_guard_condition();
  rcl_init_options_t options = rcl_get_zero_initialized_init_options();
  // The lambdas refer to the handles above, which therefore keep their state from one step to the
  // next. The init options check impl first, because rcl_init_options_fini refuses options that
  // are not initialised.
  const AllocatorCase cases[] = {
      {"init options", [&](rcl_allocator_t a) { return rcl_init_options_init(&options, a); },
       [&] { return options.impl ? rcl_init_options_fini(&options) : RCL_RET_OK; },
       [&] { return options.impl != nullptr; }},
      {"node",
       [&](rcl_allocator_t a) {
         rcl_node_options_t o = rcl_node_get_default_options();
         o.allocator = a;
         return rcl_node_init(&n, "allocated", "", &ctx.context, &o);
       },
       [&] { return rcl_node_fini(&n); }, [&] { return n.impl != nullptr; }},
      {"publisher",
       [&](rcl_allocator_t a) {
         rcl_publisher_options_t o = rcl_publisher_get_default_options();
         o.allocator = a;
         return rcl_publisher_init(&pub, &node.node, string_ts(), "allocated_topic", &o);
       },
       [&] { return rcl_publisher_fini(&pub, &node.node); }, [&] { return pub.impl != nullptr; }},
      {"subscription",
       [&](rcl_allocator_t a) {
         rcl_subscription_options_t o = rcl_subscription_get_default_options();
         o.allocator = a;
         return rcl_subscription_init(&sub, &node.node, string_ts(), "allocated_topic", &o);
       },
       [&] { return rcl_subscription_fini(&sub, &node.node); },
       [&] { return sub.impl != nullptr; }},
      {"service",
       [&](rcl_allocator_t a) {
         rcl_service_options_t o = rcl_service_get_default_options();
         o.allocator = a;
         return rcl_service_init(&srv, &node.node, no_fields_ts(), "allocated_service", &o);
       },
       [&] { return rcl_service_fini(&srv, &node.node); }, [&] { return srv.impl != nullptr; }},
      {"client",
       [&](rcl_allocator_t a) {
         rcl_client_options_t o = rcl_client_get_default_options();
         o.allocator = a;
         return rcl_client_init(&client, &node.node, no_fields_ts(), "allocated_service", &o);
       },
       [&] { return rcl_client_fini(&client, &node.node); },
       [&] { return client.impl != nullptr; }},
      {"wait set",
       [&](rcl_allocator_t a) { return rcl_wait_set_init(&ws, 2, 1, 0, 1, 1, 0, &ctx.context, a); },
       [&] { return rcl_wait_set_fini(&ws); }, [&] { return ws.impl != nullptr; }},
      {"guard condition",
       [&](rcl_allocator_t a) {
         rcl_guard_condition_options_t o = rcl_guard_condition_get_default_options();
         o.allocator = a;
         return rcl_guard_condition_init(&guard, &ctx.context, o);
       },
       [&] { return rcl_guard_condition_fini(&guard); }, [&] { return guard.impl != nullptr; }},
  };
  for (const AllocatorCase& c : cases) {
    SCOPED_TRACE(c.what);
    CountingAllocator counting;
    ASSERT_EQ(c.init(counting.get()), RCL_RET_OK) << rcl_get_error_string().str;
    EXPECT_GT(counting.allocations, 0);
    // Nothing may have been given back at this point: what init takes from the caller's allocator
    // belongs to the handle until fini.
    EXPECT_EQ(counting.deallocations, 0);
    ASSERT_EQ(c.fini(), RCL_RET_OK);
    EXPECT_FALSE(c.initialised());
    // What was handed out has come back, so the handle does not leak or release memory through a
    // different allocator.
    EXPECT_EQ(counting.deallocations, counting.allocations);

    CountingAllocator refusing;
    refusing.refuse = true;
    EXPECT_EQ(c.init(refusing.get()), RCL_RET_BAD_ALLOC);
    EXPECT_TRUE(rcl_error_is_set());
    rcl_reset_error();
    EXPECT_FALSE(c.initialised());
    // Nothing was handed out, so a call to deallocate with a real pointer would mean that memory
    // from elsewhere is being returned here.
    EXPECT_EQ(refusing.deallocations, 0);
    EXPECT_EQ(c.fini(), RCL_RET_OK);  // still zero-initialised: nothing to undo
  }
}

// A context takes its memory from its init options' allocator. Refusing the first allocation,
// then the second, and so on until rcl_init succeeds: every refusal fails the call with the
// error set and leaves nothing allocated, and the context that succeeds returns everything.
TEST(RclAllocator, ContextSurvivesRefusalAtEveryAllocation) {
  bool initialised = false;
  // The limit goes up by one allocation per round and the loop ends with the first success. The
  // bound of 200 stops a search that finds none, and the check after the loop then fails the test.
  for (int allowed = 0; allowed < 200 && !initialised; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    CountingAllocator counting;
    counting.refuse_after = allowed;
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    // The options allocate before the context does. With 0 allowed this call is the one that
    // fails, and the round ends without reaching rcl_init.
    rcl_ret_t ret = rcl_init_options_init(&options, counting.get());
    if (ret != RCL_RET_OK) {
      EXPECT_EQ(ret, RCL_RET_BAD_ALLOC);
      rcl_reset_error();
      EXPECT_EQ(counting.deallocations, counting.allocations);
      continue;
    }
    rcl_context_t context = rcl_get_zero_initialized_context();
    ret = rcl_init(0, nullptr, &options, &context);
    if (ret == RCL_RET_OK) {
      initialised = true;
      EXPECT_GT(counting.allocations, 1);  // the options and the context's own state at least
      EXPECT_EQ(rcl_shutdown(&context), RCL_RET_OK);
      EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);
    } else {
      // Not every refusal has to be reported as BAD_ALLOC; RCL_RET_ERROR is accepted as well. What
      // counts is that the call fails with a message and leaves impl at NULL.
      EXPECT_TRUE(ret == RCL_RET_BAD_ALLOC || ret == RCL_RET_ERROR) << ret;
      EXPECT_TRUE(rcl_error_is_set());
      rcl_reset_error();
      EXPECT_EQ(context.impl, nullptr);
    }
    ASSERT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
    // Checked after a failed and after a successful init alike. For the failed one it shows that
    // the allocations made before the refusal were undone.
    EXPECT_EQ(counting.deallocations, counting.allocations);
  }
  EXPECT_TRUE(initialised);
}

// --- every message type, within one process ---

TEST(RclPubSub, EveryTestTypeRoundTripsWithEqualValues) {
  Context ctx;
  Node node(&ctx.context, "roundtrip");
  // The seed keeps counting across the types, so no two messages are filled from the same one. A
  // failure prints it, and the same values can be made again.
  uint64_t seed = 1;
  for (const auto& type : kavro_rcl_test::test_types()) {
    SCOPED_TRACE(type.name);
    const rosidl_message_type_support_t* ts = type.type_support();
    // A topic per type keeps samples of different types apart, and the wait for a match then
    // concerns this pair alone.
    const std::string topic = std::string("roundtrip/") + type.name;
    Subscription sub(node, ts, topic.c_str());
    Publisher pub(node, ts, topic.c_str());
    ASSERT_TRUE(matched(&pub.pub));
    for (int round = 0; round < 3; ++round, ++seed) {
      Message sent(members_of(ts));
      Filler(seed).fill(members_of(ts), sent.get());
      ASSERT_EQ(rcl_publish(&pub.pub, sent.get(), nullptr), RCL_RET_OK)
          << rcl_get_error_string().str;
      // A message is taken before the next one is sent, so the comparison is between the two that
      // belong together and no queue depth comes into play.
      ASSERT_TRUE(wait_readable(&ctx.context, &sub.sub));
      Message received(members_of(ts));
      ASSERT_EQ(rcl_take(&sub.sub, received.get(), nullptr, nullptr), RCL_RET_OK)
          << rcl_get_error_string().str;
      EXPECT_TRUE(type.equal(sent.get(), received.get())) << "seed " << seed;
    }
  }
}

// A subscription that ignores local publications takes nothing its own context (participant)
// publishes, and everything of other contexts; a plain one on the same node takes both.
TEST(RclPubSub, IgnoreLocalPublicationsSkipsOnlyTheOwnContext) {
  // Two contexts make two DDS participants in one process, which is what decides whether a
  // publication counts as local.
  Context ctx;
  Context other;
  Node node(&ctx.context, "local");
  Node peer(&other.context, "remote");
  Subscription ignoring(node, string_ts(), "ignore_local", true);
  Subscription plain(node, string_ts(), "ignore_local");
  Publisher local(node, string_ts(), "ignore_local");
  Publisher remote(peer, string_ts(), "ignore_local");
  // The remote publisher must see both subscriptions before it sends. The local one waits for at
  // least one, as the subscription that ignores it need not be counted as a match.
  ASSERT_TRUE(matched(&remote.pub, 2));
  ASSERT_TRUE(matched(&local.pub, 1));

  auto publish = [](Publisher& pub, const char* text) {
    Message msg(members_of(string_ts()));
    ASSERT_TRUE(rosidl_runtime_c__String__assign(
        &static_cast<std_msgs__msg__String*>(msg.get())->data, text));
    ASSERT_EQ(rcl_publish(&pub.pub, msg.get(), nullptr), RCL_RET_OK);
  };
  // Collects up to `want` texts and gives up when nothing arrives for 5 seconds. Being woken
  // without getting a message is not an error: the loop clears it and waits again.
  auto take_all = [&](Subscription& sub, size_t want) {
    std::vector<std::string> texts;
    while (texts.size() < want && wait_readable(&ctx.context, &sub.sub)) {
      Message got(members_of(string_ts()));
      if (rcl_take(&sub.sub, got.get(), nullptr, nullptr) != RCL_RET_OK) {
        rcl_reset_error();
        continue;
      }
      texts.emplace_back(static_cast<std_msgs__msg__String*>(got.get())->data.data);
    }
    return texts;
  };
  publish(local, "local");
  publish(remote, "remote");
  std::vector<std::string> both = take_all(plain, 2);
  // DDS keeps the order of samples from one writer, not between two, so the texts are sorted
  // before they are compared.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"local", "remote"}));
  // The remote sample is there, so the local one would be too.
  EXPECT_EQ(take_all(ignoring, 1), (std::vector<std::string>{"remote"}));
  // One more take must find nothing. The list above stopped at one text, so by itself it could not
  // show whether a second was waiting.
  Message rest(members_of(string_ts()));
  EXPECT_EQ(rcl_take(&ignoring.sub, rest.get(), nullptr, nullptr),
            RCL_RET_SUBSCRIPTION_TAKE_FAILED);
  rcl_reset_error();
}

// --- services ---

TEST(RclService, EachClientTakesOnlyItsOwnReply) {
  Context ctx;
  Node node(&ctx.context, "services");
  Client first(node, all_shapes_ts(), "shapes");
  Client second(node, all_shapes_ts(), "shapes");
  // Starts at true, so that the check below proves the call wrote false and did not leave the
  // variable alone.
  bool available = true;
  ASSERT_EQ(rcl_service_server_is_available(&node.node, &first.client, &available), RCL_RET_OK);
  EXPECT_FALSE(available);

  Service service(node, all_shapes_ts(), "shapes");
  // Both clients must have matched the service before they send, since a request sent earlier
  // could be lost.
  for (Client* c : {&first, &second}) {
    ASSERT_TRUE(wait_for([&] {
      return rcl_service_server_is_available(&node.node, &c->client, &available) == RCL_RET_OK &&
             available;
    }));
  }
  using Request = kavro_test_msgs__srv__AllShapes_Request;
  using Response = kavro_test_msgs__srv__AllShapes_Response;
  int64_t seq[2];
  Client* clients[2] = {&first, &second};
  // The two requests differ in number and label (100 and "first", 101 and "second"), and the
  // service sends both back, so a reply that reaches the wrong client is recognised by its
  // content.
  for (int i = 0; i < 2; ++i) {
    Request request;
    ASSERT_TRUE(kavro_test_msgs__srv__AllShapes_Request__init(&request));
    request.primitives.int32_value = 100 + i;
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&request.label, i ? "second" : "first"));
    EXPECT_EQ(rcl_send_request(&clients[i]->client, &request, &seq[i]), RCL_RET_OK);
    kavro_test_msgs__srv__AllShapes_Request__fini(&request);
  }
  // Sequence numbers go on rising from one client to the next; two clients do not both start at
  // the same number.
  EXPECT_GT(seq[1], seq[0]);

  // Serve both requests: echo the label and the number back.
  WaitSet ws(&ctx.context, 0, 0, 1);
  // One wake-up can stand for one request or for both. The inner loop therefore takes until
  // nothing is left, and the outer one goes by the number served, not by the number of waits.
  for (int served = 0; served < 2;) {
    ASSERT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
    ASSERT_EQ(rcl_wait_set_add_service(&ws.ws, &service.srv, nullptr), RCL_RET_OK);
    ASSERT_EQ(rcl_wait(&ws.ws, RCL_S_TO_NS(5)), RCL_RET_OK);
    ASSERT_EQ(ws.ws.services[0], &service.srv);
    Request request;
    ASSERT_TRUE(kavro_test_msgs__srv__AllShapes_Request__init(&request));
    rmw_request_id_t id;
    while (rcl_take_request(&service.srv, &id, &request) == RCL_RET_OK) {
      Response response;
      ASSERT_TRUE(kavro_test_msgs__srv__AllShapes_Response__init(&response));
      response.nested.trailer = request.primitives.int32_value;
      ASSERT_TRUE(rosidl_runtime_c__String__Sequence__init(&response.notes, 1));
      ASSERT_TRUE(rosidl_runtime_c__String__assign(&response.notes.data[0], request.label.data));
      // `id` is passed on exactly as rcl_take_request filled it in: it names the client and the
      // sequence number, and the reply finds its way back by it.
      EXPECT_EQ(rcl_send_response(&service.srv, &id, &response), RCL_RET_OK)
          << rcl_get_error_string().str;
      kavro_test_msgs__srv__AllShapes_Response__fini(&response);
      ++served;
    }
    kavro_test_msgs__srv__AllShapes_Request__fini(&request);
  }

  WaitSet cws(&ctx.context, 0, 1, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Response response;
    ASSERT_TRUE(kavro_test_msgs__srv__AllShapes_Response__init(&response));
    rmw_request_id_t id;
    rcl_ret_t ret = RCL_RET_CLIENT_TAKE_FAILED;
    // Polls while there is no reply. Any other code ends the loop, so a real error shows up in the
    // check below at once and not as a timeout.
    ASSERT_TRUE(wait_for([&] {
      ret = rcl_take_response(&clients[i]->client, &id, &response);
      return ret != RCL_RET_CLIENT_TAKE_FAILED;
    }));
    ASSERT_EQ(ret, RCL_RET_OK);
    // The reply carries the number rcl_send_request returned, which is how a client with several
    // open requests would tell the replies apart.
    EXPECT_EQ(id.sequence_number, seq[i]);
    EXPECT_EQ(response.nested.trailer, 100 + i);
    ASSERT_EQ(response.notes.size, 1u);
    EXPECT_STREQ(response.notes.data[0].data, i ? "second" : "first");
    // The other client's reply was dropped here, not delivered.
    EXPECT_EQ(rcl_take_response(&clients[i]->client, &id, &response), RCL_RET_CLIENT_TAKE_FAILED);
    kavro_test_msgs__srv__AllShapes_Response__fini(&response);
  }
}

// A client whose reply reader has not matched yet (a plain DDS participant that makes it
// later): its reply is held, not waited for, while another client is answered; it goes out
// once the reader matches.
TEST(RclService, ReplyToAClientNotYetMatchedIsHeldWhileOthersAreAnswered) {
  Context ctx;
  Node node(&ctx.context, "holder");
  Service service(node, no_fields_ts(), "held");
  Client answered(node, no_fields_ts(), "held");
  bool available = false;
  ASSERT_TRUE(wait_for([&] {
    return rcl_service_server_is_available(&node.node, &answered.client, &available) ==
               RCL_RET_OK &&
           available;
  }));

  const kavro_rcl::TypeInfo *request_type = nullptr, *response_type = nullptr;
  // Gives the DDS type names of the two halves of the service. The raw topics below need them to
  // match the layer's own endpoints.
  ASSERT_TRUE(kavro_rcl::service_type_info(no_fields_ts(), &request_type, &response_type));
  size_t domain = 0;
  ASSERT_EQ(rcl_context_get_domain_id(&ctx.context, &domain), RCL_RET_OK);
  const dds_entity_t participant =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  ASSERT_GT(participant, 0);
  // These settings serve the request writer now and the reply reader later. Both thus carry the
  // same client id, the sign by which a client's two halves belong together.
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  const std::string id = "clientid=late;";
  dds_qset_userdata(qos, id.data(), id.size());
  const ddsi_sertype* request_sertype = nullptr;
  const ddsi_sertype* reply_sertype = nullptr;
  const dds_entity_t request_topic = kavro_rcl::create_raw_topic(
      participant, "rq/heldRequest", request_type->dds_type_name, &request_sertype);
  const dds_entity_t reply_topic = kavro_rcl::create_raw_topic(
      participant, "rr/heldReply", response_type->dds_type_name, &reply_sertype);
  ASSERT_GT(request_topic, 0);
  ASSERT_GT(reply_topic, 0);
  const dds_entity_t late_writer = dds_create_writer(participant, request_topic, qos, nullptr);
  ASSERT_GT(late_writer, 0);
  dds_instance_handle_t late_handle = 0;
  // The writer's instance handle is used as the client's guid in the request, and is compared with
  // the header of the reply at the end.
  ASSERT_EQ(dds_get_instance_handle(late_writer, &late_handle), DDS_RETCODE_OK);
  // Waits until the service's request reader has matched. The writer is volatile, so a request
  // sent before that would not be delivered.
  ASSERT_TRUE(wait_for([&] {
    dds_instance_handle_t h;
    return dds_get_matched_subscriptions(late_writer, &h, 1) == 1;
  }));
  // Encapsulation (CDR, little endian), the client's guid and sequence number, the request's
  // one placeholder byte.
  kavro_rcl::RawSerdata* late_request = kavro_rcl::raw_serdata_new(request_sertype);
  late_request->bytes = {0x00, 0x01, 0x00, 0x00};
  // The handle goes out as 8 bytes, lowest first. The 9 bytes after it are the sequence number 7
  // in 8 bytes and the placeholder 0, so the whole sample has 4 + 8 + 8 + 1 = 21 bytes.
  for (int i = 0; i < 8; ++i) late_request->bytes.push_back((late_handle >> (8 * i)) & 0xFF);
  late_request->bytes.insert(late_request->bytes.end(), {7, 0, 0, 0, 0, 0, 0, 0, 0});
  // Copied before the write, which takes over the sample; the bytes are used a second time further
  // down.
  const std::vector<uint8_t> late_request_bytes = late_request->bytes;
  ASSERT_EQ(dds_writecdr(late_writer, &late_request->c), DDS_RETCODE_OK);
  kavro_test_msgs__srv__NoFields_Request request;
  ASSERT_TRUE(kavro_test_msgs__srv__NoFields_Request__init(&request));
  int64_t seq = 0;
  ASSERT_EQ(rcl_send_request(&answered.client, &request, &seq), RCL_RET_OK);

  // Both requests are answered at once; the late client's reply is held.
  kavro_test_msgs__srv__NoFields_Response response;
  ASSERT_TRUE(kavro_test_msgs__srv__NoFields_Response__init(&response));
  WaitSet ws(&ctx.context, 0, 0, 1);
  for (int served = 0; served < 2;) {
    ASSERT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
    ASSERT_EQ(rcl_wait_set_add_service(&ws.ws, &service.srv, nullptr), RCL_RET_OK);
    ASSERT_EQ(rcl_wait(&ws.ws, RCL_S_TO_NS(5)), RCL_RET_OK);
    rmw_request_id_t header;
    while (rcl_take_request(&service.srv, &header, &request) == RCL_RET_OK) {
      // Sending succeeds for both clients. A reply that cannot go out yet is not an error for the
      // service, and the call must not wait for the missing reader.
      EXPECT_EQ(rcl_send_response(&service.srv, &header, &response), RCL_RET_OK)
          << rcl_get_error_string().str;
      rcl_reset_error();
      ++served;
    }
  }
  rmw_request_id_t header;
  rcl_ret_t ret = RCL_RET_CLIENT_TAKE_FAILED;
  ASSERT_TRUE(wait_for([&] {
    ret = rcl_take_response(&answered.client, &header, &response);
    return ret != RCL_RET_CLIENT_TAKE_FAILED;
  }));
  EXPECT_EQ(ret, RCL_RET_OK);
  EXPECT_EQ(header.sequence_number, seq);
  // Looks into the layer's internal state, as no rcl call tells whether a reply is being held. By
  // now the other client has its answer, so what is held belongs to the late one.
  ASSERT_NE(service.srv.impl->hold, nullptr);
  EXPECT_TRUE(service.srv.impl->hold->Holding());

  // The late client's reply reader: the held reply reaches it.
  const dds_entity_t late_reader = dds_create_reader(participant, reply_topic, qos, nullptr);
  ASSERT_GT(late_reader, 0);
  uint64_t guid = 0;
  int64_t late_seq = 0;
  ASSERT_TRUE(wait_for([&] {
    ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    // An empty reader just means another try. The sample is released whether or not it was valid,
    // and the header values are read from it before that.
    if (dds_takecdr(late_reader, &sd, 1, &info, DDS_ANY_STATE) != 1) return false;
    const bool valid = info.valid_data &&
                       kavro_rcl::peek_service_header(
                           reinterpret_cast<kavro_rcl::RawSerdata*>(sd)->bytes, &guid, &late_seq);
    ddsi_serdata_unref(sd);
    return valid;
  }));
  // The reply must carry the guid and the sequence number of the request written by hand, so
  // holding it did not lose or mix up its address.
  EXPECT_EQ(guid, late_handle);
  EXPECT_EQ(late_seq, 7);
  EXPECT_FALSE(service.srv.impl->hold->Holding());

  // A client that goes before its reply reader matches: what was held for it goes too.
  const std::string gone_id = "clientid=gone;";
  // Creating an entity copies the settings, so changing the id here does not affect the late
  // writer and reader that were made from the same qos object.
  dds_qset_userdata(qos, gone_id.data(), gone_id.size());
  const dds_entity_t gone_writer = dds_create_writer(participant, request_topic, qos, nullptr);
  ASSERT_GT(gone_writer, 0);
  kavro_rcl::RawSerdata* gone_request = kavro_rcl::raw_serdata_new(request_sertype);
  // The body is the late client's, guid included, and that client has a matched reader by now. The
  // reply is still expected to be held, so what counts is the writer the request came from, not
  // the guid in its bytes.
  gone_request->bytes = late_request_bytes;
  ASSERT_EQ(dds_writecdr(gone_writer, &gone_request->c), DDS_RETCODE_OK);
  ASSERT_EQ(rcl_wait_set_clear(&ws.ws), RCL_RET_OK);
  ASSERT_EQ(rcl_wait_set_add_service(&ws.ws, &service.srv, nullptr), RCL_RET_OK);
  ASSERT_EQ(rcl_wait(&ws.ws, RCL_S_TO_NS(5)), RCL_RET_OK);
  ASSERT_EQ(rcl_take_request(&service.srv, &header, &request), RCL_RET_OK);
  EXPECT_EQ(rcl_send_response(&service.srv, &header, &response), RCL_RET_OK);
  EXPECT_TRUE(service.srv.impl->hold->Holding());
  ASSERT_EQ(dds_delete(gone_writer), DDS_RETCODE_OK);
  // The removal of the writer is noticed asynchronously, hence the polling. Without this clean-up,
  // replies for clients that have left would pile up in the service.
  EXPECT_TRUE(wait_for([&] { return !service.srv.impl->hold->Holding(); }));
  kavro_test_msgs__srv__NoFields_Request__fini(&request);
  kavro_test_msgs__srv__NoFields_Response__fini(&response);
  dds_delete_qos(qos);
  EXPECT_EQ(dds_delete(participant), DDS_RETCODE_OK);
}

// --- graph ---

bool has(const rcl_names_and_types_t& nt, const std::string& name, const std::string& type) {
  // A name can have several types, so the search goes through its whole type list and does not
  // stop at the first one.
  for (size_t i = 0; i < nt.names.size; ++i) {
    if (name != nt.names.data[i]) continue;
    for (size_t j = 0; j < nt.types[i].size; ++j) {
      if (type == nt.types[i].data[j]) return true;
    }
  }
  return false;
}

bool any_name_starts_with(const rcl_names_and_types_t& nt, const std::string& prefix) {
  // rfind with position 0 tests the start of the name alone, so "rq" does not match a name that
  // contains it further on.
  for (size_t i = 0; i < nt.names.size; ++i) {
    if (std::string(nt.names.data[i]).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(RclGraph, AnotherParticipantListsTopicsServicesAndNodes) {
  // The entities live in `here` and are looked up from `there`, so what the checks see has
  // travelled through DDS discovery between two participants.
  Context here;
  Context there;
  Node observer(&there.context, "observer");
  rcl_allocator_t allocator = rcl_get_default_allocator();

  // Compares name and namespace at the same index. A listing that fails counts as "not found",
  // which lets the polls below try again.
  auto node_listed = [&](const std::string& name, const std::string& ns) {
    rcutils_string_array_t names = rcutils_get_zero_initialized_string_array();
    rcutils_string_array_t namespaces = rcutils_get_zero_initialized_string_array();
    if (rcl_get_node_names(&observer.node, allocator, &names, &namespaces) != RCL_RET_OK) {
      return false;
    }
    bool found = false;
    const auto n = to_vector(names), s = to_vector(namespaces);
    for (size_t i = 0; i < n.size(); ++i) found = found || (n[i] == name && s[i] == ns);
    EXPECT_EQ(rcutils_string_array_fini(&names), RCUTILS_RET_OK);
    EXPECT_EQ(rcutils_string_array_fini(&namespaces), RCUTILS_RET_OK);
    return found;
  };
  EXPECT_TRUE(node_listed("observer", "/"));  // its own context's node, at once

  {
    // The inner block ends the node and its endpoints while the observer lives on, so their
    // removal can be observed after it.
    Node lister(&here.context, "lister", "/g");
    Publisher chatter(lister, string_ts(), "/graph/chatter");
    Subscription heard(lister, unbounded_ts(), "/graph/heard");
    Service svc(lister, no_fields_ts(), "/graph/svc");

    EXPECT_TRUE(wait_for([&] { return node_listed("lister", "/g"); }));
    rcl_names_and_types_t topics = rcl_get_zero_initialized_names_and_types();
    EXPECT_TRUE(wait_for([&] {
      // The listing call demands a zero-initialised result, and fini restores that state. Without
      // it the second poll would fail with INVALID_ARGUMENT; on the first it does nothing.
      EXPECT_EQ(rcl_names_and_types_fini(&topics), RCL_RET_OK);
      return rcl_get_topic_names_and_types(&observer.node, &allocator, false, &topics) ==
                 RCL_RET_OK &&
             has(topics, "/graph/chatter", "std_msgs/msg/String") &&
             has(topics, "/graph/heard", "kavro_test_msgs/msg/UnboundedSequences");
    }));
    // With demangling, the topics behind a service and the discovery topic itself must stay
    // hidden. They are internal to DDS, and the service has a listing of its own below.
    EXPECT_FALSE(any_name_starts_with(topics, "rq"));
    EXPECT_FALSE(any_name_starts_with(topics, "/graph/svc"));
    EXPECT_FALSE(any_name_starts_with(topics, "ros_discovery_info"));
    EXPECT_EQ(rcl_names_and_types_fini(&topics), RCL_RET_OK);

    // The argument true switches demangling off. The names then appear as in DDS, with the rt, rq
    // and rr prefixes and the type names in their DDS form.
    ASSERT_EQ(rcl_get_topic_names_and_types(&observer.node, &allocator, true, &topics), RCL_RET_OK);
    EXPECT_TRUE(has(topics, "rt/graph/chatter", "std_msgs::msg::dds_::String_"));
    EXPECT_TRUE(
        has(topics, "rq/graph/svcRequest", "kavro_test_msgs::srv::dds_::NoFields_Request_"));
    EXPECT_TRUE(has(topics, "rr/graph/svcReply", "kavro_test_msgs::srv::dds_::NoFields_Response_"));
    EXPECT_EQ(rcl_get_topic_names_and_types(&observer.node, &allocator, true, &topics),
              RCL_RET_INVALID_ARGUMENT);  // not zero-initialized
    rcl_reset_error();
    EXPECT_EQ(rcl_names_and_types_fini(&topics), RCL_RET_OK);

    rcl_names_and_types_t services = rcl_get_zero_initialized_names_and_types();
    ASSERT_EQ(rcl_get_service_names_and_types(&observer.node, &allocator, &services), RCL_RET_OK);
    EXPECT_TRUE(has(services, "/graph/svc", "kavro_test_msgs/srv/NoFields"));
    EXPECT_FALSE(any_name_starts_with(services, "/graph/chatter"));
    EXPECT_EQ(rcl_names_and_types_fini(&services), RCL_RET_OK);

    // Preset to 99 so that the expected counts, above all the 0 further down, must have been
    // written by the call.
    size_t count = 99;
    EXPECT_EQ(rcl_count_publishers(&observer.node, "/graph/chatter", &count), RCL_RET_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rcl_count_subscribers(&observer.node, "/graph/chatter", &count), RCL_RET_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(rcl_count_subscribers(&observer.node, "/graph/heard", &count), RCL_RET_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rcl_count_publishers(&observer.node, "graph chatter", &count),
              RCL_RET_TOPIC_NAME_INVALID);
    rcl_reset_error();
  }
  // The node's removal is announced too.
  EXPECT_TRUE(wait_for([&] { return !node_listed("lister", "/g"); }));
}

// --- the ros_discovery_info announcement, byte by byte ---

// Little-endian XCDR1 with alignment from the body start, written out independently of the
// layer so that a layout fault cannot hide behind a matching reader.
struct Expected {
  // Starts with the 4-byte encapsulation header, little-endian CDR, which the offsets used for
  // alignment do not include.
  std::vector<uint8_t> b{0x00, 0x01, 0x00, 0x00};
  void pad(size_t n) {
    while ((b.size() - 4) % n) b.push_back(0);
  }
  // A number is aligned to 4 and written with its lowest byte first; the padding goes in front of
  // it, not after the item before.
  void u32(uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  // Writes the 24-byte form: the 16 bytes of the GUID and 8 zero bytes. A byte array needs no
  // alignment, so there is no padding before it.
  void gid(const dds_guid_t& g) {
    b.insert(b.end(), g.v, g.v + 16);
    b.insert(b.end(), 8, 0);
  }
};

// The DDS GUID of the one endpoint on `topic` seen by `builtin_reader`.
bool endpoint_guid(dds_entity_t builtin_reader, const std::string& topic, dds_guid_t* guid,
                   dds_guid_t* participant) {
  void* samples[64] = {nullptr};
  dds_sample_info_t infos[64];
  // Reading leaves the samples in the reader, so the function can be polled, and the same reader
  // can be asked about other topics.
  const int n = dds_read(builtin_reader, samples, infos, 64, 64);
  bool found = false;
  for (int i = 0; i < n; ++i) {
    const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
    if (infos[i].valid_data && e->topic_name && topic == e->topic_name) {
      *guid = e->key;
      *participant = e->participant_key;
      found = true;
    }
  }
  // The pointers in `samples` are on loan from Cyclone. The keys were copied out above, so nothing
  // refers to the samples after this.
  if (n > 0) dds_return_loan(builtin_reader, samples, n);
  return found;
}

TEST(RclDiscovery, AnnouncementCarriesTheNodeAndEndpointGuids) {
  Context ctx;
  size_t domain = 0;
  ASSERT_EQ(rcl_context_get_domain_id(&ctx.context, &domain), RCL_RET_OK);
  const dds_entity_t participant =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  ASSERT_GT(participant, 0);
  const ddsi_sertype* sertype = nullptr;
  const dds_entity_t topic =
      kavro_rcl::create_raw_topic(participant, "ros_discovery_info",
                                  "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_", &sertype);
  ASSERT_GT(topic, 0);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  // Keeps the announcements that arrive between two polls instead of the newest alone. The loop
  // below takes them all and uses the last.
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  const dds_entity_t reader = dds_create_reader(participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  ASSERT_GT(reader, 0);
  const dds_entity_t pubs =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  const dds_entity_t subs =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);

  {
    Node node(&ctx.context, "announcer", "/d");
    Publisher out(node, string_ts(), "out");
    Subscription in(node, string_ts(), "in");
    dds_guid_t writer{}, reader_guid{}, owner{}, owner2{};
    // Both endpoints must have been discovered before their GUIDs can be written into the expected
    // bytes; a poll that finds one of them is repeated.
    ASSERT_TRUE(wait_for([&] {
      return endpoint_guid(pubs, "rt/d/out", &writer, &owner) &&
             endpoint_guid(subs, "rt/d/in", &reader_guid, &owner2);
    }));
    // Both endpoints must belong to one participant, as the announcement names a single one for
    // the node and its endpoints.
    EXPECT_EQ(std::memcmp(owner.v, owner2.v, 16), 0);
    // The order is participant, number of nodes, then for the node its namespace, name, readers
    // and writers. "/d" takes 4 + 3 bytes and 1 of padding, "announcer" 4 + 10 and 2 of padding;
    // with the header the total is 112 bytes.
    Expected expected;
    expected.gid(owner);
    expected.u32(1);
    expected.str("/d");
    expected.str("announcer");
    expected.u32(1);
    expected.gid(reader_guid);
    expected.u32(1);
    expected.gid(writer);

    // Every entity change is announced with the whole state; the last one must match.
    std::vector<uint8_t> last;
    EXPECT_TRUE(wait_for([&] {
      ddsi_serdata* sd = nullptr;
      dds_sample_info_t info;
      while (dds_takecdr(reader, &sd, 1, &info, DDS_ANY_STATE) == 1) {
        if (info.valid_data) last = reinterpret_cast<kavro_rcl::RawSerdata*>(sd)->bytes;
        ddsi_serdata_unref(sd);
      }
      // Compares the beginning and leaves room for padding at the end. The size is tested first,
      // because std::equal would otherwise read past the end of a shorter announcement.
      return last.size() >= expected.b.size() &&
             std::equal(expected.b.begin(), expected.b.end(), last.begin());
    })) << "last announcement has "
        << last.size() << " bytes, expected " << expected.b.size();
    // If the announcement were shorter than expected, the unsigned difference would wrap to a huge
    // number, so that case fails here too.
    EXPECT_LT(last.size() - expected.b.size(), 4u);  // only padding to 4 may follow
    EXPECT_EQ(last.size() % 4, 0u);
  }
  EXPECT_EQ(dds_delete(participant), DDS_RETCODE_OK);
}

// USER_DATA of the endpoint on `topic` (from a built-in endpoint reader), "" when absent.
std::string endpoint_user_data(dds_entity_t builtin_reader, const std::string& topic) {
  // Works on read samples that stay in the reader, like endpoint_guid. An endpoint that is absent
  // and one without USER_DATA both give "", so callers poll until the text is not empty.
  void* samples[64] = {nullptr};
  dds_sample_info_t infos[64];
  const int n = dds_read(builtin_reader, samples, infos, 64, 64);
  std::string text;
  for (int i = 0; i < n; ++i) {
    const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
    void* data = nullptr;
    size_t size = 0;
    if (infos[i].valid_data && e->topic_name && topic == e->topic_name &&
        dds_qget_userdata(e->qos, &data, &size) && data) {
      text.assign(static_cast<const char*>(data), size);
      // The data is an allocated copy that belongs to the caller and is freed once the string has
      // it.
      dds_free(data);
    }
  }
  if (n > 0) dds_return_loan(builtin_reader, samples, n);
  return text;
}

TEST(RclDiscovery, UserDataCarriesEnclaveAndClientAndServiceIds) {
  Context ctx;
  size_t domain = 0;
  ASSERT_EQ(rcl_context_get_domain_id(&ctx.context, &domain), RCL_RET_OK);
  const dds_entity_t participant =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  ASSERT_GT(participant, 0);
  const dds_entity_t pubs =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  const dds_entity_t subs =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  const dds_entity_t parts =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  {
    Node node(&ctx.context, "ids");
    Service service(node, no_fields_ts(), "svc");
    Client client(node, no_fields_ts(), "svc");
    std::string request_writer, request_reader, reply_writer, reply_reader;
    // The four endpoints are discovered one by one, so all of them must have shown their USER_DATA
    // before they are compared.
    ASSERT_TRUE(wait_for([&] {
      request_writer = endpoint_user_data(pubs, "rq/svcRequest");
      request_reader = endpoint_user_data(subs, "rq/svcRequest");
      reply_writer = endpoint_user_data(pubs, "rr/svcReply");
      reply_reader = endpoint_user_data(subs, "rr/svcReply");
      return !request_writer.empty() && !request_reader.empty() && !reply_writer.empty() &&
             !reply_reader.empty();
    }));
    // A client's two halves share one id, and so do a service's.
    EXPECT_EQ(request_writer.rfind("clientid=", 0), 0u) << request_writer;
    EXPECT_EQ(request_writer.back(), ';');
    EXPECT_EQ(reply_reader, request_writer);
    EXPECT_EQ(request_reader.rfind("serviceid=", 0), 0u) << request_reader;
    EXPECT_EQ(reply_writer, request_reader);
    // The prefixes "clientid=" and "serviceid=" are 9 and 10 characters long. They are cut off so
    // that the ids themselves are compared; otherwise the prefixes alone would make the texts
    // differ.
    EXPECT_NE(request_writer.substr(9), request_reader.substr(10));

    // The participant other than the raw one announces its enclave.
    std::vector<std::string> enclaves;
    ASSERT_TRUE(wait_for([&] {
      // Emptied on each poll, because dds_read returns the same participants again and they would
      // pile up in the list.
      enclaves.clear();
      void* samples[16] = {nullptr};
      dds_sample_info_t infos[16];
      const int n = dds_read(parts, samples, infos, 16, 16);
      for (int i = 0; i < n; ++i) {
        const auto* p = static_cast<const dds_builtintopic_participant_t*>(samples[i]);
        void* data = nullptr;
        size_t size = 0;
        // The raw participant was made without USER_DATA, so it is skipped here. That leaves the
        // context's participant as the one entry the check below expects.
        if (infos[i].valid_data && dds_qget_userdata(p->qos, &data, &size) && data) {
          enclaves.emplace_back(static_cast<const char*>(data), size);
          dds_free(data);
        }
      }
      if (n > 0) dds_return_loan(parts, samples, n);
      return !enclaves.empty();
    }));
    EXPECT_EQ(enclaves, std::vector<std::string>{"enclave=/;"});
  }
  EXPECT_EQ(dds_delete(participant), DDS_RETCODE_OK);
}

// --- malformed samples from a raw DDS writer ---

std::vector<uint8_t> header_le() { return {0x00, 0x01, 0x00, 0x00}; }

// UnboundedSequences: twelve sequence counts. `counts` gives the body after the header.
std::vector<uint8_t> sample(std::vector<uint8_t> head, const std::vector<uint32_t>& words) {
  // Appends each number with its lowest byte first. `head` is taken by value, so the caller's
  // header is extended as a copy.
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return head;
}

TEST(RclMalformed, TakeFailsCleanlyAndTheNextSampleIsRead) {
  Context ctx;
  Node node(&ctx.context, "victim");
  Subscription sub(node, unbounded_ts(), "malformed");
  size_t domain = 0;
  ASSERT_EQ(rcl_context_get_domain_id(&ctx.context, &domain), RCL_RET_OK);
  const dds_entity_t participant =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  ASSERT_GT(participant, 0);
  const ddsi_sertype* sertype = nullptr;
  const dds_entity_t topic = kavro_rcl::create_raw_topic(
      participant, "rt/malformed", "kavro_test_msgs::msg::dds_::UnboundedSequences_", &sertype);
  ASSERT_GT(topic, 0);
  dds_qos_t* qos = dds_create_qos();
  // Reliable delivery and a history that keeps everything, so that none of the samples written by
  // hand is lost or replaced before the subscription gets it.
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  const dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  ASSERT_GT(writer, 0);
  // Waits until the subscription sees the raw writer, seen here from the rcl side. A sample
  // written before that would not arrive.
  ASSERT_TRUE(wait_for([&] {
    size_t n = 0;
    return rcl_subscription_get_publisher_count(&sub.sub, &n) == RCL_RET_OK && n == 1;
  }));
  auto write = [&](const std::vector<uint8_t>& bytes) {
    // Each sample gets a raw serdata of its own, whose bytes go out as they are. The write takes
    // over the reference, so it is not released here.
    kavro_rcl::RawSerdata* d = kavro_rcl::raw_serdata_new(sertype);
    d->bytes = bytes;
    ASSERT_EQ(dds_writecdr(writer, &d->c), DDS_RETCODE_OK);
  };
  // Twelve zero counts make a valid message. The cases below start from it and change one thing,
  // so a failure can be put down to that change.
  std::vector<uint32_t> empty(12, 0);  // every sequence empty
  std::vector<uint32_t> huge_first = empty;
  // Claims over four billion elements while 44 bytes, the other eleven counts, follow. The take
  // has to fail without trusting the number.
  huge_first[0] = 0xFFFFFFF0u;  // bool count
  std::vector<uint32_t> huge_uint8 = empty;
  huge_uint8[4] = 0x7FFFFFFFu;
  std::vector<uint32_t> huge_strings = empty;
  // The last count, that of the strings. Nothing follows it, so not even the first string has a
  // length to read.
  huge_strings[11] = 0x40000000u;
  std::vector<uint32_t> string_past_end = empty;
  string_past_end[11] = 1;
  string_past_end.push_back(1000);  // length, then only 4 bytes
  string_past_end.push_back(0x61626364);
  std::vector<uint32_t> string_no_nul = empty;
  string_no_nul[11] = 1;
  string_no_nul.push_back(4);
  string_no_nul.push_back(0x64636261);  // "abcd", no terminator
  std::vector<uint32_t> truncated = empty;
  truncated[2] = 2;  // two float64 values announced, none present
  // Cuts the body right after the third count, which leaves 12 bytes: the announced values and the
  // nine remaining counts are missing.
  truncated.resize(3);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The first two are too short to hold a message: one does not even have a whole header, the
  // other has no body. The next two have a complete body of empty sequences, so it is the
  // encapsulation kind alone that must be refused.
  const Case cases[] = {
      {"two bytes", {0x00, 0x01}},
      {"header only", header_le()},
      {"unknown encapsulation", sample({0x00, 0x12, 0x00, 0x00}, empty)},
      {"parameter-list encapsulation", sample({0x00, 0x03, 0x00, 0x00}, empty)},
      {"huge bool count", sample(header_le(), huge_first)},
      {"huge uint8 count", sample(header_le(), huge_uint8)},
      {"huge string count", sample(header_le(), huge_strings)},
      {"string length past the end", sample(header_le(), string_past_end)},
      {"string without its NUL", sample(header_le(), string_no_nul)},
      {"truncated float64 values", sample(header_le(), truncated)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.bytes);
    // A broken sample still makes the subscription ready. The take below must remove it as well as
    // report it, or the next case would meet the same sample again.
    ASSERT_TRUE(wait_readable(&ctx.context, &sub.sub));
    Message msg(members_of(unbounded_ts()));
    // The code is ERROR and not TAKE_FAILED, which stands for "no message there"; a caller can
    // thus tell damaged data from an empty queue.
    EXPECT_EQ(rcl_take(&sub.sub, msg.get(), nullptr, nullptr), RCL_RET_ERROR);
    rcl_reset_error();
  }
  // Big-endian and padded input is fine: int32 values = {0x01020304}, then 3 pad bytes.
  std::vector<uint8_t> be = {0x00, 0x00, 0x00, 0x00};
  // Seven empty sequences come first, which makes int32 the eighth. Its count of 1 and its value
  // follow, then the four counts that are left, twelve in all.
  for (int i = 0; i < 7; ++i) be.insert(be.end(), {0, 0, 0, 0});
  be.insert(be.end(), {0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04});
  for (int i = 0; i < 4; ++i) be.insert(be.end(), {0, 0, 0, 0});
  be.insert(be.end(), {0, 0, 0});
  write(be);
  ASSERT_TRUE(wait_readable(&ctx.context, &sub.sub));
  Message msg(members_of(unbounded_ts()));
  ASSERT_EQ(rcl_take(&sub.sub, msg.get(), nullptr, nullptr), RCL_RET_OK)
      << rcl_get_error_string().str;
  const auto* m = static_cast<const kavro_test_msgs__msg__UnboundedSequences*>(msg.get());
  ASSERT_EQ(m->int32_values.size, 1u);
  // The bytes 01 02 03 04 give this number when read as big-endian; without the swap on a
  // little-endian machine it would be 0x04030201.
  EXPECT_EQ(m->int32_values.data[0], 0x01020304);
  EXPECT_EQ(m->bool_values.size, 0u);
  EXPECT_EQ(m->string_values.size, 0u);

  // The writer leaving shows up as a sample without data, which is not a message.
  ASSERT_EQ(dds_delete(writer), DDS_RETCODE_OK);
  ASSERT_TRUE(wait_readable(&ctx.context, &sub.sub));
  EXPECT_EQ(rcl_take(&sub.sub, msg.get(), nullptr, nullptr), RCL_RET_SUBSCRIPTION_TAKE_FAILED);
  EXPECT_EQ(dds_delete(participant), DDS_RETCODE_OK);
}

// --- one node used from several threads, as the bridge does ---

TEST(RclThreads, EntityChurnWhilePublishingTakingAndListing) {
  Context ctx;
  Node node(&ctx.context, "busy");
  Subscription sub(node, string_ts(), "busy/data");
  Publisher pub(node, string_ts(), "busy/data");
  ASSERT_TRUE(matched(&pub.pub));
  // Set by the churn thread when it has finished; the other three threads go by it, so the length
  // of the test is that of the churn.
  std::atomic<bool> churn_done{false};
  // Atomic because several threads add to it. The threads count failures and carry on, and the
  // total is checked once all of them have ended.
  std::atomic<int> failures{0};
  std::atomic<int> taken{0};

  std::thread churn([&] {
    for (int i = 0; i < 40; ++i) {
      rcl_publisher_t p = rcl_get_zero_initialized_publisher();
      rcl_publisher_options_t o = rcl_publisher_get_default_options();
      // Four topic names are used in turn, so a name comes back soon after its last publisher was
      // finalised, while discovery may still be busy with the removal.
      const std::string topic = "busy/churn" + std::to_string(i % 4);
      if (rcl_publisher_init(&p, &node.node, string_ts(), topic.c_str(), &o) != RCL_RET_OK) {
        ++failures;
      }
      // Also correct after a failed init: the handle is still zero-initialised then, and
      // finalising it succeeds.
      if (rcl_publisher_fini(&p, &node.node) != RCL_RET_OK) ++failures;
    }
    churn_done = true;
  });
  std::thread publisher([&] {
    Message msg(members_of(string_ts()));
    while (!churn_done) {
      if (rcl_publish(&pub.pub, msg.get(), nullptr) != RCL_RET_OK) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread lister([&] {
    while (!churn_done) {
      rcutils_string_array_t names = rcutils_get_zero_initialized_string_array();
      rcutils_string_array_t namespaces = rcutils_get_zero_initialized_string_array();
      if (rcl_get_node_names(&node.node, rcl_get_default_allocator(), &names, &namespaces) !=
          RCL_RET_OK) {
        ++failures;
      }
      // Finalised after a failed listing too, so the arrays are released on both paths.
      if (rcutils_string_array_fini(&names) != RCUTILS_RET_OK) ++failures;
      if (rcutils_string_array_fini(&namespaces) != RCUTILS_RET_OK) ++failures;
    }
  });
  std::thread taker([&] {
    // The wait set belongs to this thread alone. rcl wait sets are not made for use from several
    // threads at once, unlike the node and the endpoints this test shares.
    WaitSet ws(&ctx.context, 1, 0, 0);
    Message msg(members_of(string_ts()));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Goes on after the churn has ended until at least one sample has been taken, as the check at
    // the end demands one. The 20-second limit keeps the test from hanging if none arrives.
    while ((!churn_done || taken == 0) && std::chrono::steady_clock::now() < give_up) {
      if (rcl_wait_set_clear(&ws.ws) != RCL_RET_OK ||
          rcl_wait_set_add_subscription(&ws.ws, &sub.sub, nullptr) != RCL_RET_OK) {
        ++failures;
        return;
      }
      // A short timeout, so the loop condition is looked at again about every 100 ms even when no
      // sample comes.
      const rcl_ret_t ret = rcl_wait(&ws.ws, RCL_MS_TO_NS(100));
      // Being ready and then getting no message is not counted as a failure, and neither is a
      // timeout; other codes from the wait are.
      if (ret == RCL_RET_OK && rcl_take(&sub.sub, msg.get(), nullptr, nullptr) == RCL_RET_OK) {
        ++taken;
      } else if (ret != RCL_RET_TIMEOUT && ret != RCL_RET_OK) {
        ++failures;
      }
    }
  });
  // The churn thread is the one that ends by itself and sets the flag, so the others can be joined
  // after it. The counters are read when no thread is left to change them.
  churn.join();
  publisher.join();
  lister.join();
  taker.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(taken, 0);
}

}  // namespace
