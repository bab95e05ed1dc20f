#pragma once

#include <string>

// How the simulator's topic and service names become ROS 2 names. The simulator's own names
// stay the keys on the link's side; only the names the rcl endpoints are created with change.
namespace names {

// `simulator_name` as the ROS 2 name of its endpoint. Without `relative_names` it is given to rcl
// as it is, so an absolute name stays absolute and a relative one resolves under the node's
// namespace, as in any ROS 2 node. With `relative_names` an absolute name loses its leading
// slash and so resolves under the namespace as well ("/camera/image" under "/car1" is
// "/car1/camera/image"); relative and private ("~/...") names are left as they are.
std::string RosName(const std::string& simulator_name, bool relative_names);

}  // namespace names
