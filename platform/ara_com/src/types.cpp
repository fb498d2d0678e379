/*
 * Gives the error enums fixed texts for messages, and lets a caller build a sample directly in a
 * buffer that then goes to Write. The texts are string literals, so a caller may keep the pointer
 * and must not free it.
 */
#include "ara/com/types.h"

#include "ara/com/internal/byte_buffer.h"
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
  // Reached only by a value that is none of the enumerators, such as one cast from an integer;
  // with no default case, compilers can warn when a new enumerator lacks its text.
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

TransportErrc EventWriter::WriteInPlace(std::size_t size, const std::function<void(std::uint8_t* out)>& fill) {
  // One buffer per thread, kept at its largest size: no allocation per sample once it has grown.
  thread_local internal::ByteBuffer buffer;
  // All writers that come through here on one thread share this buffer, so fill must not call
  // WriteInPlace itself. It should set all size bytes, as Write is handed the whole range.
  std::uint8_t* out = buffer.Prepare(size);
  fill(out);
  return Write(out, size);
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
