#include "codec/serializer.h"

#include <rosidl_runtime_c/string.h>
#include <rosidl_runtime_c/u16string.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the bridge byte format is little-endian and is copied as stored");

namespace codec_detail {

void ContractViolated(const char* expression, const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::fflush(stderr);
  std::abort();
}

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

// Appends to the caller's vector through a small staging area, so that a message of many small
// values costs one vector append rather than one per value. Blocks that do not fit the staging
// area go to the vector directly, in one copy. The owner flushes at the end of the walk.
class Appender {
 public:
  explicit Appender(std::vector<uint8_t>& out) : out_(out) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  template <std::size_t N>
  void PutFixed(const void* value) {
    if (kStage - used_ < N) Flush();
    std::memcpy(stage_ + used_, value, N);
    used_ += N;
  }

  void PutCount(uint64_t count) {
    const uint32_t value = static_cast<uint32_t>(count);
    PutFixed<4>(&value);
  }

  void Put(const void* bytes, std::size_t n) {
    if (n <= kStage - used_) {
      if (n != 0) std::memcpy(stage_ + used_, bytes, n);
      used_ += n;
      return;
    }
    Flush();
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    out_.insert(out_.end(), first, first + n);
  }

  void Flush() {
    if (used_ == 0) return;
    out_.insert(out_.end(), stage_, stage_ + used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kStage = 256;
  std::vector<uint8_t>& out_;
  std::size_t used_ = 0;
  uint8_t stage_[kStage];
};

using kavro_introspection::Elements;
using kavro_introspection::ElementsOf;

// Whether every one of the strings is short enough for a 32-bit length.
bool StringsFit(const rosidl_runtime_c__String* strings, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (strings[k].size > kMaxCount) return false;
  }
  return true;
}

void AppendStrings(Appender& out, const rosidl_runtime_c__String* strings, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    out.PutCount(strings[k].size);
    out.Put(strings[k].data, strings[k].size);
  }
}

// Whether every one of the wide strings has fewer than 2^32 code units.
bool WideStringsFit(const rosidl_runtime_c__U16String* strings, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (strings[k].size > kMaxCount) return false;
  }
  return true;
}

// The count is of UTF-16 code units; each goes out as stored, which is little-endian.
void AppendWideStrings(Appender& out, const rosidl_runtime_c__U16String* strings, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    out.PutCount(strings[k].size);
    out.Put(strings[k].data, strings[k].size * sizeof(uint16_t));
  }
}

// Walks one member table; false when this walk or a nested one stopped early. A nested message
// that stopped early does not stop its encloser, which goes on with its next member.
// Record why the walk stopped, unless an earlier stop (in a nested message) already did; false.
bool Unsupported(const MessageMember& member, std::string* reason) {
  if (reason != nullptr && reason->empty()) *reason = UnsupportedMember(member);
  return false;
}

bool TooLong(const MessageMember& member, std::string* reason) {
  if (reason != nullptr && reason->empty()) {
    *reason = std::string("member '") + member.name_ + "' is too long for a 32-bit count";
  }
  return false;
}

bool WriteMembers(const void* message, const MessageMembers* members, Appender& out,
                  std::string* reason) {
  const uint8_t* base = static_cast<const uint8_t*>(message);
  bool complete = true;
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const MessageMember* member = &members->members_[i];
    const uint8_t* field = base + member->offset_;
    const uint8_t kind = member->type_id_;
    const std::size_t width = PrimitiveWidth(kind);

    if (!member->is_array_) {
      if (width != 0) {
        switch (width) {  // fixed sizes, so that each copy is a single load and store
          case 1:
            out.PutFixed<1>(field);
            break;
          case 2:
            out.PutFixed<2>(field);
            break;
          case 4:
            out.PutFixed<4>(field);
            break;
          default:
            out.PutFixed<8>(field);
            break;
        }
      } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
        const auto* text = reinterpret_cast<const rosidl_runtime_c__String*>(field);
        if (!StringsFit(text, 1)) return TooLong(*member, reason);
        AppendStrings(out, text, 1);
      } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING) {
        const auto* text = reinterpret_cast<const rosidl_runtime_c__U16String*>(field);
        if (!WideStringsFit(text, 1)) return TooLong(*member, reason);
        AppendWideStrings(out, text, 1);
      } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
        const MessageMembers* nested = NestedMembers(*member);
        if (nested == nullptr) return Unsupported(*member, reason);
        complete = WriteMembers(field, nested, out, reason) && complete;
      } else {
        return Unsupported(*member, reason);
      }
      continue;
    }

    const bool fixed = IsFixedArray(*member);
    if (width != 0) {
      const Elements elements = ElementsOf(*member, field);
      const std::size_t n = elements.count;
      if (n > kMaxCount / width) return TooLong(*member, reason);
      out.PutCount(n);
      out.Put(elements.data, n * width);
    } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
      const Elements elements = ElementsOf(*member, field);
      const std::size_t n = elements.count;
      const auto* strings = reinterpret_cast<const rosidl_runtime_c__String*>(elements.data);
      // Checked before the count goes out, so that a count always matches what follows.
      if (n > kMaxCount || !StringsFit(strings, n)) return TooLong(*member, reason);
      out.PutCount(n);
      AppendStrings(out, strings, n);
    } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING) {
      const Elements elements = ElementsOf(*member, field);
      const std::size_t n = elements.count;
      const auto* strings = reinterpret_cast<const rosidl_runtime_c__U16String*>(elements.data);
      if (n > kMaxCount || !WideStringsFit(strings, n)) return TooLong(*member, reason);
      out.PutCount(n);
      AppendWideStrings(out, strings, n);
    } else if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      const MessageMembers* nested = NestedMembers(*member);
      if (nested == nullptr) return Unsupported(*member, reason);
      if (fixed) {
        out.PutCount(member->array_size_);
        for (std::size_t k = 0; k < member->array_size_; ++k) {
          complete = WriteMembers(field + k * nested->size_of_, nested, out, reason) && complete;
        }
      } else {
        CODEC_CONTRACT(member->size_function);
        CODEC_CONTRACT(member->get_function);
        const std::size_t n = member->size_function(field);
        if (n > kMaxCount) return TooLong(*member, reason);
        out.PutCount(n);
        void* sequence = const_cast<uint8_t*>(field);  // get_function only reads through it
        for (std::size_t k = 0; k < n; ++k) {
          complete =
              WriteMembers(member->get_function(sequence, k), nested, out, reason) && complete;
        }
      }
    } else {
      return Unsupported(*member, reason);
    }
  }
  return complete;
}

}  // namespace

std::string UnsupportedMember(const MessageMember& member) {
  std::string kind = "an unknown kind";
  if (member.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
    kind = "a message kind without a member table";
  } else if (kavro_introspection::IsKnownKind(member.type_id_)) {
    kind = std::string("kind ") + kavro_introspection::KindName(member.type_id_);
  }
  return std::string("member '") + member.name_ + "' is of " + kind +
         ", which the bridge byte format does not carry";
}

bool SerializeMembers(const void* message, const MessageMembers* members, std::vector<uint8_t>& out,
                      std::string* reason) {
  Appender appender(out);
  const bool complete = WriteMembers(message, members, appender, reason);
  appender.Flush();
  return complete;
}

}  // namespace codec_detail

bool Serialize(const void* message, const rosidl_message_type_support_t* introspection,
               std::vector<uint8_t>& out, std::string* reason) {
  return codec_detail::SerializeMembers(
      message, static_cast<const codec_detail::MessageMembers*>(introspection->data), out, reason);
}
