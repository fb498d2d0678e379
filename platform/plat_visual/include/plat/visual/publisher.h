// Visualization channel: a publisher per topic hands framed messages to the library.
//
// Where the frames go is chosen once per process by the environment variable PLAT_VISUAL_SINK:
//   unset or ""           counted and dropped (nothing leaves the process);
//   "file:<path>"         appended to <path>, each as: uint32 LE topic length, topic, uint32 LE frame length, frame
//                         bytes. The path is written only by a writer thread of its own, behind a bounded frame
//                         queue (kMaxQueuedFrames, kMaxQueuedBytes), so that Publish never waits for the disk or a
//                         reader, whatever the path is or becomes.
//                         A regular file holds whole records only: at each open a torn record at its end (a run
//                         that ended inside a write) is cut away before anything is appended, said once with its
//                         bytes counted (CutTailBytes), and a file that does not hold such records is not written
//                         (nor cut) at all; a file whose size is not what the sink left (another process cut it or
//                         appended to it) is checked so before the next record; a write that fails part-way (ENOSPC,
//                         EFBIG, EIO) is cut back to the record's start, and SIGXFSZ does not end the process; when
//                         that cut fails, nothing more is appended (one line says so). The file is synced (fdatasync)
//                         every kSyncInterval and at the stop: a sync that fails counts the frames written since the
//                         last good one as lost (LostFrameCount), cuts them from the file and says so in a line naming
//                         the file and the error. The path is the sink: a file moved or removed (its device and inode
//                         no longer the path's) is noticed at the next frame, and a new file is made at the path;
//                         RequestReopen (a program's SIGHUP) opens the path again at once. A path that cannot be
//                         opened or written is tried again at most every kRetryInterval; one line says when it
//                         takes frames again.
//                         A pipe (a FIFO, /dev/fd/N) or another file that is not regular is written without
//                         waiting: a record the pipe has no room for is dropped whole. A reader that leaves is
//                         noticed at once: what it did not read is counted dropped and read out of the pipe, and
//                         the pipe is let go, so that the next reader starts at a record; a reader that is not there
//                         (yet) costs frames, never the process (no SIGPIPE); a FIFO is opened again when a reader
//                         comes back, and one removed is waited for, never made a regular file;
//   "unix:<path>"         one datagram per frame to the Unix datagram socket at <path> (frame bytes only), sent
//                         without waiting: Publish never blocks on a reader that is behind or gone. RequestReopen
//                         reaches the socket again at the next frame.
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
// The longest a regular file's written frames wait for their sync.
inline constexpr std::chrono::milliseconds kSyncInterval{1000};
// At the stop, after Close's own bound: the longest the write in flight and the last sync are waited for.
inline constexpr std::chrono::milliseconds kStopFinishBound{1000};
// A record's topic is 1 to kMaxTopicLength printable characters: what a file must hold to be taken as a sink file.
inline constexpr std::uint32_t kMaxTopicLength = 255;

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

// Waits, at most `bound`, until every frame handed to Publish before the call has been written or dropped, and a
// sync that was due after it done (only the file sink queues frames). True when none is left. Any thread.
bool Flush(std::chrono::milliseconds bound);

// The end of publishing: waits, at most `bound`, for the frames queued, then counts the ones still queued dropped;
// the record in a write then is finished (published) or cut back (dropped), and the file synced, within a further
// kStopFinishBound. A write that has not returned by then is counted dropped (its record, should it reach the
// file, is cut away at the file's next open), and the frames written since the last good sync are counted
// unconfirmed (UnconfirmedFrameCount). One line on standard error says what was not taken. Frames published later
// are dropped and counted. Returns the frames counted dropped so. Any thread; once.
std::uint64_t Close(std::chrono::milliseconds bound);

// Opens the file sink's path again (a moved file's path gets a new file; a FIFO whose path still names it stays),
// or reaches the socket sink again at its next frame. Async-signal-safe: for a program's SIGHUP handler. Does
// nothing before the sink is set up (Connect) or for the other sinks.
void RequestReopen() noexcept;

// Frames the sink took in this process (all topics): for the file sink, records written whole, less those a failed
// sync lost, those its pipe's reader left unread and those unconfirmed at the stop.
std::uint64_t PublishedFrameCount();

// Frames of initialised publishers that the sink could not take, in this process (all topics). After Close,
// PublishedFrameCount() + DroppedFrameCount() + LostFrameCount() + UnconfirmedFrameCount() is every frame handed
// to Publish.
std::uint64_t DroppedFrameCount();

// Frames written whole to the file whose sync then failed: not known to be on the disk, cut from the file.
std::uint64_t LostFrameCount();
// Syncs of the file that failed.
std::uint64_t SyncFailureCount();
// Frames written whole whose sync had not ended when Close gave up waiting: in the file, not known on the disk.
std::uint64_t UnconfirmedFrameCount();
// Bytes of torn records cut from the file's end when it was opened, or found changed before a record.
std::uint64_t CutTailBytes();

}  // namespace plat::visual
