#pragma once

#include <rmw/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

// What one subscription forwarded to the simulator, per publisher, so that the subscription
// that replaces it (re-made for other QoS) forwards none of it again. A DDS reader delivers each
// message of a publisher once, but a new reader of a transient-local publisher receives the
// publisher's history again, and while the old and the new reader both exist a live message
// reaches both.
//
// A message is known by its publisher's gid and its sequence number, or its source timestamp
// where the middleware gives none (rmw_cyclonedds_cpp and the platform layer give none): the gid
// is the same for every reader in the participant, and a replayed message keeps its timestamp.
// A message without either (timestamp 0) is never taken for a repeat.
//
// Contract: Note() each message forwarded; Handover() when the subscription is re-made. From
// then on Repeated() is true for a message among the last kRemembered that its publisher had
// forwarded before, until the publisher gives one newer than all of those (its history is
// over; later messages are new). Messages the first subscription never received (published
// before it matched) are not repeats: they are forwarded, after those it forwarded.
// Memory: at most kPublishers publishers (the least recently heard is forgotten).
// One thread: the subscription worker.
class ForwardedLog {
 public:
  static constexpr size_t kRemembered = 1024;  // deeper than the history of usual publishers
  static constexpr size_t kPublishers = 16;

  // Whether the message of `info` was forwarded before the last hand-over.
  bool Repeated(const rmw_message_info_t& info);
  // The message of `info` was forwarded.
  void Note(const rmw_message_info_t& info);
  // The subscription is replaced: what was noted so far is what a repeat is.
  void Handover();

 private:
  using Gid = std::array<uint8_t, RMW_GID_STORAGE_SIZE>;
  struct Publisher {
    std::vector<int64_t> recent;         // a ring of the last kRemembered keys
    size_t next = 0;                     // where the next key goes once the ring is full
    uint64_t heard = 0;                  // when it was last noted, on `clock_`
    std::unordered_set<int64_t> before;  // after a hand-over: the keys forwarded before it
    int64_t newest_before = 0;           // the largest of them
  };

  static Gid GidOf(const rmw_message_info_t& info);
  // The message's key within its publisher; 0 when it has none.
  static int64_t KeyOf(const rmw_message_info_t& info);

  std::map<Gid, Publisher> publishers_;
  uint64_t clock_ = 0;  // notes so far
};
