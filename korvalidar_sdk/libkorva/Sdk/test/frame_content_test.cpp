// What the frames hold, as a property: seeded random streams of the 4.3 (mirror frames, ended by a jump or by a
// pause) and 6.1 (spinning) layouts with a correction of 16 channels, damaged with datagrams that look valid:
// another layout's (which would start a frame if decoded as this one), more channels than the correction
// describes, fewer channels than the frame's, fault messages, silences at random azimuths and datagrams lost at a
// frame's end, repeated datagrams (the one before, or one of an earlier frame) and a frame's last datagram arriving
// only after the next frame began. Every datagram is numbered (the 4.3 ones flag their sequence numbers). A model
// of the stream, built here from what the test sent, says where each frame starts; every
// frame handed over must hold, point for point (ring, range, intensity), the model's frame less the datagrams
// counted under a reason, and each reason's count must be exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "korva/lidar/korva_lidar_sdk.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "korva_test_packets/pipeline_settings.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva::lidar::frame_content {
namespace {

namespace tp = test_packets;
using Point = LidarPointXYZIRT;
using Sdk = KorvaLidarSdk<Point>;

constexpr std::size_t kChannels = 16;  // of the correction and of the stream's datagrams
constexpr std::size_t kBlocks = 2;
constexpr std::uint8_t kUnitMm = 4;
constexpr std::uint16_t kMirrorSpacing = 12000;  // 4.3 mirror frames start at 0, 120 and 240 degrees
constexpr std::uint16_t kMarkerAt = 7625;        // a silence here after a mirror frame's start closes the frame

enum class Layout { k4_3, k6_1 };

// One point as the test can read it back from any layout's computation.
struct ExpectedPoint {
  std::uint16_t ring;
  double range;  // metres
  std::uint8_t intensity;
};

// A datagram of the stream's layout with `lasers` channels and the given block azimuths; channel values made
// from `index`, so every datagram's points differ, and `index` + 1 its sequence number.
tp::Bytes Datagram(Layout layout, std::size_t lasers, const std::vector<std::uint16_t>& azimuths, std::size_t index,
                   std::vector<ExpectedPoint>* points) {
  tp::BlockPacketSpec spec;
  spec.lasers = lasers;
  spec.with_sequence = true;
  spec.sequence = static_cast<std::uint32_t>(index + 1);
  spec.distance_unit_mm = kUnitMm;
  for (std::uint16_t azimuth : azimuths) {
    tp::BlockSpec block;
    block.azimuth = azimuth;
    for (std::size_t k = 0; k < lasers; ++k) {
      const auto distance = static_cast<std::uint16_t>(500 + (index * 37 + k * 11) % 20000);
      const auto reflectivity = static_cast<std::uint8_t>((index + 3 * k) % 256);
      block.channels.push_back({distance, reflectivity});
      if (points != nullptr) {
        points->push_back({static_cast<std::uint16_t>(k), distance * kUnitMm / 1000.0, reflectivity});
      }
    }
    spec.blocks.push_back(block);
  }
  return layout == Layout::k4_3 ? tp::Build4x(spec) : tp::Build6_1(spec);
}

// kRepeat: a copy of an earlier data datagram; kLate: a frame's last data datagram, sent after the next frame's
// first ones.
enum class Kind { kData, kOtherLayout, kBeyondCorrection, kMismatched, kFault, kSilence, kRepeat, kLate };

struct Entry {
  Kind kind;
  tp::Bytes bytes;                      // empty for a silence
  std::vector<std::uint16_t> azimuths;  // the blocks' (data, beyond the correction and mismatched)
  std::vector<ExpectedPoint> points;    // data only
  std::uint32_t sequence = 0;           // of the datagrams the layout decodes
};

struct Stream {
  Layout layout;
  std::vector<Entry> entries;  // entries[0] chooses the layout
  std::size_t Count(Kind kind) const {
    std::size_t count = 0;
    for (const Entry& entry : entries) count += entry.kind == kind;
    return count;
  }
};

Stream RandomStream(std::mt19937& random) {
  std::uniform_int_distribution<int> percent(0, 99);
  Stream stream;
  stream.layout = percent(random) < 50 ? Layout::k4_3 : Layout::k6_1;
  const Layout other = stream.layout == Layout::k4_3 ? Layout::k6_1 : Layout::k4_3;
  std::size_t index = 0;
  std::vector<std::size_t> data;  // positions of the data entries so far
  const auto add = [&](Kind kind, Layout layout, std::size_t lasers, std::vector<std::uint16_t> azimuths) {
    Entry entry{kind, {}, azimuths, {}, static_cast<std::uint32_t>(index + 1)};
    entry.bytes = Datagram(layout, lasers, azimuths, index++, kind == Kind::kData ? &entry.points : nullptr);
    if (kind == Kind::kData) data.push_back(stream.entries.size());
    stream.entries.push_back(std::move(entry));
  };
  Entry withheld{Kind::kLate, {}, {}, {}};  // a frame's last datagram, sent late (no bytes: none)
  std::size_t withheld_until = 0;           // sent after this many datagrams of the next frame
  std::size_t since_silence = 0;            // the first position in `data` after the last silence
  const int frames = std::uniform_int_distribution<int>(3, 6)(random);
  for (int f = 0; f <= frames; ++f) {  // the last one only starts: it closes the frame before
    const bool last = f == frames;
    const bool paused = stream.layout == Layout::k4_3 && percent(random) < 50;
    const std::size_t datagrams = last ? 1 : std::uniform_int_distribution<std::size_t>(33, 40)(random);
    const std::uint16_t base =
        stream.layout == Layout::k4_3 ? static_cast<std::uint16_t>((f % 3) * kMirrorSpacing + 500) : 100;
    // A paused frame sweeps to the marker's azimuth, a jumping one 90 degrees (past it: a silence there closes
    // the frame early); steps stay below 10 degrees.
    const std::uint32_t span = paused ? kMarkerAt - 500 : 9000;
    const std::uint32_t blocks = static_cast<std::uint32_t>(datagrams * kBlocks);
    const std::size_t lost_at_end =
        paused && percent(random) < 40 ? std::uniform_int_distribution<std::size_t>(1, 6)(random) : 0;
    for (std::size_t d = 0; d < datagrams; ++d) {
      std::vector<std::uint16_t> azimuths;
      for (std::size_t b = 0; b < kBlocks; ++b) {
        const std::uint32_t n = static_cast<std::uint32_t>(d * kBlocks + b);
        azimuths.push_back(static_cast<std::uint16_t>(base + (blocks > 1 ? span * n / (blocks - 1) : 0)));
      }
      if (f == 0 && d == 0) {
        add(Kind::kData, stream.layout, kChannels, azimuths);  // chooses the layout: decoded for its channels only
        data.clear();
      }
      if (d + lost_at_end >= datagrams) continue;  // lost on the way
      add(Kind::kData, stream.layout, kChannels, azimuths);
      if (!withheld.bytes.empty() && d + 1 == withheld_until) {
        stream.entries.push_back(std::move(withheld));
        withheld = Entry{Kind::kLate, {}, {}, {}};
      }
      if (!last && f > 0 && d + 1 + lost_at_end == datagrams && percent(random) < 30) {
        // Its frame's last: sent after 1 to 3 datagrams of the next frame.
        withheld = std::move(stream.entries.back());
        stream.entries.pop_back();
        data.pop_back();
        withheld.kind = Kind::kLate;
        withheld_until = std::uniform_int_distribution<std::size_t>(1, 3)(random);
        continue;
      }
      if (last || d == 0) continue;  // damage inside a frame, after its first datagram
      const int damage = percent(random);
      const std::uint16_t here = azimuths.back();
      if (damage < 4) {
        add(Kind::kOtherLayout, other, kChannels, {static_cast<std::uint16_t>((here + 18000) % 36000)});
      } else if (damage < 8) {
        add(Kind::kBeyondCorrection, stream.layout, kChannels + 4, {here});
      } else if (damage < 11) {
        add(Kind::kMismatched, stream.layout, kChannels / 2, {here, here});
      } else if (damage < 14) {
        stream.entries.push_back({Kind::kFault, tp::Bytes(kFaultMessageLength, 0x7E), {}, {}});
      } else if (damage < 19 && withheld.bytes.empty()) {
        stream.entries.push_back({Kind::kSilence, {}, {}, {}});
        since_silence = data.size();
      } else if (damage < 25) {
        // The one just sent, or one of any frame before since the last silence (which starts the numbers afresh).
        const std::size_t pick =
            percent(random) < 50
                ? data.back()
                : data[std::uniform_int_distribution<std::size_t>(since_silence, data.size() - 1)(random)];
        Entry repeat = stream.entries[pick];
        repeat.kind = Kind::kRepeat;
        repeat.points.clear();
        stream.entries.push_back(std::move(repeat));
      }
    }
    if (paused && !last) {
      stream.entries.push_back({Kind::kSilence, {}, {}, {}});
      since_silence = data.size();
    }
  }
  // Last, a fault message: once the loop counted it, it has taken every datagram before into its frame.
  stream.entries.push_back({Kind::kFault, tp::Bytes(kFaultMessageLength, 0x7E), {}, {}});
  return stream;
}

// The frames the stream holds, by the layouts' own rules: a 4.3 block more than 10 degrees from the one before
// starts a frame, and so does a silence within 2 degrees of a mirror frame's start + 76.25 degrees (the block after
// it then compares with none); a 6.1 block more than 3 degrees below the one before starts a frame. Datagrams of
// another layout carry no azimuth; those beyond the correction or of another point count do, but no points. A
// decoded datagram whose sequence number came before is a duplicate, one below the highest that came before a
// late one (both since the last silence): neither counts for a frame.
struct Model {
  std::vector<std::vector<ExpectedPoint>> frames;  // closed frames, in order
  std::vector<std::uint64_t> datagrams;            // of each closed frame
  std::uint64_t open_datagrams = 0;                // of the frame the stream leaves open
  std::uint64_t duplicates = 0;
  std::uint64_t late = 0;
};

Model ModelOf(const Stream& stream) {
  Model model;
  std::vector<ExpectedPoint> frame;
  std::uint64_t frame_datagrams = 0;
  std::int32_t last = 0;                                      // 0: none to compare with
  std::vector<bool> taken(stream.entries.size() + 2, false);  // by sequence number
  std::uint32_t highest = 0;
  const auto close = [&] {
    model.frames.push_back(frame);
    model.datagrams.push_back(frame_datagrams);
    frame.clear();
    frame_datagrams = 0;
  };
  for (std::size_t i = 1; i < stream.entries.size(); ++i) {
    const Entry& entry = stream.entries[i];
    if (entry.kind == Kind::kSilence) {
      std::fill(taken.begin(), taken.end(), false);  // the numbers start afresh
      highest = 0;
      if (stream.layout != Layout::k4_3 || last == 0) continue;
      bool closes = false;
      for (int m = 0; m < 3; ++m) closes = closes || std::abs(m * kMirrorSpacing + kMarkerAt - last) < 200;
      if (closes) {
        close();
        last = 0;
      }
      continue;
    }
    if (entry.kind == Kind::kOtherLayout || entry.kind == Kind::kFault) continue;  // never decoded
    if (taken[entry.sequence]) {
      ++model.duplicates;
      continue;
    }
    if (entry.sequence < highest) {
      ++model.late;
      continue;
    }
    taken[entry.sequence] = true;
    highest = entry.sequence;
    bool starts = false;
    for (std::uint16_t azimuth : entry.azimuths) {
      if (stream.layout == Layout::k4_3) {
        starts = starts || (last != 0 && std::abs(azimuth - last) > 1000);
      } else {
        starts = starts || (azimuth < last && last - azimuth > 300);
      }
      last = azimuth;
    }
    if (starts) close();
    if (entry.kind != Kind::kData && entry.kind != Kind::kLate) continue;
    frame.insert(frame.end(), entry.points.begin(), entry.points.end());
    ++frame_datagrams;
  }
  model.open_datagrams = frame_datagrams;
  return model;
}

tp::Bytes CorrectionOf(Layout layout) {
  if (layout == Layout::k6_1) {
    std::vector<tp::AngleRow> rows;
    for (std::size_t id = 1; id <= kChannels; ++id) rows.push_back({static_cast<long long>(id), 0.5 * id, 0.1});
    const std::string text = tp::BuildAngleCorrectionCsv(rows);
    return tp::Bytes(text.begin(), text.end());
  }
  tp::MirrorCorrectionSpec mirror;
  mirror.channels = kChannels;
  mirror.mirror_frames = 3;
  mirror.start_frames = {0, 120 * 25600, 240 * 25600};
  mirror.end_frames = {110 * 25600, 230 * 25600, 350 * 25600};
  return tp::BuildMirrorCorrection(mirror);
}

struct HandedOver {
  std::mutex mutex;  // guards frames
  std::vector<std::vector<Point>> frames;
};

// The damage a seed's stream carried, summed over the seeds: each kind must have come up.
struct DamageSeen {
  std::uint64_t repeats = 0;
  std::uint64_t late = 0;
};

void RunSeed(std::uint32_t seed, const test_support::ScratchDir& scratch, DamageSeen* seen) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const Stream stream = RandomStream(random);
  const Model model = ModelOf(stream);
  seen->repeats += stream.Count(Kind::kRepeat);
  seen->late += stream.Count(Kind::kLate);
  SCOPED_TRACE(stream.layout == Layout::k4_3 ? "4.3" : "6.1");

  auto script = std::make_shared<tp::SourceScript>();
  LidarOptions options = tp::ScriptedOptions(script);
  options.processors = 8;
  Sdk sdk(std::move(options));
  HandedOver handed_over;
  sdk.SetPointCloudCallback([&](const LidarDecodedFrame<Point>& frame) {
    std::lock_guard<std::mutex> lock(handed_over.mutex);
    handed_over.frames.emplace_back(frame.points.get(), frame.points.get() + frame.points_num.load());
  });
  const tp::Bytes correction = CorrectionOf(stream.layout);
  const int thread_num = std::uniform_int_distribution<int>(0, 1)(random) == 1 ? 4 : 1;
  DriverSettings settings = tp::PipelineSettings(scratch.path(), thread_num);
  settings.input_settings.correction_file_path =
      scratch.Write("correction.dat", std::string(correction.begin(), correction.end()));
  settings.input_settings.correction_required = true;
  script->Datagram(stream.entries[0].bytes);
  ASSERT_TRUE(sdk.Init(settings));
  ASSERT_TRUE(sdk.Start());
  for (std::size_t i = 1; i < stream.entries.size(); ++i) {
    if (stream.entries[i].kind == Kind::kSilence) {
      script->Result(kReceiveTimeout);
    } else {
      script->Datagram(stream.entries[i].bytes);
    }
  }
  std::size_t large = 0;
  std::size_t small = 0;
  for (const auto& frame : model.frames) (frame.size() > 1000 ? large : small) += !frame.empty();
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return sdk.frames_handed_over() == large && sdk.small_frames() == small &&
           sdk.fault_messages() == stream.Count(Kind::kFault);
  })) << sdk.frames_handed_over()
      << " of " << large << " frames handed over, " << sdk.small_frames() << " of " << small << " small ones; "
      << sdk.Ledger().DescribeLosses();
  sdk.Stop();

  // Point for point.
  std::lock_guard<std::mutex> lock(handed_over.mutex);
  std::size_t next = 0;
  std::uint64_t handed_over_datagrams = 0;
  std::uint64_t small_datagrams = 0;
  for (std::size_t f = 0; f < model.frames.size(); ++f) {
    const auto& expected = model.frames[f];
    if (expected.size() <= 1000) {
      small_datagrams += model.datagrams[f];
      continue;
    }
    handed_over_datagrams += model.datagrams[f];
    ASSERT_LT(next, handed_over.frames.size()) << "frame " << f;
    const std::vector<Point>& got = handed_over.frames[next++];
    ASSERT_EQ(got.size(), expected.size()) << "frame " << f;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const Point& p = got[k];
      const double range = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
      ASSERT_EQ(p.ring, expected[k].ring) << "frame " << f << " point " << k;
      ASSERT_NEAR(range, expected[k].range, 1e-3) << "frame " << f << " point " << k;
      ASSERT_EQ(p.intensity, expected[k].intensity) << "frame " << f << " point " << k;
    }
  }
  EXPECT_EQ(next, handed_over.frames.size());

  // Each reason exactly.
  const DatagramLedger ledger = sdk.Ledger();
  std::uint64_t sent = 0;
  for (const Entry& entry : stream.entries) sent += entry.kind != Kind::kSilence;
  EXPECT_EQ(ledger.Total(), sent) << ledger.DescribeLosses();
  EXPECT_EQ(ledger.layout_choice, 1u);
  EXPECT_EQ(ledger.handed_over, handed_over_datagrams);
  EXPECT_EQ(ledger.in_small_frames, small_datagrams);
  EXPECT_EQ(ledger.in_open_frame_at_stop, model.open_datagrams);
  EXPECT_EQ(ledger.other_layout, stream.Count(Kind::kOtherLayout));
  EXPECT_EQ(ledger.beyond_correction, stream.Count(Kind::kBeyondCorrection));
  EXPECT_EQ(ledger.mismatched, stream.Count(Kind::kMismatched));
  EXPECT_EQ(ledger.fault_messages, stream.Count(Kind::kFault));
  EXPECT_EQ(ledger.duplicate, model.duplicates);
  EXPECT_EQ(model.duplicates, stream.Count(Kind::kRepeat)) << "every repeat is of a datagram taken";
  EXPECT_EQ(ledger.late, model.late);
  EXPECT_EQ(model.late, stream.Count(Kind::kLate)) << "every late one comes after a datagram sent after it";
  EXPECT_EQ(ledger.refused_by_decode, 0u);
  EXPECT_EQ(ledger.in_frames_without_start, 0u);
  EXPECT_EQ(ledger.queued_at_stop, 0u);
}

TEST(FrameContentTest, EveryFrameHoldsItsOwnDatagramsPointForPointAndEveryOtherIsCountedForItsReason) {
  test_support::ScratchDir scratch("korva_frame_content");
  DamageSeen seen;
  for (std::uint32_t seed = 1; seed <= 40 && !HasFailure(); ++seed) RunSeed(seed, scratch, &seen);
  EXPECT_GT(seen.repeats, 0u);
  EXPECT_GT(seen.late, 0u);
}

}  // namespace
}  // namespace korva::lidar::frame_content
