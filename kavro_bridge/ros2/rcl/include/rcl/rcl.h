// The rcl API subset: context, nodes, publishers, subscriptions, services, clients,
// wait sets and their guard conditions. As in ROS 2, error handling (rcl/error_handling.h)
// and graph queries (rcl/graph.h) are headers of their own that users include.
#ifndef RCL__RCL_H_
#define RCL__RCL_H_

#include "rcl/client.h"
#include "rcl/context.h"
#include "rcl/init.h"
#include "rcl/init_options.h"
#include "rcl/node.h"
#include "rcl/publisher.h"
#include "rcl/service.h"
#include "rcl/subscription.h"
#include "rcl/types.h"
#include "rcl/wait.h"

#endif  // RCL__RCL_H_
