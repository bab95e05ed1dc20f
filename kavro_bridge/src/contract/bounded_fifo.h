#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "flow_limits.h"
#include "message.h"

// Bytes an element holds, for a FIFO's byte bound; element types without an overload (here, or
// a friend of the type) count 0.
template <typename T>
std::size_t QueueBytes(const T&) {
  return 0;
}
inline std::size_t QueueBytes(const std::string& bytes) { return bytes.size(); }
inline std::size_t QueueBytes(const Message& m) { return m.name.size() + m.data.size(); }

// The bridge's one bounded FIFO. A push that would pass a bound drops the oldest elements, never
// the one pushed, so the newest element always fits. Counts what it dropped.
//
// Not thread-safe: its owner's mutex guards it, and the owner reports the dropped elements
// after releasing that mutex.
template <typename T>
class BoundedFifo {
 public:
  explicit BoundedFifo(QueueBounds bounds = {}) : bounds_(bounds) {}

  // Applies from the next push.
  void SetBounds(QueueBounds bounds) { bounds_ = bounds; }
  const QueueBounds& bounds() const { return bounds_; }

  // Appends `element`, then drops the oldest while a bound is passed; the dropped elements are
  // moved to `*dropped` when given. Returns how many went.
  std::size_t Push(T element, std::vector<T>* dropped = nullptr) {
    bytes_ += QueueBytes(element);
    items_.push_back(std::move(element));
    std::size_t count = 0;
    while (items_.size() > 1 && ((bounds_.messages > 0 && items_.size() > bounds_.messages) ||
                                 (bounds_.bytes > 0 && bytes_ > bounds_.bytes))) {
      DropOldest(dropped);
      ++count;
    }
    return count;
  }

  // Moves the oldest element out; false when empty.
  bool Pop(T* out) {
    if (items_.empty()) return false;
    bytes_ -= QueueBytes(items_.front());
    *out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // Drops the oldest element (counted), moving it to `*dropped` when given; false when empty.
  bool DropOldest(std::vector<T>* dropped = nullptr) {
    if (items_.empty()) return false;
    bytes_ -= QueueBytes(items_.front());
    if (dropped != nullptr) dropped->push_back(std::move(items_.front()));
    items_.pop_front();
    ++dropped_;
    return true;
  }

  // Removes every element, uncounted (the caller says why they went); returns how many.
  std::size_t Clear() {
    std::deque<T> gone;
    gone.swap(items_);
    bytes_ = 0;
    return gone.size();
  }

  const T& Front() const { return items_.front(); }
  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  std::size_t Bytes() const { return bytes_; }
  // Elements the bounds (or DropOldest) dropped so far.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  QueueBounds bounds_;
  std::deque<T> items_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};
