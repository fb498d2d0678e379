// A transport inside one process, without DDS: for tests of code above ara::com. Same contract as
// the DDS binding: readers keep the newest `depth` samples (older ones are dropped, counted here and
// as missed by the reader), offer lists are reported on the transport's own thread, data callbacks
// come from the writing thread (they only notify).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ara/com/transport/transport.h"

namespace ara::com::transport {

class InProcessTransport final : public Transport {
 public:
  InProcessTransport();
  ~InProcessTransport() override;

  Created<EventWriter> CreateWriter(const EventEndpoint& endpoint) override;
  Created<EventReader> CreateReader(const EventEndpoint& endpoint, DataAvailable on_data) override;
  Created<OfferToken> Offer(const std::string& service_id, const std::string& instance_id) override;
  Created<OfferWatch> WatchOffers(const std::string& service_id, OfferListener listener) override;
  std::vector<std::string> OfferedInstances(const std::string& service_id) override;

  // Samples dropped by full reader caches since start.
  std::uint64_t DroppedSamples() const;

  struct Shared;  // state shared with the writers, readers, tokens and watches

 private:
  std::shared_ptr<Shared> shared_;
  std::thread notifier_;
};

}  // namespace ara::com::transport
