#pragma once

#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A read cursor over one buffer in the bridge byte format. Fills a message structure that the
// caller allocated and prepared with the type's init function; sequences and strings are
// sized through the rosidl_runtime_c functions, so the type's fini function releases whatever
// was read, after a success or a failure alike. A structure that an earlier read filled may be
// read into again: every member is overwritten, and a primitive sequence (an image's pixels, a
// point cloud's data) whose storage has room for the new count keeps that storage, so a caller
// that reuses one structure per frame allocates nothing for it.
//
// Nothing in the bytes is taken on faith: every value, count, length and block is checked
// against what is left before it is used, and counts of strings or nested messages must be
// backed by enough remaining bytes before any storage is sized for them.
//
// Image rule: in a message type named "Image" (any package, any depth), each uint8 sequence
// member carries a gzip or zlib stream whose count is the compressed size; the member receives
// the inflated bytes. When the Image has uint32 members height and step before its uint8
// sequence `data`, those declare its size: data must inflate to exactly height * step bytes,
// and inflation stops as soon as it would pass them (a small payload cannot expand past what
// the message says it is). Other sequences keep the inflater's ceiling of 10^9 bytes. A stream
// cut short is a failure, never a shorter image.
class Reader {
 public:
  // Borrows the vector's bytes; the vector must outlive the reader and not change.
  explicit Reader(const std::vector<uint8_t>& buffer);
  // Borrows `size` bytes at `data`, which must outlive the reader and not change.
  Reader(const uint8_t* data, uint64_t size);

  // Reads every member of the type that `introspection` (a rosidl_typesupport_introspection_c
  // handle) describes into `message`. False at the first failure: the buffer ends early, a
  // fixed array's count is neither its size nor 0, a member of an unsupported kind, a runtime
  // allocation fails, or an image payload cannot be inflated. Members before the failing one
  // hold what was read. Bytes after the last member are left unread.
  // When `reason` is given, a failure sets it to one line naming the cause.
  bool read(void* message, const rosidl_message_type_support_t* introspection,
            std::string* reason = nullptr);

  // Bytes consumed so far; never rewound.
  uint64_t position() const { return pos; }

 private:
  const uint8_t* data;
  uint64_t size;
  uint64_t pos = 0;
};

// Fills `message` from `data` with a Reader. Never throws; any failure is a false result.
bool Unserialize(void* message, const rosidl_message_type_support_t* introspection,
                 const std::vector<uint8_t>& data);
bool Unserialize(void* message, const rosidl_message_type_support_t* introspection,
                 const uint8_t* data, size_t size, std::string* reason = nullptr);

namespace codec_detail {

// Reads one member table from data[*pos, size) into `message`, advancing *pos; the image rule
// applies only when `image_rule` is true. The walk behind Reader and the service reader.
bool ReadMembers(const uint8_t* data, uint64_t size, uint64_t* pos, void* message,
                 const rosidl_typesupport_introspection_c__MessageMembers* members, bool image_rule,
                 std::string* reason = nullptr);

}  // namespace codec_detail
