// The byte transport beneath the ara::com templates. The templates serialize samples themselves
// and hand bytes to this interface; the Cyclone DDS binding (dds_transport) implements it, and a
// different binding only has to implement these four calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ara::com::transport {

enum class TransportErrc : std::uint8_t {
  kOk = 0,
  kUnavailable,   // the middleware could not be started (for example no RouDi with shared memory on)
  kRefused,       // the middleware refused an entity or a write (see the log line)
  kTimeout,       // a write blocked longer than the middleware's limit
};

const char* ToString(TransportErrc error) noexcept;

// Samples a provider's writer keeps for repair (KEEP_LAST): a reader that lacks older ones when a new one is written
// loses the oldest, and counts it missed; a write never waits for a reader (16 is the most a shared-memory
// publisher keeps).
inline constexpr std::size_t kProviderWriterDepth = 16;

// The identity of a writer that every sample carries (the DDS GUID of the writer).
using WriterId = std::array<std::uint8_t, 16>;

// "1103b10:9cc1debe:9ae17020:203": a writer id as Cyclone DDS prints a GUID (four big-endian words in hex).
std::string ToString(const WriterId& writer);

// What a reader got of one writer's samples: those it received, and those it did not (gaps in the writer's sequence
// numbers after the first sample it received of that writer, or from the writer's first sample for a writer that
// appeared while the reader was there).
struct WriterSamples {
  std::string writer;  // ToString of the writer id
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
};

struct MissedSamples {
  std::uint64_t total = 0;               // the sum of by_writer's missed
  std::vector<WriterSamples> by_writer;  // every writer received from or seen appearing, in that order
  // Samples refused as foreign: of a writer that is not an ara::com event writer, or whose bytes name another writer
  // than the middleware's (a participant forging a provider's id). In no writer's counts.
  std::uint64_t foreign = 0;
};

// One event of one service instance.
struct EventEndpoint {
  std::string service_id;   // "/zorera/ap/Service/instance/CANService"
  std::string instance_id;  // "3"
  std::uint32_t event_id = 0;
  std::size_t depth = 1;    // reader: sample cache size; writer: samples kept for late repair
  // Reader: since when the consumer has been looking for this instance (system clock, ns since the epoch; 0: from the
  // reader's creation). The samples of a writer created after it are counted from the writer's first.
  std::int64_t present_since_ns = 0;
};

// Each writer numbers the samples it sends 1, 2, 3, ... and sends its id and the number with each of them. A write
// never waits for a reader that does not acknowledge (stopped, killed, cut off): beyond the writer's depth that
// reader loses the oldest samples.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // Sends one sample of size bytes; the bytes are copied before the call returns. Thread-safe.
  virtual TransportErrc Write(const std::uint8_t* data, std::size_t size) = 0;
  // Sends one sample of size bytes that `fill` writes, once, into memory the transport provides (called on this
  // thread before the send), so that a binding can keep the bytes without copying them again. By default a
  // buffer of the calling thread, then Write. Thread-safe.
  virtual TransportErrc WriteInPlace(std::size_t size, const std::function<void(std::uint8_t* out)>& fill);
  // Readers currently matched with this writer.
  virtual std::size_t MatchedReaders() = 0;
  // Waits until every matched reader has acknowledged what was written (kTimeout otherwise). After
  // AnnounceLastSample the announcement is repeated while the wait lasts, so that a reader that lost it still gets it.
  virtual TransportErrc WaitForAcknowledgments(int timeout_ms) = 0;
  // Samples written since the writer last saw every matched reader acknowledge everything: 0 when all is
  // acknowledged, otherwise at least what the slowest reader still lacks. Thread-safe.
  virtual std::size_t UnacknowledgedSamples() = 0;
  // Tells the matched readers the sequence number of the last sample written (at the withdrawal, before the wait
  // for acknowledgments), so that a reader that never gets the samples up to it counts them missed. Thread-safe.
  virtual void AnnounceLastSample() {}
  // The ids of the readers matched now (ToString form); empty where the binding cannot tell them. Thread-safe.
  virtual std::vector<std::string> MatchedReaderIds() { return {}; }
};

// Bytes of one received sample, valid only during the call.
using SampleConsumer = std::function<void(const std::uint8_t* data, std::size_t size)>;

class EventReader {
 public:
  virtual ~EventReader() = default;
  // Removes up to max_samples of the oldest received samples and passes each to consume, oldest
  // first, on the calling thread. Returns the number taken. Thread-safe.
  virtual std::size_t Take(std::size_t max_samples, const SampleConsumer& consume) = 0;
  // The samples taken so far and those missed, per writer (see SequenceGaps): samples lost on the way, overwritten
  // in the reader's cache or sent while the reader was cut off, those a writer that appeared while the reader was
  // there sent before the reader's first, and those a withdrawn writer announced (up to its last sample) that were
  // never taken; and the samples refused as foreign. Thread-safe.
  virtual MissedSamples Missed() const = 0;
  // Writers (providers) currently matched with this reader. Thread-safe.
  virtual std::size_t MatchedWriters() const = 0;
};

// An offered service instance; destroying it withdraws the offer.
class OfferToken {
 public:
  virtual ~OfferToken() = default;
};

// Called with the sorted, complete list of offered instance ids of one service: once at start
// when the list is not empty, then every time it changes.
using OfferListener = std::function<void(const std::vector<std::string>& instance_ids)>;

// A running watch of the offers of one service. Destroying it stops the calls; it waits for a
// call that is running on another thread, and does not wait when destroyed from inside the call.
class OfferWatch {
 public:
  virtual ~OfferWatch() = default;
};

// Called when a reader received new samples: on a thread of the transport, briefly (it must not
// block; the ara::com layer hands the work to its own thread).
using DataAvailable = std::function<void()>;

template <typename T>
struct Created {
  std::unique_ptr<T> value;  // null on failure
  TransportErrc error = TransportErrc::kOk;
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual Created<EventWriter> CreateWriter(const EventEndpoint& endpoint) = 0;
  virtual Created<EventReader> CreateReader(const EventEndpoint& endpoint, DataAvailable on_data) = 0;
  virtual Created<OfferToken> Offer(const std::string& service_id, const std::string& instance_id) = 0;
  // The listener runs on a thread of the transport; it may call every other function of this
  // interface (create readers, start or stop other watches).
  virtual Created<OfferWatch> WatchOffers(const std::string& service_id, OfferListener listener) = 0;
  // Currently offered instance ids of a service, sorted (what a watch would report now).
  virtual std::vector<std::string> OfferedInstances(const std::string& service_id) = 0;
};

}  // namespace ara::com::transport
