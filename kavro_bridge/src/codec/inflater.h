#pragma once

// The two engines behind gzip::InflateExact; see codec/gzip.h.

#include <cstddef>
#include <cstdint>

namespace gzip {
namespace detail {

// zlib streaming straight into `out`: the reference. Throws on every failure.
void InflateExactZlib(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size);

// libdeflate, for the header forms it reads as zlib does: a zlib header
// without a preset dictionary, or a gzip header without a header checksum or reserved flags.
// True only when it inflated exactly `expected` bytes; on false the caller asks zlib, whose
// verdict (and failure text) stands. Never throws.
bool InflateExactFast(std::uint8_t* out, std::size_t expected, const char* data, std::size_t size);

[[noreturn]] void ThrowShorter(std::uint64_t produced, std::uint64_t expected);

}  // namespace detail
}  // namespace gzip
