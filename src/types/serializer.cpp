/*
 * Turns a C message struct into a flat little-endian byte string by walking its introspection
 * tables. The member loop locates each field by offset, appends primitives as raw bytes, writes
 * strings as length plus characters, and recurses into nested messages. Arrays and sequences start
 * with a 32-bit element count. Everything is appended to one shared output vector, so the order of
 * members in the table is the order on the wire, and no names or type tags are written.
 */
#include "types/serializer.h"

#include <rosidl_runtime_c/string.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the bridge byte format is little-endian and is copied as stored");

// Independent of NDEBUG, unlike assert, so the check also stops release builds.
#define CODEC_CONTRACT(expression) \
  ((expression) ? (void)0          \
                : codec_detail::ContractViolated(#expression, __FILE__, __LINE__, __func__))

namespace codec_detail {

void ContractViolated(const char* expression, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// The source must not lie inside out, since insert may reallocate the vector. With n zero nothing
// is added.
inline void Append(std::vector<uint8_t>& out, const void* bytes, std::size_t n) {
  const uint8_t* first = static_cast<const uint8_t*>(bytes);
  out.insert(out.end(), first, first + n);
}

// The cast keeps only the low 32 bits: 4294967296 would be written as 0. Callers therefore have to
// compare against kMaxCount beforehand.
inline void AppendCount(std::vector<uint8_t>& out, uint64_t count) {
  const uint32_t value = static_cast<uint32_t>(count);
  Append(out, &value, sizeof(value));
}

// Data pointer and element count of any sequence structure {data, size, capacity}.
inline void SequenceView(const uint8_t* sequence, const void** data, std::size_t* size) {
  std::memcpy(data, sequence, sizeof(*data));
  // The size sits directly behind the pointer, at offset 8 where pointers take 8 bytes. Only the
  // view is copied; the elements stay owned by the message.
  std::memcpy(size, sequence + sizeof(void*), sizeof(*size));
}

// Whether every one of the strings is short enough for a 32-bit length.
bool StringsFit(const rosidl_runtime_c__String* strings, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (strings[k].size > kMaxCount) return false;
  }
  return true;
}

// Characters go out without a terminator: "hi" becomes 02 00 00 00 68 69.
void AppendStrings(std::vector<uint8_t>& out, const rosidl_runtime_c__String* strings,
                   std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    AppendCount(out, strings[k].size);
    Append(out, strings[k].data, strings[k].size);
  }
}

}  // namespace

// Appends behind whatever out already holds. A false return does not roll back, so bytes of
// earlier members stay in out.
bool SerializeMembers(const void* message, const MessageMembers* members,
                      std::vector<uint8_t>& out) {
  const uint8_t* base = static_cast<const uint8_t*>(message);
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const MessageMember* member = &members->members_[i];
    const uint8_t* field = base + member->offset_;
    const uint8_t kind = member->type_id_;
    const std::size_t width = PrimitiveWidth(kind);

    if (!member->is_array_) {
      if (width != 0) {
        // Exactly width bytes are taken at the field's offset, so struct padding between members
        // never reaches the output.
        Append(out, field, width);
      } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
        const auto* text = reinterpret_cast<const rosidl_runtime_c__String*>(field);
        if (!StringsFit(text, 1)) return false;
        AppendStrings(out, text, 1);
      } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
        const MessageMembers* nested = NestedMembers(*member);
        if (nested == nullptr) return false;
        // A single nested message is stored inline and gets no count or marker; its members simply
        // follow.
        SerializeMembers(field, nested, out);
      } else {
        return false;
      }
      continue;
    }

    const bool fixed = IsFixedArray(*member);
    if (width != 0) {
      const void* data = field;
      // array_size_ stands only for fixed arrays; otherwise SequenceView replaces both data and n.
      std::size_t n = member->array_size_;
      if (!fixed) SequenceView(field, &data, &n);
      // Dividing avoids overflow in n * width and limits the payload to 32 bits: with width 8,
      // 536870911 elements pass and 536870912 are refused.
      if (n > kMaxCount / width) return false;
      // Fixed arrays carry a count too, so three 2-byte elements take 4 + 6 = 10 bytes.
      AppendCount(out, n);
      Append(out, data, n * width);
    } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
      const void* data = field;
      std::size_t n = member->array_size_;
      if (!fixed) SequenceView(field, &data, &n);
      const auto* strings = static_cast<const rosidl_runtime_c__String*>(data);
      // Checked before the count goes out, so that a count always matches what follows.
      if (n > kMaxCount || !StringsFit(strings, n)) return false;
      AppendCount(out, n);
      AppendStrings(out, strings, n);
    } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      const MessageMembers* nested = NestedMembers(*member);
      if (nested == nullptr) return false;
      if (fixed) {
        AppendCount(out, member->array_size_);
        for (std::size_t k = 0; k < member->array_size_; ++k) {
          // Elements lie back to back, size_of_ apart: with size 24, element 2 starts at byte 48.
          SerializeMembers(field + k * nested->size_of_, nested, out);
        }
      } else {
        // Both accessors are called through pointers below, so a missing one aborts here instead
        // of returning false.
        CODEC_CONTRACT(member->size_function);
        CODEC_CONTRACT(member->get_function);
        const std::size_t n = member->size_function(field);
        if (n > kMaxCount) return false;
        AppendCount(out, n);
        void* sequence = const_cast<uint8_t*>(field);  // get_function only reads through it
        for (std::size_t k = 0; k < n; ++k) {
          SerializeMembers(member->get_function(sequence, k), nested, out);
        }
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace codec_detail

// The data pointer is cast unchecked, so the handle must come from the C introspection type
// support and describe this very message type. out is not cleared first.
void Serialize(const void* message, const rosidl_message_type_support_t* introspection,
               std::vector<uint8_t>& out) {
  codec_detail::SerializeMembers(
      message, static_cast<const codec_detail::MessageMembers*>(introspection->data), out);
}
