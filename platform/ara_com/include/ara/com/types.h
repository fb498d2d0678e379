// Basic types of the communication API: instance identifiers, find-service handles and callbacks,
// processing modes, subscription states and the error codes of the stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ara/core/string_view.h"

namespace ara::com {

// Identifies one offered instance of a service ("3", "13", ...). On the middleware it is the
// DDS partition of the service's event topics.
class InstanceIdentifier final {
 public:
  explicit InstanceIdentifier(ara::core::StringView value) : value_(value) {}

  ara::core::StringView ToString() const noexcept { return value_; }

  bool operator==(const InstanceIdentifier& other) const noexcept { return value_ == other.value_; }
  bool operator!=(const InstanceIdentifier& other) const noexcept { return value_ != other.value_; }
  bool operator<(const InstanceIdentifier& other) const noexcept { return value_ < other.value_; }

 private:
  std::string value_;
};

// Handle of a running service search; returned by StartFindService, given to StopFindService.
class FindServiceHandle final {
 public:
  FindServiceHandle() = default;
  explicit FindServiceHandle(std::uint64_t id) noexcept : id_(id) {}

  std::uint64_t Id() const noexcept { return id_; }
  bool IsValid() const noexcept { return id_ != 0; }

  bool operator==(const FindServiceHandle& other) const noexcept { return id_ == other.id_; }
  bool operator!=(const FindServiceHandle& other) const noexcept { return id_ != other.id_; }
  bool operator<(const FindServiceHandle& other) const noexcept { return id_ < other.id_; }

 private:
  std::uint64_t id_ = 0;  // 0: no search
};

template <typename HandleType>
using ServiceHandleContainer = std::vector<HandleType>;

// Called with the complete list of currently offered instances each time that list changes.
template <typename HandleType>
using FindServiceHandler = std::function<void(ServiceHandleContainer<HandleType>, FindServiceHandle)>;

enum class MethodCallProcessingMode : std::uint8_t { kPoll = 0, kEvent = 1, kEventSingleThread = 2 };

enum class SubscriptionState : std::uint8_t { kSubscribed = 0, kNotSubscribed = 1, kSubscriptionPending = 2 };

// Called (without arguments) on a thread of the stand-in when new samples of an event arrived.
using EventReceiveHandler = std::function<void()>;

// Failures of the communication calls.
enum class ComErrc : std::uint8_t {
  kOk = 0,
  kServiceNotOffered,    // Send on a skeleton that does not offer its service
  kNotSubscribed,        // GetNewSamples on an event that is not subscribed
  kInvalidArgument,      // for example Subscribe with a cache size of 0
  kSampleEmpty,          // Send of an empty sample pointer
  kMiddlewareUnavailable,  // the DDS participant could not be created (see the log line)
  kCommunicationFailure,   // DDS refused to create an entity or to write
};

const char* ToString(ComErrc error) noexcept;

// What lies behind kMiddlewareUnavailable in this process: the middleware's start-up step that failed, with its
// domain and the source of its configuration ("DDS domain 0 not created with the configuration of CYCLONEDDS_URI
// (file:///etc/dds.xml): Error"). Empty while the middleware has not failed to start. Starts nothing; any thread.
std::string MiddlewareUnavailableReason();

}  // namespace ara::com
