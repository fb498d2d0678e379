#include "dds_serdata.h"

// The installed Cyclone is built with shared memory, but its headers lack dds/features.h: declare the feature so
// that struct ddsi_serdata has the library's layout (with iox_chunk).
#ifndef DDS_HAS_SHM
#define DDS_HAS_SHM 1
#endif
#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include "ara_com_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ara::com::internal::dds {
namespace {

// The header says CDR little endian; lengths and sequence numbers are written in this machine's order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "serialized samples are written little endian");

// The type name of the IDL type, so that a serdata of this type matches the writer's topic.
constexpr const char* kWireTypeName = "ara_com_wire::Sample";

struct PooledSerdata {
  ddsi_serdata c;  // first member: Cyclone sees only this part
  std::shared_ptr<SerdataPool> pool;  // null for a key-only serdata
  ByteBuffer buffer;
  std::uint32_t size = 0;  // serialized size, encapsulation header included
};

PooledSerdata* Self(const ddsi_serdata* d) {
  return reinterpret_cast<PooledSerdata*>(const_cast<ddsi_serdata*>(d));
}

// ---- serdata operations: what a writer's serdata must do. Never a reader's type, so nothing is built from bytes.

bool EqKey(const ddsi_serdata*, const ddsi_serdata*) { return true; }  // keyless: one instance
uint32_t GetSize(const ddsi_serdata* d) { return Self(d)->size; }
ddsi_serdata* FromSer(const ddsi_sertype*, ddsi_serdata_kind, const nn_rdata*, size_t) { return nullptr; }
ddsi_serdata* FromSerIov(const ddsi_sertype*, ddsi_serdata_kind, ddsrt_msg_iovlen_t, const ddsrt_iovec_t*, size_t) {
  return nullptr;
}
ddsi_serdata* FromKeyhash(const ddsi_sertype*, const ddsi_keyhash*) { return nullptr; }
ddsi_serdata* FromSample(const ddsi_sertype*, ddsi_serdata_kind, const void*) { return nullptr; }

void ToSer(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
  const PooledSerdata* self = Self(d);
  // Up to the 4-byte alignment past the size may be asked for: those bytes are undefined, but readable.
  const size_t available = self->buffer.Capacity() > off ? self->buffer.Capacity() - off : 0;
  const size_t n = std::min(sz, available);
  if (n != 0) std::memcpy(buf, self->buffer.Data() + off, n);
  if (n < sz) std::memset(static_cast<char*>(buf) + n, 0, sz - n);
}

ddsi_serdata* ToSerRef(const ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
  PooledSerdata* self = Self(d);
  ref->iov_base = self->buffer.Data() + off;
  ref->iov_len = static_cast<ddsrt_iov_len_t>(sz);
  return ddsi_serdata_ref(d);
}

void ToSerUnref(ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }
bool ToSample(const ddsi_serdata*, void*, void**, void*) { return false; }

void Free(ddsi_serdata* d) {
  PooledSerdata* self = Self(d);
  if (self->pool) self->pool->Recycle(std::move(self->buffer));
  delete self;
}

ddsi_serdata* ToUntyped(const ddsi_serdata* d) {
  // A key-only copy without the payload: Cyclone keeps it for the instance.
  auto* key = new (std::nothrow) PooledSerdata;
  if (key == nullptr) return nullptr;
  ddsi_serdata_init(&key->c, d->type, SDK_KEY);
  key->c.type = nullptr;  // untyped
  key->size = 4;
  key->buffer.Prepare(8);
  std::memset(key->buffer.Data(), 0, 8);  // a keyless type: the key is the header alone
  key->buffer.Data()[1] = 0x01;  // CDR little endian
  return &key->c;
}

bool UntypedToSample(const ddsi_sertype*, const ddsi_serdata*, void*, void**, void*) { return false; }

size_t Print(const ddsi_sertype*, const ddsi_serdata* d, char* buf, size_t size) {
  const int n = std::snprintf(buf, size, "(%u serialized bytes)", static_cast<unsigned>(Self(d)->size));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void GetKeyhash(const ddsi_serdata*, ddsi_keyhash* buf, bool) { std::memset(buf, 0, sizeof(*buf)); }
uint32_t GetSampleSize(const ddsi_serdata* d) { return Self(d)->size; }
ddsi_serdata* FromIox(const ddsi_sertype*, ddsi_serdata_kind, void*, void*) { return nullptr; }

// ---- type operations: the type exists only to carry the serdata operations.

// Types are never freed (see NewSerializedSampleType): serdata of a type may outlive its participant.
void TypeFree(ddsi_sertype*) {}
void ZeroSamples(const ddsi_sertype*, void*, size_t) {}
void ReallocSamples(void** ptrs, const ddsi_sertype*, void*, size_t, size_t count) {
  for (size_t i = 0; i < count; ++i) ptrs[i] = nullptr;
}
void FreeSamples(const ddsi_sertype*, void**, size_t, dds_free_op_t) {}
bool TypeEqual(const ddsi_sertype* a, const ddsi_sertype* b) { return a == b; }
// Samples of this type exist only serialized: nothing to serialize from a sample.
size_t SerializedSize(const ddsi_sertype*, const void*) { return 0; }
bool SerializeInto(const ddsi_sertype*, const void*, void*, size_t) { return false; }
uint32_t TypeHash(const ddsi_sertype*) { return 0x61726131u; }

ddsi_serdata_ops MakeSerdataOps() {
  ddsi_serdata_ops ops{};
  ops.eqkey = &EqKey;
  ops.get_size = &GetSize;
  ops.from_ser = &FromSer;
  ops.from_ser_iov = &FromSerIov;
  ops.from_keyhash = &FromKeyhash;
  ops.from_sample = &FromSample;
  ops.to_ser = &ToSer;
  ops.to_ser_ref = &ToSerRef;
  ops.to_ser_unref = &ToSerUnref;
  ops.to_sample = &ToSample;
  ops.to_untyped = &ToUntyped;
  ops.untyped_to_sample = &UntypedToSample;
  ops.free = &Free;
  ops.print = &Print;
  ops.get_keyhash = &GetKeyhash;
  ops.get_sample_size = &GetSampleSize;
  ops.from_iox_buffer = &FromIox;
  return ops;
}

ddsi_sertype_ops MakeTypeOps() {
  ddsi_sertype_ops ops{};
  ops.version = ddsi_sertype_v0;
  ops.free = &TypeFree;
  ops.zero_samples = &ZeroSamples;
  ops.realloc_samples = &ReallocSamples;
  ops.free_samples = &FreeSamples;
  ops.equal = &TypeEqual;
  ops.hash = &TypeHash;
  ops.get_serialized_size = &SerializedSize;
  ops.serialize_into = &SerializeInto;
  return ops;
}

// Static: serdata of a type keep using the operations after the type itself is gone.
const ddsi_serdata_ops kSerdataOps = MakeSerdataOps();
const ddsi_sertype_ops kTypeOps = MakeTypeOps();

}  // namespace

ddsi_sertype* NewSerializedSampleType() {
  // Kept for the life of the process (one per participant made, normally one), reachable from here.
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<ddsi_sertype>>();
  auto* type = new ddsi_sertype;
  {
    std::lock_guard<std::mutex> lock(mutex);
    kept->emplace_back(type);
  }
  ddsi_sertype_init(type, kWireTypeName, &kTypeOps, &kSerdataOps, true);
  // As the IDL type has it: writers of the type get an iceoryx publisher when shared memory is on.
  type->iox_size = static_cast<uint32_t>(sizeof(ara_com_wire_Sample));
  type->allowed_data_representation = DDS_DATA_REPRESENTATION_FLAG_XCDR1 | DDS_DATA_REPRESENTATION_FLAG_XCDR2;
  return type;
}

std::shared_ptr<SerdataPool> SerdataPool::Create(const ddsi_sertype* type, const transport::WriterId& writer) {
  return std::shared_ptr<SerdataPool>(new SerdataPool(type, writer));
}

std::size_t SerdataPool::FreeBuffers() const { return buffers_.Size(); }

SerializedSample SerdataPool::Prepare(std::size_t payload_size) {
  auto* d = new PooledSerdata;
  ddsi_serdata_init(&d->c, type_, SDK_DATA);
  d->pool = shared_from_this();
  d->buffer = buffers_.Take();
  const std::size_t size = kCdrPrefixSize + payload_size;
  const std::size_t padding = (4 - size % 4) % 4;
  // Cyclone may read up to the next multiple of 4.
  std::uint8_t* bytes = d->buffer.Prepare(size + padding);
  bytes[0] = 0x00;
  bytes[1] = 0x01;  // CDR little endian
  bytes[2] = 0x00;
  bytes[3] = static_cast<std::uint8_t>(padding);  // the options' low bits: padding after the data
  std::memcpy(bytes + 4, writer_.data(), writer_.size());
  std::memset(bytes + 20, 0, 8);  // sequence number: SetSequence
  const auto length = static_cast<std::uint32_t>(payload_size);
  std::memcpy(bytes + 28, &length, sizeof(length));
  if (padding != 0) std::memset(bytes + size, 0, padding);
  d->size = static_cast<std::uint32_t>(size + padding);  // the options tell how much of it is padding
  return SerializedSample(&d->c, payload_size);
}

SerializedSample::SerializedSample(SerializedSample&& other) noexcept
    : serdata_(std::exchange(other.serdata_, nullptr)), payload_size_(other.payload_size_) {}

SerializedSample::~SerializedSample() {
  if (serdata_ != nullptr) ddsi_serdata_unref(serdata_);
}

std::uint8_t* SerializedSample::Payload() noexcept { return Self(serdata_)->buffer.Data() + kCdrPrefixSize; }

const std::uint8_t* SerializedSample::Body() const noexcept { return Self(serdata_)->buffer.Data() + 4; }

void SerializedSample::SetSequence(std::uint64_t sequence) noexcept {
  std::memcpy(Self(serdata_)->buffer.Data() + 20, &sequence, sizeof(sequence));  // little endian, as the header says
}

void SerializedSample::SetChunk(void* chunk) noexcept { serdata_->iox_chunk = chunk; }

ddsi_serdata* SerializedSample::Release() noexcept { return std::exchange(serdata_, nullptr); }

}  // namespace ara::com::internal::dds
