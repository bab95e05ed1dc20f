// The QoS rules of the node's endpoints (node/qos.h): the adaptive rule as a table of
// publishers' QoS sets, the profiles by topic and side with their overrides, and the
// mismatches DDS would refuse to match.
#include "node/qos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// DDS matches a publisher to a subscription only when each policy offered is at least as strong as
// the one requested. Reliable is stronger than best effort, and transient local (kLatched here) is
// stronger than volatile. The expected values of the adaptive table and of the mismatch table both
// follow from that order.
constexpr auto kReliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
constexpr auto kBestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
constexpr auto kVolatile = RMW_QOS_POLICY_DURABILITY_VOLATILE;
constexpr auto kLatched = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
constexpr auto kKeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
constexpr auto kKeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL;

// Starts from the rmw default profile, so history stays keep last and the deadline, lifespan and
// liveliness settings stay unspecified; a test that needs one of those changes the returned copy.
// Despite the name, the result also serves as a requested profile and as an expected one.
rmw_qos_profile_t offered(rmw_qos_reliability_policy_t reliability,
                          rmw_qos_durability_policy_t durability, size_t depth = 10) {
  rmw_qos_profile_t p = rmw_qos_profile_default;
  p.reliability = reliability;
  p.durability = durability;
  p.depth = depth;
  return p;
}

// Reliability and durability are decided separately, each by the weakest publisher. One
// best-effort publisher makes the subscription best effort, and one volatile publisher makes it
// volatile. A best-effort volatile publisher beside a reliable latched one therefore gives best
// effort and volatile, although neither publisher is the weaker one by itself in the mixed rows.
TEST(Qos, SubscriptionAdaptsToThePublishersItFinds) {
  // Only the two policies that vary are listed per row; history and depth are the same for all
  // rows and are checked in the loop.
  struct Case {
    const char* what;
    std::vector<rmw_qos_profile_t> publishers;
    rmw_qos_reliability_policy_t reliability;
    rmw_qos_durability_policy_t durability;
  };
  // With no publisher the result must be reliable and volatile, so "all are latched" must not hold
  // for an empty list. In the last row the system default policies are neither best effort nor
  // transient local, and they count as reliable and volatile.
  const Case cases[] = {
      {"no publisher", {}, kReliable, kVolatile},
      {"one default publisher", {offered(kReliable, kVolatile)}, kReliable, kVolatile},
      {"one sensor publisher", {rmw_qos_profile_sensor_data}, kBestEffort, kVolatile},
      {"one latched publisher", {offered(kReliable, kLatched, 1)}, kReliable, kLatched},
      {"latched and best effort", {offered(kBestEffort, kLatched)}, kBestEffort, kLatched},
      {"all latched",
       {offered(kReliable, kLatched), offered(kReliable, kLatched)},
       kReliable,
       kLatched},
      {"one of two latched",
       {offered(kReliable, kLatched), offered(kReliable, kVolatile)},
       kReliable,
       kVolatile},
      {"one of two best effort",
       {offered(kReliable, kVolatile), offered(kBestEffort, kVolatile)},
       kBestEffort,
       kVolatile},
      {"best effort among latched",
       {offered(kReliable, kLatched), offered(kBestEffort, kLatched)},
       kBestEffort,
       kLatched},
      {"best effort and latched apart",
       {offered(kBestEffort, kVolatile), offered(kReliable, kLatched)},
       kBestEffort,
       kVolatile},
      {"system default policies", {rmw_qos_profile_system_default}, kReliable, kVolatile},
  };
  for (const Case& c : cases) {
    const rmw_qos_profile_t chosen = qos::AdaptTo(c.publishers);
    EXPECT_EQ(chosen.reliability, c.reliability) << c.what;
    EXPECT_EQ(chosen.durability, c.durability) << c.what;
    EXPECT_EQ(chosen.history, kKeepLast) << c.what;
    // The depth does not follow the publishers: the latched publisher of depth 1 still gives 10.
    // Depth takes no part in DDS matching, so each side may keep its own.
    EXPECT_EQ(chosen.depth, 10u) << c.what;
    // What it chose receives from every one of them.
    for (const rmw_qos_profile_t& publisher : c.publishers) {
      // The streamed message is evaluated only when the expectation fails, that is when the list
      // has an entry, so front() is never called on an empty vector. The publisher is passed
      // first, as the offering side.
      EXPECT_TRUE(qos::Incompatibilities(publisher, chosen).empty())
          << c.what << ": " << qos::Incompatibilities(publisher, chosen).front();
    }
  }
}

// Three layers are covered: the general default, the fixed profiles of latched topics, and
// overrides from parameters laid over either of them, one policy at a time.
TEST(Qos, ProfilesByTopicSideAndOverride) {
  // In these rows `fixed` is true for the tf_static and action status topics and wherever at least
  // one override was accepted. It stays false when every override was rejected or belonged to
  // another topic or side. `problems` is the number of rejected overrides.
  struct Case {
    const char* what;
    qos::Side side;
    std::string topic;
    std::vector<std::pair<std::string, ParameterValue>> parameters;
    rmw_qos_profile_t expected;
    bool fixed;
    size_t problems;
  };
  // offered() leaves history at keep last, so the one keep-all expectation is prepared here.
  rmw_qos_profile_t keep_all = offered(kReliable, kVolatile);
  keep_all.history = kKeepAll;
  const auto pub = qos::Side::kPublisher;
  const auto sub = qos::Side::kSubscription;
  // Special topics are recognised by whole name segments: "/car1/tf_static" is latched,
  // "/not_tf_static" is not, and "status" counts only below "_action". An override replaces just
  // its own policy, so depth 5 on the tf_static publisher keeps reliable and latched and changes
  // only the depth from 1 to 5. A rejected value leaves its policy at the default without spoiling
  // the others: depth -1 beside a good reliability gives best effort with depth 10, fixed, and one
  // problem.
  const Case cases[] = {
      {"publisher default", pub, "/x", {}, offered(kReliable, kVolatile), false, 0},
      {"subscription default", sub, "/x", {}, offered(kReliable, kVolatile), false, 0},
      {"tf_static publisher", pub, "/tf_static", {}, offered(kReliable, kLatched, 1), true, 0},
      {"tf_static subscription", sub, "/tf_static", {}, offered(kReliable, kLatched, 100), true, 0},
      {"tf_static in a namespace",
       pub,
       "/car1/tf_static",
       {},
       offered(kReliable, kLatched, 1),
       true,
       0},
      {"a name ending like it", pub, "/not_tf_static", {}, offered(kReliable, kVolatile), false, 0},
      {"action status publisher",
       pub,
       "/car1/fib/_action/status",
       {},
       offered(kReliable, kLatched, 1),
       true,
       0},
      {"action status subscription",
       sub,
       "/fib/_action/status",
       {},
       offered(kReliable, kLatched, 1),
       true,
       0},
      {"action feedback",
       pub,
       "/fib/_action/feedback",
       {},
       offered(kReliable, kVolatile),
       false,
       0},
      {"a status topic of no action",
       pub,
       "/fib/status",
       {},
       offered(kReliable, kVolatile),
       false,
       0},
      {"durability override",
       pub,
       "/x",
       {{"qos_overrides./x.publisher.durability", std::string("transient_local")}},
       offered(kReliable, kLatched),
       true,
       0},
      {"every policy",
       sub,
       "/a/b",
       {{"qos_overrides./a/b.subscription.reliability", std::string("best_effort")},
        {"qos_overrides./a/b.subscription.durability", std::string("transient_local")},
        {"qos_overrides./a/b.subscription.history", std::string("keep_last")},
        {"qos_overrides./a/b.subscription.depth", int64_t{3}}},
       offered(kBestEffort, kLatched, 3),
       true,
       0},
      {"keep all",
       pub,
       "/x",
       {{"qos_overrides./x.publisher.history", std::string("keep_all")}},
       keep_all,
       true,
       0},
      {"the other side's override",
       sub,
       "/x",
       {{"qos_overrides./x.publisher.reliability", std::string("best_effort")}},
       offered(kReliable, kVolatile),
       false,
       0},
      {"another topic's override",
       pub,
       "/x",
       {{"qos_overrides./y.publisher.reliability", std::string("best_effort")}},
       offered(kReliable, kVolatile),
       false,
       0},
      {"override on tf_static",
       pub,
       "/tf_static",
       {{"qos_overrides./tf_static.publisher.depth", int64_t{5}}},
       offered(kReliable, kLatched, 5),
       true,
       0},
      {"unknown value",
       pub,
       "/x",
       {{"qos_overrides./x.publisher.reliability", std::string("sometimes")}},
       offered(kReliable, kVolatile),
       false,
       1},
      {"value of the wrong type",
       pub,
       "/x",
       {{"qos_overrides./x.publisher.durability", int64_t{1}},
        {"qos_overrides./x.publisher.depth", std::string("5")}},
       offered(kReliable, kVolatile),
       false,
       2},
      {"negative depth beside a good override",
       pub,
       "/x",
       {{"qos_overrides./x.publisher.depth", int64_t{-1}},
        {"qos_overrides./x.publisher.reliability", std::string("best_effort")}},
       offered(kBestEffort, kVolatile),
       true,
       1},
  };
  for (const Case& c : cases) {
    // A fresh set for each row, so that no override carries over into the next one.
    Parameters parameters;
    for (const auto& item : c.parameters) parameters.Set(item.first, item.second);
    std::vector<std::string> problems;
    // Each rejected override adds its own line to `problems`; the row with two values of the wrong
    // type expects two.
    const qos::Choice choice = qos::Choose(c.side, c.topic, parameters, &problems);
    // rmw_qos_profile_t is a C struct without a comparison operator, so the profiles are compared
    // by their descriptions, which also makes a failure readable.
    EXPECT_EQ(qos::Describe(choice.profile), qos::Describe(c.expected)) << c.what;
    EXPECT_EQ(choice.fixed, c.fixed) << c.what;
    // A wrong count ends the whole test here, and the rows after it do not run.
    ASSERT_EQ(problems.size(), c.problems) << c.what;
    // The text searched for below is fixed to the publisher side of /x, which every row that
    // expects problems uses. A new row with problems on another topic or side needs that check
    // adapted.
    for (const std::string& line : problems) {
      // A line names the parameter and says what happens.
      EXPECT_NE(line.find("qos_overrides./x.publisher."), std::string::npos) << line;
      EXPECT_NE(line.find("the default is kept"), std::string::npos) << line;
    }
  }
}

// Each entry of the result is a complete sentence, so a change of wording in
// qos::Incompatibilities shows up here.
TEST(Qos, MismatchesNameThePolicyAndBothValues) {
  rmw_qos_profile_t deadline = offered(kReliable, kVolatile);
  // rmw_time_t holds seconds and nanoseconds, so this is 1.5 s, printed as "1.500000000 s". The
  // publisher's unspecified deadline is reported as infinite, which is weaker than any finite
  // request.
  deadline.deadline = rmw_time_t{1, 500000000};
  rmw_qos_profile_t manual = offered(kReliable, kVolatile);
  // Manual by topic is a stronger request than the liveliness of the default profile, which is
  // reported as automatic.
  manual.liveliness = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC;
  rmw_qos_profile_t lease = offered(kReliable, kVolatile);
  lease.liveliness_lease_duration = rmw_time_t{2, 0};
  // The member `offered` hides the function of that name only inside the struct; the rows below
  // still call the function.
  struct Case {
    const char* what;
    rmw_qos_profile_t offered;
    rmw_qos_profile_t requested;
    std::vector<std::string> expected;
  };
  // The vectors are compared whole, so order matters: reliability comes before durability when
  // both fail. An offer stronger than the request yields nothing, and neither does a deadline
  // equal to the one requested.
  const Case cases[] = {
      {"default to default", offered(kReliable, kVolatile), offered(kReliable, kVolatile), {}},
      {"stronger offer", offered(kReliable, kLatched), offered(kBestEffort, kVolatile), {}},
      {"latched subscriber, volatile publisher",
       offered(kReliable, kVolatile),
       offered(kReliable, kLatched),
       {"durability: requested transient local, offered volatile"}},
      {"reliable subscriber, best-effort publisher",
       offered(kBestEffort, kVolatile),
       offered(kReliable, kVolatile),
       {"reliability: requested reliable, offered best effort"}},
      {"both",
       offered(kBestEffort, kVolatile),
       offered(kReliable, kLatched),
       {"reliability: requested reliable, offered best effort",
        "durability: requested transient local, offered volatile"}},
      {"a deadline no publisher of the bridge promises",
       offered(kReliable, kVolatile),
       deadline,
       {"deadline: requested 1.500000000 s, offered infinite"}},
      {"manual liveliness",
       offered(kReliable, kVolatile),
       manual,
       {"liveliness: requested manual by topic, offered automatic"}},
      {"a lease",
       offered(kReliable, kVolatile),
       lease,
       {"liveliness lease duration: requested 2.000000000 s, offered infinite"}},
      {"a deadline met", deadline, deadline, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qos::Incompatibilities(c.offered, c.requested), c.expected) << c.what;
  }
}

}  // namespace
