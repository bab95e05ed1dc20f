// Which ROS 2 release's DDS conventions this layer speaks. Humble's and Jazzy's differ in two
// things peers check: Jazzy's endpoints carry their type's RIHS01 hash in USER_DATA
// ("typehash=RIHS01_<hex>;", its rmw warns for every endpoint without one), and its
// ros_discovery_info carries 16-byte Gids where Humble's carry 24 (the DDS GUID and 8 zeros),
// so each release misreads the other's announcements. Peers of both never share a domain.
#ifndef KAVRO_RCL_DIALECT_HPP_
#define KAVRO_RCL_DIALECT_HPP_

#include <dds/dds.h>

#include <cstddef>
#include <string>

namespace kavro_rcl {

enum class Dialect { kHumble, kJazzy };

// The dialect of a ROS_DISTRO value: Jazzy's for "jazzy" and the releases after it (their names
// follow the alphabet; "rolling" included), Humble's for anything else, NULL or "".
Dialect dialect_for_distro(const char* ros_distro);

// The dialect of this process's ROS_DISTRO, which a context fixes when it is initialised.
Dialect dialect_from_environment();

// Bytes of one Gid in ros_discovery_info.
size_t discovery_gid_size(Dialect dialect);

// The hash of rmw_dds_common/msg/ParticipantEntitiesInfo in the dialect's layout; "" where the
// dialect announces none.
const std::string& discovery_type_hash(Dialect dialect);

// Sets the USER_DATA of an endpoint's QoS: `extra` ("serviceid=...;" and the like, or "") and,
// in Jazzy's dialect, "typehash=<type_hash>;" when the hash is known. Leaves the QoS without
// USER_DATA when that text is empty.
void set_endpoint_user_data(dds_qos_t* qos, Dialect dialect, const std::string& extra,
                            const std::string& type_hash);

}  // namespace kavro_rcl

#endif  // KAVRO_RCL_DIALECT_HPP_
