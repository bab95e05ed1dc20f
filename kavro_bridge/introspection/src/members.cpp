/*
 * Answers what a walker of introspection tables must ask at run time: which table lies behind a
 * handle, how large an element is, what a kind is called, and how to give a sequence new elements.
 * Work is chosen by a switch on the member's type id, and an unknown id yields a neutral answer
 * (0, false or a placeholder name) instead of an error. Resizing runs in two steps, replacing the
 * elements and then clearing those of fixed width. Nothing is kept between calls.
 */
#include "kavro_introspection/members.h"

#include <rosidl_runtime_c/primitives_sequence.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string.h>
#include <rosidl_runtime_c/string_functions.h>
#include <rosidl_runtime_c/u16string.h>
#include <rosidl_runtime_c/u16string_functions.h>

#include <cstring>

namespace kavro_introspection {

// ElementsOf and SequenceData copy through SequenceLayout whatever the element type is, so a
// difference in size would make them read the wrong bytes. One primitive and one string sequence
// stand for the rest.
static_assert(sizeof(SequenceLayout) == sizeof(rosidl_runtime_c__float__Sequence) &&
                  sizeof(SequenceLayout) == sizeof(rosidl_runtime_c__String__Sequence),
              "rosidl sequences are {data, size, capacity}");
// FixedWidth gives bool a width of 1, and the clearing in ResizeSequence multiplies by it.
static_assert(sizeof(bool) == 1, "a bool member is one byte");

const char* KindName(uint8_t kind) {
  switch (kind) {
    case kFloat:
      return "float32";
    case kDouble:
      return "float64";
    case kLongDouble:
      return "long double";
    case kChar:
      return "char";
    case kWChar:
      return "wchar";
    case kBool:
      return "bool";
    case kOctet:
      return "byte";
    case kUint8:
      return "uint8";
    case kInt8:
      return "int8";
    case kUint16:
      return "uint16";
    case kInt16:
      return "int16";
    case kUint32:
      return "uint32";
    case kInt32:
      return "int32";
    case kUint64:
      return "uint64";
    case kInt64:
      return "int64";
    case kString:
      return "string";
    case kWString:
      return "wstring";
    case kMessage:
      return "message";
    default:
      return "unknown type";
  }
}

const Members* MembersOf(const rosidl_message_type_support_t* type_support) {
  if (type_support == nullptr) return nullptr;
  const rosidl_message_type_support_t* handle = type_support;
  // The identifier's text, so that the core needs no symbol of the introspection library.
  static constexpr char introspection[] = "rosidl_typesupport_introspection_c";
  // Compares the text and not the pointer, as libraries may each hold their own copy of the
  // identifier. A handle without an identifier also takes the dispatch path.
  if (handle->typesupport_identifier == nullptr ||
      std::strcmp(handle->typesupport_identifier, introspection) != 0) {
    handle = handle->func != nullptr ? handle->func(handle, introspection) : nullptr;
  }
  return handle != nullptr ? static_cast<const Members*>(handle->data) : nullptr;
}

std::size_t ElementSize(const Member& member) {
  switch (member.type_id_) {
    case kString:
      return sizeof(rosidl_runtime_c__String);
    case kWString:
      return sizeof(rosidl_runtime_c__U16String);
    case kMessage: {
      const Members* nested = NestedMembers(member);
      // A missing nested table gives 0, so callers must rule that out before dividing by the size
      // or stepping with it.
      return nested != nullptr ? nested->size_of_ : 0;
    }
    default:
      return FixedWidth(member.type_id_);
  }
}

namespace {

// Each case finalises the old elements before init overwrites the structure, since the old buffer
// would otherwise leak. The field must therefore already be initialised or zeroed: fini acts on
// the pointer it finds there.
bool SizeSequence(const Member& member, void* field, std::size_t n) {
#define KAVRO_RESIZE(KIND, NAME)                                                \
  case KIND: {                                                                  \
    auto* sequence = static_cast<rosidl_runtime_c__##NAME##__Sequence*>(field); \
    rosidl_runtime_c__##NAME##__Sequence__fini(sequence);                       \
    return rosidl_runtime_c__##NAME##__Sequence__init(sequence, n);             \
  }
  switch (member.type_id_) {
    KAVRO_RESIZE(kFloat, float)
    KAVRO_RESIZE(kDouble, double)
    KAVRO_RESIZE(kLongDouble, long_double)
    KAVRO_RESIZE(kChar, char)
    KAVRO_RESIZE(kWChar, wchar)
    KAVRO_RESIZE(kBool, boolean)
    KAVRO_RESIZE(kOctet, octet)
    KAVRO_RESIZE(kUint8, uint8)
    KAVRO_RESIZE(kInt8, int8)
    KAVRO_RESIZE(kUint16, uint16)
    KAVRO_RESIZE(kInt16, int16)
    KAVRO_RESIZE(kUint32, uint32)
    KAVRO_RESIZE(kInt32, int32)
    KAVRO_RESIZE(kUint64, uint64)
    KAVRO_RESIZE(kInt64, int64)
    KAVRO_RESIZE(kString, String)
    KAVRO_RESIZE(kWString, U16String)
    case kMessage:
      // Only the generated code knows the nested type, so its own function does the resize;
      // without one the field is left untouched.
      return member.resize_function != nullptr && member.resize_function(field, n);
    default:
      return false;
  }
#undef KAVRO_RESIZE
}

}  // namespace

bool ResizeSequence(const Member& member, void* field, std::size_t n, NewValues values) {
  if (!SizeSequence(member, field, n)) return false;
  // rosidl_runtime_c's init of a primitive sequence does not clear what it allocates.
  const std::size_t width = FixedWidth(member.type_id_);
  // Five uint16 values clear 5 * 2 = 10 bytes. Strings and messages have width 0 and are skipped,
  // because zeroing them would wipe what their init set up; with n at 0 there may be no buffer to
  // clear.
  if (values == NewValues::kZero && width != 0 && n != 0)
    std::memset(SequenceData(field), 0, n * width);
  return true;
}

}  // namespace kavro_introspection
