// Consumer side of one event carrying samples of T (a type with a fields::Describe list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "ara/com/internal/proxy/service_proxy.h"
#include "ara/com/sample_ptr.h"
#include "fields/serialize.h"

namespace ara::com::internal::proxy::event {

// The bytes of one received sample decoded into an object of the pool (a new one when the pool is empty); null
// when they do not decode, the object then back in the pool and every buffer its decode adopted released.
template <typename T>
SamplePtr<const T> DecodeSample(const std::shared_ptr<SamplePool<T>>& pool, const std::uint8_t* data,
                                std::size_t size) {
  std::unique_ptr<T> object = pool->TryTake();
  if (!object) {
    object = std::make_unique<T>();
  }
  if (fields::DeserializeFrom(data, size, *object) != fields::DecodeStatus::kOk) {
    pool->Give(std::move(object));
    return nullptr;
  }
  return SamplePtr<const T>(object.release(), PooledDeleter<const T>(pool));
}

template <typename T>
class EventAdapter final : public ProxyEventBase {
 public:
  using SampleType = T;

  static constexpr std::size_t kPooledSamples = 16;

  EventAdapter(ServiceProxy& owner, const EventDescription& description)
      : ProxyEventBase(owner, description), samples_(std::make_shared<SamplePool<T>>(kPooledSamples)) {}

  // Calls f(SamplePtr<const T>) for each new sample, oldest first, at most max_samples and never
  // more than the cache size (SIZE_MAX: all that are there). f runs on the calling thread, after
  // the samples were taken from the middleware. Returns the number of samples passed to f;
  // undecodable samples are dropped and counted.
  template <typename F>
  std::size_t GetNewSamples(F&& f, std::size_t max_samples = std::numeric_limits<std::size_t>::max()) {
    std::vector<SamplePtr<const T>> taken;
    TakeBytes(max_samples, [this, &taken](const std::uint8_t* data, std::size_t size) {
      SamplePtr<const T> sample = DecodeSample(samples_, data, size);
      if (!sample) {
        CountMalformed();
        return;
      }
      taken.push_back(std::move(sample));
    });
    for (auto& sample : taken) {
      f(std::move(sample));
    }
    return taken.size();
  }

 private:
  std::shared_ptr<SamplePool<T>> samples_;
};

}  // namespace ara::com::internal::proxy::event
