// Conversion between YAML values and ROS 2 message structures, driven by the
// type's introspection tables (rosidl_typesupport_introspection_c).
//
// A message is a YAML mapping from field names to values:
//   numbers        plain scalars; integers in decimal, 0x hex or 0o octal, range-checked for the
//                  field's type; float fields take integers too, and .inf, -.inf, .nan
//   bool           true/false (also yes/no, on/off)
//   char, wchar    an integer, or a string of exactly one character
//   byte, uint8    an integer 0..255
//   string         any scalar, UTF-8; wstring fields are converted to UTF-16
//   arrays         YAML lists; fixed arrays need exactly their size, bounded sequences at most
//                  their bound; uint8 and byte arrays also take a `!!binary` (base64) scalar
//   nested         a nested mapping
// Fields missing from the YAML keep the values the message had (normally the defaults its init
// function set). Everything here is stateless and may be used from several threads at once.
//
// Nothing here throws: failures come back as `false` with a one-line reason that starts with the
// field path, e.g. "header.stamp.sec: -1 is out of range for uint32".

#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

#include "rosidl_runtime_c/message_type_support_struct.h"
#include "rosidl_typesupport_introspection_c/message_introspection.h"

namespace kavro_yaml {

using MessageMembers = rosidl_typesupport_introspection_c__MessageMembers;

// How uint8/byte arrays are written. 0 disables a rule; abbreviation wins over binary.
struct EmitOptions {
  // Arrays of at least this many elements become one `!!binary` scalar (parses back).
  std::size_t binary_from = 0;
  // Arrays of more than this many elements become the text "<N bytes>" (does not parse back;
  // meant for echoing images on a console).
  std::size_t abbreviate_above = 0;
  // to_yaml_string only: the whole message on one line in flow style, e.g. for log lines.
  bool one_line = false;
};

// The member table behind a type support handle: the handle itself when it is an introspection
// handle, otherwise the introspection handle it dispatches to. Null when there is none.
const MessageMembers* message_members(const rosidl_message_type_support_t* type_support);

// Fills `message` (already prepared by the type's init function) from `node`. A null or empty
// node leaves the message unchanged. On failure the message may be partly filled but stays valid
// for its fini function; `error` (may be null) receives the reason.
bool from_yaml(const YAML::Node& node, void* message,
               const rosidl_message_type_support_t* introspection, std::string* error);
bool from_yaml(const YAML::Node& node, void* message, const MessageMembers* members,
               std::string* error);

// The message as a YAML mapping. Strings that would read back as another kind are tagged "!"
// (what a parser gives a quoted scalar), byte arrays written as binary carry the !!binary tag,
// and lists of non-messages have the flow style; from_yaml takes the result back.
YAML::Node to_yaml(const void* message, const rosidl_message_type_support_t* introspection,
                   const EmitOptions& options = {});
YAML::Node to_yaml(const void* message, const MessageMembers* members,
                   const EmitOptions& options = {});

// The same as block-style YAML text (no trailing newline, no document markers).
std::string to_yaml_string(const void* message, const rosidl_message_type_support_t* introspection,
                           const EmitOptions& options = {});
std::string to_yaml_string(const void* message, const MessageMembers* members,
                           const EmitOptions& options = {});

// Parses YAML text into `node`; on a syntax error returns false with "line L, column C: reason".
bool parse_yaml(const std::string& text, YAML::Node* node, std::string* error);

enum class InterfaceKind { kMessage, kService };

// Turns a type name given as "pkg/Type", "pkg/msg/Type" (messages) or "pkg/srv/Type" (services)
// into the "pkg/Type" form the type registries take. False, with the reason, for any other shape.
bool normalize_type_name(const std::string& name, InterfaceKind kind, std::string* out,
                         std::string* error);

}  // namespace kavro_yaml
