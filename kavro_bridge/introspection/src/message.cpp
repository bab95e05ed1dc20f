#include "kavro_introspection/message.h"

#include <cstdlib>

namespace kavro_introspection {

namespace {

// Generated init functions leave members without defaults as they find them, so the storage
// starts zeroed; at least one byte, so that an empty structure still has an address.
void* ZeroedStorage(std::size_t size) { return std::calloc(1, size != 0 ? size : 1); }

}  // namespace

Message::Message(std::size_t size, bool (*init)(void*), void (*fini)(void*)) {
  if (init == nullptr || fini == nullptr) return;
  void* storage = ZeroedStorage(size);
  if (storage == nullptr) return;
  if (!init(storage)) {
    std::free(storage);
    return;
  }
  storage_ = storage;
  fini_ = fini;
}

Message::Message(const Members* members) {
  if (members == nullptr || members->init_function == nullptr ||
      members->fini_function == nullptr) {
    return;
  }
  storage_ = ZeroedStorage(members->size_of_);
  if (storage_ == nullptr) return;
  members->init_function(storage_, ROSIDL_RUNTIME_C_MSG_INIT_ALL);
  fini_ = members->fini_function;
}

void Message::Release() {
  if (storage_ == nullptr) return;
  fini_(storage_);
  std::free(storage_);
  storage_ = nullptr;
  fini_ = nullptr;
}

void Message::Take(Message& other) {
  storage_ = other.storage_;
  fini_ = other.fini_;
  other.storage_ = nullptr;
  other.fini_ = nullptr;
}

}  // namespace kavro_introspection
