// The inflater: both stream formats, the growth rule, its limits and its failure texts.

#include "codec/gzip.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlib_helpers.h"

namespace {

using codec_test::Compress;
using codec_test::Wrapper;

const char* Chars(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const char*>(bytes.data());
}

// The text of the runtime_error that `call` throws; empty when it returns normally.
template <typename Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// A large read-only region of zero pages that costs no memory until written.
class SparseBuffer {
 public:
  explicit SparseBuffer(std::size_t size) : size_(size) {
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = region == MAP_FAILED ? nullptr : static_cast<char*>(region);
  }
  ~SparseBuffer() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  SparseBuffer(const SparseBuffer&) = delete;
  SparseBuffer& operator=(const SparseBuffer&) = delete;
  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

TEST(Gzip, GzipAndZlibStreamsOfTheSameBytesInflateToThem) {
  const std::string original = codec_test::ImagePattern(160, 120);
  for (Wrapper wrapper : {Wrapper::GZIP, Wrapper::ZLIB}) {
    for (int level : {1, 9}) {
      SCOPED_TRACE(testing::Message()
                   << (wrapper == Wrapper::GZIP ? "gzip" : "zlib") << " level " << level);
      std::vector<uint8_t> packed = Compress(original, wrapper, level);
      const std::size_t stream_size = packed.size();
      // A second stream behind the first is ignored.
      const std::vector<uint8_t> other = Compress(std::string("trailing"), wrapper);
      packed.insert(packed.end(), other.begin(), other.end());

      EXPECT_EQ(gzip::decompress(Chars(packed), stream_size), original);
      EXPECT_EQ(gzip::decompress(Chars(packed), packed.size()), original);

      // The output string's earlier contents are replaced, and the decompressor can be reused.
      const gzip::Decompressor decompressor(1000000000);
      std::string output(original.size() * 3, 'x');
      decompressor.decompress(output, Chars(packed), packed.size());
      EXPECT_EQ(output, original);
      decompressor.decompress(output, Chars(packed), packed.size());
      EXPECT_EQ(output, original);
    }
  }
}

TEST(Gzip, EmptyInputYieldsEmptyOutput) {
  std::string output = "left over";
  gzip::Decompressor(100).decompress(output, nullptr, 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(gzip::decompress("", 0), "");
}

// The output grows by twice the input per pass; a pass that fills its room exactly is followed
// by another, which the ceiling must also allow.
TEST(Gzip, OutputThatFillsTheFirstPassExactlyNeedsRoomForASecond) {
  const std::string original = codec_test::ImagePattern(100, 50);  // 15000 bytes
  std::vector<uint8_t> packed = Compress(original, Wrapper::ZLIB, 6);
  ASSERT_LT(packed.size(), original.size() / 2);
  packed.resize(original.size() / 2, 0xAB);  // padding after the stream end: input = output / 2

  EXPECT_EQ(gzip::decompress(Chars(packed), packed.size()), original);

  std::string output;
  EXPECT_EQ(ErrorOf([&] {
              gzip::Decompressor(original.size()).decompress(output, Chars(packed), packed.size());
            }),
            "size of output string will use more memory then intended when decompressing");
  EXPECT_EQ(
      ErrorOf([&] {
        gzip::Decompressor(2 * original.size()).decompress(output, Chars(packed), packed.size());
      }),
      "");
  EXPECT_EQ(output, original);
}

// A stream that breaks off is corrupt data, never a shorter image.
TEST(Gzip, StreamCutShortFails) {
  const std::string original = codec_test::ImagePattern(200, 200);
  for (Wrapper wrapper : {Wrapper::GZIP, Wrapper::ZLIB}) {
    const std::vector<uint8_t> packed = Compress(original, wrapper, 6);
    for (std::size_t cut : {std::size_t{1}, packed.size() / 2, packed.size() - 1}) {
      SCOPED_TRACE(testing::Message() << (wrapper == Wrapper::GZIP ? "gzip" : "zlib") << " cut to "
                                      << cut << " of " << packed.size());
      EXPECT_EQ(ErrorOf([&] { gzip::decompress(Chars(packed), cut); }), gzip::kCutShort);
    }
  }
}

TEST(Gzip, CorruptStreamsFailWithZlibsMessage) {
  const std::string original = codec_test::ImagePattern(64, 64);
  std::vector<uint8_t> bad_crc = Compress(original, Wrapper::GZIP);
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // the CRC32 in the gzip trailer
  std::vector<uint8_t> bad_adler = Compress(original, Wrapper::ZLIB);
  bad_adler.back() ^= 0x01;
  std::vector<uint8_t> bad_block = Compress(original, Wrapper::ZLIB);
  bad_block[2] |= 0x06;  // first block header: reserved block type 3
  // A zlib header announcing a preset dictionary: zlib sets no message for that result.
  std::vector<uint8_t> needs_dictionary = {0x78, 0xbb, 0x00, 0x00, 0x00, 0x01, 0x00};
  const std::string not_compressed = "these bytes are neither gzip nor zlib";

  struct Case {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      {"plain text", not_compressed, "incorrect header check"},
      {"gzip checksum", std::string(Chars(bad_crc), bad_crc.size()), "incorrect data check"},
      {"zlib checksum", std::string(Chars(bad_adler), bad_adler.size()), "incorrect data check"},
      {"block type", std::string(Chars(bad_block), bad_block.size()), "invalid block type"},
      {"dictionary", std::string(Chars(needs_dictionary), needs_dictionary.size()),
       zError(Z_NEED_DICT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { gzip::decompress(c.input.data(), c.input.size()); }), c.error);
  }
}

TEST(Gzip, InputLimitsAreCheckedBeforeInflating) {
  // Zero pages: were they inflated, zlib would report a header error instead.
  SparseBuffer zeros(std::size_t{1} << 32);
  ASSERT_NE(zeros.data(), nullptr);
  const std::string input_too_large = "size may use more memory than intended when decompressing";
  struct Case {
    std::size_t size;
    uint64_t ceiling;
    std::string error;
  } cases[] = {
      {600000000, 1000000000, input_too_large},
      {510000000, 1000000000, input_too_large},  // twice that is above 10^9 yet below 2^30
      {std::size_t{1} << 31, 1000000000, "size arg is too large to fit into unsigned int type x2"},
      {(std::size_t{1} << 31) - 1, 1000000000, input_too_large},
      {5, 9, input_too_large},
      {5, 10, "unknown compression method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, ceiling " << c.ceiling);
    std::string output;
    EXPECT_EQ(
        ErrorOf([&] { gzip::Decompressor(c.ceiling).decompress(output, zeros.data(), c.size); }),
        c.error);
  }
  EXPECT_EQ(ErrorOf([&] { gzip::decompress(zeros.data(), 600000000); }), input_too_large);
}

// 400,000,000 input bytes: the first pass has room for 800,000,000 bytes; a stream that fills
// it cannot have a second pass under the 10^9 ceiling, whatever its total output.
TEST(Gzip, SecondPassPastTheCeilingFails) {
  constexpr std::size_t kInput = 400000000;
  constexpr std::size_t kOutput = 800000001;  // at least
  SparseBuffer input(kInput);
  ASSERT_NE(input.data(), nullptr);

  // After a full flush deflate starts afresh, so every further MiB of zeros compresses to the
  // same bytes: compress two, then repeat the second. The stream's checksum is never reached.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE), Z_OK);
  const std::vector<uint8_t> mebibyte(1 << 20, 0);
  std::vector<uint8_t> segment(1 << 16);
  char* out = input.data();
  std::size_t segment_size = 0;
  for (int pass = 0; pass < 2; ++pass) {
    z.next_in = const_cast<Bytef*>(mebibyte.data());
    z.avail_in = static_cast<uInt>(mebibyte.size());
    z.next_out = segment.data();
    z.avail_out = static_cast<uInt>(segment.size());
    ASSERT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    ASSERT_EQ(z.avail_in, 0u);
    segment_size = segment.size() - z.avail_out;
    std::memcpy(out, segment.data(), segment_size);
    out += segment_size;
  }
  deflateEnd(&z);
  const std::size_t mebibytes = kOutput / mebibyte.size() + 1;  // just above kOutput in all
  for (std::size_t k = 2; k < mebibytes; ++k) {
    std::memcpy(out, out - segment_size, segment_size);
    out += segment_size;
  }
  ASSERT_LT(static_cast<std::size_t>(out - input.data()), kInput);

  EXPECT_EQ(ErrorOf([&] { gzip::decompress(input.data(), kInput); }),
            "size of output string will use more memory then intended when decompressing");
}

}  // namespace
