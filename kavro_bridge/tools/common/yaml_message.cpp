/*
 * Converts between YAML and ROS messages held as raw C structures, guided by introspection member
 * tables instead of compiled-in types. Reading goes through Filler, which walks the YAML node,
 * looks up each key in the table, writes the value at its offset and stops at the first error with
 * a path such as pose.covariance[3]. Writing goes through Writer, which walks the table and hands
 * keys and values to a sink; one sink produces text, the other a node tree. The scalar helpers
 * serve both directions, so a change to what is accepted as a number or boolean also changes which
 * strings get quoted.
 */
#include "yaml_message.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "kavro_introspection/members.h"
#include "rosidl_runtime_c/string.h"
#include "rosidl_runtime_c/string_functions.h"
#include "rosidl_runtime_c/u16string.h"
#include "rosidl_runtime_c/u16string_functions.h"

namespace kavro_yaml {
namespace {

namespace ki = kavro_introspection;
using Member = ki::Member;

const char kBinaryTag[] = "tag:yaml.org,2002:binary";

// Null when the member has no nested table. Filler turns that into an error, Writer into a YAML
// null.
const MessageMembers* nested_members(const Member& m) {
  return m.members_ ? ki::MembersOf(m.members_) : nullptr;
}

// Selects the two types that may travel as !!binary or be abbreviated. Both are one byte wide, so
// an element count is also a byte count; int8 and char arrays stay lists of numbers.
bool is_byte_type(uint8_t type) { return type == ki::kUint8 || type == ki::kOctet; }

// ---------------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16

// Appends the UTF-16 code units of UTF-8 `s`; false on malformed UTF-8.
bool utf8_to_utf16(const std::string& s, std::vector<uint16_t>* out) {
  // Units are appended as they are decoded, so after a false return out may hold a partial result
  // that the caller must drop.
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    // The lead byte gives the length and the top bits of the code point. C3 A9 starts with cp 3
    // and len 2, and the loop below makes it (3 << 6) | 0x29 = 0xE9.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Checked before the loop, so that a sequence cut off at the end does not lead to a read past
    // the string.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length. C0 80 decodes to 0, which is below kMin[2] = 0x80, and is refused
    // as overlong.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, whose upper ten
      // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out->push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return true;
}

// Expects a code point no higher than U+10FFFF, which utf16_to_utf8 ensures: the highest pair,
// DBFF DFFF, yields just that. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A lone surrogate becomes U+FFFD: YAML text must be valid Unicode.
std::string utf16_to_utf8(const uint16_t* data, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = data[i];
    // A pair is joined only if a low surrogate follows within the data; otherwise this one unit is
    // replaced and the next is examined on its own. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && data[i + 1] >= 0xDC00 &&
        data[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (data[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(cp, &out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scalar text

bool equals_any(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// YAML integer: optional sign, then decimal digits, 0x hex or 0o octal. A magnitude too large
// for 64 bits sets `overflow`.
bool parse_integer(const std::string& text, bool* negative, unsigned long long* magnitude,
                   bool* overflow) {
  // On a false return the outputs may be unset, so callers may use overflow and magnitude only
  // after true. The range of the target type is left to fill_integer.
  size_t i = 0;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    *negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // More than two characters must remain, so a bare 0x is no hex number and fails at the x below.
  // A leading zero alone does not mean octal: 010 is ten.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (text.size() - i > 2 && text[i] == '0' && text[i + 1] == 'o') {
    base = 8;
    i += 2;
  }
  if (i >= text.size()) return false;
  unsigned long long value = 0;
  *overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    // Tests whether value * base + digit would pass the maximum without computing it. With 64
    // bits, 1844674407370955161 followed by 6 is flagged, followed by 5 it is not. The loop goes
    // on after an overflow so that a later bad character still makes the text no integer at all.
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / base) *overflow = true;
    value = value * base + digit;
  }
  *magnitude = value;
  return true;
}

// kInvalid covers hex and octal integers as well; fill_float tries those with parse_integer
// afterwards.
enum class FloatText { kNumber, kInf, kNegInf, kNan, kInvalid };

// Classifies YAML float text; `kNumber` text is safe to hand to strtod.
FloatText classify_float(const std::string& s) {
  if (equals_any(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "inf", "+inf"}))
    return FloatText::kInf;
  if (equals_any(s, {"-.inf", "-.Inf", "-.INF", "-inf"})) return FloatText::kNegInf;
  if (equals_any(s, {".nan", ".NaN", ".NAN", "nan"})) return FloatText::kNan;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on one side of the point are enough, so 1. and .5 pass while a lone point does not.
  if (digits == 0) return FloatText::kInvalid;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return FloatText::kInvalid;
  }
  // The whole text must be used up, which lets fill_float call strtod without an end pointer.
  return i == s.size() ? FloatText::kNumber : FloatText::kInvalid;
}

// The value is written only when the text matches. 1 and 0 are not booleans here, and neither are
// y and n, though looks_like_non_string still has those two quoted.
bool is_bool_text(const std::string& s, bool* value) {
  if (equals_any(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
    *value = true;
    return true;
  }
  if (equals_any(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
    *value = false;
    return true;
  }
  return false;
}

// Text that YAML 1.1 readers may take for a number: digits with '_' or ':' between them
// ("1_000", "1:30").
bool looks_like_yaml11_number(const std::string& s) {
  // Goes by the characters alone, so 1.2.3 and a lone dash match too. The cost of such a match is
  // only a pair of quotes in the output.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '+' || s[0] == '-' ||
                     s[0] == '.')) {
    return false;
  }
  return s.find_first_not_of("0123456789_:.+-eE") == std::string::npos;
}

// True when a plain scalar with this text would read back as something other than a string.
bool looks_like_non_string(const std::string& s) {
  if (looks_like_yaml11_number(s)) return true;
  bool b;
  bool neg;
  bool overflow;
  unsigned long long mag;
  // The empty string is included because an empty plain scalar reads as null. An integer too large
  // for 64 bits also counts, since parse_integer returns true for it and reports the overflow
  // separately. The locals only receive outputs; just the return values matter.
  return s.empty() || equals_any(s, {"~", "null", "Null", "NULL", "y", "Y", "n", "N"}) ||
         is_bool_text(s, &b) || parse_integer(s, &neg, &mag, &overflow) ||
         classify_float(s) != FloatText::kInvalid;
}

// Shortest decimal text that reads back as the same value, always recognisable as a float.
template <typename T>
std::string format_float(T v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  const int max_digits = std::numeric_limits<T>::max_digits10;
  // Adds one significant digit at a time until the text converts back to v. max_digits10 digits
  // suffice for any finite value of the type, so the loop ends with a usable text. 1.5 first gives
  // 2, which does not match, and then 1.5.
  for (int p = 1; p <= max_digits; ++p) {
    if constexpr (std::is_same_v<T, long double>) {
      std::snprintf(buf, sizeof(buf), "%.*Lg", p, v);
      if (std::strtold(buf, nullptr) == v) break;
    } else {
      std::snprintf(buf, sizeof(buf), "%.*g", p, static_cast<double>(v));
      // Compared after narrowing to T, so a float 0.1 stops at 0.1 and does not gain digits that
      // only a double would need.
      if (static_cast<T>(std::strtod(buf, nullptr)) == v) break;
    }
  }
  std::string s = buf;
  // Without a point the text could pass for an integer. 3 becomes 3.0, and 1e+02 becomes 1.0e+02,
  // with the point placed before the exponent.
  if (s.find('.') == std::string::npos) {
    const size_t e = s.find('e');
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// YAML -> message

class Filler {
 public:
  explicit Filler(std::string* error) : error_(error) {}

  // Visits the YAML keys, not the members, so a field the mapping does not name keeps its value,
  // and a null or undefined node leaves the whole structure as it was. Nested messages come back
  // here through fill_member and fill_single, with the path growing from pose to pose.position.
  bool fill_message(const YAML::Node& node, uint8_t* base, const MessageMembers* mm,
                    const std::string& path) {
    if (!node.IsDefined() || node.IsNull()) return true;
    if (!node.IsMap()) return fail(path, "expected a mapping of field names, got " + kind(node));
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) return fail(path, "field names must be scalars");
      const std::string& name = kv.first.Scalar();
      const Member* member = find_member(mm, name);
      if (!member) {
        std::string fields;
        for (uint32_t i = 0; i < mm->member_count_; ++i) {
          fields += (i ? ", " : "") + std::string(mm->members_[i].name_);
        }
        return fail(path, "unknown field '" + name + "' (fields: " + fields + ")");
      }
      if (!fill_member(kv.second, base + member->offset_, *member, join(path, name))) return false;
    }
    return true;
  }

 private:
  static const Member* find_member(const MessageMembers* mm, const std::string& name) {
    for (uint32_t i = 0; i < mm->member_count_; ++i) {
      if (name == mm->members_[i].name_) return &mm->members_[i];
    }
    return nullptr;
  }

  static std::string join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
  }

  static std::string kind(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return "a mapping";
      case YAML::NodeType::Sequence:
        return "a list";
      case YAML::NodeType::Null:
        return "nothing";
      case YAML::NodeType::Scalar:
        return "'" + node.Scalar() + "'";
      default:
        return "nothing";
    }
  }

  // Returns false in every case, so that callers can write return fail(...). An empty path stands
  // for the top-level message.
  bool fail(const std::string& path, const std::string& what) {
    if (error_) *error_ = (path.empty() ? std::string("message") : path) + ": " + what;
    return false;
  }

  // Settles the shape, whether single value, !!binary, fixed array or sequence, and leaves the
  // elements to the other fill methods. The type is checked first because the element size and the
  // nested table depend on it.
  bool fill_member(const YAML::Node& node, uint8_t* field, const Member& m,
                   const std::string& path) {
    if (!ki::IsKnownKind(m.type_id_)) {
      return fail(path, "unsupported field type id " + std::to_string(m.type_id_));
    }
    const MessageMembers* nested = nullptr;
    if (m.type_id_ == ki::kMessage) {
      nested = nested_members(m);
      if (!nested) return fail(path, "the nested type has no introspection data");
    }
    if (!m.is_array_) return fill_single(node, field, m, nested, path);

    // Tested before the list check because a !!binary value is a scalar node.
    if (node.Tag() == kBinaryTag) return fill_binary(node, field, m, path);
    if (!node.IsSequence()) return fail(path, "expected a list, got " + kind(node));
    const size_t count = node.size();
    const size_t esize = ki::ElementSize(m);
    uint8_t* elements;
    if (!ki::IsSequence(m)) {
      // array_size_ has two readings: the exact length of a fixed array, and the upper limit of a
      // sequence when is_upper_bound_ is set. An unbounded sequence does not consult it.
      if (count != m.array_size_) {
        return fail(path, "expected exactly " + std::to_string(m.array_size_) + " elements, got " +
                              std::to_string(count));
      }
      elements = field;
    } else {
      if (m.is_upper_bound_ && count > m.array_size_) {
        return fail(path, std::to_string(count) + " elements exceed the bound of " +
                              std::to_string(m.array_size_));
      }
      // The sequence needs its final length before an element address is taken, since elements are
      // written in place.
      if (!resize_sequence(field, m, count)) return fail(path, "cannot allocate the sequence");
      if (m.type_id_ == ki::kMessage) {
        // Galactic and later tables give message sequences their access functions.
        for (size_t i = 0; i < count; ++i) {
          auto* element = static_cast<uint8_t*>(m.get_function(field, i));
          if (!fill_message(node[i], element, nested, path + "[" + std::to_string(i) + "]"))
            return false;
        }
        return true;
      }
      elements = ki::SequenceData(field);
    }
    // Reached by fixed arrays and by sequences of non-message types. Their elements lie one after
    // another, so element i starts at i * esize.
    for (size_t i = 0; i < count; ++i) {
      if (!fill_single(node[i], elements + i * esize, m, nested,
                       path + "[" + std::to_string(i) + "]"))
        return false;
    }
    return true;
  }

  bool resize_sequence(uint8_t* field, const Member& m, size_t count) {
    return ki::ResizeSequence(m, field, count);
  }

  // Bypasses the element loop: the base64 text is decoded into a buffer and copied in one piece.
  // The length rules are those of fill_member, exact for fixed arrays and at most array_size_ for
  // bounded sequences.
  bool fill_binary(const YAML::Node& node, uint8_t* field, const Member& m,
                   const std::string& path) {
    if (!is_byte_type(m.type_id_)) {
      return fail(path, std::string("!!binary is only accepted for uint8 and byte arrays, not ") +
                            ki::KindName(m.type_id_));
    }
    YAML::Binary binary;
    if (!YAML::convert<YAML::Binary>::decode(node, binary)) {
      return fail(path, "invalid base64 in the !!binary value");
    }
    const size_t count = binary.size();
    if (!ki::IsSequence(m)) {
      if (count != m.array_size_) {
        return fail(path, "expected exactly " + std::to_string(m.array_size_) + " bytes, got " +
                              std::to_string(count));
      }
      std::memcpy(field, binary.data(), count);
      return true;
    }
    if (m.is_upper_bound_ && count > m.array_size_) {
      return fail(path, std::to_string(count) + " bytes exceed the bound of " +
                            std::to_string(m.array_size_));
    }
    // The memcpy below writes all count bytes, which is what kWrittenByCaller tells the resize.
    if (!ki::ResizeSequence(m, field, count, ki::NewValues::kWrittenByCaller)) {
      return fail(path, "cannot allocate the sequence");
    }
    // memcpy needs valid pointers even for zero bytes, so an empty value skips it.
    if (count) {
      std::memcpy(ki::SequenceData(field), binary.data(), count);
    }
    return true;
  }

  // Parses into 64 bits first and narrows only after the range check: 300 for a uint8 is an error,
  // not 44. The tag is not looked at, so a quoted '12' fills an integer as well.
  template <typename T>
  bool fill_integer(const std::string& text, uint8_t* field, uint8_t type,
                    const std::string& path) {
    bool negative;
    bool overflow;
    unsigned long long magnitude;
    if (!parse_integer(text, &negative, &magnitude, &overflow)) {
      return fail(path, std::string("expected an integer (") + ki::KindName(type) + "), got '" +
                            text + "'");
    }
    if (overflow) return out_of_range(text, type, path);
    T value;
    if constexpr (std::is_signed_v<T>) {
      const auto max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
      // The negative side reaches one further: for int8_t max is 127, so -128 passes with
      // magnitude 128 and is built as -127 - 1. -0 takes the other branch below, because magnitude
      // - 1 would wrap.
      if (magnitude > max + (negative ? 1 : 0)) return out_of_range(text, type, path);
      // The magnitude of the most negative value does not fit the signed type; go through -1.
      value = negative && magnitude > 0 ? static_cast<T>(-static_cast<long long>(magnitude - 1) - 1)
                                        : static_cast<T>(magnitude);
    } else {
      // -0 is accepted as 0; any other negative number is out of range.
      if ((negative && magnitude != 0) || magnitude > std::numeric_limits<T>::max())
        return out_of_range(text, type, path);
      value = static_cast<T>(magnitude);
    }
    std::memcpy(field, &value, sizeof(T));
    return true;
  }

  bool out_of_range(const std::string& text, uint8_t type, const std::string& path) {
    return fail(path, text + " is out of range for " + ki::KindName(type));
  }

  template <typename T>
  bool fill_float(const std::string& text, uint8_t* field, uint8_t type, const std::string& path) {
    T value;
    switch (classify_float(text)) {
      case FloatText::kInf:
        value = std::numeric_limits<T>::infinity();
        break;
      case FloatText::kNegInf:
        value = -std::numeric_limits<T>::infinity();
        break;
      case FloatText::kNan:
        value = std::numeric_limits<T>::quiet_NaN();
        break;
      case FloatText::kNumber: {
        // strtod and its relatives set errno on a range error but do not clear it on success.
        errno = 0;
        if constexpr (std::is_same_v<T, float>) {
          value = std::strtof(text.c_str(), nullptr);
        } else if constexpr (std::is_same_v<T, double>) {
          value = std::strtod(text.c_str(), nullptr);
        } else {
          value = std::strtold(text.c_str(), nullptr);
        }
        // ERANGE can also report underflow, so the result must be infinite too: 1e39 is refused
        // for a float, while 1e-60 is accepted as zero.
        if (errno == ERANGE && std::isinf(value)) return out_of_range(text, type, path);
        break;
      }
      // Text that is no decimal number may still be a hex or octal integer: 0x10 gives 16.
      default: {
        bool negative;
        bool overflow;
        unsigned long long magnitude;
        if (!parse_integer(text, &negative, &magnitude, &overflow) || overflow) {
          return fail(path, std::string("expected a number (") + ki::KindName(type) + "), got '" +
                                text + "'");
        }
        value = static_cast<T>(magnitude);
        if (negative) value = -value;
      }
    }
    std::memcpy(field, &value, sizeof(T));
    return true;
  }

  // One character given as text: a single byte for char, one BMP code point for wchar.
  bool single_character(const YAML::Node& node, uint8_t type, uint32_t* code) {
    // A letter such as U+00E9 is two bytes in UTF-8 and fails for char, but is one unit for wchar.
    // A character above U+FFFF makes two units and fails for both.
    const std::string& text = node.Scalar();
    if (type == ki::kChar) {
      if (text.size() != 1) return false;
      *code = static_cast<unsigned char>(text[0]);
      return true;
    }
    std::vector<uint16_t> units;
    if (!utf8_to_utf16(text, &units) || units.size() != 1) return false;
    *code = units[0];
    return true;
  }

  bool fill_char(const YAML::Node& node, uint8_t* field, const Member& m, const std::string& path) {
    const std::string& text = node.Scalar();
    bool negative;
    bool overflow;
    unsigned long long magnitude;
    // A quoted scalar is always a character; a plain one is a number when it reads as one.
    const bool quoted = node.Tag() == "!";
    // Quoted '5' stores the character code 53, plain 5 the number 5. A plain letter is no integer
    // and takes the character path, so A stores 65.
    if (quoted || !parse_integer(text, &negative, &magnitude, &overflow)) {
      uint32_t code;
      if (!single_character(node, m.type_id_, &code)) {
        return fail(path, std::string("expected one character or an integer (") +
                              ki::KindName(m.type_id_) + "), got '" + text + "'");
      }
      if (m.type_id_ == ki::kChar) {
        const auto c = static_cast<signed char>(code);
        std::memcpy(field, &c, 1);
      } else {
        const auto w = static_cast<uint16_t>(code);
        std::memcpy(field, &w, 2);
      }
      return true;
    }
    if (m.type_id_ == ki::kChar) return fill_integer<signed char>(text, field, ki::kChar, path);
    return fill_integer<uint16_t>(text, field, ki::kWChar, path);
  }

  bool fill_single(const YAML::Node& node, uint8_t* field, const Member& m,
                   const MessageMembers* nested, const std::string& path) {
    if (m.type_id_ == ki::kMessage) {
      // Null is allowed for a nested message and leaves it unchanged, whereas null for any other
      // type fails the scalar check below.
      if (!node.IsMap() && !node.IsNull()) {
        return fail(path, "expected a mapping of field names, got " + kind(node));
      }
      return fill_message(node, field, nested, path);
    }
    if (!node.IsScalar()) {
      return fail(path, std::string("expected a ") + ki::KindName(m.type_id_) + " value, got " +
                            kind(node));
    }
    const std::string& text = node.Scalar();
    switch (m.type_id_) {
      case ki::kBool: {
        bool value;
        if (!is_bool_text(text, &value)) {
          return fail(path, "expected true or false, got '" + text + "'");
        }
        std::memcpy(field, &value, sizeof(bool));
        return true;
      }
      case ki::kFloat:
        return fill_float<float>(text, field, m.type_id_, path);
      case ki::kDouble:
        return fill_float<double>(text, field, m.type_id_, path);
      case ki::kLongDouble:
        return fill_float<long double>(text, field, m.type_id_, path);
      case ki::kChar:
      case ki::kWChar:
        return fill_char(node, field, m, path);
      case ki::kOctet:
      case ki::kUint8:
        return fill_integer<uint8_t>(text, field, m.type_id_, path);
      case ki::kInt8:
        return fill_integer<int8_t>(text, field, m.type_id_, path);
      case ki::kUint16:
        return fill_integer<uint16_t>(text, field, m.type_id_, path);
      case ki::kInt16:
        return fill_integer<int16_t>(text, field, m.type_id_, path);
      case ki::kUint32:
        return fill_integer<uint32_t>(text, field, m.type_id_, path);
      case ki::kInt32:
        return fill_integer<int32_t>(text, field, m.type_id_, path);
      case ki::kUint64:
        return fill_integer<uint64_t>(text, field, m.type_id_, path);
      case ki::kInt64:
        return fill_integer<int64_t>(text, field, m.type_id_, path);
      case ki::kString: {
        // A bound of 0 means unbounded. The limit counts bytes here but UTF-16 units for wstring,
        // where one character above U+FFFF uses up two.
        if (m.string_upper_bound_ && text.size() > m.string_upper_bound_) {
          return fail(path, "string of " + std::to_string(text.size()) +
                                " bytes exceeds the bound of " +
                                std::to_string(m.string_upper_bound_));
        }
        auto* s = static_cast<rosidl_runtime_c__String*>(static_cast<void*>(field));
        if (!rosidl_runtime_c__String__assignn(s, text.data(), text.size())) {
          return fail(path, "cannot allocate the string");
        }
        return true;
      }
      case ki::kWString: {
        std::vector<uint16_t> units;
        if (!utf8_to_utf16(text, &units)) return fail(path, "the text is not valid UTF-8");
        if (m.string_upper_bound_ && units.size() > m.string_upper_bound_) {
          return fail(path, "wstring of " + std::to_string(units.size()) +
                                " characters exceeds the bound of " +
                                std::to_string(m.string_upper_bound_));
        }
        auto* s = static_cast<rosidl_runtime_c__U16String*>(static_cast<void*>(field));
        static const uint16_t kEmpty = 0;
        // data() of an empty vector may be null, so an empty text passes the address of a real
        // element with size 0.
        if (!rosidl_runtime_c__U16String__assignn(s, units.empty() ? &kEmpty : units.data(),
                                                  units.size())) {
          return fail(path, "cannot allocate the wstring");
        }
        return true;
      }
      default:
        return fail(path, "unsupported field type");
    }
  }

  std::string* error_;
};

// ---------------------------------------------------------------------------------------------
// message -> YAML

enum class Quote { kPlain, kSingle, kDouble };

// Writes YAML text. Message sequences are block lists, other lists flow lists, unless the
// options ask for one line.
class EmitterSink {
 public:
  EmitterSink(YAML::Emitter& out, bool one_line) : out_(out), one_line_(one_line) {
    if (one_line_) {
      // These formats hold for the emitter from here on, whereas the manipulators in begin_seq
      // affect only the next sequence.
      out_.SetMapFormat(YAML::Flow);
      out_.SetSeqFormat(YAML::Flow);
    }
  }
  void begin_map() { out_ << YAML::BeginMap; }
  void end_map() { out_ << YAML::EndMap; }
  void key(const char* name) { out_ << YAML::Key << name << YAML::Value; }
  void begin_seq(bool flow) {
    if (flow || one_line_) {
      out_ << YAML::Flow;
    } else {
      out_ << YAML::Block;
    }
    out_ << YAML::BeginSeq;
  }
  void end_seq() { out_ << YAML::EndSeq; }
  void scalar(const std::string& text, Quote quote) {
    // A quoting manipulator applies to the next scalar only, so it must come right before the
    // text.
    if (quote == Quote::kDouble) out_ << YAML::DoubleQuoted;
    if (quote == Quote::kSingle) out_ << YAML::SingleQuoted;
    out_ << text;
  }
  void binary(const uint8_t* data, size_t size) { out_ << YAML::Binary(data, size); }
  void null() { out_ << YAML::Null; }

 private:
  YAML::Emitter& out_;
  bool one_line_;
};

// Builds nodes directly; quoted text carries the tag "!" and binary scalars the binary tag, as
// they would after parsing the text form.
class NodeSink {
 public:
  void begin_map() { open(YAML::Node(YAML::NodeType::Map)); }
  void end_map() { close(); }
  void key(const char* name) { key_ = name; }
  void begin_seq(bool flow) {
    YAML::Node seq(YAML::NodeType::Sequence);
    if (flow) seq.SetStyle(YAML::EmitterStyle::Flow);
    open(seq);
  }
  void end_seq() { close(); }
  void scalar(const std::string& text, Quote quote) {
    YAML::Node node(text);
    if (quote != Quote::kPlain) node.SetTag("!");
    attach(node);
  }
  void binary(const uint8_t* data, size_t size) {
    YAML::Node node(YAML::EncodeBase64(data, size));
    node.SetTag(kBinaryTag);
    attach(node);
  }
  void null() { attach(YAML::Node(YAML::NodeType::Null)); }

  YAML::Node root() const { return root_; }

 private:
  // A container under construction and the key it goes under in its parent.
  struct Frame {
    YAML::Node node;
    std::string key;
  };

  // Saves the key current at this moment, since the keys of the children overwrite key_ before the
  // container is finished.
  void open(YAML::Node node) { stack_.push_back({node, key_}); }
  void close() {
    // The finished container is attached to its parent only now, under the restored key. For {a:
    // {b: 1}} the inner map is opened with key a and receives b; then key_ returns to a and the
    // map lands under a in the outer one.
    Frame done = stack_.back();
    stack_.pop_back();
    key_ = done.key;
    attach(done.node);
  }
  void attach(const YAML::Node& value) {
    // With no container open, the value is the result itself. A list parent ignores key_.
    if (stack_.empty()) {
      root_ = value;
    } else if (stack_.back().node.IsMap()) {
      stack_.back().node[key_] = value;
    } else {
      stack_.back().node.push_back(value);
    }
  }

  std::vector<Frame> stack_;
  std::string key_;
  YAML::Node root_;
};

template <typename Sink>
class Writer {
 public:
  // Keeps references to the sink and the options, so both must outlive the writer. The callers
  // below use it within one expression.
  Writer(Sink& out, const EmitOptions& options) : out_(out), options_(options) {}

  void message(const uint8_t* base, const MessageMembers* mm) {
    if (!mm) {
      out_.null();
      return;
    }
    out_.begin_map();
    for (uint32_t i = 0; i < mm->member_count_; ++i) {
      const Member& m = mm->members_[i];
      out_.key(m.name_);
      member(base + m.offset_, m);
    }
    out_.end_map();
  }

 private:
  void member(const uint8_t* field, const Member& m) {
    if (!m.is_array_) {
      single(field, m);
      return;
    }
    // Message sequences too: their elements are contiguous structures of size_of_ bytes.
    const ki::Elements view = ki::ElementsOf(m, field);
    const size_t count = view.count;
    const uint8_t* elements = view.data;
    if (count == 0 || !elements) {
      out_.begin_seq(true);
      out_.end_seq();
      return;
    }
    if (is_byte_type(m.type_id_)) {
      // The short form wins over binary, and a setting of 0 turns either one off. With
      // abbreviate_above at 100, an array of 101 bytes is written as <101 bytes>. That text cannot
      // be read back, because fill_member expects a list there.
      if (options_.abbreviate_above && count > options_.abbreviate_above) {
        out_.scalar("<" + std::to_string(count) + " bytes>", Quote::kPlain);
        return;
      }
      if (options_.binary_from && count >= options_.binary_from) {
        out_.binary(elements, count);
        return;
      }
    }
    const size_t esize = ki::ElementSize(m);
    const bool messages = m.type_id_ == ki::kMessage;
    out_.begin_seq(!messages);
    for (size_t i = 0; i < count; ++i) {
      if (messages) {
        message(elements + i * esize, nested_members(m));
      } else {
        single(elements + i * esize, m);
      }
    }
    out_.end_seq();
  }

  // Goes through memcpy because the field is only a byte pointer here, just as Filler stores its
  // values.
  template <typename T>
  static T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }

  template <typename T>
  void number(const uint8_t* p) {
    // to_string promotes the one-byte types to int, so a char of 65 is written as 65, not A, and
    // fill_char reads it back as a number.
    out_.scalar(std::to_string(load<T>(p)), Quote::kPlain);
  }

  // Picks a style that keeps the text a string when it is read back. Control characters are tested
  // first because they need double quotes, the one YAML style with escapes.
  void text(const std::string& s) {
    bool control = false;
    for (unsigned char c : s) control |= c < 0x20 || c == 0x7F;
    if (control) {
      out_.scalar(s, Quote::kDouble);
    } else if (looks_like_non_string(s)) {
      out_.scalar(s, Quote::kSingle);
    } else {
      out_.scalar(s, Quote::kPlain);
    }
  }

  void single(const uint8_t* p, const Member& m) {
    switch (m.type_id_) {
      case ki::kFloat:
        out_.scalar(format_float(load<float>(p)), Quote::kPlain);
        break;
      case ki::kDouble:
        out_.scalar(format_float(load<double>(p)), Quote::kPlain);
        break;
      case ki::kLongDouble:
        out_.scalar(format_float(load<long double>(p)), Quote::kPlain);
        break;
      case ki::kChar:
        number<signed char>(p);
        break;
      case ki::kWChar:
        number<uint16_t>(p);
        break;
      case ki::kBool:
        out_.scalar(load<bool>(p) ? "true" : "false", Quote::kPlain);
        break;
      case ki::kOctet:
      case ki::kUint8:
        number<uint8_t>(p);
        break;
      case ki::kInt8:
        number<int8_t>(p);
        break;
      case ki::kUint16:
        number<uint16_t>(p);
        break;
      case ki::kInt16:
        number<int16_t>(p);
        break;
      case ki::kUint32:
        number<uint32_t>(p);
        break;
      case ki::kInt32:
        number<int32_t>(p);
        break;
      case ki::kUint64:
        number<uint64_t>(p);
        break;
      case ki::kInt64:
        number<int64_t>(p);
        break;
      case ki::kString: {
        const auto* s = static_cast<const rosidl_runtime_c__String*>(static_cast<const void*>(p));
        // A null data pointer counts as an empty string, which text() then writes as ''.
        text(s->data ? std::string(s->data, s->size) : std::string());
        break;
      }
      case ki::kWString: {
        const auto* s =
            static_cast<const rosidl_runtime_c__U16String*>(static_cast<const void*>(p));
        text(s->data ? utf16_to_utf8(reinterpret_cast<const uint16_t*>(s->data), s->size)
                     : std::string());
        break;
      }
      case ki::kMessage:
        message(p, nested_members(m));
        break;
      default:
        out_.null();
        break;
    }
  }

  Sink& out_;
  const EmitOptions& options_;
};

}  // namespace

const MessageMembers* message_members(const rosidl_message_type_support_t* type_support) {
  return ki::MembersOf(type_support);
}

bool from_yaml(const YAML::Node& node, void* message,
               const rosidl_message_type_support_t* introspection, std::string* error) {
  const MessageMembers* mm = message_members(introspection);
  if (!mm) {
    if (error) *error = "message: the type support has no introspection data";
    return false;
  }
  return from_yaml(node, message, mm, error);
}

bool from_yaml(const YAML::Node& node, void* message, const MessageMembers* members,
               std::string* error) {
  if (!message || !members) {
    if (error) *error = "message: no message or no member table given";
    return false;
  }
  try {
    // Values are stored as they are parsed, so after a failure the fields before the bad one
    // already hold new values. The message must be initialised beforehand, because unnamed fields
    // keep their content and strings and sequences are resized in place.
    return Filler(error).fill_message(node, static_cast<uint8_t*>(message), members, "");
  } catch (const std::exception& e) {
    // yaml-cpp throws on malformed nodes; keep it inside this module.
    if (error) *error = std::string("message: ") + e.what();
    return false;
  }
}

std::string to_yaml_string(const void* message, const MessageMembers* members,
                           const EmitOptions& options) {
  YAML::Emitter out;
  out.SetIndent(2);
  EmitterSink sink(out, options.one_line);
  Writer<EmitterSink>(sink, options).message(static_cast<const uint8_t*>(message), members);
  // The returned string copies the text, so it outlives the emitter that owns the buffer.
  return out.c_str();
}

std::string to_yaml_string(const void* message, const rosidl_message_type_support_t* introspection,
                           const EmitOptions& options) {
  return to_yaml_string(message, message_members(introspection), options);
}

YAML::Node to_yaml(const void* message, const MessageMembers* members, const EmitOptions& options) {
  NodeSink sink;
  Writer<NodeSink>(sink, options).message(static_cast<const uint8_t*>(message), members);
  return sink.root();
}

YAML::Node to_yaml(const void* message, const rosidl_message_type_support_t* introspection,
                   const EmitOptions& options) {
  return to_yaml(message, message_members(introspection), options);
}

bool parse_yaml(const std::string& text, YAML::Node* node, std::string* error) {
  try {
    *node = YAML::Load(text);
    return true;
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0; the error text counts from 1.
    if (error) {
      *error = "line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1) + ": " + e.msg;
    }
    return false;
  }
}

// Reduces both spellings to one: std_msgs/msg/String and std_msgs/String each give
// std_msgs/String. The result is written only on success.
bool normalize_type_name(const std::string& name, InterfaceKind kind, std::string* out,
                         std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "bad type name '" + name + "': " + why;
    return false;
  };
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    // For the last part slash is npos, so the length is huge and substr cuts it at the end of the
    // name. A trailing slash thus leaves an empty last part, which is refused below.
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const char* folder = kind == InterfaceKind::kMessage ? "msg" : "srv";
  if (parts.size() == 3) {
    // The folder must agree with the kind, so pkg/srv/Type is refused when a message is asked for.
    if (parts[1] != folder) {
      return fail(std::string("expected '") + folder + "' as the middle part, got '" + parts[1] +
                  "'");
    }
    parts.erase(parts.begin() + 1);
  }
  if (parts.size() != 2) {
    return fail(std::string("expected pkg/Type or pkg/") + folder + "/Type");
  }
  auto valid = [](const std::string& s) {
    // The cast matters: isalpha is undefined for negative values other than EOF, which a plain
    // char may hold for non-ASCII bytes.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s) {
      if (!std::isalnum(c) && c != '_') return false;
    }
    return true;
  };
  if (!valid(parts[0])) return fail("the package name '" + parts[0] + "' is not valid");
  if (!valid(parts[1])) return fail("the type name '" + parts[1] + "' is not valid");
  *out = parts[0] + "/" + parts[1];
  return true;
}

}  // namespace kavro_yaml
