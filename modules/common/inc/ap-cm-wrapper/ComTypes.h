// The platform communication types the wrappers are written against.
#pragma once

#include <string>

#include "ara/com/sample_ptr.h"
#include "ara/com/transport/transport.h"
#include "ara/com/types.h"

namespace ap::cm {

// A sample being filled by a provider: owned by the pointer until it is sent.
template <typename T>
using EventSample = ara::com::SampleAllocateePtr<T>;

// A received sample, handed to the consumer.
template <typename T>
using ReceivedSample = ara::com::SamplePtr<const T>;

template <typename HandleType>
using ServiceHandles = ara::com::ServiceHandleContainer<HandleType>;

using FindServiceHandle = ara::com::FindServiceHandle;

// What a subscription received and missed of each provider (the event's MissedSamples).
using MissedSamples = ara::com::transport::MissedSamples;

// A communication error as the wrappers' start-up errors name it: "middleware unavailable: <the middleware's own
// reason>" (ara::com::MiddlewareUnavailableReason) when it has one, else ToString(error).
inline std::string DescribeError(ara::com::ComErrc error) {
  std::string text = ara::com::ToString(error);
  if (error == ara::com::ComErrc::kMiddlewareUnavailable) {
    if (const std::string reason = ara::com::MiddlewareUnavailableReason(); !reason.empty()) text += ": " + reason;
  }
  return text;
}

}  // namespace ap::cm
