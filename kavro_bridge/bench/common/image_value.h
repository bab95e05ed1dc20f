#pragma once

// The rgb8 camera frame the benchmarks send, as a message value: with the pixels (a natural
// scene from kavro_frames, for a native publisher that sends the frame inflated) or without
// (for the stand-in's codec, which makes the same scene and compresses it at zlib's default
// level).

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

#include "frames.h"

namespace kavro_bench {

inline YAML::Node ImageValue(uint32_t width, uint32_t height, bool with_pixels,
                             const std::string& frame_id = "camera") {
  YAML::Node v = YAML::Load("{encoding: rgb8}");
  v["header"]["frame_id"] = frame_id;
  v["width"] = width;
  v["height"] = height;
  v["step"] = width * 3;
  if (with_pixels) {
    const std::string pixels = kavro_frames::NaturalFrame(width, height);
    YAML::Node data(
        YAML::Binary(reinterpret_cast<const unsigned char*>(pixels.data()), pixels.size()));
    data.SetTag("tag:yaml.org,2002:binary");
    v["data"] = data;
  }
  return v;
}

}  // namespace kavro_bench
