#include "codec/parallel_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace gzip {
namespace detail {

namespace {

constexpr std::size_t kWindow = 32768;
constexpr std::uint16_t kMark = 0x8000;  // a marked symbol: kMark | offset in the unknown window

// Reads the deflate bits LSB first. Past the end it supplies zero bits and counts them, so a
// decoder may look ahead freely; Overrun() tells whether any was consumed.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size, std::uint64_t bit)
      : begin_(data), end_(data + size) {
    Seek(bit);
  }

  void Seek(std::uint64_t bit) {
    const std::uint64_t byte = bit / 8;
    p_ = begin_ + std::min<std::uint64_t>(byte, end_ - begin_);
    padded_ = 0;
    bits_ = 0;
    count_ = 0;
    Refill();
    Drop(static_cast<unsigned>(bit % 8));
  }

  // Leaves at least 56 bits in the buffer.
  void Refill() {
    if (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      bits_ |= word << count_;
      p_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      if (p_ < end_) {
        bits_ |= static_cast<std::uint64_t>(*p_++) << count_;
      } else {
        padded_ += 8;
      }
      count_ += 8;
    }
  }

  std::uint64_t Peek() const { return bits_; }
  void Drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  // Reads n <= 32 bits after a Refill that covers them.
  std::uint32_t Take(unsigned n) {
    const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    Drop(n);
    return v;
  }

  std::uint64_t Position() const {
    return static_cast<std::uint64_t>(p_ - begin_) * 8 + padded_ - count_;
  }
  bool Overrun() const { return Position() > static_cast<std::uint64_t>(end_ - begin_) * 8; }
  const std::uint8_t* begin() const { return begin_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  const std::uint8_t* p_ = nullptr;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  std::uint64_t padded_ = 0;
};

// A canonical Huffman decoding table: a primary table indexed by the next kPrimary bits, and for
// longer codes subtables indexed by the bits after those.
constexpr std::uint32_t kLink = 1u << 31;
constexpr std::uint32_t kInvalid = 1u << 30;
constexpr std::uint32_t kEnd = 1u << 29;      // the end of block code
constexpr std::uint32_t kLiteral = 1u << 28;  // a literal byte

inline unsigned CodeBits(std::uint32_t e) { return (e >> 16) & 0x1f; }
inline unsigned ExtraBits(std::uint32_t e) { return (e >> 21) & 0xf; }
// The entry's value plus its extra bits, which follow the code in `bits`.
inline unsigned WithExtra(std::uint32_t e, std::uint64_t bits) {
  return (e & 0xffff) + static_cast<unsigned>((bits >> CodeBits(e)) & ((1u << ExtraBits(e)) - 1));
}

struct Table {
  std::vector<std::uint32_t> entries;
  const std::uint32_t* data = nullptr;  // entries.data(), or the table a view shows
  unsigned primary = 0, sub = 0;

  // A copy that shares the entries (cheap to hold in a local).
  Table View() const {
    Table v;
    v.data = entries.data();
    v.primary = primary;
    v.sub = sub;
    return v;
  }

  // Entry: a value in bits 0-15 (the symbol; for lengths and distances their base), code length
  // in bits 16-20, extra bits in 21-24, and the flags above; or kLink with the subtable's
  // offset; or kInvalid for bit patterns no code starts with and for reserved symbols.
  std::uint32_t Lookup(std::uint64_t bits) const {
    std::uint32_t e = data[bits & ((1u << primary) - 1)];
    if (e & kLink) e = data[(e & 0xffff) + ((bits >> primary) & ((1u << sub) - 1))];
    return e;
  }
};

// Kraft check as zlib makes it: over-subscribed codes are refused, and incomplete ones too but
// for a single code of one bit (and no codes at all, which only `allow_empty` accepts).
bool CodeLengthsValid(const std::uint8_t* lens, unsigned n, bool allow_incomplete,
                      bool allow_empty) {
  unsigned count[16] = {0};
  for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
  int left = 1;
  unsigned max = 0;
  for (unsigned l = 1; l < 16; ++l) {
    left <<= 1;
    left -= static_cast<int>(count[l]);
    if (left < 0) return false;
    if (count[l]) max = l;
  }
  if (max == 0) return allow_empty;
  return left == 0 || (allow_incomplete && max == 1);
}

constexpr unsigned kLitPrimary = 11, kDistPrimary = 9;

const std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
const std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const std::uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { CODE_LENGTHS, LITERAL_LENGTH, DISTANCE };

std::uint32_t EntryValue(Alphabet a, unsigned s) {
  switch (a) {
    case Alphabet::CODE_LENGTHS:
      return s;
    case Alphabet::LITERAL_LENGTH:
      if (s < 256) return s | kLiteral;
      if (s == 256) return kEnd;
      if (s > 285) return kInvalid;
      return kLengthBase[s - 257] | static_cast<std::uint32_t>(kLengthExtra[s - 257]) << 21;
    case Alphabet::DISTANCE:
      if (s >= 30) return kInvalid;
      return kDistBase[s] | static_cast<std::uint32_t>(kDistExtra[s]) << 21;
  }
  return kInvalid;
}

// Builds `t` from code lengths already checked by CodeLengthsValid.
void BuildTable(const std::uint8_t* lens, unsigned n, unsigned primary, Alphabet alphabet,
                Table& t) {
  unsigned count[16] = {0};
  unsigned max = 0;
  for (unsigned s = 0; s < n; ++s) {
    ++count[lens[s]];
    max = std::max<unsigned>(max, lens[s]);
  }
  count[0] = 0;
  unsigned next[16];
  unsigned code = 0;
  for (unsigned l = 1; l < 16; ++l) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  t.primary = primary;
  t.sub = max > primary ? max - primary : 0;
  t.entries.assign(std::size_t{1} << primary, kInvalid);
  for (unsigned s = 0; s < n; ++s) {
    const unsigned l = lens[s];
    if (l == 0) continue;
    const unsigned c = next[l]++;
    unsigned rev = 0;
    for (unsigned i = 0; i < l; ++i) rev |= ((c >> i) & 1u) << (l - 1 - i);
    const std::uint32_t entry = EntryValue(alphabet, s) | (l << 16);
    if (l <= primary) {
      for (unsigned i = rev; i < (1u << primary); i += 1u << l) t.entries[i] = entry;
      continue;
    }
    const unsigned low = rev & ((1u << primary) - 1);
    if (!(t.entries[low] & kLink)) {
      const auto offset = static_cast<std::uint32_t>(t.entries.size());
      t.entries.resize(t.entries.size() + (std::size_t{1} << t.sub), kInvalid);
      t.entries[low] = kLink | offset;
    }
    const unsigned offset = t.entries[low] & 0xffff;
    for (unsigned i = rev >> primary; i < (1u << t.sub); i += 1u << (l - primary)) {
      t.entries[offset + i] = entry;
    }
  }
  t.data = t.entries.data();
}

struct Codes {
  Table lit, dist;
};

const Codes& FixedCodes() {
  static const Codes codes = [] {
    Codes c;
    std::uint8_t lens[288];
    std::fill(lens, lens + 144, 8);
    std::fill(lens + 144, lens + 256, 9);
    std::fill(lens + 256, lens + 280, 7);
    std::fill(lens + 280, lens + 288, 8);
    BuildTable(lens, 288, kLitPrimary, Alphabet::LITERAL_LENGTH, c.lit);
    std::fill(lens, lens + 32, 5);
    BuildTable(lens, 32, kDistPrimary, Alphabet::DISTANCE, c.dist);
    return c;
  }();
  return codes;
}

// Reads a dynamic block's code lengths after BFINAL and BTYPE, refusing what zlib refuses (and a
// code length code without codes, which zlib only refuses later). With `codes`, builds the tables.
bool ReadDynamicHeader(BitReader& r, Codes* codes) {
  r.Refill();
  const unsigned nlen = r.Take(5) + 257, ndist = r.Take(5) + 1, ncode = r.Take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  std::uint8_t code_lens[19] = {0};
  for (unsigned i = 0; i < ncode; ++i) {
    if (i % 16 == 0) r.Refill();
    code_lens[kCodeOrder[i]] = static_cast<std::uint8_t>(r.Take(3));
  }
  if (!CodeLengthsValid(code_lens, 19, false, false)) return false;
  Table code_table;
  BuildTable(code_lens, 19, 7, Alphabet::CODE_LENGTHS, code_table);
  std::uint8_t lens[286 + 30];
  unsigned i = 0;
  while (i < nlen + ndist) {
    r.Refill();
    const std::uint32_t e = code_table.Lookup(r.Peek());
    r.Drop((e >> 16) & 0x1f);
    const unsigned sym = e & 0xffff;
    if (sym < 16) {
      lens[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    unsigned repeat;
    std::uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lens[i - 1];
      repeat = 3 + r.Take(2);
    } else if (sym == 17) {
      repeat = 3 + r.Take(3);
    } else {
      repeat = 11 + r.Take(7);
    }
    if (i + repeat > nlen + ndist) return false;
    std::fill(lens + i, lens + i + repeat, value);
    i += repeat;
  }
  if (r.Overrun() || lens[256] == 0) return false;
  if (!CodeLengthsValid(lens, nlen, true, false) ||
      !CodeLengthsValid(lens + nlen, ndist, true, true)) {
    return false;
  }
  if (codes != nullptr) {
    BuildTable(lens, nlen, kLitPrimary, Alphabet::LITERAL_LENGTH, codes->lit);
    BuildTable(lens + nlen, ndist, kDistPrimary, Alphabet::DISTANCE, codes->dist);
  }
  return true;
}

// Whether a block a piece may start with begins at `bit`: a dynamic header that reads in full,
// or a stored header on zero padding whose length checks and fits.
bool BlockStartsAt(const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
  BitReader r(data, size, bit);
  r.Refill();
  r.Drop(1);
  const unsigned type = r.Take(2);
  if (type == 2) return ReadDynamicHeader(r, nullptr);
  if (type != 0) return false;
  const unsigned pad = static_cast<unsigned>((8 - r.Position() % 8) % 8);
  if (r.Take(pad) != 0) return false;
  r.Refill();
  const std::uint32_t len = r.Take(16), nlen = r.Take(16);
  if ((len ^ nlen) != 0xffff) return false;
  return r.Position() / 8 + len <= size;
}

// Where a block starts, as two pieces must agree on it. A stored header can also be read from
// up to 7 bits earlier when those bits are zero, as the padding before its length is: all such
// readings denote the same block, named by the byte its length starts at.
std::uint64_t JoinKey(const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
  BitReader r(data, size, bit);
  r.Refill();
  if (((r.Peek() >> 1) & 3) != 0) return bit * 2;
  return (bit + 3 + 7) / 8 * 8 * 2 + 1;
}

enum class Status { BLOCK_END, FINAL_END, ERROR };

// Output of one piece: T is a byte (output whose history is known) or a 16-bit symbol (a byte
// below 256, or a mark). `base[0, pos)` is all history a reference may reach.
template <class T>
struct Output {
  T* base;
  std::size_t pos, cap;  // `cap`: no output past it
  std::size_t end;       // the buffer's end: room for word copies past `cap`
};

// Copies a match; word copies write up to 7 bytes past it when the buffer has room for them.
template <class T>
inline void CopyMatch(T* out, std::size_t pos, std::size_t end, std::size_t dist, unsigned length) {
  T* dst = out + pos;
  const T* src = dst - dist;
  constexpr std::size_t kStep = 8 / sizeof(T);
  if (dist >= kStep && length + kStep <= end - pos) {
    // Word copies never read bytes this copy has yet to write.
    for (unsigned k = 0; k < length; k += kStep) std::memcpy(dst + k, src + k, 8);
    return;
  }
  for (unsigned k = 0; k < length; ++k) dst[k] = src[k];
}

// Inflates one block (BFINAL and BTYPE included) into `o`.
template <class T>
Status InflateBlock(BitReader& r, Output<T>& o, Codes& dynamic) {
  r.Refill();
  const bool final = r.Take(1) != 0;
  const unsigned type = r.Take(2);
  const Codes* codes = &dynamic;
  if (type == 0) {
    r.Take(static_cast<unsigned>((8 - r.Position() % 8) % 8));
    r.Refill();
    const std::uint32_t len = r.Take(16), nlen = r.Take(16);
    if ((len ^ nlen) != 0xffff) return Status::ERROR;
    const std::uint64_t byte = r.Position() / 8;
    if (r.Overrun() || byte + len > r.size() || o.pos + len > o.cap) return Status::ERROR;
    const std::uint8_t* in = r.begin() + byte;
    for (std::uint32_t k = 0; k < len; ++k) o.base[o.pos + k] = in[k];
    o.pos += len;
    r.Seek((byte + len) * 8);
    return final ? Status::FINAL_END : Status::BLOCK_END;
  }
  if (type == 1) {
    codes = &FixedCodes();
  } else if (type == 2) {
    if (!ReadDynamicHeader(r, &dynamic)) return Status::ERROR;
  } else {
    return Status::ERROR;
  }
  // The reader and the tables in locals: stores through a byte pointer may alias any memory, so
  // state reached through references would be reloaded after every output byte.
  const Table lit = codes->lit.View();
  const Table dist = codes->dist.View();
  BitReader b = r;
  T* const out = o.base;
  std::size_t pos = o.pos;
  const std::size_t cap = o.cap;
  for (;;) {
    // A refill leaves at least 56 bits: three literal codes, or one length and distance pair
    // with their extra bits (48 at most).
    b.Refill();
    std::uint32_t e = lit.Lookup(b.Peek());
    if (e & kLiteral) {
      if (pos >= cap) return Status::ERROR;
      out[pos++] = static_cast<T>(e & 0xff);
      b.Drop(CodeBits(e));
      e = lit.Lookup(b.Peek());
      if (e & kLiteral) {
        if (pos >= cap) return Status::ERROR;
        out[pos++] = static_cast<T>(e & 0xff);
        b.Drop(CodeBits(e));
        e = lit.Lookup(b.Peek());
        if (e & kLiteral) {
          if (pos >= cap) return Status::ERROR;
          out[pos++] = static_cast<T>(e & 0xff);
          b.Drop(CodeBits(e));
          continue;
        }
      }
      b.Refill();
    }
    if (e & kInvalid) return Status::ERROR;
    if (e & kEnd) {
      b.Drop(CodeBits(e));
      break;
    }
    const unsigned length = WithExtra(e, b.Peek());
    b.Drop(CodeBits(e) + ExtraBits(e));
    e = dist.Lookup(b.Peek());
    if (e & kInvalid) return Status::ERROR;
    const std::size_t d = WithExtra(e, b.Peek());
    b.Drop(CodeBits(e) + ExtraBits(e));
    if (d > pos || length > cap - pos) return Status::ERROR;
    CopyMatch(out, pos, o.end, d, length);
    pos += length;
  }
  r = b;
  o.pos = pos;
  if (r.Overrun()) return Status::ERROR;
  return final ? Status::FINAL_END : Status::BLOCK_END;
}

// Where the deflate data starts, or 0 when the header is not one this decoder takes (the forms
// the fast engine takes).
struct Framing {
  bool gzip = false;
  std::size_t start = 0;
};

bool ReadFraming(const std::uint8_t* in, std::size_t size, Framing& f) {
  if (size < 2) return false;
  if (in[0] == 0x1f && in[1] == 0x8b) {
    if (size < 10 || in[2] != 8 || (in[3] & 0xe2) != 0) return false;
    std::size_t p = 10;
    if (in[3] & 0x04) {
      if (p + 2 > size) return false;
      p += 2 + (in[p] | in[p + 1] << 8);
    }
    for (unsigned flag : {0x08u, 0x10u}) {
      if (!(in[3] & flag)) continue;
      while (p < size && in[p] != 0) ++p;
      ++p;
    }
    if (p >= size) return false;
    f.gzip = true;
    f.start = p;
    return true;
  }
  const unsigned method = in[0] & 0x0f, window = in[0] >> 4;
  if (method != 8 || window > 7 || (in[1] & 0x20) || ((in[0] << 8) | in[1]) % 31 != 0) return false;
  f.start = 2;
  return true;
}

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

struct Piece {
  std::uint64_t nominal_bit = 0;  // the first bit this piece may start at
  std::uint64_t stop_bit = 0;     // the next piece's nominal bit (or the end)
  std::uint64_t final_byte = 0;   // where the final block must end: the trailer follows
  std::uint64_t start_bit = 0, end_bit = 0;
  Status status = Status::ERROR;
  std::size_t produced = 0;  // for marked pieces, symbols after the window
  std::uint64_t marks = 0;
  std::uint32_t check = 0;
  PieceReport report;
};

namespace {

// Inflates blocks from `r` until the final block, or until a block ends at or past `stop_bit`
// where a piece may start.
template <class T>
Status InflateBlocks(BitReader& r, Output<T>& o, Codes& codes, const std::uint8_t* data,
                     std::size_t size, std::uint64_t stop_bit) {
  for (;;) {
    const Status s = InflateBlock(r, o, codes);
    if (s != Status::BLOCK_END) return s;
    const std::uint64_t at = r.Position();
    if (at >= stop_bit && BlockStartsAt(data, size, at)) return s;
  }
}

// Finds and inflates a piece after the first, into symbols after a window of marks.
void InflateMarked(const std::uint8_t* data, std::size_t size, std::size_t expected, Piece& piece,
                   std::uint16_t* buf, std::size_t buf_size) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < kWindow; ++k) buf[k] = static_cast<std::uint16_t>(kMark | k);
  Codes codes;
  Output<std::uint16_t> o{buf, kWindow, kWindow + expected, buf_size};
  BitReader r(data, size, 0);
  const std::uint64_t last = std::min<std::uint64_t>(piece.stop_bit, std::uint64_t{size} * 8);
  const bool last_piece = piece.stop_bit == ~std::uint64_t{0};
  for (std::uint64_t bit = piece.nominal_bit; bit < last; ++bit) {
    if (!BlockStartsAt(data, size, bit)) continue;
    // A candidate counts when its block inflates in full, the next header reads, and the piece
    // inflates from there to its stop (or, for the last piece, to the final block) without
    // error; otherwise the search goes on from the next bit.
    const auto t1 = std::chrono::steady_clock::now();
    r.Seek(bit);
    o.pos = kWindow;
    Status s = InflateBlock(r, o, codes);
    if (s == Status::BLOCK_END) {
      BitReader next(data, size, r.Position());
      next.Refill();
      next.Drop(1);
      const unsigned type = next.Take(2);
      if (type == 3 || (type != 1 && !BlockStartsAt(data, size, r.Position()))) continue;
      s = InflateBlocks(r, o, codes, data, size, piece.stop_bit);
    }
    if (s == Status::ERROR) continue;
    if (s == Status::FINAL_END && (!last_piece || (r.Position() + 7) / 8 != piece.final_byte)) {
      continue;
    }
    piece.status = s;
    piece.start_bit = bit;
    piece.end_bit = r.Position();
    piece.produced = o.pos - kWindow;
    piece.report.decode_ms = MsSince(t1);
    piece.report.search_ms = MsSince(t0) - piece.report.decode_ms;
    piece.report.search_bits = bit - piece.nominal_bit;
    return;
  }
  piece.status = Status::ERROR;
}

// Replaces marks in symbols [from, to) of a piece whose output starts at `offset` in `out`.
bool Resolve(const std::uint16_t* syms, std::size_t from, std::size_t to, std::uint8_t* out,
             std::size_t offset, std::uint64_t& marks) {
  std::uint64_t n = 0;
  for (std::size_t k = from; k < to; ++k) {
    const std::uint16_t v = syms[k];
    if (v < 256) {
      out[offset + k] = static_cast<std::uint8_t>(v);
      continue;
    }
    const std::size_t back = kWindow - (v & 0x7fff);  // bytes before the piece's start
    if (back > offset) return false;                  // before the stream's first byte
    out[offset + k] = out[offset - back];
    ++n;
  }
  marks += n;
  return true;
}

std::uint32_t Check(bool is_gzip, std::uint32_t seed, const std::uint8_t* p, std::size_t n) {
  return is_gzip ? libdeflate_crc32(seed, p, n) : libdeflate_adler32(seed, p, n);
}

}  // namespace

bool ParallelInflater::InflateExact(std::uint8_t* out, std::size_t expected, const char* data,
                                    std::size_t size, unsigned threads,
                                    std::vector<PieceReport>* report) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data);
  Framing framing;
  if (expected == 0 || threads == 0 || !ReadFraming(in, size, framing)) return false;
  const std::uint8_t* deflate = in + framing.start;
  const std::size_t deflate_size = size - framing.start;
  const std::uint64_t total_bits = std::uint64_t{deflate_size} * 8;
  // A piece spans a few blocks at least, so that its search ends inside it.
  threads =
      std::max<unsigned>(1, static_cast<unsigned>(std::min<std::size_t>(
                                threads, deflate_size / std::max<std::size_t>(min_piece_, 1))));

  // Data after the trailer, which a serial engine ignores, is refused here: the last piece
  // tells a false final block from the true one by where it ends.
  const std::size_t trailer_size = framing.gzip ? 8 : 4;
  if (deflate_size <= trailer_size) return false;
  std::vector<Piece> pieces(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pieces[i].nominal_bit = total_bits * i / threads / 8 * 8;
    pieces[i].final_byte = deflate_size - trailer_size;
    pieces[i].stop_bit =
        i + 1 < threads ? total_bits * (i + 1) / threads / 8 * 8 : ~std::uint64_t{0};
  }
  if (scratch_.size() < threads) scratch_.resize(threads);
  const std::size_t symbols = kWindow + expected + 8;  // 8: room for word copies
  for (unsigned i = 1; i < threads; ++i) {
    if (scratch_[i].size >= symbols) continue;
    scratch_[i].symbols.reset(new std::uint16_t[symbols]);
    scratch_[i].size = symbols;
  }

  // Stage one: every piece inflated side by side; the first straight into `out`.
  auto first = [&] {
    Piece& p = pieces[0];
    const auto t0 = std::chrono::steady_clock::now();
    Codes codes;
    Output<std::uint8_t> o{out, 0, expected, expected};
    BitReader r(deflate, deflate_size, 0);
    p.status = InflateBlocks(r, o, codes, deflate, deflate_size, p.stop_bit);
    p.end_bit = r.Position();
    p.produced = o.pos;
    p.report.decode_ms = MsSince(t0);
  };
  {
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
      workers.emplace_back([&, i] {
        InflateMarked(deflate, deflate_size, expected, pieces[i], scratch_[i].symbols.get(),
                      scratch_[i].size);
      });
    }
    first();
    for (auto& w : workers) w.join();
  }

  // Whatever the verdict, the report shows what the pieces did.
  struct ReportOnExit {
    const std::vector<Piece>& pieces;
    std::vector<PieceReport>* report;
    ~ReportOnExit() { ParallelInflater::Report(pieces, report); }
  } report_on_exit{pieces, report};

  // The pieces must join up exactly and add up to the declared size.
  std::vector<std::size_t> offset(threads + 1, 0);
  for (unsigned i = 0; i < threads; ++i) {
    const Piece& p = pieces[i];
    const bool last = i + 1 == threads;
    if (p.status != (last ? Status::FINAL_END : Status::BLOCK_END)) return false;
    if (!last && JoinKey(deflate, deflate_size, p.end_bit) !=
                     JoinKey(deflate, deflate_size, pieces[i + 1].start_bit)) {
      return false;
    }
    offset[i + 1] = offset[i] + p.produced;
    if (offset[i + 1] > expected) return false;
  }
  if (offset[threads] != expected) return false;

  // The trailer after the final block.
  const std::size_t trailer = (pieces[threads - 1].end_bit + 7) / 8;
  if (trailer != pieces[threads - 1].final_byte) return false;
  const std::uint8_t* t = deflate + trailer;
  std::uint32_t stored;
  if (framing.gzip) {
    stored = t[0] | t[1] << 8 | t[2] << 16 | static_cast<std::uint32_t>(t[3]) << 24;
    const std::uint32_t isize =
        t[4] | t[5] << 8 | t[6] << 16 | static_cast<std::uint32_t>(t[7]) << 24;
    if (isize != static_cast<std::uint32_t>(expected)) return false;
  } else {
    stored = static_cast<std::uint32_t>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3];
  }

  // Stage two: the last window of each piece in order, each from the one before...
  for (unsigned i = 1; i < threads; ++i) {
    Piece& p = pieces[i];
    const std::size_t tail = p.produced > kWindow ? p.produced - kWindow : 0;
    if (!Resolve(scratch_[i].symbols.get() + kWindow, tail, p.produced, out, offset[i], p.marks))
      return false;
  }
  // ... then the rest side by side, each piece summed as it is done.
  std::atomic<bool> ok{true};
  {
    std::vector<std::thread> workers;
    auto finish = [&](unsigned i) {
      Piece& p = pieces[i];
      const auto t0 = std::chrono::steady_clock::now();
      if (i > 0) {
        const std::size_t tail = p.produced > kWindow ? p.produced - kWindow : 0;
        if (!Resolve(scratch_[i].symbols.get() + kWindow, 0, tail, out, offset[i], p.marks))
          ok = false;
      }
      p.check = Check(framing.gzip, framing.gzip ? 0 : 1, out + offset[i], p.produced);
      p.report.resolve_ms = MsSince(t0);
    };
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(finish, i);
    finish(0);
    for (auto& w : workers) w.join();
  }
  if (!ok) return false;
  std::uint32_t check = pieces[0].check;
  for (unsigned i = 1; i < threads; ++i) {
    const auto len = static_cast<z_off_t>(pieces[i].produced);
    check = framing.gzip ? static_cast<std::uint32_t>(crc32_combine(check, pieces[i].check, len))
                         : static_cast<std::uint32_t>(adler32_combine(check, pieces[i].check, len));
  }
  return check == stored;
}

void ParallelInflater::Report(const std::vector<Piece>& pieces, std::vector<PieceReport>* report) {
  if (report == nullptr) return;
  report->clear();
  for (const Piece& p : pieces) {
    report->push_back(p.report);
    report->back().start_bit = p.start_bit;
    report->back().produced = p.produced;
    report->back().marks = p.marks;
  }
}

bool DescribeBlocks(const char* data, std::size_t size, std::size_t expected,
                    std::vector<BlockInfo>& blocks) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data);
  Framing framing;
  if (!ReadFraming(in, size, framing)) return false;
  std::vector<std::uint8_t> out(expected);
  Output<std::uint8_t> o{out.data(), 0, expected, expected};
  Codes codes;
  BitReader r(in + framing.start, size - framing.start, 0);
  blocks.clear();
  for (;;) {
    BlockInfo b;
    b.start_bit = r.Position();
    const std::size_t before = o.pos;
    BitReader peek(in + framing.start, size - framing.start, b.start_bit);
    peek.Refill();
    b.type = static_cast<unsigned>((peek.Peek() >> 1) & 3);
    const Status s = InflateBlock(r, o, codes);
    if (s == Status::ERROR) return false;
    b.bits = r.Position() - b.start_bit;
    b.produced = o.pos - before;
    blocks.push_back(b);
    if (s == Status::FINAL_END) return o.pos == expected;
  }
}

}  // namespace detail
}  // namespace gzip
