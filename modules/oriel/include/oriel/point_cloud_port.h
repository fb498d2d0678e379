// The provided point-cloud port as the publisher uses it: a pool-mode publish wrapper and its data wrapper.
// SkeletonWrapper implements it over a generated LiDAR skeleton; tests may implement it with a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ap-cm-wrapper/ComTypes.h"
#include "oriel/data_wrapper.h"
#include "types/lidar_point_cloud.h"

namespace oriel {

class PointCloudPort {
 public:
  using Sample = ap::cm::EventSample<LidarPointCloudNew>;

  virtual ~PointCloudPort() = default;

  // Offers the service; with_pool also fills the sample pool and starts its refill thread. False when the
  // offer failed (logged; there is no pool then).
  virtual bool Init(bool with_pool) = 0;
  // Why Init failed, for the start-up error ("middleware unavailable: <the middleware's reason>"); empty otherwise.
  virtual std::string InitError() const = 0;
  // Lowest free pool slot, or -1 when none is free (never a slot).
  virtual std::int32_t FindFreeSample() = 0;
  // The slot's sample, marked in use. slot comes from FindFreeSample.
  virtual Sample& GetSample(std::int32_t slot) = 0;
  // Sends the slot's sample and marks the slot sent; true when the event accepted it.
  virtual bool PublishRaw(std::int32_t slot) = 0;
  // Readers of the point-cloud event matched now.
  virtual std::size_t MatchedReaders() = 0;
  // Withdraws the offer after the last send, once the readers have acknowledged (bounded wait).
  virtual void StopOffer() = 0;
  // Samples not acknowledged by every reader when StopOffer withdrew the offer (an upper bound).
  virtual std::uint64_t UnacknowledgedAtStop() const = 0;
  // Samples the event accepted while no reader was matched: they reached nobody.
  virtual std::uint64_t SentWithoutReader() const = 0;
  virtual DataWrapper& Data() = 0;
  virtual const std::string& PortName() const = 0;
};

}  // namespace oriel
