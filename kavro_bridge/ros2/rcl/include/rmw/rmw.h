// Umbrella of the rmw-level declarations this layer provides.
#ifndef RMW__RMW_H_
#define RMW__RMW_H_

#include "rmw/names_and_types.h"
#include "rmw/qos_profiles.h"
#include "rmw/ret_types.h"
#include "rmw/topic_endpoint_info_array.h"
#include "rmw/types.h"

#endif  // RMW__RMW_H_
