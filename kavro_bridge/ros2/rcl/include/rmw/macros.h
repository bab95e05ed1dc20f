#ifndef RMW__MACROS_H_
#define RMW__MACROS_H_

#include "rmw/visibility_control.h"

#endif  // RMW__MACROS_H_
