/*
 * Picks a DDS dialect from a distro name and derives from it the Gid size, the discovery type's
 * hash and the USER_DATA text of endpoints. The environment is read anew by
 * dialect_from_environment; the other functions depend on their arguments alone, so a caller that
 * keeps one Dialect value gets matching answers from them.
 */
#include "dialect.hpp"

#include <cctype>
#include <cstdlib>

#include "type_hash.hpp"

namespace kavro_rcl {

Dialect dialect_for_distro(const char* ros_distro) {
  if (!ros_distro || !*ros_distro) return Dialect::kHumble;
  std::string name;
  for (const char* p = ros_distro; *p; ++p) {
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  // Plain string order decides: "humble" and "iron" sort before "jazzy", while "kilted" and
  // "rolling" sort after it.
  return name >= "jazzy" ? Dialect::kJazzy : Dialect::kHumble;
}

Dialect dialect_from_environment() { return dialect_for_distro(std::getenv("ROS_DISTRO")); }

size_t discovery_gid_size(Dialect dialect) { return dialect == Dialect::kJazzy ? 16 : 24; }

const std::string& discovery_type_hash(Dialect dialect) {
  // Both strings are static because the function returns references to them; the hash is computed
  // once, on the first call.
  static const std::string none;
  // rmw_dds_common 2.x: Gid is char[16] (uint8[16] on the wire).
  static const std::string jazzy = [] {
    const std::string gid = "rmw_dds_common/msg/Gid";
    const std::string node = "rmw_dds_common/msg/NodeEntitiesInfo";
    constexpr uint8_t kNested = 1, kUint8Array = 3 + 48, kBoundedString = 21,
                      kNestedSequence = 1 + 144;
    return rihs01(
        {"rmw_dds_common/msg/ParticipantEntitiesInfo",
         {{"gid", kNested, 0, 0, gid}, {"node_entities_info_seq", kNestedSequence, 0, 0, node}}},
        {{gid, {{"data", kUint8Array, 16, 0, ""}}},
         {node,
          {{"node_namespace", kBoundedString, 0, 256, ""},
           {"node_name", kBoundedString, 0, 256, ""},
           {"reader_gid_seq", kNestedSequence, 0, 0, gid},
           {"writer_gid_seq", kNestedSequence, 0, 0, gid}}}});
  }();
  return dialect == Dialect::kJazzy ? jazzy : none;
}

void set_endpoint_user_data(dds_qos_t* qos, Dialect dialect, const std::string& extra,
                            const std::string& type_hash) {
  std::string text = extra;
  // The text is appended, so `extra` has to end in its own ";" to stay separate from the hash
  // entry.
  if (dialect == Dialect::kJazzy && !type_hash.empty()) text += "typehash=" + type_hash + ";";
  if (!text.empty()) dds_qset_userdata(qos, text.data(), text.size());
}

}  // namespace kavro_rcl
