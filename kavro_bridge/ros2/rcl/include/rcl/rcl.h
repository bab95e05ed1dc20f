// The rcl API subset: context, nodes, publishers, subscriptions, services, clients,
// guard conditions, wait sets and graph queries.
#ifndef RCL__RCL_H_
#define RCL__RCL_H_

#include "rcl/client.h"
#include "rcl/context.h"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/guard_condition.h"
#include "rcl/init.h"
#include "rcl/init_options.h"
#include "rcl/node.h"
#include "rcl/publisher.h"
#include "rcl/service.h"
#include "rcl/subscription.h"
#include "rcl/types.h"
#include "rcl/wait.h"

#endif  // RCL__RCL_H_
