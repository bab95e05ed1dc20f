// Symbol visibility and result-use attributes of the rmw-level declarations.
#ifndef RMW__VISIBILITY_CONTROL_H_
#define RMW__VISIBILITY_CONTROL_H_

#define RMW_PUBLIC __attribute__((visibility("default")))
#define RMW_PUBLIC_TYPE
#define RMW_WARN_UNUSED __attribute__((warn_unused_result))

#endif  // RMW__VISIBILITY_CONTROL_H_
