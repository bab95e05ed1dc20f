/*
 * Picks and compares the QoS profiles of ROS 2 topics, with no state kept between calls. Choose
 * starts from the rmw default, swaps in special values for static transform and action status
 * topics, then lets per-topic parameters override single policies, and marks the result fixed if
 * either happened. AdaptTo instead derives a subscription profile from what the publishers offer,
 * and SameAdaptedPolicies compares profiles on the two policies it derives. Incompatibilities
 * checks an offered profile against a requested one and words each mismatch; Describe words a
 * whole profile.
 */
#include "node/qos.h"

#include <cstdint>
#include <cstdio>
#include <variant>

namespace qos {

namespace {

// tf2's static transform profiles.
constexpr size_t kTfStaticPublisherDepth = 1;
constexpr size_t kTfStaticSubscriptionDepth = 100;
constexpr size_t kDefaultDepth = 10;

// Compares only the last path segment, so "tf_static", "/tf_static" and "/robot/tf_static" match,
// while "/my_tf_static" does not.
bool IsTfStatic(const std::string& topic) {
  const size_t slash = topic.rfind('/');
  return topic.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                       "tf_static") == 0;
}

// An action's status topic: rcl_action's status profile on both sides.
constexpr size_t kActionStatusDepth = 1;

bool IsActionStatus(const std::string& topic) {
  const std::string suffix = "/_action/status";
  // The strict size test keeps the subtraction below from wrapping around, and demands an action
  // name before the suffix: "/dock/_action/status" matches, the bare suffix does not.
  return topic.size() > suffix.size() &&
         topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Same(const rmw_time_t& a, const rmw_time_t& b) { return a.sec == b.sec && a.nsec == b.nsec; }

// Unset (zero) and infinite durations both mean "no bound".
bool Unbounded(const rmw_time_t& t) {
  const rmw_time_t infinite = RMW_DURATION_INFINITE;
  return (t.sec == 0 && t.nsec == 0) || Same(t, infinite);
}

// a > b, with unbounded the largest.
bool Longer(const rmw_time_t& a, const rmw_time_t& b) {
  // Two unbounded durations are equal, so neither is longer; an unbounded one is longer than 5 s,
  // and 5 s is never longer than an unbounded one.
  if (Unbounded(a)) return !Unbounded(b);
  if (Unbounded(b)) return false;
  return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

std::string DurationText(const rmw_time_t& t) {
  if (Unbounded(t)) return "infinite";
  char text[48];
  // Nanoseconds are padded to nine digits so that they read as a decimal fraction: 0 s and 5000000
  // ns give "0.005000000 s".
  std::snprintf(text, sizeof(text), "%llu.%09llu s", static_cast<unsigned long long>(t.sec),
                static_cast<unsigned long long>(t.nsec % 1000000000));
  return text;
}

const char* ReliabilityText(rmw_qos_reliability_policy_t policy) {
  switch (policy) {
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      return "best effort";
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT:  // what the middleware makes of it
      return "reliable";
    default:
      return "unknown reliability";
  }
}

const char* DurabilityText(rmw_qos_durability_policy_t policy) {
  switch (policy) {
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      return "transient local";
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT:
      return "volatile";
    default:
      return "unknown durability";
  }
}

const char* LivelinessText(rmw_qos_liveliness_policy_t policy) {
  switch (policy) {
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC:
      return "manual by topic";
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC:
    case RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT:
      return "automatic";
    default:
      return "unknown liveliness";
  }
}

bool BestEffort(const rmw_qos_profile_t& p) {
  return p.reliability == RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
}

// Transient local, and the stronger transient and persistent kinds ROS 2 has no name for.
bool Lasting(const rmw_qos_profile_t& p) {
  return p.durability == RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL ||
         p.durability == RMW_QOS_POLICY_DURABILITY_UNKNOWN;
}

// Orders the kinds by strength, so that an offer can be compared with a request by number;
// everything but manual by topic ranks lowest.
int LivelinessRank(rmw_qos_liveliness_policy_t policy) {
  return policy == RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC ? 1 : 0;
}

// One string-valued override: `apply` takes the value and says whether it knew it.
template <typename Apply>
void StringOverride(const std::string& name, const ParameterValue* value, const char* allowed,
                    Apply apply, std::vector<std::string>* problems) {
  // A parameter that is not set is no problem: the profile stays as it was and nothing is
  // reported.
  if (value == nullptr) return;
  const std::string* text = std::get_if<std::string>(value);
  if (text == nullptr) {
    problems->push_back("Parameter " + name + " must be a string (one of " + allowed +
                        "); the default is kept");
    return;
  }
  // `apply` must leave the profile alone when it returns false, because the message promises that
  // the default is kept.
  if (!apply(*text)) {
    problems->push_back("Parameter " + name + ": '" + *text + "' is not one of " + allowed +
                        "; the default is kept");
  }
}

}  // namespace

// Builds the parameter name from the topic as given, leading slash included: "/scan", the
// publisher side and "depth" give "qos_overrides./scan.publisher.depth".
std::string OverrideName(const std::string& topic, Side side, const std::string& policy) {
  return "qos_overrides." + topic + (side == Side::kPublisher ? ".publisher." : ".subscription.") +
         policy;
}

// `problems` must not be null: rejected overrides are appended to it, and the remaining policies
// are still read. Each policy is overridden on its own, so the special topics keep their other
// values when only one is changed.
Choice Choose(Side side, const std::string& topic, const Parameters& parameters,
              std::vector<std::string>* problems) {
  Choice choice{rmw_qos_profile_default, false};
  if (IsTfStatic(topic)) {
    choice.profile.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    choice.profile.depth =
        side == Side::kPublisher ? kTfStaticPublisherDepth : kTfStaticSubscriptionDepth;
    choice.fixed = true;
  } else if (IsActionStatus(topic)) {
    choice.profile.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
    choice.profile.depth = kActionStatusDepth;
    choice.fixed = true;
  }
  // A reference into the result, so the overrides below edit the profile that is returned.
  rmw_qos_profile_t& p = choice.profile;
  bool overridden = false;

  std::string name = OverrideName(topic, side, "reliability");
  const ParameterValue* value = parameters.Find(name);
  StringOverride(
      name, value, "reliable, best_effort, system_default",
      [&](const std::string& text) {
        if (text == "reliable") {
          p.reliability = RMW_QOS_POLICY_RELIABILITY_RELIABLE;
        } else if (text == "best_effort") {
          p.reliability = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
        } else if (text == "system_default") {
          p.reliability = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT;
        } else {
          return false;
        }
        // An assignment, not a comparison: it records that an override took effect and also
        // returns true to tell StringOverride that the value was known.
        return overridden = true;
      },
      problems);

  name = OverrideName(topic, side, "durability");
  StringOverride(
      name, parameters.Find(name), "volatile, transient_local, system_default",
      [&](const std::string& text) {
        if (text == "volatile") {
          p.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
        } else if (text == "transient_local") {
          p.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
        } else if (text == "system_default") {
          p.durability = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT;
        } else {
          return false;
        }
        return overridden = true;
      },
      problems);

  name = OverrideName(topic, side, "history");
  StringOverride(
      name, parameters.Find(name), "keep_last, keep_all, system_default",
      [&](const std::string& text) {
        if (text == "keep_last") {
          p.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
        } else if (text == "keep_all") {
          p.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
        } else if (text == "system_default") {
          p.history = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT;
        } else {
          return false;
        }
        return overridden = true;
      },
      problems);

  name = OverrideName(topic, side, "depth");
  if (const ParameterValue* depth = parameters.Find(name)) {
    const int64_t* number = std::get_if<int64_t>(depth);
    if (number == nullptr) {
      problems->push_back("Parameter " + name + " must be an integer; the default is kept");
    } else if (*number < 0) {
      problems->push_back("Parameter " + name + ": " + std::to_string(*number) +
                          " is negative; the default is kept");
    } else {
      // Negative values were turned away above, since the cast would make a huge depth of them; 0
      // is accepted and stored as it is.
      p.depth = static_cast<size_t>(*number);
      overridden = true;
    }
  }
  // A rejected value alone does not fix the profile: an ordinary topic whose only override is
  // depth -1 comes back with the default and `fixed` false.
  choice.fixed = choice.fixed || overridden;
  return choice;
}

// Requests the strongest reliability and durability that every listed publisher can serve, because
// a DDS subscription does not match a publisher that offers less than it requests. With one
// reliable, transient local publisher and one best effort, volatile publisher, the result is best
// effort and volatile.
rmw_qos_profile_t AdaptTo(const std::vector<rmw_qos_profile_t>& publishers) {
  rmw_qos_profile_t p = rmw_qos_profile_default;
  p.depth = kDefaultDepth;
  bool any_best_effort = false;
  // Starts false for an empty list, which the loop would otherwise leave true; without publishers
  // the result stays reliable and volatile.
  bool all_lasting = !publishers.empty();
  for (const rmw_qos_profile_t& offered : publishers) {
    any_best_effort = any_best_effort || BestEffort(offered);
    all_lasting = all_lasting && Lasting(offered);
  }
  if (any_best_effort) p.reliability = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
  if (all_lasting) p.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
  return p;
}

// Looks only at the two policies AdaptTo varies, by the same tests, so differences in depth or
// deadline, or between reliable and system default, do not count.
bool SameAdaptedPolicies(const rmw_qos_profile_t& a, const rmw_qos_profile_t& b) {
  return BestEffort(a) == BestEffort(b) && Lasting(a) == Lasting(b);
}

std::vector<std::string> Incompatibilities(const rmw_qos_profile_t& offered,
                                           const rmw_qos_profile_t& requested) {
  std::vector<std::string> found;
  // An offer stronger than the request is compatible, so only the weaker direction is reported.
  // System default counts as reliable here, as it does in ReliabilityText.
  if (BestEffort(offered) && !BestEffort(requested)) {
    found.push_back(std::string("reliability: requested ") +
                    ReliabilityText(requested.reliability) + ", offered " +
                    ReliabilityText(offered.reliability));
  }
  if (Lasting(requested) && !Lasting(offered)) {
    found.push_back(std::string("durability: requested ") + DurabilityText(requested.durability) +
                    ", offered " + DurabilityText(offered.durability));
  }
  // The publisher must promise a period no longer than the one requested: offering 2 s, or no
  // bound, against a requested 1 s is reported, while a request without a bound accepts any offer.
  if (Longer(offered.deadline, requested.deadline)) {
    found.push_back("deadline: requested " + DurationText(requested.deadline) + ", offered " +
                    DurationText(offered.deadline));
  }
  // Automatic offered against manual by topic requested is 0 < 1 and is reported; the reverse is
  // compatible.
  if (LivelinessRank(offered.liveliness) < LivelinessRank(requested.liveliness)) {
    found.push_back(std::string("liveliness: requested ") + LivelinessText(requested.liveliness) +
                    ", offered " + LivelinessText(offered.liveliness));
  }
  if (Longer(offered.liveliness_lease_duration, requested.liveliness_lease_duration)) {
    found.push_back("liveliness lease duration: requested " +
                    DurationText(requested.liveliness_lease_duration) + ", offered " +
                    DurationText(offered.liveliness_lease_duration));
  }
  return found;
}

std::string Describe(const rmw_qos_profile_t& p) {
  std::string text =
      std::string(ReliabilityText(p.reliability)) + ", " + DurabilityText(p.durability) + ", ";
  switch (p.history) {
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      // The depth is left out because it has no effect with keep all.
      return text + "keep all";
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
      return text + "keep last " + std::to_string(p.depth);
    default:
      return text + "system default history, depth " + std::to_string(p.depth);
  }
}

}  // namespace qos
