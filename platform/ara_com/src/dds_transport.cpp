#include "dds_transport.h"

// The installed Cyclone is built with shared memory, but its headers lack dds/features.h: declare
// the feature so that struct ddsi_serdata has the library's layout (with iox_chunk).
#ifndef DDS_HAS_SHM
#define DDS_HAS_SHM 1
#endif
#include <dds/dds.h>
#include <dds/ddsc/dds_loan_api.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "announced_ends.h"
#include "ara/com/runtime.h"
#include "ara/com/transport/cdr_sample.h"
#include "ara/com/transport/sequence_gaps.h"
#include "ara_com_wire.h"
#include "dds_participant.h"
#include "dds_serdata.h"
#include "offer_list_watches.h"
#include "shared_memory_daemon.h"

// Header that Cyclone puts in front of a sample in an iceoryx chunk (dds/ddsi/ddsi_shm_transport.h,
// which cannot be included without dds/features.h).
extern "C" {
struct CycloneIceoryxHeader {
  ddsi_guid_t guid;
  dds_time_t tstamp;
  uint32_t statusinfo;
  uint32_t data_size;
  unsigned char data_kind;
  ddsi_keyhash_t keyhash;
  int shm_data_state;  // 2: the chunk holds the serialized sample
};
CycloneIceoryxHeader* iceoryx_header_from_chunk(const void* iox_chunk);
}

namespace ara::com::internal::dds {
namespace {

constexpr int kChunkContainsSerializedData = 2;

using transport::Created;
using transport::DataAvailable;
using transport::EventEndpoint;
using transport::EventReader;
using transport::EventWriter;
using transport::MissedSamples;
using transport::OfferListener;
using transport::OfferListWatch;
using transport::OfferListWatches;
using transport::OfferToken;
using transport::OfferWatch;
using transport::ReportOfferLists;
using transport::SampleConsumer;
using transport::TransportErrc;
using transport::WriterId;

// The longest a write may block inside Cyclone. Event writers are KEEP_LAST and never wait for a reader's
// acknowledgment; this bounds whatever else could hold a write.
constexpr dds_duration_t kMaxBlockingTime = DDS_MSECS(100);

struct QosDeleter {
  void operator()(dds_qos_t* qos) const { dds_delete_qos(qos); }
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

// Events: RELIABLE, KEEP_LAST of `depth`, VOLATILE, at both ends and on both paths (network and shared memory).
// A writer keeps its newest `depth` samples for repair: a reader that stops acknowledging (stopped, killed, cut off)
// holds up neither the writer nor the other readers, and loses only what it lacks when the history moves on, which
// it counts from the sequence numbers. (A KEEP_ALL writer waits for the slowest reader: one stopped reader held
// every write, and every other reader, until its lease ended.)
Qos EventQos(std::size_t depth) {
  Qos qos(dds_create_qos());
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, kMaxBlockingTime);
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, static_cast<int32_t>(depth));
  dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
  return qos;
}

// Offers stay off shared memory at both ends (KEEP_ALL): Cyclone 0.10 gives a KEEP_LAST writer an iceoryx publisher
// even when it is TRANSIENT_LOCAL, and then never sends its samples over the network to a reader on this machine
// that has none (the reader asks for them in vain), so a consumer never saw a provider's offer. Each instance is
// written once per offer, so the writer's history stays small.
Qos OfferQos() {
  Qos qos(dds_create_qos());
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, 0);
  dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
  // Two providers may offer one instance: StopOfferService unregisters, it never disposes.
  dds_qset_writer_data_lifecycle(qos.get(), false);
  return qos;
}

TransportErrc FromRetcode(dds_return_t rc) {
  if (rc >= 0) return TransportErrc::kOk;
  if (rc == DDS_RETCODE_TIMEOUT) return TransportErrc::kTimeout;
  return TransportErrc::kRefused;
}

// What a process announces of its withdrawn writers (announced_ends.h) is in its participant's USER_DATA,
// published by discovery to every peer, also to a participant that forgot it, which rediscovers it: so it reaches a
// reader whose samples do not get through, and one that was stopped past the lease, when it goes on.
constexpr std::size_t kAnnouncedWriters = 16;  // kept in the announcement: its SPDP message stays below 1000 bytes

// The last sequence numbers announced of withdrawn writers, per writer: filled by the transport's reader of the
// discovered participants, read by the event readers for the tails they never got.
class AnnouncedEnds {
 public:
  void Note(const WriterId& writer, std::uint64_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t& known = ends_[writer];
    known = std::max(known, last);
  }
  std::uint64_t LastOf(const WriterId& writer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ends_.find(writer);
    return it == ends_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;                // guards ends_
  std::map<WriterId, std::uint64_t> ends_;  // one entry per withdrawn writer of the domain (24 bytes each)
};

// Notes every writer's end that a participant's USER_DATA announces for its own writers; anything else there is
// ignored.
void NoteAnnouncedEnds(const dds_builtintopic_participant_t& participant, AnnouncedEnds& ends) {
  void* value = nullptr;
  std::size_t size = 0;
  if (participant.qos == nullptr || !dds_qget_userdata(participant.qos, &value, &size) || value == nullptr) return;
  WriterId id{};
  std::memcpy(id.data(), participant.key.v, id.size());
  for (const auto& [writer, last] : ParseAnnouncedEnds(value, size, id)) ends.Note(writer, last);
  dds_free(value);
}

// Called by a writer at its withdrawal with its id and the sequence number of its last sample.
using EndAnnouncement = std::function<void(const WriterId& writer, std::uint64_t last)>;
// Called by a writer that announced its end, while it waits for the acknowledgments: sends the announcement again.
using AnnouncementRepeat = std::function<void()>;

// How often a withdrawing writer repeats its participant's announcement while it waits: a reader that lost one frame
// of it (or was cut off for a moment) gets the next.
constexpr int kAnnouncementRepeatMs = 1000;

// Now on the system clock, in ns since the epoch (the clock of the writers' creation times).
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DdsEventWriter final : public EventWriter {
 public:
  // Largest sample: the serialized form, with its prefix and 3 bytes of padding, stays below 4 GiB.
  static constexpr std::size_t kMaxPayload = UINT32_MAX - transport::kCdrPrefixSize - 8;

  // type: the serialized-sample type of the writer's topic.
  DdsEventWriter(dds_entity_t writer, const ddsi_sertype* type, std::string topic, EndAnnouncement announce,
                 AnnouncementRepeat repeat, ara::log::Logger& log)
      : writer_(writer),
        topic_(std::move(topic)),
        announce_(std::move(announce)),
        repeat_(std::move(repeat)),
        log_(log),
        shared_memory_(dds_is_shared_memory_available(writer)),
        serdata_(SerdataPool::Create(type, IdOf(writer))) {}
  ~DdsEventWriter() override {
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      if (failing_ > 0) {
        log_.LogError() << "DDS writes on " << topic_ << ": " << failing_ << " failed until the writer was closed";
      }
    }
    dds_delete(writer_);
  }

  TransportErrc Write(const std::uint8_t* data, std::size_t size) override {
    return WriteInPlace(size, [&](std::uint8_t* out) {
      if (size != 0) std::memcpy(out, data, size);
    });
  }

  // Serialized once into a pooled buffer that Cyclone keeps without a copy (dds_writecdr); with shared memory
  // the serialized body is also placed in an iceoryx chunk for the readers on this machine. The sequence number
  // is given under the write lock, so that the numbers follow the order of the writes; a failed write gives its
  // number to the next one (what was never sent is no reader's loss).
  TransportErrc WriteInPlace(std::size_t size, const std::function<void(std::uint8_t* out)>& fill) override {
    if (size > kMaxPayload) return TransportErrc::kRefused;
    SerializedSample sample = serdata_->Prepare(size);
    fill(sample.Payload());
    std::lock_guard<std::mutex> lock(write_mutex_);
    sample.SetSequence(next_sequence_);
    if (shared_memory_) AttachChunk(sample);
    // A look at the acknowledgments (Cyclone's wait without a time-out) costs about 0.1 ms, more than the rest of a
    // small sample's write: a write takes one at most every kAcknowledgmentLook, and UnacknowledgedSamples stays an
    // upper bound at most that much of the writes looser.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look_ >= kAcknowledgmentLook) {
      last_look_ = now;
      NoteAcknowledged(0);
    }
    const dds_return_t rc = dds_writecdr(writer_, sample.Release());  // takes the reference over, also on failure
    if (rc >= 0) {
      ++next_sequence_;
      written_.fetch_add(1, std::memory_order_acq_rel);
      if (failing_ > 0) {
        log_.LogWarn() << "DDS writes on " << topic_ << " succeed again after " << failing_ << " failed";
        failing_ = 0;
      }
    } else if (rc != DDS_RETCODE_BAD_PARAMETER) {  // BAD_PARAMETER: the participant is gone (process exit)
      if (failing_ == 0) {
        log_.LogError() << "DDS write on " << topic_ << " failed: " << dds_strretcode(rc)
                        << " (failed writes are counted until one succeeds)";
      }
      ++failing_;
    }
    return FromRetcode(rc);
  }

  std::size_t MatchedReaders() override {
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(writer_, &status) < 0) return 0;
    return status.current_count;
  }

  // Once the end is announced, the announcement lasts as long as the wait: it is sent again every
  // kAnnouncementRepeatMs until every reader has acknowledged, or the time is up.
  TransportErrc WaitForAcknowledgments(int timeout_ms) override {
    if (!announced_.load(std::memory_order_acquire) || !repeat_) return NoteAcknowledged(timeout_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int slice = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kAnnouncementRepeatMs));
      const TransportErrc result = NoteAcknowledged(slice);
      if (result != TransportErrc::kTimeout || left.count() <= kAnnouncementRepeatMs) return result;
      repeat_();
    }
  }

  void AnnounceLastSample() override {
    std::uint64_t last = 0;
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      last = next_sequence_ - 1;
    }
    if (last == 0 || !announce_) return;
    announce_(IdOf(writer_), last);
    announced_.store(true, std::memory_order_release);
  }

  std::vector<std::string> MatchedReaderIds() override {
    constexpr std::size_t kMost = 64;
    dds_instance_handle_t handles[kMost];
    const dds_return_t n = dds_get_matched_subscriptions(writer_, handles, kMost);
    std::vector<std::string> ids;
    for (dds_return_t i = 0; i < n && static_cast<std::size_t>(i) < kMost; ++i) {
      dds_builtintopic_endpoint_t* reader = dds_get_matched_subscription_data(writer_, handles[i]);
      if (reader == nullptr) continue;  // unmatched meanwhile
      WriterId id{};
      std::memcpy(id.data(), reader->key.v, id.size());
      ids.push_back(transport::ToString(id));
      dds_builtintopic_free_endpoint(reader);
    }
    return ids;
  }

  std::size_t UnacknowledgedSamples() override {
    NoteAcknowledged(0);
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    acknowledged_.load(std::memory_order_acquire));
  }

 private:
  static WriterId IdOf(dds_entity_t writer) {
    dds_guid_t guid{};
    WriterId id{};
    if (dds_get_guid(writer, &guid) == DDS_RETCODE_OK) std::memcpy(id.data(), guid.v, id.size());
    return id;
  }

  // Waits for the acknowledgments (a time-out of 0 only looks); when every reader has acknowledged everything,
  // every write that had returned before the wait started is acknowledged.
  TransportErrc NoteAcknowledged(int timeout_ms) {
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    std::uint64_t known = acknowledged_.load(std::memory_order_acquire);
    if (known == written && timeout_ms == 0) return TransportErrc::kOk;
    const TransportErrc result = FromRetcode(dds_wait_for_acks(writer_, DDS_MSECS(timeout_ms)));
    if (result != TransportErrc::kOk) return result;
    while (known < written && !acknowledged_.compare_exchange_weak(known, written, std::memory_order_acq_rel)) {
    }
    return result;
  }

  // Loans an iceoryx chunk for the serialized body (what the readers' shared-memory path reads: writer id,
  // sequence number, payload length, payload). Without a chunk the sample still goes out on the network path.
  void AttachChunk(SerializedSample& sample) {
    void* chunk = nullptr;
    if (dds_loan_shared_memory_buffer(writer_, sample.BodySize(), &chunk) != DDS_RETCODE_OK || chunk == nullptr) {
      if (!chunk_failure_logged_.exchange(true)) {
        log_.LogWarn() << "No shared-memory chunk of " << sample.BodySize() << " bytes on " << topic_
                       << ": samples go on the network path (later failures are not logged)";
      }
      return;
    }
    std::memcpy(chunk, sample.Body(), sample.BodySize());
    CycloneIceoryxHeader* header = iceoryx_header_from_chunk(chunk);
    header->data_size = static_cast<uint32_t>(sample.BodySize());
    header->shm_data_state = kChunkContainsSerializedData;
    sample.SetChunk(chunk);
  }

  const dds_entity_t writer_;
  const std::string topic_;
  const EndAnnouncement announce_;
  const AnnouncementRepeat repeat_;
  std::atomic<bool> announced_{false};  // the end was announced
  ara::log::Logger& log_;
  const bool shared_memory_;  // the writer has an iceoryx publisher
  const std::shared_ptr<SerdataPool> serdata_;
  std::atomic<bool> chunk_failure_logged_{false};
  static constexpr std::chrono::seconds kAcknowledgmentLook{1};
  std::mutex write_mutex_;           // guards next_sequence_, failing_, last_look_; one write at a time
  std::uint64_t next_sequence_ = 1;  // of the next sample written
  std::uint64_t failing_ = 0;        // writes failed since the last one that succeeded
  std::chrono::steady_clock::time_point last_look_{};  // at the acknowledgments, by a write
  std::atomic<std::uint64_t> written_{0};              // successful writes
  std::atomic<std::uint64_t> acknowledged_{0};  // of those, how many are known to be acknowledged by every reader
};

// A writer matched with a reader, as the middleware describes it.
struct MatchedWriter {
  WriterId id{};              // its GUID
  bool event_writer = false;  // marked as an ara::com event writer (announced_ends.h)
  bool appeared = false;      // created after the reader was there
};

// The writer behind a publication handle of `reader`, from the middleware's discovery data; false when the reader
// is not (or no longer) matched with it. `present_since_ns` is the reader's (EventEndpoint).
bool LookUpWriter(dds_entity_t reader, dds_instance_handle_t handle, std::int64_t present_since_ns,
                  MatchedWriter* writer) {
  dds_builtintopic_endpoint_t* endpoint = dds_get_matched_publication_data(reader, handle);
  if (endpoint == nullptr) return false;
  std::memcpy(writer->id.data(), endpoint->key.v, writer->id.size());
  void* value = nullptr;
  std::size_t size = 0;
  std::int64_t created_ns = 0;
  if (endpoint->qos != nullptr && dds_qget_userdata(endpoint->qos, &value, &size) && value != nullptr) {
    writer->event_writer = ParseWriterCreated(value, size, &created_ns);
    writer->appeared = writer->event_writer && created_ns > present_since_ns;
    dds_free(value);
  }
  dds_builtintopic_free_endpoint(endpoint);
  return true;
}

class DdsEventReader final : public EventReader {
 public:
  // The listener's and the topic filter's argument; it must outlive the reader and its topic.
  struct Callback {
    DataAvailable on_data;
    std::int64_t present_since_ns = 0;        // the reader's (EventEndpoint); set before the reader exists
    std::mutex mutex;                         // guards matched, writers, unmatched, appeared
    std::set<dds_instance_handle_t> matched;  // writers of the reader's topic and partition
    // The matched writers and the newest kKeptUnmatched that are no longer: their samples may still be taken.
    std::map<dds_instance_handle_t, MatchedWriter> writers;
    std::deque<dds_instance_handle_t> unmatched;  // oldest first
    std::vector<WriterId> appeared;               // writers that appeared, not yet noted in the gaps
  };

  DdsEventReader(std::unique_ptr<Callback> callback, std::string topic, std::shared_ptr<const AnnouncedEnds> ends,
                 ara::log::Logger& log)
      : callback_(std::move(callback)),
        topic_(std::move(topic)),
        log_(log),
        gaps_([ends = std::move(ends)](const WriterId& writer) { return ends->LastOf(writer); }) {}

  ~DdsEventReader() override {
    // dds_delete waits for a listener call in progress; afterwards no call can start.
    if (reader_ > 0) dds_delete(reader_);
    if (own_topic_ > 0) dds_delete(own_topic_);
    dds_sample_free(&shm_sample_, &ara_com_wire_Sample_desc, DDS_FREE_CONTENTS);
  }

  void SetReader(dds_entity_t reader) { reader_ = reader; }
  // A topic entity made for this reader alone (its filter), deleted after the reader.
  void SetOwnTopic(dds_entity_t topic) { own_topic_ = topic; }
  Callback* CallbackArg() { return callback_.get(); }

  // Cyclone 0.10 hands samples that come through shared memory to every reader of the topic, whatever its
  // partition. Kept in the reader's history they would push out the samples of its own instance (it keeps only
  // `depth`), so with shared memory the reader's topic takes only samples of writers matched with the reader.
  static bool FromMatchedWriter(const dds_sample_info_t* info, void* arg) {
    auto* callback = static_cast<Callback*>(arg);
    std::lock_guard<std::mutex> lock(callback->mutex);
    return callback->matched.count(info->publication_handle) != 0;
  }

  // One call per writer matched or unmatched. A matched writer is looked up at once: once it is unmatched the
  // middleware no longer describes it, while its last samples may still wait to be taken.
  static void OnSubscriptionMatched(dds_entity_t reader, const dds_subscription_matched_status_t status, void* arg) {
    auto* callback = static_cast<Callback*>(arg);
    const dds_instance_handle_t handle = status.last_publication_handle;
    MatchedWriter writer;
    // Without the lock: the middleware's look-up takes its own locks, under which the topic filter takes this one.
    const bool found =
        status.current_count_change > 0 && LookUpWriter(reader, handle, callback->present_since_ns, &writer);
    std::lock_guard<std::mutex> lock(callback->mutex);
    if (status.current_count_change > 0) {
      callback->matched.insert(handle);
      if (found) {
        auto [it, added] = callback->writers.insert_or_assign(handle, writer);
        if (added && writer.appeared) callback->appeared.push_back(writer.id);
      }
    } else if (status.current_count_change < 0) {
      callback->matched.erase(handle);
      if (callback->writers.count(handle) == 0) return;
      callback->unmatched.push_back(handle);
      while (callback->unmatched.size() > kKeptUnmatched) {
        const dds_instance_handle_t oldest = callback->unmatched.front();
        callback->unmatched.pop_front();
        if (callback->matched.count(oldest) == 0) callback->writers.erase(oldest);
      }
    }
  }

  // Takes the serialized samples themselves (dds_takecdr) and hands out the payload bytes in
  // place: no deserialization into an intermediate sample, no copy.
  std::size_t Take(std::size_t max_samples, const SampleConsumer& consume) override {
    if (max_samples == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    NoteAppearedLocked();
    constexpr std::size_t kBatch = 16;
    ddsi_serdata* samples[kBatch];
    dds_sample_info_t infos[kBatch];
    std::size_t delivered = 0;
    while (delivered < max_samples) {
      const std::size_t want = std::min(kBatch, max_samples - delivered);
      const dds_return_t n = dds_takecdr(reader_, samples, static_cast<uint32_t>(want), infos, DDS_ANY_STATE);
      if (n < 0) {
        if (n != DDS_RETCODE_BAD_PARAMETER && n != DDS_RETCODE_ALREADY_DELETED && !failure_logged_) {
          failure_logged_ = true;
          log_.LogError() << "DDS take on " << topic_ << " failed: " << dds_strretcode(n);
        }
        break;
      }
      for (dds_return_t i = 0; i < n; ++i) {
        if (infos[i].valid_data && Deliver(samples[i], infos[i], consume)) ++delivered;
        ddsi_serdata_unref(samples[i]);
      }
      if (static_cast<std::size_t>(n) < want) break;
    }
    return delivered;
  }

  MissedSamples Missed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteAppearedLocked();
    MissedSamples missed = gaps_.Missed();
    missed.foreign = foreign_;
    return missed;
  }

  // A writer whose participant's lease ended, or that was deleted, is no longer matched.
  std::size_t MatchedWriters() const override {
    dds_subscription_matched_status_t status{};
    if (dds_get_subscription_matched_status(reader_, &status) != DDS_RETCODE_OK) return 0;
    return status.current_count;
  }

  static void OnDataAvailable(dds_entity_t, void* arg) {
    auto* callback = static_cast<Callback*>(arg);
    if (callback->on_data) callback->on_data();
  }

 private:
  // Writers kept after they were unmatched (64 bytes each), for their samples still in the reader's history.
  static constexpr std::size_t kKeptUnmatched = 64;

  // What the payload of a sample says of its writer: the id and the sequence number it carries.
  struct Claimed {
    WriterId writer{};
    std::uint64_t sequence = 0;
  };

  // The writers that appeared since the last call go into the gaps, before any sample of theirs. Caller holds mutex_.
  void NoteAppearedLocked() const {
    std::vector<WriterId> appeared;
    {
      std::lock_guard<std::mutex> lock(callback_->mutex);
      appeared.swap(callback_->appeared);
    }
    for (const WriterId& writer : appeared) gaps_.Appeared(writer);
  }

  // The writer of a sample, by its publication handle: the listener's record, or the middleware's description of a
  // writer matched so recently that the listener has not run yet. False when neither knows it. Caller holds mutex_.
  bool WriterOfLocked(dds_instance_handle_t handle, MatchedWriter* writer) {
    {
      std::lock_guard<std::mutex> lock(callback_->mutex);
      auto it = callback_->writers.find(handle);
      if (it != callback_->writers.end()) {
        *writer = it->second;
        return true;
      }
    }
    if (!LookUpWriter(reader_, handle, callback_->present_since_ns, writer)) return false;
    {
      std::lock_guard<std::mutex> lock(callback_->mutex);
      auto [it, added] = callback_->writers.try_emplace(handle, *writer);
      *writer = it->second;
      if (!added) return true;  // the listener was first, and noted whether it appeared
    }
    if (writer->appeared) gaps_.Appeared(writer->id);
    return true;
  }

  // Passes the payload of one taken sample to consume and notes its writer's sequence number: the writer is the
  // middleware's (the sample's publication handle); a sample whose bytes name another is refused as foreign. Caller
  // holds mutex_.
  bool Deliver(ddsi_serdata* sample, const dds_sample_info_t& info, const SampleConsumer& consume) {
    const std::size_t size = ddsi_serdata_size(sample);
    Claimed claimed;
    if (sample->iox_chunk != nullptr) {
      // The serialized sample lies in shared memory, as the CDR body without the encapsulation header, in this
      // machine's byte order (writer id, sequence number, payload length, payload): read it in place.
      const CycloneIceoryxHeader* header = iceoryx_header_from_chunk(sample->iox_chunk);
      constexpr std::size_t kBodyPrefix = transport::kCdrPrefixSize - 4;
      if (header != nullptr && header->shm_data_state == kChunkContainsSerializedData &&
          header->data_size >= kBodyPrefix) {
        const auto* bytes = static_cast<const std::uint8_t*>(sample->iox_chunk);
        std::uint32_t length = 0;
        std::memcpy(claimed.writer.data(), bytes, claimed.writer.size());
        std::memcpy(&claimed.sequence, bytes + 16, sizeof(claimed.sequence));
        std::memcpy(&length, bytes + 24, sizeof(length));
        if (length <= header->data_size - kBodyPrefix) {
          if (!FromItsWriter(info, claimed)) return false;
          consume(bytes + kBodyPrefix, length);
          return true;
        }
      }
    }
    if (size < transport::kCdrPrefixSize) {
      // Arrived through shared memory: the bytes are in the iceoryx chunk, which only Cyclone's
      // own deserialization reads.
      // Deserialize into a reused sample (its buffer keeps its size).
      if (!ddsi_serdata_to_sample(sample, &shm_sample_, nullptr, nullptr)) return Malformed(size);
      std::memcpy(claimed.writer.data(), shm_sample_.writer, claimed.writer.size());
      claimed.sequence = shm_sample_.sequence_number;
      if (!FromItsWriter(info, claimed)) return false;
      consume(shm_sample_.payload._buffer, shm_sample_.payload._length);
      return true;
    }
    ddsrt_iovec_t ref{};
    ddsi_serdata* held = ddsi_serdata_to_ser_ref(sample, 0, size, &ref);
    transport::CdrSample parsed;
    const bool ok =
        held != nullptr && transport::ParseCdr(static_cast<const std::uint8_t*>(ref.iov_base), ref.iov_len, &parsed);
    bool delivered = false;
    if (ok) {
      claimed.writer = parsed.writer;
      claimed.sequence = parsed.sequence;
      if (FromItsWriter(info, claimed)) {
        consume(parsed.payload, parsed.size);
        delivered = true;
      }
    }
    if (held != nullptr) ddsi_serdata_to_ser_unref(held, &ref);
    return delivered || (!ok && Malformed(size));
  }

  // Notes the sample in its writer's gaps when the middleware's writer is an ara::com event writer and the one the
  // bytes name; otherwise counts it foreign. Caller holds mutex_.
  bool FromItsWriter(const dds_sample_info_t& info, const Claimed& claimed) {
    MatchedWriter writer;
    if (!WriterOfLocked(info.publication_handle, &writer)) return Foreign("its writer is not known to the middleware");
    if (!writer.event_writer) {
      return Foreign("its writer " + transport::ToString(writer.id) + " is not an ara::com event writer");
    }
    if (writer.id != claimed.writer) {
      return Foreign("it names writer " + transport::ToString(claimed.writer) + " but came from writer " +
                     transport::ToString(writer.id));
    }
    gaps_.Note(writer.id, claimed.sequence);
    return true;
  }

  // Always false (the sample is not delivered). Caller holds mutex_.
  bool Foreign(const std::string& why) {
    if (foreign_++ == 0) {
      log_.LogError() << "DDS sample on " << topic_ << " refused as foreign: " << why
                      << " (later ones are only counted)";
    }
    return false;
  }

  bool Malformed(std::size_t size) {
    if (!failure_logged_) {
      failure_logged_ = true;
      log_.LogError() << "DDS sample of " << size << " bytes on " << topic_ << " is not a byte sequence; dropped";
    }
    return false;
  }

  std::unique_ptr<Callback> callback_;
  const std::string topic_;
  ara::log::Logger& log_;
  dds_entity_t reader_ = 0;
  dds_entity_t own_topic_ = 0;
  mutable std::mutex mutex_;  // guards failure_logged_, shm_sample_, gaps_, foreign_; one take at a time
  bool failure_logged_ = false;
  ara_com_wire_Sample shm_sample_{};
  mutable transport::SequenceGaps gaps_;  // Missed notes the writers that appeared (it changes no count)
  std::uint64_t foreign_ = 0;             // samples refused as foreign
};

class DdsTransport;

class DdsOfferToken final : public OfferToken {
 public:
  DdsOfferToken(DdsTransport& transport, std::string service, std::string instance)
      : transport_(transport), service_(std::move(service)), instance_(std::move(instance)) {}
  ~DdsOfferToken() override;

 private:
  DdsTransport& transport_;
  const std::string service_;
  const std::string instance_;
};

class DdsOfferWatch final : public OfferWatch {
 public:
  DdsOfferWatch(DdsTransport& transport, std::uint64_t id) : transport_(transport), id_(id) {}
  ~DdsOfferWatch() override;

 private:
  DdsTransport& transport_;
  const std::uint64_t id_;
};

class DdsTransport final : public transport::Transport {
 public:
  explicit DdsTransport(ara::log::Logger& log) : log_(log) {
    std::string failure;
    participant_ = CreateParticipant(SettingsFromEnvironment(log_), log_, &failure);
    if (participant_ < 0) {
      SetMiddlewareUnavailableReason(failure);
      return;
    }
    if (!StartOffers(&failure)) {
      dds_delete(participant_);
      participant_ = -1;
      SetMiddlewareUnavailableReason(failure);
      return;
    }
    WatchWriterEnds();
    shared_memory_ = ProbeSharedMemory(participant_);
    if (shared_memory_) {
      {
        std::lock_guard<std::mutex> lock(asked_mutex_);
        asked_participant_ = participant_;
      }
      // The daemon answers a new writer's request for an iceoryx publisher only for a program it has not removed.
      WatchSharedMemoryDaemon(log_, [] {
        std::lock_guard<std::mutex> lock(asked_mutex_);
        if (asked_participant_ > 0) static_cast<void>(ProbeSharedMemory(asked_participant_));
      });
    }
    discovery_thread_ = std::thread([this] { DiscoveryLoop(); });
    // At exit the participant goes away before the static objects of Cyclone's shared-memory
    // runtime do (its threads would otherwise wait on memory that is already unmapped), and the
    // peers learn at once that this process's offers are gone.
    live_instance_.store(this);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&DdsTransport::ShutdownAtExit); });
  }

  ~DdsTransport() override {
    DdsTransport* self = this;
    live_instance_.compare_exchange_strong(self, nullptr);
    Shutdown();
  }

  static void ShutdownAtExit() {
    if (DdsTransport* transport = live_instance_.exchange(nullptr)) transport->Shutdown();
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(discovery_mutex_);
      stop_ = true;
    }
    discovery_cv_.notify_all();
    if (discovery_thread_.joinable()) discovery_thread_.join();
    {
      // Waits for a question to the shared-memory daemon in flight (its watch ends the process if it never returns).
      std::lock_guard<std::mutex> lock(asked_mutex_);
      if (asked_participant_ == participant_) asked_participant_ = 0;
    }
    if (participant_ > 0) dds_delete(participant_);
    participant_ = -1;
  }

  Created<EventWriter> CreateWriter(const EventEndpoint& endpoint) override {
    if (participant_ < 0) return {nullptr, TransportErrc::kUnavailable};
    const std::string name = EventTopicName(endpoint.service_id, endpoint.event_id);
    const dds_entity_t topic = WriterTopic(name);
    const dds_entity_t publisher = PartitionEntity(endpoint.instance_id, true);
    if (topic < 0 || publisher < 0) return {nullptr, TransportErrc::kRefused};
    Qos qos = EventQos(endpoint.depth);
    // Marks the writer as an ara::com event writer, with its creation time (readers that were there before count
    // its samples from its first).
    const std::string created = WriterCreatedText(NowNs());
    dds_qset_userdata(qos.get(), created.data(), created.size());
    const dds_entity_t writer = dds_create_writer(publisher, topic, qos.get(), nullptr);
    if (writer < 0) {
      log_.LogError() << "DDS writer on " << name << " partition " << endpoint.instance_id
                      << " not created: " << dds_strretcode(writer);
      return {nullptr, TransportErrc::kRefused};
    }
    auto announce = [this](const WriterId& id, std::uint64_t last) { AnnounceEnd(id, last); };
    auto repeat = [this] { RepeatAnnouncement(); };
    return {std::make_unique<DdsEventWriter>(writer, serialized_type_, name, announce, repeat, log_),
            TransportErrc::kOk};
  }

  Created<EventReader> CreateReader(const EventEndpoint& endpoint, DataAvailable on_data) override {
    if (participant_ < 0) return {nullptr, TransportErrc::kUnavailable};
    const std::string name = EventTopicName(endpoint.service_id, endpoint.event_id);
    auto callback = std::make_unique<DdsEventReader::Callback>();
    callback->on_data = std::move(on_data);
    callback->present_since_ns = endpoint.present_since_ns > 0 ? endpoint.present_since_ns : NowNs();
    auto reader = std::make_unique<DdsEventReader>(std::move(callback), name, ends_, log_);
    dds_entity_t topic = 0;
    if (shared_memory_) {
      topic = FilteredTopic(name, reader->CallbackArg());
      reader->SetOwnTopic(topic);
    } else {
      topic = Topic(name);
    }
    const dds_entity_t subscriber = PartitionEntity(endpoint.instance_id, false);
    if (topic < 0 || subscriber < 0) return {nullptr, TransportErrc::kRefused};
    Qos qos = EventQos(endpoint.depth);
    dds_listener_t* listener = dds_create_listener(reader->CallbackArg());
    dds_lset_data_available(listener, &DdsEventReader::OnDataAvailable);
    dds_lset_subscription_matched(listener, &DdsEventReader::OnSubscriptionMatched);
    const dds_entity_t entity = dds_create_reader(subscriber, topic, qos.get(), listener);
    dds_delete_listener(listener);
    if (entity < 0) {
      log_.LogError() << "DDS reader on " << name << " partition " << endpoint.instance_id
                      << " not created: " << dds_strretcode(entity);
      return {nullptr, TransportErrc::kRefused};
    }
    reader->SetReader(entity);
    return {std::move(reader), TransportErrc::kOk};
  }

  Created<OfferToken> Offer(const std::string& service_id, const std::string& instance_id) override {
    if (participant_ < 0) return {nullptr, TransportErrc::kUnavailable};
    std::lock_guard<std::mutex> lock(offer_mutex_);
    int& count = offer_counts_[{service_id, instance_id}];
    if (count == 0) {
      const dds_return_t rc = WriteOffer(service_id, instance_id, false);
      if (rc < 0) {
        offer_counts_.erase({service_id, instance_id});
        log_.LogError() << "offer of " << service_id << " instance " << instance_id
                        << " not announced: " << dds_strretcode(rc);
        return {nullptr, FromRetcode(rc)};
      }
    }
    ++count;
    return {std::make_unique<DdsOfferToken>(*this, service_id, instance_id), TransportErrc::kOk};
  }

  Created<OfferWatch> WatchOffers(const std::string& service_id, OfferListener listener) override {
    if (participant_ < 0) return {nullptr, TransportErrc::kUnavailable};
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(discovery_mutex_);
      id = next_watch_id_++;
      OfferListWatch& watch = watches_[id];
      watch.service_id = service_id;
      watch.listener = std::make_shared<OfferListener>(std::move(listener));
      watch.initial_pending = true;
      wake_ = true;
    }
    discovery_cv_.notify_all();
    return {std::make_unique<DdsOfferWatch>(*this, id), TransportErrc::kOk};
  }

  std::vector<std::string> OfferedInstances(const std::string& service_id) override {
    std::lock_guard<std::mutex> lock(discovery_mutex_);
    return InstancesLocked(service_id);
  }

  void Withdraw(const std::string& service_id, const std::string& instance_id) {
    std::lock_guard<std::mutex> lock(offer_mutex_);
    auto it = offer_counts_.find({service_id, instance_id});
    if (it == offer_counts_.end() || --it->second > 0) return;
    offer_counts_.erase(it);
    const dds_return_t rc = WriteOffer(service_id, instance_id, true);
    // After the participant went away at exit there is nobody to tell.
    if (rc < 0 && rc != DDS_RETCODE_BAD_PARAMETER && rc != DDS_RETCODE_ALREADY_DELETED) {
      log_.LogError() << "withdrawal of " << service_id << " instance " << instance_id
                      << " not announced: " << dds_strretcode(rc);
    }
  }

  void StopWatch(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(discovery_mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    if (std::this_thread::get_id() != discovery_thread_.get_id()) {
      discovery_cv_.wait(lock, [&] { return !watches_[id].running; });
    }
    watches_.erase(id);
  }

 private:
  // False when the offers' entities cannot be created: the fatal line's text is then in *failure.
  bool StartOffers(std::string* failure) {
    offers_topic_ = dds_create_topic(participant_, &ara_com_wire_ServiceOffer_desc, kOffersTopic, nullptr, nullptr);
    if (offers_topic_ < 0) {
      *failure = std::string("DDS topic ") + kOffersTopic + " not created: " + dds_strretcode(offers_topic_);
      log_.LogFatal() << *failure;
      return false;
    }
    Qos qos = OfferQos();
    offers_writer_ = dds_create_writer(participant_, offers_topic_, qos.get(), nullptr);
    dds_listener_t* listener = dds_create_listener(this);
    dds_lset_data_available(listener, [](dds_entity_t, void* arg) {
      auto* self = static_cast<DdsTransport*>(arg);
      {
        std::lock_guard<std::mutex> lock(self->discovery_mutex_);
        self->wake_ = true;
        self->offers_pending_ = true;
      }
      self->discovery_cv_.notify_all();
    });
    // KEEP_ALL (OfferQos) also keeps the reader off shared memory, where Cyclone 0.10 misreads the key of an
    // unregistration that arrives through iceoryx. The reader takes everything at once, so nothing accumulates.
    Qos reader_qos = OfferQos();
    offers_reader_ = dds_create_reader(participant_, offers_topic_, reader_qos.get(), listener);
    dds_delete_listener(listener);
    if (offers_writer_ < 0 || offers_reader_ < 0) {
      *failure = std::string("DDS entities of ") + kOffersTopic +
                 " not created: " + dds_strretcode(offers_writer_ < 0 ? offers_writer_ : offers_reader_);
      log_.LogFatal() << *failure;
      return false;
    }
    return true;
  }

  // Reads the discovered participants (the built-in participant topic) for the ends of writers they announce.
  // Without the reader no tail is counted (logged).
  void WatchWriterEnds() {
    dds_listener_t* listener = dds_create_listener(ends_.get());
    dds_lset_data_available(listener, [](dds_entity_t reader, void* arg) {
      auto* ends = static_cast<AnnouncedEnds*>(arg);
      constexpr std::size_t kBatch = 16;
      void* samples[kBatch] = {};
      dds_sample_info_t infos[kBatch];
      for (;;) {
        const dds_return_t n = dds_take(reader, samples, infos, kBatch, kBatch);  // loaned samples
        if (n <= 0) return;
        for (dds_return_t i = 0; i < n; ++i) {
          if (infos[i].valid_data) {
            NoteAnnouncedEnds(*static_cast<const dds_builtintopic_participant_t*>(samples[i]), *ends);
          }
        }
        dds_return_loan(reader, samples, n);
        if (static_cast<std::size_t>(n) < kBatch) return;
      }
    });
    const dds_entity_t reader = dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, listener);
    dds_delete_listener(listener);
    if (reader < 0) {
      log_.LogWarn() << "DDS reader of the discovered participants not created (the samples a withdrawn provider "
                        "announced but a consumer never got are not counted): "
                     << dds_strretcode(reader);
    }
  }

  // Puts a withdrawn writer's end into the participant's announcement (its newest kAnnouncedWriters).
  void AnnounceEnd(const WriterId& writer, std::uint64_t last) {
    std::lock_guard<std::mutex> lock(announce_mutex_);
    announced_.emplace_back(writer, last);
    if (announced_.size() > kAnnouncedWriters) announced_.erase(announced_.begin());
    const dds_return_t rc = PublishAnnouncementLocked();
    if (rc < 0) {
      log_.LogWarn() << "last sample " << last << " of writer " << transport::ToString(writer)
                     << " not announced (a reader that lacks the tail does not count it): " << dds_strretcode(rc);
    }
  }

  // Sends the announcement again: its repetition count changes it, or the middleware would not send it.
  void RepeatAnnouncement() {
    std::lock_guard<std::mutex> lock(announce_mutex_);
    if (announced_.empty()) return;
    ++repetition_;
    static_cast<void>(PublishAnnouncementLocked());  // a failed repetition leaves the one sent before
  }

  // Caller holds announce_mutex_.
  dds_return_t PublishAnnouncementLocked() {
    const std::string text = AnnouncementText(announced_, repetition_);
    Qos qos(dds_create_qos());
    dds_qset_userdata(qos.get(), text.data(), text.size());
    return dds_set_qos(participant_, qos.get());
  }

  // Whether event writers get an iceoryx publisher (shared memory configured and iox-roudi reached): a writer
  // with the events' keep-last QoS on a topic of its own, made and deleted at once.
  static bool ProbeSharedMemory(dds_entity_t participant) {
    const dds_entity_t topic =
        dds_create_topic(participant, &ara_com_wire_Sample_desc, "zorera_ap_SharedMemoryProbe", nullptr, nullptr);
    if (topic < 0) return false;
    Qos qos = EventQos(1);
    const dds_entity_t writer = dds_create_writer(participant, topic, qos.get(), nullptr);
    const bool available = writer > 0 && dds_is_shared_memory_available(writer);
    if (writer > 0) dds_delete(writer);
    dds_delete(topic);
    return available;
  }

  dds_return_t WriteOffer(const std::string& service_id, const std::string& instance_id, bool withdraw) {
    ara_com_wire_ServiceOffer offer{};
    offer.service = const_cast<char*>(service_id.c_str());
    offer.instance = const_cast<char*>(instance_id.c_str());
    return withdraw ? dds_unregister_instance(offers_writer_, &offer) : dds_write(offers_writer_, &offer);
  }

  dds_entity_t Topic(const std::string& name) {
    std::lock_guard<std::mutex> lock(entity_mutex_);
    auto it = topics_.find(name);
    if (it != topics_.end()) return it->second;
    const dds_entity_t topic =
        dds_create_topic(participant_, &ara_com_wire_Sample_desc, name.c_str(), nullptr, nullptr);
    if (topic < 0) {
      log_.LogError() << "DDS topic " << name << " not created: " << dds_strretcode(topic);
      return topic;
    }
    topics_[name] = topic;
    return topic;
  }

  // A topic entity of its own for one reader, filtered to the writers that reader is matched with (see
  // DdsEventReader::FromMatchedWriter). The filter is set before the reader exists, as Cyclone requires.
  dds_entity_t FilteredTopic(const std::string& name, DdsEventReader::Callback* matched) {
    const dds_entity_t topic =
        dds_create_topic(participant_, &ara_com_wire_Sample_desc, name.c_str(), nullptr, nullptr);
    if (topic < 0) {
      log_.LogError() << "DDS topic " << name << " not created: " << dds_strretcode(topic);
      return topic;
    }
    dds_topic_filter filter{};
    filter.mode = DDS_TOPIC_FILTER_SAMPLEINFO_ARG;
    filter.f.sampleinfo_arg = &DdsEventReader::FromMatchedWriter;
    filter.arg = matched;
    const dds_return_t rc = dds_set_topic_filter_extended(topic, &filter);
    if (rc < 0) {
      log_.LogError() << "DDS topic " << name << " filter not set: " << dds_strretcode(rc);
      dds_delete(topic);
      return rc;
    }
    return topic;
  }

  // The topic of an event's writers: of the serialized-sample type, which carries the bytes the writer serialized
  // without copying them. Readers of the topic use the IDL type (Topic); both types have the IDL type's name.
  dds_entity_t WriterTopic(const std::string& name) {
    std::lock_guard<std::mutex> lock(entity_mutex_);
    auto it = writer_topics_.find(name);
    if (it != writer_topics_.end()) return it->second;
    // The topic takes the reference given to it (also on failure).
    ddsi_sertype* type = ddsi_sertype_ref(serialized_type_);
    const dds_entity_t topic = dds_create_topic_sertype(participant_, name.c_str(), &type, nullptr, nullptr, nullptr);
    if (topic < 0) {
      log_.LogError() << "DDS topic " << name << " for writers not created: " << dds_strretcode(topic);
      return topic;
    }
    writer_topics_[name] = topic;
    return topic;
  }

  // The publisher (or subscriber) of one partition, shared by all endpoints of that instance id.
  dds_entity_t PartitionEntity(const std::string& partition, bool publisher) {
    std::lock_guard<std::mutex> lock(entity_mutex_);
    auto& cache = publisher ? publishers_ : subscribers_;
    auto it = cache.find(partition);
    if (it != cache.end()) return it->second;
    Qos qos(dds_create_qos());
    const char* names[] = {partition.c_str()};
    dds_qset_partition(qos.get(), 1, names);
    const dds_entity_t entity = publisher ? dds_create_publisher(participant_, qos.get(), nullptr)
                                          : dds_create_subscriber(participant_, qos.get(), nullptr);
    if (entity < 0) {
      log_.LogError() << "DDS " << (publisher ? "publisher" : "subscriber") << " of partition " << partition
                      << " not created: " << dds_strretcode(entity);
      return entity;
    }
    cache[partition] = entity;
    return entity;
  }

  std::vector<std::string> InstancesLocked(const std::string& service_id) const {
    std::vector<std::string> instances;
    for (auto it = alive_.lower_bound({service_id, std::string()}); it != alive_.end() && it->first == service_id;
         ++it) {
      instances.push_back(it->second);
    }
    return instances;  // sorted: the set is ordered
  }

  // Applies the offers that arrived. Called on the discovery thread without discovery_mutex_.
  void DrainOffers(std::set<std::pair<std::string, std::string>>& alive) {
    constexpr std::size_t kBatch = 32;
    void* samples[kBatch] = {};
    dds_sample_info_t infos[kBatch];
    while (true) {
      const dds_return_t n = dds_take(offers_reader_, samples, infos, kBatch, kBatch);  // loaned samples
      if (n <= 0) {
        if (n < 0) log_.LogError() << "DDS take on " << kOffersTopic << " failed: " << dds_strretcode(n);
        return;
      }
      for (dds_return_t i = 0; i < n; ++i) {
        auto* offer = static_cast<ara_com_wire_ServiceOffer*>(samples[i]);
        std::pair<std::string, std::string> key;
        if (infos[i].valid_data) {
          key = {offer->service, offer->instance};
          handles_[infos[i].instance_handle] = key;
        } else {
          auto known = handles_.find(infos[i].instance_handle);
          if (known == handles_.end()) continue;
          key = known->second;
        }
        if (infos[i].instance_state == DDS_ALIVE_INSTANCE_STATE) {
          alive.insert(key);
        } else {
          alive.erase(key);
        }
      }
      dds_return_loan(offers_reader_, samples, n);
      if (static_cast<std::size_t>(n) < kBatch) return;
    }
  }

  void DiscoveryLoop() {
    std::unique_lock<std::mutex> lock(discovery_mutex_);
    while (true) {
      discovery_cv_.wait(lock, [this] { return stop_ || wake_; });
      if (stop_) return;
      wake_ = false;
      if (offers_pending_) {
        offers_pending_ = false;
        auto alive = alive_;
        lock.unlock();
        DrainOffers(alive);
        lock.lock();
        alive_ = std::move(alive);
      }
      ReportOfferLists(
          lock, watches_, [this](const std::string& service_id) { return InstancesLocked(service_id); }, discovery_cv_);
    }
  }

  static inline std::atomic<DdsTransport*> live_instance_{nullptr};
  // The participant that the shared-memory daemon's watch asks the daemon through; 0 once it is deleted.
  static inline std::mutex asked_mutex_;
  static inline dds_entity_t asked_participant_ = 0;

  ara::log::Logger& log_;
  // Outlives the participant (the listener of its reader of the discovered participants) and every event reader.
  const std::shared_ptr<AnnouncedEnds> ends_ = std::make_shared<AnnouncedEnds>();
  std::atomic<dds_entity_t> participant_{-1};  // -1 after Shutdown
  std::mutex announce_mutex_;                  // guards announced_, repetition_ and the participant's USER_DATA
  std::vector<WriterEnd> announced_;           // the newest withdrawn writers' ends, oldest first
  std::uint64_t repetition_ = 0;               // of the announcement, in its text
  dds_entity_t offers_topic_ = -1;
  dds_entity_t offers_writer_ = -1;
  dds_entity_t offers_reader_ = -1;
  bool shared_memory_ = false;  // set before other threads start

  std::mutex entity_mutex_;  // guards topics_, writer_topics_, publishers_, subscribers_
  std::map<std::string, dds_entity_t> topics_;
  std::map<std::string, dds_entity_t> writer_topics_;
  ddsi_sertype* const serialized_type_ = NewSerializedSampleType();
  std::map<std::string, dds_entity_t> publishers_;
  std::map<std::string, dds_entity_t> subscribers_;

  std::mutex offer_mutex_;  // guards offer_counts_ and the writes on offers_writer_
  std::map<std::pair<std::string, std::string>, int> offer_counts_;

  std::mutex discovery_mutex_;  // guards alive_, watches_, next_watch_id_, wake_, offers_pending_, stop_
  std::condition_variable discovery_cv_;
  std::set<std::pair<std::string, std::string>> alive_;  // (service id, instance id)
  OfferListWatches watches_;
  std::uint64_t next_watch_id_ = 1;
  bool wake_ = false;
  bool offers_pending_ = false;
  bool stop_ = false;
  std::map<dds_instance_handle_t, std::pair<std::string, std::string>> handles_;  // discovery thread only
  std::thread discovery_thread_;
};

DdsOfferToken::~DdsOfferToken() { transport_.Withdraw(service_, instance_); }
DdsOfferWatch::~DdsOfferWatch() { transport_.StopWatch(id_); }

}  // namespace

std::string EventTopicName(const std::string& service_id, std::uint32_t event_id) {
  std::string name;
  name.reserve(service_id.size() + 12);
  for (char c : service_id) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (keep) {
      name.push_back(c);
    } else if (!name.empty() && name.back() != '_') {
      name.push_back('_');
    }
  }
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name + "_e" + std::to_string(event_id);
}

std::unique_ptr<transport::Transport> CreateDdsTransport(ara::log::Logger& log) {
  return std::make_unique<DdsTransport>(log);
}

}  // namespace ara::com::internal::dds
