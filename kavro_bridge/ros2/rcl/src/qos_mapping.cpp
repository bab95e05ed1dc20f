// ROS 2 QoS profiles to DDS QoS and back, as rmw_cyclonedds_cpp maps them.
#include <climits>

#include "internal.hpp"
#include "rcl/error_handling.h"
#include "rmw/qos_profiles.h"

namespace kavro_rcl {

namespace {

// Converts to nanoseconds in a signed 64-bit value: 1 s and 500000000 ns give 1500000000.
// INT64_MAX holds 9223372036 whole seconds, so from that count on the time is treated as infinite
// before the multiplication can overflow.
dds_duration_t to_duration(const rmw_time_t& t) {
  if (t.sec >= 9223372036ull) return DDS_INFINITY;
  return static_cast<dds_duration_t>(t.sec) * 1000000000 + static_cast<dds_duration_t>(t.nsec);
}

// A zero time means that the profile leaves the policy open, not that the duration is zero.
bool is_unspecified(const rmw_time_t& t) { return t.sec == 0 && t.nsec == 0; }

}  // namespace

// Builds a DDS QoS that the caller must delete. Each policy is translated by its own switch, and
// an unknown value sets an error, deletes the partly built object and returns null, so no
// half-filled QoS gets out.
dds_qos_t* make_qos(const rmw_qos_profile_t& p, bool ignore_local) {
  dds_qos_t* q = dds_create_qos();
  // Kept outside the switch because the durability service below needs the same depth. With
  // keep-all it stays 1 and the history kind decides.
  int32_t depth = 1;
  switch (p.history) {
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
      // DDS stores the depth as a signed 32-bit number, so a larger one is refused here rather
      // than wrapped by the cast below.
      if (p.depth > static_cast<size_t>(INT32_MAX)) {
        RCL_SET_ERROR_MSG("QoS history depth is too large");
        dds_delete_qos(q);
        return nullptr;
      }
      // A depth of 0 means not specified in ROS, whereas DDS keep-last needs at least 1. So 0
      // becomes 1 and 10 stays 10.
      depth = p.depth == 0 ? 1 : static_cast<int32_t>(p.depth);
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth);
      break;
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      dds_qset_history(q, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
      break;
    default:
      RCL_SET_ERROR_MSG("unknown QoS history policy");
      dds_delete_qos(q);
      return nullptr;
  }
  switch (p.reliability) {
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
      // The infinite blocking time lets a reliable write wait for room in a full history instead
      // of timing out.
      dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
      break;
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
      break;
    default:
      RCL_SET_ERROR_MSG("unknown QoS reliability policy");
      dds_delete_qos(q);
      return nullptr;
  }
  switch (p.durability) {
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
      dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
      break;
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
      // Late joiners are served from the history set here, not from the one set above, so both
      // must agree. With keep-last 5, a new subscription can receive up to the last five samples
      // of a writer.
      dds_qset_durability_service(
          q, 0,
          p.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? DDS_HISTORY_KEEP_ALL
                                                       : DDS_HISTORY_KEEP_LAST,
          depth, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
      break;
    default:
      RCL_SET_ERROR_MSG("unknown QoS durability policy");
      dds_delete_qos(q);
      return nullptr;
  }
  // An open lifespan or deadline is not set at all, which leaves the DDS default of infinity in
  // force. Passing the zero on would ask for samples that expire at once.
  if (!is_unspecified(p.lifespan)) dds_qset_lifespan(q, to_duration(p.lifespan));
  if (!is_unspecified(p.deadline)) dds_qset_deadline(q, to_duration(p.deadline));
  // The lease is passed together with the liveliness kind and cannot be left out, so an open one
  // is spelled out as infinity.
  const dds_duration_t lease = is_unspecified(p.liveliness_lease_duration)
                                   ? DDS_INFINITY
                                   : to_duration(p.liveliness_lease_duration);
  switch (p.liveliness) {
    case RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC:
      dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, lease);
      break;
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC:
      dds_qset_liveliness(q, DDS_LIVELINESS_MANUAL_BY_TOPIC, lease);
      break;
    default:
      RCL_SET_ERROR_MSG("unsupported QoS liveliness policy");
      dds_delete_qos(q);
      return nullptr;
  }
  // Turns off the DDS default under which a writer disposes its instances when it goes away.
  // Closing a publisher should not mark its data as disposed.
  dds_qset_writer_data_lifecycle(q, false);
  // The exclusion works per participant: a reader ignores each writer that shares its participant,
  // not just those of one node.
  if (ignore_local) dds_qset_ignorelocal(q, DDS_IGNORELOCAL_PARTICIPANT);
  return q;
}

// The reverse of to_duration: 1500000000 becomes 1 s and 500000000 ns. Infinity is tested first,
// so that it returns as the ROS constant, which to_duration maps back to infinity.
rmw_time_t from_duration(dds_duration_t d) {
  if (d == DDS_INFINITY) return RMW_DURATION_INFINITE;
  return rmw_time_t{static_cast<uint64_t>(d / 1000000000), static_cast<uint64_t>(d % 1000000000)};
}

// Starts from the unknown profile and fills in what q holds. The getters return false for a policy
// that is absent and leave the variable alone, so each local is preset to the value that should
// then apply; an absent history stays unknown.
rmw_qos_profile_t qos_from_dds(const dds_qos_t* q, bool reader) {
  rmw_qos_profile_t p = rmw_qos_profile_unknown;
  dds_history_kind_t history = DDS_HISTORY_KEEP_LAST;
  int32_t depth = 1;
  if (dds_qget_history(q, &history, &depth)) {
    p.history = history == DDS_HISTORY_KEEP_ALL ? RMW_QOS_POLICY_HISTORY_KEEP_ALL
                                                : RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    // The condition covers both tests: keep-all or a negative (unlimited) depth gives 0, and
    // keep-last 7 gives 7.
    p.depth = history == DDS_HISTORY_KEEP_ALL || depth < 0 ? 0 : static_cast<size_t>(depth);
  }
  // DDS's defaults: readers best effort, writers reliable; both volatile.
  dds_reliability_kind_t reliability =
      reader ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE;
  // Needed only because the getter fills it; a ROS profile has no place for the blocking time.
  dds_duration_t blocking = 0;
  (void)dds_qget_reliability(q, &reliability, &blocking);
  p.reliability = reliability == DDS_RELIABILITY_RELIABLE ? RMW_QOS_POLICY_RELIABILITY_RELIABLE
                                                          : RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
  dds_durability_kind_t durability = DDS_DURABILITY_VOLATILE;
  (void)dds_qget_durability(q, &durability);
  switch (durability) {
    case DDS_DURABILITY_VOLATILE:
      p.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
      break;
    case DDS_DURABILITY_TRANSIENT_LOCAL:
      p.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
      break;
    default:  // transient and persistent have no ROS 2 name
      p.durability = RMW_QOS_POLICY_DURABILITY_UNKNOWN;
      break;
  }
  dds_duration_t d = DDS_INFINITY;
  p.deadline = from_duration(dds_qget_deadline(q, &d) ? d : DDS_INFINITY);
  // d is shared by three policies and is reset before each read, so an earlier value cannot pass
  // for a missing one.
  d = DDS_INFINITY;
  p.lifespan = from_duration(dds_qget_lifespan(q, &d) ? d : DDS_INFINITY);
  dds_liveliness_kind_t liveliness = DDS_LIVELINESS_AUTOMATIC;
  d = DDS_INFINITY;
  (void)dds_qget_liveliness(q, &liveliness, &d);
  switch (liveliness) {
    case DDS_LIVELINESS_AUTOMATIC:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC;
      break;
    case DDS_LIVELINESS_MANUAL_BY_TOPIC:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC;
      break;
    // Covers manual-by-participant liveliness, which make_qos does not accept either.
    default:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_UNKNOWN;
      break;
  }
  // d now holds the lease read together with the liveliness kind, or infinity if that policy was
  // absent.
  p.liveliness_lease_duration = from_duration(d);
  return p;
}

}  // namespace kavro_rcl
