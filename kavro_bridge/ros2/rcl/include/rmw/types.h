// Plain data types of the middleware level: QoS settings, GIDs, message and
// request identities, endpoint options. Layouts match the ROS 2 Galactic rmw.
#ifndef RMW__TYPES_H_
#define RMW__TYPES_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rcutils/types.h"
#include "rmw/ret_types.h"
#include "rmw/time.h"
#include "rmw/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// Domain id that means "whatever the middleware picks" (domain 0 here).
#define RMW_DEFAULT_DOMAIN_ID SIZE_MAX

// Size of the storage of a gid: the 16-byte DDS GUID followed by zero bytes.
#define RMW_GID_STORAGE_SIZE 24u

// Declares the plain C structs and enums that cross the middleware boundary, with three functions
// that return starting values for message info and endpoint options. A QoS profile and an options
// struct describe an endpoint to be created, while message info and service info describe one
// taken sample. Implementation-specific data travels behind void pointers or as raw bytes, in some
// types beside an identifier string naming the implementation it belongs to.
typedef struct rmw_gid_s {
  const char* implementation_identifier;
  uint8_t data[RMW_GID_STORAGE_SIZE];
} rmw_gid_t;

// The zero value is the system default in this enum and in the history, durability and liveliness
// ones, so a zero-filled profile asks for defaults in all four policies.
typedef enum rmw_qos_reliability_policy_e {
  RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  RMW_QOS_POLICY_RELIABILITY_UNKNOWN
} rmw_qos_reliability_policy_t;

typedef enum rmw_qos_history_policy_e {
  RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  RMW_QOS_POLICY_HISTORY_UNKNOWN
} rmw_qos_history_policy_t;

// The numbering is not that of DDS, where volatile is kind 0; here volatile is 2. Convert between
// the two by name, not by casting.
typedef enum rmw_qos_durability_policy_e {
  RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  RMW_QOS_POLICY_DURABILITY_VOLATILE,
  RMW_QOS_POLICY_DURABILITY_UNKNOWN
} rmw_qos_durability_policy_t;

typedef enum rmw_qos_liveliness_policy_e {
  RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT = 0,
  RMW_QOS_POLICY_LIVELINESS_AUTOMATIC = 1,
  RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_NODE = 2,  // deprecated, rejected here
  RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC = 3,
  RMW_QOS_POLICY_LIVELINESS_UNKNOWN = 4
} rmw_qos_liveliness_policy_t;

// Zero is a request for the default depth, not for a queue that holds nothing.
#define RMW_QOS_POLICY_DEPTH_SYSTEM_DEFAULT 0
#define RMW_QOS_DEADLINE_DEFAULT RMW_DURATION_UNSPECIFIED
#define RMW_QOS_LIFESPAN_DEFAULT RMW_DURATION_UNSPECIFIED
#define RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT RMW_DURATION_UNSPECIFIED

typedef struct rmw_qos_profile_s {
  rmw_qos_history_policy_t history;
  // Counts samples and has a meaning with keep-last history; keep-all does not limit by it.
  size_t depth;
  rmw_qos_reliability_policy_t reliability;
  rmw_qos_durability_policy_t durability;
  rmw_time_t deadline;
  rmw_time_t lifespan;
  rmw_qos_liveliness_policy_t liveliness;
  rmw_time_t liveliness_lease_duration;
  // True asks for the topic name to be used without the prefixes ROS 2 adds on the DDS side, such
  // as "rt/", which allows talking to plain DDS endpoints.
  bool avoid_ros_namespace_conventions;
} rmw_qos_profile_t;

// Which side of a topic an endpoint is.
typedef enum rmw_endpoint_type_e {
  RMW_ENDPOINT_INVALID = 0,
  RMW_ENDPOINT_PUBLISHER,
  RMW_ENDPOINT_SUBSCRIPTION
} rmw_endpoint_type_t;

// A sequence number the middleware does not give (Cyclone DDS gives none).
#define RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED UINT64_MAX

typedef struct rmw_message_info_s {
  rmw_time_point_value_t source_timestamp;
  rmw_time_point_value_t received_timestamp;
  uint64_t publication_sequence_number;  // RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED
  uint64_t reception_sequence_number;    // likewise
  rmw_gid_t publisher_gid;
  bool from_intra_process;
} rmw_message_info_t;

RMW_PUBLIC RMW_WARN_UNUSED rmw_message_info_t rmw_get_zero_initialized_message_info(void);

// Identity of one service request: the client's id and its sequence number.
typedef struct rmw_request_id_s {
  // Signed bytes, unlike the unsigned data of rmw_gid_t, and 16 of them instead of 24. A byte 0xFF
  // reads as -1 here and as 255 there, so compare the raw memory of the first 16 bytes, not the
  // promoted values.
  int8_t writer_guid[16];
  int64_t sequence_number;
} rmw_request_id_t;

typedef struct rmw_service_info_s {
  rmw_time_point_value_t source_timestamp;
  rmw_time_point_value_t received_timestamp;
  rmw_request_id_t request_id;
} rmw_service_info_t;

// Zero means not required, so the system default has to be set explicitly; zero-filling an options
// struct does not select it.
typedef enum rmw_unique_network_flow_endpoints_requirement_e {
  RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_NOT_REQUIRED = 0,
  RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_STRICTLY_REQUIRED,
  RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_OPTIONALLY_REQUIRED,
  RMW_UNIQUE_NETWORK_FLOW_ENDPOINTS_SYSTEM_DEFAULT
} rmw_unique_network_flow_endpoints_requirement_t;

typedef struct rmw_publisher_options_s {
  void* rmw_specific_publisher_payload;
  rmw_unique_network_flow_endpoints_requirement_t require_unique_network_flow_endpoints;
} rmw_publisher_options_t;

typedef struct rmw_subscription_options_s {
  void* rmw_specific_subscription_payload;
  bool ignore_local_publications;
  rmw_unique_network_flow_endpoints_requirement_t require_unique_network_flow_endpoints;
} rmw_subscription_options_t;

RMW_PUBLIC RMW_WARN_UNUSED rmw_publisher_options_t rmw_get_default_publisher_options(void);
RMW_PUBLIC RMW_WARN_UNUSED rmw_subscription_options_t rmw_get_default_subscription_options(void);

// Preallocation handles; this layer accepts them and passes NULL semantics.
typedef struct rmw_publisher_allocation_s {
  const char* implementation_identifier;
  void* data;
} rmw_publisher_allocation_t;

typedef struct rmw_subscription_allocation_s {
  const char* implementation_identifier;
  void* data;
} rmw_subscription_allocation_t;

// An alias, so serialized messages follow the rcutils byte array's own rules for initialization,
// resizing and release.
typedef rcutils_uint8_array_t rmw_serialized_message_t;

#ifdef __cplusplus
}
#endif

#endif  // RMW__TYPES_H_
