#include "raw_type.hpp"

#include <dds/ddsi/q_radmin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace kavro_rcl {
namespace {

// The byte vectors of freed samples of a type, kept for the next ones of their size class: a
// camera's frames are encoded (and received) into the storage of the frames before them
// instead of memory mapped, faulted in and unmapped each frame. Only vectors of at least
// kSpareMinBytes are kept, at most kSpareVectors per type; they go with the type (when its
// last topic, writer and reader are gone).
struct RawSertype {
  ddsi_sertype c;
  std::mutex spare_mutex;
  std::vector<std::vector<uint8_t>> spare;  // guarded by spare_mutex
};
constexpr size_t kSpareMinBytes = size_t{64} << 10;
constexpr size_t kSpareVectors = 2;

RawSertype* raw_sertype(const ddsi_sertype* type) {
  return reinterpret_cast<RawSertype*>(const_cast<ddsi_sertype*>(type));
}

// --- serdata ops: keyless data, so every key operation is trivial ---

bool serdata_eqkey(const ddsi_serdata*, const ddsi_serdata*) { return true; }

uint32_t serdata_size(const ddsi_serdata* d) {
  return static_cast<uint32_t>(reinterpret_cast<const RawSerdata*>(d)->bytes.size());
}

// `size_hint`: the bytes the sample will hold (0: unknown); a kept vector with room for them,
// or the largest kept, is taken.
RawSerdata* make(const ddsi_sertype* type, ddsi_serdata_kind kind, size_t size_hint = 0) {
  auto* d = new (std::nothrow) RawSerdata();
  if (!d) return nullptr;
  ddsi_serdata_init(&d->c, type, kind);
  if (kind == SDK_DATA && type != nullptr && size_hint >= kSpareMinBytes) {
    RawSertype* owner = raw_sertype(type);
    std::lock_guard<std::mutex> lock(owner->spare_mutex);
    if (!owner->spare.empty()) {
      d->bytes.swap(owner->spare.back());
      owner->spare.pop_back();
      d->bytes.clear();
    }
  }
  return d;
}

ddsi_serdata* serdata_from_ser(const ddsi_sertype* type, ddsi_serdata_kind kind,
                               const nn_rdata* fragchain, size_t size) {
  RawSerdata* d = make(type, kind, size);
  if (!d) return nullptr;
  d->bytes.reserve(size);
  size_t off = 0;  // bytes copied so far; fragments may overlap
  for (; fragchain; fragchain = fragchain->nextfrag) {
    if (fragchain->maxp1 <= off) continue;
    const size_t end = std::min<size_t>(fragchain->maxp1, size);
    if (end <= off || fragchain->min > off) break;
    const unsigned char* payload =
        NN_RMSG_PAYLOADOFF(fragchain->rmsg, NN_RDATA_PAYLOAD_OFF(fragchain));
    const unsigned char* from = payload + (off - fragchain->min);
    d->bytes.insert(d->bytes.end(), from, from + (end - off));
    off = end;
  }
  return &d->c;
}

ddsi_serdata* serdata_from_ser_iov(const ddsi_sertype* type, ddsi_serdata_kind kind,
                                   ddsrt_msg_iovlen_t niov, const ddsrt_iovec_t* iov, size_t size) {
  RawSerdata* d = make(type, kind, size);
  if (!d) return nullptr;
  d->bytes.reserve(size);
  for (ddsrt_msg_iovlen_t i = 0; i < niov; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    d->bytes.insert(d->bytes.end(), p, p + iov[i].iov_len);
  }
  return &d->c;
}

// A keyless type has nothing to recover from a key hash, so the result is an empty sample of the
// key kind.
ddsi_serdata* serdata_from_keyhash(const ddsi_sertype* type, const ddsi_keyhash*) {
  RawSerdata* d = make(type, SDK_KEY);
  return d ? &d->c : nullptr;
}

// Typed writes are not used: samples always arrive as bytes through dds_writecdr.
ddsi_serdata* serdata_from_sample(const ddsi_sertype*, ddsi_serdata_kind, const void*) {
  return nullptr;
}

// The copy is clamped to the stored bytes: with 10 bytes, offset 8 and length 4, two are copied.
// The early return keeps the subtraction from wrapping below zero.
void serdata_to_ser(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
  const auto& bytes = reinterpret_cast<const RawSerdata*>(d)->bytes;
  if (off >= bytes.size()) return;
  std::memcpy(buf, bytes.data() + off, std::min(sz, bytes.size() - off));
}

// Lends out the stored bytes without copying. The extra reference keeps the vector alive until
// serdata_to_ser_unref, and the vector must not be resized meanwhile, since that could move the
// memory.
ddsi_serdata* serdata_to_ser_ref(const ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
  const auto& bytes = reinterpret_cast<const RawSerdata*>(d)->bytes;
  ref->iov_base = const_cast<uint8_t*>(bytes.data()) + off;
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
  return ddsi_serdata_ref(d);
}

void serdata_to_ser_unref(ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }

bool serdata_to_sample(const ddsi_serdata*, void*, void**, void*) { return false; }

// make needs the type to find the callbacks, but an untyped sample must not be bound to one, so
// the pointer is cleared afterwards.
ddsi_serdata* serdata_to_untyped(const ddsi_serdata* d) {
  RawSerdata* u = make(d->type, SDK_KEY);
  if (!u) return nullptr;
  u->c.type = nullptr;
  return &u->c;
}

// Without a key there are no fields to fill in, so the conversion succeeds as it stands.
bool serdata_untyped_to_sample(const ddsi_sertype*, const ddsi_serdata*, void*, void**, void*) {
  return true;
}

void serdata_free(ddsi_serdata* d) {
  auto* raw = reinterpret_cast<RawSerdata*>(d);
  if (d->kind == SDK_DATA && d->type != nullptr && raw->bytes.capacity() >= kSpareMinBytes) {
    RawSertype* owner = raw_sertype(d->type);
    std::lock_guard<std::mutex> lock(owner->spare_mutex);
    if (owner->spare.size() < kSpareVectors) owner->spare.push_back(std::move(raw->bytes));
  }
  delete raw;
}

size_t serdata_print(const ddsi_sertype*, const ddsi_serdata* d, char* buf, size_t size) {
  return static_cast<size_t>(std::snprintf(buf, size, "(%zu bytes)",
                                           reinterpret_cast<const RawSerdata*>(d)->bytes.size()));
}

// Samples of a keyless topic all belong to one instance, so they share one hash.
void serdata_get_keyhash(const ddsi_serdata*, ddsi_keyhash* buf, bool) {
  std::memset(buf, 0, sizeof(*buf));
}

// The entries are matched by position, so their order must follow the Cyclone struct. The last two
// exist only in builds with shared memory support.
const ddsi_serdata_ops kSerdataOps = {
    serdata_eqkey,
    serdata_size,
    serdata_from_ser,
    serdata_from_ser_iov,
    serdata_from_keyhash,
    serdata_from_sample,
    serdata_to_ser,
    serdata_to_ser_ref,
    serdata_to_ser_unref,
    serdata_to_sample,
    serdata_to_untyped,
    serdata_untyped_to_sample,
    serdata_free,
    serdata_print,
    serdata_get_keyhash,
#ifdef DDS_HAS_SHM
    nullptr,
    nullptr,
#endif
};

// --- sertype ops ---

void sertype_free(ddsi_sertype* t) {
  // The fini releases what the header owns, such as the type name, so it must run before the
  // memory around it is deleted.
  ddsi_sertype_fini(t);
  delete reinterpret_cast<RawSertype*>(t);
}

// Samples are never materialised by Cyclone on the bytes-only paths.
void sertype_zero_samples(const ddsi_sertype*, void*, size_t) {}
// No sample memory exists, so the pointers are set to null rather than left undefined.
void sertype_realloc_samples(void** ptrs, const ddsi_sertype*, void*, size_t, size_t count) {
  for (size_t i = 0; i < count; ++i) ptrs[i] = nullptr;
}
void sertype_free_samples(const ddsi_sertype*, void**, size_t, dds_free_op_t) {}

// Same name (compared by Cyclone before calling this) means same raw type.
bool sertype_equal(const ddsi_sertype*, const ddsi_sertype*) { return true; }
// Types that compare equal must hash alike. As sertype_equal accepts each pair, a constant meets
// that rule.
uint32_t sertype_hash(const ddsi_sertype*) { return 0; }

// Positional like the table above; the null entries are operations that this type does not supply.
const ddsi_sertype_ops kSertypeOps = {
    ddsi_sertype_v0,
    nullptr,
    sertype_free,
    sertype_zero_samples,
    sertype_realloc_samples,
    sertype_free_samples,
    sertype_equal,
    sertype_hash,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

RawSerdata* raw_serdata_new(const ddsi_sertype* type, size_t size_hint) {
  return make(type, SDK_DATA, size_hint);
}

dds_entity_t create_raw_topic(dds_entity_t participant, const std::string& topic_name,
                              const std::string& dds_type_name, const ddsi_sertype** sertype) {
  // The type starts with one reference, held here until topic creation takes it. Failures are
  // returned as negative DDS codes, so a caller tests for a result below zero.
  auto* st = new (std::nothrow) RawSertype();
  if (!st) return DDS_RETCODE_OUT_OF_RESOURCES;
  ddsi_sertype_init_flags(&st->c, dds_type_name.c_str(), &kSertypeOps, &kSerdataOps,
                          DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
  // Only XCDR1 is announced to other participants, so the bytes put into a sample must use that
  // encoding.
  st->c.allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1;
  ddsi_sertype* registered = &st->c;
  // On success the call takes the reference and may replace the pointer with an equal type already
  // registered in the domain. Hence registered is passed on afterwards, not st.
  const dds_entity_t topic = dds_create_topic_sertype(participant, topic_name.c_str(), &registered,
                                                      nullptr, nullptr, nullptr);
  if (topic < 0) {
    // The reference was not taken, so it is dropped here, which ends in sertype_free.
    ddsi_sertype_unref(registered);
    return topic;
  }
  *sertype = registered;
  return topic;
}

}  // namespace kavro_rcl
