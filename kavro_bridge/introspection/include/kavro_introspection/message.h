#pragma once

// The one owner of a ROS 2 message structure (or service request or response) of a type known
// at run time: zeroed storage of the type's size, prepared by the type's init and released by
// its fini and freed when the owner goes. The bridge, its tools, tests, fuzz targets and
// benchmarks all hold message structures through it.
//
// Threading: an owner is used by one thread at a time; distinct owners are independent.
// Lifetime: the functions (and a member table it was made from) belong to the type's generated
// library, which must stay loaded until the owner is gone. Never copied: a copy would run fini
// twice on the same pointers; moving hands the structure over and leaves the source empty.

#include <cstddef>

#include "kavro_introspection/members.h"

namespace kavro_introspection {

class Message {
 public:
  // Empty: ok() is false and data() null.
  Message() = default;

  // From the generator's functions (`<pkg>__msg__<Type>__init` / `__fini`): ok() is false when
  // allocation fails, a function is missing or init reports a failure (it then released what it
  // had made; fini does not run).
  Message(std::size_t size, bool (*init)(void*), void (*fini)(void*));

  // From a member table's init_function (all fields to their defaults) and fini_function. The
  // table's init reports no failure, so ok() is false only when allocation fails or the table
  // lacks its functions.
  explicit Message(const Members* members);
  // The same from the introspection handle behind any type support handle (MembersOf).
  explicit Message(const rosidl_message_type_support_t* type_support)
      : Message(MembersOf(type_support)) {}

  ~Message() { Release(); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  Message(Message&& other) noexcept { Take(other); }
  Message& operator=(Message&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }

  // The structure was made and prepared; data() is then not null.
  bool ok() const { return storage_ != nullptr; }
  void* data() { return storage_; }
  const void* data() const { return storage_; }
  // The same as data(), as the tests and tools that hold messages spell it.
  void* get() { return storage_; }
  const void* get() const { return storage_; }
  template <typename T>
  T* as() {
    return static_cast<T*>(storage_);
  }

 private:
  // Runs fini on a prepared structure and frees the storage; the owner is empty afterwards.
  void Release();
  void Take(Message& other);

  // Non-null only while a prepared structure is held; then one of the two fini is set.
  void* storage_ = nullptr;
  void (*fini_)(void*) = nullptr;
};

}  // namespace kavro_introspection
