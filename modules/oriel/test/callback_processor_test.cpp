/*
 * Drives CallbackProcessor through the library's callbacks with built packets, and checks its
 * counters, its log lines and the scans that reach a fake port. A packet goes from data_callback
 * into the port's queue, and the tests empty that queue themselves with ProcessPacket and
 * PublishIfComplete, so no publisher thread is involved. Two rules shape the sequences: the first
 * frame seen is dropped, as it may have been joined midway, and a frame is published once a later
 * one closes it. Streams therefore start with a frame to throw away and end with a packet that
 * merely closes the frame before. The ordering tests compare damaged streams with what undamaged
 * packets give.
 */
#include "oriel/callback_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fake_point_cloud_port.h"
#include "oriel/server_logger.h"
#include "test_support.h"
#include "zelvar/zelv_packet_utils.h"

namespace {

using oriel_test::Bytes;
using zelvar::test_packets::as_data;
using zelvar::test_packets::as_status;
using zelvar::test_packets::make_frame;

// Fixture with one processor and one publisher over a fake port. The publisher is not started
// here, so a test that wants samples sent calls Start itself; the others look at the queue and the
// counters.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    auto port = std::make_unique<oriel_test::FakePointCloudPort>();
    // The pointer is taken before the port moves into the publisher, which owns it from then on.
    // port_ is valid as long as publisher_ lives.
    port_ = port.get();
    publisher_ = std::make_unique<oriel::PointCloudPublisher>(&oriel::ServerLogger(), std::move(port));
    // The processor reads its time from now_, which stands still until a test moves it. Rate lines
    // thus do not depend on how fast the test runs.
    processor_ = std::make_unique<oriel::CallbackProcessor>(publisher_.get(), [this] { return now_; });
  }

  // Frame idx as `packets` type-1 packets of 3 blocks (12 points each).
  static std::vector<Bytes> Frame(std::uint64_t idx, std::uint32_t packets) { return make_frame(1, idx, packets, 3); }

  // The callback's result is expected to be 0 whatever becomes of the packet; corrupted, refused
  // and duplicate ones go through here too.
  void Feed(const Bytes& packet) { EXPECT_EQ(oriel::data_callback(1, processor_.get(), as_data(packet)), 0); }
  void FeedFrame(std::uint64_t idx, std::uint32_t packets) {
    for (const Bytes& packet : Frame(idx, packets)) Feed(packet);
  }

  std::size_t Queued() const { return port_->Data().QueuedPackets(); }

  // Declared first, so the log captures exist before the publisher and the processor are built and
  // outlive them both.
  oriel_test::PlatformLog platform_log_;
  oriel_test::LibraryLog library_log_;  // level 6, the library's default
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  oriel_test::FakePointCloudPort* port_ = nullptr;
  std::unique_ptr<oriel::PointCloudPublisher> publisher_;
  // Declared after publisher_ and so destroyed before it: the processor holds a plain pointer to
  // the publisher.
  std::unique_ptr<oriel::CallbackProcessor> processor_;
};

// -1 sets "no packet yet" apart from frames() == 0, which means that the joined frame is passing.
TEST_F(ProcessorTest, StartsInTheWaitingState) {
  EXPECT_EQ(processor_->frames(), -1);
  EXPECT_EQ(processor_->frame_index(), -1);
  EXPECT_EQ(processor_->sub_frame_index(), -1);
  EXPECT_FALSE(processor_->is_done());
}

// Follows the counters packet by packet. The first packet of frame 10 takes frames() from -1 to 0,
// and each new index after that adds one. The packet and point counts belong to the current frame
// and begin again with it: 12, then 24 points in frame 11, and 12 again in frame 12.
TEST_F(ProcessorTest, DropsThePartialFirstFrameAndCountsTheRest) {
  const auto f10 = Frame(10, 2);
  const auto f11 = Frame(11, 2);
  const auto f12 = Frame(12, 1);
  ASSERT_EQ(zelvar::ZelvDataPacketUtils::get_points_count(as_data(f11[0])), 12u);

  Feed(f10[0]);
  EXPECT_EQ(processor_->frames(), 0);
  EXPECT_EQ(processor_->frame_index(), 10);
  Feed(f10[1]);
  EXPECT_EQ(Queued(), 0u);  // both frame-10 packets dropped
  EXPECT_EQ(processor_->frames(), 0);

  Feed(f11[0]);
  EXPECT_EQ(processor_->frames(), 1);
  EXPECT_EQ(processor_->frame_index(), 11);
  EXPECT_EQ(processor_->frame_packets(), 1u);
  EXPECT_EQ(processor_->frame_points(), 12u);
  Feed(f11[1]);
  EXPECT_EQ(processor_->frame_packets(), 2u);
  EXPECT_EQ(processor_->frame_points(), 24u);
  EXPECT_EQ(processor_->sub_frame_index(), 1);
  // Frame 10 was dropped without such a line, so this one was written when frame 11 began.
  EXPECT_TRUE(platform_log_.With("Lidar pints =====").size() == 1u);  // the first counted frame's start

  Feed(f12[0]);
  EXPECT_EQ(processor_->frames(), 2);
  EXPECT_EQ(processor_->frame_packets(), 1u);
  EXPECT_EQ(processor_->frame_points(), 12u);
  EXPECT_EQ(Queued(), 3u);  // 11, 11, 12
  const auto pints = platform_log_.With("Lidar pints =====");
  ASSERT_EQ(pints.size(), 2u);
  // A frame's total is logged when the next one starts: 2 packets of 12 points give the 24.
  EXPECT_EQ(pints[1].message, "Lidar pints =====24");  // the point total of frame 11
  for (const auto& record : platform_log_.Records()) {
    if (record.message.rfind("Lidar pints", 0) == 0) {
      EXPECT_EQ(record.function, "process_data");
    }
  }
}

// The joined frame is dropped even when one packet is all that came of it, as nothing tells
// whether its start was missed. Frame 11 is then the first to count.
TEST_F(ProcessorTest, ANewIndexAfterOnePacketStartsCounting) {
  FeedFrame(10, 1);
  FeedFrame(11, 1);
  EXPECT_EQ(processor_->frames(), 1);
  EXPECT_EQ(processor_->frame_index(), 11);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(ProcessorTest, RateLineAboutOnceASecond) {
  FeedFrame(1, 1);  // dropped: the joined frame
  for (std::uint64_t idx = 2; idx <= 22; ++idx) {
    FeedFrame(idx, 1);
    // Time moves after the frame is fed, so frame 2 starts at 0 ms, frame 12 at 1000 ms and frame
    // 22 at 2000 ms.
    now_ += std::chrono::milliseconds(100);
  }
  // Counted frames start at 0, 100, ..., 2000 ms: the 11th (1000 ms) and the 21st (2000 ms) write the line.
  const auto lines = platform_log_.With("Packets received in ");
  // The nine are the frame starts strictly between two lines: 100 to 900 ms for the first, 1100 to
  // 1900 ms for the second. The starts at both ends are left out.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Packets received in 1000is equal to 9");
  EXPECT_EQ(lines[1].message, "Packets received in 1000is equal to 9");
}

TEST_F(ProcessorTest, ConvertedPacketsArePublishedWithTheirPointsAndRingZero) {
  publisher_->Start();
  FeedFrame(10, 1);
  FeedFrame(11, 2);
  FeedFrame(12, 1);
  // PublishIfComplete has to follow each packet, not the whole queue, because it is the first
  // packet of a later frame that completes the one before.
  while (port_->Data().HasData()) {
    publisher_->ProcessPacket();
    publisher_->PublishIfComplete();
  }
  const auto sent = port_->Sent();
  // One sample: frame 10 is dropped and frame 12 is still open. Frame 11 brings 2 packets of 12
  // points, hence 24.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].points.size(), 24u);
  for (const LidarPoint& point : sent[0].points) {
    EXPECT_EQ(point.ring, 0);
    EXPECT_EQ(point.reserved, 0);
    EXPECT_GT(point.x * point.x + point.y * point.y + point.z * point.z, 1.0F);  // the builder's 10..40 m ring
  }
}

// A packet that fails the checksum must not open a frame. This one carries index 12, so counting
// it would show at once in frames() and frame_index().
TEST_F(ProcessorTest, PacketFailingTheCheckChangesNothing) {
  FeedFrame(10, 1);
  FeedFrame(11, 1);
  Bytes corrupt = Frame(12, 1)[0];
  corrupt[80] ^= 0x01;  // checksum no longer matches
  // Empties the captured text, so that the search below finds just what the corrupted packet
  // caused.
  library_log_.Drain();
  Feed(corrupt);
  EXPECT_NE(library_log_.Drain().find("corrupted pkt"), std::string::npos);
  EXPECT_EQ(processor_->frames(), 1);
  EXPECT_EQ(processor_->frame_index(), 11);
  EXPECT_EQ(processor_->frame_packets(), 1u);
  EXPECT_EQ(Queued(), 1u);
}

// A refused packet still belongs to its frame: the packet count goes up to 3, while the points
// stay at the 12 of the one converted packet and nothing more is queued.
TEST_F(ProcessorTest, PacketTheConversionRefusesCountsWithNoPoints) {
  FeedFrame(10, 1);
  FeedFrame(11, 1);
  // A type-5 block with scan line 12 lies outside the conversion's row table.
  zelvar::test_packets::BlockSpec block;
  block.scan_line = 12;
  block.slots[0][0].distance = 2000;
  zelvar::test_packets::HeaderSpec header;
  header.idx = 11;
  header.sub_idx = 1;
  const Bytes refused = zelvar::test_packets::make_sphere_packet(5, {block}, header);
  // Makes sure that the packet itself is valid. Otherwise the test could pass on a checksum
  // failure without reaching the conversion.
  ASSERT_TRUE(zelvar::ZelvDataPacketUtils::check_data_packet(as_data(refused), refused.size()));
  Feed(refused);
  // A new sub_idx, as the same packet again would be dropped as a duplicate and never reach the
  // conversion.
  header.sub_idx = 2;
  Feed(zelvar::test_packets::make_sphere_packet(5, {block}, header));
  EXPECT_EQ(processor_->frame_packets(), 3u);
  EXPECT_EQ(processor_->frame_points(), 12u);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(processor_->ledger().outside_tables, 2u);
  EXPECT_EQ(processor_->ledger().dropped(), 2u);
  // Said once, with the packet's type.
  const auto lines = platform_log_.With("LiDAR data packet of type 5 refused by the conversion: scan line outside");
  EXPECT_EQ(lines.size(), 1u);
}

// The duplicate check comes before the look at the packet type. Of the six packets, three are
// repeats and two are refused for their type. The first packet of frame 10 is dropped with the
// joined frame and appears under neither count.
TEST_F(ProcessorTest, CartesianPacketsAreRefusedAndSaidOnce) {
  std::vector<zelvar::test_packets::XyzSpec> points(3);
  zelvar::test_packets::HeaderSpec header;
  for (std::uint64_t idx = 10; idx <= 12; ++idx) {
    header.idx = idx;
    Feed(zelvar::test_packets::make_xyz_packet(4, points, header));
    Feed(zelvar::test_packets::make_xyz_packet(4, points, header));  // a duplicate is a duplicate first
  }
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(processor_->ledger().not_spherical, 2u);  // frames 11 and 12; frame 10 is the joined one
  EXPECT_EQ(processor_->ledger().duplicate, 3u);      // the joined frame's repeat too
  EXPECT_EQ(platform_log_.With("LiDAR data packets of type 4 carry Cartesian points").size(), 1u);
}

// A packet of a stream: sub-frame `sub` of frame `idx` of the LiDAR's run `run`.
struct At {
  std::uint64_t idx;
  std::uint16_t sub;
  int run = 0;
};
using Sequence = std::vector<At>;

// A processor and its publisher over a fake port, fed packets by (idx, sub_idx, run); what it published.
class Pipeline {
 public:
  // Frames of `sub_frames` packets, the last one flagged.
  explicit Pipeline(std::uint32_t sub_frames = 64) : sub_frames_(sub_frames) {
    auto port = std::make_unique<oriel_test::FakePointCloudPort>();
    port_ = port.get();
    publisher_ = std::make_unique<oriel::PointCloudPublisher>(&oriel::ServerLogger(), std::move(port));
    // No clock is passed, because none of these tests looks at the rate line.
    processor_ = std::make_unique<oriel::CallbackProcessor>(publisher_.get());
    // Started here, so that the samples reach the fake port and Scans can read them back.
    publisher_->Start();
  }

  // Packet sub of frame idx: its points differ with idx % 3 (1 to 3 blocks a packet). Its bytes differ with the run
  // by their start time: runs 0 and 1 lie 1 ms apart in the LiDAR's time, run 2 begins after 5 s of silence.
  const Bytes& Packet(const At& at) {
    // Frames are built once and kept, so feeding the same At twice gives identical bytes. That is
    // what makes the second one a duplicate and not a sign of a restart.
    const auto key = std::make_tuple(at.idx, at.run, sub_frames_);
    auto found = frames_.find(key);
    if (found == frames_.end()) {
      zelvar::test_packets::HeaderSpec header;
      // Run 0 starts at 1,000,000 us, run 1 at 1,001,000 and run 2 at 6,000,000. Any other run
      // number gets run 0's time.
      header.start_time_us = 1.0e6 + (at.run == 1 ? 1.0e3 : 0.0) + (at.run == 2 ? 5.0e6 : 0.0);
      found =
          frames_.emplace(key, make_frame(1, at.idx, sub_frames_, 1 + static_cast<std::uint32_t>(at.idx % 3), header))
              .first;
    }
    // at() throws for a sub beyond the frame, so a mistyped sequence fails instead of reading past
    // the end. The reference stays valid while later frames are added, as a map does not move its
    // entries.
    return found->second.at(at.sub);
  }

  void Feed(const Sequence& packets) {
    for (const At& at : packets) {
      oriel::data_callback(1, processor_.get(), as_data(Packet(at)));
      // Emptied after each packet, so a scan is published as soon as the packet that closes it has
      // been fed.
      while (port_->Data().HasData()) {  // the fake's queue is small
        publisher_->ProcessPacket();
        publisher_->PublishIfComplete();
      }
    }
  }

  // The scans come in the order they were sent. The open last frame is not among them.
  std::vector<std::vector<LidarPoint>> Scans() const {
    std::vector<std::vector<LidarPoint>> scans;
    for (const auto& sample : port_->Sent()) scans.push_back(sample.points);
    return scans;
  }

  const oriel::CallbackProcessor& Processor() const { return *processor_; }
  std::uint64_t Missing() const { return publisher_->MissingPackets(); }

 private:
  std::uint32_t sub_frames_;
  std::map<std::tuple<std::uint64_t, int, std::uint32_t>, std::vector<Bytes>> frames_;
  oriel_test::FakePointCloudPort* port_ = nullptr;
  std::unique_ptr<oriel::PointCloudPublisher> publisher_;
  std::unique_ptr<oriel::CallbackProcessor> processor_;
};

// Compares raw bytes, so the order of the points and the reserved field count too. Empty vectors
// are settled before memcmp, which must not be given the null pointer that data() may return for
// them.
bool SamePoints(const std::vector<LidarPoint>& a, const std::vector<LidarPoint>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(LidarPoint)) == 0);
}

// Packets in the order of the given frames' sub-frames, 0..sub_frames-1 of each.
Sequence Frames(std::initializer_list<std::uint64_t> indices, std::uint16_t sub_frames, int run = 0) {
  // Frames({10, 11}, 2) gives 10/0, 10/1, 11/0, 11/1. The count may be smaller than the pipeline's
  // frame length, and then the frames lack their last packets.
  Sequence packets;
  for (const std::uint64_t idx : indices) {
    for (std::uint16_t sub = 0; sub < sub_frames; ++sub) packets.push_back({idx, sub, run});
  }
  return packets;
}

// Puts the parts one after another without sorting, so a case reads in the order of arrival.
Sequence Joined(std::initializer_list<Sequence> parts) {
  Sequence packets;
  for (const Sequence& part : parts) packets.insert(packets.end(), part.begin(), part.end());
  return packets;
}

// Each case goes through two pipelines, one fed the damaged stream and one a clean stream expected
// to give the same scans. Frames are built 64 packets long, which leaves room for the long bursts
// of late packets, and most are fed in part. Missing packets are left to the next test.
TEST(ProcessorOrder, EveryScanHoldsItsOwnPacketsOnce) {
  struct Case {
    const char* name;
    Sequence fed;
    Sequence clean;  // what a stream without the damage gives the same scans from
    std::uint64_t duplicate;
    std::uint64_t late;
  };
  // The index after the largest 64-bit value is 0. In the wrap case frame 0 therefore follows
  // frame kMax, and {kMax, 2} arriving after {0, 0} is one late packet.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Five frames of three packets, each packet twice in a row: 15 duplicates, among them the three
  // of the joined frame 10.
  Sequence every_twice;
  for (const auto& packet : Frames({10, 11, 12, 13, 14}, 3)) {
    every_twice.push_back(packet);
    every_twice.push_back(packet);
  }
  // Index 19 lies just behind the joined frame 20. Its packets come in order from sub 0, and that
  // has to be accepted as a new run and not dropped as late.
  Sequence restart_behind = {{20, 0}, {21, 0}, {21, 1}};
  for (std::uint16_t sub = 0; sub < 34; ++sub) restart_behind.push_back({19, sub});
  restart_behind.push_back({22, 0});
  // Frame 22's packets hold the points of frame 19's (the same idx % 3), and frame 25's those of 22's.
  Sequence restart_clean = {{20, 0}, {21, 0}, {21, 1}};
  for (std::uint16_t sub = 0; sub < 34; ++sub) restart_clean.push_back({22, sub});
  restart_clean.push_back({25, 0});
  // 40 packets of frame 11 after frame 12 began, each followed by one of frame 12.
  Sequence late_among_current = Joined({{{10, 0}}, Frames({11}, 20), {{12, 0}}});
  // Frame 12 gets sub 0 before the loop and subs 1 to 40 in it, 41 packets in all. The 40 late
  // ones, subs 20 to 59 of frame 11, are absent here because a closed frame is not opened again.
  Sequence late_among_current_clean = Joined({{{10, 0}}, Frames({11}, 20), Frames({12}, 41), {{13, 0}}});
  for (std::uint16_t k = 0; k < 40; ++k) {
    late_among_current.push_back({11, static_cast<std::uint16_t>(20 + k)});
    late_among_current.push_back({12, static_cast<std::uint16_t>(1 + k)});
  }
  late_among_current.push_back({13, 0});
  // Frame 11 came whole, then again with 10 of its packets a third time, among frame 12's.
  Sequence repeats_of_closed = Joined({{{10, 0}}, Frames({11}, 64), {{12, 0}}});
  for (std::uint16_t k = 0; k < 74; ++k) {
    // k % 64 goes through the whole of frame 11 and then its first 10 packets again, which makes
    // 74 duplicates.
    repeats_of_closed.push_back({11, static_cast<std::uint16_t>(k % 64)});
    // Even k from 0 to 72 gives 37 packets, subs 1 to 37. With the sub 0 fed earlier, that is the
    // 38 of the clean stream.
    if (k % 2 == 0) repeats_of_closed.push_back({12, static_cast<std::uint16_t>(1 + k / 2)});
  }
  repeats_of_closed.push_back({13, 0});
  const Sequence repeats_of_closed_clean = Joined({{{10, 0}}, Frames({11}, 64), Frames({12}, 38), {{13, 0}}});
  // The two numbers that end each case are the duplicates and the late packets expected. A late
  // packet was not taken before and its frame is closed; a duplicate repeats one that was taken,
  // whether its frame is open or closed.
  const Case cases[] = {
      {"one record twice",
       {{10, 0}, {11, 0}, {11, 1}, {11, 1}, {11, 2}, {12, 0}, {12, 1}, {13, 0}},
       {{10, 0}, {11, 0}, {11, 1}, {11, 2}, {12, 0}, {12, 1}, {13, 0}},
       1,
       0},
      // The joined frame's repeats are duplicates too.
      {"every datagram twice", every_twice, Frames({10, 11, 12, 13, 14}, 3), 15, 0},
      {"a last packet behind the next frame's first",
       {{10, 0}, {11, 0}, {11, 1}, {12, 0}, {11, 2}, {12, 1}, {12, 2}, {13, 0}, {14, 0}},
       {{10, 0}, {11, 0}, {11, 1}, {12, 0}, {12, 1}, {12, 2}, {13, 0}, {14, 0}},
       0,
       1},
      {"a packet of the frame closed that repeats one taken",
       {{10, 0}, {11, 0}, {11, 1}, {12, 0}, {11, 1}, {12, 1}, {13, 0}},
       {{10, 0}, {11, 0}, {11, 1}, {12, 0}, {12, 1}, {13, 0}},
       1,
       0},
      {"an old frame's packet among newer frames",
       {{10, 0}, {11, 0}, {12, 0}, {12, 1}, {13, 0}, {10, 1}, {13, 1}, {14, 0}},
       {{10, 0}, {11, 0}, {12, 0}, {12, 1}, {13, 0}, {13, 1}, {14, 0}},
       0,
       1},
      {"a last packet behind the next frame's first where the index wraps",
       {{kMax - 1, 0}, {kMax, 0}, {kMax, 1}, {0, 0}, {kMax, 2}, {0, 1}, {1, 0}, {1, 1}, {2, 0}},
       {{kMax - 1, 0}, {kMax, 0}, {kMax, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}},
       0,
       1},
      {"a restart far behind starts frames once three packets follow in order",
       {{40, 0}, {41, 0}, {41, 1}, {2, 0}, {2, 1}, {3, 0}, {4, 0}},
       {{40, 0}, {41, 0}, {41, 1}, {2, 0}, {2, 1}, {3, 0}, {4, 0}},
       0,
       0},
      {"a restart just behind the frames remembered", restart_behind, restart_clean, 0, 0},
      {"more than 32 late packets among the current frame's", late_among_current, late_among_current_clean, 0, 40},
      {"a burst of repeats of the frame closed, longer than a frame", repeats_of_closed, repeats_of_closed_clean, 74,
       0},
  };
  for (const Case& c : cases) {
    // Fresh pipelines for each case, so that frames remembered from one do not affect the next.
    Pipeline damaged;
    Pipeline clean;
    damaged.Feed(c.fed);
    clean.Feed(c.clean);
    const auto got = damaged.Scans();
    const auto want = clean.Scans();
    // Without this, two streams that both published nothing would count as equal.
    ASSERT_FALSE(want.empty()) << c.name;
    // Stops the test on a mismatch, as the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(SamePoints(got[i], want[i])) << c.name << ", scan " << i;
    EXPECT_EQ(damaged.Processor().ledger().duplicate, c.duplicate) << c.name;
    EXPECT_EQ(damaged.Processor().ledger().late, c.late) << c.name;
    // The total has no room for another reason, so a packet refused by the conversion would fail
    // here.
    EXPECT_EQ(damaged.Processor().ledger().dropped(), c.duplicate + c.late) << c.name;
  }
}

// The scan one frame's packets make on their own, in the order given (between a joined frame and a later one).
std::vector<LidarPoint> ScanOf(const Sequence& packets, std::uint32_t sub_frames) {
  Pipeline alone(sub_frames);
  // The packets must not be empty and should share one idx, as the surrounding frames are taken
  // from the first packet.
  const At& first = packets.front();
  // The packet of idx - 1 serves as the joined frame and is dropped; the one of idx + 1 closes the
  // scan. For frame 11 these are 10/0 and 12/0. Run 9 has run 0's start time.
  alone.Feed(Joined({{{first.idx - 1, 0, 9}}, packets, {{first.idx + 1, 0, 9}}}));
  const auto scans = alone.Scans();
  EXPECT_EQ(scans.size(), 1u);
  // A missing scan has already been reported above. The empty result spares front() an empty
  // vector and lets the caller's comparison go on.
  return scans.empty() ? std::vector<LidarPoint>{} : scans.front();
}

// Frames of four packets: a restart is taken on evidence only (other bytes under a taken (idx, sub_idx), a
// silence, three packets in order from a frame start behind the frames remembered), and a scan short of its frame
// counts what it lacks.
TEST(ProcessorOrder, RestartsAreTakenOnEvidenceAndShortScansCountWhatTheyLack) {
  constexpr std::uint32_t kSubFrames = 4;
  struct Case {
    const char* name;
    Sequence fed;
    // Each entry is turned into points by ScanOf in a pipeline of its own, so what is expected
    // does not depend on how the stream around it was handled.
    std::vector<Sequence> scans;  // the packets of each published scan
    std::uint64_t duplicate;
    std::uint64_t late;
    std::uint64_t missing;
  };
  auto frames = [](std::initializer_list<std::uint64_t> indices, int run = 0) {
    return Frames(indices, kSubFrames, run);
  };
  // Two copies of one stream, the second `lag` frames behind the first, packet by packet.
  auto two_copies = [&](std::size_t lag) {
    const Sequence stream = frames({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    Sequence merged;
    // For lag 1 the loop takes 48 steps: the first 4 bring the leading copy alone, the next 40 a
    // packet from each, the last 4 the trailing copy alone. The 44 packets of the second copy are
    // all duplicates. At lag 7, frame 10 is repeated while frame 17 is current, so frames must be
    // remembered at least that far back.
    for (std::size_t i = 0; i < stream.size() + lag * kSubFrames; ++i) {
      if (i < stream.size()) merged.push_back(stream[i]);
      if (i >= lag * kSubFrames) merged.push_back(stream[i - lag * kSubFrames]);
    }
    return merged;
  };
  std::vector<Sequence> two_copies_scans;
  // Frame 10 is the joined one and frame 20 is never closed, which leaves 11 to 19.
  for (std::uint64_t idx = 11; idx <= 19; ++idx) two_copies_scans.push_back(frames({idx}));
  // Packet 11/0 comes again with other bytes while frame 11 is open. The two old packets have to
  // go out as a scan of their own, lacking 2, and must not be mixed with the new run's frame 11.
  const Sequence restart_to_current = Joined({frames({10}), {{11, 0}, {11, 1}}, frames({11, 12}, 1), {{13, 0, 1}}});
  // Here the reused numbers belong to frame 11, which is closed but still remembered, so its
  // different bytes give the restart away.
  const Sequence restart_into_window =
      Joined({frames({10, 11, 12}), {{13, 0}, {13, 1}}, frames({11, 12}, 1), {{13, 0, 1}}});
  // Index 2 was never seen, so there are no earlier bytes to compare with. The restart shows in
  // its packets following each other in order from sub 0.
  const Sequence restart_below = Joined({frames({10, 11, 12}), {{13, 0}, {13, 1}}, frames({2}, 1), {{3, 0, 1}}});
  // The counterpart: a single 2/0 with frame 13 going on around it. Taking it for a restart would
  // cut frame 13 in two.
  const Sequence one_old_start = Joined({frames({10, 11, 12}), {{13, 0}, {2, 0}, {13, 1}, {13, 2}, {13, 3}, {14, 0}}});
  // Packets of the run before a restart that come after the new run's first (a second tap's copy of what the
  // first lost, one held up on the way): late, in whichever frame of the new run they would fall.
  const Sequence before_restart_below = Joined({frames({10, 11, 12}),
                                                {{13, 0}, {13, 1}},
                                                {{2, 0, 1}, {2, 1, 1}, {2, 2, 1}, {13, 2}, {2, 3, 1}},
                                                frames({3}, 1),
                                                {{4, 0, 1}}});
  // The old run's 11/2 comes before the new run's own 11/2. If it were taken, an old packet would
  // sit in the new scan, and the genuine 11/2 would then meet other bytes in its place.
  const Sequence before_restart_untaken = Joined({frames({10}),
                                                  {{11, 0}, {11, 1}},
                                                  {{11, 0, 1}, {11, 1, 1}, {11, 2}, {11, 2, 1}, {11, 3, 1}},
                                                  frames({12}, 1),
                                                  {{13, 0, 1}}});
  // The same two packets the other way round. The old 11/2 now differs from the one taken, yet it
  // must not pass for another restart.
  const Sequence before_restart_taken = Joined({frames({10}),
                                                {{11, 0}, {11, 1}},
                                                {{11, 0, 1}, {11, 1, 1}, {11, 2, 1}, {11, 2}, {11, 3, 1}},
                                                frames({12}, 1),
                                                {{13, 0, 1}}});
  // A restart below the frames remembered, another tap's repeats of the old run among its first packets, and its
  // copy of a packet of the old run that the first tap lost.
  const Sequence restart_below_with_repeats =
      Joined({frames({10, 11, 12}),
              {{13, 0}, {13, 1}},
              {{2, 0, 1}, {12, 0}, {2, 1, 1}, {12, 1}, {2, 2, 1}, {12, 2}, {2, 3, 1}},
              frames({3}, 1),
              {{4, 0, 1}}});
  // Packet 12/3, which the first tap lost, falls between 2/0 and 2/1. It must not break the run of
  // three that shows the restart. It is late, so frame 12 lacks 1 and frame 13 lacks 2: the 3
  // missing.
  const Sequence restart_below_with_late = Joined({frames({10, 11}),
                                                   {{12, 0}, {12, 1}, {12, 2}, {13, 0}, {13, 1}},
                                                   {{2, 0, 1}, {12, 3}, {2, 1, 1}, {2, 2, 1}, {2, 3, 1}},
                                                   frames({3}, 1),
                                                   {{4, 0, 1}}});
  Sequence burst = Joined({frames({10, 11}), {{12, 0}}});
  // Each of the three rounds repeats the whole of frame 11, which gives 12 duplicates, before
  // frame 12 gets its next packet.
  for (std::uint16_t sub = 1; sub < kSubFrames; ++sub) {
    const Sequence repeats = frames({11});
    burst.insert(burst.end(), repeats.begin(), repeats.end());
    burst.push_back({12, sub});
  }
  burst.push_back({13, 0});
  // The last three numbers of a case are duplicate, late and missing. In the first case frame 11
  // lacks 11/1 and frame 12 lacks its last two, so 3 are missing. In the second no frame's last
  // packet ever arrived, so the length is unknown and nothing is counted. The silence and the
  // clock step both jump by 5 s: going back to 11/0 after the jump starts a new run, while going
  // on with 11/2 keeps the frame whole.
  const Case cases[] = {
      {"packets lost on the way",
       Joined({frames({10}), {{11, 0}, {11, 2}, {11, 3}, {12, 0}, {12, 1}}, frames({13}), {{14, 0}}}),
       {{{11, 0}, {11, 2}, {11, 3}}, {{12, 0}, {12, 1}}, frames({13})},
       0,
       0,
       3},
      {"before a frame's length is known, a scan lacking its last packets lacks none",
       {{10, 0}, {10, 1}, {11, 0}, {11, 1}, {12, 0}},
       {{{11, 0}, {11, 1}}},
       0,
       0,
       0},
      {"a restart to the current index mid-frame",
       restart_to_current,
       {{{11, 0}, {11, 1}}, frames({11}, 1), frames({12}, 1)},
       0,
       0,
       2},
      {"a restart to a frame remembered",
       restart_into_window,
       {frames({11}), frames({12}), {{13, 0}, {13, 1}}, frames({11}, 1), frames({12}, 1)},
       0,
       0,
       2},
      {"a restart below the frames remembered",
       restart_below,
       {frames({11}), frames({12}), {{13, 0}, {13, 1}}, frames({2}, 1)},
       0,
       0,
       2},
      {"a packet of the run before a restart below, after the new run's first",
       before_restart_below,
       {frames({11}), frames({12}), {{13, 0}, {13, 1}}, frames({2}, 1), frames({3}, 1)},
       0,
       1,
       2},
      {"a packet of the run before a restart to the current frame, under a sub_idx neither run took yet",
       before_restart_untaken,
       {{{11, 0}, {11, 1}}, frames({11}, 1), frames({12}, 1)},
       0,
       1,
       2},
      {"a packet of the run before a restart to the current frame, under a sub_idx the new run took",
       before_restart_taken,
       {{{11, 0}, {11, 1}}, frames({11}, 1), frames({12}, 1)},
       0,
       1,
       2},
      {"repeats of the old run among the packets that show a restart below",
       restart_below_with_repeats,
       {frames({11}), frames({12}), {{13, 0}, {13, 1}}, frames({2}, 1), frames({3}, 1)},
       3,
       0,
       2},
      {"a late packet of the old run among the packets that show a restart below",
       restart_below_with_late,
       {frames({11}), {{12, 0}, {12, 1}, {12, 2}}, {{13, 0}, {13, 1}}, frames({2}, 1), frames({3}, 1)},
       0,
       1,
       3},
      {"one packet of an old frame's start is late, not a restart",
       one_old_start,
       {frames({11}), frames({12}), frames({13})},
       0,
       1,
       0},
      {"a silence in the LiDAR's time, the new run from the start of the frame being collected",
       Joined({frames({10}), {{11, 1}, {11, 2}}, frames({11}, 2), {{12, 0, 2}}}),
       {{{11, 1}, {11, 2}}, frames({11}, 2)},
       0,
       0,
       2},
      {"the LiDAR's clock stepping forward mid-frame (a time sync): the frame goes on in order",
       Joined({frames({10}), {{11, 0}, {11, 1}, {11, 2, 2}, {11, 3, 2}}, frames({12}, 2), {{13, 0, 2}}}),
       {{{11, 0}, {11, 1}, {11, 2, 2}, {11, 3, 2}}, frames({12}, 2)},
       0,
       0,
       0},
      {"repeats of the frame closed, a frame of them after each packet of the current one",
       burst,
       {frames({11}), frames({12})},
       12,
       0,
       0},
      {"two copies of the stream together", two_copies(0), two_copies_scans, 44, 0, 0},
      {"two copies of the stream a frame apart", two_copies(1), two_copies_scans, 44, 0, 0},
      {"two copies of the stream 7 frames apart", two_copies(7), two_copies_scans, 44, 0, 0},
  };
  for (const Case& c : cases) {
    // Four packets a frame here, against the default of 64, so that whole frames with their last
    // flag are cheap to write out.
    Pipeline damaged(kSubFrames);
    damaged.Feed(c.fed);
    const auto got = damaged.Scans();
    // The loop indexes got by the expected scans, so a differing number has to end the test first.
    ASSERT_EQ(got.size(), c.scans.size()) << c.name;
    for (std::size_t i = 0; i < c.scans.size(); ++i) {
      EXPECT_TRUE(SamePoints(got[i], ScanOf(c.scans[i], kSubFrames))) << c.name << ", scan " << i;
    }
    EXPECT_EQ(damaged.Processor().ledger().duplicate, c.duplicate) << c.name;
    EXPECT_EQ(damaged.Processor().ledger().late, c.late) << c.name;
    EXPECT_EQ(damaged.Processor().ledger().dropped(), c.duplicate + c.late) << c.name;
    EXPECT_EQ(damaged.Missing(), c.missing) << c.name;
  }
}

// Frames of their own lengths and layouts, the last-sub-frame flag where the LiDAR put it: a scan counts what it
// lacks of its own frame.
TEST(ProcessorOrder, ShortScansCountWhatTheyLackOfTheirOwnFrame) {
  // Frame idx as `length` packets of LiDAR mode `mode` (sent 100 ms after the one before), those of `subs` in
  // that order.
  double time_us = 1.0e9;
  // time_us is shared by reference and moves on by 100,000 us with each call, so the times follow
  // the order in which the calls are evaluated. Inside a braced list that is left to right.
  auto part = [&time_us](std::uint64_t idx, std::uint32_t length, std::uint8_t mode,
                         const std::vector<std::uint16_t>& subs) {
    zelvar::test_packets::HeaderSpec header;
    header.start_time_us = time_us;
    header.lidar_mode = mode;
    time_us += 1.0e5;
    // The frame is built whole and then picked from. The last flag therefore stays on the packet
    // with sub length - 1, and leaving that sub out loses the flag as well.
    const std::vector<Bytes> frame = make_frame(1, idx, length, 2, header);
    std::vector<Bytes> packets;
    for (const std::uint16_t sub : subs) packets.push_back(frame.at(sub));
    return packets;
  };
  auto whole = [&part](std::uint64_t idx, std::uint32_t length, std::uint8_t mode) {
    std::vector<std::uint16_t> subs;
    for (std::uint16_t sub = 0; sub < length; ++sub) subs.push_back(sub);
    return part(idx, length, mode, subs);
  };
  auto changed = [](Bytes packet, auto&& change) {
    change(zelvar::test_packets::as_data(packet));
    // The checksum has to be made anew after the change, or the packet would be thrown out as
    // corrupted before its flag or sub_idx mattered. The packet is a copy, so the frame it came
    // from is untouched.
    zelvar::test_packets::reseal(packet);
    return packet;
  };
  auto joined = [](std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> packets;
    for (const auto& p : parts) packets.insert(packets.end(), p.begin(), p.end());
    return packets;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> fed;
    std::size_t scans;
    std::uint64_t missing;
  };
  // In the first case frames 11 to 15 are published and 16 stays open. Frame 13 counts nothing
  // missing, because no frame of the new mode has shown its length yet. Frame 14 shows 4, so frame
  // 15 with two packets lacks 2.
  std::vector<Case> cases;
  // Frames of 8 packets in mode 3, then of 4 in mode 7: the first of 4 loses its last packet, which says nothing of
  // its length (as before any frame's last came), and so does the third.
  cases.push_back({"the LiDAR changes its mode, and frames of the new mode lose their last",
                   joined({whole(10, 8, 3), whole(11, 8, 3), whole(12, 8, 3), part(13, 4, 7, {0, 1, 2}),
                           whole(14, 4, 7), part(15, 4, 7, {0, 1}), part(16, 4, 7, {0})}),
                   5, 2});
  {
    // Sub 7 is left out, and sub 4 comes last with a false last flag. If that flag set the length,
    // the frame would be 5 long and lack nothing; counted against 10, the nine packets lack one.
    std::vector<Bytes> frame12 = part(12, 10, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Bytes flagged =
        changed(frame12[4], [](zelvar::ZelvDataPacket* p) { p->flags |= zelvar::kZelvFlagLastSubFrame; });
    cases.push_back({"the last flag also on a middle packet that comes after the last one, a packet lost",
                     joined({whole(10, 10, 3),
                             whole(11, 10, 3),
                             {frame12[0], frame12[1], frame12[2], frame12[3], frame12[5], frame12[6], frame12[8],
                              frame12[9], flagged},
                             part(13, 10, 3, {0})}),
                     2, 1});
  }
  {
    // Packet 3 is renumbered to 60000, and subs 7 to 9 never come. Against the known length of 10
    // the frame lacks 3, 7, 8 and 9, which makes 4. The stray neither fills a gap nor stretches
    // the frame to 60001 packets.
    std::vector<Bytes> frame12 = part(12, 10, 3, {0, 1, 2, 3, 4, 5, 6});
    const Bytes stray = changed(frame12[3], [](zelvar::ZelvDataPacket* p) { p->sub_idx = 60000; });
    cases.push_back({"a sub_idx far beyond the frame's length in a frame that lost its last packets",
                     joined({whole(10, 10, 3),
                             whole(11, 10, 3),
                             {frame12[0], frame12[1], frame12[2], frame12[4], frame12[5], frame12[6], stray},
                             part(13, 10, 3, {0})}),
                     2, 4});
  }
  for (const Case& c : cases) {
    // Built by hand, because Pipeline makes its frames of one fixed length and cannot take altered
    // bytes.
    auto port = std::make_unique<oriel_test::FakePointCloudPort>();
    oriel_test::FakePointCloudPort* fake = port.get();
    oriel::PointCloudPublisher publisher(&oriel::ServerLogger(), std::move(port));
    oriel::CallbackProcessor processor(&publisher);
    ASSERT_TRUE(publisher.Start());
    for (const Bytes& packet : c.fed) {
      oriel::data_callback(1, &processor, as_data(packet));
      while (fake->Data().HasData()) {
        publisher.ProcessPacket();
        publisher.PublishIfComplete();
      }
    }
    EXPECT_EQ(fake->Sent().size(), c.scans) << c.name;
    EXPECT_EQ(publisher.MissingPackets(), c.missing) << c.name;
    // The altered packets must be taken too, not dropped: the count is about what never came.
    EXPECT_EQ(processor.ledger().dropped(), 0u) << c.name;
  }
}

TEST_F(ProcessorTest, EndOfInputAndCannotReadSetDone) {
  struct Case {
    std::int32_t level;
    std::int32_t code;
    bool done;
    bool failed;
  };
  // Level and code decide together. 6/7 ends the input and 1/3 ends it with a failure, while the
  // crossed pairs 1/7 and 6/3 do neither.
  const Case cases[] = {{6, 8, false, false}, {1, 1, false, false}, {1, 7, false, false},
                        {6, 3, false, false}, {6, 7, true, false},  {1, 3, true, true}};
  for (const Case& c : cases) {
    // A new processor for each row, since one that is done stays done.
    oriel::CallbackProcessor processor(publisher_.get());
    oriel::message_callback(1, &processor, 0, c.level, c.code, "text");
    EXPECT_EQ(processor.is_done(), c.done) << c.level << "/" << c.code;
    EXPECT_EQ(processor.input_failed(), c.failed) << c.level << "/" << c.code;
    // The message text is kept as the reason for a failure alone; an ordinary end leaves it empty.
    EXPECT_EQ(processor.failure_text(), c.failed ? "text" : "") << c.level << "/" << c.code;
  }
  // What ended the input first decides: a cannot-read after the end changes nothing.
  oriel::CallbackProcessor ended(publisher_.get());
  // The end comes first here, so the failure after it must not turn a finished replay into a
  // failed one.
  oriel::message_callback(1, &ended, 0, 6, 7, "end");
  oriel::message_callback(1, &ended, 0, 1, 3, "late");
  EXPECT_FALSE(ended.input_failed());
}

// No later frame closes frame 11, so the end of the input has to log its totals: last sub_idx 2,
// and 3 packets of 12 points, which is 36.
TEST_F(ProcessorTest, EndOfInputLogsTheLastFrame) {
  FeedFrame(10, 1);
  FeedFrame(11, 3);
  library_log_.Drain();
  oriel::message_callback(1, processor_.get(), 0, 6, 7, "end of file");
  const std::string text = library_log_.Drain();
  EXPECT_NE(text.find("end ----- idx: 11, sub_idx: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("sum_packet 3, sum_point: 36"), std::string::npos) << text;
  EXPECT_TRUE(processor_->is_done());
}

TEST_F(ProcessorTest, StatusPacketsAreChecked) {
  Bytes status = zelvar::test_packets::make_status_packet();
  library_log_.Drain();
  // The callback returns 0 for the good packet and for the corrupted one below. What tells them
  // apart is the line in the library's log.
  EXPECT_EQ(oriel::status_callback(1, processor_.get(), as_status(status)), 0);
  EXPECT_EQ(library_log_.Drain().find("corrupted pkt->idx"), std::string::npos);
  std::uint64_t idx = 77;
  // Writes over the index itself, which is why the log line is expected to name 77.
  std::memcpy(&status[26], &idx, sizeof(idx));  // without resealing: the checksum fails
  EXPECT_EQ(oriel::status_callback(1, processor_.get(), as_status(status)), 0);
  EXPECT_NE(library_log_.Drain().find("corrupted pkt->idx = 77"), std::string::npos);
}

TEST(ProcessorDeathTest, NullPacketsAbort) {
  // In this style the child process runs the test program anew instead of going on from a fork,
  // which is more dependable when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  oriel::PointCloudPublisher publisher(&oriel::ServerLogger(), std::make_unique<oriel_test::FakePointCloudPort>());
  oriel::CallbackProcessor processor(&publisher);
  // The abort happens in the child process, so the same processor can serve the second check. The
  // parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(oriel::data_callback(1, &processor, nullptr), "condition check failed: \\(pkt\\)");
  EXPECT_DEATH(oriel::status_callback(1, &processor, nullptr), "condition check failed: \\(pkt\\)");
}

}  // namespace
