// Helpers shared by the rcl layer tests and their peer process: the message types of the test
// package, message blocks prepared through the introspection tables, and a value filler.
#ifndef KAVRO_TESTS_RCL_TEST_SUPPORT_HPP_
#define KAVRO_TESTS_RCL_TEST_SUPPORT_HPP_

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavro_introspection/message.h"
#include "kavro_test_msgs/msg/bounded_sequences.h"
#include "kavro_test_msgs/msg/camera_frame.h"
#include "kavro_test_msgs/msg/compressed_image.h"
#include "kavro_test_msgs/msg/defaults.h"
#include "kavro_test_msgs/msg/empty.h"
#include "kavro_test_msgs/msg/enclosing_unsupported.h"
#include "kavro_test_msgs/msg/fixed_arrays.h"
#include "kavro_test_msgs/msg/image.h"
#include "kavro_test_msgs/msg/nested.h"
#include "kavro_test_msgs/msg/octet3.h"
#include "kavro_test_msgs/msg/primitives.h"
#include "kavro_test_msgs/msg/strings.h"
#include "kavro_test_msgs/msg/unbounded_sequences.h"
#include "kavro_test_msgs/msg/unsupported_char.h"
#include "kavro_test_msgs/msg/unsupported_first.h"
#include "kavro_test_msgs/msg/unsupported_long_double.h"
#include "kavro_test_msgs/msg/unsupported_octet_array.h"
#include "kavro_test_msgs/msg/unsupported_octet_sequence.h"
#include "kavro_test_msgs/msg/unsupported_w_char.h"
#include "kavro_test_msgs/msg/unsupported_w_string.h"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"
#include "rosidl_typesupport_introspection_c/identifier.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"
#include "support/wait.h"

namespace kavro_rcl_test {

using Members = rosidl_typesupport_introspection_c__MessageMembers;

// One row of the table that lets a test loop over message types without naming them. Both function
// pointers come from captureless lambdas, so a row holds no state.
struct TestType {
  const char* name;
  // Called at the point of use, so building the table does not fetch the type support handles.
  const rosidl_message_type_support_t* (*type_support)();
  // Both pointers must refer to initialised structures of this row's type; the casts behind it
  // check nothing.
  bool (*equal)(const void*, const void*);
};

// Name is pasted into the generated identifiers and also turned into the string used as the topic
// suffix, so KAVRO_TEST_TYPE(Image) gives "Image", and the two-process test builds "in/Image" and
// "out/Image" from it.
#define KAVRO_TEST_TYPE(Name)                                                        \
  TestType {                                                                         \
#Name, []() { return ROSIDL_GET_MSG_TYPE_SUPPORT(kavro_test_msgs, msg, Name); },   \
        [](const void* a, const void* b) {                                             \
          return kavro_test_msgs__msg__##Name##__are_equal(                            \
              static_cast<const kavro_test_msgs__msg__##Name*>(a),                     \
              static_cast<const kavro_test_msgs__msg__##Name*>(b));                    \
        } \
  }

// Every message type of the test package: every field kind, in every shape.
inline const std::vector<TestType>& test_types() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid for the callers that loop over it. Their order decides which seed each type gets in the
  // two-process test, so a row put in the middle shifts the values of the types after it.
  static const std::vector<TestType> types = {
      KAVRO_TEST_TYPE(Primitives),
      KAVRO_TEST_TYPE(BoundedSequences),
      KAVRO_TEST_TYPE(UnboundedSequences),
      KAVRO_TEST_TYPE(FixedArrays),
      KAVRO_TEST_TYPE(Strings),
      KAVRO_TEST_TYPE(Nested),
      KAVRO_TEST_TYPE(Image),
      KAVRO_TEST_TYPE(CameraFrame),
      KAVRO_TEST_TYPE(CompressedImage),
      KAVRO_TEST_TYPE(Defaults),
      KAVRO_TEST_TYPE(Empty),
      KAVRO_TEST_TYPE(Octet3),
      KAVRO_TEST_TYPE(EnclosingUnsupported),
      KAVRO_TEST_TYPE(UnsupportedChar),
      KAVRO_TEST_TYPE(UnsupportedFirst),
      KAVRO_TEST_TYPE(UnsupportedLongDouble),
      KAVRO_TEST_TYPE(UnsupportedOctetArray),
      KAVRO_TEST_TYPE(UnsupportedOctetSequence),
      KAVRO_TEST_TYPE(UnsupportedWChar),
      KAVRO_TEST_TYPE(UnsupportedWString),
  };
  return types;
}

inline const Members* members_of(const rosidl_message_type_support_t* ts) {
  return kavro_introspection::MembersOf(ts);
}

// One message structure of a run-time type, prepared by its init and released by its fini.
using Message = kavro_introspection::Message;

// Deterministic values that use every byte of a field, so a wrong width, byte order or
// offset shows up as a difference.
class Filler {
 public:
  // An xorshift state of 0 would yield nothing but zeros, hence the + 1: seed 0 starts at state 1.
  // The multiplication, modulo 2^64, spreads neighbouring seeds such as 1000 and 1001 far apart.
  explicit Filler(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  // Walks the member table and writes at each member's offset, going through value() and back here
  // for nested messages. The message must already be initialised, since sequences are resized and
  // strings assigned in place. The same seed and the same table give the same message again.
  void fill(const Members* m, void* msg) {
    for (uint32_t i = 0; i < m->member_count_; ++i) {
      const auto& f = m->members_[i];
      void* field = static_cast<uint8_t*>(msg) + f.offset_;
      if (!f.is_array_) {
        value(f, field);
        continue;
      }
      size_t n = f.array_size_;
      // array_size_ means two things: the exact length of a fixed array, or the limit of a bounded
      // sequence when is_upper_bound_ is set; 0 is an unbounded sequence. With a draw of 3, a
      // sequence bounded to 2 gets 2 elements and an unbounded one gets 3, while a fixed array
      // keeps its size and takes no draw.
      if (!(n && !f.is_upper_bound_)) {  // a sequence: 0..3 elements within its bound
        n = next() % 4;
        if (f.is_upper_bound_ && n > f.array_size_) n = f.array_size_;
        // Must come before the loop below, which asks for the address of elements 0 to n - 1. It
        // also runs for n = 0, so empty sequences are covered.
        f.resize_function(field, n);
      }
      for (size_t k = 0; k < n; ++k) value(f, f.get_function(field, k));
    }
  }

 private:
  // A 64-bit xorshift step. Each of the three lines can be undone, so a nonzero state never turns
  // into 0. From state 1 the first result is 1082269761.
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // Takes one draw per element before looking at the type, even for a nested message, which does
  // not use it. Moving that draw would change the values that follow for a given seed.
  void value(const rosidl_typesupport_introspection_c__MessageMember& f, void* p) {
    const uint64_t v = next();
    switch (f.type_id_) {
      // Going through an integer keeps the result finite. Random bits copied straight into a float
      // could form a NaN, which is unequal even to itself and would break the comparison. Low bits
      // 0xFFFFFFF0 become -16 and then -2.0.
      case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
        *static_cast<float*>(p) = static_cast<float>(static_cast<int32_t>(v)) / 8.0f;
        break;
      case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
        *static_cast<double*>(p) = static_cast<double>(static_cast<int64_t>(v)) / 1024.0;
        break;
      // Dividing by 3 usually leaves an endless binary fraction, so the mantissa is filled to its
      // end and a detour through a narrower type would alter the value.
      case rosidl_typesupport_introspection_c__ROS_TYPE_LONG_DOUBLE:
        *static_cast<long double*>(p) = static_cast<long double>(static_cast<int64_t>(v)) / 3;
        break;
      case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        *static_cast<bool*>(p) = v & 1;
        break;
      // The integer cases copy the first bytes of v as they lie in memory, which serves signed and
      // unsigned types alike. Which bits these are depends on the host's byte order.
      case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
      case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
        std::memcpy(p, &v, 1);
        break;
      case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
        std::memcpy(p, &v, 2);
        break;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        std::memcpy(p, &v, 4);
        break;
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        std::memcpy(p, &v, 8);
        break;
      // Gives 2 to 10 ASCII characters without an inner null, so c_str() carries the whole text.
      // For v = 123457 the parts are "s", "23457" and two x, giving "s23457xx"; a bound of 5 cuts
      // it to "s2345". A bound of 0 means unlimited.
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
        std::string s = "s" + std::to_string(v % 100000) + std::string(v % 5, 'x');
        if (f.string_upper_bound_ && s.size() > f.string_upper_bound_) {
          s.resize(f.string_upper_bound_);
        }
        rosidl_runtime_c__String__assign(static_cast<rosidl_runtime_c__String*>(p), s.c_str());
        break;
      }
      case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: {
        std::vector<uint16_t> w = {static_cast<uint16_t>(v), 0x41, 0x20AC};
        // The length is passed explicitly because the first unit is random and may be 0, which
        // would otherwise read as the end of the string.
        rosidl_runtime_c__U16String__assignn(static_cast<rosidl_runtime_c__U16String*>(p), w.data(),
                                             w.size());
        break;
      }
      // The nested type's handle must be an introspection C one, as its data is used as a member
      // table without a check. The recursion shares state_, so nested and outer fields draw from
      // one sequence.
      case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE:
        fill(static_cast<const Members*>(f.members_->data), p);
        break;
    }
  }

  uint64_t state_;
};

// Polls `done` until it holds or `limit` passes (for discovery, which has no event to wait on).
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return kavro_test::WaitUntil(done, limit);
}

}  // namespace kavro_rcl_test

#endif  // KAVRO_TESTS_RCL_TEST_SUPPORT_HPP_
