#pragma once

#include <cstdint>

#include "types/message_types.h"

// One ROS 2 message structure (or service request or response) of a run-time type: zeroed
// storage prepared by the type's init function, released by its fini function and freed when
// the buffer goes. The one owner of such structures in the bridge, its tools and its tests.
class MessageBuffer {
 public:
  MessageBuffer(uint64_t size, bool (*init)(void*), void (*fini)(void*));
  explicit MessageBuffer(const MessageType& type)
      : MessageBuffer(type.size, type.init, type.fini) {}
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // False when allocation or the init function failed; data() is then null.
  bool ok() const { return ready_; }
  void* data() { return ready_ ? storage_ : nullptr; }
  template <typename T>
  T* as() {
    return static_cast<T*>(data());
  }

 private:
  void* storage_ = nullptr;
  void (*fini_)(void*);
  bool ready_ = false;
};
