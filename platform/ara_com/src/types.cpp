#include "ara/com/types.h"

#include "ara/com/runtime.h"
#include "ara/com/transport/transport.h"

namespace ara::com {

const char* ToString(ComErrc error) noexcept {
  switch (error) {
    case ComErrc::kOk: return "ok";
    case ComErrc::kServiceNotOffered: return "service not offered";
    case ComErrc::kNotSubscribed: return "not subscribed";
    case ComErrc::kInvalidArgument: return "invalid argument";
    case ComErrc::kSampleEmpty: return "empty sample";
    case ComErrc::kMiddlewareUnavailable: return "middleware unavailable";
    case ComErrc::kCommunicationFailure: return "communication failure";
  }
  return "unknown";
}

namespace transport {
const char* ToString(TransportErrc error) noexcept {
  switch (error) {
    case TransportErrc::kOk: return "ok";
    case TransportErrc::kUnavailable: return "unavailable";
    case TransportErrc::kRefused: return "refused";
    case TransportErrc::kTimeout: return "timeout";
  }
  return "unknown";
}
}  // namespace transport

namespace internal {
const char* ToString(DeploymentErrc error) noexcept {
  switch (error) {
    case DeploymentErrc::kOk: return "ok";
    case DeploymentErrc::kNotFound: return "not found";
    case DeploymentErrc::kUnreadable: return "unreadable";
    case DeploymentErrc::kMalformed: return "malformed";
  }
  return "unknown";
}
}  // namespace internal

}  // namespace ara::com
