// Samples handed to Cyclone DDS already serialized, in buffers that are reused.
//
// The writer asks for a buffer, serializes the sample into it once and writes it with dds_writecdr; Cyclone keeps
// the buffer (for repairs) as long as it needs it, without a copy of its own, and gives it back to the pool when it
// lets go. The buffer holds the CDR form of ara_com_wire::Sample (ara/com/transport/cdr_sample.h): the 4-byte
// encapsulation header (CDR little endian, the padding count in the options), the writer id, the sequence number,
// the uint32 payload length, the payload.
//
// Threads: a pool may be used from any thread; Cyclone releases buffers on its own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "ara/com/internal/byte_buffer.h"
#include "ara/com/transport/cdr_sample.h"

struct ddsi_serdata;
struct ddsi_sertype;

namespace ara::com::internal::dds {

using transport::kCdrPrefixSize;

class SerializedSample;

// A new DDS type (sertype) for writers of serialized samples, named like the IDL type ara_com_wire::Sample so that
// the readers of that type match; one per participant. Never freed (Cyclone's serdata of it may be released after
// the participant is gone): pass ddsi_sertype_ref of it to every dds_create_topic_sertype.
ddsi_sertype* NewSerializedSampleType();

class SerdataPool final : public std::enable_shared_from_this<SerdataPool> {
 public:
  // Buffers kept for reuse; a buffer coming back to a full pool is freed. A writer has at most its depth (16) of
  // samples in Cyclone's hands, and one being written.
  static constexpr std::size_t kKeptBuffers = 18;

  // Samples of `type` (from NewSerializedSampleType, alive as long as the pool's writer) written by `writer`.
  static std::shared_ptr<SerdataPool> Create(const ddsi_sertype* type, const transport::WriterId& writer);

  // A sample of payload_size bytes, sequence number 0: Payload() is where the caller writes them.
  SerializedSample Prepare(std::size_t payload_size);

  // Buffers waiting for reuse (tests).
  std::size_t FreeBuffers() const;
  // Takes back the buffer of a serdata Cyclone released.
  void Recycle(ByteBuffer buffer) { buffers_.Give(std::move(buffer)); }

 private:
  SerdataPool(const ddsi_sertype* type, const transport::WriterId& writer)
      : type_(type), writer_(writer), buffers_(kKeptBuffers) {}
  const ddsi_sertype* const type_;
  const transport::WriterId writer_;
  ByteBufferPool buffers_;
};

// One prepared sample; Release hands it to Cyclone.
class SerializedSample final {
 public:
  SerializedSample(SerializedSample&& other) noexcept;
  SerializedSample& operator=(SerializedSample&&) = delete;
  ~SerializedSample();

  std::uint8_t* Payload() noexcept;
  std::size_t PayloadSize() const noexcept { return payload_size_; }
  void SetSequence(std::uint64_t sequence) noexcept;
  // The CDR body without the encapsulation header (writer id, sequence number, payload length, payload): what a
  // shared-memory chunk holds.
  const std::uint8_t* Body() const noexcept;
  std::size_t BodySize() const noexcept { return payload_size_ + kCdrPrefixSize - 4; }

  // Hands an iceoryx chunk holding Body() to Cyclone with the sample (it takes the chunk over with the write).
  void SetChunk(void* chunk) noexcept;

  // The serdata holding one reference, for dds_writecdr (which takes it over); its buffer goes back to the pool
  // when Cyclone drops its last reference. Once only.
  ddsi_serdata* Release() noexcept;

 private:
  friend class SerdataPool;
  SerializedSample(ddsi_serdata* serdata, std::size_t payload_size) : serdata_(serdata), payload_size_(payload_size) {}
  ddsi_serdata* serdata_;  // null after Release
  std::size_t payload_size_;
};

}  // namespace ara::com::internal::dds
