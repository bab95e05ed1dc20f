#include "link/stream_pumps.h"

#include <utility>

namespace pb = kavro_sim_msgs;
using Clock = std::chrono::steady_clock;

namespace {

// Safety net of the queue wait; it also ends on the event it is for.
constexpr std::chrono::milliseconds kQueueWait{1000};
// Messages below this size may wait in gRPC's buffer for the next write.
constexpr size_t kCoalescedBytes = 16 << 10;
// Received messages from this size on move out of the protocol message and a spare takes their
// place (ReadLink); the spare's storage is let go once none came for kSpareIdle.
constexpr size_t kSpareBytes = 64 << 10;
constexpr std::chrono::milliseconds kSpareIdle{2000};

}  // namespace

StreamPumps::StreamPumps(CurrentLink& current, RosSide& ros, SafeQueue<Message>& topics,
                         const LinkOptions& options)
    : current_(current),
      ros_(ros),
      topics_(topics),
      options_(options),
      held_(QueueBounds{options.held_messages, options.held_bytes}) {}

StreamPumps::~StreamPumps() { Join(); }

void StreamPumps::Start() {
  writer_ = std::thread(&StreamPumps::Serve, this, &StreamPumps::WriteLink);
  reader_ = std::thread(&StreamPumps::Serve, this, &StreamPumps::ReadLink);
}

void StreamPumps::Join() {
  topics_.Wake();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

void StreamPumps::EndLink(Link& link, bool by_read) {
  if (link.ended.exchange(true)) return;
  link.ended_by_read = by_read;
  // A read that failed on its own has the call's status already; cancelling then would not
  // change it, and otherwise the cancel is what frees a pump blocked in Read or Write.
  if (!by_read) link.stream_context.TryCancel();
  topics_.Wake();
}

std::shared_ptr<Link> StreamPumps::NextLink(uint64_t* served) {
  std::unique_lock<std::mutex> lock(current_.mutex);
  current_.changed.wait(lock, [&] {
    return current_.stopping || (current_.link && current_.link->number != *served);
  });
  if (current_.stopping) return nullptr;
  *served = current_.link->number;
  ++current_.pumps;
  return current_.link;
}

void StreamPumps::LeaveLink() {
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    --current_.pumps;
  }
  current_.changed.notify_all();
}

void StreamPumps::Serve(void (StreamPumps::*pump)(Link&)) {
  uint64_t served = 0;
  while (std::shared_ptr<Link> link = NextLink(&served)) {
    (this->*pump)(*link);
    LeaveLink();
  }
}

void StreamPumps::WriteLink(Link& link) {
  pb::TopicMessage message;
  // Every new stream starts with one empty message; its result tells nothing yet.
  link.stream->Write(message);
  Message element;
  while (!link.ended) {
    if (current_.status != CurrentLink::NODES_CREATED) {
      // Elements wait in the queue until the endpoints exist.
      std::unique_lock<std::mutex> lock(current_.mutex);
      current_.changed.wait(
          lock, [&] { return link.ended || current_.status == CurrentLink::NODES_CREATED; });
      continue;
    }
    const bool took = topics_.TryPop(kQueueWait, &element, [&] {
      return link.ended || current_.status != CurrentLink::NODES_CREATED;
    });
    if (!took || !element.IsValid()) continue;
    message.set_topic(element.name);
    message.set_msg(element.data.data(), element.data.size());
    // A small message with more waiting: gRPC may send it together with the next, which follows
    // at once (only this thread takes from the queue), so a burst of small messages is not one
    // flush each. A large one goes out at once: a message behind it must not wait for more.
    grpc::WriteOptions options;
    if (element.data.size() < kCoalescedBytes && topics_.Size() > 0) options.set_buffer_hint();
    if (!link.stream->Write(message, options)) {
      topics_.Clear();
      {
        std::lock_guard<std::mutex> lock(current_.mutex);
        EndLink(link, false);
      }
      current_.changed.notify_all();
    }
  }
}

void StreamPumps::ReadLink(Link& link) {
  pb::TopicMessage message;
  Clock::time_point last_large{};
  while (link.stream->Read(&message)) {
    // The protocol message receives into the storage its field holds (a parse keeps it), so a
    // large message moves out, and the ROS side's spare of its topic (a decoded frame's) takes
    // its place for the next: a camera's frames arrive in memory already faulted in. A small
    // one is copied out and the storage stays; once no large message came for kSpareIdle, it
    // goes (the ROS side has given back its spares by then).
    std::string* field = message.mutable_msg();
    std::string bytes;
    if (field->size() >= kSpareBytes) {
      last_large = Clock::now();
      field->swap(bytes);
      std::string spare = ros_.SpareBytes(message.topic());
      field->swap(spare);
    } else {
      bytes.assign(*field);
      if (field->capacity() >= kSpareBytes && Clock::now() - last_large > kSpareIdle) {
        std::string().swap(*field);
      }
    }
    Deliver(message.topic(), std::move(bytes));
  }
  {
    std::lock_guard<std::mutex> lock(current_.mutex);
    EndLink(link, true);
  }
  current_.changed.notify_all();
}

void StreamPumps::Deliver(std::string topic, std::string bytes) {
  std::vector<HeldMessage> gone;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    // Held while the endpoints do not exist, and behind messages still held, so that the order
    // stays; the oldest go first when a bound would be passed or they have waited too long.
    if (current_.status != CurrentLink::NODES_CREATED || delivering_held_ || !held_.Empty()) {
      held = true;
      const Clock::time_point now = Clock::now();
      held_.Push({std::move(topic), std::move(bytes), now}, &gone);
      while (!held_.Empty() && now - held_.Front().since > options_.hold_time) {
        held_.DropOldest(&gone);
      }
    }
  }
  Report(gone, drops::kHeldTooLong);
  if (!held) ros_.Publish(topic, std::move(bytes));
}

void StreamPumps::DeliverHeld() {
  std::unique_lock<std::mutex> lock(held_mutex_);
  delivering_held_ = true;
  while (!held_.Empty()) {
    std::vector<HeldMessage> batch = TakeHeld();
    lock.unlock();
    const Clock::time_point now = Clock::now();
    std::vector<HeldMessage> expired;
    for (HeldMessage& m : batch) {
      if (now - m.since > options_.hold_time) {
        expired.push_back(std::move(m));
        continue;
      }
      ros_.Publish(m.topic, std::move(m.bytes));
    }
    Report(expired, drops::kHeldTooLong);
    lock.lock();
  }
  delivering_held_ = false;
}

void StreamPumps::DropHeld(const char* reason) {
  std::vector<HeldMessage> gone;
  {
    std::lock_guard<std::mutex> lock(held_mutex_);
    gone = TakeHeld();
  }
  Report(gone, reason);
}

std::vector<StreamPumps::HeldMessage> StreamPumps::TakeHeld() {
  std::vector<HeldMessage> taken;
  taken.reserve(held_.Size());
  HeldMessage m;
  while (held_.Pop(&m)) taken.push_back(std::move(m));
  return taken;
}

void StreamPumps::Report(const std::vector<HeldMessage>& gone, const char* reason) {
  for (const HeldMessage& m : gone) held_drops_.Note(m.topic, reason);
}
