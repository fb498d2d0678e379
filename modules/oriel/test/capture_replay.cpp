/*
 * Turns a list of modelled records into a pcap, runs it through the receiving pipeline and holds
 * the outcome against the model. CheckReplay drives it: the model first, then WriteCapture,
 * Replay, and ScansOf for the points the model's scans should give. Replay and ScansOf each build
 * their own PublishingSide, so the expected scans share no queue or counter with the replayed
 * ones. Replay feeds the queue from the conversion while a second thread empties it; ScansOf does
 * both on the calling thread.
 */
#include "capture_replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "fake_point_cloud_port.h"
#include "oriel/packet_conversion.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_logger.h"
#include "zelv_lidar_sim/capture_writer.h"
#include "zelvar/zelv_lidar_api.h"
#include "zelvar/zelv_packet_utils.h"

namespace capture_replay {
namespace {

// A publisher over a fake port, published from a thread of its own.
struct PublishingSide {
  // The raw pointer is taken before ownership of the port moves into the publisher, so it is valid
  // only as long as the publisher lives.
  explicit PublishingSide(bool drop_oldest) {
    auto owned = std::make_unique<oriel_test::FakePointCloudPort>();
    port = owned.get();
    publisher = std::make_unique<oriel::PointCloudPublisher>(&oriel::ServerLogger(), std::move(owned));
    port->Data().SetPolicy(drop_oldest ? oriel::QueueFullPolicy::kDropOldest : oriel::QueueFullPolicy::kBlockProducer);
    EXPECT_TRUE(publisher->Start());
  }
  std::vector<std::vector<LidarPoint>> Scans() const {
    std::vector<std::vector<LidarPoint>> scans;
    for (const auto& sample : port->Sent()) scans.push_back(sample.points);
    return scans;
  }
  oriel_test::FakePointCloudPort* port = nullptr;
  std::unique_ptr<oriel::PointCloudPublisher> publisher;
};

// The publishing loop of a publisher that falls behind: every fifth packet it copies, it waits until the full
// queue dropped packets again (often the rest of the scan it is copying), until the input has ended.
void PublishLagging(oriel::PointCloudPublisher* publisher, const std::atomic<bool>* input_ended) {
  oriel::DataWrapper& data = publisher->Port().Data();
  std::uint64_t copied = 0;
  for (;;) {
    if (!data.HasData()) {
      // The flag is looked at only when the queue was found empty, so packets still queued when
      // the input ends go on being copied. The short wait below brings the loop back to the flag
      // even if no packet comes.
      if (input_ended->load()) return;
      data.WaitForData(std::chrono::milliseconds(1));
      continue;
    }
    publisher->ProcessPacket();
    publisher->PublishIfComplete();
    if (++copied % 5 != 0) continue;
    const std::uint64_t dropped = data.Statistics().dropped_packets;
    // After packets 5, 10, 15 and so on, the loop stalls until the drop count differs from the one
    // just read. Once the input has ended nothing more may be dropped, so without the flag this
    // could wait forever.
    while (!input_ended->load() && data.Statistics().dropped_packets == dropped) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // until the next drop
    }
  }
}

}  // namespace

bool WriteCapture(const std::string& path, const std::vector<capture_model::Record>& records) {
  zelv_sim::PcapCaptureWriter writer;
  std::string error;
  if (!writer.open(path, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  for (const capture_model::Record& record : records) writer.write_frame(record.frame, record.captured);
  if (!writer.close(&error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

Replayed Replay(const std::string& path, bool overload) {
  Replayed replayed;
  // Declared before the processor and the conversion, which point into it, and so destroyed after
  // them.
  PublishingSide side(overload);
  std::atomic<bool> input_ended{false};
  oriel::CallbackProcessor processor(side.publisher.get());
  oriel::PacketConversion conversion(
      side.port->Data(), [&side](oriel::ConvertedPacket packet) { side.publisher->AddPacket(std::move(packet)); });
  processor.SetConversion(&conversion);
  zelvar::ZelvInputParam param;
  param.source = zelvar::kZelvSourcePcap;
  EXPECT_TRUE(param.set_lidar_ip(kLidar) && param.set_file_name(path));
  param.play_rate = 0;
  param.play_round = 0;
  param.data_port = param.message_port = param.status_port = kPort;
  const std::int32_t handle = zelvar::zelv_lidar_open_pcap("pcap", &param);
  EXPECT_GT(handle, 0);
  // No thread runs yet, so returning is enough; ended is still false, which CheckReplay reports.
  if (handle <= 0) return replayed;
  // Set before the start, so that no packet can arrive without a receiver. The processor is handed
  // over as a plain pointer and must outlive the handle.
  EXPECT_EQ(zelvar::zelv_lidar_set_callbacks(handle, &oriel::message_callback, &oriel::data_callback,
                                             &oriel::status_callback, nullptr, &processor),
            0);
  EXPECT_EQ(zelvar::zelv_lidar_start(handle), 0);
  // Publishing needs its own thread: under the blocking policy a full queue holds up the
  // conversion, while this thread only waits for the end of the input.
  std::thread publishing([&] {
    if (overload) {
      PublishLagging(side.publisher.get(), &input_ended);
    } else {
      side.publisher->Run();
    }
  });
  replayed.ended = processor.WaitForDone(std::chrono::seconds(60)) && !processor.input_failed();
  EXPECT_EQ(zelvar::zelv_lidar_stop(handle), 0);
  // Read between stop and close, since the handle is needed for it.
  EXPECT_EQ(zelvar::zelv_lidar_get_input_ledger(handle, &replayed.ledger), 0);
  EXPECT_EQ(zelvar::zelv_lidar_close(handle), 0);
  // Drained while the publishing thread still runs, because a conversion waiting on a full queue
  // needs that thread to make room. Only then may the flag and the stop request tell either
  // publishing loop to finish.
  conversion.Drain();
  input_ended.store(true);
  side.publisher->RequestStop();
  publishing.join();
  // The results are gathered after the join, when the publishing thread can no longer change them.
  replayed.processed = processor.ledger();
  replayed.queue = side.port->Data().Statistics();
  replayed.missing = side.publisher->MissingPackets();
  replayed.scans = side.Scans();
  return replayed;
}

std::vector<std::vector<LidarPoint>> ScansOf(const std::vector<capture_model::Datagram>& datagrams,
                                             const std::vector<capture_model::Scan>& scans) {
  PublishingSide side(false);
  auto add = [&](const capture_model::Bytes& payload, std::uint64_t scan) {
    const auto* packet = reinterpret_cast<const zelvar::ZelvDataPacket*>(payload.data());
    std::size_t capacity = 0;
    oriel::PacketBuffer buffer =
        side.publisher->TakeBuffer(zelvar::ZelvDataPacketUtils::xyz_pointcloud_size(packet), &capacity);
    EXPECT_TRUE(zelvar::ZelvDataPacketUtils::convert_to_xyz_pointcloud(packet, buffer.get(), capacity, false));
    // Read before the buffer is moved into the packet; the moved-from buffer must not be used for
    // it.
    const std::size_t length = buffer->common.size;
    side.publisher->AddPacket(oriel::ConvertedPacket{std::move(buffer), length, false, capacity, scan});
    // This thread is also the consumer, so the queue is emptied after each packet; under the
    // blocking policy a full one would leave it waiting for itself.
    while (side.port->Data().HasData()) {
      side.publisher->ProcessPacket();
      side.publisher->PublishIfComplete();
    }
  };
  for (std::size_t s = 0; s < scans.size(); ++s) {
    for (const int d : scans[s].datagrams) add(datagrams[static_cast<std::size_t>(d)].payload, s);
  }
  // A scan is closed by a packet of a later one. With three scans, numbered 0 to 2, an extra
  // packet under number 3 closes scan 2 and stays in an open scan that is not returned. The first
  // scan must hold a datagram.
  if (!scans.empty()) add(datagrams[static_cast<std::size_t>(scans.front().datagrams.front())].payload, scans.size());
  return side.Scans();
}

capture_model::Expected CheckReplay(const std::string& path, const std::vector<capture_model::Record>& records,
                                    const std::vector<capture_model::Datagram>& datagrams, bool overload) {
  const capture_model::Expected expected = capture_model::Model(records, datagrams);
  if (!expected.error.empty()) {
    ADD_FAILURE() << "the model cannot tell " << expected.error;
    return expected;
  }
  if (!WriteCapture(path, records)) return expected;
  const Replayed replayed = Replay(path, overload);
  if (!replayed.ended) {
    ADD_FAILURE() << "the replay did not end at the end of the capture";
    return expected;
  }
  // Each count exactly: what is not the LiDAR's, what never became whole, what came twice, what the scans left
  // out and why.
  EXPECT_EQ(replayed.ledger.not_for_us, expected.not_for_us);
  EXPECT_EQ(replayed.ledger.incomplete_fragments, expected.incomplete);
  EXPECT_EQ(replayed.ledger.delivered, expected.delivered);
  EXPECT_EQ(replayed.ledger.duplicate, expected.duplicate);
  EXPECT_EQ(replayed.ledger.lost(), expected.incomplete);
  EXPECT_EQ(replayed.processed.duplicate, expected.processor_duplicate);
  EXPECT_EQ(replayed.processed.late, expected.late);
  // The total is compared as well as its parts, so a packet dropped for another reason fails here.
  EXPECT_EQ(replayed.processed.dropped(), expected.processor_duplicate + expected.late);
  const auto want = ScansOf(datagrams, expected.scans);
  EXPECT_EQ(want.size(), expected.scans.size());
  // From here on, an index into want also serves for expected.scans, so the sizes must agree.
  if (want.size() != expected.scans.size()) return expected;
  if (!overload) {
    // Every published scan is the model's scan of its frame, point for point, and counts what it lacks.
    EXPECT_EQ(replayed.queue.dropped_packets, 0u);
    EXPECT_EQ(replayed.missing, expected.missing());
    EXPECT_EQ(replayed.scans.size(), want.size());
    for (std::size_t i = 0; i < want.size() && i < replayed.scans.size(); ++i) {
      EXPECT_TRUE(SamePoints(replayed.scans[i], want[i]))
          << "scan " << i << ": " << replayed.scans[i].size() << " points, the model's " << want[i].size();
    }
    return expected;
  }
  // The full queue left scans out: those published are the model's, in their order, none twice, none cut; the
  // packets of the others count as dropped, and only the published scans count what they lack.
  std::uint64_t published_packets = 0;
  std::uint64_t missing = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < replayed.scans.size(); ++i) {
    while (next < want.size() && !SamePoints(replayed.scans[i], want[next])) ++next;
    // Both lists are walked forward once. If the model has A, B, C and the replay A, C, then C
    // skips B and matches; a second A would find nothing after the first and end here.
    if (next == want.size()) {
      ADD_FAILURE() << "published scan " << i << " (" << replayed.scans[i].size()
                    << " points) is none of the model's scans after the one before it";
      return expected;
    }
    published_packets += expected.scans[next].datagrams.size();
    missing += expected.scans[next].missing;
    ++next;
  }
  std::uint64_t pushed = expected.open.size();
  for (const capture_model::Scan& scan : expected.scans) pushed += scan.datagrams.size();
  const std::uint64_t counted = published_packets + replayed.queue.dropped_packets + replayed.queue.closed_packets;
  EXPECT_LE(counted, pushed);
  // Packets of the open scan may or may not have been counted, so they are the only slack. With 40
  // packets in closed scans and 5 open, the count must lie between 40 and 45: more means one
  // counted twice, fewer means one lost silently.
  EXPECT_GE(counted + expected.open.size(), pushed) << "packets of closed scans neither sent nor counted";
  EXPECT_EQ(replayed.missing, missing);
  if (expected.scans.size() >= 6) EXPECT_GT(replayed.queue.dropped_packets, 0u) << "the queue never overflowed";
  return expected;
}

bool SamePoints(const std::vector<LidarPoint>& a, const std::vector<LidarPoint>& b) {
  // Bytes are compared, not values, so there is no tolerance. The empty case is kept from memcmp,
  // as data() may then be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(LidarPoint)) == 0);
}

}  // namespace capture_replay
