// The per-context DDS state: the participant, the ros_discovery_info announcements of this
// context's nodes and endpoints, and the graph as the built-in topics and the other
// participants' announcements describe it.
#include <algorithm>
#include <cstring>
#include <map>

#include "cdr_stream.hpp"
#include "domain.hpp"
#include "internal.hpp"
#include "names.hpp"
#include "rcl/error_handling.h"
#include "type_hash.hpp"

namespace kavro_rcl {

namespace {

// Keeps one context's view of the ROS graph and publishes its own part of it. open() creates the
// participant, the announcement writer and reader, the built-in topic readers and, last, a
// discovery thread. That thread and the graph queries both drain the readers into the same maps
// under graph_mutex_, so a query sees what has arrived even if the thread has not run yet. The
// context's own nodes live in nodes_ under mutex_, and each change to them sends the complete list
// again. Reply holds have a third lock, holds_mutex_, and are flushed on the discovery thread.
// close() stops the thread before it deletes the entities the thread waits on.
const char* const kDiscoveryTopic = "ros_discovery_info";
const char* const kDiscoveryType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// An announcement whose Gids have `gid_size` bytes (at most a Gid's).
bool decode_discovery(const std::vector<uint8_t>& bytes, size_t gid_size, GuidKey* key,
                      std::vector<NodeEntities>* nodes) {
  // The field order mirrors announce_locked(): participant Gid, node count, then for each node its
  // namespace, name, reader Gids and writer Gids. On false, `nodes` may hold part of the
  // announcement, so the caller has to discard it.
  CdrReader in(bytes.data(), bytes.size());
  Gid gid{};
  uint32_t count;
  if (!in.header() || !in.bytes(gid.data(), gid_size) || !in.number(&count)) return false;
  // Only the 16 GUID bytes form the key, so it equals the key the built-in participant topic
  // gives, whatever the Gid size on the wire.
  std::copy(gid.begin(), gid.begin() + 16, key->begin());
  nodes->clear();
  for (uint32_t i = 0; i < count; ++i) {
    NodeEntities node;
    if (!in.str(&node.ns) || !in.str(&node.name)) return false;
    for (auto* list : {&node.readers, &node.writers}) {
      uint32_t n;
      // Bounds the count by the bytes left before anything is allocated: with 24-byte Gids and 50
      // bytes remaining, a count of 3 is rejected because 50 / 24 is 2. A corrupt length therefore
      // cannot cause a huge allocation.
      if (!in.number(&n) || n > in.remaining() / gid_size) return false;
      // Zero-filled first, so a 16-byte Gid read from the wire has the same zero tail as one made
      // by gid_of() and the two compare equal.
      list->assign(n, Gid{});
      for (auto& g : *list) {
        if (!in.bytes(g.data(), gid_size)) return false;
      }
    }
    nodes->push_back(std::move(node));
  }
  return true;
}

constexpr uint32_t kAnyInstance =
    DDS_ANY_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE;
// Every loan of a built-in reader's samples has this size: Cyclone DDS keeps one loan buffer per
// reader and, once it has grown, fills every slot of it into the caller's array.
constexpr size_t kBuiltinBatch = 256;

// Takes every sample of a built-in topic reader into `fn(sample, alive)`: `alive` false for an
// entity that has gone (its key is set even without data). Taking frees the instances of
// entities that have gone; a reader that is only read keeps the last sample of every entity
// that ever existed on the domain.
template <typename T, typename Fn>
void take_builtin(BuiltinBuffers& buffers, dds_entity_t reader, Fn fn) {
  // Drains in batches: with 300 samples waiting, the rounds take 256, then 44, and the next finds
  // none and returns. An error code also ends the loop. Samples are on loan until
  // dds_return_loan(), so `fn` must copy whatever it wants to keep.
  std::vector<void*>& samples = buffers.samples;
  std::vector<dds_sample_info_t>& infos = buffers.infos;
  for (;;) {
    // Null slots ask DDS to lend its own sample memory; pointers left over from the previous round
    // would be taken for buffers supplied by the caller.
    std::fill(samples.begin(), samples.end(), nullptr);
    const int n = dds_take_mask(reader, samples.data(), infos.data(), kBuiltinBatch, kBuiltinBatch,
                                kAnyInstance);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const bool alive = infos[i].instance_state == DDS_IST_ALIVE;
      if (alive && !infos[i].valid_data) continue;  // nothing to learn
      fn(*static_cast<const T*>(samples[i]), alive);
    }
    dds_return_loan(reader, samples.data(), n);
  }
}

// How many samples `reader` holds, at most `kBuiltinBatch`.
size_t count_samples(BuiltinBuffers& buffers, dds_entity_t reader) {
  // Reads instead of taking, so the samples stay in the reader. They become marked as read, which
  // does not hide them from take_builtin() because its mask accepts every sample state. An error
  // counts as 0.
  std::vector<void*>& samples = buffers.samples;
  std::vector<dds_sample_info_t>& infos = buffers.infos;
  std::fill(samples.begin(), samples.end(), nullptr);
  const int n = dds_read_mask(reader, samples.data(), infos.data(), kBuiltinBatch, kBuiltinBatch,
                              kAnyInstance);
  if (n <= 0) return 0;
  dds_return_loan(reader, samples.data(), n);
  return static_cast<size_t>(n);
}

}  // namespace

// The 16 GUID bytes come first and the rest of the Gid stays zero. If DDS cannot give a GUID, the
// result is all zeros.
Gid gid_of(dds_entity_t entity) {
  Gid gid{};
  dds_guid_t guid;
  if (dds_get_guid(entity, &guid) == DDS_RETCODE_OK) std::memcpy(gid.data(), guid.v, 16);
  return gid;
}

// Reads the two leading fields of a service message, client id then sequence number, without
// touching the payload behind them. On false, `guid` may already have been written.
bool peek_service_header(const std::vector<uint8_t>& bytes, uint64_t* guid, int64_t* seq) {
  CdrReader in(bytes.data(), bytes.size());
  return in.header() && in.number(guid) && in.number(seq);
}

ContextState::~ContextState() { close(); }

// Once the domain reference is held, each failure path goes through close(), which undoes whatever
// has been created so far. mutex_ must not be held at those points, since close() locks it.
bool ContextState::open(size_t domain_id, bool localhost_only, const std::string& enclave) {
  domain_id_ = domain_id;
  dialect_ = dialect_from_environment();
  if (!acquire_domain(domain_id, localhost_only)) return false;
  // Recorded separately from the participant so that close() gives the domain back even when
  // creating the participant fails, and gives it back only once.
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
  // Depth 1 is enough because each announcement carries the full node list. With transient-local
  // durability, a participant that joins later still receives the latest one.
  dds_qset_history(wq, DDS_HISTORY_KEEP_LAST, 1);
  dds_qset_writer_data_lifecycle(wq, false);
  dds_qos_t* rq = dds_create_qos();
  dds_qset_reliability(rq, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(rq, DDS_DURABILITY_TRANSIENT_LOCAL);
  // Keeping all samples means that no unread announcement is displaced by a later one before it is
  // taken.
  dds_qset_history(rq, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
  // This context's own announcements are not delivered back to it, which is why the queries look
  // up its own nodes in nodes_ rather than in remote_nodes_.
  dds_qset_ignorelocal(rq, DDS_IGNORELOCAL_PARTICIPANT);
  set_endpoint_user_data(wq, dialect_, "", discovery_type_hash(dialect_));
  set_endpoint_user_data(rq, dialect_, "", discovery_type_hash(dialect_));
  if (topic > 0) {
    info_writer_ = dds_create_writer(participant_, topic, wq, nullptr);
    info_reader_ = dds_create_reader(participant_, topic, rq, nullptr);
  }
  dds_delete_qos(wq);
  dds_delete_qos(rq);
  // Both buffers must have kBuiltinBatch entries before the first take, as DDS is told that it may
  // fill that many.
  builtin_buffers_.samples.assign(kBuiltinBatch, nullptr);
  builtin_buffers_.infos.assign(kBuiltinBatch, dds_sample_info_t{});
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
  // The thread wakes when a peer announces its nodes and when any entity comes or goes.
  discovery_waitset_ = dds_create_waitset(participant_);
  stop_guard_ = dds_create_guardcondition(participant_);
  replies_guard_ = dds_create_guardcondition(participant_);
  bool attached = discovery_waitset_ > 0 && stop_guard_ > 0 && replies_guard_ > 0 &&
                  dds_waitset_attach(discovery_waitset_, stop_guard_, 0) == DDS_RETCODE_OK &&
                  dds_waitset_attach(discovery_waitset_, replies_guard_, 0) == DDS_RETCODE_OK;
  for (const dds_entity_t reader :
       {info_reader_, builtin_participants_, builtin_publications_, builtin_subscriptions_}) {
    // A read condition stays triggered for as long as its reader holds samples, so the thread must
    // take from all four readers on waking or the next wait would return at once. The handles need
    // not be stored: conditions are deleted along with their reader.
    const dds_entity_t condition = dds_create_readcondition(reader, DDS_ANY_STATE);
    attached = attached && condition > 0 &&
               dds_waitset_attach(discovery_waitset_, condition, 0) == DDS_RETCODE_OK;
  }
  if (!attached) {
    RCL_SET_ERROR_MSG("cannot create the DDS discovery waitset");
    close();
    return false;
  }
  // Started after the last step that can fail, so the error paths above never have a running
  // thread to join.
  discovery_thread_ = std::thread(&ContextState::discovery_loop, this);
  std::lock_guard<std::mutex> lock(mutex_);
  // Announces the participant with an empty node list, before any node is added.
  announce_locked();
  return true;
}

void ContextState::discovery_loop() {
  // Six slots match the two guard conditions and four read conditions attached in open(). Which of
  // them fired is not examined: each pass services every source, and a timeout (0) runs the same
  // pass.
  dds_attach_t triggered[6];
  dds_duration_t timeout = DDS_INFINITY;
  while (!stopping_) {
    const dds_return_t n = dds_waitset_wait(discovery_waitset_, triggered, 6, timeout);
    if (n < 0 || stopping_) break;
    dds_duration_t recheck;
    {
      std::lock_guard<std::mutex> lock(graph_mutex_);
      take_announcements_locked();
      take_builtin_locked();
      const auto now = std::chrono::steady_clock::now();
      // Expiry runs only when something is due. The due time is then computed again, since the
      // pass may have dropped entries or marked them as seen.
      if (next_due_locked() <= now) alive_participants_locked();
      const auto due = next_due_locked();
      // Turns the next expiry into a relative wait: an entry due 300 ms from now gives at most 300
      // ms, and with nothing pending the wait has no limit.
      recheck =
          due == std::chrono::steady_clock::time_point::max()
              ? DDS_INFINITY
              : std::max<dds_duration_t>(
                    0, std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count());
    }
    bool woken;
    // Reset before flushing, not after: a wake that arrives during the flush then sets the
    // condition again and causes another pass instead of being lost.
    dds_take_guardcondition(replies_guard_, &woken);
    // Runs after graph_mutex_ is released, so no Flush() is called with the graph locked. The
    // earlier of the two deadlines bounds the next wait.
    timeout = std::min(recheck, flush_reply_holds());
  }
}

// Stores the bare pointer, so the hold must stay alive until remove_reply_hold() has returned.
// Registering does not wake the discovery thread; wake_replies() does.
void ContextState::add_reply_hold(ReplyHold* hold) {
  std::lock_guard<std::mutex> lock(holds_mutex_);
  reply_holds_.push_back(hold);
}

// Waits for a flush in progress, because flush_reply_holds() keeps the same mutex throughout.
// After it returns, the thread no longer touches the hold. Calling it from within Flush() would
// deadlock.
void ContextState::remove_reply_hold(ReplyHold* hold) {
  std::lock_guard<std::mutex> lock(holds_mutex_);
  reply_holds_.erase(std::remove(reply_holds_.begin(), reply_holds_.end(), hold),
                     reply_holds_.end());
}

// The callback runs on a DDS thread and only triggers the guard condition, leaving the flushing to
// the discovery thread. It is handed `this`, so the context must outlive the writer's use of the
// listener. DDS keeps its own copy, so the local listener can be deleted at once.
void ContextState::listen_for_readers(dds_entity_t reply_writer) {
  dds_listener_t* listener = dds_create_listener(this);
  dds_lset_publication_matched(listener,
                               [](dds_entity_t, dds_publication_matched_status_t, void* state) {
                                 static_cast<ContextState*>(state)->wake_replies();
                               });
  dds_set_listener(reply_writer, listener);
  dds_delete_listener(listener);
}

// The trigger stays set until the discovery thread takes it, so several calls before then merge
// into one pass.
void ContextState::wake_replies() { dds_set_guardcondition(replies_guard_, true); }

// Each Flush() returns how long the thread may wait before calling it again, and the smallest
// value wins. Without holds the result is DDS_INFINITY, meaning no deadline.
dds_duration_t ContextState::flush_reply_holds() {
  std::lock_guard<std::mutex> lock(holds_mutex_);
  dds_duration_t next = DDS_INFINITY;
  for (ReplyHold* hold : reply_holds_) next = std::min(next, hold->Flush());
  return next;
}

// Needs graph_mutex_. A malformed announcement, or one from a participant that recently went, is
// dropped and leaves the stored entry as it was.
void ContextState::take_announcements_locked() {
  for (;;) {
    ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    const int n = dds_takecdr(info_reader_, &sd, 1, &info, DDS_ANY_STATE);
    if (n <= 0) break;
    if (info.valid_data) {
      GuidKey key;
      RemoteParticipant remote;
      // The cast relies on info_reader_ belonging to the topic made by create_raw_topic(), whose
      // samples are RawSerdata.
      if (decode_discovery(reinterpret_cast<RawSerdata*>(sd)->bytes, discovery_gid_size(dialect_),
                           &key, &remote.nodes) &&
          recently_gone_.count(key) == 0) {
        remote.received = std::chrono::steady_clock::now();
        RemoteParticipant& entry = remote_nodes_[key];
        // The new announcement replaces the whole entry, so the flag is carried over; otherwise a
        // participant already seen would be treated as unseen again and become subject to expiry.
        remote.seen_alive = entry.seen_alive;
        entry = std::move(remote);
      }
    }
    ddsi_serdata_unref(sd);
  }
}

void ContextState::take_builtin_locked() {
  // A participant's last announcement may still be on its way when it is seen going: it is
  // not taken in once the participant is known to have gone.
  const auto now = std::chrono::steady_clock::now();
  take_builtin<dds_builtintopic_participant_t>(
      builtin_buffers_, builtin_participants_,
      [this, now](const dds_builtintopic_participant_t& p, bool alive) {
        GuidKey k;
        std::memcpy(k.data(), p.key.v, 16);
        if (alive) {
          participants_.insert(k);
          return;
        }
        // A departure removes the participant and its nodes immediately. The time noted in
        // recently_gone_ lets take_announcements_locked() refuse a late announcement that would
        // bring the nodes back.
        participants_.erase(k);
        remote_nodes_.erase(k);
        recently_gone_[k] = now;
      });
  for (const bool publications : {true, false}) {
    auto& records = publications ? publications_ : subscriptions_;
    take_builtin<dds_builtintopic_endpoint_t>(
        builtin_buffers_, publications ? builtin_publications_ : builtin_subscriptions_,
        [&](const dds_builtintopic_endpoint_t& e, bool alive) {
          GuidKey k;
          std::memcpy(k.data(), e.key.v, 16);
          // A sample without names cannot describe an endpoint and is handled like a departure.
          // For an endpoint already known, the code below overwrites its record, so a changed QoS
          // is picked up.
          if (!alive || !e.topic_name || !e.type_name) {
            records.erase(k);
            return;
          }
          EndpointRecord& record = records[k];
          record.topic_name = e.topic_name;
          record.type_name = e.type_name;
          std::memcpy(record.gid.data(), e.key.v, 16);
          std::memcpy(record.participant.data(), e.participant_key.v, 16);
          record.qos = qos_from_dds(e.qos, !publications);
        });
  }
}

// Needs graph_mutex_. Besides returning a copy of the live keys, it is the only place that marks
// remote entries as seen and expires old ones.
std::vector<GuidKey> ContextState::alive_participants_locked() {
  take_builtin_locked();
  const std::vector<GuidKey> alive(participants_.begin(), participants_.end());
  // An announcement can arrive before its participant shows up in the built-in topic, so an
  // entry whose participant was never seen is dropped once it has been missing a while.
  const auto now = std::chrono::steady_clock::now();
  for (auto it = remote_nodes_.begin(); it != remote_nodes_.end();) {
    if (participants_.count(it->first)) {
      it->second.seen_alive = true;
      ++it;
    } else if (!it->second.seen_alive && it->second.received + kUnseen <= now) {
      it = remote_nodes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = recently_gone_.begin(); it != recently_gone_.end();) {
    it = it->second + kUnseen <= now ? recently_gone_.erase(it) : std::next(it);
  }
  return alive;
}

// The earliest moment at which an entry can expire, or time_point::max() if none can. A fresh
// announcement counts even if its participant is already known, until alive_participants_locked()
// has marked it as seen.
std::chrono::steady_clock::time_point ContextState::next_due_locked() const {
  auto due = std::chrono::steady_clock::time_point::max();
  for (const auto& [key, remote] : remote_nodes_) {
    if (!remote.seen_alive) due = std::min(due, remote.received + kUnseen);
  }
  for (const auto& [key, when] : recently_gone_) due = std::min(due, when + kUnseen);
  return due;
}

// The sample count is read after the readers have been drained, so it shows what is left in them
// or has just arrived, at most kBuiltinBatch for each reader.
GraphRecords ContextState::graph_records() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_builtin_locked();
  GraphRecords records;
  records.participants = participants_.size();
  records.publications = publications_.size();
  records.subscriptions = subscriptions_.size();
  for (const dds_entity_t reader :
       {builtin_participants_, builtin_publications_, builtin_subscriptions_}) {
    records.reader_samples += count_samples(builtin_buffers_, reader);
  }
  records.remote_participants = remote_nodes_.size();
  records.gone_participants = recently_gone_.size();
  return records;
}

// Can be called repeatedly, as open()'s error paths and the destructor both may: each step checks
// its own state and then resets it. It must not run on the discovery thread, which would be
// joining itself.
void ContextState::close() {
  if (discovery_thread_.joinable()) {
    // Set before the guard condition is triggered, so the woken thread finds the flag and leaves
    // its loop.
    stopping_ = true;
    dds_set_guardcondition(stop_guard_, true);
    discovery_thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Deleting the participant deletes the entities created under it, so the other handles only need
  // zeroing. It comes before release_domain(), while the domain is still held.
  if (participant_ > 0) dds_delete(participant_);
  participant_ = info_writer_ = info_reader_ = 0;
  discovery_waitset_ = stop_guard_ = replies_guard_ = 0;
  builtin_participants_ = builtin_publications_ = builtin_subscriptions_ = 0;
  info_type_ = nullptr;
  if (domain_ref_) release_domain(domain_id_);
  domain_ref_ = false;
}

// Needs mutex_, which also makes announcements go out in the order of the changes, so the last one
// sent holds the latest state. Does nothing while there is no writer. With 24-byte Gids, a single
// node "a" in namespace "/" without endpoints takes 56 bytes: header 4, Gid 24, count 4, two
// padded strings of 8, and two zero counts of 4.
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
  // Hands the sample's reference over to DDS, so it is not released here.
  dds_writecdr(info_writer_, &d->c);
}

// Keeps the pointer, not a copy: `node` must stay valid until remove_node(). Later announcements
// read its lists under mutex_, so endpoints have to be changed through add_endpoint() and
// remove_endpoint().
void ContextState::add_node(NodeEntities* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.push_back(node);
  announce_locked();
}

// Once this returns, the context no longer uses `node`. An unknown node changes nothing, though
// the list is still announced.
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

// Removes the first matching Gid. One that is not listed is ignored, and the unchanged list is
// announced again.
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

// Joins the first 12 bytes of the participant's GUID with a counter in big-endian order, which
// keeps ids within one context distinct until the counter wraps. A counter of 258 gives the bytes
// 0, 0, 1, 2, so the text ends in ".0.0.1.2".
std::string ContextState::next_endpoint_id() {
  const uint32_t n = ++endpoint_counter_;
  uint8_t id[16];
  std::memcpy(id, gid_.data(), 12);
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::string s;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    // The first byte is padded with a space to two characters, and the others have a dot and no
    // padding: 0x0a becomes ".a". The longest piece, ".ff" with its NUL, exactly fills `buf`.
    std::snprintf(buf, sizeof(buf), i ? ".%x" : "%2x", id[i]);
    s += buf;
  }
  return s;
}

// Appends one pair for each endpoint, so a topic with three writers appears three times. Returns
// false, with `out` untouched, when the context is not open.
bool ContextState::endpoints(bool publications,
                             std::vector<std::pair<std::string, std::string>>* out) {
  if (builtin_publications_ <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_builtin_locked();
  for (const auto& [key, record] : publications ? publications_ : subscriptions_) {
    out->emplace_back(record.topic_name, record.type_name);
  }
  return true;
}

// Compares the topic name exactly as DDS carries it; each match adds 1.
bool ContextState::count_endpoints(bool publications, const std::string& topic_name,
                                   size_t* count) {
  if (builtin_publications_ <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_builtin_locked();
  *count = 0;
  for (const auto& [key, record] : publications ? publications_ : subscriptions_) {
    *count += record.topic_name == topic_name;
  }
  return true;
}

// Appends copies, so the caller can use the records after the lock is released.
bool ContextState::endpoint_records(bool publications, const std::string& topic_name,
                                    std::vector<EndpointRecord>* out) {
  if (builtin_publications_ <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_builtin_locked();
  for (const auto& [key, record] : publications ? publications_ : subscriptions_) {
    if (record.topic_name == topic_name) out->push_back(record);
  }
  return true;
}

// Finds the node that announced an endpoint. False also covers an endpoint whose announcement has
// not arrived yet; `name` and `ns` are written only on a match.
bool ContextState::endpoint_node(const GuidKey& participant, const Gid& gid, bool reader,
                                 std::string* name, std::string* ns) {
  const auto lists = [&](const NodeEntities& node) {
    const std::vector<Gid>& list = reader ? node.readers : node.writers;
    if (std::find(list.begin(), list.end(), gid) == list.end()) return false;
    *name = node.name;
    *ns = node.ns;
    return true;
  };
  // Compares the 16 key bytes with the start of this participant's Gid. Its own nodes are under
  // mutex_, remote ones under graph_mutex_, and each branch takes just the lock it needs.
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

// Appends this context's nodes first, and they remain in `out` even when the result is false. The
// first lock is released before graph_mutex_ is taken, so the two are never held together here.
bool ContextState::node_names(std::vector<std::pair<std::string, std::string>>* out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const NodeEntities* node : nodes_) out->emplace_back(node->name, node->ns);
  }
  if (info_reader_ <= 0 || builtin_participants_ <= 0) return false;
  std::lock_guard<std::mutex> lock(graph_mutex_);
  take_announcements_locked();
  // Called after the announcements are taken, so a participant found to have gone loses even an
  // announcement stored a moment ago.
  const std::vector<GuidKey> alive = alive_participants_locked();
  for (const auto& entry : remote_nodes_) {
    // An announcement whose participant has not shown up yet stays stored but is not reported.
    if (std::find(alive.begin(), alive.end(), entry.first) == alive.end()) continue;
    for (const NodeEntities& node : entry.second.nodes) out->emplace_back(node.name, node.ns);
  }
  return true;
}

}  // namespace kavro_rcl
