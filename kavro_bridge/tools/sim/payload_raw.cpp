// Payload codec of a build without the message codec: raw payloads only.
#include "payload_codec.h"

namespace kavro_sim {
namespace {

// Both encoders ignore the value and fail with a text that names the raw payload keys. Both
// describers return an empty string, which makes the server leave the yaml= part off its log line.
class RawPayloadCodec : public PayloadCodec {
 public:
  bool EncodeMessage(const std::string& type, const YAML::Node&, int64_t, std::vector<uint8_t>*,
                     std::string* error) override {
    *error = "a value of type " + type +
             " needs the message codec, which this build lacks; use bytes_hex or fill_bytes";
    return false;
  }
  bool EncodeResponse(const std::string& type, const YAML::Node&, std::vector<uint8_t>*,
                      std::string* error) override {
    *error = "a reply of type " + type +
             " needs the service codec, which this build lacks; use bytes_hex or fill_bytes";
    // Parse puts the item's place in front of this text, such as "replies[0].value: ", and the
    // scenario does not load.
    return false;
  }
  std::string DescribeMessage(const std::string&, const std::vector<uint8_t>&) override {
    return {};
  }
  std::string DescribeRequest(const std::string&, const std::vector<uint8_t>&) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<PayloadCodec> MakePayloadCodec() { return std::make_unique<RawPayloadCodec>(); }

}  // namespace kavro_sim
