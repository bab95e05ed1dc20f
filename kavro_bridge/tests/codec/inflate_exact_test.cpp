// Inflation into a declared size: the size binds, every malformed or unusual stream gets the
// same verdict from the fast engine as from zlib, and a bomb stops at the declared size.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/gzip.h"
#include "frames.h"
#include "zlib_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A raw deflate stream (no header, no trailer) of `input`.
Bytes RawDeflate(const std::string& input, int level = 6, int window_bits = 15) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  Bytes out(deflateBound(&z, input.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void PutLe32(Bytes* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void PutBe32(Bytes* out, uint32_t v) {
  for (int k = 3; k >= 0; --k) out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A gzip member with the given flag byte and optional header fields; `header_crc` is written
// when FHCRC (0x02) is set, `size_trailer` replaces the true ISIZE when not -1.
Bytes Gzip(const std::string& input, uint8_t flags, int64_t header_crc = -1,
           int64_t size_trailer = -1) {
  Bytes out = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
  if (flags & 0x04) {  // FEXTRA: a 6-byte field
    out.insert(out.end(), {6, 0, 'K', 'V', 2, 0, 'o', 'k'});
  }
  if (flags & 0x08) out.insert(out.end(), {'f', 'r', 'a', 'm', 'e', '.', 'r', 'g', 'b', 0});
  if (flags & 0x10) out.insert(out.end(), {'c', 'a', 'm', 0});
  if (flags & 0x02) {
    const uint32_t crc = header_crc >= 0
                             ? static_cast<uint32_t>(header_crc)
                             : static_cast<uint32_t>(crc32(0, out.data(), out.size()) & 0xffff);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  }
  const Bytes body = RawDeflate(input);
  out.insert(out.end(), body.begin(), body.end());
  PutLe32(&out, static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(input.data()), input.size())));
  PutLe32(&out, size_trailer >= 0 ? static_cast<uint32_t>(size_trailer)
                                  : static_cast<uint32_t>(input.size()));
  return out;
}

// A zlib stream with a chosen first header byte (method and window), the check bits fixed up.
Bytes Zlib(const std::string& input, uint8_t cmf, bool dictionary = false, int level = 6) {
  Bytes out = {cmf, static_cast<uint8_t>(dictionary ? 0x20 : 0)};
  out[1] = static_cast<uint8_t>(out[1] + (31 - ((cmf << 8) | out[1]) % 31) % 31);
  if (dictionary) PutBe32(&out, 1);
  const Bytes body = RawDeflate(input, level);
  out.insert(out.end(), body.begin(), body.end());
  PutBe32(&out, static_cast<uint32_t>(
                    adler32(1, reinterpret_cast<const Bytef*>(input.data()), input.size())));
  return out;
}

struct Verdict {
  std::string error;  // empty: success
  std::string output;
};

Verdict Inflate(const Bytes& input, std::size_t expected, gzip::Engine engine) {
  Verdict verdict;
  // Sizes past the checks made before inflating get no buffer: nothing may be written to it.
  const bool refused_early = expected > (std::size_t{1} << 24);
  std::string out(refused_early ? 0 : expected, '\0');
  try {
    gzip::InflateExact(refused_early ? nullptr : reinterpret_cast<uint8_t*>(&out[0]), expected,
                       reinterpret_cast<const char*>(input.data()), input.size(), engine);
    verdict.output = out;
  } catch (const std::runtime_error& error) {
    verdict.error = error.what();
  }
  return verdict;
}

TEST(InflateExact, BothEnginesAgreeOnEveryStreamForm) {
  const std::string pixels = codec_test::ImagePattern(64, 48);  // 9216 bytes
  const std::size_t n = pixels.size();
  Bytes bad_adler = Zlib(pixels, 0x78);
  bad_adler.back() ^= 1;
  Bytes bad_crc = Gzip(pixels, 0);
  bad_crc[bad_crc.size() - 5] ^= 1;
  Bytes trailing = Zlib(pixels, 0x78);
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  Bytes two_members = Gzip(pixels, 0);
  const Bytes second = Gzip("another member", 0);
  two_members.insert(two_members.end(), second.begin(), second.end());
  Bytes reserved_block = Zlib(pixels, 0x78);
  reserved_block[2] |= 0x06;  // first block header: reserved block type 3
  Bytes stored = Zlib(pixels, 0x78, false, 0);
  const Bytes plain = Zlib(pixels, 0x78);
  const std::string longer = "inflates to more than the declared";
  const std::string shorter = "not the declared";

  struct Case {
    const char* name;
    Bytes input;
    std::size_t expected;
    std::string error;  // a part of the failure text; empty: inflates to `pixels`
  } cases[] = {
      {"zlib", Zlib(pixels, 0x78), n, ""},
      {"zlib, 256-byte window declared", Zlib(pixels, 0x08), n, ""},
      {"zlib, window over 32 KiB", Zlib(pixels, 0x88), n, "invalid window size"},
      {"zlib, method 7", Zlib(pixels, 0x77), n, "unknown compression method"},
      {"zlib, preset dictionary", Zlib(pixels, 0x78, true), n, "need dictionary"},
      {"zlib, stored blocks", stored, n, ""},
      {"zlib, wrong checksum", bad_adler, n, "incorrect data check"},
      {"zlib, data after the stream", trailing, n, ""},
      {"zlib, reserved block type", reserved_block, n, "invalid block type"},
      {"gzip", Gzip(pixels, 0), n, ""},
      {"gzip, name, comment, extra field", Gzip(pixels, 0x1c), n, ""},
      {"gzip, text flag", Gzip(pixels, 0x01), n, ""},
      {"gzip, header checksum right", Gzip(pixels, 0x0a), n, ""},
      {"gzip, header checksum wrong", Gzip(pixels, 0x0a, 0x1234), n, "header crc mismatch"},
      {"gzip, reserved flag", Gzip(pixels, 0x20), n, "unknown header flags set"},
      {"gzip, wrong length trailer", Gzip(pixels, 0, -1, n + 1), n, "incorrect length check"},
      {"gzip, wrong checksum", bad_crc, n, "incorrect data check"},
      {"gzip, second member ignored", two_members, n, ""},
      {"raw deflate, no header", RawDeflate(pixels), n, "incorrect header check"},
      {"declared one byte short", Zlib(pixels, 0x78), n - 1, longer},
      {"declared one byte long", Zlib(pixels, 0x78), n + 1, shorter},
      {"gzip declared one byte short", Gzip(pixels, 0), n - 1, longer},
      {"gzip declared one byte long", Gzip(pixels, 0x08), n + 1, shorter},
      {"declared zero", Zlib(pixels, 0x78), 0, longer},
      {"empty stream declared zero", Zlib("", 0x78), 0, ""},
      {"more than deflate can expand to", plain, 1032 * plain.size() + 1, "cannot come from"},
      {"above the ceiling", Bytes(2000000, 0), 1000000001, "above the ceiling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict fast = Inflate(c.input, c.expected, gzip::Engine::FAST);
    const Verdict reference = Inflate(c.input, c.expected, gzip::Engine::ZLIB);
    EXPECT_EQ(fast.error, reference.error);
    EXPECT_EQ(fast.output, reference.output);
    if (c.error.empty()) {
      EXPECT_EQ(reference.error, "");
      EXPECT_EQ(reference.output, pixels.substr(0, c.expected));
    } else {
      EXPECT_NE(reference.error.find(c.error), std::string::npos) << reference.error;
    }
  }
}

// Every cut of a stream, in its header, its body or its trailer, fails in both engines alike.
TEST(InflateExact, EveryCutOfAStreamFails) {
  const std::string pixels = codec_test::ImagePattern(40, 30);
  for (const Bytes& whole : {Zlib(pixels, 0x78), Gzip(pixels, 0x1c), Gzip(pixels, 0x0a)}) {
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
      const Bytes input(whole.begin(), whole.begin() + cut);
      const Verdict fast = Inflate(input, pixels.size(), gzip::Engine::FAST);
      const Verdict reference = Inflate(input, pixels.size(), gzip::Engine::ZLIB);
      // A few bytes cannot account for that much output at all; the rest are cut short.
      ASSERT_EQ(reference.error == gzip::kCutShort, 1032 * cut >= pixels.size()) << reference.error;
      ASSERT_EQ(fast.error, reference.error) << "cut to " << cut;
    }
  }
}

// A 990,000,000-byte bomb declared as one 1080p frame stops at the frame's size, in both
// engines, without writing past it.
TEST(InflateExact, BombStopsAtTheDeclaredSize) {
  const Bytes bomb = kavro_frames::ZeroBomb(990000000);
  ASSERT_LT(bomb.size(), 1100000u);
  constexpr std::size_t kFrame = 1920 * 1080 * 3;
  for (gzip::Engine engine : {gzip::Engine::FAST, gzip::Engine::ZLIB}) {
    std::vector<uint8_t> out(kFrame + 64, 0xee);  // guard bytes after the declared size
    std::string error;
    try {
      gzip::InflateExact(out.data(), kFrame, reinterpret_cast<const char*>(bomb.data()),
                         bomb.size(), engine);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("inflates to more than the declared 6220800 bytes"), std::string::npos)
        << error;
    for (std::size_t k = kFrame; k < out.size(); ++k) ASSERT_EQ(out[k], 0xee) << k;
  }
}

// A natural camera frame, zlib at level 6 and gzip at level 1, inflates identically.
TEST(InflateExact, NaturalFrameInflatesExactly) {
  const std::string frame = kavro_frames::NaturalFrame(640, 480, 7);
  const Bytes packed = kavro_frames::ZlibCompress(frame.data(), frame.size(), 6);
  EXPECT_GT(packed.size() * 1.8, static_cast<double>(frame.size())) << "compresses too well";
  for (const Bytes& input : {packed, codec_test::Compress(frame, codec_test::Wrapper::GZIP, 1)}) {
    for (gzip::Engine engine : {gzip::Engine::FAST, gzip::Engine::ZLIB}) {
      const Verdict v = Inflate(input, frame.size(), engine);
      EXPECT_EQ(v.error, "");
      EXPECT_TRUE(v.output == frame);
    }
  }
}

}  // namespace
