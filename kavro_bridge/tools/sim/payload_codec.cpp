// Payload codec on the project's message codec: scenario values become bridge
// byte format through the type registries, the YAML converter and Serialize;
// received bytes are described as one-line YAML.
#include "payload_codec.h"

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_typesupport_introspection_c/field_types.h>
#include <rosidl_typesupport_introspection_c/message_introspection.h>
#include <rosidl_typesupport_introspection_c/service_introspection.h>
#include <zlib.h>

#include <cstring>

#include "codec/message_types.h"
#include "codec/serializer.h"
#include "frames.h"
#include "srv_types/service_codec.h"
#include "srv_types/service_types.h"
#include "yaml_message.h"

namespace kavro_sim {
namespace {

using Members = rosidl_typesupport_introspection_c__MessageMembers;

// Longer arrays are abbreviated in log lines.
constexpr size_t kLogArrayLimit = 64;

// True for `uint8[]` and `uint8[<=16]`, false for `uint8[16]`. A fixed array lies inline in the
// message and has no Sequence struct, so the casts made after this check would misread it.
bool IsUint8Sequence(const rosidl_typesupport_introspection_c__MessageMember& m) {
  return m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_UINT8 && m.is_array_ &&
         (m.array_size_ == 0 || m.is_upper_bound_);
}

// Replaces the contents with their zlib stream. The result is built in a separate buffer because
// the sequence's own memory is the input.
bool Compress(rosidl_runtime_c__uint8__Sequence* seq, std::string* error) {
  uLongf size = compressBound(seq->size);
  std::vector<uint8_t> out(size);
  // `size` goes in as the capacity of `out` and comes back as the number of bytes written; only
  // those are copied back.
  if (compress2(out.data(), &size, seq->data, seq->size, Z_DEFAULT_COMPRESSION) != Z_OK) {
    *error = "zlib could not compress image data";
    return false;
  }
  // init sets a new data pointer without freeing the old one, so the old memory has to be released
  // first.
  rosidl_runtime_c__uint8__Sequence__fini(seq);
  if (!rosidl_runtime_c__uint8__Sequence__init(seq, size)) {
    *error = "out of memory";
    return false;
  }
  std::memcpy(seq->data, out.data(), size);
  return true;
}

// The bridge inflates the uint8 sequences of every type named Image, at any
// depth, so the stand-in sends them compressed.
bool CompressImages(void* message, const Members* members, std::string* error) {
  // The name carries no package, so an Image of any package matches.
  const bool image = members->message_name_ && std::strcmp(members->message_name_, "Image") == 0;
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const auto& m = members->members_[i];
    uint8_t* field = static_cast<uint8_t*>(message) + m.offset_;
    if (image && IsUint8Sequence(m)) {
      if (!Compress(reinterpret_cast<rosidl_runtime_c__uint8__Sequence*>(field), error))
        return false;
    } else if (m.type_id_ == rosidl_typesupport_introspection_c__ROS_TYPE_MESSAGE && !m.is_array_) {
      // A nested message lies inside its parent at the member's offset, so the recursion needs
      // only that address and the nested type's own member table.
      const auto* nested = static_cast<const Members*>(m.members_->data);
      if (!CompressImages(field, nested, error)) return false;
    }
  }
  return true;
}

// Replaces the `data` sequence with `count` generated bytes. `count` must not be negative, since
// it is cast to size_t; the caller checks that. The same count gives the same bytes on each run.
bool FillData(void* message, const Members* members, int64_t count, std::string* error) {
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const auto& m = members->members_[i];
    if (std::strcmp(m.name_, "data") != 0 || !IsUint8Sequence(m)) continue;
    auto* seq = reinterpret_cast<rosidl_runtime_c__uint8__Sequence*>(
        static_cast<uint8_t*>(message) + m.offset_);
    rosidl_runtime_c__uint8__Sequence__fini(seq);
    if (!rosidl_runtime_c__uint8__Sequence__init(seq, static_cast<size_t>(count))) {
      *error = "out of memory";
      return false;
    }
    // A gradient with some texture: compressible like a camera frame, not trivially.
    for (size_t k = 0; k < seq->size; ++k) {
      // The cast keeps the low 8 bits. For k = 5000 the terms are 1250, 2 and 4, their XOR is
      // 1252, and the byte stored is 228.
      seq->data[k] = static_cast<uint8_t>((k >> 2) ^ (k >> 11) ^ (k * 7 >> 13));
    }
    return true;
  }
  *error = "data_fill needs a uint8 sequence member named data";
  return false;
}

// Returns a pointer to the sequence struct inside the message, or null when there is no such
// member. Refilling the sequence changes the struct's fields but not its address, so the pointer
// stays usable while the message lives.
rosidl_runtime_c__uint8__Sequence* DataMember(void* message, const Members* members) {
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const auto& m = members->members_[i];
    if (std::strcmp(m.name_, "data") != 0 || !IsUint8Sequence(m)) continue;
    return reinterpret_cast<rosidl_runtime_c__uint8__Sequence*>(static_cast<uint8_t*>(message) +
                                                                m.offset_);
  }
  return nullptr;
}

// Releases the old contents before copying, so `bytes` must not point into the same sequence.
bool AssignBytes(rosidl_runtime_c__uint8__Sequence* seq, const void* bytes, size_t size,
                 std::string* error) {
  rosidl_runtime_c__uint8__Sequence__fini(seq);
  if (!rosidl_runtime_c__uint8__Sequence__init(seq, size)) {
    *error = "out of memory";
    return false;
  }
  // An empty assignment may pass null for `bytes`, which memcpy must not be given.
  if (size != 0) std::memcpy(seq->data, bytes, size);
  return true;
}

// The uint32 member `name` of the message, or -1.
int64_t Uint32Member(const void* message, const Members* members, const char* name) {
  // The int64_t result holds the full uint32 range, so -1 cannot be confused with a value. A
  // member of the right name but another type, or an array, is passed over.
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const auto& m = members->members_[i];
    if (std::strcmp(m.name_, name) != 0 || m.is_array_ ||
        m.type_id_ != rosidl_typesupport_introspection_c__ROS_TYPE_UINT32) {
      continue;
    }
    uint32_t v;
    // Copied bytewise, because the address is only known as raw bytes plus an offset.
    std::memcpy(&v, static_cast<const uint8_t*>(message) + m.offset_, 4);
    return v;
  }
  return -1;
}

std::string OneLine(const YAML::Node& node) {
  YAML::Emitter out;
  // Flow style writes maps and sequences in braces and brackets instead of one entry per line,
  // which keeps a log entry together.
  out.SetMapFormat(YAML::Flow);
  out.SetSeqFormat(YAML::Flow);
  out << node;
  return out.c_str();
}

// A raw block of `size` bytes with the type's init/fini around it.
class Scratch {
 public:
  // Runs init on the block and remembers whether it worked. Users must check ok() before get() is
  // used as a message.
  Scratch(uint64_t size, bool (*init)(void*), void (*fini)(void*))
      : memory_(size), fini_(fini), ok_(init(memory_.data())) {}
  ~Scratch() {
    // After a failed init there is nothing to finalise, so fini is skipped. Otherwise it runs on
    // every return path, including those after a partly read message.
    if (ok_) fini_(memory_.data());
  }
  bool ok() const { return ok_; }
  void* get() { return memory_.data(); }

 private:
  // Members are initialised in the order declared here, so `memory_` must stay before `ok_`, whose
  // initialiser runs init on that memory.
  std::vector<uint8_t> memory_;
  void (*fini_)(void*);
  bool ok_;
};

// Works from runtime type descriptions: a name is looked up in a registry, a Scratch message of
// that type is built, and YAML or bytes are converted through its introspection data. No message
// outlives the call that made it.
class CodecPayloadCodec : public PayloadCodec {
 public:
  // Short form for callers that need at most a fill; a negative `data_fill` means none.
  bool EncodeMessage(const std::string& type, const YAML::Node& value, int64_t data_fill,
                     std::vector<uint8_t>* out, std::string* error) override {
    DataRecipe recipe;
    recipe.fill = data_fill;
    return EncodeMessage(type, value, recipe, out, error);
  }

  // The steps run in a fixed order: YAML values, fill, scene, compression, bomb, cut, serialising.
  // A later step replaces what an earlier one put into `data`, so a scene wins over a fill and a
  // bomb wins over both.
  bool EncodeMessage(const std::string& type, const YAML::Node& value, const DataRecipe& recipe,
                     std::vector<uint8_t>* out, std::string* error) override {
    const MessageType* t = messages_.get(type);
    if (!t) {
      *error = "unknown message type " + type;
      return false;
    }
    const auto* members = static_cast<const Members*>(t->introspection->data);
    Scratch message(t->size, t->init, t->fini);
    if (!message.ok()) {
      *error = "cannot initialise a " + type;
      return false;
    }
    if (!kavro_yaml::from_yaml(value, message.get(), t->introspection, error)) return false;
    rosidl_runtime_c__uint8__Sequence* data = DataMember(message.get(), members);
    // Fill is missing from this test because FillData looks for the member itself and reports its
    // own error. A bomb of 0 counts as requested, while a cut of 0 does not. Past this check
    // `data` is non-null wherever these three use it.
    if ((recipe.scene || recipe.bomb >= 0 || recipe.cut > 0) && data == nullptr) {
      *error = "data_scene, data_bomb and data_cut need a uint8 sequence member named data";
      return false;
    }
    // A fill of 0 is a real request and leaves `data` empty.
    if (recipe.fill >= 0 && !FillData(message.get(), members, recipe.fill, error)) return false;
    if (recipe.scene) {
      // Read after the YAML was applied, so the scene takes the size that the scenario gives the
      // message. A missing member gives -1 and an unset one usually 0; both are refused below.
      const int64_t width = Uint32Member(message.get(), members, "width");
      const int64_t height = Uint32Member(message.get(), members, "height");
      if (width <= 0 || height <= 0) {
        *error = "data_scene needs uint32 members width and height above 0";
        return false;
      }
      const std::string frame =
          kavro_frames::NaturalFrame(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
      // Stored uncompressed; the compression step below handles it when the message is an Image.
      if (!AssignBytes(data, frame.data(), frame.size(), error)) return false;
    }
    if (recipe.bomb >= 0) {
      // Emptied so that compressing the other sequences leaves it alone; set afterwards.
      if (!AssignBytes(data, nullptr, 0, error)) return false;
    }
    if (!CompressImages(message.get(), members, error)) return false;
    if (recipe.bomb >= 0) {
      const std::vector<uint8_t> bomb = kavro_frames::ZeroBomb(static_cast<uint64_t>(recipe.bomb));
      // Set after compression, so the bytes go out just as ZeroBomb returned them.
      if (!AssignBytes(data, bomb.data(), bomb.size(), error)) return false;
    }
    if (recipe.cut > 0) {
      // At least one byte must remain: of 1000 bytes a cut of 999 is accepted and a cut of 1000 is
      // refused.
      if (static_cast<uint64_t>(recipe.cut) >= data->size) {
        *error = "data_cut removes all of the compressed data";
        return false;
      }
      // Only the length shrinks. The allocation and its recorded capacity stay, so fini still
      // releases the whole block.
      data->size -= static_cast<size_t>(recipe.cut);
    }
    // Cleared only now, so each failure above leaves the caller's buffer as it was.
    out->clear();
    Serialize(message.get(), t->introspection, *out);
    return true;
  }

  // A service type describes both halves. The YAML converter gets the response members alone,
  // while SerializeResponse takes the description of the whole service.
  bool EncodeResponse(const std::string& type, const YAML::Node& value, std::vector<uint8_t>* out,
                      std::string* error) override {
    const ServiceType* t = services_.get(type);
    if (!t) {
      *error = "unknown service type " + type;
      return false;
    }
    const auto* service = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(
        t->introspection->data);
    Scratch response(t->response_size, t->response_init, t->response_fini);
    if (!response.ok()) {
      *error = "cannot initialise a response of " + type;
      return false;
    }
    if (!kavro_yaml::from_yaml(value, response.get(), service->response_members_, error)) {
      return false;
    }
    out->clear();
    SerializeResponse(response.get(), t->introspection, *out);
    return true;
  }

  // For log lines, so problems come back as text: empty for an unknown type, "<unreadable>" when
  // the bytes do not fit it.
  std::string DescribeMessage(const std::string& type, const std::vector<uint8_t>& bytes) override {
    const MessageType* t = messages_.get(type);
    if (!t) return {};
    Scratch message(t->size, t->init, t->fini);
    // What the bridge sends is never compressed: read it without the image rule.
    ServiceReader reader(bytes);
    if (!message.ok() || !reader.read(message.get(), t->introspection)) return "<unreadable>";
    kavro_yaml::EmitOptions options;
    options.abbreviate_above = kLogArrayLimit;
    return OneLine(kavro_yaml::to_yaml(message.get(), t->introspection, options));
  }

  std::string DescribeRequest(const std::string& type, const std::vector<uint8_t>& bytes) override {
    const ServiceType* t = services_.get(type);
    if (!t) return {};
    Scratch request(t->request_size, t->request_init, t->request_fini);
    if (!request.ok() || !UnserializeRequest(request.get(), t->introspection, bytes)) {
      return "<unreadable>";
    }
    const auto* service = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(
        t->introspection->data);
    kavro_yaml::EmitOptions options;
    // Arrays above 64 elements are shortened, which is why this text is for logs and DecodeRequest
    // exists for callers that need the values.
    options.abbreviate_above = kLogArrayLimit;
    return OneLine(kavro_yaml::to_yaml(request.get(), service->request_members_, options));
  }

  // Gives the request as data, with no array limit set. ActionServer reads goal ids and stamps
  // from this result. `out` is written only on success.
  bool DecodeRequest(const std::string& type, const std::vector<uint8_t>& bytes,
                     YAML::Node* out) override {
    const ServiceType* t = services_.get(type);
    if (!t) return false;
    Scratch request(t->request_size, t->request_init, t->request_fini);
    if (!request.ok() || !UnserializeRequest(request.get(), t->introspection, bytes)) {
      return false;
    }
    const auto* service = static_cast<const rosidl_typesupport_introspection_c__ServiceMembers*>(
        t->introspection->data);
    *out = kavro_yaml::to_yaml(request.get(), service->request_members_);
    return true;
  }

 private:
  // Both registries live as long as the codec, and the type pointers used in the methods come from
  // them.
  MessageTypes messages_;
  ServiceTypes services_;
};

}  // namespace

// The class is local to this file, so callers depend on the PayloadCodec interface alone.
std::unique_ptr<PayloadCodec> MakePayloadCodec() { return std::make_unique<CodecPayloadCodec>(); }

}  // namespace kavro_sim
