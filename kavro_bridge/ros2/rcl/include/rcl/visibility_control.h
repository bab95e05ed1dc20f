/*
 * Exports marked functions from a shared library even under -fvisibility=hidden.
 */
#ifndef RCL__VISIBILITY_CONTROL_H_
#define RCL__VISIBILITY_CONTROL_H_

#define RCL_PUBLIC __attribute__((visibility("default")))
#define RCL_PUBLIC_TYPE

#endif  // RCL__VISIBILITY_CONTROL_H_
