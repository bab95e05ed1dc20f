#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_fifo.h"
#include "console.h"
#include "link/link.h"
#include "ros_side.h"
#include "safe_queue.h"

// The two pumps of the TopicCall stream; like the supervisor they live as long as the client
// and serve one link after the other:
//  - the writer: topic queue -> stream, from the moment the endpoints exist (NODES_CREATED);
//    until then, and while no link is there, messages wait in the queue;
//  - the reader: stream -> RosSide::Publish. Messages that come before the endpoints exist (the
//    link's first lists) are held in one BoundedFifo, within the bounds and the hold time,
//    and published in order by the supervisor (DeliverHeld) once they do.
// Each waits for a link it has not served yet (CurrentLink::changed), serves it until it ends,
// then lets go of it. The writer waits on the topic queue, or on `changed` before the endpoints
// exist; the reader in the stream's Read, which the link's cancel ends.
//
// Threading: `held_mutex_` guards the held messages and `delivering_held_`; it is never held
// while CurrentLink::mutex is taken, nor while RosSide is called or a drop is reported.
class StreamPumps {
 public:
  // Everything given is borrowed and must outlive the pumps.
  StreamPumps(CurrentLink& current, RosSide& ros, SafeQueue<Message>& topics,
              const LinkOptions& options);
  ~StreamPumps();
  StreamPumps(const StreamPumps&) = delete;
  StreamPumps& operator=(const StreamPumps&) = delete;

  // Starts both threads. Called once.
  void Start();
  // After CurrentLink::stopping was set: wakes the writer and joins both threads.
  void Join();

  // Ends `link`'s use by the pumps (idempotent); `by_read` when the stream ended on its own.
  // Under CurrentLink::mutex; the caller then notifies CurrentLink::changed.
  void EndLink(Link& link, bool by_read);
  // Wakes the writer's wait on the topic queue to look at the link and the status again.
  void Wake() { topics_.Wake(); }

  // Supervisor, right after NODES_CREATED: publishes the held messages still within the hold
  // time, in order; the reader keeps holding meanwhile, so the order stays.
  void DeliverHeld();
  // Supervisor, once the pumps have let go of a link: drops what is held, with lines.
  void DropHeld(const char* reason);

 private:
  struct HeldMessage {
    std::string topic;
    std::string bytes;
    std::chrono::steady_clock::time_point since;
    friend size_t QueueBytes(const HeldMessage& m) { return m.bytes.size(); }
  };

  // Waits for a link not served yet (`*served` is the last one's number) and counts this pump
  // on it; null when stopping.
  std::shared_ptr<Link> NextLink(uint64_t* served);
  void LeaveLink();
  // A pump's thread: `pump` serves one link after the other until the client stops.
  void Serve(void (StreamPumps::*pump)(Link&));
  void WriteLink(Link& link);
  void ReadLink(Link& link);
  void Deliver(std::string topic, std::string bytes);
  // Under held_mutex_.
  std::vector<HeldMessage> TakeHeld();
  void Report(const std::vector<HeldMessage>& gone, const char* reason);

  CurrentLink& current_;
  RosSide& ros_;
  SafeQueue<Message>& topics_;
  const LinkOptions& options_;

  std::mutex held_mutex_;
  BoundedFifo<HeldMessage> held_;
  bool delivering_held_ = false;  // the supervisor publishes a batch of held messages
  console::DropReport held_drops_{drops::kHeld};

  std::thread writer_;
  std::thread reader_;
};
