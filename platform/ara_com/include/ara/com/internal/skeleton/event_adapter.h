// Provider side of one event carrying samples of T (a type with a fields::Describe list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ara/com/internal/skeleton/service_skeleton.h"
#include "ara/com/sample_ptr.h"
#include "field_codec/serialize.h"

namespace ara::com::internal::skeleton::event {

template <typename T>
class EventAdapter final : public SkeletonEventBase {
 public:
  using SampleType = T;

  // Samples kept for reuse by Allocate.
  static constexpr std::size_t kPooledSamples = 16;

  EventAdapter(ServiceSkeleton& owner, const EventDescription& description)
      : SkeletonEventBase(owner, description),
        samples_(std::make_shared<SamplePool<T>>(kPooledSamples)) {}

  // A value-initialised sample owned by the returned pointer. Recycled samples keep the capacity
  // of their sequences and strings. Thread-safe.
  SampleAllocateePtr<T> Allocate() {
    std::unique_ptr<T> object = samples_->TryTake();
    if (object) {
      fields::ResetKeepingCapacity(*object);
    } else {
      object = std::make_unique<T>();
    }
    return SampleAllocateePtr<T>(object.release(), PooledDeleter<T>(samples_));
  }

  // Serializes and sends the sample, taking it over (it returns to the pool). Thread-safe.
  ComErrc Send(SampleAllocateePtr<T> sample) {
    if (!sample) {
      return ComErrc::kSampleEmpty;
    }
    const ComErrc result = Send(static_cast<const T&>(*sample));
    fields::ReleaseRawData(*sample);  // raw-data buffers are handed over with the send
    return result;
  }

  // Serializes data straight into the transport's buffer and sends it. A raw-data buffer that cannot be read
  // refuses the sample (kInvalidArgument): nothing is sent. Thread-safe.
  ComErrc Send(const T& data) {
    const fields::Serialization<T> serialization(data);  // each raw buffer is viewed once, here
    if (!serialization.Readable()) return ComErrc::kInvalidArgument;
    const std::size_t size = serialization.Size();
    return WriteSerialized(size, [&](std::uint8_t* out) { static_cast<void>(serialization.WriteInto(out, size)); });
  }

  // Test view of the sample pool.
  const SamplePool<T>& Pool() const noexcept { return *samples_; }

 private:
  std::shared_ptr<SamplePool<T>> samples_;
};

}  // namespace ara::com::internal::skeleton::event
