// Visualization channel: a publisher per topic hands framed messages to the library.
//
// Where the frames go is chosen once per process by the environment variable PLAT_VISUAL_SINK:
//   unset or ""           counted and dropped (nothing leaves the process);
//   "file:<path>"         appended to <path>, each as: uint32 LE topic length, topic, uint32 LE frame
//                         length, frame bytes. A regular file gets every record whole. A pipe (a FIFO,
//                         /dev/fd/N) or another file that is not regular is written without waiting: a record
//                         the pipe has no room for is dropped, and a reader that is not there (yet) or went away
//                         costs frames, never the process (no SIGPIPE); a FIFO is opened again when a reader
//                         comes back;
//   "unix:<path>"         one datagram per frame to the Unix datagram socket at <path> (frame bytes only), sent
//                         without waiting: Publish never blocks on a reader that is behind or gone.
// Any other value is a mistake that SinkSettingError names; its frames are dropped and counted.
// A frame the sink cannot take at once is dropped and counted (DroppedFrameCount); the first drop after a frame
// that went through (or after the start) writes one line on standard error, so a stalled reader gives one line per
// episode, not one per frame. Nothing goes to the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::visual {

// Sets up the library's connection; true when the configured sink is usable.
bool Connect();

// Empty when the setting is one of the accepted forms (empty, "file:<path>", "unix:<path>"), else one line naming
// PLAT_VISUAL_SINK, the value and the accepted forms.
std::string SinkSettingError(std::string_view setting);
// The same for this process's PLAT_VISUAL_SINK (unset is accepted). A program checks it at start.
std::string SinkSettingError();

class Publisher {
 public:
  // Not initialised: no type tag, empty topic, empty type header.
  Publisher() = default;
  Publisher(std::string type_tag, std::string topic, std::vector<std::uint8_t> type_header);

  Publisher(const Publisher&) = default;
  Publisher& operator=(const Publisher&) = default;
  // Takes over the type header of the other publisher.
  Publisher(Publisher&&) noexcept = default;
  Publisher& operator=(Publisher&&) noexcept = default;

  const std::string& TypeTag() const noexcept { return type_tag_; }
  const std::string& Topic() const noexcept { return topic_; }
  const std::vector<std::uint8_t>& TypeHeader() const noexcept { return type_header_; }

  // Copies length bytes to the sink. Thread-safe; never waits for a reader. Returns 0, or -1 for a null buffer,
  // an uninitialised publisher or a frame the sink could not take (dropped and counted).
  int Publish(const unsigned char* data, std::uint32_t length) const;

 private:
  std::string type_tag_;
  std::string topic_;
  std::vector<std::uint8_t> type_header_;
};

// Frames handed to Publish successfully in this process (all topics).
std::uint64_t PublishedFrameCount();

// Frames of initialised publishers that the sink could not take, in this process (all topics).
std::uint64_t DroppedFrameCount();

}  // namespace plat::visual
