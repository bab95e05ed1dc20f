/*
 * Converts rosidl C messages to and from XCDR1 bytes by walking their introspection tables. In
 * both directions a struct function loops over members, a member function settles array and
 * sequence counts, and an element function handles the values, going back to the struct function
 * for nested messages. Writer appends in the host's byte order and the encapsulation header says
 * which that is; Reader swaps when the sample's order differs. Both measure alignment from the
 * first byte after that header, so the two sides must pad at the same places. A false return from
 * any level ends the whole walk.
 */
#include "kavro_cdr/cdr.hpp"

#include <cstring>
#include <limits>

#include "kavro_introspection/members.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string.h"
#include "rosidl_runtime_c/u16string_functions.h"
#include "rosidl_typesupport_introspection_c/field_types.h"

namespace kavro_cdr {
namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;
using Member = rosidl_typesupport_introspection_c__MessageMember;

static_assert(sizeof(long double) == 16, "long double is carried as its 16 in-memory bytes");
// The boolean cases index arrays byte by byte, which holds only while a bool is one byte.
static_assert(sizeof(bool) == 1, "bool is one byte in memory and on the wire");

// A fixed-size kind is as wide on the wire as in memory.
using kavro_introspection::FixedWidth;
using kavro_introspection::IsFixedArray;
using kavro_introspection::NestedMembers;
using kavro_introspection::SequenceLayout;

// String lengths and sequence counts travel as 32-bit values, so this is the largest that can be
// written.
constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

bool host_is_little_endian() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// XCDR1 aligns to at most 8 bytes, so a 16-byte long double starts on a multiple of 8.
size_t primitive_align(size_t size) { return size > 8 ? 8 : size; }

// Reverses each `size`-byte element of `n` elements in place.
void swap_elements(uint8_t* p, size_t size, size_t n) {
  // Values go through memcpy because the buffer is a plain byte pointer with no promise of
  // alignment.
  switch (size) {
    case 2:
      for (size_t i = 0; i < n; ++i, p += 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p, &v, 2);
      }
      break;
    case 4:
      for (size_t i = 0; i < n; ++i, p += 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
      }
      break;
    case 8:
      for (size_t i = 0; i < n; ++i, p += 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
      }
      break;
    case 16:
      for (size_t i = 0; i < n; ++i, p += 16) {
        for (size_t a = 0, b = 15; a < b; ++a, --b) {
          const uint8_t t = p[a];
          p[a] = p[b];
          p[b] = t;
        }
      }
      break;
    // One-byte elements have no byte order and stay as they are.
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

class Writer {
 public:
  Writer(std::vector<uint8_t>& out, size_t body) : out_(out), body_(body) {}

  void align(size_t a) {
    // Pads from the body start, not from the start of the vector. At body position 5 with a = 4
    // the remainder is 1 and the pad 3; at position 8 the inner result is 4, and the outer modulo
    // turns it into 0.
    const size_t pad = (a - (out_.size() - body_) % a) % a;
    if (pad != 0) out_.insert(out_.end(), pad, 0);
  }
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void put_u32(uint32_t v) {
    align(4);
    put(&v, 4);
  }

 private:
  std::vector<uint8_t>& out_;
  // An index rather than a pointer, since an insert may reallocate the vector.
  size_t body_;  // index in out_ of the first byte after the encapsulation header
};

bool encode_struct(Writer& w, const uint8_t* msg, const Members* mm);

// The length on the wire counts the terminating NUL: "abc" is written as 4, then three characters
// and a zero byte. A string with null data is encoded as empty, with length 1. A bound of 0 means
// unbounded.
bool encode_string(Writer& w, const rosidl_runtime_c__String* s, size_t bound) {
  const size_t n = s->data != nullptr ? s->size : 0;
  if (bound != 0 && n > bound) return false;
  // Uses >= because n + 1 must still fit in 32 bits.
  if (n >= kMaxCount) return false;
  w.put_u32(static_cast<uint32_t>(n + 1));
  if (n != 0) w.put(s->data, n);
  const uint8_t nul = 0;
  w.put(&nul, 1);
  return true;
}

// Unlike encode_string, the count is in code units and no terminator is written or counted. The
// count leaves the position on a multiple of 4, so the 4-byte units that follow need no padding of
// their own.
bool encode_wstring(Writer& w, const rosidl_runtime_c__U16String* s, size_t bound) {
  const size_t n = s->data != nullptr ? s->size : 0;
  if (bound != 0 && n > bound) return false;
  if (n > kMaxCount) return false;
  w.put_u32(static_cast<uint32_t>(n));
  // Each UTF-16 code unit travels as a 4-byte wchar_t.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t unit = s->data[i];
    w.put(&unit, 4);
  }
  return true;
}

// Encodes `n` consecutive elements of the member's type starting at `data`.
bool encode_elements(Writer& w, const Member& m, const uint8_t* data, size_t n) {
  switch (m.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
      const auto* s = reinterpret_cast<const rosidl_runtime_c__String*>(data);
      for (size_t i = 0; i < n; ++i) {
        if (!encode_string(w, &s[i], m.string_upper_bound_)) return false;
      }
      return true;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: {
      const auto* s = reinterpret_cast<const rosidl_runtime_c__U16String*>(data);
      for (size_t i = 0; i < n; ++i) {
        if (!encode_wstring(w, &s[i], m.string_upper_bound_)) return false;
      }
      return true;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE: {
      const Members* nested = NestedMembers(m);
      if (nested == nullptr) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!encode_struct(w, data + i * nested->size_of_, nested)) return false;
      }
      return true;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN: {
      for (size_t i = 0; i < n; ++i) {
        // Writes exactly 0 or 1, whatever non-zero byte the message holds in memory.
        const uint8_t b = data[i] != 0 ? 1 : 0;
        w.put(&b, 1);
      }
      return true;
    }
    default: {
      const size_t size = FixedWidth(m.type_id_);
      if (size == 0) return false;
      // One alignment serves the whole run: each width is a multiple of its alignment, so later
      // elements fall into place and the block can be copied in one go.
      w.align(primitive_align(size));
      w.put(data, n * size);
      return true;
    }
  }
}

bool encode_member(Writer& w, const Member& m, const uint8_t* field) {
  if (!m.is_array_) return encode_elements(w, m, field, 1);
  if (IsFixedArray(m)) return encode_elements(w, m, field, m.array_size_);
  const auto* seq = reinterpret_cast<const SequenceLayout*>(field);
  const size_t n = seq->size;
  // For a bounded sequence array_size_ holds the upper bound, not a length.
  if (m.is_upper_bound_ && n > m.array_size_) return false;
  if (n > kMaxCount) return false;
  if (n != 0 && seq->data == nullptr) return false;
  w.put_u32(static_cast<uint32_t>(n));
  // Leaves before encode_elements so that an empty sequence gets no element padding. An empty
  // sequence of doubles is its 4-byte count and nothing more; decode_member stops at the same
  // point.
  if (n == 0) return true;
  return encode_elements(w, m, static_cast<const uint8_t*>(seq->data), n);
}

bool encode_struct(Writer& w, const uint8_t* msg, const Members* mm) {
  // A struct without members still occupies one byte, which decode_struct consumes.
  if (mm->member_count_ == 0) {
    const uint8_t zero = 0;
    w.put(&zero, 1);
    return true;
  }
  if (mm->members_ == nullptr) return false;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    if (!encode_member(w, m, msg + m.offset_)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Decoding

class Reader {
 public:
  Reader(const uint8_t* body, size_t size, bool swap) : p_(body), size_(size), swap_(swap) {}

  bool swap() const { return swap_; }
  size_t remaining() const { return size_ - pos_; }

  // Moves to the next multiple of `a`; a position past the end makes every later read fail.
  void align(size_t a) {
    // The mask works only for powers of two. Position 5 with a = 4 gives (5 + 3) & ~3 = 8. If the
    // body has 6 bytes, the position stops at 6 and past_end_ is set, so even a zero-length take
    // fails; landing exactly on the end is still valid.
    const size_t aligned = (pos_ + a - 1) & ~(a - 1);
    pos_ = aligned < size_ ? aligned : size_;
    if (aligned > size_) past_end_ = true;
  }
  // The position never passes size_, so the subtraction cannot wrap, whereas pos_ + n could
  // overflow for a huge n.
  bool has(size_t n) const { return !past_end_ && n <= size_ - pos_; }
  // Returns the next `n` bytes or null when fewer remain.
  const uint8_t* take(size_t n) {
    if (!has(n)) return nullptr;
    const uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }
  bool get_u32(uint32_t& v) {
    align(4);
    const uint8_t* at = take(4);
    if (at == nullptr) return false;
    // Copied rather than dereferenced, because alignment is relative to the body and the caller's
    // buffer may start at any address.
    std::memcpy(&v, at, 4);
    if (swap_) v = __builtin_bswap32(v);
    return true;
  }
  bool get_u64(uint64_t& v) {
    align(8);
    const uint8_t* at = take(8);
    if (at == nullptr) return false;
    std::memcpy(&v, at, 8);
    if (swap_) v = __builtin_bswap64(v);
    return true;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool past_end_ = false;
  bool swap_;
};

// A lower bound of the bytes one element of the member's type occupies on the wire (alignment
// padding left out). Sequence counts are checked against it before anything is allocated.
size_t min_struct_size(const Members* mm);

// Never returns 0, since decode_member divides by it. Strings count as 4, the bare length field,
// because decode_string accepts a length of 0.
size_t min_element_size(const Member& m) {
  switch (m.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING:
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING:
      return 4;
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE: {
      const Members* nested = NestedMembers(m);
      return nested != nullptr ? min_struct_size(nested) : 1;
    }
    default: {
      const size_t size = FixedWidth(m.type_id_);
      return size != 0 ? size : 1;
    }
  }
}

// Adds up the smallest form of each member, a sequence being just its count. A struct of one
// double, one string, a uint8[3] and a sequence of anything gives 8 + 4 + 3 + 4 = 19, so with 190
// bytes left a sequence of such structs may claim at most 10 elements.
size_t min_struct_size(const Members* mm) {
  if (mm->member_count_ == 0 || mm->members_ == nullptr) return 1;
  size_t total = 0;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    if (!m.is_array_) {
      total += min_element_size(m);
    } else if (IsFixedArray(m)) {
      total += m.array_size_ * min_element_size(m);
    } else {
      total += 4;
    }
  }
  return total != 0 ? total : 1;
}

bool decode_struct(Reader& r, uint8_t* msg, const Members* mm);

bool decode_string(Reader& r, rosidl_runtime_c__String* s, size_t bound) {
  uint32_t len;
  if (!r.get_u32(len)) return false;
  // A length of 0, with not even a terminator, is accepted as an empty string, though
  // encode_string does not produce it. This also keeps len - 1 below from wrapping.
  if (len == 0) return rosidl_runtime_c__String__assignn(s, "", 0);
  const uint8_t* at = r.take(len);
  // The last counted byte must be the NUL. It is then dropped, so a length of 4 yields 3
  // characters, and the bound is checked against those 3.
  if (at == nullptr || at[len - 1] != 0) return false;
  if (bound != 0 && len - 1 > bound) return false;
  return rosidl_runtime_c__String__assignn(s, reinterpret_cast<const char*>(at), len - 1);
}

bool decode_wstring(Reader& r, rosidl_runtime_c__U16String* s, size_t bound) {
  uint32_t n;
  if (!r.get_u32(n)) return false;
  // Tested before the resize, so the allocation is limited by the bytes that are really there;
  // dividing also avoids an overflow in n * 4.
  if (n > r.remaining() / 4) return false;
  if (bound != 0 && n > bound) return false;
  const uint8_t* at = r.take(static_cast<size_t>(n) * 4);
  if (at == nullptr) return false;
  if (!rosidl_runtime_c__U16String__resize(s, n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t unit;
    std::memcpy(&unit, at + 4 * static_cast<size_t>(i), 4);
    if (r.swap()) unit = __builtin_bswap32(unit);
    // The message stores 16-bit units, so a larger value is rejected rather than truncated.
    if (unit > 0xFFFF) return false;
    s->data[i] = static_cast<uint_least16_t>(unit);
  }
  return true;
}

// Decodes `n` consecutive elements of the member's type into `data`.
bool decode_elements(Reader& r, const Member& m, uint8_t* data, size_t n) {
  switch (m.type_id_) {
    case rosidl_typesupport_introspection_c__ROS_TYPE_STRING: {
      auto* s = reinterpret_cast<rosidl_runtime_c__String*>(data);
      for (size_t i = 0; i < n; ++i) {
        if (!decode_string(r, &s[i], m.string_upper_bound_)) return false;
      }
      return true;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_WSTRING: {
      auto* s = reinterpret_cast<rosidl_runtime_c__U16String*>(data);
      for (size_t i = 0; i < n; ++i) {
        if (!decode_wstring(r, &s[i], m.string_upper_bound_)) return false;
      }
      return true;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE: {
      const Members* nested = NestedMembers(m);
      if (nested == nullptr) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!decode_struct(r, data + i * nested->size_of_, nested)) return false;
      }
      return true;
    }
    case rosidl_typesupport_introspection_c__ROS_TYPE_BOOLEAN: {
      const uint8_t* at = r.take(n);
      if (at == nullptr) return false;
      // Any non-zero byte is true; copying it raw would make an invalid bool.
      bool* b = reinterpret_cast<bool*>(data);
      for (size_t i = 0; i < n; ++i) b[i] = at[i] != 0;
      return true;
    }
    default: {
      const size_t size = FixedWidth(m.type_id_);
      if (size == 0) return false;
      r.align(primitive_align(size));
      // Dividing the remaining bytes keeps n * size below from overflowing.
      if (n > r.remaining() / size) return false;
      const uint8_t* at = r.take(n * size);
      if (at == nullptr) return false;
      std::memcpy(data, at, n * size);
      // The swap is done in the message's own memory, because the input buffer is const.
      if (r.swap()) swap_elements(data, size, n);
      return true;
    }
  }
}

bool decode_member(Reader& r, const Member& m, uint8_t* field) {
  if (!m.is_array_) return decode_elements(r, m, field, 1);
  if (IsFixedArray(m)) return decode_elements(r, m, field, m.array_size_);
  // The count goes through three steps in order: the type's bound, the bytes left in the input,
  // then the resize. Elements are read only after that.
  uint32_t n;
  if (!r.get_u32(n)) return false;
  if (m.is_upper_bound_ && n > m.array_size_) return false;
  // Checked before allocating: a peer cannot make us allocate for elements it did not send.
  if (n != 0 && n > r.remaining() / min_element_size(m)) return false;
  // Every element is decoded into below.
  if (!kavro_introspection::ResizeSequence(m, field, n,
                                           kavro_introspection::NewValues::kWrittenByCaller)) {
    return false;
  }
  if (n == 0) return true;
  auto* seq = reinterpret_cast<SequenceLayout*>(field);
  // decode_elements writes n elements through this pointer, so the resized sequence must really
  // report that many.
  if (seq->data == nullptr || seq->size != n) return false;
  return decode_elements(r, m, static_cast<uint8_t*>(seq->data), n);
}

bool decode_struct(Reader& r, uint8_t* msg, const Members* mm) {
  if (mm->member_count_ == 0) return r.take(1) != nullptr;
  if (mm->members_ == nullptr) return false;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const Member& m = mm->members_[i];
    if (!decode_member(r, m, msg + m.offset_)) return false;
  }
  return true;
}

}  // namespace

bool encode(const void* ros_message,
            const rosidl_typesupport_introspection_c__MessageMembers* members,
            std::vector<uint8_t>& out, const ServiceHeader* header) {
  if (ros_message == nullptr || members == nullptr) return false;
  // Samples are appended, so existing contents of the vector stay in place. This index is where a
  // failed encode cuts back to and where the final padding is measured from.
  const size_t start = out.size();
  const uint8_t encapsulation[4] = {0x00, static_cast<uint8_t>(host_is_little_endian() ? 1 : 0),
                                    0x00, 0x00};
  out.insert(out.end(), encapsulation, encapsulation + 4);
  Writer w(out, start + 4);
  if (header != nullptr) {
    // Needs no align calls: the body is empty here, so the two fields fall at offsets 0 and 8 and
    // the message begins at 16, a multiple of 8.
    w.put(&header->guid, 8);
    w.put(&header->seq, 8);
  }
  if (!encode_struct(w, static_cast<const uint8_t*>(ros_message), members)) {
    out.resize(start);
    return false;
  }
  // Counts the encapsulation header too. A message of a single bool takes 4 + 1 = 5 bytes and gets
  // 3 more, for a total of 8.
  const size_t pad = (4 - (out.size() - start) % 4) % 4;
  out.insert(out.end(), pad, 0);
  return true;
}

bool decode(const uint8_t* data, size_t size, void* ros_message,
            const rosidl_typesupport_introspection_c__MessageMembers* members,
            ServiceHeader* header) {
  if (data == nullptr || ros_message == nullptr || members == nullptr) return false;
  // Encapsulation: 00 00 big endian, 00 01 little endian; the options bytes are ignored.
  if (size < 4 || data[0] != 0x00 || data[1] > 0x01) return false;
  const bool little = data[1] == 0x01;
  // Swapping depends on the sample and the host disagreeing, so a big-endian sample is read
  // unswapped on a big-endian host.
  Reader r(data + 4, size - 4, little != host_is_little_endian());
  if (header != nullptr) {
    uint64_t guid;
    uint64_t seq;
    // Both fields are read before the caller's header is touched, so a sample too short for them
    // leaves it unchanged. If the message after them is malformed, the header has already been
    // filled in.
    if (!r.get_u64(guid) || !r.get_u64(seq)) return false;
    header->guid = guid;
    // Read as unsigned so that get_u64 can do the swapping; the bits are then copied unchanged
    // into the signed field.
    std::memcpy(&header->seq, &seq, 8);
  }
  return decode_struct(r, static_cast<uint8_t*>(ros_message), members);
}

}  // namespace kavro_cdr
