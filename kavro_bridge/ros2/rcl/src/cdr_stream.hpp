// Small bounds-checked CDR (XCDR1) writer and reader for the few fixed structures this
// layer encodes itself (the discovery announcements and the service header).
#ifndef KAVRO_RCL_CDR_STREAM_HPP_
#define KAVRO_RCL_CDR_STREAM_HPP_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kavro_rcl {

inline bool host_is_little_endian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Writes native byte order, alignment relative to the byte after the 4-byte header.
class CdrWriter {
 public:
  explicit CdrWriter(std::vector<uint8_t>* out) : out_(out) {
    const uint8_t header[4] = {0, static_cast<uint8_t>(host_is_little_endian() ? 1 : 0), 0, 0};
    out_->insert(out_->end(), header, header + 4);
    body_ = out_->size();
  }
  void align(size_t n) {
    while ((out_->size() - body_) % n) out_->push_back(0);
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  void u32(uint32_t v) {
    align(4);
    bytes(&v, 4);
  }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    bytes(s.c_str(), s.size() + 1);
  }
  void finish() {
    while (out_->size() % 4) out_->push_back(0);
  }

 private:
  std::vector<uint8_t>* out_;
  size_t body_;
};

// Reads either byte order; every read checks what remains.
class CdrReader {
 public:
  CdrReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Checks and skips the encapsulation header (plain CDR, either byte order).
  bool header() {
    if (size_ < 4 || data_[0] != 0 || data_[1] > 1) return false;
    swap_ = (data_[1] == 1) != host_is_little_endian();
    pos_ = 4;
    body_ = 4;
    return true;
  }
  bool align(size_t n) {
    const size_t pad = (n - (pos_ - body_) % n) % n;
    if (pad > size_ - pos_) return false;
    pos_ += pad;
    return true;
  }
  bool bytes(void* out, size_t n) {
    if (n > size_ - pos_) return false;
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool number(T* v) {
    if (!align(sizeof(T)) || !bytes(v, sizeof(T))) return false;
    if (swap_) {
      auto* b = reinterpret_cast<uint8_t*>(v);
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    }
    return true;
  }
  // A string with its NUL; a length of 0 is read as empty.
  bool str(std::string* s) {
    uint32_t n;
    if (!number(&n)) return false;
    if (n == 0) {
      s->clear();
      return true;
    }
    if (n > size_ - pos_ || data_[pos_ + n - 1] != 0) return false;
    s->assign(reinterpret_cast<const char*>(data_ + pos_), n - 1);
    pos_ += n;
    return true;
  }
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t body_ = 0;
  bool swap_ = false;
};

}  // namespace kavro_rcl

#endif  // KAVRO_RCL_CDR_STREAM_HPP_
