// Init options, rcl_init/rcl_shutdown/rcl_context_fini, and the per-context DDS state:
// the participant, the ros_discovery_info announcements and the graph readers.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "arguments_impl.hpp"
#include "cdr_stream.hpp"
#include "internal.hpp"
#include "names.hpp"
#include "rcl/domain_id.h"
#include "rcl/error_handling.h"
#include "rcl/init.h"
#include "rcl/init_options.h"
#include "rcutils/logging_macros.h"
#include "rmw/qos_profiles.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/service_introspection.h"
#include "type_hash.hpp"

struct rcl_init_options_impl_t {
  rcl_allocator_t allocator;
  size_t domain_id;
};

namespace kavro_rcl {

const char* const kImplementationIdentifier = "rmw_cyclonedds_cpp";

namespace {

const char* const kDiscoveryTopic = "ros_discovery_info";
const char* const kDiscoveryType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";
const char* const kIntrospectionId = "rosidl_typesupport_introspection_c";

// Loopback only, discovery included. The loopback interface here cannot multicast, so peers
// find each other by unicast to the well-known ports of the first participant indices.
// Loopback carries datagrams of up to 64 KiB, so large samples (camera frames of several MB)
// go in 62 KB fragments instead of the default 1344-byte ones, and the receive socket asks
// for a buffer that holds a burst of them: a 1080p frame then needs about 100 datagrams
// instead of 4600, and far fewer are dropped and repaired.
const char* const kLocalhostConfig =
    "<CycloneDDS><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast>"
    "<MaxMessageSize>65500B</MaxMessageSize><FragmentSize>62000B</FragmentSize></General>"
    "<Internal><SocketReceiveBufferSize min=\"default\" max=\"4MB\"/></Internal>"
    "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>48</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

std::atomic<uint64_t> g_next_instance_id{1};

// Domains this layer created with its own configuration, shared by every context in the
// process that uses the same domain id.
struct DomainRef {
  dds_entity_t entity = 0;
  int refs = 0;
};
std::mutex g_domains_mutex;
std::map<size_t, DomainRef> g_domains;

bool acquire_domain(size_t id, bool localhost_only) {
  std::string config;
  if (localhost_only) config = kLocalhostConfig;
  const char* uri = std::getenv("CYCLONEDDS_URI");
  std::lock_guard<std::mutex> lock(g_domains_mutex);
  DomainRef& ref = g_domains[id];
  if (ref.refs == 0 && !config.empty()) {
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

std::string dds_type_name(const char* ns, const char* name) {
  std::string out;
  for (const char* p = ns; *p; ++p) {
    if (p[0] == '_' && p[1] == '_') {
      out += "::";
      ++p;
    } else {
      out += *p;
    }
  }
  return out + "::dds_::" + name + "_";
}

std::mutex g_types_mutex;
std::map<const void*, std::unique_ptr<TypeInfo>> g_types;

const TypeInfo* type_info_for(const rosidl_typesupport_introspection_c__MessageMembers* m) {
  std::lock_guard<std::mutex> lock(g_types_mutex);
  auto& slot = g_types[m];
  if (!slot) {
    slot.reset(new TypeInfo);
    slot->members = m;
    slot->dds_type_name = dds_type_name(m->message_namespace_, m->message_name_);
    // Stays empty for tables that cannot be described: the endpoints then go without a hash.
    std::string ignored;
    message_type_hash(m, &slot->type_hash, &ignored);
  }
  return slot.get();
}

dds_duration_t to_duration(const rmw_time_t& t) {
  if (t.sec >= 9223372036ull) return DDS_INFINITY;
  return static_cast<dds_duration_t>(t.sec) * 1000000000 + static_cast<dds_duration_t>(t.nsec);
}

bool is_unspecified(const rmw_time_t& t) { return t.sec == 0 && t.nsec == 0; }

// An announcement whose Gids have `gid_size` bytes (at most a Gid's).
bool decode_discovery(const std::vector<uint8_t>& bytes, size_t gid_size, GuidKey* key,
                      std::vector<NodeEntities>* nodes) {
  CdrReader in(bytes.data(), bytes.size());
  Gid gid{};
  uint32_t count;
  if (!in.header() || !in.bytes(gid.data(), gid_size) || !in.number(&count)) return false;
  std::copy(gid.begin(), gid.begin() + 16, key->begin());
  nodes->clear();
  for (uint32_t i = 0; i < count; ++i) {
    NodeEntities node;
    if (!in.str(&node.ns) || !in.str(&node.name)) return false;
    for (auto* list : {&node.readers, &node.writers}) {
      uint32_t n;
      if (!in.number(&n) || n > in.remaining() / gid_size) return false;
      list->assign(n, Gid{});
      for (auto& g : *list) {
        if (!in.bytes(g.data(), gid_size)) return false;
      }
    }
    nodes->push_back(std::move(node));
  }
  return true;
}

}  // namespace

Gid gid_of(dds_entity_t entity) {
  Gid gid{};
  dds_guid_t guid;
  if (dds_get_guid(entity, &guid) == DDS_RETCODE_OK) std::memcpy(gid.data(), guid.v, 16);
  return gid;
}

const TypeInfo* message_type_info(const rosidl_message_type_support_t* ts) {
  if (!ts) {
    RCL_SET_ERROR_MSG("type support is NULL");
    return nullptr;
  }
  const rosidl_message_type_support_t* h = ts;
  if (!ts->typesupport_identifier || std::strcmp(ts->typesupport_identifier, kIntrospectionId)) {
    h = ts->func ? get_message_typesupport_handle(ts, kIntrospectionId) : nullptr;
    if (!h) {
      rcutils_reset_error();  // replaces the lookup's own message
      RCL_SET_ERROR_MSG("type support has no rosidl_typesupport_introspection_c handle");
      return nullptr;
    }
  }
  const auto* m = static_cast<const rosidl_typesupport_introspection_c__MessageMembers*>(h->data);
  if (!m) {
    RCL_SET_ERROR_MSG("type support has no introspection tables");
    return nullptr;
  }
  return type_info_for(m);
}

bool service_type_info(const rosidl_service_type_support_t* ts, const TypeInfo** request,
                       const TypeInfo** response) {
  if (!ts) {
    RCL_SET_ERROR_MSG("type support is NULL");
    return false;
  }
  const rosidl_service_type_support_t* h = ts;
  if (!ts->typesupport_identifier || std::strcmp(ts->typesupport_identifier, kIntrospectionId)) {
    h = ts->func ? get_service_typesupport_handle(ts, kIntrospectionId) : nullptr;
    if (!h) {
      rcutils_reset_error();  // replaces the lookup's own message
      RCL_SET_ERROR_MSG("service type support has no rosidl_typesupport_introspection_c handle");
      return false;
    }
  }
  const auto* s = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(h->data);
  if (!s || !s->request_members_ || !s->response_members_) {
    RCL_SET_ERROR_MSG("service type support has no introspection tables");
    return false;
  }
  *request = type_info_for(s->request_members_);
  *response = type_info_for(s->response_members_);
  return true;
}

dds_qos_t* make_qos(const rmw_qos_profile_t& p, bool ignore_local) {
  dds_qos_t* q = dds_create_qos();
  int32_t depth = 1;
  switch (p.history) {
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
      if (p.depth > static_cast<size_t>(INT32_MAX)) {
        RCL_SET_ERROR_MSG("QoS history depth is too large");
        dds_delete_qos(q);
        return nullptr;
      }
      depth = p.depth == 0 ? 1 : static_cast<int32_t>(p.depth);
      dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth);
      break;
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      dds_qset_history(q, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
      break;
    default:
      RCL_SET_ERROR_MSG("unknown QoS history policy");
      dds_delete_qos(q);
      return nullptr;
  }
  switch (p.reliability) {
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
      dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
      break;
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
      break;
    default:
      RCL_SET_ERROR_MSG("unknown QoS reliability policy");
      dds_delete_qos(q);
      return nullptr;
  }
  switch (p.durability) {
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
      dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
      break;
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
      dds_qset_durability_service(
          q, 0,
          p.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? DDS_HISTORY_KEEP_ALL
                                                       : DDS_HISTORY_KEEP_LAST,
          depth, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
      break;
    default:
      RCL_SET_ERROR_MSG("unknown QoS durability policy");
      dds_delete_qos(q);
      return nullptr;
  }
  if (!is_unspecified(p.lifespan)) dds_qset_lifespan(q, to_duration(p.lifespan));
  if (!is_unspecified(p.deadline)) dds_qset_deadline(q, to_duration(p.deadline));
  const dds_duration_t lease = is_unspecified(p.liveliness_lease_duration)
                                   ? DDS_INFINITY
                                   : to_duration(p.liveliness_lease_duration);
  switch (p.liveliness) {
    case RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC:
      dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, lease);
      break;
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC:
      dds_qset_liveliness(q, DDS_LIVELINESS_MANUAL_BY_TOPIC, lease);
      break;
    default:
      RCL_SET_ERROR_MSG("unsupported QoS liveliness policy");
      dds_delete_qos(q);
      return nullptr;
  }
  dds_qset_writer_data_lifecycle(q, false);
  if (ignore_local) dds_qset_ignorelocal(q, DDS_IGNORELOCAL_PARTICIPANT);
  return q;
}

rmw_time_t from_duration(dds_duration_t d) {
  if (d == DDS_INFINITY) return RMW_DURATION_INFINITE;
  return rmw_time_t{static_cast<uint64_t>(d / 1000000000), static_cast<uint64_t>(d % 1000000000)};
}

rmw_qos_profile_t qos_from_dds(const dds_qos_t* q, bool reader) {
  rmw_qos_profile_t p = rmw_qos_profile_unknown;
  dds_history_kind_t history = DDS_HISTORY_KEEP_LAST;
  int32_t depth = 1;
  if (dds_qget_history(q, &history, &depth)) {
    p.history = history == DDS_HISTORY_KEEP_ALL ? RMW_QOS_POLICY_HISTORY_KEEP_ALL
                                                : RMW_QOS_POLICY_HISTORY_KEEP_LAST;
    p.depth = history == DDS_HISTORY_KEEP_ALL || depth < 0 ? 0 : static_cast<size_t>(depth);
  }
  // DDS's defaults: readers best effort, writers reliable; both volatile.
  dds_reliability_kind_t reliability =
      reader ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE;
  dds_duration_t blocking = 0;
  (void)dds_qget_reliability(q, &reliability, &blocking);
  p.reliability = reliability == DDS_RELIABILITY_RELIABLE ? RMW_QOS_POLICY_RELIABILITY_RELIABLE
                                                          : RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT;
  dds_durability_kind_t durability = DDS_DURABILITY_VOLATILE;
  (void)dds_qget_durability(q, &durability);
  switch (durability) {
    case DDS_DURABILITY_VOLATILE:
      p.durability = RMW_QOS_POLICY_DURABILITY_VOLATILE;
      break;
    case DDS_DURABILITY_TRANSIENT_LOCAL:
      p.durability = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL;
      break;
    default:  // transient and persistent have no ROS 2 name
      p.durability = RMW_QOS_POLICY_DURABILITY_UNKNOWN;
      break;
  }
  dds_duration_t d = DDS_INFINITY;
  p.deadline = from_duration(dds_qget_deadline(q, &d) ? d : DDS_INFINITY);
  d = DDS_INFINITY;
  p.lifespan = from_duration(dds_qget_lifespan(q, &d) ? d : DDS_INFINITY);
  dds_liveliness_kind_t liveliness = DDS_LIVELINESS_AUTOMATIC;
  d = DDS_INFINITY;
  (void)dds_qget_liveliness(q, &liveliness, &d);
  switch (liveliness) {
    case DDS_LIVELINESS_AUTOMATIC:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_AUTOMATIC;
      break;
    case DDS_LIVELINESS_MANUAL_BY_TOPIC:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC;
      break;
    default:
      p.liveliness = RMW_QOS_POLICY_LIVELINESS_UNKNOWN;
      break;
  }
  p.liveliness_lease_duration = from_duration(d);
  return p;
}

bool peek_service_header(const std::vector<uint8_t>& bytes, uint64_t* guid, int64_t* seq) {
  CdrReader in(bytes.data(), bytes.size());
  return in.header() && in.number(guid) && in.number(seq);
}

namespace {

// Reads every alive instance of a built-in topic reader into `fn(sample)`.
template <typename T, typename Fn>
bool read_builtin(dds_entity_t reader, Fn fn) {
  constexpr size_t kMax = 4096;
  std::vector<void*> samples(kMax, nullptr);
  std::vector<dds_sample_info_t> infos(kMax);
  const int n = dds_read_mask(reader, samples.data(), infos.data(), kMax, kMax,
                              DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ALIVE_INSTANCE_STATE);
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) {
    if (infos[i].valid_data) fn(*static_cast<const T*>(samples[i]));
  }
  if (n > 0) dds_return_loan(reader, samples.data(), n);
  return true;
}

}  // namespace

// --- ContextState ---

ContextState::~ContextState() { close(); }

bool ContextState::open(size_t domain_id, bool localhost_only, const std::string& enclave) {
  domain_id_ = domain_id;
  dialect_ = dialect_from_environment();
  if (!acquire_domain(domain_id, localhost_only)) return false;
  domain_ref_ = true;
  dds_qos_t* qos = dds_create_qos();
  const std::string user_data = "enclave=" + enclave + ";";
  dds_qset_userdata(qos, user_data.data(), user_data.size());
  participant_ = dds_create_participant(static_cast<dds_domainid_t>(domain_id), qos, nullptr);
  dds_delete_qos(qos);
  if (participant_ < 0) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot create DDS participant in domain %zu: %s",
                                         domain_id, dds_strretcode(participant_));
    participant_ = 0;
    close();
    return false;
  }
  gid_ = gid_of(participant_);

  const dds_entity_t topic =
      create_raw_topic(participant_, kDiscoveryTopic, kDiscoveryType, &info_type_);
  dds_qos_t* wq = dds_create_qos();
  dds_qset_reliability(wq, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(wq, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(wq, DDS_HISTORY_KEEP_LAST, 1);
  dds_qset_writer_data_lifecycle(wq, false);
  dds_qos_t* rq = dds_create_qos();
  dds_qset_reliability(rq, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(rq, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(rq, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
  dds_qset_ignorelocal(rq, DDS_IGNORELOCAL_PARTICIPANT);
  set_endpoint_user_data(wq, dialect_, "", discovery_type_hash(dialect_));
  set_endpoint_user_data(rq, dialect_, "", discovery_type_hash(dialect_));
  if (topic > 0) {
    info_writer_ = dds_create_writer(participant_, topic, wq, nullptr);
    info_reader_ = dds_create_reader(participant_, topic, rq, nullptr);
  }
  dds_delete_qos(wq);
  dds_delete_qos(rq);
  builtin_participants_ =
      dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  builtin_publications_ =
      dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  builtin_subscriptions_ =
      dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  if (topic < 0 || info_writer_ < 0 || info_reader_ < 0 || builtin_participants_ < 0 ||
      builtin_publications_ < 0 || builtin_subscriptions_ < 0) {
    RCL_SET_ERROR_MSG("cannot create the DDS discovery endpoints");
    close();
    return false;
  }
  discovery_waitset_ = dds_create_waitset(participant_);
  stop_guard_ = dds_create_guardcondition(participant_);
  const dds_entity_t info_ready = dds_create_readcondition(info_reader_, DDS_ANY_STATE);
  if (discovery_waitset_ < 0 || stop_guard_ < 0 || info_ready < 0 ||
      dds_waitset_attach(discovery_waitset_, info_ready, 0) != DDS_RETCODE_OK ||
      dds_waitset_attach(discovery_waitset_, stop_guard_, 1) != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG("cannot create the DDS discovery waitset");
    close();
    return false;
  }
  discovery_thread_ = std::thread(&ContextState::discovery_loop, this);
  std::lock_guard<std::mutex> lock(mutex_);
  announce_locked();
  return true;
}

void ContextState::discovery_loop() {
  dds_attach_t triggered[2];
  while (!stopping_) {
    const dds_return_t n = dds_waitset_wait(discovery_waitset_, triggered, 2, DDS_INFINITY);
    if (n < 0 || stopping_) break;
    std::lock_guard<std::mutex> lock(graph_mutex_);
    take_announcements_locked();
    alive_participants_locked();
  }
}

void ContextState::take_announcements_locked() {
  for (;;) {
    ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    const int n = dds_takecdr(info_reader_, &sd, 1, &info, DDS_ANY_STATE);
    if (n <= 0) break;
    if (info.valid_data) {
      GuidKey key;
      RemoteParticipant remote;
      if (decode_discovery(reinterpret_cast<RawSerdata*>(sd)->bytes, discovery_gid_size(dialect_),
                           &key, &remote.nodes)) {
        remote.received = std::chrono::steady_clock::now();
        remote_nodes_[key] = std::move(remote);
      }
    }
    ddsi_serdata_unref(sd);
  }
}

std::vector<GuidKey> ContextState::alive_participants_locked() {
  std::vector<GuidKey> alive;
  read_builtin<dds_builtintopic_participant_t>(builtin_participants_,
                                               [&alive](const dds_builtintopic_participant_t& p) {
                                                 GuidKey k;
                                                 std::memcpy(k.data(), p.key.v, 16);
                                                 alive.push_back(k);
                                               });
  // An announcement can arrive before its participant shows up in the built-in topic, so an
  // entry is dropped only once its participant has been missing for a while.
  const auto stale = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  for (auto it = remote_nodes_.begin(); it != remote_nodes_.end();) {
    const bool gone = std::find(alive.begin(), alive.end(), it->first) == alive.end();
    it = gone && it->second.received < stale ? remote_nodes_.erase(it) : std::next(it);
  }
  return alive;
}

void ContextState::close() {
  if (discovery_thread_.joinable()) {
    stopping_ = true;
    dds_set_guardcondition(stop_guard_, true);
    discovery_thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (participant_ > 0) dds_delete(participant_);
  participant_ = info_writer_ = info_reader_ = 0;
  discovery_waitset_ = stop_guard_ = 0;
  builtin_participants_ = builtin_publications_ = builtin_subscriptions_ = 0;
  info_type_ = nullptr;
  if (domain_ref_) release_domain(domain_id_);
  domain_ref_ = false;
}

void ContextState::announce_locked() {
  if (info_writer_ <= 0) return;
  RawSerdata* d = raw_serdata_new(info_type_);
  if (!d) return;
  CdrWriter out(&d->bytes);
  const size_t gid_size = discovery_gid_size(dialect_);
  out.bytes(gid_.data(), gid_size);
  out.u32(static_cast<uint32_t>(nodes_.size()));
  for (const NodeEntities* node : nodes_) {
    out.str(node->ns);
    out.str(node->name);
    for (const auto* list : {&node->readers, &node->writers}) {
      out.u32(static_cast<uint32_t>(list->size()));
      for (const Gid& g : *list) out.bytes(g.data(), gid_size);
    }
  }
  out.finish();
  dds_writecdr(info_writer_, &d->c);
}

void ContextState::add_node(NodeEntities* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.push_back(node);
  announce_locked();
}

void ContextState::remove_node(NodeEntities* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (*it == node) {
      nodes_.erase(it);
      break;
    }
  }
  announce_locked();
}

void ContextState::add_endpoint(NodeEntities* node, const Gid& gid, bool reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  (reader ? node->readers : node->writers).push_back(gid);
  announce_locked();
}

void ContextState::remove_endpoint(NodeEntities* node, const Gid& gid, bool reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = reader ? node->readers : node->writers;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == gid) {
      list.erase(it);
      break;
    }
  }
  announce_locked();
}

std::string ContextState::next_endpoint_id() {
  const uint32_t n = ++endpoint_counter_;
  uint8_t id[16];
  std::memcpy(id, gid_.data(), 12);
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::string s;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof(buf), i ? ".%x" : "%2x", id[i]);
    s += buf;
  }
  return s;
}

bool ContextState::endpoints(bool publications,
                             std::vector<std::pair<std::string, std::string>>* out) {
  const dds_entity_t reader = publications ? builtin_publications_ : builtin_subscriptions_;
  if (reader <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);  // one loan of the reader's samples at a time
  return read_builtin<dds_builtintopic_endpoint_t>(reader,
                                                   [out](const dds_builtintopic_endpoint_t& e) {
                                                     if (e.topic_name && e.type_name)
                                                       out->emplace_back(e.topic_name, e.type_name);
                                                   });
}

bool ContextState::endpoint_records(bool publications, const std::string& topic_name,
                                    std::vector<EndpointRecord>* out) {
  const dds_entity_t reader = publications ? builtin_publications_ : builtin_subscriptions_;
  if (reader <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return read_builtin<dds_builtintopic_endpoint_t>(
      reader, [&](const dds_builtintopic_endpoint_t& e) {
        if (!e.topic_name || !e.type_name || topic_name != e.topic_name) return;
        EndpointRecord record;
        record.topic_name = e.topic_name;
        record.type_name = e.type_name;
        std::memcpy(record.gid.data(), e.key.v, 16);
        std::memcpy(record.participant.data(), e.participant_key.v, 16);
        record.qos = qos_from_dds(e.qos, !publications);
        out->push_back(std::move(record));
      });
}

bool ContextState::endpoint_node(const GuidKey& participant, const Gid& gid, bool reader,
                                 std::string* name, std::string* ns) {
  const auto lists = [&](const NodeEntities& node) {
    const std::vector<Gid>& list = reader ? node.readers : node.writers;
    if (std::find(list.begin(), list.end(), gid) == list.end()) return false;
    *name = node.name;
    *ns = node.ns;
    return true;
  };
  if (std::equal(participant.begin(), participant.end(), gid_.begin())) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const NodeEntities* node : nodes_) {
      if (lists(*node)) return true;
    }
    return false;
  }
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_announcements_locked();
  const auto found = remote_nodes_.find(participant);
  if (found == remote_nodes_.end()) return false;
  for (const NodeEntities& node : found->second.nodes) {
    if (lists(node)) return true;
  }
  return false;
}

bool ContextState::node_names(std::vector<std::pair<std::string, std::string>>* out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const NodeEntities* node : nodes_) out->emplace_back(node->name, node->ns);
  }
  if (info_reader_ <= 0 || builtin_participants_ <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_announcements_locked();
  const std::vector<GuidKey> alive = alive_participants_locked();
  for (const auto& entry : remote_nodes_) {
    if (std::find(alive.begin(), alive.end(), entry.first) == alive.end()) continue;
    for (const NodeEntities& node : entry.second.nodes) out->emplace_back(node.name, node.ns);
  }
  return true;
}

}  // namespace kavro_rcl

using kavro_rcl::ContextState;

namespace {

bool context_instance_valid(const rcl_context_t* context) {
  uint64_t id;
  id = __atomic_load_n(reinterpret_cast<const uint64_t*>(context->instance_id_storage),
                       __ATOMIC_SEQ_CST);
  return id != 0;
}

void set_instance_id(rcl_context_t* context, uint64_t id) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(context->instance_id_storage), id, __ATOMIC_SEQ_CST);
}

// Finalises arguments this file parsed (a no-op for zero-initialized ones); it cannot fail then.
void drop_arguments(rcl_arguments_t* arguments) {
  if (arguments->impl && rcl_arguments_fini(arguments) != RCL_RET_OK) rcl_reset_error();
}

}  // namespace

extern "C" {

rcl_ret_t rcl_get_default_domain_id(size_t* domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  const char* env = std::getenv("ROS_DOMAIN_ID");
  if (!env || !*env) return RCL_RET_OK;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(env, &end, 0);
  if (*end != '\0' || end == env) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("ROS_DOMAIN_ID is not an integer: '%s'", env);
    return RCL_RET_ERROR;
  }
  if (errno == ERANGE || v == ULONG_MAX) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("ROS_DOMAIN_ID is out of range: '%s'", env);
    return RCL_RET_ERROR;
  }
  *domain_id = static_cast<size_t>(v);
  return RCL_RET_OK;
}

rcl_init_options_t rcl_get_zero_initialized_init_options(void) {
  rcl_init_options_t o;
  o.impl = nullptr;
  return o;
}

rcl_ret_t rcl_init_options_init(rcl_init_options_t* init_options, rcl_allocator_t allocator) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  if (init_options->impl) {
    RCL_SET_ERROR_MSG("init options already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  if (!rcutils_allocator_is_valid(&allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  auto* impl = new (std::nothrow) rcl_init_options_impl_t{allocator, RCL_DEFAULT_DOMAIN_ID};
  if (!impl) return RCL_RET_BAD_ALLOC;
  init_options->impl = impl;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_copy(const rcl_init_options_t* src, rcl_init_options_t* dst) {
  RCL_CHECK_ARGUMENT_FOR_NULL(src, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(src->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(dst, RCL_RET_INVALID_ARGUMENT);
  if (dst->impl) {
    RCL_SET_ERROR_MSG("destination init options already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  auto* impl = new (std::nothrow) rcl_init_options_impl_t(*src->impl);
  if (!impl) return RCL_RET_BAD_ALLOC;
  dst->impl = impl;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_fini(rcl_init_options_t* init_options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options->impl, RCL_RET_INVALID_ARGUMENT);
  delete init_options->impl;
  init_options->impl = nullptr;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_get_domain_id(const rcl_init_options_t* init_options,
                                         size_t* domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  *domain_id = init_options->impl->domain_id;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_set_domain_id(rcl_init_options_t* init_options, size_t domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options->impl, RCL_RET_INVALID_ARGUMENT);
  init_options->impl->domain_id = domain_id;
  return RCL_RET_OK;
}

const rcl_allocator_t* rcl_init_options_get_allocator(const rcl_init_options_t* init_options) {
  if (!init_options || !init_options->impl) return nullptr;
  return &init_options->impl->allocator;
}

rcl_context_t rcl_get_zero_initialized_context(void) {
  rcl_context_t c;
  c.global_arguments = rcl_get_zero_initialized_arguments();
  c.impl = nullptr;
  std::memset(c.instance_id_storage, 0, sizeof(c.instance_id_storage));
  return c;
}

rcl_ret_t rcl_init(int argc, char const* const* argv, const rcl_init_options_t* options,
                   rcl_context_t* context) {
  if (argc > 0) {
    RCL_CHECK_ARGUMENT_FOR_NULL(argv, RCL_RET_INVALID_ARGUMENT);
    for (int i = 0; i < argc; ++i) {
      if (!argv[i]) {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("argv[%d] is NULL", i);
        return RCL_RET_INVALID_ARGUMENT;
      }
    }
  } else if (argv) {
    RCL_SET_ERROR_MSG("argc is not positive but argv is not NULL");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_FOR_NULL_WITH_MSG(options->impl, "init options not initialized",
                              return RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  if (context->impl) {
    RCL_SET_ERROR_MSG("context already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  size_t domain_id = options->impl->domain_id;
  if (domain_id == RCL_DEFAULT_DOMAIN_ID) {
    if (rcl_get_default_domain_id(&domain_id) != RCL_RET_OK) return RCL_RET_ERROR;
    if (domain_id == RCL_DEFAULT_DOMAIN_ID) domain_id = 0;
  }
  if (domain_id >= UINT32_MAX) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("domain id %zu is out of range", domain_id);
    return RCL_RET_ERROR;
  }
  const char* localhost = std::getenv("ROS_LOCALHOST_ONLY");
  const bool localhost_only = localhost && std::strcmp(localhost, "1") == 0;

  // Unknown ROS arguments are no error here, as in rcl: they stay in the global arguments'
  // unparsed ROS arguments for the program to report.
  rcl_arguments_t arguments = rcl_get_zero_initialized_arguments();
  rcl_ret_t ret = rcl_parse_arguments(argc, argv, options->impl->allocator, &arguments);
  if (ret != RCL_RET_OK) {
    RCUTILS_LOG_ERROR_NAMED("rcl", "Failed to parse global arguments");
    return ret;
  }
  const std::string enclave =
      arguments.impl->enclave.empty() ? std::string("/") : arguments.impl->enclave;
  kavro_rcl::NameProblem problem;
  if (!kavro_rcl::validate_namespace(enclave, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Enclave name is not valid: '%s'. Invalid index: %zu",
                                         problem.reason, problem.index);
    drop_arguments(&arguments);
    return RCL_RET_ERROR;
  }

  auto* impl = new (std::nothrow) rcl_context_impl_t();
  if (!impl) {
    drop_arguments(&arguments);
    return RCL_RET_BAD_ALLOC;
  }
  impl->allocator = options->impl->allocator;
  impl->init_options = rcl_get_zero_initialized_init_options();
  if (rcl_init_options_copy(options, &impl->init_options) != RCL_RET_OK) {
    delete impl;
    drop_arguments(&arguments);
    return RCL_RET_BAD_ALLOC;
  }
  impl->init_options.impl->domain_id = domain_id;
  impl->state = std::make_shared<ContextState>();
  if (!impl->state->open(domain_id, localhost_only, enclave)) {
    const rcl_ret_t ignored = rcl_init_options_fini(&impl->init_options);
    (void)ignored;
    delete impl;
    drop_arguments(&arguments);
    return RCL_RET_ERROR;
  }
  context->global_arguments = arguments;
  context->impl = impl;
  set_instance_id(context, kavro_rcl::g_next_instance_id++);
  return RCL_RET_OK;
}

rcl_ret_t rcl_shutdown(rcl_context_t* context) {
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_FOR_NULL_WITH_MSG(context->impl, "context is zero-initialized",
                              return RCL_RET_INVALID_ARGUMENT);
  if (!context_instance_valid(context)) {
    RCL_SET_ERROR_MSG("context already shut down");
    return RCL_RET_ALREADY_SHUTDOWN;
  }
  set_instance_id(context, 0);
  return RCL_RET_OK;
}

rcl_ret_t rcl_context_fini(rcl_context_t* context) {
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  if (!context->impl) return RCL_RET_OK;
  if (context_instance_valid(context)) {
    RCL_SET_ERROR_MSG("context is still valid: call rcl_shutdown first");
    return RCL_RET_INVALID_ARGUMENT;
  }
  context->impl->state->close();
  drop_arguments(&context->global_arguments);
  const rcl_ret_t ignored = rcl_init_options_fini(&context->impl->init_options);
  (void)ignored;
  delete context->impl;
  *context = rcl_get_zero_initialized_context();
  return RCL_RET_OK;
}

const rcl_init_options_t* rcl_context_get_init_options(const rcl_context_t* context) {
  if (!context || !context->impl) return nullptr;
  return &context->impl->init_options;
}

rcl_context_instance_id_t rcl_context_get_instance_id(const rcl_context_t* context) {
  if (!context) return 0;
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(context->instance_id_storage),
                         __ATOMIC_SEQ_CST);
}

rcl_ret_t rcl_context_get_domain_id(rcl_context_t* context, size_t* domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  if (!rcl_context_is_valid(context)) {
    RCL_SET_ERROR_MSG("context is not valid");
    return RCL_RET_INVALID_ARGUMENT;
  }
  *domain_id = context->impl->state->domain_id();
  return RCL_RET_OK;
}

bool rcl_context_is_valid(const rcl_context_t* context) {
  return context && context->impl && context_instance_valid(context);
}

}  // extern "C"
