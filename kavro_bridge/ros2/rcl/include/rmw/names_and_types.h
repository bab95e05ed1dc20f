// A list of names, each with the list of type names seen for it.
#ifndef RMW__NAMES_AND_TYPES_H_
#define RMW__NAMES_AND_TYPES_H_

#include <stddef.h>

#include "rcutils/allocator.h"
#include "rcutils/types.h"
#include "rmw/ret_types.h"
#include "rmw/visibility_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// names.data[i] has the types types[i]; `types` has names.size entries.
typedef struct rmw_names_and_types_s {
  rcutils_string_array_t names;
  rcutils_string_array_t* types;
} rmw_names_and_types_t;

RMW_PUBLIC RMW_WARN_UNUSED rmw_names_and_types_t rmw_get_zero_initialized_names_and_types(void);

// RMW_RET_OK when `names_and_types` is zero-initialized, else RMW_RET_INVALID_ARGUMENT.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t
rmw_names_and_types_check_zero(rmw_names_and_types_t* names_and_types);

// Allocates `size` names and `size` (empty) type arrays.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t rmw_names_and_types_init(
    rmw_names_and_types_t* names_and_types, size_t size, rcutils_allocator_t* allocator);

// Releases everything init and the later filling put in; leaves it zero-initialized.
RMW_PUBLIC RMW_WARN_UNUSED rmw_ret_t
rmw_names_and_types_fini(rmw_names_and_types_t* names_and_types);

#ifdef __cplusplus
}
#endif

#endif  // RMW__NAMES_AND_TYPES_H_
