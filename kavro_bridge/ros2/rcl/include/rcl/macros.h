/*
 * Makes compilers warn about ignored results and silences unused-variable warnings.
 */
#ifndef RCL__MACROS_H_
#define RCL__MACROS_H_

#define RCL_WARN_UNUSED __attribute__((warn_unused_result))
#define RCL_UNUSED(x) (void)(x)

#endif  // RCL__MACROS_H_
