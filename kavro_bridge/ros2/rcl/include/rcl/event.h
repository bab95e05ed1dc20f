// QoS events are not provided by this layer; the type exists for the wait set layout.
#ifndef RCL__EVENT_H_
#define RCL__EVENT_H_

#ifdef __cplusplus
extern "C" {
#endif

struct rcl_event_impl_t;

typedef struct rcl_event_t {
  struct rcl_event_impl_t* impl;
} rcl_event_t;

#ifdef __cplusplus
}
#endif

#endif  // RCL__EVENT_H_
