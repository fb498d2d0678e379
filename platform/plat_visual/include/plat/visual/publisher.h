// Visualization channel: a publisher per topic hands framed messages to the library.
//
// Where the frames go is chosen once per process by the environment variable PLAT_VISUAL_SINK:
//   unset or ""           counted and dropped (nothing leaves the process);
//   "file:<path>"         appended to <path>, each as: uint32 LE topic length, topic, uint32 LE frame
//                         length, frame bytes. A regular file is written by a thread of its own, behind a
//                         bounded frame queue (kMaxQueuedFrames, kMaxQueuedBytes), so that Publish never waits
//                         for the disk; it holds whole records only: a write that fails part-way (ENOSPC, EFBIG,
//                         EIO) is cut back to the record's start before anything else is written, and SIGXFSZ
//                         does not end the process. When that cut fails, nothing more is appended (one line says
//                         so) and every later frame is dropped and counted. A path that cannot be opened or
//                         written is tried again at most every kRetryInterval; one line says when it takes
//                         frames again. A pipe (a FIFO,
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::visual {

// The regular-file sink's queue and its pace of retries.
inline constexpr std::size_t kMaxQueuedFrames = 256;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;  // but an empty queue takes one record of any size
inline constexpr std::chrono::milliseconds kRetryInterval{500};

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

// Waits, at most `bound`, until every frame handed to Publish before the call has been written or dropped (only the
// regular-file sink queues frames). True when none is left. Any thread.
bool Flush(std::chrono::milliseconds bound);

// The end of publishing: Flush(bound), then every frame still queued, and one in a write that has not returned
// (a disk that does not take it), is counted dropped, with one line on standard error; frames published later are
// dropped and counted. Returns the frames counted so. Any thread; once.
std::uint64_t Close(std::chrono::milliseconds bound);

// Frames the sink took in this process (all topics): for the regular-file sink, records written whole.
std::uint64_t PublishedFrameCount();

// Frames of initialised publishers that the sink could not take, in this process (all topics). After Close,
// PublishedFrameCount() + DroppedFrameCount() is every frame handed to Publish.
std::uint64_t DroppedFrameCount();

}  // namespace plat::visual
