#pragma once

#include <rmw/qos_profiles.h>
#include <rmw/types.h>

#include <string>
#include <vector>

#include "node/parameters.h"

// The QoS of the node's endpoints, decided the way ROS 2 programs expect:
//  - a publisher offers ROS 2's default (reliable, volatile, keep last 10);
//  - a subscription adapts to the publishers on its topic (AdaptTo), so that best-effort
//    (sensor) and transient-local (latched) publishers reach it;
//  - a topic named tf_static uses tf2's static profiles: the publisher reliable, transient
//    local, keep last 1 (the static broadcaster), the subscription the same with keep last 100
//    (the static listener); it does not adapt;
//  - an action's status topic (".../_action/status") uses rcl_action's status profile, reliable,
//    transient local, keep last 1, on both sides; it does not adapt (its feedback topic and
//    services take the defaults, as rcl_action's do);
//  - the parameters `qos_overrides.<topic>.publisher|subscription.reliability|durability|
//    history|depth` set a policy, with rclcpp's values; an overridden subscription does not
//    adapt.
// Pure functions: the node applies them where it makes endpoints and watches the graph.
namespace qos {

enum class Side { kPublisher, kSubscription };

// An endpoint's starting QoS and whether it stays as it is (overridden, tf_static, an action's
// status) rather than adapting to its publishers.
struct Choice {
  rmw_qos_profile_t profile;
  bool fixed;
};

// The QoS of the endpoint of `side` on the fully qualified `topic`, with the overrides of
// `parameters` applied. Each override that cannot be used (wrong type, unknown value, negative
// depth) leaves that policy as it was and adds one line to `problems`.
Choice Choose(Side side, const std::string& topic, const Parameters& parameters,
              std::vector<std::string>* problems);

// The subscription QoS that receives from every one of `publishers` (their offered QoS): best
// effort when any is best effort, transient local when all are (and there is one), otherwise
// reliable and volatile; keep last 10.
rmw_qos_profile_t AdaptTo(const std::vector<rmw_qos_profile_t>& publishers);

// Whether two profiles agree in the policies AdaptTo decides (reliability and durability).
bool SameAdaptedPolicies(const rmw_qos_profile_t& a, const rmw_qos_profile_t& b);

// The policies in which an endpoint offering `offered` (a publisher) cannot serve one
// requesting `requested` (a subscription), as DDS matching decides them: reliability,
// durability, deadline, liveliness and its lease duration. One text per policy, naming both
// sides' values ("durability: requested transient local, offered volatile"); empty when they
// match.
std::vector<std::string> Incompatibilities(const rmw_qos_profile_t& offered,
                                           const rmw_qos_profile_t& requested);

// "reliable, transient local, keep last 1", as the console lines show a profile.
std::string Describe(const rmw_qos_profile_t& profile);

// The parameter name of one policy override: "qos_overrides./tf.publisher.durability".
std::string OverrideName(const std::string& topic, Side side, const std::string& policy);

}  // namespace qos
