// The datagram ledger of KorvaLidarSdk, as a property: a seeded random stream of 4.x frames on a scripted source,
// damaged with fault messages, 512-byte datagrams, datagrams of no known layout (before the layout is chosen) and
// datagrams its decode refuses (after), packets of another size, silences, frames too long for the frame, small
// rings and worker lists, stopped when everything was processed or at a random point. After Stop every datagram
// the source handed out is in the ledger exactly once, and the frames handed over hold the points of the
// datagrams the ledger says they hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "korva/lidar/korva_lidar_sdk.h"
#include "korva_test_packets/packet_builders.h"
#include "korva_test_packets/pipeline_settings.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva::lidar {
namespace {

namespace tp = test_packets;
using Point = LidarPointXYZIRT;
using Sdk = KorvaLidarSdk<Point>;

constexpr std::size_t kLasers = 32;  // points per datagram of the stream: one block
constexpr std::uint32_t kFramePackets = 64;

// One scripted entry: a datagram (its kind) or a silence.
// kUnknown comes before the layout is chosen, kRefused (the same bytes) after it.
enum class Kind { kData, kFault, k512, kUnknown, kRefused, kMismatched, kSilence };

struct Stream {
  std::vector<Kind> kinds;       // in script order
  std::vector<tp::Bytes> bytes;  // empty for a silence
  std::vector<std::size_t> frame_lengths;  // data datagrams of each frame, in order
  bool closed_at_end = false;              // a last datagram starts a frame after the last one

  void Add(Kind kind, tp::Bytes datagram = {}) {
    kinds.push_back(kind);
    bytes.push_back(std::move(datagram));
  }
  // Datagrams among the first `entries` entries.
  std::uint64_t DatagramsIn(std::uint64_t entries) const {
    std::uint64_t datagrams = 0;
    for (std::uint64_t i = 0; i < entries && i < kinds.size(); ++i) datagrams += kinds[i] != Kind::kSilence;
    return datagrams;
  }
  std::uint64_t Count(Kind kind) const {
    std::uint64_t count = 0;
    for (Kind k : kinds) count += k == kind;
    return count;
  }
};

// Frames whose first packet jumps from the frame before (more than 10 degrees); a frame of 70 packets outgrows
// the frame (64 packets) and is discarded. Damage only between the packets of the shorter frames, never before a
// frame's first packet, so a packet of another size never sets a frame's point count.
Stream RandomStream(std::mt19937& random) {
  Stream stream;
  std::uniform_int_distribution<int> percent(0, 99);
  if (percent(random) < 50) stream.Add(Kind::kUnknown, tp::Bytes(40, 0x00));  // before the layout is known
  stream.Add(Kind::kData, tp::Packet4x(kLasers, 1, 500));                     // chooses the layout
  const std::size_t lengths[] = {3, 20, 40, 70};
  const int frames = std::uniform_int_distribution<int>(2, 6)(random);
  for (int f = 0; f < frames; ++f) {
    const std::size_t length = lengths[std::uniform_int_distribution<std::size_t>(0, 3)(random)];
    stream.frame_lengths.push_back(length);
    const auto base = static_cast<std::uint16_t>(1000 + (f % 10) * 2500);
    for (std::size_t i = 0; i < length; ++i) {
      const auto azimuth = static_cast<std::uint16_t>(base + i);
      stream.Add(Kind::kData, tp::Packet4x(kLasers, 1, azimuth));
      if (length > kFramePackets) continue;
      const int damage = percent(random);
      if (damage < 5) {
        stream.Add(Kind::kFault, tp::Bytes(kFaultMessageLength, 0x7E));
      } else if (damage < 10) {
        stream.Add(Kind::k512, tp::Bytes(kDroppedDatagramLength, 0x11));
      } else if (damage < 15) {
        stream.Add(Kind::kRefused, tp::Bytes(40, 0x00));
      } else if (damage < 20) {
        stream.Add(Kind::kMismatched, tp::Packet4x(kLasers / 2, 1, azimuth));
      } else if (damage < 25) {
        stream.Add(Kind::kSilence);
      }
    }
  }
  stream.closed_at_end = percent(random) < 50;
  if (stream.closed_at_end) stream.Add(Kind::kData, tp::Packet4x(kLasers, 1, 29000));  // closes the last frame
  // Last, a fault message: once the loop counted it, it has taken every datagram before into its frame.
  stream.Add(Kind::kFault, tp::Bytes(kFaultMessageLength, 0x7E));
  return stream;
}

// What the processing loop makes of the stream's frames once it took everything and no packet was dropped from a
// worker list: a frame of more than 1000 points is handed over, a smaller one counted in small frames; a frame of
// more packets than the frame holds is discarded at its capacity and the rest goes on as a frame of its own; the
// last frame stays open (the closing datagram alone, when there is one).
struct Outcome {
  std::uint64_t handed_over = 0;  // datagrams
  std::uint64_t frames_handed_over = 0;
  std::uint64_t in_small_frames = 0;
  std::uint64_t small_frames = 0;
  std::uint64_t without_start = 0;
  std::uint64_t resets = 0;
  std::uint64_t open_at_stop = 0;
};

Outcome OutcomeOf(const Stream& stream) {
  Outcome outcome;
  std::vector<std::uint64_t> frames;
  for (std::size_t length : stream.frame_lengths) {
    std::uint64_t left = length;
    while (left >= kFramePackets) {
      outcome.without_start += kFramePackets;
      ++outcome.resets;
      left -= kFramePackets;
    }
    frames.push_back(left);
  }
  if (stream.closed_at_end) frames.push_back(1);
  for (std::size_t f = 0; f + 1 < frames.size(); ++f) {
    if (frames[f] == 0) continue;
    if (frames[f] * kLasers > 1000) {
      outcome.handed_over += frames[f];
      ++outcome.frames_handed_over;
    } else {
      outcome.in_small_frames += frames[f];
      ++outcome.small_frames;
    }
  }
  outcome.open_at_stop = frames.back();
  return outcome;
}

// The frames handed over: their datagrams (packet_num), and whether each held exactly their points.
struct HandedOver {
  std::mutex mutex;  // guards the members below
  std::uint64_t datagrams = 0;
  std::uint64_t frames = 0;
  bool points_match = true;
};

void RunSeed(std::uint32_t seed, const std::string& directory) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const Stream stream = RandomStream(random);
  std::uniform_int_distribution<int> coin(0, 1);
  const bool to_the_end = coin(random) == 1;
  const int thread_num = coin(random) == 1 ? 4 : 1;
  auto script = std::make_shared<tp::SourceScript>();
  LidarOptions options = tp::ScriptedOptions(script, coin(random) == 1 ? 4 : 256);
  options.processors = 8;
  options.frame_packet_capacity = kFramePackets;
  options.worker_list_capacity = coin(random) == 1 ? 1 : kWorkerListCapacity;
  // Without drops from a worker list every frame's fate is known beforehand.
  const bool no_list_drops = thread_num == 1 || options.worker_list_capacity != 1;
  const Outcome outcome = OutcomeOf(stream);
  Sdk sdk(std::move(options));

  HandedOver handed_over;
  sdk.SetPointCloudCallback([&](const LidarDecodedFrame<Point>& frame) {
    std::lock_guard<std::mutex> lock(handed_over.mutex);
    handed_over.datagrams += frame.packet_num;
    ++handed_over.frames;
    handed_over.points_match = handed_over.points_match && frame.points_num.load() == frame.packet_num * kLasers;
  });
  // Entries up to the datagram that chooses the layout go first: Init returns once it is taken.
  std::size_t first = 0;
  while (stream.kinds[first] != Kind::kData) ++first;
  for (std::size_t i = 0; i <= first; ++i) script->Datagram(stream.bytes[i]);
  ASSERT_TRUE(sdk.Init(tp::PipelineSettings(directory, thread_num)));
  ASSERT_TRUE(sdk.Start());
  for (std::size_t i = first + 1; i < stream.kinds.size(); ++i) {
    if (stream.kinds[i] == Kind::kSilence) {
      script->Result(kReceiveTimeout);
    } else {
      script->Datagram(stream.bytes[i]);
    }
  }
  Lidar<Point>* lidar = sdk.lidar_ptr();
  const std::uint64_t datagrams = stream.DatagramsIn(stream.kinds.size());
  if (to_the_end) {
    // Every datagram taken and through the ring: only the last frame may still be open.
    ASSERT_TRUE(test_support::WaitUntil([&] {
      return script->left() == 0 && lidar->raw_datagrams_pushed() + lidar->dropped_datagrams() == datagrams &&
             lidar->raw_datagrams_popped() == lidar->raw_datagrams_pushed();
    }));
    if (no_list_drops) {
      ASSERT_TRUE(test_support::WaitUntil([&] {
        return sdk.frames_handed_over() == outcome.frames_handed_over && sdk.small_frames() == outcome.small_frames &&
               sdk.failed_frame_starts() == outcome.resets && sdk.fault_messages() == stream.Count(Kind::kFault);
      })) << sdk.frames_handed_over() << " frames handed over, " << sdk.small_frames() << " small, "
          << sdk.failed_frame_starts() << " discarded";
    }
  } else {
    const auto stop_at = std::uniform_int_distribution<std::uint64_t>(first + 1, stream.kinds.size())(random);
    ASSERT_TRUE(test_support::WaitUntil([&] { return script->taken() >= stop_at; }));
  }
  sdk.Stop();

  const DatagramLedger ledger = sdk.Ledger();
  const std::uint64_t handed_out = stream.DatagramsIn(script->taken());
  EXPECT_EQ(ledger.Total(), handed_out) << ledger.DescribeLosses();
  EXPECT_EQ(ledger.layout_choice, 1u);
  std::lock_guard<std::mutex> lock(handed_over.mutex);
  EXPECT_EQ(ledger.handed_over, handed_over.datagrams);
  EXPECT_TRUE(handed_over.points_match);
  if (to_the_end) {
    EXPECT_EQ(handed_out, datagrams);
    // At most the packet the loop holds while it waits for the points of the frame before.
    EXPECT_LE(ledger.queued_at_stop, 1u) << ledger.DescribeLosses();
    EXPECT_EQ(ledger.fault_messages, stream.Count(Kind::kFault));
    EXPECT_EQ(ledger.length_512, stream.Count(Kind::k512));
    EXPECT_EQ(ledger.unrecognised, stream.Count(Kind::kUnknown));
    EXPECT_EQ(ledger.refused_by_decode, stream.Count(Kind::kRefused));
    EXPECT_EQ(ledger.mismatched, stream.Count(Kind::kMismatched));
    if (no_list_drops) {
      EXPECT_EQ(ledger.full_worker_list, 0u);
      EXPECT_EQ(ledger.queued_at_stop, 0u);
      EXPECT_EQ(ledger.handed_over, outcome.handed_over);
      EXPECT_EQ(ledger.in_small_frames, outcome.in_small_frames);
      EXPECT_EQ(ledger.in_frames_without_start, outcome.without_start);
      EXPECT_EQ(ledger.in_open_frame_at_stop, outcome.open_at_stop);
      EXPECT_EQ(ledger.other_layout + ledger.beyond_correction + ledger.kernel_drops + ledger.foreign_sender +
                    ledger.empty + ledger.oversize + ledger.unread_at_stop + ledger.cut_short +
                    ledger.loss_statistics_only,
                0u);
    }
  }
}

TEST(DatagramLedgerTest, EveryDatagramOfADamagedStreamIsHandedOverOrCountedOnce) {
  test_support::ScratchDir scratch("korva_ledger");
  for (std::uint32_t seed = 1; seed <= 40; ++seed) RunSeed(seed, scratch.path());
}

TEST(DatagramLedgerTest, TheLossesAreDescribedByReasonAndOnlyWhenNotZero) {
  DatagramLedger ledger;
  EXPECT_EQ(ledger.DescribeLosses(), "");
  ledger.handed_over = 7;
  EXPECT_EQ(ledger.DescribeLosses(), "");
  ledger.kernel_drops = 120;
  ledger.layout_choice = 1;
  ledger.unrecognised = 3;
  ledger.refused_by_decode = 1;
  ledger.other_layout = 4;
  ledger.beyond_correction = 5;
  ledger.cut_short = 1;
  ledger.fault_messages = 2;
  ledger.in_open_frame_at_stop = 30;
  EXPECT_EQ(ledger.DescribeLosses(),
            "120 datagrams dropped by the kernel (receive buffer full), 1 datagram cut short by the end of the "
            "capture, 1 datagram that chose the layout, 3 datagrams of no known layout, 1 datagram refused by the "
            "layout's decode, 4 datagrams of another layout, 5 datagrams beyond the correction, 2 fault messages, "
            "30 datagrams in the frame open at the stop");
  EXPECT_EQ(ledger.Total(), 174u);
}

// The datagrams taken per sender are said only when more than one sent; they are no reason of the total.
TEST(DatagramLedgerTest, TheDatagramsTakenPerSenderAreSaidWhenMoreThanOneSent) {
  DatagramLedger ledger;
  ledger.handed_over = 30;
  EXPECT_EQ(ledger.DescribeSenders(), "");
  ledger.taken_by_sender = {{"127.0.0.1", 30}};
  EXPECT_EQ(ledger.DescribeSenders(), "");
  ledger.taken_by_sender = {{"127.0.0.1", 16}, {"127.0.0.2", 14}, {"other hosts", 3}};
  EXPECT_EQ(ledger.DescribeSenders(), "127.0.0.1 (16), 127.0.0.2 (14), other hosts (3)");
  EXPECT_EQ(ledger.Total(), 30u);
}

}  // namespace
}  // namespace korva::lidar
