// Internal state behind the rcl handles.
//
// Threading: one ContextState per context, shared (shared_ptr) by the context, its nodes and
// every endpoint so that finalising in any order is safe. `mutex` guards the node list and
// each node's endpoint GID lists, and serialises the ros_discovery_info announcements;
// `graph_mutex` guards the graph (alive participants and endpoints, the cache of remote nodes)
// and the takes from the built-in topic readers; `holds_mutex` the list of reply holds.
// DDS calls are thread-safe themselves.
#ifndef KAVRO_RCL_INTERNAL_HPP_
#define KAVRO_RCL_INTERNAL_HPP_

#include <dds/dds.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dialect.hpp"
#include "raw_type.hpp"
#include "rcl/client.h"
#include "rcl/context.h"
#include "rcl/error_handling.h"
#include "rcl/guard_condition.h"
#include "rcl/node.h"
#include "rcl/publisher.h"
#include "rcl/service.h"
#include "rcl/subscription.h"
#include "reply_hold.hpp"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace kavro_rcl {

using Gid = std::array<uint8_t, 24>;  // DDS GUID + 8 zero bytes
using GuidKey = std::array<uint8_t, 16>;

extern const char* const kImplementationIdentifier;

// The state behind a handle lives in memory of the caller's allocator (the one its options or
// its init call name), as rcl's does, and goes back to the same allocator. NULL, with the error
// message set, when the allocator gives nothing.
template <typename T>
T* new_with(const rcl_allocator_t& allocator) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "allocators align for max_align_t");
  void* memory = allocator.allocate(sizeof(T), allocator.state);
  if (!memory) {
    RCL_SET_ERROR_MSG("out of memory");
    return nullptr;
  }
  return new (memory) T();
}

// `allocator` by value: it often lives inside `*object`.
template <typename T>
void delete_with(T* object, rcl_allocator_t allocator) {
  if (!object) return;
  object->~T();
  allocator.deallocate(object, allocator.state);
}

// One endpoint as DDS discovery shows it.
struct EndpointRecord {
  std::string topic_name;  // the DDS topic's
  std::string type_name;   // the DDS type's
  Gid gid{};
  GuidKey participant{};
  rmw_qos_profile_t qos{};
};

struct NodeEntities {
  std::string name;
  std::string ns;
  std::vector<Gid> readers;
  std::vector<Gid> writers;
};

// What the discovery of a context holds: the entities in its graph, samples left in its
// built-in topic readers, and participants in its cache of announced nodes.
struct GraphRecords {
  size_t participants = 0;
  size_t publications = 0;
  size_t subscriptions = 0;
  size_t reader_samples = 0;
  size_t remote_participants = 0;
  size_t gone_participants = 0;  // seen going in the last seconds; their announcements ignored
};

// The arrays one loan of a built-in reader's samples fills, made once per context: the
// discovery passes run several times a second under churn, and arrays made anew for each
// (hundreds of KiB) leave the allocator's arenas fragmented.
struct BuiltinBuffers {
  std::vector<void*> samples;
  std::vector<dds_sample_info_t> infos;
};

class ContextState {
 public:
  ~ContextState();

  // Creates the participant and the discovery endpoints. False (error message set) on failure.
  bool open(size_t domain_id, bool localhost_only, const std::string& enclave);
  // Deletes the participant and everything in it; idempotent.
  void close();

  dds_entity_t participant() const { return participant_; }
  const Gid& gid() const { return gid_; }
  size_t domain_id() const { return domain_id_; }
  Dialect dialect() const { return dialect_; }

  // Node registry and the announcements of this participant's entities.
  void add_node(NodeEntities* node);
  void remove_node(NodeEntities* node);
  void add_endpoint(NodeEntities* node, const Gid& gid, bool reader);
  void remove_endpoint(NodeEntities* node, const Gid& gid, bool reader);

  // Every node of the domain known so far: this context's and those announced by live peers.
  bool node_names(std::vector<std::pair<std::string, std::string>>* out);

  // Alive DDS endpoints of the domain (local ones included): (topic name, type name).
  bool endpoints(bool publications, std::vector<std::pair<std::string, std::string>>* out);

  // How many alive DDS endpoints are on the DDS topic `topic_name` (local ones included).
  bool count_endpoints(bool publications, const std::string& topic_name, size_t* count);

  // Alive DDS endpoints on the DDS topic `topic_name` (local ones included), with their QoS.
  bool endpoint_records(bool publications, const std::string& topic_name,
                        std::vector<EndpointRecord>* out);
  // The node (name, namespace) whose announcement lists the reader or writer `gid` of the
  // participant `participant`; false when no node of this context or of a live peer does.
  bool endpoint_node(const GuidKey& participant, const Gid& gid, bool reader, std::string* name,
                     std::string* ns);

  // The services' reply holds, flushed by the discovery thread when a reply writer matches a
  // reader (the listener `listen_for_readers` sets) and when a hold is due. A hold is
  // removed before its service's endpoints go; removing waits for a flush under way.
  void add_reply_hold(ReplyHold* hold);
  void remove_reply_hold(ReplyHold* hold);
  void listen_for_readers(dds_entity_t reply_writer);
  // Makes the discovery thread flush the holds (and learn when the next is due).
  void wake_replies();

  // For tests and diagnostics: what discovery holds now.
  GraphRecords graph_records();

  // "clientid=..." / "serviceid=..." values: unique within the domain.
  std::string next_endpoint_id();

 private:
  void announce_locked();

  std::mutex mutex_;
  dds_entity_t participant_ = 0;
  dds_entity_t info_writer_ = 0;
  dds_entity_t info_reader_ = 0;
  dds_entity_t builtin_participants_ = 0;
  dds_entity_t builtin_publications_ = 0;
  dds_entity_t builtin_subscriptions_ = 0;
  const ddsi_sertype* info_type_ = nullptr;
  size_t domain_id_ = 0;
  Dialect dialect_ = Dialect::kHumble;  // fixed by open()
  bool domain_ref_ = false;
  Gid gid_{};
  std::vector<NodeEntities*> nodes_;
  std::atomic<uint32_t> endpoint_counter_{0};

  // Announcements of other participants and the built-in topics' samples are taken as they
  // come by a thread of the context, so they never pile up in the readers, and the graph
  // holds live entities only. The thread wakes on either, when a reply hold is due or a
  // reply writer matches, and when a cached announcement's participant is due to be checked;
  // it ends when `stop_guard_` is triggered.
  void discovery_loop();
  void take_announcements_locked();
  // Takes every sample of the built-in topic readers into the graph below (an entity that
  // comes is entered, one that goes is removed), so the readers hold nothing between passes;
  // each query takes what has come since, so it sees what the readers would show.
  void take_builtin_locked();
  // The participants the built-in topic has alive (marking their cached announcements seen);
  // drops cached announcements of participants never seen for `kUnseen`, and the record of
  // those seen going `kUnseen` ago.
  std::vector<GuidKey> alive_participants_locked();
  // When the next of those is due; time_point::max() when none is.
  std::chrono::steady_clock::time_point next_due_locked() const;
  static constexpr std::chrono::seconds kUnseen{10};

  struct RemoteParticipant {
    std::vector<NodeEntities> nodes;
    std::chrono::steady_clock::time_point received;
    bool seen_alive = false;  // its participant was seen alive: it goes when that goes
  };
  std::mutex graph_mutex_;
  BuiltinBuffers builtin_buffers_;  // under graph_mutex_, as every read of the built-in readers
  std::set<GuidKey> participants_;  // alive, this one included
  std::map<GuidKey, EndpointRecord> publications_;  // alive DDS writers and readers by key
  std::map<GuidKey, EndpointRecord> subscriptions_;
  std::map<GuidKey, RemoteParticipant> remote_nodes_;
  std::map<GuidKey, std::chrono::steady_clock::time_point> recently_gone_;  // when seen going
  dds_entity_t discovery_waitset_ = 0;
  dds_entity_t stop_guard_ = 0;
  dds_entity_t replies_guard_ = 0;
  // The time until the first hold is due (DDS_INFINITY when none is).
  dds_duration_t flush_reply_holds();
  std::mutex holds_mutex_;  // taken before a hold's own
  std::vector<ReplyHold*> reply_holds_;
  std::atomic<bool> stopping_{false};
  std::thread discovery_thread_;
};

// Introspection tables and DDS type name of one message type.
struct TypeInfo {
  const rosidl_typesupport_introspection_c__MessageMembers* members = nullptr;
  std::string dds_type_name;
  std::string type_hash;  // RIHS01, "" when the tables cannot be described
};

// Resolves a type support handle to the introspection tables (sets the error message on
// failure). The result lives for the process.
const TypeInfo* message_type_info(const rosidl_message_type_support_t* type_support);
bool service_type_info(const rosidl_service_type_support_t* type_support, const TypeInfo** request,
                       const TypeInfo** response);

// The argument checks every endpoint init runs first, in rcl's order: a valid node, an
// entity not yet initialised, non-null type support, name and options, a valid allocator.
rcl_ret_t check_endpoint_init(const rcl_node_t* node, const void* entity_impl,
                              const void* type_support, const char* name, const void* options,
                              const rcl_allocator_t* allocator);

// The ROS QoS profile as DDS QoS (NULL and the error message set when it cannot be mapped).
dds_qos_t* make_qos(const rmw_qos_profile_t& profile, bool ignore_local);
// The reverse, for what discovery shows of an endpoint: policies DDS leaves unset are its
// defaults for that side, unset durations RMW_DURATION_INFINITE.
rmw_qos_profile_t qos_from_dds(const dds_qos_t* qos, bool reader);

Gid gid_of(dds_entity_t entity);

// "pkg::msg::dds_::Name_" -> "pkg/msg/Name"; names not in that form are given unchanged.
std::string demangle_type(const std::string& dds_type);

// Which way samples go through an endpoint.
enum class Role { kReader, kWriter };

// One DDS reader or writer on a topic of its own: a publisher's or a subscription's DDS side,
// or either half of a service or a client. A reader has a read condition (deleted with it).
struct DdsEndpoint {
  dds_entity_t topic = 0;
  dds_entity_t entity = 0;  // the reader or the writer
  dds_entity_t read_condition = 0;
  const ddsi_sertype* sertype = nullptr;  // the topic's type as registered in the domain
  dds_instance_handle_t handle = 0;
  Gid gid{};
};

// Creates the topic `topic_name` of the byte-carrying type `dds_type_name`, a reader or writer
// on it with `qos`, and a reader's read condition. On failure deletes what it made, leaves
// `*out` empty and returns the DDS error (< 0).
dds_return_t open_endpoint(dds_entity_t participant, const std::string& topic_name,
                           const std::string& dds_type_name, const dds_qos_t* qos, Role role,
                           DdsEndpoint* out);
// Deletes the reader or writer and its topic; leaves `*endpoint` empty. Idempotent.
void close_endpoint(DdsEndpoint* endpoint);

// The value of `key` in a "k=v;k=v;" USER_DATA text; false when absent.
bool user_data_value(const dds_qos_t* qos, const std::string& key, std::string* value);
// Every value of `key` among the endpoints matched with `entity` (a reader's publications or
// a writer's subscriptions); `matched` receives how many endpoints are matched.
std::vector<std::string> matched_ids(dds_entity_t entity, bool writer, const std::string& key,
                                     size_t* matched);

// Reads a 4-byte encapsulation header and the 16-byte service header without decoding the rest.
bool peek_service_header(const std::vector<uint8_t>& bytes, uint64_t* guid, int64_t* seq);

}  // namespace kavro_rcl

struct rcl_context_impl_t {
  rcl_allocator_t allocator;
  rcl_init_options_t init_options;
  std::shared_ptr<kavro_rcl::ContextState> state;
};

// Plain data, allocated with the options' allocator.
struct rcl_guard_condition_impl_t {
  dds_entity_t entity;  // a Cyclone guard condition owned by the library, not the participant
  rcl_guard_condition_options_t options;
};

struct rcl_node_impl_t {
  std::shared_ptr<kavro_rcl::ContextState> state;
  kavro_rcl::NodeEntities entities;  // name, namespace and GIDs (GIDs under state->mutex_)
  std::string fqn;
  std::string logger_name;  // the fully qualified name with dots, without the leading one
  rcl_node_options_t options;
};

// A publisher or subscription owns one DDS endpoint (its writer or reader); a service or client
// owns two, one on its request topic and one on its reply topic.
struct rcl_publisher_impl_t {
  std::shared_ptr<kavro_rcl::ContextState> state;
  const rcl_context_t* context = nullptr;  // validity of the endpoint follows it
  const kavro_rcl::TypeInfo* type = nullptr;
  kavro_rcl::DdsEndpoint dds;  // the writer
  std::string topic_name;
  rcl_publisher_options_t options;
  std::atomic<size_t> size_hint{0};  // last encoded size, to reserve the next buffer
};

struct rcl_subscription_impl_t {
  std::shared_ptr<kavro_rcl::ContextState> state;
  const rcl_context_t* context = nullptr;  // validity of the endpoint follows it
  const kavro_rcl::TypeInfo* type = nullptr;
  kavro_rcl::DdsEndpoint dds;  // the reader
  std::string topic_name;
  rcl_subscription_options_t options;
};

struct rcl_service_impl_t {
  std::shared_ptr<kavro_rcl::ContextState> state;
  const rcl_context_t* context = nullptr;  // validity of the endpoint follows it
  const kavro_rcl::TypeInfo* request_type = nullptr;
  const kavro_rcl::TypeInfo* response_type = nullptr;
  kavro_rcl::DdsEndpoint request, reply;  // a reader, a writer
  std::string service_name;
  rcl_service_options_t options;
  std::unique_ptr<kavro_rcl::ReplyHold> hold;  // replies to clients not matched yet
};

struct rcl_client_impl_t {
  std::shared_ptr<kavro_rcl::ContextState> state;
  const rcl_context_t* context = nullptr;  // validity of the endpoint follows it
  const kavro_rcl::TypeInfo* request_type = nullptr;
  const kavro_rcl::TypeInfo* response_type = nullptr;
  kavro_rcl::DdsEndpoint request,
      reply;  // a writer (its instance handle is the client id), a reader
  std::string service_name;
  rcl_client_options_t options;
};

#endif  // KAVRO_RCL_INTERNAL_HPP_
