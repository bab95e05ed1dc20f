#include "codec/reader.h"

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_runtime_c/u16string.h>
#include <rosidl_runtime_c/u16string_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>

#include <cstring>
#include <limits>
#include <string>

#include "codec/gzip.h"
#include "codec/serializer.h"

namespace codec_detail {

namespace {

constexpr uint64_t kUnreadable = std::numeric_limits<uint64_t>::max();

// Fewest bytes any successful read of the type consumes; kUnreadable when every read of it
// fails (it always reaches a member of an unsupported kind). Arrays count 4: a fixed array may
// come with count 0 and a sequence may be empty.
uint64_t SmallestEncoding(const MessageMembers* members) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const MessageMember& member = members->members_[i];
    const uint8_t kind = member.type_id_;
    const std::size_t width = PrimitiveWidth(kind);
    const bool text = kind == rosidl_typesupport_introspection_c__ROS_TYPE_STRING ||
                      kind == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING;
    const bool supported =
        width != 0 || text || kind == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE;
    if (!supported) return kUnreadable;
    if (member.is_array_) {
      total += 4;
    } else if (width != 0) {
      total += width;
    } else if (text) {
      total += 4;
    } else {
      const MessageMembers* nested = NestedMembers(member);
      if (nested == nullptr) return kUnreadable;
      const uint64_t inner = SmallestEncoding(nested);
      if (inner == kUnreadable) return kUnreadable;
      total += inner;
    }
  }
  return total;
}

using kavro_introspection::NewValues;
using kavro_introspection::ResizeSequence;
using kavro_introspection::SequenceData;

// A C bool must hold 0 or 1; any other byte from outside reads as true.
inline void NormaliseBooleans(uint8_t* values, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) values[k] = values[k] != 0;
}

// The size an Image declares for its pixel data: height rows of step bytes.
struct ImageSize {
  uint32_t height = 0;
  uint32_t step = 0;
  bool has_height = false;
  bool has_step = false;
  bool known() const { return has_height && has_step; }
  uint64_t bytes() const { return static_cast<uint64_t>(height) * step; }
};

class Walker {
 public:
  Walker(const uint8_t* data, uint64_t size, uint64_t pos, bool image_rule)
      : data_(data), size_(size), pos_(pos), image_rule_(image_rule) {}

  uint64_t pos() const { return pos_; }

  bool Read(uint8_t* message, const MessageMembers* members) {
    // An Image declares its size in height and step before its data; recorded as they are read.
    ImageSize declared;
    const bool image = IsImage(members);
    for (uint32_t i = 0; i < members->member_count_; ++i) {
      const MessageMember* member = &members->members_[i];
      uint8_t* field = message + member->offset_;
      if (!(member->is_array_ ? ReadArray(members, member, field, declared)
                              : ReadSingle(member, field))) {
        return false;
      }
      if (image && !member->is_array_ &&
          member->type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_UINT32) {
        if (std::strcmp(member->name_, "height") == 0) {
          std::memcpy(&declared.height, field, 4);
          declared.has_height = true;
        } else if (std::strcmp(member->name_, "step") == 0) {
          std::memcpy(&declared.step, field, 4);
          declared.has_step = true;
        }
      }
    }
    return true;
  }

  // Why the last read failed, when the failure has a cause worth naming (an image payload).
  const std::string& reason() const { return reason_; }

 private:
  bool Need(uint64_t n) const { return n <= size_ - pos_; }
  uint64_t Remaining() const { return size_ - pos_; }

  bool ReadCount(uint32_t* n) {
    if (!Need(4)) return false;
    std::memcpy(n, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }

  bool ReadString(rosidl_runtime_c__String* text) {
    uint32_t length;
    if (!ReadCount(&length) || !Need(length)) return false;
    if (!rosidl_runtime_c__String__assignn(text, reinterpret_cast<const char*>(data_ + pos_),
                                           length)) {
      return false;
    }
    pos_ += length;
    return true;
  }

  // A count of UTF-16 code units, then the units; checked against what is left before the
  // string is sized, and copied bytewise since the units need not be aligned in the buffer.
  bool ReadWideString(rosidl_runtime_c__U16String* text) {
    uint32_t units;
    if (!ReadCount(&units)) return false;
    const uint64_t bytes = static_cast<uint64_t>(units) * sizeof(uint16_t);
    if (!Need(bytes) || !rosidl_runtime_c__U16String__resize(text, units)) return false;
    if (bytes != 0) std::memcpy(text->data, data_ + pos_, bytes);
    pos_ += bytes;
    return true;
  }

  // A member of a kind the format has no encoding for: the read stops, naming the member.
  bool Unsupported(const MessageMember* member) {
    reason_ = UnsupportedMember(*member);
    return false;
  }

  // Copies one value of N bytes; a fixed size makes it a single load and store.
  template <std::size_t N>
  bool Copy(uint8_t* field) {
    if (!Need(N)) return false;
    std::memcpy(field, data_ + pos_, N);
    pos_ += N;
    return true;
  }

  bool ReadSingle(const MessageMember* member, uint8_t* field) {
    switch (member->type_id_) {
      case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN:
        if (!Need(1)) return false;
        *field = data_[pos_++] != 0;
        return true;
      case rosidl_typesupport_introspection_c__ROS_TYPE_CHAR:
      case rosidl_typesupport_introspection_c__ROS_TYPE_OCTET:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT8:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT8:
        return Copy<1>(field);
      case rosidl_typesupport_introspection_c__ROS_TYPE_WCHAR:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT16:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT16:
        return Copy<2>(field);
      case rosidl_typesupport_introspection_c__ROS_TYPE_FLOAT:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT32:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT32:
        return Copy<4>(field);
      case rosidl_typesupport_introspection_c__ROS_TYPE_DOUBLE:
      case rosidl_typesupport_introspection_c__ROS_TYPE_UINT64:
      case rosidl_typesupport_introspection_c__ROS_TYPE_INT64:
        return Copy<8>(field);
      case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
        return ReadString(reinterpret_cast<rosidl_runtime_c__String*>(field));
      case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
        return ReadWideString(reinterpret_cast<rosidl_runtime_c__U16String*>(field));
      case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE: {
        const MessageMembers* nested = NestedMembers(*member);
        if (nested == nullptr) return Unsupported(member);
        return Read(field, nested);
      }
      default:
        return Unsupported(member);
    }
  }

  // The image rule: uint8 sequences of a type named "Image".
  bool IsImage(const MessageMembers* members) const {
    return image_rule_ && members->message_name_ != nullptr &&
           std::strcmp(members->message_name_, "Image") == 0;
  }

  bool ReadArray(const MessageMembers* owner, const MessageMember* member, uint8_t* field,
                 const ImageSize& declared) {
    uint32_t n;
    if (!ReadCount(&n)) return false;
    const bool fixed = IsFixedArray(*member);
    if (fixed && n != member->array_size_ && n != 0) return false;

    const uint8_t kind = member->type_id_;
    const std::size_t width = PrimitiveWidth(kind);
    if (width != 0) {
      if (!fixed && kind == rosidl_typesupport_introspection_c__ROS_TYPE_UINT8 && IsImage(owner)) {
        // The declared size binds the pixel data only; other uint8 sequences of an Image keep
        // the inflater's ceiling.
        const bool bound = declared.known() && std::strcmp(member->name_, "data") == 0;
        return ReadImageData(field, n, bound ? declared.bytes() : kUnbounded);
      }
      const uint64_t bytes = static_cast<uint64_t>(n) * width;
      if (!Need(bytes)) return false;
      uint8_t* target = field;
      if (fixed) {
        std::memset(field + bytes, 0, (member->array_size_ - n) * width);
      } else {
        // Every element is copied in below.
        if (!ReuseOrResize(reinterpret_cast<rosidl_runtime_c__uint8__Sequence*>(field), n, [&] {
              return ResizeSequence(*member, field, n, NewValues::kWrittenByCaller);
            })) {
          return false;
        }
        target = SequenceData(field);
      }
      if (bytes != 0) {
        std::memcpy(target, data_ + pos_, bytes);
        if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN) {
          NormaliseBooleans(target, n);
        }
      }
      pos_ += bytes;
      return true;
    }

    if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_STRING) {
      rosidl_runtime_c__String* strings = reinterpret_cast<rosidl_runtime_c__String*>(field);
      if (!fixed) {
        // Each string needs at least its length: a count the buffer cannot back is refused
        // before anything is allocated for it.
        if (static_cast<uint64_t>(n) * 4 > Remaining()) return false;
        if (!ResizeSequence(*member, field, n)) return false;
        strings = reinterpret_cast<rosidl_runtime_c__String*>(SequenceData(field));
      }
      for (uint32_t k = 0; k < n; ++k) {
        if (!ReadString(&strings[k])) return false;
      }
      return true;
    }

    if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING) {
      rosidl_runtime_c__U16String* strings = reinterpret_cast<rosidl_runtime_c__U16String*>(field);
      if (!fixed) {
        if (static_cast<uint64_t>(n) * 4 > Remaining()) return false;
        if (!ResizeSequence(*member, field, n)) return false;
        strings = reinterpret_cast<rosidl_runtime_c__U16String*>(SequenceData(field));
      }
      for (uint32_t k = 0; k < n; ++k) {
        if (!ReadWideString(&strings[k])) return false;
      }
      return true;
    }

    if (kind == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE) {
      const MessageMembers* nested = NestedMembers(*member);
      if (nested == nullptr) return Unsupported(member);
      if (fixed) {
        // Element k lies at the array's start plus k structures.
        for (uint32_t k = 0; k < n; ++k) {
          if (!Read(field + k * nested->size_of_, nested)) return false;
        }
        return true;
      }
      if (n != 0) {
        const uint64_t smallest = SmallestEncoding(nested);
        if (smallest == kUnreadable || (smallest != 0 && n > Remaining() / smallest)) {
          return false;
        }
      }
      CODEC_CONTRACT(member->resize_function);
      CODEC_CONTRACT(member->get_function);
      if (!ResizeSequence(*member, field, n)) return false;
      for (uint32_t k = 0; k < n; ++k) {
        if (!Read(static_cast<uint8_t*>(member->get_function(field, k)), nested)) return false;
      }
      return true;
    }
    return Unsupported(member);
  }

  static constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

  // Gives a primitive sequence `count` elements, every one of which the caller writes: a
  // sequence that an earlier read into the same structure left with room for them keeps its
  // storage (a structure reused for the next frame faults nothing in); otherwise `resize` makes
  // new storage. Primitive sequences share one layout (data, size, capacity, both counted in
  // elements), so the uint8 view serves every kind.
  template <typename Resize>
  static bool ReuseOrResize(rosidl_runtime_c__uint8__Sequence* sequence, uint64_t count,
                            Resize resize) {
    if (sequence->data != nullptr && sequence->capacity >= count) {
      sequence->size = count;
      return true;
    }
    return resize();
  }
  static bool ReuseOrResize(rosidl_runtime_c__uint8__Sequence* sequence, uint64_t count) {
    return ReuseOrResize(sequence, count, [&] {
      rosidl_runtime_c__uint8__Sequence__fini(sequence);
      return rosidl_runtime_c__uint8__Sequence__init(sequence, count);
    });
  }

  // The n bytes ahead are a gzip or zlib stream; the sequence receives what they inflate to.
  // With a declared size the inflated bytes go straight into the sequence, sized once, and
  // inflation stops as soon as the output would pass that size.
  bool ReadImageData(uint8_t* field, uint32_t n, uint64_t declared) {
    if (!Need(n)) return false;
    const char* compressed = reinterpret_cast<const char*>(data_ + pos_);
    auto* sequence = reinterpret_cast<rosidl_runtime_c__uint8__Sequence*>(field);
    try {
      if (declared != kUnbounded) {
        gzip::CheckExpectedSize(declared, n);  // before anything is allocated for it
        if (!ReuseOrResize(sequence, declared)) {
          reason_ = "out of memory for the image data";
          return false;
        }
        gzip::InflateExact(sequence->data, declared, compressed, n);
      } else {
        const std::string inflated = gzip::decompress(compressed, n);
        rosidl_runtime_c__uint8__Sequence__fini(sequence);
        if (!rosidl_runtime_c__uint8__Sequence__init(sequence, inflated.size())) {
          reason_ = "out of memory for the image data";
          return false;
        }
        if (!inflated.empty()) std::memcpy(sequence->data, inflated.data(), inflated.size());
      }
    } catch (const std::exception& error) {
      reason_ = std::string("image data: ") + error.what();
      return false;
    }
    pos_ += n;
    return true;
  }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_;
  bool image_rule_;
  std::string reason_;
};

}  // namespace

bool ReadMembers(const uint8_t* data, uint64_t size, uint64_t* pos, void* message,
                 const MessageMembers* members, bool image_rule, std::string* reason) {
  Walker walker(data, size, *pos, image_rule);
  const bool ok = walker.Read(static_cast<uint8_t*>(message), members);
  *pos = walker.pos();
  if (!ok && reason != nullptr) {
    *reason = !walker.reason().empty()
                  ? walker.reason()
                  : "the bytes do not read as the type (stopped at byte " +
                        std::to_string(walker.pos()) + " of " + std::to_string(size) + ")";
  }
  return ok;
}

}  // namespace codec_detail

Reader::Reader(const std::vector<uint8_t>& buffer) : data(buffer.data()), size(buffer.size()) {}

Reader::Reader(const uint8_t* data, uint64_t size) : data(data), size(size) {}

bool Reader::read(void* message, const rosidl_message_type_support_t* introspection,
                  std::string* reason) {
  return codec_detail::ReadMembers(
      data, size, &pos, message,
      static_cast<const codec_detail::MessageMembers*>(introspection->data), true, reason);
}

bool Unserialize(void* message, const rosidl_message_type_support_t* introspection,
                 const std::vector<uint8_t>& data) {
  Reader reader(data);
  return reader.read(message, introspection);
}

bool Unserialize(void* message, const rosidl_message_type_support_t* introspection,
                 const uint8_t* data, size_t size, std::string* reason) {
  Reader reader(data, size);
  return reader.read(message, introspection, reason);
}
