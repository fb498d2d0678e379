// Parser selection by the first datagram, the parser front's forwarding, destructor lines and capture pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korva/lidar/driver_settings.h"
#include "korva/lidar/sequence_order.h"
#include "korva/lidar/udp_parser.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "parser_test_support.h"
#include "udp1_4_parser.h"
#include "udp2_x_parser.h"
#include "udp3_x_parser.h"
#include "udp4_3_parser.h"
#include "udp6_1_parser.h"
#include "udp7_2_parser.h"
#include "udp_p40_parser.h"
#include "udp_p64_parser.h"

namespace korva::lidar {
namespace {

using namespace parser_test;  // Datagram, Frame, Point, StdoutCapture, tp
using Parser = GeneralParser<LidarPointXYZIRT>;

std::vector<std::uint8_t> Bytes(std::size_t size, std::vector<std::uint8_t> head) {
  head.resize(size, 0);
  return head;
}

template <template <typename> class Layout>
bool Is(const Parser* parser) {
  return dynamic_cast<const Layout<LidarPointXYZIRT>*>(parser) != nullptr;
}

TEST(ParserSelection, TableOfLengthsAndVersionPairs) {
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* model;  // nullptr: no parser
    bool (*is)(const Parser*);
  } cases[] = {
      // The legacy lengths select whatever the content.
      {Bytes(1262, {}), "Sorrel40", Is<UdpP40Parser>},
      {Bytes(1266, {0xEE, 0xFF, 7, 2}), "Sorrel40", Is<UdpP40Parser>},
      {Bytes(1256, {}), "Sorrel40", Is<UdpP40Parser>},
      {Bytes(1260, {}), "Sorrel40", Is<UdpP40Parser>},
      {Bytes(1194, {}), "Sorrel64", Is<UdpP64Parser>},
      {Bytes(1198, {}), "Sorrel64", Is<UdpP64Parser>},
      {Bytes(1270, {0xEE, 0xFF, 4, 3}), "Sorrel64", Is<UdpP64Parser>},
      {Bytes(1274, {}), "Sorrel64", Is<UdpP64Parser>},
      // Then the pre-header pairs.
      {Bytes(1000, {0xEE, 0xFF, 1, 4}), "Sorrel128", Is<Udp1_4Parser>},
      {Bytes(1000, {0xEE, 0xFF, 2, 4}), "SorrelE25-E1X", Is<Udp2_4Parser>},
      {Bytes(1000, {0xEE, 0xFF, 2, 5}), "SorrelE25-E2X", Is<Udp2_5Parser>},
      {Bytes(1000, {0xEE, 0xFF, 3, 1}), "SorrelQ", Is<Udp3_1Parser>},
      {Bytes(1000, {0xEE, 0xFF, 3, 2}), "SorrelQ128", Is<Udp3_2Parser>},
      {Bytes(1000, {0xEE, 0xFF, 4, 1}), "SorrelM128", Is<Udp4_3Parser>},
      {Bytes(1000, {0xEE, 0xFF, 4, 3}), "SorrelM128", Is<Udp4_3Parser>},
      {Bytes(1000, {0xEE, 0xFF, 6, 1}), "SorrelX", Is<Udp6_1Parser>},
      {Bytes(1000, {0xEE, 0xFF, 7, 2}), "SorrelF120", Is<Udp7_2Parser>},
      {Bytes(4, {0xEE, 0xFF, 7, 2}), "SorrelF120", Is<Udp7_2Parser>},
      // Unknown pairs and versions: nothing.
      {Bytes(1000, {0xEE, 0xFF, 5, 1}), nullptr, nullptr},
      {Bytes(1000, {0xEE, 0xFF, 4, 2}), nullptr, nullptr},
      {Bytes(1000, {0xEE, 0xFF, 7, 1}), nullptr, nullptr},
      {Bytes(1000, {0xEE, 0xFF, 1, 3}), nullptr, nullptr},
      {Bytes(1000, {0xEE, 0xFF, 2, 6}), nullptr, nullptr},
      {Bytes(1000, {0xEE, 0xFF, 3, 3}), nullptr, nullptr},
      {Bytes(3, {0xEE, 0xFF, 7}), nullptr, nullptr},
      // Bad delimiters.
      {Bytes(1000, {0xEE, 0x00, 4, 3}), nullptr, nullptr},
      {Bytes(1000, {0xFF, 0xEE, 4, 3}), nullptr, nullptr},
      {Bytes(1, {0xEE}), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes starting " + std::to_string(c.bytes[0]));
    std::string model = "unchanged";
    const auto parser = CreateParser<LidarPointXYZIRT>(Datagram(c.bytes), &model);
    if (c.model == nullptr) {
      EXPECT_EQ(parser, nullptr);
      EXPECT_EQ(model, "unchanged");
    } else {
      ASSERT_NE(parser, nullptr);
      EXPECT_EQ(model, c.model);
      EXPECT_TRUE(c.is(parser.get()));
    }
  }
}

TEST(ParserSelection, BadDelimiterIsReportedUnknownPairIsNot) {
  std::string model;
  StdoutCapture bad;
  EXPECT_EQ(CreateParser<LidarPointXYZIRT>(Datagram(Bytes(1000, {0xEE, 0x00})), &model), nullptr);
  EXPECT_EQ(bad.Stop(), "Packet with invaild delimiter\n");
  StdoutCapture unknown;
  EXPECT_EQ(CreateParser<LidarPointXYZIRT>(Datagram(Bytes(1000, {0xEE, 0xFF, 5, 1})), &model), nullptr);
  EXPECT_EQ(unknown.Stop(), "");
}

TEST(ParserSelection, TimeoutMarkerNeverSelects) {
  // A marker carries the last datagram's bytes: even a 1262-byte Sorrel40 datagram in it selects nothing.
  UdpParser<LidarPointXYZIRT> front;
  LidarDecodedPacket out{};
  EXPECT_EQ(front.DecodePacket(out, parser_test::TimeoutMarker(Bytes(1262, {0xEE, 0xFF, 4, 3}))), -1);
  EXPECT_EQ(front.parser(), nullptr);
  EXPECT_EQ(front.DecodePacket(out, Datagram(Bytes(1262, {}))), 0);
  EXPECT_NE(front.parser(), nullptr);
}

// Once the layout is chosen, a datagram announcing another one (another version pair, another legacy length) is
// refused before any decode, with its counts cleared; the chosen layout's next datagram decodes as before.
TEST(UdpParser, ADatagramOfAnotherLayoutIsRefusedAsSuchOnceTheLayoutIsChosen) {
  tp::BlockPacketSpec spinning;
  spinning.lasers = 16;
  spinning.blocks = tp::SweepBlocks(2, 16, 100, 20);
  tp::BlockPacketSpec sorrel;
  sorrel.blocks = tp::SweepBlocks(10, 40, 100, 20);
  tp::BlockPacketSpec minor1 = spinning;
  minor1.minor = 1;
  const tp::Bytes p4_3 = tp::Build4x(spinning);
  const tp::Bytes p4_1 = tp::Build4x(minor1);
  const tp::Bytes p6_1 = tp::Build6_1(spinning);
  const tp::Bytes p3_2 = tp::Build3_2(spinning);
  const tp::Bytes p40 = tp::BuildSorrel40(sorrel);
  tp::Bytes unknown_pair = p6_1;
  unknown_pair[3] = 9;  // 6.9: no parser knows it
  const struct {
    const char* name;
    tp::Bytes chosen;
    tp::Bytes other;
  } cases[] = {{"4.3 in 6.1", p6_1, p4_3}, {"6.1 in 4.3", p4_3, p6_1}, {"4.1 in 4.3", p4_3, p4_1},
               {"Sorrel40 in 3.2", p3_2, p40}, {"3.2 in Sorrel40", p40, p3_2}, {"6.9 in 6.1", p6_1, unknown_pair}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpParser<LidarPointXYZIRT> front;
    LidarDecodedPacket out{};
    ASSERT_EQ(front.DecodePacket(out, Datagram(c.chosen)), 0);
    ASSERT_NE(front.parser(), nullptr);
    ASSERT_EQ(front.DecodePacket(out, Datagram(c.chosen)), 0);
    out.points_num = 77;
    out.scan_complete = 1;
    EXPECT_EQ(front.DecodePacket(out, Datagram(c.other)), kDecodeOtherLayout);
    EXPECT_EQ(out.points_num, 0u);
    EXPECT_EQ(out.laser_num, 0u);
    EXPECT_EQ(out.scan_complete, 0);
    EXPECT_EQ(front.DecodePacket(out, Datagram(c.chosen)), 0);
    EXPECT_NE(out.points_num, 0u);
  }
}

// With a correction loaded, a datagram of more channels than it describes is refused: its points would be computed
// without their angles. One of the correction's channels or fewer decodes.
TEST(UdpParser, ADatagramOfChannelsBeyondTheCorrectionIsRefused) {
  std::vector<tp::AngleRow> rows;
  for (int id = 1; id <= 16; ++id) rows.push_back({id, 0.5 * id, 0.0});
  const std::string csv = tp::BuildAngleCorrectionCsv(rows);
  const auto packet = [](std::size_t lasers, std::uint16_t azimuth) {
    tp::BlockPacketSpec spec;
    spec.lasers = lasers;
    spec.blocks = tp::SweepBlocks(1, lasers, azimuth, 20);
    return tp::Build6_1(spec);
  };
  UdpParser<LidarPointXYZIRT> front;
  LidarDecodedPacket out{};
  ASSERT_EQ(front.DecodePacket(out, Datagram(packet(16, 100))), 0);
  EXPECT_EQ(front.DecodePacket(out, Datagram(packet(20, 200))), 0) << "no correction yet: nothing to check";
  ASSERT_EQ(front.LoadCorrectionString(reinterpret_cast<const std::uint8_t*>(csv.data()), csv.size()), 0);
  ASSERT_EQ(front.CorrectedChannels(), 16u);
  EXPECT_EQ(front.DecodePacket(out, Datagram(packet(16, 300))), 0);
  EXPECT_EQ(front.DecodePacket(out, Datagram(packet(8, 400))), 0);
  EXPECT_EQ(out.laser_num, 8u);
  EXPECT_EQ(front.DecodePacket(out, Datagram(packet(17, 500))), kDecodeBeyondCorrection);
  EXPECT_EQ(out.points_num, 0u);
  EXPECT_EQ(out.scan_complete, 0);
  // Its frame start stays: the frame it ends still closes there.
  EXPECT_EQ(front.DecodePacket(out, Datagram(packet(20, 100))), kDecodeBeyondCorrection);
  EXPECT_EQ(out.points_num, 0u);
  EXPECT_EQ(out.scan_complete, 1);
}

TEST(UdpParser, FirstPacketOnlySelectsAndTheParserIsNeverReplaced) {
  UdpParser<LidarPointXYZIRT> front;
  LidarDecodedPacket out{};
  out.points_num = 77;
  // A bad delimiter: no parser, the next packet is tried.
  EXPECT_EQ(front.DecodePacket(out, Datagram(Bytes(1000, {0x12, 0x34}))), 0);
  EXPECT_EQ(front.parser(), nullptr);
  tp::BlockPacketSpec spec;
  spec.blocks = tp::SweepBlocks(10, 40, 100, 20);
  const auto sorrel40 = tp::BuildSorrel40(spec);
  // The selecting packet is consumed without decoding.
  EXPECT_EQ(front.DecodePacket(out, Datagram(sorrel40)), 0);
  EXPECT_EQ(front.lidar_model(), "Sorrel40");
  EXPECT_EQ(out.points_num, 0u);
  Parser* chosen = front.parser();
  ASSERT_TRUE(Is<UdpP40Parser>(chosen));
  // A packet of another layout later is refused as such, never decoded; the parser stays.
  tp::ColumnPacketSpec column;
  column.channels.resize(8);
  EXPECT_EQ(front.DecodePacket(out, Datagram(tp::Build7_2(column))), kDecodeOtherLayout);
  EXPECT_EQ(out.points_num, 0u);
  EXPECT_EQ(front.parser(), chosen);
  EXPECT_EQ(front.lidar_model(), "Sorrel40");
  // The next Sorrel40 packet is decoded and computed.
  EXPECT_EQ(front.DecodePacket(out, Datagram(sorrel40)), 0);
  EXPECT_EQ(out.points_num, 400u);
  Frame frame(4096, 8);
  out.packet_index = 0;
  EXPECT_EQ(front.ComputePoints(frame, out), 0);
  EXPECT_EQ(frame.points_num.load(), 400u);
}

TEST(UdpParser, WithoutParserEverythingIsRefused) {
  UdpParser<LidarPointXYZIRT> front;
  Frame frame(512, 1);
  LidarDecodedPacket pkt{};
  EXPECT_EQ(front.ComputePoints(frame, pkt), -1);
  EXPECT_EQ(front.SetTransform(1, 2, 3, 0, 0, 0), -1);
  EXPECT_EQ(front.SetLossStatisticsOnly(true), -1);
  const std::string csv = "header\n1,0,0\n";
  EXPECT_EQ(front.LoadCorrectionString(parser_test::Bytes(csv), csv.size()), -1);
  StdoutCapture capture;
  front.SetFrameStart(true, 0, 10.0f);
  front.LoadCorrectionFile("/nonexistent");
  front.LoadFiretimesFile("/nonexistent");
  EXPECT_EQ(capture.Stop(), "parser is nullptr\n");
}

TEST(UdpParser, SettingsReachTheParser) {
  UdpParser<LidarPointXYZIRT> front;
  LidarDecodedPacket out{};
  ASSERT_EQ(front.DecodePacket(out, Datagram(Bytes(1000, {0xEE, 0xFF, 6, 1}))), 0);
  ASSERT_NE(front.parser(), nullptr);
  EXPECT_EQ(front.SetTransform(1, 2, 3, 0.1f, 0.2f, 0.3f), 0);
  EXPECT_EQ(front.parser()->transform(), (std::array<float, 6>{1, 2, 3, 0.1f, 0.2f, 0.3f}));
  front.SetFrameStart(false, 7, 12.5f);
  EXPECT_EQ(front.parser()->frame_start_azimuth(), 12.5f);
  EXPECT_EQ(front.SetLossStatisticsOnly(true), 0);
  EXPECT_TRUE(front.parser()->loss_statistics_only());
  const std::string csv = "header\n1,-15.0,1.5\n";
  EXPECT_EQ(front.LoadCorrectionString(parser_test::Bytes(csv), csv.size()), 0);
  EXPECT_TRUE(front.parser()->correction_loaded());
}

TEST(Parsers, DestructorLines) {
  const struct {
    std::vector<std::uint8_t> first;
    const char* lines;
  } cases[] = {
      {Bytes(1262, {}), "release general parser\nrelease general Parser\n"},
      {Bytes(1194, {}), "release general parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 6, 1}), "release general parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 1, 4}), "release general parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 3, 1}), "release general parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 3, 2}), "release general parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 2, 4}), "release Udp2_4Parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 2, 5}), "release Udp2_5Parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 4, 3}), "release Udp4_3Parser\nrelease general Parser\n"},
      {Bytes(100, {0xEE, 0xFF, 7, 2}), "release Udp7_2Parser \nrelease general Parser\n"},
  };
  for (const auto& c : cases) {
    std::string model;
    auto parser = CreateParser<LidarPointXYZIRT>(Datagram(c.first), &model);
    ASSERT_NE(parser, nullptr);
    StdoutCapture capture;
    parser.reset();
    EXPECT_EQ(capture.Stop(), c.lines) << model;
  }
  StdoutCapture capture;
  { GeneralParser<LidarPointXYZIRT> base; }
  EXPECT_EQ(capture.Stop(), "release general Parser\n");
}

// Capture pacing with an injected clock: the host clock advances only when the test says so, sleeps are recorded.
class PacingTest : public testing::Test {
 protected:
  static constexpr int kPacingPackets = UdpParser<LidarPointXYZIRT>::kPacingPackets;

  PacingTest()
      : front_({[this] { return now_us_; }, [this](std::int64_t us) {
                  sleeps_.push_back(us);
                  now_us_ += us;
                }}) {
    LidarDecodedPacket out{};
    tp::ColumnPacketSpec first;
    first.channels.resize(4);
    (void)front_.DecodePacket(out, Datagram(tp::Build7_2(first)));  // selects the 7.2 parser
    front_.SetPlaybackMode(true, kSourceCapture);
  }
  // One 7.2 datagram whose sensor time is `sensor_us`, decoded while the host clock reads `host_us`.
  void Decode(std::uint64_t sensor_us, std::int64_t host_us) {
    now_us_ = host_us;
    tp::ColumnPacketSpec spec;
    spec.channels.resize(4);
    spec.date = tp::EpochDate(sensor_us);
    LidarDecodedPacket out{};
    ASSERT_EQ(front_.DecodePacket(out, Datagram(tp::Build7_2(spec))), 0);
  }

  std::int64_t now_us_ = 0;
  std::vector<std::int64_t> sleeps_;
  UdpParser<LidarPointXYZIRT> front_;
};

TEST_F(PacingTest, SleepsForTheLeadOfTheCaptureEveryHundredPackets) {
  const std::uint64_t t0 = 1704164645000000u;
  // 100 packets 1 ms apart in the capture, decoded 0.1 ms apart on the host: the 100th sleeps 99 - 9.9 ms.
  for (int i = 0; i < 100; ++i) Decode(t0 + 1000u * i, 5000 + 100 * i);
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{99000 - 9900}));
  // Not paced: live sources, or synchronisation off.
  front_.SetPlaybackMode(false, kSourceCapture);
  for (int i = 100; i < 300; ++i) Decode(t0 + 1000u * i, 5000 + 100 * i);
  front_.SetPlaybackMode(true, kSourceLive);
  for (int i = 300; i < 500; ++i) Decode(t0 + 1000u * i, 5000 + 100 * i);
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(PacingTest, AReplayOfManyWindowsTakesTheCapturesSpan) {
  const std::uint64_t t0 = 1704164645000000u;
  constexpr int kPackets = 25 * kPacingPackets + 1;  // 25 windows after the first packet
  // 1 ms apart in the capture; each decode takes 0.1 ms of host time, sleeps take what they ask.
  const std::int64_t start = now_us_ = 5000;
  for (int i = 0; i < kPackets; ++i) {
    Decode(t0 + 1000u * i, now_us_);
    now_us_ += 100;
  }
  const double span = 1000.0 * (kPackets - 1);
  EXPECT_NEAR(static_cast<double>(now_us_ - start), span, 0.02 * span);
  // Every window sleeps alike: the capture's 100 ms less the 10 ms of decoding.
  ASSERT_EQ(sleeps_.size(), 25u);
  for (std::size_t w = 1; w < sleeps_.size(); ++w) EXPECT_EQ(sleeps_[w], 90000) << "window " << w;
}

TEST_F(PacingTest, DateJumpsNeverSleepLongOrForever) {
  const std::uint64_t t0 = 1704164645000000u;
  for (int i = 0; i < 100; ++i) Decode(t0 + i, 1000 + i);  // in step: no sleep
  EXPECT_TRUE(sleeps_.empty());
  // An hour forward in the capture: one sleep of 1 s, then pacing goes on from the new time.
  for (int i = 0; i < 100; ++i) Decode(t0 + 3600000000u + i, 2000 + i);
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_EQ(sleeps_[0], 1000000);
  // The next 100 packets are 1 ms apart in the capture and 10 us apart on the host: an ordinary sleep.
  for (int i = 100; i < 200; ++i) Decode(t0 + 3600000000u + 99u + 1000u * (i - 99), now_us_ + 10);
  ASSERT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(sleeps_[1], 100000 - 1000);
  // Backwards in the capture (unsigned, this would be a sleep of about 584,000 years): none.
  for (int i = 0; i < 100; ++i) Decode(t0 - 3600000000u + i, now_us_ + 10);
  EXPECT_EQ(sleeps_.size(), 2u);
}

}  // namespace
}  // namespace korva::lidar

namespace korva::lidar {
namespace {

// Sequence numbers: new ahead of the newest (also across the 2^32 wrap and past the remembered window), a repeat
// of one taken, and a late one behind the newest never taken; behind the window a number is late, never a repeat
// (its bit in the ring is another number's by then).
TEST(SequenceOrderTest, TellsNewRepeatedAndLateSequences) {
  using V = SequenceOrder::Verdict;
  std::vector<std::uint32_t> past_the_ring;
  for (std::uint32_t s = 1; s <= SequenceOrder::kRemembered + 6; ++s) past_the_ring.push_back(s);
  const struct {
    const char* name;
    std::vector<std::uint32_t> taken;
    std::uint32_t judged;
    V verdict;
    bool beyond;  // BeyondRemembered
  } cases[] = {
      {"first", {}, 7, V::kNew, false},
      {"next", {7}, 8, V::kNew, false},
      {"a gap", {7}, 20, V::kNew, false},
      {"the newest again", {7, 8}, 8, V::kDuplicate, false},
      {"an older one again", {7, 8, 9}, 7, V::kDuplicate, false},
      {"one skipped, arriving after", {7, 9}, 8, V::kLate, false},
      {"before the first taken", {7, 8}, 6, V::kLate, false},
      {"beyond the window behind", {1, 5000}, 1, V::kLate, true},
      {"taken once, now past the ring", past_the_ring, 5, V::kLate, true},
      {"the ring's oldest", past_the_ring, 7 + 1, V::kDuplicate, false},
      {"across the wrap", {0xFFFFFFFEu, 0xFFFFFFFFu}, 1, V::kNew, false},
      {"repeat across the wrap", {0xFFFFFFFFu, 1}, 0xFFFFFFFFu, V::kDuplicate, false},
      {"far behind: a counter that started again, or an old one", {900000}, 1, V::kLate, true},
      {"a step past the window forgets", {5, 5 + SequenceOrder::kRemembered}, 5, V::kLate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceOrder order;
    for (std::uint32_t s : c.taken) {
      ASSERT_EQ(order.Judge(s), V::kNew);
      order.Take(s);
    }
    EXPECT_EQ(order.Judge(c.judged), c.verdict);
    EXPECT_EQ(order.BeyondRemembered(c.judged), c.beyond);
  }
}

// Feeds datagrams through a front and gives each one's result by its place in `stream` once it is decided: held
// datagrams get theirs when a later one lets them go. Each datagram is a 6.1 one of its own azimuth, so the
// bytes tell which it was.
struct FrontRun {
  std::vector<int> results;  // by place in the stream; kDecodeHeld for those still held at the end
  std::uint64_t restarts = 0;
};
FrontRun RunFront(const std::vector<std::uint32_t>& stream, const std::vector<std::size_t>& silences_before = {}) {
  const auto datagram = [](std::uint32_t sequence, std::size_t place) {
    tp::BlockPacketSpec spec;
    spec.lasers = 8;
    spec.blocks = tp::SweepBlocks(2, 8, static_cast<std::uint16_t>(place * 10 % 36000), 1);
    spec.sequence = sequence;
    return Datagram(tp::Build6_1(spec));
  };
  UdpParser<LidarPointXYZIRT> front;
  LidarDecodedPacket out{};
  FrontRun run;
  run.results.assign(stream.size(), kDecodeHeld);
  std::vector<UdpPacket> sent;
  const auto place_of = [&](const UdpPacket& raw) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (run.results[i] == kDecodeHeld && raw.packet_len == sent[i].packet_len &&
          std::equal(raw.buffer, raw.buffer + raw.packet_len, sent[i].buffer)) {
        return i;
      }
    }
    ADD_FAILURE() << "a datagram let go that was not held";
    return std::size_t{0};
  };
  EXPECT_EQ(front.DecodePacket(out, datagram(1, 9999)), 0);  // chooses the layout only
  for (std::size_t i = 0; i < stream.size(); ++i) {
    for (std::size_t silence : silences_before) {
      if (silence == i) (void)front.DecodePacket(out, TimeoutMarker(tp::Bytes(40, 0)));
    }
    sent.push_back(datagram(stream[i], i));
    const int result = front.DecodePacket(out, sent.back());
    if (result != kDecodeHeld) run.results[i] = result;
    UdpPacket raw;
    int released = 0;
    while (front.NextReleased(&raw, out, &released)) run.results[place_of(raw)] = released;
  }
  run.restarts = front.sequence_restarts();
  return run;
}

// A counter that started again without a silence is told from late and repeated datagrams by the numbers after
// it: three going on from one another, further behind than the ring remembers, are a restart (counted once), and
// every datagram of the new run is taken; a lone old datagram, or old ones the stream does not follow, stay late;
// a repeated burst within the ring stays repeats.
TEST(UdpParser, ACounterThatStartsAgainIsToldByTheNumbersAfterIt) {
  constexpr int D = kDecodeDuplicate;
  constexpr int L = kDecodeLate;
  std::vector<std::uint32_t> lone_past_the_ring;
  for (std::uint32_t s = 1; s <= 1030; ++s) lone_past_the_ring.push_back(s);
  lone_past_the_ring.push_back(3);
  lone_past_the_ring.push_back(1031);
  std::vector<int> lone_past_the_ring_results(lone_past_the_ring.size(), 0);
  lone_past_the_ring_results[1030] = L;
  const struct {
    const char* name;
    std::vector<std::uint32_t> stream;
    std::vector<std::size_t> silences_before;
    std::vector<int> results;
    std::uint64_t restarts;
  } cases[] = {
      {"in order", {1, 2, 3}, {}, {0, 0, 0}, 0},
      {"a repeat, then on", {1, 2, 2, 3}, {}, {0, 0, D, 0}, 0},
      {"a late one, then on", {1, 3, 2, 4}, {}, {0, 0, L, 0}, 0},
      {"a restart without a silence", {90000, 90001, 1, 2, 3, 4}, {}, {0, 0, 0, 0, 0, 0}, 1},
      {"a restart with a gap and a late one in the new run",
       {90000, 90001, 1, 3, 2, 4, 5},
       {},
       {0, 0, 0, 0, L, 0, 0},
       1},
      {"a restart whose first datagram repeats", {90000, 1, 1, 2, 3}, {}, {0, 0, D, 0, 0}, 1},
      {"a restart with an old datagram inside", {90000, 1, 89990, 2, 3}, {}, {0, 0, L, 0, 0}, 1},
      {"a restart with a silence", {90000, 90001, 1, 2}, {2}, {0, 0, 0, 0}, 0},
      {"a restart's first datagram, then a silence", {90000, 1, 2, 3}, {2}, {0, 0, 0, 0}, 1},
      {"a restart's first datagram, a silence, then its repeat", {90000, 1, 1, 2}, {2}, {0, 0, D, 0}, 1},
      {"an old datagram, then a silence", {90000, 1, 5000}, {2}, {0, L, 0}, 0},
      {"a lone old datagram stays late", {90000, 90001, 5, 90002}, {}, {0, 0, L, 0}, 0},
      {"a lone old datagram, then a restart", {90000, 90001, 60000, 1, 2, 3}, {}, {0, 0, L, 0, 0, 0}, 1},
      {"a late one the ring remembers is never a restart's", {90000, 90002, 90001, 90003}, {}, {0, 0, L, 0}, 0},
      {"old datagrams the stream does not follow", {90000, 5, 6, 90001}, {}, {0, L, L, 0}, 0},
      {"a repeated burst within the ring", {5, 6, 7, 8, 5, 6, 7, 8, 9}, {}, {0, 0, 0, 0, D, D, D, D, 0}, 0},
      {"late past the ring, its bit another's", lone_past_the_ring, {}, lone_past_the_ring_results, 0},
      {"held at the end: what the order said is what it stays", {90000, 1}, {}, {0, kDecodeHeld}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontRun run = RunFront(c.stream, c.silences_before);
    EXPECT_EQ(run.results, c.results);
    EXPECT_EQ(run.restarts, c.restarts);
  }
}

// The front refuses a repeated or late datagram of every layout that numbers its datagrams before its decode, so
// it moves no frame detection: a late datagram from before a frame start starts no second one. Sequence 0 and
// layouts (or flags) without a number are never checked; a silence forgets the numbers taken.
TEST(UdpParser, RepeatedAndLateDatagramsAreRefusedBeforeTheirDecodeInEveryNumberedLayout) {
  const auto spinning = [](std::uint32_t sequence, std::uint16_t azimuth, bool flag) {
    tp::BlockPacketSpec spec;
    spec.lasers = 8;
    spec.blocks = tp::SweepBlocks(2, 8, azimuth, 20);
    spec.with_sequence = flag;
    spec.sequence = sequence;
    return spec;
  };
  const struct {
    const char* name;
    tp::Bytes (*build)(const tp::BlockPacketSpec&);
    bool flag;
    bool numbered;
  } cases[] = {{"6.1", tp::Build6_1, false, true},   {"3.1", tp::Build3_1, false, true},
               {"3.2", tp::Build3_2, true, true},    {"1.4", tp::Build1_4, true, true},
               {"4.3", tp::Build4x, true, true},     {"3.2 unflagged", tp::Build3_2, false, false},
               {"4.3 unflagged", tp::Build4x, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpParser<LidarPointXYZIRT> front;
    LidarDecodedPacket out{};
    ASSERT_EQ(front.DecodePacket(out, Datagram(c.build(spinning(1, 35000, c.flag)))), 0);  // chooses
    ASSERT_EQ(front.DecodePacket(out, Datagram(c.build(spinning(2, 35500, c.flag)))), 0);
    ASSERT_EQ(front.DecodePacket(out, Datagram(c.build(spinning(4, 100, c.flag)))), 0);  // 3 is late
    const int repeat = front.DecodePacket(out, Datagram(c.build(spinning(4, 100, c.flag))));
    const int late = front.DecodePacket(out, Datagram(c.build(spinning(3, 35950, c.flag))));
    if (!c.numbered) {
      EXPECT_EQ(repeat, 0);
      EXPECT_EQ(late, 0);
      continue;
    }
    EXPECT_EQ(repeat, kDecodeDuplicate);
    EXPECT_EQ(late, kDecodeLate);
    EXPECT_EQ(out.points_num, 0u);
    // The late one moved nothing: the next datagram continues the frame.
    ASSERT_EQ(front.DecodePacket(out, Datagram(c.build(spinning(5, 140, c.flag)))), 0);
    EXPECT_EQ(out.scan_complete, 0);
    // Sequence 0 is never checked.
    EXPECT_EQ(front.DecodePacket(out, Datagram(c.build(spinning(0, 180, c.flag)))), 0);
    EXPECT_EQ(front.DecodePacket(out, Datagram(c.build(spinning(0, 220, c.flag)))), 0);
    UdpPacket raw;
    int released = 0;
    EXPECT_FALSE(front.NextReleased(&raw, out, &released));
  }
  // 7.2: one column a datagram; a late column from before the column index dropped would start a frame.
  UdpParser<LidarPointXYZIRT> front;
  LidarDecodedPacket out{};
  const auto column = [](std::uint32_t sequence, std::uint16_t index) {
    tp::ColumnPacketSpec spec;
    spec.channels.resize(8);
    spec.column = index;
    spec.sequence = sequence;
    return Datagram(tp::Build7_2(spec));
  };
  ASSERT_EQ(front.DecodePacket(out, column(1, 10)), 0);
  ASSERT_EQ(front.DecodePacket(out, column(2, 11)), 0);
  ASSERT_EQ(front.DecodePacket(out, column(4, 0)), 0);
  EXPECT_EQ(front.DecodePacket(out, column(4, 0)), kDecodeDuplicate);
  EXPECT_EQ(front.DecodePacket(out, column(3, 12)), kDecodeLate);
  ASSERT_EQ(front.DecodePacket(out, column(5, 1)), 0);
  EXPECT_EQ(out.scan_complete, 0);
  // After a silence the numbers start afresh: a LiDAR that started again counts from 1.
  EXPECT_EQ(front.DecodePacket(out, column(2, 2)), kDecodeDuplicate);
  (void)front.DecodePacket(out, TimeoutMarker(tp::Bytes(40, 0)));
  EXPECT_EQ(front.DecodePacket(out, column(2, 0)), 0);
  EXPECT_EQ(front.DecodePacket(out, column(1, 1)), kDecodeLate);
  EXPECT_EQ(front.sequence_restarts(), 0u);
}

}  // namespace
}  // namespace korva::lidar
