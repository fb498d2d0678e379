// Framing of visualization messages: type header, message length, serialized message.
#pragma once

#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "bounds_checked.h"
#include "plat/visual/publisher.h"

namespace viz {

// The type description that announces a message type on the channel.
struct TypeDescription {
  std::string md5sum;
  std::string datatype;
  std::string definition;
  bool latching = false;
};

// Serialized type description: three length-prefixed strings and the latching byte.
std::vector<std::uint8_t> SerializeTypeDescription(const TypeDescription& description);

// "<local yyyy-mm-dd hh:mm:ss.mmm> [Error] [DIVA_DEVEL_KIT] <text>" for the given clock reading.
std::string FormatKitError(const timespec& now, const std::string& text);

// Prints FormatKitError of the current time on standard output and flushes it.
void PrintKitError(const std::string& text);

template <typename Message>
plat::visual::Publisher CreatePublisher(const std::string& topic) {
  namespace traits = ros::message_traits;
  const TypeDescription description{traits::MD5Sum<Message>::value(), traits::DataType<Message>::value(),
                                    traits::Definition<Message>::value(), false};
  return plat::visual::Publisher(typeid(const unsigned char*).name(), topic, SerializeTypeDescription(description));
}

// Frames the message (type header, uint32 LE length, serialized message) and publishes it; a publisher that was
// not created for a type, or a failed copy, prints an error line and drops the message.
template <typename Message>
void PublishMessage(const plat::visual::Publisher& publisher, const Message& message) {
  const std::vector<std::uint8_t>& header = publisher.TypeHeader();
  if (header.empty()) {
    PrintKitError("Cannot send the message because mviz::Publisher is not initialized.");
    return;
  }
  const std::uint32_t body_length = ros::serialization::serializationLength(message);
  std::vector<std::uint8_t> payload(4 + body_length);
  ros::serialization::OStream stream(payload.data(), static_cast<std::uint32_t>(payload.size()));
  stream.next(body_length);
  stream.next(message);

  const std::size_t total = header.size() + payload.size();
  std::vector<std::uint8_t> frame(total, 0);
  errno_t rc = memcpy_s(frame.data(), total, header.data(), header.size());
  if (rc == 0) {
    rc = memcpy_s(frame.data() + header.size(), total - header.size(), payload.data(), payload.size());
  }
  if (rc != 0) {
    PrintKitError("Failed to copy the memory. Error code: " + std::to_string(rc) +
                  ". Memory may be insufficient. Release memory and restart this application.");
    return;
  }
  publisher.Publish(frame.data(), static_cast<std::uint32_t>(total));
}

}  // namespace viz
