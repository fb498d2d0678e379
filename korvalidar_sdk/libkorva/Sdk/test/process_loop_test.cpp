// KorvaLidarSdk on a scripted source: which frames the processing loop hands over and with which points, with
// one computing thread and with workers finishing out of order, and how Stop ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korva/lidar/korva_lidar_sdk.h"
#include "korva_test_packets/packet_builders.h"
#include "korva_test_packets/pipeline_settings.h"
#include "korva_test_packets/scan_builder.h"
#include "test_support/captured_output.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva::lidar {
namespace {

namespace tp = test_packets;
using Point = LidarPointXYZIRT;
using Sdk = KorvaLidarSdk<Point>;
constexpr auto kHangGuard = std::chrono::seconds(20);  // a bound against hangs, not a timing check

using tp::Packet4x;

// `packets` datagrams of one frame: the first jumps 20 degrees from the frame before, the rest stay close.
std::vector<tp::Bytes> Frame4x(std::size_t packets, std::size_t lasers, std::uint16_t azimuth) {
  std::vector<tp::Bytes> frame;
  for (std::size_t i = 0; i < packets; ++i)
    frame.push_back(Packet4x(lasers, 1, static_cast<std::uint16_t>(azimuth + i)));
  return frame;
}

struct ReceivedFrame {
  std::uint32_t frame_index = 0;
  std::vector<Point> points;
};

// The frames handed to the callback, copied while it runs.
class FrameLog {
 public:
  void Attach(Sdk& sdk) {
    sdk.SetPointCloudCallback([this](const LidarDecodedFrame<Point>& frame) {
      ReceivedFrame copy;
      copy.frame_index = frame.frame_index;
      copy.points.assign(frame.points.get(), frame.points.get() + frame.points_num.load());
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(std::move(copy));
    });
  }
  std::vector<ReceivedFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;  // guards frames_
  std::vector<ReceivedFrame> frames_;
};

class ProcessLoopTest : public testing::Test {
 protected:
  std::unique_ptr<Sdk> StartSdk(LidarOptions options, int thread_num = 1) {
    auto sdk = std::make_unique<Sdk>(std::move(options));
    EXPECT_TRUE(sdk->Init(tp::PipelineSettings(scratch_.path(), thread_num)));
    log_.Attach(*sdk);
    EXPECT_TRUE(sdk->Start());
    return sdk;
  }

  test_support::ScratchDir scratch_{"korva_process_loop"};
  std::shared_ptr<tp::SourceScript> script_ = std::make_shared<tp::SourceScript>();
  FrameLog log_;
};

TEST_F(ProcessLoopTest, PrintsTheLibraryVersion) {
  test_support::CaptureStdout();
  { Sdk sdk; }
  EXPECT_NE(test_support::CapturedStdout().find("-------- Korva Lidar SDK V2.0.5 --------\n"), std::string::npos);
}

TEST_F(ProcessLoopTest, AFrameOf1000PointsIsDroppedOneOf1001HandedOverFaultMessagesChangeNothing) {
  script_->Datagram(Packet4x(125, 1, 0));  // selects the parser
  auto sdk = StartSdk(tp::ScriptedOptions(script_));
  script_->Datagrams(Frame4x(8, 125, 0));  // 1000 points
  const tp::Bytes fault(kFaultMessageLength, 0x7E);
  std::vector<tp::Bytes> large = Frame4x(7, 143, 2000);  // 1001 points, with fault messages between its packets
  for (std::size_t i = 0; i < large.size(); ++i) {
    script_->Datagram(large[i]);
    if (i % 2 == 0) script_->Datagram(fault);
  }
  script_->Datagrams(Frame4x(1, 143, 4000));  // closes the frame before
  ASSERT_TRUE(test_support::WaitUntil([&] { return script_->left() == 0 && sdk->frames_handed_over() == 1; }));
  const auto frames = log_.Frames();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].points.size(), 1001u);
  for (std::size_t k = 0; k < frames[0].points.size(); ++k) {
    ASSERT_EQ(frames[0].points[k].ring, k % 143) << "point " << k;  // packet order kept: no slot skipped
  }
  EXPECT_EQ(sdk->small_frames(), 1u);
  EXPECT_EQ(sdk->fault_messages(), 4u);
}

TEST_F(ProcessLoopTest, WithoutAFrameStartEvery4000PacketsAreDiscarded) {
  script_->Datagram(Packet4x(1, 1, 0));
  auto sdk = StartSdk(tp::ScriptedOptions(script_, 64));
  test_support::CaptureStdout();
  script_->Datagrams(std::vector<tp::Bytes>(8100, Packet4x(1, 1, 0)));  // the same azimuth: no frame ever starts
  ASSERT_TRUE(test_support::WaitUntil([&] { return script_->left() == 0 && sdk->failed_frame_starts() == 2; },
                                      std::chrono::seconds(60)));
  sdk->Stop();
  const std::string out = test_support::CapturedStdout();
  std::size_t lines = 0;
  for (std::size_t at = out.find("fail to start a new frame\n"); at != std::string::npos;
       at = out.find("fail to start a new frame\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(log_.Count(), 0u);
}

// A frame holds one turn at most: when a whole turn of datagrams is lost on the way, the next datagram lies a
// little past the last one (no wrap to see) but more than a turn later by the sensor's time and spin speed; it
// starts a frame instead of joining the old one. A frame of exactly one turn (the next a turn later) stays whole.
// A frame holds one turn at most, counted by azimuth: a frame whose datagrams after a whole turn lost (their
// numbers show it) go on a few degrees later is closed there; a step of the sensor's clock, forward or back, with
// the azimuths going on unbroken cuts nothing.
TEST_F(ProcessLoopTest, AFrameIsClosedWhenItsAzimuthsComeRoundNotOnAClockStep) {
  constexpr std::uint64_t kStart = 1704164645000000;
  constexpr std::uint64_t kTurnUs = 100000;  // 600 rpm
  const auto packet = [](std::uint32_t sequence, std::uint16_t azimuth, std::uint64_t time_us) {
    tp::BlockPacketSpec spec;
    spec.lasers = 16;
    spec.blocks = tp::SweepBlocks(2, 16, azimuth, 10);
    spec.spin_speed = 600;
    spec.date = tp::EpochDate(time_us);
    spec.sequence = sequence;
    return tp::Build6_1(spec);
  };
  script_->Datagram(packet(0, 100, kStart));
  auto sdk = StartSdk(tp::ScriptedOptions(script_));
  // Frame A: 40 datagrams from 10 degrees, 1 degree (278 us) apart, numbered 1 to 40.
  for (std::uint32_t i = 0; i < 40; ++i) script_->Datagram(packet(1 + i, 1000 + 100 * i, kStart + 278 * i));
  // A turn and 5 degrees lost: frame B at 55 degrees, again 40 datagrams; the sensor's clock steps 10 s forward
  // in it.
  const std::uint32_t b_first = 40 + 366;
  const std::uint64_t b = kStart + kTurnUs + 278 * 45;
  for (std::uint32_t i = 0; i < 40; ++i) {
    script_->Datagram(packet(b_first + i, 5500 + 100 * i, b + 278 * i + (i >= 20 ? 10000000 : 0)));
  }
  // Frame C (B ends at its wrap) spans just under a turn, its clock stepping 5 s back halfway, then a wrap closes
  // it.
  const std::uint64_t c = b + 10000000 + kTurnUs + 278 * 5;
  for (std::uint32_t i = 0; i < 40; ++i) {
    script_->Datagram(packet(b_first + 40 + i, static_cast<std::uint16_t>(6000 + 750 * i),
                             c + i * kTurnUs / 40 - (i >= 20 ? 5000000 : 0)));
  }
  script_->Datagram(packet(b_first + 80, 200, c + kTurnUs + 10));
  ASSERT_TRUE(test_support::WaitUntil([&] { return script_->left() == 0 && sdk->frames_handed_over() == 3; }));
  const auto frames = log_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& frame : frames) EXPECT_EQ(frame.points.size(), 40u * 32);
  EXPECT_EQ(sdk->frames_closed_at_a_turn(), 1u);  // A, by B's first
}

TEST_F(ProcessLoopTest, APacketOfAnotherSizeIsDroppedSoTheFrameHasNoHole) {
  script_->Datagram(Packet4x(128, 1, 0));
  auto sdk = StartSdk(tp::ScriptedOptions(script_));
  std::vector<tp::Bytes> frame = Frame4x(10, 128, 0);
  frame.insert(frame.begin() + 4, Packet4x(64, 1, 4));
  script_->Datagrams(frame);
  script_->Datagrams(Frame4x(1, 128, 3000));
  ASSERT_TRUE(test_support::WaitUntil([&] { return sdk->frames_handed_over() == 1; }));
  const auto frames = log_.Frames();
  ASSERT_EQ(frames[0].points.size(), 10u * 128);
  EXPECT_EQ(sdk->mismatched_packets(), 1u);
}

TEST_F(ProcessLoopTest, LossStatisticsOnlyHandsNothingOver) {
  script_->Datagram(Packet4x(128, 1, 0));
  auto sdk = std::make_unique<Sdk>(tp::ScriptedOptions(script_));
  DriverSettings settings = tp::PipelineSettings(scratch_.path());
  settings.decoder_settings.loss_statistics_only = true;
  ASSERT_TRUE(sdk->Init(settings));
  log_.Attach(*sdk);
  ASSERT_TRUE(sdk->Start());
  for (std::uint16_t start : {0, 2000, 4000}) script_->Datagrams(Frame4x(10, 128, start));
  ASSERT_TRUE(test_support::WaitUntil([&] { return script_->left() == 0; }));
  sdk->Stop();
  EXPECT_EQ(log_.Count(), 0u);
}

// A 4.3 scan of three frames; frames 0 and 1 are handed over (frame 0 without the datagram that selected the
// parser), frame 2 is never closed.
struct Scan {
  Scan() {
    spec.layout = tp::ScanLayout::k4_3;
    spec.frames = 2;
    spec.lasers = 64;
    spec.blocks = 2;
    spec.azimuth_step = 100;
    packets = tp::BuildScan(spec);
    for (std::size_t i = 1; i < packets.size(); ++i) {
      if (packets[i].starts_frame) ++frame;
      if (frame < 2) frames[frame].push_back(i);
    }
  }
  std::vector<tp::Bytes> Datagrams(std::size_t from) const {
    std::vector<tp::Bytes> out;
    for (std::size_t i = from; i < packets.size(); ++i) out.push_back(packets[i].bytes);
    return out;
  }
  tp::ScanSpec spec;
  std::vector<tp::ScanPacket> packets;
  std::size_t frame = 0;
  std::map<std::size_t, std::vector<std::size_t>> frames;  // frame -> its datagrams
};

void ExpectScanPoints(const Scan& scan, std::size_t frame, const ReceivedFrame& received) {
  const std::vector<std::size_t>& datagrams = scan.frames.at(frame);
  std::size_t k = 0;
  for (std::size_t d : datagrams) {
    for (const tp::ExpectedPoint& e : scan.packets[d].points) {
      ASSERT_LT(k, received.points.size());
      const Point& p = received.points[k++];
      const double a = e.azimuth * M_PI / 180.0;
      ASSERT_NEAR(p.x, e.distance * std::sin(a), 2e-4) << "frame " << frame << " point " << k - 1;
      ASSERT_NEAR(p.y, e.distance * std::cos(a), 2e-4) << "frame " << frame << " point " << k - 1;
      ASSERT_EQ(p.ring, e.ring);
      ASSERT_EQ(p.intensity, e.intensity);
    }
  }
  EXPECT_EQ(k, received.points.size());
}

TEST_F(ProcessLoopTest, FourWorkersFinishingOutOfOrderHandOverCompleteFrames) {
  const Scan scan;
  ASSERT_EQ(scan.frames.size(), 2u);
  script_->Datagram(scan.packets[0].bytes);
  LidarOptions options = tp::ScriptedOptions(script_);
  options.processors = 8;
  std::atomic<Lidar<Point>*> lidar{nullptr};
  const std::size_t per_packet = scan.spec.lasers * scan.spec.blocks;
  // The first packet of each frame is computed last of all but the packets dealt to its own worker (every
  // fourth): that worker waits until the other three have computed theirs.
  options.before_compute = [&](const LidarDecodedPacket& pkt) {
    if (pkt.packet_index != 0) return;
    Lidar<Point>* l = lidar.load();
    const auto frame = scan.frames.find(l->frame().frame_index);
    if (frame == scan.frames.end()) return;  // the frame that is never closed
    const std::size_t later = frame->second.size() - 1;
    const std::size_t others = later - later / 4;
    ASSERT_TRUE(test_support::WaitUntil([&] { return l->frame().points_num.load() >= others * per_packet; }));
  };
  auto sdk = std::make_unique<Sdk>(std::move(options));
  ASSERT_TRUE(sdk->Init(tp::PipelineSettings(scratch_.path(), 4)));
  lidar = sdk->lidar_ptr();
  ASSERT_EQ(lidar.load()->worker_count(), 4u);
  log_.Attach(*sdk);
  ASSERT_TRUE(sdk->Start());
  script_->Datagrams(scan.Datagrams(1));
  ASSERT_TRUE(test_support::WaitUntil([&] { return log_.Count() == 2; }));
  const auto frames = log_.Frames();
  for (std::size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(frames[f].points.size(), scan.frames.at(f).size() * per_packet);
    ExpectScanPoints(scan, f, frames[f]);
  }
}

TEST_F(ProcessLoopTest, OneComputingThreadGivesTheSamePoints) {
  const Scan scan;
  script_->Datagram(scan.packets[0].bytes);
  auto sdk = StartSdk(tp::ScriptedOptions(script_));
  script_->Datagrams(scan.Datagrams(1));
  ASSERT_TRUE(test_support::WaitUntil([&] { return log_.Count() == 2; }));
  const auto frames = log_.Frames();
  for (std::size_t f = 0; f < 2; ++f) ExpectScanPoints(scan, f, frames[f]);
}

TEST_F(ProcessLoopTest, StartAndASecondInitAreRefusedAfterInitTimedOut) {
  Sdk sdk(tp::ScriptedOptions(script_));
  DriverSettings settings = tp::PipelineSettings(scratch_.path());
  settings.input_settings.first_packet_timeout_ms = 200;
  test_support::CaptureStdout();
  EXPECT_FALSE(sdk.Start());
  EXPECT_FALSE(sdk.Init(settings));  // no datagram: no parser
  EXPECT_FALSE(sdk.Start());
  // A datagram now would make a parser that never got its settings; neither Init nor Start takes it.
  script_->Datagram(Packet4x(128, 1, 0));
  EXPECT_FALSE(sdk.Init(settings));
  EXPECT_FALSE(sdk.Start());
  const std::string out = test_support::CapturedStdout();
  EXPECT_NE(out.find("KorvaLidarSdk::Start: refused, the Lidar is not initialised (Init was not called)\n"),
            std::string::npos)
      << out;
  const std::string failed = "KorvaLidarSdk::Start: refused, the Lidar is not initialised (Init failed)\n";
  const auto first = out.find(failed);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(failed, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("KorvaLidarSdk::Init: refused, Init was called before"), std::string::npos) << out;
  EXPECT_EQ(sdk.frames_handed_over(), 0u);
}

// Stop from another thread, from the states in which the library waits.
TEST_F(ProcessLoopTest, StopEndsInitWaitingForAFirstPacket) {
  Sdk sdk(tp::ScriptedOptions(script_));
  auto init = std::async(std::launch::async, [&] { return sdk.Init(tp::PipelineSettings(scratch_.path())); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return sdk.lidar_ptr() != nullptr; }));
  auto stop = std::async(std::launch::async, [&] { sdk.Stop(); });
  ASSERT_EQ(stop.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(init.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(init.get());
  EXPECT_EQ(sdk.lidar_ptr(), nullptr);
  EXPECT_FALSE(sdk.Start());
}

TEST_F(ProcessLoopTest, StopEndsAProcessingLoopWaitingOnAFullDecodedRing) {
  script_->Datagram(Packet4x(128, 1, 0));
  LidarOptions options = tp::ScriptedOptions(script_, 8);
  // The parser thread holds its first packet until the stop: the decoded ring fills and the loop waits.
  std::atomic<Lidar<Point>*> lidar{nullptr};
  options.before_compute = [&](const LidarDecodedPacket&) {
    ASSERT_TRUE(test_support::WaitUntil([&] { return lidar.load()->StopRequested(); }));
  };
  auto sdk = std::make_unique<Sdk>(std::move(options));
  ASSERT_TRUE(sdk->Init(tp::PipelineSettings(scratch_.path())));
  lidar = sdk->lidar_ptr();
  ASSERT_TRUE(sdk->Start());
  script_->Datagrams(Frame4x(40, 128, 0));
  // 1 held, 8 in the decoded ring, 1 in the loop's hand, 8 in the raw ring, 1 in the receive thread's.
  ASSERT_TRUE(test_support::WaitUntil([&] { return script_->taken() >= 20; }));
  auto stop = std::async(std::launch::async, [&] { sdk->Stop(); });
  EXPECT_EQ(stop.wait_for(kHangGuard), std::future_status::ready);
}

TEST_F(ProcessLoopTest, StopEndsTheWaitForAFramesLastPoints) {
  script_->Datagram(Packet4x(128, 1, 0));
  LidarOptions options = tp::ScriptedOptions(script_);
  std::atomic<Lidar<Point>*> lidar{nullptr};
  std::atomic<bool> held{false};
  options.before_compute = [&](const LidarDecodedPacket& pkt) {
    if (pkt.packet_index != 3) return;
    held = true;
    ASSERT_TRUE(test_support::WaitUntil([&] { return lidar.load()->StopRequested(); }));
  };
  auto sdk = std::make_unique<Sdk>(std::move(options));
  ASSERT_TRUE(sdk->Init(tp::PipelineSettings(scratch_.path())));
  lidar = sdk->lidar_ptr();
  log_.Attach(*sdk);
  ASSERT_TRUE(sdk->Start());
  script_->Datagrams(Frame4x(10, 128, 0));
  script_->Datagrams(Frame4x(1, 128, 3000));  // the frame start: the loop waits for packet 3's points
  ASSERT_TRUE(test_support::WaitUntil([&] { return held.load() && script_->left() == 0; }));
  auto stop = std::async(std::launch::async, [&] { sdk->Stop(); });
  EXPECT_EQ(stop.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(log_.Count(), 0u);  // never a frame with points still missing
}

}  // namespace
}  // namespace korva::lidar
