/*
 * Carries events and service offers between the writers, readers and watches of one process,
 * without a network. They all hold the same Shared state, in which readers, writers and offers are
 * counted or registered by key. A write copies its bytes into the queue of each matching reader on
 * the writer's thread, and the reader's owner takes them out later. Offer changes only set a flag;
 * a notifier thread then compares the lists and calls the listeners. Where both locks are needed,
 * the shared mutex is taken before a reader's own.
 */
#include "ara/com/transport/in_process_transport.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "ara/com/transport/sequence_gaps.h"
#include "offer_list_watches.h"

namespace ara::com::transport {
namespace {

using Key = std::tuple<std::string, std::string, std::uint32_t>;  // service id, instance id, event id

Key KeyOf(const EventEndpoint& endpoint) { return {endpoint.service_id, endpoint.instance_id, endpoint.event_id}; }

}  // namespace

class InProcessReader;

// Held by shared_ptr in the transport, its notifier thread and everything the transport creates,
// so a reader or writer destroyed after the transport still finds the mutex and maps it needs.
struct InProcessTransport::Shared {
  std::mutex mutex;  // guards readers, writers, offers, watches, next_watch_id, wake, stop, dropped
  std::condition_variable cv;
  std::multimap<Key, InProcessReader*> readers;
  std::map<Key, int> writers;  // writers alive, by event
  std::map<std::pair<std::string, std::string>, int> offers;  // (service id, instance id) -> providers
  OfferListWatches watches;
  std::uint64_t next_watch_id = 1;
  bool wake = false;
  bool stop = false;
  std::uint64_t dropped = 0;
  std::thread::id notifier_id;

  // The map is ordered by service and then instance, so the ids come out sorted, and two lists of
  // the same instances compare equal whatever the order of the offers. Caller holds mutex.
  std::vector<std::string> InstancesLocked(const std::string& service_id) const {
    std::vector<std::string> ids;
    for (const auto& [key, count] : offers) {
      if (key.first == service_id && count > 0) ids.push_back(key.second);
    }
    return ids;
  }

  void WakeLocked() {
    wake = true;
    // The notifier and watches being removed wait on the same cv, so notify_one could wake the
    // wrong one.
    cv.notify_all();
  }

  // The thread that reports offer lists.
  void Notify() {
    std::unique_lock<std::mutex> lock(mutex);
    notifier_id = std::this_thread::get_id();
    while (true) {
      cv.wait(lock, [this] { return stop || wake; });
      if (stop) return;
      // Cleared before the lists are reported: a change made while a listener runs unlocked sets
      // it again and causes another pass.
      wake = false;
      ReportOfferLists(
          lock, watches, [this](const std::string& service_id) { return InstancesLocked(service_id); }, cv);
    }
  }
};

class InProcessReader final : public EventReader {
 public:
  // The depth is at least 1, as with 0 PushLocked would pop from an empty queue. The reader gets
  // no samples until CreateReader registers it.
  InProcessReader(std::shared_ptr<InProcessTransport::Shared> shared, Key key, std::size_t depth, DataAvailable on_data)
      : shared_(std::move(shared)), key_(std::move(key)), depth_(std::max<std::size_t>(depth, 1)),
        on_data_(std::move(on_data)) {}
  ~InProcessReader() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Several readers may share a key, so the entry is found by its address. Holding the shared
    // mutex also waits out a Write that is using this reader.
    auto range = shared_->readers.equal_range(key_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == this) {
        shared_->readers.erase(it);
        break;
      }
    }
  }

  // Called by a writer with the shared mutex held.
  void PushLocked(const WriterId& writer, std::uint64_t sequence, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With depth 2 and samples 1 and 2 queued, sample 3 pushes out 1 and leaves 2 and 3. The
    // shared counter needs no lock here, as the caller holds the shared mutex.
    if (queue_.size() == depth_) {
      queue_.pop_front();  // KEEP_LAST: the oldest goes (counted missed by the gap it leaves)
      ++shared_->dropped;
    }
    queue_.push_back({writer, sequence, std::vector<std::uint8_t>(data, data + size)});
  }

  // Runs on the writer's thread with the shared mutex held, so the callback must not call back
  // into the transport or destroy a reader: either would lock that mutex again.
  void Signal() {
    if (on_data_) on_data_();
  }

  // Moves up to max_samples out of the queue, oldest first, and consumes them after releasing
  // mutex_, so a slow consumer does not hold up writers.
  std::size_t Take(std::size_t max_samples, const SampleConsumer& consume) override {
    std::deque<std::vector<std::uint8_t>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!queue_.empty() && taken.size() < max_samples) {
        Queued& sample = queue_.front();
        // Sequences are noted when taken, not when queued, so a sample pushed out of the queue is
        // never noted and leaves its gap.
        gaps_.Note(sample.writer, sample.sequence);
        taken.push_back(std::move(sample.bytes));
        queue_.pop_front();
      }
    }
    for (const auto& sample : taken) consume(sample.data(), sample.size());
    return taken.size();
  }

  MissedSamples Missed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return gaps_.Missed();
  }

  std::size_t MatchedWriters() const override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const auto it = shared_->writers.find(key_);
    return it == shared_->writers.end() ? 0 : static_cast<std::size_t>(it->second);
  }

 private:
  std::shared_ptr<InProcessTransport::Shared> shared_;
  const Key key_;
  const std::size_t depth_;
  const DataAvailable on_data_;
  struct Queued {
    WriterId writer;
    std::uint64_t sequence;
    std::vector<std::uint8_t> bytes;
  };
  mutable std::mutex mutex_;  // guards queue_, gaps_
  std::deque<Queued> queue_;
  SequenceGaps gaps_;
};

namespace {

// An id of its own for every writer of the process: a counter in the last bytes.
WriterId NewWriterId() {
  static std::atomic<std::uint64_t> next{1};
  const std::uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
  WriterId id{};
  // Most significant byte first in bytes 8 to 15: n = 258 gives id[14] = 1 and id[15] = 2.
  for (std::size_t i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

class InProcessWriter final : public EventWriter {
 public:
  // Locks the shared mutex itself, so a writer must not be created by a caller that holds it.
  InProcessWriter(std::shared_ptr<InProcessTransport::Shared> shared, Key key)
      : shared_(std::move(shared)), key_(std::move(key)), id_(NewWriterId()) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->writers[key_];
  }
  ~InProcessWriter() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // The entry goes with the last writer of the event, so the map does not grow with events no
    // longer written.
    if (--shared_->writers[key_] == 0) shared_->writers.erase(key_);
  }

  // Succeeds without readers too; the sequence number still advances.
  TransportErrc Write(const std::uint8_t* data, std::size_t size) override {
    std::vector<InProcessReader*> targets;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      const std::uint64_t sequence = ++written_;  // under the shared mutex: numbered in the order written
      auto range = shared_->readers.equal_range(key_);
      for (auto it = range.first; it != range.second; ++it) {
        it->second->PushLocked(id_, sequence, data, size);
        targets.push_back(it->second);
      }
      // Signalled under the lock: a reader cannot go away in between, and a callback only notifies.
      for (InProcessReader* reader : targets) reader->Signal();
    }
    return TransportErrc::kOk;
  }

  std::size_t MatchedReaders() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->readers.count(key_);
  }

  // Delivery is done when Write returns: nothing is ever left to acknowledge.
  TransportErrc WaitForAcknowledgments(int) override { return TransportErrc::kOk; }
  std::size_t UnacknowledgedSamples() override { return 0; }

 private:
  std::shared_ptr<InProcessTransport::Shared> shared_;
  const Key key_;
  const WriterId id_;
  std::uint64_t written_ = 0;  // guarded by shared_->mutex
};

class InProcessOffer final : public OfferToken {
 public:
  // Only keeps the key: Offer has already counted the provider and still holds the mutex, which
  // must not be locked here.
  InProcessOffer(std::shared_ptr<InProcessTransport::Shared> shared, std::pair<std::string, std::string> key)
      : shared_(std::move(shared)), key_(std::move(key)) {}
  ~InProcessOffer() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto it = shared_->offers.find(key_);
    // Providers are counted: with two offers of one instance, ending the first leaves 1 and the
    // instance stays listed.
    if (it != shared_->offers.end() && --it->second == 0) shared_->offers.erase(it);
    shared_->WakeLocked();
  }

 private:
  std::shared_ptr<InProcessTransport::Shared> shared_;
  const std::pair<std::string, std::string> key_;
};

class InProcessWatch final : public OfferWatch {
 public:
  InProcessWatch(std::shared_ptr<InProcessTransport::Shared> shared, std::uint64_t id)
      : shared_(std::move(shared)), id_(id) {}
  // Once this returns on another thread, the listener is not running and will not be called again,
  // so what it uses may then be destroyed.
  ~InProcessWatch() override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (shared_->watches.count(id_) == 0) return;
    // On the notifier thread the watch is being removed from inside a listener, and waiting for
    // that call to end would never finish.
    if (std::this_thread::get_id() != shared_->notifier_id) {
      shared_->cv.wait(lock, [&] { return !shared_->watches[id_].running; });
    }
    shared_->watches.erase(id_);
  }

 private:
  std::shared_ptr<InProcessTransport::Shared> shared_;
  const std::uint64_t id_;
};

}  // namespace

InProcessTransport::InProcessTransport() : shared_(std::make_shared<Shared>()) {
  notifier_ = std::thread([shared = shared_] { shared->Notify(); });
}

// Joins the notifier, so it must not run on that thread, that is, from an offer listener. Offer
// changes not yet reported are dropped, since stop is checked before wake.
InProcessTransport::~InProcessTransport() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

Created<EventWriter> InProcessTransport::CreateWriter(const EventEndpoint& endpoint) {
  return {std::make_unique<InProcessWriter>(shared_, KeyOf(endpoint)), TransportErrc::kOk};
}

Created<EventReader> InProcessTransport::CreateReader(const EventEndpoint& endpoint, DataAvailable on_data) {
  auto reader = std::make_unique<InProcessReader>(shared_, KeyOf(endpoint), endpoint.depth, std::move(on_data));
  // Locked after the reader is built, so that if emplace throws the lock is released before the
  // reader's destructor takes the same mutex.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->readers.emplace(KeyOf(endpoint), reader.get());
  return {std::move(reader), TransportErrc::kOk};
}

Created<OfferToken> InProcessTransport::Offer(const std::string& service_id, const std::string& instance_id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  ++shared_->offers[{service_id, instance_id}];
  shared_->WakeLocked();
  return {std::make_unique<InProcessOffer>(shared_, std::make_pair(service_id, instance_id)), TransportErrc::kOk};
}

// The listener is not called from here: the notifier reports the first list, unless it is empty,
// and later changes.
Created<OfferWatch> InProcessTransport::WatchOffers(const std::string& service_id, OfferListener listener) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  const std::uint64_t id = shared_->next_watch_id++;
  auto& watch = shared_->watches[id];
  watch.service_id = service_id;
  watch.listener = std::make_shared<OfferListener>(std::move(listener));
  shared_->WakeLocked();
  return {std::make_unique<InProcessWatch>(shared_, id), TransportErrc::kOk};
}

std::vector<std::string> InProcessTransport::OfferedInstances(const std::string& service_id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->InstancesLocked(service_id);
}

// Counts samples pushed out of full queues, over all readers including those since destroyed;
// samples left in a destroyed reader's queue are not counted.
std::uint64_t InProcessTransport::DroppedSamples() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->dropped;
}

}  // namespace ara::com::transport
