// The platform communication types the wrappers are written against.
#pragma once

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

}  // namespace ap::cm
