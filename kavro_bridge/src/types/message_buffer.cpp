/*
 * Owns one zeroed structure; fini runs only after a successful init, while the storage is always
 * freed.
 */
#include "types/message_buffer.h"

#include <cstdlib>

MessageBuffer::MessageBuffer(uint64_t size, bool (*init)(void*), void (*fini)(void*))
    : fini_(fini) {
  storage_ = std::calloc(1, size ? size : 1);
  ready_ = storage_ && init && fini && init(storage_);
}

MessageBuffer::~MessageBuffer() {
  if (ready_) fini_(storage_);
  std::free(storage_);
}
