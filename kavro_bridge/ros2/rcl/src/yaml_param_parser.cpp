// Parameter files and `-p` values into rcl_params_t, with yaml-cpp. The structure follows rcl's
// parser: node names are the keys above `ros__parameters` joined with '/', parameter names the
// keys below it joined with '.', and every part lives in the structure's allocator.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "names.hpp"
#include "rcl_yaml_param_parser/parser.h"
#include "rcutils/error_handling.h"
#include "rcutils/strdup.h"

namespace {

// First capacity of the node array and of each node's parameter arrays. A full array doubles: 128,
// 256, 512.
constexpr size_t kInitialCapacity = 128;
constexpr const char* kParamsKey = "ros__parameters";

// The kind selects which field of Scalar counts, and in store_value which pointer of the variant
// is set.
enum class Kind { kNone, kBool, kInt, kDouble, kString };

// One scalar as rcl types it; quoted scalars are always strings.
struct Scalar {
  Kind kind = Kind::kNone;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  std::string s;
};

bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (v == w) return true;
  }
  return false;
}

// Tries bool, integer, double and string in that order, and the first match wins: "yes" is a bool,
// "1" an integer, "1.0" a double and "1.0.0" a string. Integers must come before doubles, as
// strtod would accept them as well.
Scalar type_scalar(const std::string& value, bool quoted) {
  Scalar out;
  // String is the fallback. The text is kept in `s` for the other kinds too, but is only used for
  // this one.
  out.kind = Kind::kString;
  out.s = value;
  if (quoted) return out;
  if (one_of(value, {"Y", "y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    out.kind = Kind::kBool;
    out.b = true;
    return out;
  }
  if (one_of(value, {"N", "n", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    out.kind = Kind::kBool;
    out.b = false;
    return out;
  }
  const char* text = value.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the C prefixes: "0x1F" gives 31 and "010" gives 8.
  const long long as_int = std::strtoll(text, &end, 0);
  // The whole text must be consumed and fit in 64 bits. "9223372036854775808" is one too large,
  // sets ERANGE and goes on to be read as a double.
  if (errno == 0 && end != text && *text != '\0' && *end == '\0') {
    out.kind = Kind::kInt;
    out.i = as_int;
    return out;
  }
  // YAML's spellings of infinity and not-a-number; strtod knows them without the dot.
  double as_double = 0.0;
  // Cleared again because an overflow in strtoll above leaves ERANGE behind, which would make a
  // good double look like a failure.
  errno = 0;
  end = nullptr;
  if (one_of(value, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                     "-.inf", "-.Inf", "-.INF"})) {
    // For "-.inf" this skips to "inf"; the sign is lost with it and put back after the conversion.
    const char* letters = text;
    while (*letters == '+' || *letters == '-' || *letters == '.') ++letters;
    as_double = std::strtod(letters, &end);
    if (value[0] == '-') as_double = -as_double;
  } else {
    as_double = std::strtod(text, &end);
  }
  // A number beyond the range of double, such as "1e400", also sets ERANGE and stays a string.
  if (errno == 0 && end != text && *text != '\0' && *end == '\0') {
    out.kind = Kind::kDouble;
    out.d = as_double;
    return out;
  }
  return out;
}

// Only words an error message; kNone falls under "string" like the default.
const char* kind_word(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "integer";
    case Kind::kDouble:
      return "double";
    default:
      return "string";
  }
}

// Returns zeroed memory, which the cleanup code depends on: pointers not yet filled in read as
// null. A count of 0 gives null, which callers can't tell from a failed allocation, so they ask
// for at least one element or handle zero first.
template <typename T>
T* alloc_array(size_t n, const rcutils_allocator_t& a) {
  if (n == 0) return nullptr;
  return static_cast<T*>(a.zero_allocate(n, sizeof(T), a.state));
}

template <typename T>
T* alloc_value(const T& v, const rcutils_allocator_t& a) {
  T* p = static_cast<T*>(a.allocate(sizeof(T), a.state));
  if (p) *p = v;
  return p;
}

// Frees whatever the variant holds and leaves it zero, ready for reuse. It accepts a partly built
// variant, and the allocator must be the one that made its parts.
void variant_fini(rcl_variant_t* v, const rcutils_allocator_t& a) {
  a.deallocate(v->bool_value, a.state);
  a.deallocate(v->integer_value, a.state);
  a.deallocate(v->double_value, a.state);
  a.deallocate(v->string_value, a.state);
  // The holder is checked before its values are read, and is freed after them, since it contains
  // the pointer to them.
  if (v->byte_array_value) a.deallocate(v->byte_array_value->values, a.state);
  a.deallocate(v->byte_array_value, a.state);
  if (v->bool_array_value) a.deallocate(v->bool_array_value->values, a.state);
  a.deallocate(v->bool_array_value, a.state);
  if (v->integer_array_value) a.deallocate(v->integer_array_value->values, a.state);
  a.deallocate(v->integer_array_value, a.state);
  if (v->double_array_value) a.deallocate(v->double_array_value->values, a.state);
  a.deallocate(v->double_array_value, a.state);
  if (v->string_array_value) {
    // Cleanup has no way to report a failure, so the error state is cleared instead of being left
    // for an unrelated call to find.
    if (rcutils_string_array_fini(v->string_array_value) != RCUTILS_RET_OK) rcutils_reset_error();
  }
  a.deallocate(v->string_array_value, a.state);
  *v = rcl_variant_t{};
}

// Deep copy of one array holder. A null source is a success and leaves the target null; an empty
// one gives a holder with null values and size 0.
template <typename Array, typename T>
bool copy_array(const Array* src, Array** dst, const rcutils_allocator_t& a) {
  if (!src) return true;
  *dst = alloc_array<Array>(1, a);
  if (!*dst) return false;
  if (src->size == 0) return true;
  (*dst)->values = alloc_array<T>(src->size, a);
  if (!(*dst)->values) return false;
  // A plain byte copy suffices for the numeric and bool element types used here. String arrays are
  // copied element by element in variant_copy.
  std::memcpy((*dst)->values, src->values, sizeof(T) * src->size);
  (*dst)->size = src->size;
  return true;
}

// Copies into a zero variant; on failure what was copied stays for variant_fini.
bool variant_copy(const rcl_variant_t& src, rcl_variant_t* dst, const rcutils_allocator_t& a) {
  // Each pointer is copied only if the source has it. The result is stored in `dst` right away, so
  // that a later failure leaves nothing that variant_fini can't reach.
  if (src.bool_value && !(dst->bool_value = alloc_value(*src.bool_value, a))) return false;
  if (src.integer_value && !(dst->integer_value = alloc_value(*src.integer_value, a))) return false;
  if (src.double_value && !(dst->double_value = alloc_value(*src.double_value, a))) return false;
  if (src.string_value && !(dst->string_value = rcutils_strdup(src.string_value, a))) return false;
  if (!copy_array<rcl_byte_array_t, uint8_t>(src.byte_array_value, &dst->byte_array_value, a) ||
      !copy_array<rcl_bool_array_t, bool>(src.bool_array_value, &dst->bool_array_value, a) ||
      !copy_array<rcl_int64_array_t, int64_t>(src.integer_array_value, &dst->integer_array_value,
                                              a) ||
      !copy_array<rcl_double_array_t, double>(src.double_array_value, &dst->double_array_value,
                                              a)) {
    return false;
  }
  if (src.string_array_value) {
    dst->string_array_value = alloc_array<rcutils_string_array_t>(1, a);
    if (!dst->string_array_value) return false;
    *dst->string_array_value = rcutils_get_zero_initialized_string_array();
    const size_t n = src.string_array_value->size;
    if (rcutils_string_array_init(dst->string_array_value, n, &a) != RCUTILS_RET_OK) return false;
    for (size_t k = 0; k < n; ++k) {
      const char* s = src.string_array_value->data[k];
      // A null element stays null in the copy instead of counting as a failed allocation.
      if (s && !(dst->string_array_value->data[k] = rcutils_strdup(s, a))) return false;
    }
  }
  return true;
}

// Frees the first num_params names and values, then both arrays. An entry that is not counted yet
// is not visited, so code that adds one must count it or free it itself.
void node_params_fini(rcl_node_params_t* np, const rcutils_allocator_t& a) {
  for (size_t k = 0; k < np->num_params; ++k) {
    a.deallocate(np->parameter_names[k], a.state);
    variant_fini(&np->parameter_values[k], a);
  }
  a.deallocate(np->parameter_names, a.state);
  a.deallocate(np->parameter_values, a.state);
  *np = rcl_node_params_t{};
}

// The capacity must be greater than 0, because alloc_array returns null for zero and that is taken
// for lack of memory here.
bool node_params_init(rcl_node_params_t* np, size_t capacity, const rcutils_allocator_t& a) {
  np->parameter_names = alloc_array<char*>(capacity, a);
  np->parameter_values = alloc_array<rcl_variant_t>(capacity, a);
  np->num_params = 0;
  np->capacity_params = capacity;
  if (np->parameter_names && np->parameter_values) return true;
  // num_params is already 0, so this frees just the array that was allocated, if either was.
  node_params_fini(np, a);
  return false;
}

// Moves the elements bytewise into a larger zeroed block and frees the old block but not what the
// elements point to. On failure the old array is unchanged. On success, pointers into the old
// array are invalid.
template <typename T>
bool grow(T** array, size_t used, size_t capacity, const rcutils_allocator_t& a) {
  T* bigger = alloc_array<T>(capacity, a);
  if (!bigger) return false;
  if (used) std::memcpy(bigger, *array, sizeof(T) * used);
  a.deallocate(*array, a.state);
  *array = bigger;
  return true;
}

// Index of `name` in the structure, added when missing; -1 when out of memory.
long find_node(rcl_params_t* st, const char* name) {
  // A known name yields its existing entry, so a node that turns up again, in a second file or a
  // `-p` value, gets its parameters merged into the first.
  for (size_t k = 0; k < st->num_nodes; ++k) {
    if (std::strcmp(st->node_names[k], name) == 0) return static_cast<long>(k);
  }
  const rcutils_allocator_t& a = st->allocator;
  if (st->num_nodes == st->capacity_nodes) {
    const size_t capacity = st->capacity_nodes ? st->capacity_nodes * 2 : kInitialCapacity;
    // The capacity is raised only after both arrays have grown. If the second one fails, the first
    // is merely larger than recorded and still valid.
    if (!grow(&st->node_names, st->num_nodes, capacity, a) ||
        !grow(&st->params, st->num_nodes, capacity, a)) {
      RCUTILS_SET_ERROR_MSG("out of memory");
      return -1;
    }
    st->capacity_nodes = capacity;
  }
  const size_t k = st->num_nodes;
  st->node_names[k] = rcutils_strdup(name, a);
  // The node is not counted yet, so rcl_yaml_node_struct_fini would miss its name; it has to be
  // freed here.
  if (!st->node_names[k] || !node_params_init(&st->params[k], kInitialCapacity, a)) {
    a.deallocate(st->node_names[k], a.state);
    st->node_names[k] = nullptr;
    RCUTILS_SET_ERROR_MSG("out of memory");
    return -1;
  }
  ++st->num_nodes;
  return static_cast<long>(k);
}

// Finds the parameter by name or adds it with a zero variant; null when out of memory. The
// returned pointer lasts only until this node's arrays grow: adding a 129th parameter to a node of
// capacity 128 moves all its variants.
rcl_variant_t* find_param(rcl_params_t* st, size_t node, const char* name) {
  rcl_node_params_t* np = &st->params[node];
  for (size_t k = 0; k < np->num_params; ++k) {
    if (std::strcmp(np->parameter_names[k], name) == 0) return &np->parameter_values[k];
  }
  const rcutils_allocator_t& a = st->allocator;
  if (np->num_params == np->capacity_params) {
    const size_t capacity = np->capacity_params ? np->capacity_params * 2 : kInitialCapacity;
    if (!grow(&np->parameter_names, np->num_params, capacity, a) ||
        !grow(&np->parameter_values, np->num_params, capacity, a)) {
      RCUTILS_SET_ERROR_MSG("out of memory");
      return nullptr;
    }
    np->capacity_params = capacity;
  }
  const size_t k = np->num_params;
  np->parameter_names[k] = rcutils_strdup(name, a);
  if (!np->parameter_names[k]) {
    RCUTILS_SET_ERROR_MSG("out of memory");
    return nullptr;
  }
  // A new parameter has a name but no value until store_value fills it.
  np->parameter_values[k] = rcl_variant_t{};
  ++np->num_params;
  return &np->parameter_values[k];
}

// yaml-cpp counts lines from 0, messages from 1.
int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

// The word of a null node in `source` ("~", "null", "Null", "NULL"): rcl reads those as
// strings, while yaml-cpp keeps no text for them. Empty for an empty value, whose mark is
// where the next token starts.
std::string null_word(const YAML::Node& node, const std::string& source) {
  // The mark is an offset into the text that was parsed, so `source` must be exactly that text. A
  // node without a position has a negative offset.
  const int pos = node.Mark().pos;
  if (pos < 0 || static_cast<size_t>(pos) >= source.size()) return "";
  for (const char* word : {"~", "null", "Null", "NULL"}) {
    const size_t end = pos + std::strlen(word);
    if (source.compare(pos, std::strlen(word), word) != 0) continue;
    // The word must end here: in "[~, 1]" the "~" is followed by a comma and matches, while
    // "nullable" is no match for "null".
    if (end == source.size() || std::strchr(" \t\r\n,]}#", source[end])) return word;
  }
  return "";
}

// A scalar node of `source` as rcl reads it. False (message set) for an empty plain value.
bool read_scalar(const YAML::Node& node, const std::string& source, Scalar* out) {
  // yaml-cpp gives quoted scalars the tag "!", which is how \"5\" in quotes stays a string while a
  // plain 5 becomes an integer.
  const bool quoted = node.Tag() == "!";
  if (node.IsNull()) {
    // A word found here is stored as a string, as if it had been quoted; without one the node
    // falls through to the error below.
    const std::string word = null_word(node, source);
    if (!word.empty()) {
      *out = type_scalar(word, true);
      return true;
    }
  }
  // An empty scalar is refused only when it is plain; a quoted empty string is a legitimate value.
  if (node.IsNull() || (!quoted && node.Scalar().empty())) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("No value at line %d", line_of(node));
    return false;
  }
  *out = type_scalar(node.Scalar(), quoted);
  return true;
}

// Stores a scalar or a sequence of scalars of one kind in `*v`, replacing what was there.
bool store_value(const YAML::Node& node, const std::string& source, rcl_variant_t* v,
                 const rcutils_allocator_t& a) {
  if (node.IsMap()) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("A map is no parameter value, at line %d",
                                             line_of(node));
    return false;
  }
  if (!node.IsSequence()) {
    Scalar s;
    if (!read_scalar(node, source, &s)) return false;
    // The new value is built aside and swapped in at the end, so a failure leaves the old value of
    // `*v` in place.
    rcl_variant_t fresh{};
    bool ok = true;
    switch (s.kind) {
      case Kind::kBool:
        ok = (fresh.bool_value = alloc_value(s.b, a)) != nullptr;
        break;
      case Kind::kInt:
        ok = (fresh.integer_value = alloc_value(s.i, a)) != nullptr;
        break;
      case Kind::kDouble:
        ok = (fresh.double_value = alloc_value(s.d, a)) != nullptr;
        break;
      default:
        ok = (fresh.string_value = rcutils_strdup(s.s.c_str(), a)) != nullptr;
        break;
    }
    if (!ok) {
      RCUTILS_SET_ERROR_MSG("out of memory");
      return false;
    }
    // Frees the old value whatever its kind, so a parameter that changes from integer to string
    // does not keep both.
    variant_fini(v, a);
    *v = fresh;
    return true;
  }
  // All items are read and checked before anything is allocated, so the error returns in this loop
  // have nothing to free.
  std::vector<Scalar> items;
  for (const YAML::Node& item : node) {
    // Null items are let through because read_scalar decides whether they are a word such as "~"
    // or really empty.
    if (!item.IsScalar() && !item.IsNull()) {
      RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Sequence items must be plain values, at line %d",
                                               line_of(item));
      return false;
    }
    Scalar s;
    if (!read_scalar(item, source, &s)) return false;
    // The first item fixes the kind, with no conversion between numbers: [1, 2.5] fails at the
    // second item, reported as 'double'.
    if (!items.empty() && s.kind != items.front().kind) {
      RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING(
          "Sequence should be of same type. Value type '%s' do not belong at line_num %d",
          kind_word(s.kind), line_of(item));
      return false;
    }
    items.push_back(s);
  }
  rcl_variant_t fresh{};
  const size_t n = items.size();
  bool ok = true;
  // An empty sequence leaves the name without a value, as in rcl.
  if (n > 0) {
    switch (items.front().kind) {
      case Kind::kBool:
        // The holder comes first and is zeroed, so if the values can't be allocated variant_fini
        // finds a null pointer in it. The size is set last, after the values are filled in.
        ok = (fresh.bool_array_value = alloc_array<rcl_bool_array_t>(1, a)) &&
             (fresh.bool_array_value->values = alloc_array<bool>(n, a));
        for (size_t k = 0; ok && k < n; ++k) fresh.bool_array_value->values[k] = items[k].b;
        if (ok) fresh.bool_array_value->size = n;
        break;
      case Kind::kInt:
        ok = (fresh.integer_array_value = alloc_array<rcl_int64_array_t>(1, a)) &&
             (fresh.integer_array_value->values = alloc_array<int64_t>(n, a));
        for (size_t k = 0; ok && k < n; ++k) fresh.integer_array_value->values[k] = items[k].i;
        if (ok) fresh.integer_array_value->size = n;
        break;
      case Kind::kDouble:
        ok = (fresh.double_array_value = alloc_array<rcl_double_array_t>(1, a)) &&
             (fresh.double_array_value->values = alloc_array<double>(n, a));
        for (size_t k = 0; ok && k < n; ++k) fresh.double_array_value->values[k] = items[k].d;
        if (ok) fresh.double_array_value->size = n;
        break;
      default:
        ok = (fresh.string_array_value = alloc_array<rcutils_string_array_t>(1, a)) != nullptr;
        if (ok) {
          *fresh.string_array_value = rcutils_get_zero_initialized_string_array();
          ok = rcutils_string_array_init(fresh.string_array_value, n, &a) == RCUTILS_RET_OK;
        }
        // Stops at the first failed copy; the strings made so far are then freed with the array by
        // variant_fini below.
        for (size_t k = 0; ok && k < n; ++k) {
          ok = (fresh.string_array_value->data[k] = rcutils_strdup(items[k].s.c_str(), a));
        }
        break;
    }
  }
  if (!ok) {
    variant_fini(&fresh, a);
    RCUTILS_SET_ERROR_MSG("out of memory");
    return false;
  }
  // For an empty sequence `fresh` is all null, so this removes an earlier value and leaves the
  // name.
  variant_fini(v, a);
  *v = fresh;
  return true;
}

// A node name of a parameter file: "/**", or a namespace and a node name where any name of the
// namespace may be a wildcard ("*" one name, "**" any number: "/*/node", "/**/node", "/ns/*")
// and the node name "*".
bool valid_file_node_name(const std::string& name) {
  // Handled first because the split below would make this namespace "/" and node "**", and only a
  // single "*" is accepted there as a node wildcard.
  if (name == "/**") return true;
  const size_t slash = name.rfind('/');
  std::string ns = slash == std::string::npos ? "" : name.substr(0, slash);
  const std::string node = slash == std::string::npos ? name : name.substr(slash + 1);
  if (ns.empty() || ns[0] != '/') ns = "/" + ns;
  // The namespace is checked with each wildcard standing for a plain name.
  std::string plain_ns;
  for (size_t start = 1; start <= ns.size();) {
    size_t end = ns.find('/', start);
    if (end == std::string::npos) end = ns.size();
    const std::string part = ns.substr(start, end - start);
    plain_ns += "/" + ((part == "*" || part == "**") ? std::string("w") : part);
    start = end + 1;
  }
  if (plain_ns.empty()) plain_ns = "/";
  kavro_rcl::NameProblem problem;
  if (!kavro_rcl::validate_namespace(plain_ns, &problem)) {
    // The message quotes the namespace as written, with its wildcards, not the substituted one.
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Invalid node namespace '%s' in '%s': %s", ns.c_str(),
                                             name.c_str(), problem.reason);
    return false;
  }
  if (node != "*" && !kavro_rcl::validate_node_name(node, &problem)) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Invalid node name '%s' in '%s': %s", node.c_str(),
                                             name.c_str(), problem.reason);
    return false;
  }
  return true;
}

// Returns an empty string, with the error set, for a key that is empty or not a scalar. No valid
// key is empty, so callers use that as the failure sign.
std::string key_of(const YAML::Node& key) {
  if (!key.IsScalar() || key.Scalar().empty()) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("No key at line %d", line_of(key));
    return "";
  }
  return key.Scalar();
}

// Walks the map under `ros__parameters` recursively and stores each value that is not a map: {a:
// {b: 1}} yields the parameter "a.b". A nested map only extends the prefix. Parameters stored
// before an error stay in `st`.
bool read_params(const YAML::Node& map, const std::string& source, const std::string& prefix,
                 rcl_params_t* st, size_t node) {
  for (const auto& entry : map) {
    const std::string key = key_of(entry.first);
    if (key.empty()) return false;
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (entry.second.IsMap()) {
      if (!read_params(entry.second, source, name, st, node)) return false;
      continue;
    }
    if (entry.second.IsNull() && null_word(entry.second, source).empty()) {
      // An empty value: its mark is where the next key starts, so the key's line is named.
      RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("No value at line %d", line_of(entry.first));
      return false;
    }
    // The pointer is used at once, before another find_param call could move the array.
    rcl_variant_t* v = find_param(st, node, name.c_str());
    if (!v || !store_value(entry.second, source, v, st->allocator)) return false;
  }
  return true;
}

// Walks the levels above `ros__parameters`, collecting the path: "/ns" holding "talker" gives the
// node "/ns/talker". Every branch has to consist of maps; a value or sequence on the way is an
// error.
bool read_nodes(const YAML::Node& map, const std::string& source, const std::string& path,
                rcl_params_t* st) {
  for (const auto& entry : map) {
    const std::string key = key_of(entry.first);
    if (key.empty()) return false;
    const YAML::Node& value = entry.second;
    // Tested before the general rules, so this key is never taken for a part of a node name.
    if (key == kParamsKey) {
      if (path.empty()) {
        RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("There are no node names before %s at line %d",
                                                 kParamsKey, line_of(entry.first));
        return false;
      }
      if (!value.IsMap()) {
        RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("%s must hold a map, at line %d", kParamsKey,
                                                 line_of(entry.first));
        return false;
      }
      // Checked before find_node, so a bad name adds no node to the structure.
      if (!valid_file_node_name(path)) return false;
      const long node = find_node(st, path.c_str());
      if (node < 0 || !read_params(value, source, "", st, static_cast<size_t>(node))) {
        return false;
      }
      // Goes on with the siblings, as the same level may also hold further names.
      continue;
    }
    if (value.IsSequence()) {
      RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING(
          "Sequences can only be values and not keys in params. Error at line %d", line_of(value));
      return false;
    }
    if (!value.IsMap()) {
      RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Cannot have a value before %s at line %d",
                                               kParamsKey, line_of(entry.first));
      return false;
    }
    // The first key starts the path without a slash in front; a leading one has to be in the key
    // itself.
    if (!read_nodes(value, source, path.empty() ? key : path + "/" + key, st)) return false;
  }
  return true;
}

bool allocator_ok(const rcutils_allocator_t& a) {
  if (!rcutils_allocator_is_valid(&a)) {
    RCUTILS_SET_ERROR_MSG("invalid allocator");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Creates an empty structure that keeps a copy of the allocator for everything added later. It is
// released with rcl_yaml_node_struct_fini.
rcl_params_t* rcl_yaml_node_struct_init_with_capacity(size_t capacity,
                                                      const rcutils_allocator_t allocator) {
  if (!allocator_ok(allocator)) return nullptr;
  auto* st = alloc_array<rcl_params_t>(1, allocator);
  if (!st) {
    RCUTILS_SET_ERROR_MSG("out of memory");
    return nullptr;
  }
  st->allocator = allocator;
  // With capacity 0 the arrays stay null, and find_node makes them with kInitialCapacity when the
  // first node is added.
  if (capacity > 0) {
    st->node_names = alloc_array<char*>(capacity, allocator);
    st->params = alloc_array<rcl_node_params_t>(capacity, allocator);
    if (!st->node_names || !st->params) {
      allocator.deallocate(st->node_names, allocator.state);
      allocator.deallocate(st->params, allocator.state);
      allocator.deallocate(st, allocator.state);
      RCUTILS_SET_ERROR_MSG("out of memory");
      return nullptr;
    }
  }
  st->capacity_nodes = capacity;
  return st;
}

rcl_params_t* rcl_yaml_node_struct_init(const rcutils_allocator_t allocator) {
  return rcl_yaml_node_struct_init_with_capacity(kInitialCapacity, allocator);
}

// Frees the nodes, their parameters and the structure itself, so the pointer is dead afterwards.
// Null is accepted.
void rcl_yaml_node_struct_fini(rcl_params_t* params_st) {
  if (!params_st) return;
  // Taken by value, as the structure that contains the allocator is freed with it at the end.
  const rcutils_allocator_t a = params_st->allocator;
  for (size_t k = 0; k < params_st->num_nodes; ++k) {
    a.deallocate(params_st->node_names[k], a.state);
    node_params_fini(&params_st->params[k], a);
  }
  a.deallocate(params_st->node_names, a.state);
  a.deallocate(params_st->params, a.state);
  a.deallocate(params_st, a.state);
}

// Deep copy made with the source's own allocator; the caller owns the result. Null gives null, and
// so does running out of memory, with the partial copy freed.
rcl_params_t* rcl_yaml_node_struct_copy(const rcl_params_t* params_st) {
  if (!params_st) return nullptr;
  const rcutils_allocator_t& a = params_st->allocator;
  // The copy gets the same capacity as the source, so the loop can fill the arrays by index
  // without growing them.
  rcl_params_t* out = rcl_yaml_node_struct_init_with_capacity(params_st->capacity_nodes, a);
  if (!out) return nullptr;
  for (size_t n = 0; n < params_st->num_nodes; ++n) {
    const rcl_node_params_t& src = params_st->params[n];
    rcl_node_params_t* dst = &out->params[n];
    out->node_names[n] = rcutils_strdup(params_st->node_names[n], a);
    if (!out->node_names[n]) goto fail;
    if (!node_params_init(dst, src.capacity_params, a)) {
      // This node is not counted yet, so the cleanup at `fail` would not free its name.
      a.deallocate(out->node_names[n], a.state);
      out->node_names[n] = nullptr;
      goto fail;
    }
    // Counted as soon as the name and the arrays exist, so that from here on the cleanup at `fail`
    // covers this node.
    ++out->num_nodes;
    for (size_t p = 0; p < src.num_params; ++p) {
      dst->parameter_names[p] = rcutils_strdup(src.parameter_names[p], a);
      if (!dst->parameter_names[p]) goto fail;
      // Counted before its value is copied: if variant_copy stops halfway, the cleanup still frees
      // the name and the parts already copied.
      ++dst->num_params;
      if (!variant_copy(src.parameter_values[p], &dst->parameter_values[p], a)) goto fail;
    }
  }
  return out;
fail:
  RCUTILS_SET_ERROR_MSG("out of memory copying parameters");
  rcl_yaml_node_struct_fini(out);
  return nullptr;
}

// Adds the contents of a file to `params_st`, replacing values of parameters already present.
// After a failure the nodes and parameters read up to the error remain there, and the caller still
// has to release the structure.
bool rcl_parse_yaml_file(const char* file_path, rcl_params_t* params_st) {
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(file_path, false);
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(params_st, false);
  if (!allocator_ok(params_st->allocator)) return false;
  std::ifstream file(file_path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf()) || file.bad()) {
    // An empty file reads as a failed copy; only a stream that could not be opened fails.
    if (!file.is_open() || file.bad()) {
      RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Error opening YAML file '%s': %s", file_path,
                                               std::strerror(errno));
      return false;
    }
  }
  // Kept until the end, because null_word looks up the spelling of null values in it.
  const std::string source = text.str();
  YAML::Node root;
  try {
    root = YAML::Load(source);
  } catch (const YAML::Exception& e) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Error parsing '%s' at line %d: %s", file_path,
                                             e.mark.line + 1, e.msg.c_str());
    return false;
  }
  if (root.IsNull()) return true;  // an empty file sets nothing
  if (!root.IsMap()) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("'%s' holds no map of node names", file_path);
    return false;
  }
  // Loading has succeeded by now, but working with the nodes can throw too, and an exception must
  // not leave a C function.
  try {
    return read_nodes(root, source, "", params_st);
  } catch (const YAML::Exception& e) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Error reading '%s' at line %d: %s", file_path,
                                             e.mark.line + 1, e.msg.c_str());
    return false;
  }
}

// Sets one parameter from text such as a `-p` value: "10" stores an integer, "[1, 2]" an integer
// array. The node name is used as given, without the check that names in files go through.
bool rcl_parse_yaml_value(const char* node_name, const char* param_name, const char* yaml_value,
                          rcl_params_t* params_st) {
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(node_name, false);
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(param_name, false);
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(yaml_value, false);
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(params_st, false);
  if (!allocator_ok(params_st->allocator)) return false;
  if (!*node_name || !*param_name || !*yaml_value) {
    RCUTILS_SET_ERROR_MSG("Input argument is an empty string");
    return false;
  }
  YAML::Node value;
  try {
    // Parsed before the node is looked up, so text that is not valid YAML adds nothing to the
    // structure.
    value = YAML::Load(yaml_value);
  } catch (const YAML::Exception& e) {
    RCUTILS_SET_ERROR_MSG_WITH_FORMAT_STRING("Error parsing value '%s': %s", yaml_value,
                                             e.msg.c_str());
    return false;
  }
  const long node = find_node(params_st, node_name);
  if (node < 0) return false;
  // The entry exists before the value is checked. If store_value refuses a map, for example, a new
  // parameter remains by name without a value.
  rcl_variant_t* v = find_param(params_st, static_cast<size_t>(node), param_name);
  return v && store_value(value, yaml_value, v, params_st->allocator);
}

// Not a pure lookup: a missing node or parameter is added, and the variant returned is then all
// null. The structure keeps ownership, and the pointer may become invalid when more parameters are
// added to the node.
rcl_variant_t* rcl_yaml_node_struct_get(const char* node_name, const char* param_name,
                                        rcl_params_t* params_st) {
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(node_name, nullptr);
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(param_name, nullptr);
  RCUTILS_CHECK_ARGUMENT_FOR_NULL(params_st, nullptr);
  const long node = find_node(params_st, node_name);
  if (node < 0) return nullptr;
  return find_param(params_st, static_cast<size_t>(node), param_name);
}

}  // extern "C"
