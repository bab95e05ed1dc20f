// Endpoint details by topic (rcl_get_publishers_info_by_topic and
// rcl_get_subscriptions_info_by_topic): argument checks as rcl makes them, and what discovery
// shows of local and remote endpoints: node, type, gid and every QoS policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal.hpp"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_test_support.hpp"
#include "rmw/qos_profiles.h"
#include "std_msgs/msg/string.h"

using kavro_rcl_test::wait_for;

namespace {

// Both endpoint wrappers below pass this handle to rcl, so every endpoint created in these tests
// reports its type as "std_msgs/msg/String".
const rosidl_message_type_support_t* string_ts() {
  return ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
}

// Owns an initialised rcl context for one scope. Nodes and endpoints hold pointers into it, so a
// Context has to be declared before them: locals are destroyed in reverse order, which finalises
// endpoints first, then nodes, then the context.
struct Context {
  rcl_context_t context = rcl_get_zero_initialized_context();
  Context() {
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a constructor. A failed
    // step is recorded and the constructor carries on, so the failure also tends to show up in
    // later calls.
    EXPECT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
    EXPECT_EQ(rcl_init(0, nullptr, &options, &context), RCL_RET_OK) << rcl_get_error_string().str;
    EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
  }
  ~Context() {
    // Shutdown has to come first: rcl refuses to finalise a context that is still valid.
    EXPECT_EQ(rcl_shutdown(&context), RCL_RET_OK);
    EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);
  }
};

// Owns a node in a context that must outlive it. Endpoints created on the node keep its address,
// so they must be destroyed earlier, which declaring them after it ensures.
struct Node {
  rcl_node_t node = rcl_get_zero_initialized_node();
  Node(rcl_context_t* context, const char* name, const char* ns) {
    rcl_node_options_t options = rcl_node_get_default_options();
    EXPECT_EQ(rcl_node_init(&node, name, ns, context, &options), RCL_RET_OK)
        << rcl_get_error_string().str;
  }
  ~Node() { EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK); }
};

// Starts from the default profile and overrides four policies. Deadline, lifespan and liveliness
// therefore keep their unspecified defaults, which matters later when the reported values are
// checked.
rmw_qos_profile_t profile(rmw_qos_reliability_policy_t reliability,
                          rmw_qos_durability_policy_t durability, rmw_qos_history_policy_t history,
                          size_t depth) {
  rmw_qos_profile_t qos = rmw_qos_profile_default;
  qos.reliability = reliability;
  qos.durability = durability;
  qos.history = history;
  qos.depth = depth;
  return qos;
}

struct Publisher {
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  // Not owned. It is kept because rcl_publisher_fini needs the node the publisher was created
  // with, so that node must still be initialised when the destructor runs.
  rcl_node_t* node;
  Publisher(rcl_node_t* n, const char* topic, const rmw_qos_profile_t& qos) : node(n) {
    rcl_publisher_options_t options = rcl_publisher_get_default_options();
    options.qos = qos;
    EXPECT_EQ(rcl_publisher_init(&pub, node, string_ts(), topic, &options), RCL_RET_OK)
        << rcl_get_error_string().str;
  }
  ~Publisher() { EXPECT_EQ(rcl_publisher_fini(&pub, node), RCL_RET_OK); }
};

// Counterpart of Publisher, with the same rule: the node is borrowed and has to outlive this
// object.
struct Subscription {
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_node_t* node;
  Subscription(rcl_node_t* n, const char* topic, const rmw_qos_profile_t& qos) : node(n) {
    rcl_subscription_options_t options = rcl_subscription_get_default_options();
    options.qos = qos;
    EXPECT_EQ(rcl_subscription_init(&sub, node, string_ts(), topic, &options), RCL_RET_OK)
        << rcl_get_error_string().str;
  }
  ~Subscription() { EXPECT_EQ(rcl_subscription_fini(&sub, node), RCL_RET_OK); }
};

// One query's result, copied out of the rcl array (which is released at once).
struct Seen {
  // Copies held as std::string, because the character arrays they come from are released together
  // with the rcl array.
  std::string node_name, node_namespace, type;
  rmw_endpoint_type_t endpoint_type;
  // Holds the first 16 bytes of the endpoint gid, the same length by_gid compares.
  std::vector<uint8_t> gid;
  rmw_qos_profile_t qos;
};

using Query = rcl_ret_t (*)(const rcl_node_t*, rcutils_allocator_t*, const char*, bool,
                            rcl_topic_endpoint_info_array_t*);

// Runs either of the two endpoint queries, chosen by the function pointer, and returns its entries
// by value. A failing call records a test failure and gives an empty list. Since it uses EXPECT, a
// single failed call fails the test even inside a wait_for poll that later succeeds.
std::vector<Seen> query(Query fn, const rcl_node_t* node, const char* topic,
                        bool no_mangle = false) {
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  rcl_topic_endpoint_info_array_t array = rcl_get_zero_initialized_topic_endpoint_info_array();
  std::vector<Seen> seen;
  const rcl_ret_t ret = fn(node, &allocator, topic, no_mangle, &array);
  EXPECT_EQ(ret, RCL_RET_OK) << rcl_get_error_string().str;
  // Without this return, the loop and the fini below would work on an array from a failed query.
  if (ret != RCL_RET_OK) return seen;
  for (size_t i = 0; i < array.size; ++i) {
    const rmw_topic_endpoint_info_t& info = array.info_array[i];
    seen.push_back(Seen{info.node_name, info.node_namespace, info.topic_type, info.endpoint_type,
                        std::vector<uint8_t>(info.endpoint_gid, info.endpoint_gid + 16),
                        info.qos_profile});
  }
  // Finalised with the allocator that filled the array. The two checks after it require fini to
  // reset the array to its zero state, so that it could be passed to another query.
  EXPECT_EQ(rcl_topic_endpoint_info_array_fini(&array, &allocator), RMW_RET_OK);
  EXPECT_EQ(array.size, 0u);
  EXPECT_EQ(array.info_array, nullptr);
  return seen;
}

// The entry with the given gid, or null.
const Seen* by_gid(const std::vector<Seen>& seen, const kavro_rcl::Gid& gid) {
  for (const Seen& s : seen) {
    // The returned pointer refers to an element of the caller's vector. It dangles once that
    // vector is reassigned or destroyed, so callers look entries up after polling has finished.
    if (std::memcmp(s.gid.data(), gid.data(), 16) == 0) return &s;
  }
  return nullptr;
}

// Both parts must match, because the infinite duration has a nanosecond part as well as seconds.
bool infinite(const rmw_time_t& t) {
  const rmw_time_t inf = RMW_DURATION_INFINITE;
  return t.sec == inf.sec && t.nsec == inf.nsec;
}

TEST(RclGraphInfo, ArgumentsAreCheckedAsRclChecksThem) {
  Context ctx;
  Node node(&ctx.context, "checker", "/");
  rcl_node_t invalid = rcl_get_zero_initialized_node();
  rcutils_allocator_t allocator = rcutils_get_default_allocator();
  // Its function pointers are null, so it stands for an allocator that is present but unusable, as
  // distinct from a null allocator pointer.
  rcutils_allocator_t no_allocator = rcutils_get_zero_initialized_allocator();
  rcl_topic_endpoint_info_array_t not_zero = rcl_get_zero_initialized_topic_endpoint_info_array();
  // A non-zero size alone makes the array count as already used. Its info_array stays null, so the
  // null check after each call holds for this case too.
  not_zero.size = 1;
  struct Case {
    const char* what;
    const rcl_node_t* node;
    rcutils_allocator_t* allocator;
    const char* topic;
    // False passes a null output pointer instead of the local array.
    bool out;
    // False starts from not_zero instead of a zero-initialised array.
    bool zero;
    rcl_ret_t expected;
  };
  const Case cases[] = {
      {"null node", nullptr, &allocator, "/t", true, true, RCL_RET_NODE_INVALID},
      {"uninitialised node", &invalid, &allocator, "/t", true, true, RCL_RET_NODE_INVALID},
      {"null allocator", &node.node, nullptr, "/t", true, true, RCL_RET_INVALID_ARGUMENT},
      {"invalid allocator", &node.node, &no_allocator, "/t", true, true, RCL_RET_INVALID_ARGUMENT},
      {"null topic", &node.node, &allocator, nullptr, true, true, RCL_RET_INVALID_ARGUMENT},
      {"null array", &node.node, &allocator, "/t", false, true, RCL_RET_INVALID_ARGUMENT},
      {"array not zero-initialised", &node.node, &allocator, "/t", true, false, RCL_RET_ERROR},
      // rcl does not validate the name: nothing has it, so nothing is found.
      {"invalid name", &node.node, &allocator, "no such//topic", true, true, RCL_RET_OK},
  };
  for (Query fn :
       {Query{rcl_get_publishers_info_by_topic}, Query{rcl_get_subscriptions_info_by_topic}}) {
    for (const Case& c : cases) {
      // Each call gets its own copy, so whatever one case writes cannot influence the next.
      rcl_topic_endpoint_info_array_t array =
          c.zero ? rcl_get_zero_initialized_topic_endpoint_info_array() : not_zero;
      EXPECT_EQ(fn(c.node, c.allocator, c.topic, false, c.out ? &array : nullptr), c.expected)
          << c.what;
      // A refused call must leave no allocation behind, and a successful query that finds nothing
      // must not allocate an array either.
      EXPECT_EQ(array.info_array, nullptr) << c.what;
      if (c.expected != RCL_RET_OK) {
        EXPECT_TRUE(rcl_error_is_set()) << c.what;
      } else {
        // Size is checked on success alone, since the case that starts from not_zero goes in with
        // size 1 and is expected to fail.
        EXPECT_EQ(array.size, 0u) << c.what;
      }
      // Clears the error state so that a message left by one case cannot satisfy the
      // rcl_error_is_set check of the next.
      rcl_reset_error();
    }
  }
}

// Local endpoints of several QoS on one topic, and the same topic from a second context (a
// peer participant whose nodes are known only from its announcements).
TEST(RclGraphInfo, EveryEndpointWithItsNodeTypeGidAndQos) {
  Context ctx;
  Node node(&ctx.context, "info_node", "/space");
  rmw_qos_profile_t latched =
      profile(RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
              RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1);
  // The sensor profile supplies best effort, volatile and depth 5. The fields set below get
  // differing values (2 s 500 ns, 7 s, 3 s), so a mix-up between deadline, lifespan and lease
  // would show in the checks.
  rmw_qos_profile_t sensor = rmw_qos_profile_sensor_data;
  sensor.deadline = rmw_time_t{2, 500};
  sensor.lifespan = rmw_time_t{7, 0};
  sensor.liveliness = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC;
  sensor.liveliness_lease_duration = rmw_time_t{3, 0};
  const rmw_qos_profile_t keep_all =
      profile(RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE,
              RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0);
  Publisher pub_latched(&node.node, "/graph_info", latched);
  Publisher pub_sensor(&node.node, "/graph_info", sensor);
  Subscription sub_keep_all(&node.node, "/graph_info", keep_all);
  // Same node and QoS on a topic whose name begins with the first one, so matching by prefix would
  // give three publishers for "/graph_info" instead of two.
  Publisher elsewhere(&node.node, "/graph_info_other", latched);

  Context peer_ctx;
  Node peer(&peer_ctx.context, "peer_node", "/");
  Subscription peer_sub(&peer.node, "/graph_info", rmw_qos_profile_sensor_data);

  std::vector<Seen> pubs, subs;
  // Discovery is asynchronous, and an endpoint can be known before the announcement that ties it
  // to a node. The poll therefore waits for the peer's node name as well as the counts. The
  // vectors are captured by reference, so the checks below use the results of the last poll.
  ASSERT_TRUE(wait_for([&] {
    pubs = query(rcl_get_publishers_info_by_topic, &node.node, "/graph_info");
    subs = query(rcl_get_subscriptions_info_by_topic, &node.node, "/graph_info");
    // Two publishers are latched and sensor; two subscriptions are the local keep-all one and the
    // peer's. The null test has to precede the node_name access.
    return pubs.size() == 2 && subs.size() == 2 &&
           by_gid(subs, peer_sub.sub.impl->dds.gid) != nullptr &&
           by_gid(subs, peer_sub.sub.impl->dds.gid)->node_name == "peer_node";
  })) << pubs.size()
      << " publishers, " << subs.size() << " subscriptions";

  const Seen* l = by_gid(pubs, pub_latched.pub.impl->dds.gid);
  const Seen* s = by_gid(pubs, pub_sensor.pub.impl->dds.gid);
  const Seen* k = by_gid(subs, sub_keep_all.sub.impl->dds.gid);
  const Seen* p = by_gid(subs, peer_sub.sub.impl->dds.gid);
  // Fatal, because the checks that follow dereference all four pointers.
  ASSERT_TRUE(l && s && k && p);
  // The peer's entry is left out here, as it belongs to another node and namespace.
  for (const Seen* e : {l, s, k}) {
    EXPECT_EQ(e->node_name, "info_node");
    EXPECT_EQ(e->node_namespace, "/space");
    EXPECT_EQ(e->type, "std_msgs/msg/String");
  }
  EXPECT_EQ(p->node_namespace, "/");
  EXPECT_EQ(p->type, "std_msgs/msg/String");
  EXPECT_EQ(l->endpoint_type, RMW_ENDPOINT_PUBLISHER);
  EXPECT_EQ(p->endpoint_type, RMW_ENDPOINT_SUBSCRIPTION);

  EXPECT_EQ(l->qos.reliability, RMW_QOS_POLICY_RELIABILITY_RELIABLE);
  EXPECT_EQ(l->qos.durability, RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL);
  EXPECT_EQ(l->qos.history, RMW_QOS_POLICY_HISTORY_KEEP_LAST);
  EXPECT_EQ(l->qos.depth, 1u);
  // The latched profile left the durations and liveliness unspecified. They are reported as the
  // values in effect, infinite and automatic, not as the zero defaults that were passed in.
  EXPECT_TRUE(infinite(l->qos.deadline));
  EXPECT_TRUE(infinite(l->qos.lifespan));
  EXPECT_EQ(l->qos.liveliness, RMW_QOS_POLICY_LIVELINESS_AUTOMATIC);
  EXPECT_TRUE(infinite(l->qos.liveliness_lease_duration));

  EXPECT_EQ(s->qos.reliability, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);
  EXPECT_EQ(s->qos.durability, RMW_QOS_POLICY_DURABILITY_VOLATILE);
  EXPECT_EQ(s->qos.depth, 5u);
  EXPECT_EQ(s->qos.deadline.sec, 2u);
  EXPECT_EQ(s->qos.deadline.nsec, 500u);
  EXPECT_EQ(s->qos.lifespan.sec, 7u);
  EXPECT_EQ(s->qos.liveliness, RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC);
  EXPECT_EQ(s->qos.liveliness_lease_duration.sec, 3u);

  EXPECT_EQ(k->qos.history, RMW_QOS_POLICY_HISTORY_KEEP_ALL);
  EXPECT_EQ(k->qos.reliability, RMW_QOS_POLICY_RELIABILITY_RELIABLE);
  // These values come from the sensor profile given to the peer's subscription, and show that QoS
  // set in another context reaches this one, depth included.
  EXPECT_EQ(p->qos.reliability, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT);
  EXPECT_EQ(p->qos.depth, 5u);

  // The DDS name gives the same endpoints without mangling; another topic's are not listed.
  EXPECT_EQ(query(rcl_get_publishers_info_by_topic, &node.node, "rt/graph_info", true).size(), 2u);
  // With no_mangle the name is compared as it stands. The ROS topic "/graph_info" is "rt" plus
  // "/graph_info" in DDS, so the unprefixed name matches nothing here while "rt/graph_info" finds
  // both publishers.
  EXPECT_TRUE(query(rcl_get_publishers_info_by_topic, &node.node, "/graph_info", true).empty());
  EXPECT_EQ(query(rcl_get_publishers_info_by_topic, &node.node, "/graph_info_other").size(), 1u);
}

// A DDS writer no node announced is listed with rmw_cyclonedds_cpp's unknown-node names.
TEST(RclGraphInfo, EndpointOfNoNodeHasTheUnknownNames) {
  Context ctx;
  Node node(&ctx.context, "watcher", "/");
  Publisher pub(&node.node, "/graph_info_plain", rmw_qos_profile_default);
  Context plain_ctx;
  Node plain(&plain_ctx.context, "plain", "/");
  Publisher plain_pub(&plain.node, "/graph_info_plain", rmw_qos_profile_default);
  // Its node leaves, the writer stays: no announcement lists it any more.
  plain_ctx.context.impl->state->remove_endpoint(&plain.node.impl->entities,
                                                 plain_pub.pub.impl->dds.gid, false);
  std::vector<Seen> pubs;
  // At first the writer may be missing or still be listed under "plain". The poll ends when both
  // writers are present and the removal has reached the watcher's context.
  ASSERT_TRUE(wait_for([&] {
    pubs = query(rcl_get_publishers_info_by_topic, &node.node, "/graph_info_plain");
    const Seen* e = by_gid(pubs, plain_pub.pub.impl->dds.gid);
    return pubs.size() == 2 && e != nullptr && e->node_name == "_NODE_NAME_UNKNOWN_";
  }));
  // Looked up again because the pointer in the lambda was local to it. It cannot be null here, as
  // the finished poll found this gid in the same vector.
  const Seen* e = by_gid(pubs, plain_pub.pub.impl->dds.gid);
  EXPECT_EQ(e->node_namespace, "_NODE_NAMESPACE_UNKNOWN_");
  // The watcher's own publisher keeps its node name, so losing one association does not affect the
  // other writer on the topic.
  EXPECT_EQ(by_gid(pubs, pub.pub.impl->dds.gid)->node_name, "watcher");
  // The endpoint goes back into the announcement, as its fini expects to remove it.
  plain_ctx.context.impl->state->add_endpoint(&plain.node.impl->entities,
                                              plain_pub.pub.impl->dds.gid, false);
}

// The node names and namespaces the graph shows, sorted.
std::vector<std::string> node_names(const rcl_node_t* node) {
  rcutils_string_array_t names = rcutils_get_zero_initialized_string_array();
  rcutils_string_array_t namespaces = rcutils_get_zero_initialized_string_array();
  std::vector<std::string> out;
  EXPECT_EQ(rcl_get_node_names(node, rcl_get_default_allocator(), &names, &namespaces), RCL_RET_OK)
      << rcl_get_error_string().str;
  for (size_t i = 0; i < names.size; ++i) {
    // Names and namespaces are parallel arrays paired by index. Node "steady" in "/farm" becomes
    // "/farm steady".
    out.push_back(std::string(namespaces.data[i]) + " " + names.data[i]);
  }
  EXPECT_EQ(rcutils_string_array_fini(&names), RCUTILS_RET_OK);
  EXPECT_EQ(rcutils_string_array_fini(&namespaces), RCUTILS_RET_OK);
  // Sorting makes the result independent of discovery order, so it can be compared with a literal
  // list. A space sorts before letters, which puts "/ watcher" ahead of "/farm steady".
  std::sort(out.begin(), out.end());
  return out;
}

size_t count_publishers(const rcl_node_t* node, const char* topic) {
  size_t count = 0;
  EXPECT_EQ(rcl_count_publishers(node, topic, &count), RCL_RET_OK) << rcl_get_error_string().str;
  return count;
}

// Readable form of the counters same_live compares, for the failure message of the churn test.
std::string describe(const kavro_rcl::GraphRecords& r) {
  return std::to_string(r.participants) + " participants, " + std::to_string(r.publications) +
         " publications, " + std::to_string(r.subscriptions) + " subscriptions, " +
         std::to_string(r.reader_samples) + " samples in the built-in readers, " +
         std::to_string(r.remote_participants) + " announcing participants";
}

// What discovery holds of live entities (the record of participants that have just gone,
// kept for some seconds, apart).
bool same_live(const kavro_rcl::GraphRecords& a, const kavro_rcl::GraphRecords& b) {
  return a.participants == b.participants && a.publications == b.publications &&
         a.subscriptions == b.subscriptions && a.reader_samples == b.reader_samples &&
         a.remote_participants == b.remote_participants;
}

// Peers that come and go, and the own nodes of one link after another: once they have gone,
// discovery holds what it held before them (live entities only), and the graph shows the live
// ones as before.
TEST(RclGraphInfo, DiscoveryHoldsLiveEntitiesOnlyThroughPeerChurn) {
  constexpr int kRounds = 20;
  Context ctx;
  Node watcher(&ctx.context, "watcher", "/");
  Context steady_ctx;
  Node steady(&steady_ctx.context, "steady", "/farm");
  Publisher steady_pub(&steady.node, "/churn", rmw_qos_profile_default);
  Subscription steady_sub(&steady.node, "/churn", rmw_qos_profile_default);
  const std::vector<std::string> live = {"/ watcher", "/farm steady"};
  // The baseline is taken after the steady node and its publisher are visible. A snapshot taken
  // earlier would lack them, and the state after the churn could not match it.
  ASSERT_TRUE(wait_for([&] {
    return node_names(&watcher.node) == live && count_publishers(&watcher.node, "/churn") == 1;
  }));
  kavro_rcl::ContextState& state = *ctx.context.impl->state;
  const kavro_rcl::GraphRecords before = state.graph_records();

  // Everything declared in the body is destroyed at the end of each round. The peer takes its
  // whole context with it, while "link" leaves from a context that lives on, so both kinds of
  // departure are exercised.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // This context's nodes of one link, and a peer with a node of its own.
    Node link(&ctx.context, "link", "/");
    Publisher link_pub(&link.node, "/churn", rmw_qos_profile_default);
    Subscription link_sub(&link.node, "/churn", rmw_qos_profile_default);
    Context peer_ctx;
    // A name of its own per round keeps a leftover entry from an earlier peer from satisfying the
    // search below.
    const std::string name = "peer_" + std::to_string(round);
    Node peer(&peer_ctx.context, name.c_str(), "/farm");
    Publisher peer_pub(&peer.node, "/churn", rmw_qos_profile_sensor_data);
    ASSERT_TRUE(wait_for([&] {
      const std::vector<std::string> names = node_names(&watcher.node);
      // Three publishers are steady, link and this round's peer. If the previous peer's were still
      // listed the count would be 4, so the poll also waits for it to go.
      return std::find(names.begin(), names.end(), "/farm " + name) != names.end() &&
             count_publishers(&watcher.node, "/churn") == 3;
    }));
  }

  kavro_rcl::GraphRecords after;
  // Departures are discovered with a delay too, hence the poll. The lambda stores each snapshot in
  // `after`, so the message shows the last one compared.
  EXPECT_TRUE(wait_for([&] { return same_live(after = state.graph_records(), before); }))
      << "before the churn: " << describe(before) << "; after " << kRounds
      << " rounds: " << describe(after);
  // Records of departed participants may linger, so zero is not required. One peer context leaves
  // per round, which bounds them at 20.
  EXPECT_LE(after.gone_participants, static_cast<size_t>(kRounds));
  EXPECT_EQ(node_names(&watcher.node), live);
  EXPECT_EQ(count_publishers(&watcher.node, "/churn"), 1u);
  const std::vector<Seen> pubs = query(rcl_get_publishers_info_by_topic, &watcher.node, "/churn");
  // Fatal, because the next lines index the first element.
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].node_name, "steady");
  EXPECT_EQ(pubs[0].node_namespace, "/farm");
  // The gid confirms that the remaining entry is the original publisher, beyond having the right
  // node name.
  ASSERT_NE(by_gid(pubs, steady_pub.pub.impl->dds.gid), nullptr);
  const std::vector<Seen> subs =
      query(rcl_get_subscriptions_info_by_topic, &watcher.node, "/churn");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_NE(by_gid(subs, steady_sub.sub.impl->dds.gid), nullptr);

  // A peer that comes after the churn is seen as before.
  Context late_ctx;
  Node late(&late_ctx.context, "late", "/farm");
  Publisher late_pub(&late.node, "/churn", rmw_qos_profile_default);
  // Two publishers are now expected, steady and late, and the sorted list places "/farm late"
  // before "/farm steady".
  EXPECT_TRUE(wait_for([&] {
    return node_names(&watcher.node) ==
               std::vector<std::string>{"/ watcher", "/farm late", "/farm steady"} &&
           count_publishers(&watcher.node, "/churn") == 2;
  }));
}

}  // namespace
