#ifndef RCL__CLIENT_H_
#define RCL__CLIENT_H_

#include <stdint.h>

#include "rcl/allocator.h"
#include "rcl/macros.h"
#include "rcl/node.h"
#include "rcl/types.h"
#include "rcl/visibility_control.h"
#include "rmw/qos_profiles.h"
#include "rmw/types.h"
#include "rosidl_runtime_c/service_type_support_struct.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_client_impl_t;

typedef struct rcl_client_t {
  struct rcl_client_impl_t* impl;
} rcl_client_t;

typedef struct rcl_client_options_t {
  rmw_qos_profile_t qos;
  rcl_allocator_t allocator;
} rcl_client_options_t;

RCL_PUBLIC RCL_WARN_UNUSED rcl_client_t rcl_get_zero_initialized_client(void);

// rmw_qos_profile_services_default and the default allocator.
RCL_PUBLIC RCL_WARN_UNUSED rcl_client_options_t rcl_client_get_default_options(void);

// Same return codes as rcl_service_init.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_client_init(
    rcl_client_t* client, const rcl_node_t* node, const rosidl_service_type_support_t* type_support,
    const char* service_name, const rcl_client_options_t* options);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_client_fini(rcl_client_t* client, rcl_node_t* node);

// Sends a request; *sequence_number receives its number (process-wide, from 1).
// A request sent before the service is available may be lost: check
// rcl_service_server_is_available first. RCL_RET_CLIENT_INVALID, RCL_RET_INVALID_ARGUMENT,
// RCL_RET_ERROR.
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_send_request(const rcl_client_t* client,
                                                      const void* ros_request,
                                                      int64_t* sequence_number);

// Takes one reply addressed to this client; replies to other clients of the same service are
// consumed and dropped. RCL_RET_CLIENT_INVALID, RCL_RET_INVALID_ARGUMENT,
// RCL_RET_CLIENT_TAKE_FAILED (nothing for this client), RCL_RET_ERROR (malformed reply).
RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_take_response(const rcl_client_t* client,
                                                       rmw_request_id_t* request_header,
                                                       void* ros_response);

RCL_PUBLIC RCL_WARN_UNUSED rcl_ret_t rcl_take_response_with_info(const rcl_client_t* client,
                                                                 rmw_service_info_t* request_header,
                                                                 void* ros_response);

RCL_PUBLIC bool rcl_client_is_valid(const rcl_client_t* client);

RCL_PUBLIC RCL_WARN_UNUSED const char* rcl_client_get_service_name(const rcl_client_t* client);

RCL_PUBLIC RCL_WARN_UNUSED const rcl_client_options_t* rcl_client_get_options(
    const rcl_client_t* client);

#ifdef __cplusplus
}
#endif

#endif  // RCL__CLIENT_H_
