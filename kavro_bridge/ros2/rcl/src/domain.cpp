// The DDS domains of this layer: created with its discovery settings, the loopback configuration
// when ROS_LOCALHOST_ONLY asks for it, and an operator's CYCLONEDDS_URI on top, shared by every
// context of the process that uses the same domain id.
#include "domain.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "dds/dds.h"
#include "rcl/error_handling.h"

namespace kavro_rcl {

namespace {

// Loopback only, discovery included. The loopback interface here cannot multicast, so peers
// find each other by unicast to the well-known ports of the first participant indices.
// Loopback carries datagrams of up to 64 KiB, so large samples (camera frames of several MB)
// go in 62 KB fragments instead of the default 1344-byte ones: a 1080p frame then needs about
// 100 datagrams instead of 4600. The receive socket asks for a buffer that holds whole frames
// as they burst in (a 4K rgb8 frame is 25 MB); the kernel grants at most net.core.rmem_max,
// and "default" as the minimum keeps a host with a low limit working, with more repairs.
const char* const kLocalhostConfig =
    "<CycloneDDS><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast>"
    "<MaxMessageSize>65500B</MaxMessageSize><FragmentSize>62000B</FragmentSize></General>"
    "<Internal><SocketReceiveBufferSize min=\"default\" max=\"64MB\"/></Internal>"
    "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>48</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

// Every domain: the answer to a new participant's first announcement waits a moment (at random,
// up to 100 ms). A Fast DDS participant drops an answer that comes within the first
// milliseconds after its own first announcement and learns of this one only from the next,
// a second later, after the ros2 command line's discovery wait (0.5 s) has passed. A new Fast
// DDS node found this one after about 1 s in 8 of 12 starts with an immediate answer, and with
// the delay within 0.24 s in 11 of 12 (the twelfth after 1 s).
const char* const kDiscoveryConfig =
    "<CycloneDDS><Domain id=\"any\">"
    "<Internal><SPDPResponseMaxDelay>100ms</SPDPResponseMaxDelay></Internal>"
    "</Domain></CycloneDDS>";

// Domains this layer created with its own configuration, shared by every context in the
// process that uses the same domain id.
struct DomainRef {
  dds_entity_t entity = 0;
  int refs = 0;
};
std::mutex g_domains_mutex;
std::map<size_t, DomainRef> g_domains;

}  // namespace

bool acquire_domain(size_t id, bool localhost_only) {
  std::string config = kDiscoveryConfig;
  if (localhost_only) config += std::string(",") + kLocalhostConfig;
  const char* uri = std::getenv("CYCLONEDDS_URI");
  std::lock_guard<std::mutex> lock(g_domains_mutex);
  DomainRef& ref = g_domains[id];
  if (ref.refs == 0) {
    // An operator's configuration goes on top of ours, as later fragments override earlier.
    if (uri && *uri) config += std::string(",") + uri;
    const dds_entity_t d = dds_create_domain(static_cast<dds_domainid_t>(id), config.c_str());
    if (d < 0 && d != DDS_RETCODE_PRECONDITION_NOT_MET) {  // exists already: use it as it is
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot create DDS domain %zu: %s", id,
                                           dds_strretcode(d));
      return false;
    }
    ref.entity = d > 0 ? d : 0;
  }
  ++ref.refs;
  return true;
}

void release_domain(size_t id) {
  std::lock_guard<std::mutex> lock(g_domains_mutex);
  auto it = g_domains.find(id);
  if (it == g_domains.end()) return;
  if (--it->second.refs == 0) {
    if (it->second.entity > 0) dds_delete(it->second.entity);
    g_domains.erase(it);
  }
}

}  // namespace kavro_rcl
