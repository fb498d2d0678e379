// The Lidar on a scripted source: what the receive thread puts into the raw ring, the thread count it starts,
// the correction it loads, and the waits of Init.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "korva/lidar/lidar.h"
#include "korva_test_packets/correction_builders.h"
#include "korva_test_packets/packet_builders.h"
#include "korva_test_packets/pipeline_settings.h"
#include "test_support/captured_output.h"
#include "test_support/free_port.h"
#include "test_support/scratch_dir.h"
#include "test_support/text_lines.h"
#include "test_support/wait_until.h"
#include "udp4_3_parser.h"

namespace korva::lidar {
namespace {

namespace tp = test_packets;
using Point = LidarPointXYZIRT;
constexpr auto kHangGuard = std::chrono::seconds(20);  // a bound against hangs, not a timing check

using tp::Packet4x;

class LidarTest : public testing::Test {
 protected:
  std::unique_ptr<Lidar<Point>> MakeLidar(int processors = 8) {
    LidarOptions options = tp::ScriptedOptions(script_);
    options.processors = processors;
    return std::make_unique<Lidar<Point>>(std::move(options));
  }
  DriverSettings Settings(int thread_num = 1) { return tp::PipelineSettings(scratch_.path(), thread_num); }

  // Pops raw packets until `count` came or the guard passed.
  std::vector<UdpPacket> PopRaw(Lidar<Point>& lidar, std::size_t count) {
    std::vector<UdpPacket> packets;
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    UdpPacket pkt;
    while (packets.size() < count && std::chrono::steady_clock::now() < limit) {
      if (lidar.PopRawPacket(pkt) == 0) packets.push_back(pkt);
    }
    return packets;
  }

  test_support::ScratchDir scratch_{"korva_lidar"};
  std::shared_ptr<tp::SourceScript> script_ = std::make_shared<tp::SourceScript>();
};

TEST_F(LidarTest, ReceiveThreadDrops512ByteDatagramsKeepsFaultMessagesAndMarksEachSilenceOnce) {
  auto lidar = MakeLidar();
  script_->Datagram(Packet4x(16, 2, 0));  // selects the parser
  ASSERT_EQ(lidar->Init(Settings()), 0);

  const tp::Bytes fault(kFaultMessageLength, 0x5A);
  const tp::Bytes data = Packet4x(16, 2, 100);
  script_->Datagram(tp::Bytes(kDroppedDatagramLength, 0x11));
  script_->Datagram(fault);
  for (int i = 0; i < 3; ++i) script_->Result(kReceiveTimeout);
  script_->Datagram(tp::Bytes(kDroppedDatagramLength, 0x22));
  script_->Datagram(data);
  for (int i = 0; i < 3; ++i) script_->Result(kReceiveTimeout);
  script_->Datagram(data);

  const std::vector<UdpPacket> raw = PopRaw(*lidar, 5);
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[0].packet_len, kFaultMessageLength);
  // A marker carries the length 1180, the timeout flag and the bytes of the datagram before it.
  EXPECT_EQ(raw[1].packet_len, kTimeoutMarkerLength);
  EXPECT_EQ(raw[1].is_timeout, 1);
  EXPECT_EQ(raw[1].buffer[0], 0x5A);
  EXPECT_EQ(raw[2].packet_len, data.size());
  EXPECT_EQ(raw[3].packet_len, kTimeoutMarkerLength);
  EXPECT_EQ(raw[3].buffer[0], data[0]);
  EXPECT_EQ(raw[4].packet_len, data.size());
  EXPECT_EQ(lidar->dropped_datagrams(), 2u);
  EXPECT_EQ(lidar->timeout_markers(), 2u);
  EXPECT_EQ(script_->left(), 0u);
  UdpPacket more;
  EXPECT_NE(lidar->PopRawPacket(more), 0);  // nothing else reached the ring
}

// A silence is a read, begun a millisecond or more after the LiDAR's last datagram, that found none: the receive
// thread held up after a read that found nothing makes none, whatever the clock says once it runs again.
TEST_F(LidarTest, ASilenceIsAReadBegunAMillisecondAfterTheLastDatagramThatFoundNone) {
  auto lidar = MakeLidar();
  script_->Datagram(Packet4x(16, 2, 0));  // selects the parser
  ASSERT_EQ(lidar->Init(Settings()), 0);

  const tp::Bytes data = Packet4x(16, 2, 100);
  script_->Datagram(data);
  script_->HeldAfterRead(5 * kSilenceUs);  // held up 5 ms after a read that found nothing
  script_->Datagram(data);
  script_->Foreign(3);  // other senders' datagrams are no datagrams of the LiDAR
  script_->Advance(kSilenceUs - 1);
  script_->Datagram(data);
  script_->Advance(kSilenceUs);  // the silence: a read begun a millisecond after the last datagram found none
  script_->Datagram(data);

  const std::vector<UdpPacket> raw = PopRaw(*lidar, 5);
  ASSERT_EQ(raw.size(), 5u);
  for (std::size_t i : {0, 1, 2, 4}) EXPECT_EQ(raw[i].is_timeout, 0) << i;
  EXPECT_EQ(raw[3].is_timeout, 1);
  EXPECT_EQ(lidar->timeout_markers(), 1u);
  EXPECT_EQ(script_->left(), 0u);
}

TEST_F(LidarTest, ThreadCountIsClampedToProcessorsMinusTwoAndNeverBelowOne) {
  struct Case {
    int processors;
    int requested;
    int thread_num;
    std::size_t workers;
  };
  for (const Case& c : {Case{8, 1, 1, 0}, Case{8, 4, 4, 4}, Case{4, 4, 2, 2}, Case{2, 1, 1, 0}, Case{3, 4, 1, 0},
                        Case{8, 0, 1, 0}, Case{8, -3, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.requested << " wanted");
    auto lidar = MakeLidar(c.processors);
    script_->Datagram(Packet4x(16, 2, 0));
    // The receive and parser threads run in every case: the first packet is received and Init returns.
    ASSERT_EQ(lidar->Init(Settings(c.requested)), 0);
    EXPECT_EQ(lidar->thread_num(), c.thread_num);
    EXPECT_EQ(lidar->worker_count(), c.workers);
  }
}

TEST_F(LidarTest, InitWaitsForARecognisedPacketAndSkipsWhatSelectsNoParser) {
  auto lidar = MakeLidar();
  script_->Datagram(tp::Bytes(40, 0x00));  // no delimiter
  script_->Result(kReceiveTimeout);        // a marker never selects
  script_->Datagram(Packet4x(16, 2, 0));
  ASSERT_EQ(lidar->Init(Settings()), 0);
  ASSERT_NE(lidar->udp_parser().parser(), nullptr);
  EXPECT_EQ(lidar->udp_parser().lidar_model(), "SorrelM128");
}

TEST_F(LidarTest, InitGivesUpAfterTheFirstPacketTimeout) {
  auto lidar = MakeLidar();
  DriverSettings settings = Settings();
  settings.input_settings.first_packet_timeout_ms = 300;
  test_support::CaptureStdout();
  EXPECT_EQ(lidar->Init(settings), -1);
  const std::string out = test_support::CapturedStdout();
  EXPECT_NE(out.find("no LiDAR packet recognised within 300 ms"), std::string::npos) << out;
  EXPECT_EQ(lidar->udp_parser().parser(), nullptr);
}

TEST_F(LidarTest, ADataPortHeldByAnotherSocketFailsInitOrIsRetriedWithOneLine) {
  test_support::HeldUdpPort held;
  ASSERT_NE(held.port(), 0);
  const std::string port_text = "UDP port " + std::to_string(held.port()) + " cannot be opened: bind failed";
  DriverSettings settings = Settings();
  settings.input_settings.source_type = kSourceLive;  // the real socket source
  settings.input_settings.udp_port = held.port();
  settings.input_settings.device_ip_address = "127.0.0.1";
  settings.input_settings.ktc_port = test_support::FreeTcpPort();
  LidarOptions options;
  options.raw_ring_capacity = 16;
  options.decoded_ring_capacity = 16;
  options.frame_point_capacity = 1u << 12;

  // A source that must open: Init fails at once, after the source's line, without threads or a KTC client.
  settings.input_settings.source_must_open = true;
  {
    Lidar<Point> lidar(options);
    test_support::CaptureStdout();
    EXPECT_EQ(lidar.Init(settings), -1);
    const std::string out = test_support::CapturedStdout();
    EXPECT_EQ(test_support::LinesContaining(out, port_text), 1u) << out;
    EXPECT_EQ(out.find("Thread start to run"), std::string::npos) << out;
    EXPECT_EQ(out.find("KtcClient"), std::string::npos) << out;
  }
  // Otherwise the receive thread keeps trying while Init waits, and the failure is said once.
  settings.input_settings.source_must_open = false;
  settings.input_settings.first_packet_timeout_ms = 1500;
  {
    Lidar<Point> lidar(options);
    test_support::CaptureStdout();
    EXPECT_EQ(lidar.Init(settings), -1);
    const std::string out = test_support::CapturedStdout();
    EXPECT_EQ(test_support::LinesContaining(out, port_text), 1u) << out;
    EXPECT_LE(test_support::LinesContaining(out, "SocketSource"), 1u) << out;
    EXPECT_NE(out.find("no LiDAR packet recognised within 1500 ms"), std::string::npos) << out;
  }
}

TEST_F(LidarTest, InitSaysAtEachNoticePeriodWhatItRefusedUntilAStopEndsIt) {
  LidarOptions options = tp::ScriptedOptions(script_);
  options.first_packet_notice = std::chrono::milliseconds(50);
  auto lidar = std::make_unique<Lidar<Point>>(std::move(options));
  script_->Datagram(tp::Bytes(40, 0x00));  // no delimiter
  script_->Datagram(tp::Bytes(40, 0x01));
  script_->Datagram(tp::Bytes(kDroppedDatagramLength, 0x11));
  test_support::CaptureStdout();
  auto init = std::async(std::launch::async, [&] { return lidar->Init(Settings()); });
  // Every datagram taken, then two notices more: the last one after everything was said.
  std::uint64_t notices = 0;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    notices = lidar->first_packet_notices();
    return lidar->unrecognised_before_layout() == 2 && lidar->dropped_datagrams() == 1;
  }));
  ASSERT_TRUE(test_support::WaitUntil([&] { return lidar->first_packet_notices() >= notices + 2; }));
  lidar->RequestStop();
  ASSERT_EQ(init.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(init.get(), -1);
  const std::string out = test_support::CapturedStdout();
  // Every datagram is said once, in the first notice after it came (here: one or two notices); a notice after
  // them says nothing came.
  const std::regex notice(
      "waiting for first LiDAR packet; since the last notice: (nothing received|datagrams refused: "
      "(([0-9]+) of no known layout)?(, )?(([0-9]+) of 512 bytes)?)\n");
  std::size_t unrecognised = 0;
  std::size_t length_512 = 0;
  std::string last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), notice); it != std::sregex_iterator(); ++it) {
    if ((*it)[3].matched) unrecognised += std::stoul((*it)[3].str());
    if ((*it)[6].matched) length_512 += std::stoul((*it)[6].str());
    last = (*it)[1].str();
  }
  EXPECT_EQ(unrecognised, 2u) << out;
  EXPECT_EQ(length_512, 1u) << out;
  EXPECT_EQ(last, "nothing received") << out;
  EXPECT_EQ(test_support::LinesContaining(out, "waiting for first LiDAR packet;"), lidar->first_packet_notices())
      << out;
  EXPECT_NE(out.find("stopped while waiting for first LiDAR packet"), std::string::npos) << out;
  EXPECT_EQ(lidar->unrecognised_before_layout(), 2u);
}

// A first datagram that chooses the layout but does not decode tells nothing of the channels: Init reads on until
// one of that layout decodes, saying in its notices what it refused meanwhile; a stop ends the wait.
TEST_F(LidarTest, AfterAChoiceThatDidNotDecodeInitWaitsForADatagramThatDoesAndSaysWhatItRefused) {
  LidarOptions options = tp::ScriptedOptions(script_);
  options.first_packet_notice = std::chrono::milliseconds(50);
  auto lidar = std::make_unique<Lidar<Point>>(std::move(options));
  tp::BlockPacketSpec spinning;
  spinning.lasers = 16;
  spinning.blocks = tp::SweepBlocks(2, 16, 100, 20);
  tp::Bytes damaged = tp::Build3_2(spinning);
  damaged[tp::kLaserCountAt] = 200;  // its laser count does not fit its length
  script_->Datagram(damaged);        // chooses the layout
  script_->Datagram(damaged);
  script_->Datagram(tp::Packet4x(16, 2, 0));
  test_support::CaptureStdout();
  auto init = std::async(std::launch::async, [&] { return lidar->Init(Settings()); });
  ASSERT_TRUE(test_support::WaitUntil([&] {
    return lidar->refused_while_choosing() == 1 && lidar->other_layout_while_choosing() == 1;
  }));
  const std::uint64_t notices = lidar->first_packet_notices();
  ASSERT_TRUE(test_support::WaitUntil([&] { return lidar->first_packet_notices() >= notices + 2; }));
  lidar->RequestStop();
  ASSERT_EQ(init.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(init.get(), -1);
  const std::string out = test_support::CapturedStdout();
  // Each refused datagram is said once, in the first notice after it came.
  const std::regex notice("since the last notice: datagrams refused: (([0-9]+) refused by the layout's decode)?(, )?"
                          "(([0-9]+) of another layout)?\n");
  std::size_t refused = 0;
  std::size_t other_layout = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), notice); it != std::sregex_iterator(); ++it) {
    if ((*it)[2].matched) refused += std::stoul((*it)[2].str());
    if ((*it)[5].matched) other_layout += std::stoul((*it)[5].str());
  }
  EXPECT_EQ(refused, 1u) << out;
  EXPECT_EQ(other_layout, 1u) << out;
  EXPECT_EQ(lidar->layout_choices(), 1u);
}

// The correction's sources in turn (KTC for a live source, then the file); the one used, or why none could be,
// in one line; without a correction Init fails when one is required.
TEST_F(LidarTest, TheCorrectionComesOverKtcElseFromTheFileAndWithoutOneInitFailsWhenOneIsRequired) {
  tp::MirrorCorrectionSpec correction;
  correction.channels = 16;
  correction.mirror_frames = 3;
  correction.start_frames = {0, 120 * 25600, 240 * 25600};
  correction.end_frames = {110 * 25600, 230 * 25600, 350 * 25600};
  const tp::Bytes bytes = tp::BuildMirrorCorrection(correction);
  const std::string good = scratch_.Write("correction.dat", std::string(bytes.begin(), bytes.end()));
  const std::string garbage = scratch_.Write("garbage.dat", "not a correction\n");
  const std::string missing = scratch_.File("none.dat");
  const std::uint16_t ktc_port = test_support::FreeTcpPort();  // nothing listens: the connection is refused
  const std::string ktc =
      "KTC at 127.0.0.1:" + std::to_string(ktc_port) + ": no connection: " + std::strerror(ECONNREFUSED);
  struct Case {
    const char* name;
    int source_type;
    std::string file;
    bool required;
    int result;
    std::string line;  // a whole line of the output
  };
  const std::vector<Case> cases = {
      {"KTC refused, the file", kSourceLive, good, true, 0,
       "angle correction: from the file " + good + " (" + ktc + ")"},
      {"KTC refused, no file", kSourceLive, missing, true, -1,
       "no angle correction for the SorrelM128 points: " + ktc + "; the file " + missing + ": " +
           std::strerror(ENOENT)},
      {"KTC refused, no correction in the file", kSourceLive, garbage, true, -1,
       "no angle correction for the SorrelM128 points: " + ktc + "; the file " + garbage +
           ": no correction the SorrelM128 parser takes"},
      {"a capture, no file, none required", kSourceCapture, missing, false, 0,
       "angle correction: none, the SorrelM128 points are computed without one (the file " + missing + ": " +
           std::strerror(ENOENT) + ")"},
      {"a capture, no path", kSourceCapture, "", true, -1,
       "no angle correction for the SorrelM128 points: the file : no path given"},
      {"a capture, the file", kSourceCapture, good, true, 0, "angle correction: from the file " + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lidar = MakeLidar();
    DriverSettings settings = Settings();
    settings.input_settings.source_type = c.source_type;
    settings.input_settings.device_ip_address = "127.0.0.1";
    settings.input_settings.ktc_port = ktc_port;
    settings.input_settings.correction_file_path = c.file;
    settings.input_settings.correction_required = c.required;
    script_->Datagram(Packet4x(16, 2, 0));
    test_support::CaptureStdout();
    EXPECT_EQ(lidar->Init(settings), c.result);
    const std::string out = test_support::CapturedStdout();
    EXPECT_NE(out.find("\n" + c.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(test_support::LinesContaining(out, "angle correction"), 1u) << out;
    EXPECT_EQ(out.find("---Failed to obtain correction file from lidar!---") != std::string::npos,
              c.source_type == kSourceLive)
        << out;
    auto* parser = dynamic_cast<Udp4_3Parser<Point>*>(lidar->udp_parser().parser());
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->mirror_correction_loaded(), c.file == good);
    EXPECT_EQ(lidar->correction_source(), c.file == good ? "the file " + good : "none");
  }
}

// Only a regular file is read as the correction: a FIFO (or a device such as /dev/zero) would hold Init for good,
// in its open or its endless read, where no stop reaches it.
TEST_F(LidarTest, ACorrectionPathThatNamesNoRegularFileIsNotReadAndSaysSo) {
  const std::string fifo = scratch_.File("correction.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  auto lidar = MakeLidar();
  DriverSettings settings = Settings();
  settings.input_settings.source_type = kSourceCapture;
  settings.input_settings.correction_file_path = fifo;
  settings.input_settings.correction_required = true;
  script_->Datagram(Packet4x(16, 2, 0));
  test_support::CaptureStdout();
  auto init = std::async(std::launch::async, [&] { return lidar->Init(settings); });
  const bool returned = init.wait_for(kHangGuard) == std::future_status::ready;
  if (!returned) {
    // A writer that comes and goes lets a blocked open return (and the read end), so the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(init.get(), -1);
  const std::string out = test_support::CapturedStdout();
  EXPECT_TRUE(returned);
  EXPECT_NE(out.find("\nno angle correction for the SorrelM128 points: the file " + fifo + ": not a regular file\n"),
            std::string::npos)
      << out;
}

// A correction is one of every channel the LiDAR sends: a file that parses but describes none of them (a header
// alone, another layout's correction read as text, a table of no column or mirror frame, or at resolution 0) or
// fewer than the first datagram carries (a channel's line missing, repeated in its place or shifted, or an angle
// that is not finite) would leave their points on uncorrected angles, so it is no correction.
TEST_F(LidarTest, ACorrectionOfFewerChannelsThanTheDatagramsCarryIsNoCorrection) {
  const auto rows = [](int count) {
    std::vector<tp::AngleRow> table;
    for (int id = 1; id <= count; ++id) table.push_back({id, 0.25 * id, 0.0});
    return tp::BuildAngleCorrectionCsv(table);
  };
  // A line per laser, but those from `first` on give the id `id(laser)`: a laser no line names keeps a zero angle.
  const auto damaged_rows = [](int count, int first, int (*id)(int)) {
    std::vector<tp::AngleRow> table;
    for (int laser = 1; laser <= count; ++laser)
      table.push_back({laser < first ? laser : id(laser), 0.25 * laser, 0.0});
    return tp::BuildAngleCorrectionCsv(table);
  };
  // A line per laser, `laser`'s elevation no number.
  const auto not_a_number = [](int count, int laser) {
    std::string text = tp::BuildAngleCorrectionCsv({});
    for (int id = 1; id <= count; ++id) text += std::to_string(id) + (id == laser ? ",nan,0\n" : ",1,0\n");
    return text;
  };
  // A 2.4 CSV of 3 mirror rows and 16 channel rows (field 0 is not read), row `row`'s `field` (1 elevation,
  // 2 azimuth) given as `value`.
  const auto mirror_rows = [](int row, int field, const char* value) {
    std::string text = "id,elevation,azimuth\n";
    for (int r = 0; r < 19; ++r) {
      text += std::to_string(r + 1) + "," + (r == row && field == 1 ? value : "0.5") + "," +
              (r == row && field == 2 ? value : "0.25") + "\n";
    }
    return text;
  };
  // A 7.2 text of 16 channels by 4 columns, each line as `edit` leaves it (a channel id 0 leaves it out).
  const auto column_text = [](void (*edit)(tp::ColumnRow&)) {
    std::vector<tp::ColumnRow> table;
    for (long long channel = 1; channel <= 16; ++channel) {
      for (long long column = 1; column <= 4; ++column) {
        tp::ColumnRow row{channel, column, 0.5 * static_cast<double>(channel), 0.1 * static_cast<double>(column)};
        edit(row);
        if (row.channel != 0) table.push_back(row);
      }
    }
    return tp::BuildColumnCorrectionText(table);
  };
  // A 7.2 binary of 16 channels.
  const auto column_binary = [](std::uint8_t columns, std::uint8_t resolution) {
    tp::ColumnCorrectionSpec spec;
    spec.columns = columns;
    spec.channels = 16;
    spec.resolution = resolution;
    spec.azimuths.assign(16u * columns, 100);
    spec.elevations.assign(16u * columns, -200);
    const tp::Bytes data = tp::BuildColumnCorrection(spec);
    return std::string(data.begin(), data.end());
  };
  const auto bytes = [](const tp::Bytes& data) { return std::string(data.begin(), data.end()); };
  tp::BlockPacketSpec spinning;
  spinning.lasers = 16;
  spinning.blocks = tp::SweepBlocks(2, 16, 100, 20);
  const tp::Bytes packet_3_2 = tp::Build3_2(spinning);
  // Chooses the layout by its version, but its laser count does not fit its length: it says nothing of the
  // channels, so the first datagram that decodes (after it) says what a correction must describe.
  tp::Bytes damaged_3_2 = packet_3_2;
  damaged_3_2[tp::kLaserCountAt] = 200;
  tp::MirrorCorrectionSpec mirror;
  mirror.channels = 8;
  mirror.mirror_frames = 3;
  mirror.start_frames = {0, 120 * 25600, 240 * 25600};
  mirror.end_frames = {110 * 25600, 230 * 25600, 350 * 25600};
  tp::MirrorCorrectionSpec mirror16 = mirror;
  mirror16.channels = 16;
  tp::MirrorCorrectionSpec no_frame = mirror16;
  no_frame.mirror_frames = 0;
  tp::MirrorCorrectionSpec resolution0 = mirror16;
  resolution0.resolution = 0;
  tp::MirrorPacketSpec mirror_angle_packet;
  mirror_angle_packet.lasers = 16;
  mirror_angle_packet.blocks.resize(1);
  tp::ColumnPacketSpec column_packet;
  column_packet.channels.resize(16);
  struct Case {
    const char* name;
    tp::Bytes packet;
    std::string file_name;
    std::string file;
    std::string failure;  // "": the file is the correction
    std::vector<tp::Bytes> then = {};  // datagrams after the first
  };
  const std::vector<Case> cases = {
      {"3.2, a header alone", packet_3_2, "header.csv", rows(0), "no correction the SorrelQ128 parser takes"},
      {"3.2, a 4.x correction read as text", packet_3_2, "mirror.dat", bytes(tp::BuildMirrorCorrection(mirror)),
       "no correction the SorrelQ128 parser takes"},
      {"3.2, 8 of 16 channels", packet_3_2, "short.csv", rows(8),
       "a correction of 8 channels, the SorrelQ128 datagrams have 16"},
      {"3.2, every channel", packet_3_2, "full.csv", rows(16), ""},
      {"3.2, laser 6 given as a second 5", packet_3_2, "twice.csv", damaged_rows(16, 6, [](int) { return 5; }),
       "a correction of 5 channels, the SorrelQ128 datagrams have 16"},
      {"3.2, ids shifted by one", packet_3_2, "shifted.csv", damaged_rows(16, 1, [](int laser) { return laser + 1; }),
       "no correction the SorrelQ128 parser takes"},
      {"3.2, every id 0", packet_3_2, "zeros.csv", damaged_rows(16, 1, [](int) { return 0; }),
       "no correction the SorrelQ128 parser takes"},
      {"3.2, laser 3 at an elevation that is no number", packet_3_2, "nan.csv", not_a_number(16, 3),
       "a correction of 2 channels, the SorrelQ128 datagrams have 16"},
      {"3.2, a sixteenth line of laser 17", packet_3_2, "beyond.csv", damaged_rows(16, 16, [](int) { return 17; }),
       "a correction of 15 channels, the SorrelQ128 datagrams have 16"},
      {"3.2, a damaged first datagram", damaged_3_2, "full.csv", rows(16), "", {packet_3_2}},
      {"3.2, a damaged first datagram, then one of 16 channels", damaged_3_2, "short.csv", rows(8),
       "a correction of 8 channels, the SorrelQ128 datagrams have 16", {damaged_3_2, packet_3_2}},
      {"4.3, 8 of 16 channels", Packet4x(16, 2, 0), "short.dat", bytes(tp::BuildMirrorCorrection(mirror)),
       "a correction of 8 channels, the SorrelM128 datagrams have 16"},
      {"2.4, a header alone", tp::Build2_4(mirror_angle_packet), "header.csv", "elevation,azimuth\n",
       "no correction the SorrelE25-E1X parser takes"},
      {"2.5, a text correction without laser 4's line", tp::Build2_5(mirror_angle_packet), "gap.csv",
       damaged_rows(19, 4, [](int laser) { return laser + 1; }), "no correction the SorrelE25-E2X parser takes"},
      {"2.5, a text correction of every channel", tp::Build2_5(mirror_angle_packet), "text.csv", rows(19), ""},
      {"7.2, a header alone", tp::Build7_2(column_packet), "header.csv", "channel,column,elevation,azimuth\n",
       "no correction the SorrelF120 parser takes"},
      {"2.4, a CSV of every channel", tp::Build2_4(mirror_angle_packet), "full.csv", mirror_rows(-1, 0, ""), ""},
      {"2.4, channel 5 at an elevation that is no number", tp::Build2_4(mirror_angle_packet), "nan.csv",
       mirror_rows(8, 1, "nan"), "a correction of 5 channels, the SorrelE25-E1X datagrams have 16"},
      {"2.4, channel 7 at an infinite azimuth", tp::Build2_4(mirror_angle_packet), "inf.csv",
       mirror_rows(10, 2, "-inf"), "a correction of 7 channels, the SorrelE25-E1X datagrams have 16"},
      {"2.4, beta no number", tp::Build2_4(mirror_angle_packet), "beta.csv", mirror_rows(1, 1, "nan"),
       "no correction the SorrelE25-E1X parser takes"},
      {"2.4, channel 0 beyond a float", tp::Build2_4(mirror_angle_packet), "huge.csv", mirror_rows(3, 1, "1e39"),
       "no correction the SorrelE25-E1X parser takes"},
      {"2.5, a text whose laser 6 lies beyond a float", tp::Build2_5(mirror_angle_packet), "huge.csv",
       [] {
         std::string text = tp::BuildAngleCorrectionCsv({});
         for (int id = 1; id <= 19; ++id) text += std::to_string(id) + (id == 6 ? ",1e39,0\n" : ",1,0\n");
         return text;
       }(),
       "a correction of 2 channels, the SorrelE25-E2X datagrams have 16"},
      {"7.2, a text of every channel and column", tp::Build7_2(column_packet), "text.csv",
       column_text([](tp::ColumnRow&) {}), ""},
      {"7.2, channel 6 given as a second 5", tp::Build7_2(column_packet), "twice.csv",
       column_text([](tp::ColumnRow& row) { row.channel = row.channel == 6 ? 5 : row.channel; }),
       "a correction of 5 channels, the SorrelF120 datagrams have 16"},
      {"7.2, channel ids shifted by one", tp::Build7_2(column_packet), "shifted.csv",
       column_text([](tp::ColumnRow& row) { ++row.channel; }), "no correction the SorrelF120 parser takes"},
      {"7.2, column ids shifted by one", tp::Build7_2(column_packet), "columns.csv",
       column_text([](tp::ColumnRow& row) { ++row.column; }), "no correction the SorrelF120 parser takes"},
      {"7.2, channel 9 without column 3", tp::Build7_2(column_packet), "gap.csv",
       column_text([](tp::ColumnRow& row) { row.channel = row.channel == 9 && row.column == 3 ? 0 : row.channel; }),
       "a correction of 8 channels, the SorrelF120 datagrams have 16"},
      {"7.2, channel 3 at an elevation that is no number", tp::Build7_2(column_packet), "nan.csv",
       column_text([](tp::ColumnRow& row) { row.elevation = row.channel == 3 ? std::nan("") : row.elevation; }),
       "a correction of 2 channels, the SorrelF120 datagrams have 16"},
      {"7.2, channel 12 at an azimuth beyond a float", tp::Build7_2(column_packet), "huge.csv",
       column_text([](tp::ColumnRow& row) { row.azimuth = row.channel == 12 ? 1e39 : row.azimuth; }),
       "a correction of 11 channels, the SorrelF120 datagrams have 16"},
      {"7.2, a binary of every channel", tp::Build7_2(column_packet), "full.dat", column_binary(4, 1), ""},
      {"7.2, a binary of no column", tp::Build7_2(column_packet), "none.dat", column_binary(0, 1),
       "no correction the SorrelF120 parser takes"},
      {"7.2, a binary at resolution 0", tp::Build7_2(column_packet), "zero.dat", column_binary(4, 0),
       "no correction the SorrelF120 parser takes"},
      {"4.3, every channel", Packet4x(16, 2, 0), "full.dat", bytes(tp::BuildMirrorCorrection(mirror16)), ""},
      {"4.3, no mirror frame", Packet4x(16, 2, 0), "frameless.dat", bytes(tp::BuildMirrorCorrection(no_frame)),
       "no correction the SorrelM128 parser takes"},
      {"4.3, resolution 0", Packet4x(16, 2, 0), "zero.dat", bytes(tp::BuildMirrorCorrection(resolution0)),
       "no correction the SorrelM128 parser takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lidar = MakeLidar();
    DriverSettings settings = Settings();
    settings.input_settings.source_type = kSourceCapture;
    settings.input_settings.correction_file_path = scratch_.Write(c.file_name, c.file);
    settings.input_settings.correction_required = true;
    script_->Datagram(c.packet);
    for (const tp::Bytes& next : c.then) script_->Datagram(next);
    test_support::CaptureStdout();
    const int result = lidar->Init(settings);
    const std::string out = test_support::CapturedStdout();
    const std::string path = settings.input_settings.correction_file_path;
    EXPECT_EQ(lidar->layout_choices(), 1u);
    EXPECT_EQ(lidar->refused_while_choosing(), c.then.empty() ? 0u : c.then.size() - 1);
    if (!c.then.empty()) {
      // The datagram that told the channels is used, not consumed: the processing loop gets it first.
      EXPECT_EQ(lidar->datagrams_replayed_unpopped(), 1u);
      UdpPacket first;
      ASSERT_EQ(lidar->PopRawPacket(first), 0);
      EXPECT_EQ(tp::Bytes(first.buffer, first.buffer + first.packet_len), c.then.back());
      EXPECT_EQ(lidar->datagrams_replayed_unpopped(), 0u);
    }
    if (c.failure.empty()) {
      EXPECT_EQ(result, 0) << out;
      EXPECT_NE(out.find("\nangle correction: from the file " + path + "\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(result, -1) << out;
      EXPECT_NE(out.find(": the file " + path + ": " + c.failure + "\n"), std::string::npos) << out;
    }
  }
}

// Firetimes correct the azimuth of each laser's points: a table of fewer lasers than the first datagram carries
// (lines missing, or an id missing, repeated in its place or shifted) would correct some points and not the
// others, so it is none, said in one line, as a missing file is.
TEST_F(LidarTest, FiretimesOfFewerLasersThanTheDatagramsCarryAreNone) {
  // One line per laser, laser l given the id id(l) (0 leaves its line out).
  const auto firetimes = [](int lasers, long long (*id)(long long)) {
    std::vector<tp::FiretimeRow> rows;
    for (long long laser = 1; laser <= lasers; ++laser) {
      tp::FiretimeRow row;
      row.id = id(laser);
      row.values.fill(1000 + laser);
      if (row.id != 0) rows.push_back(row);
    }
    return tp::Build1_4Firetimes(1500, rows);
  };
  const auto same = [](long long laser) { return laser; };
  tp::BlockPacketSpec spec;
  spec.lasers = 16;
  spec.blocks = tp::SweepBlocks(2, 16, 100, 20);
  const struct {
    const char* name;
    std::string file;
    std::size_t described;  // the lasers the line names; 16: the firetimes are used
  } cases[] = {
      {"every laser", firetimes(16, same), 16},
      {"8 of 16 lasers", firetimes(8, same), 8},
      {"laser 3 missing", firetimes(16, [](long long laser) { return laser == 3 ? 0 : laser; }), 2},
      {"laser 6 given as a second 5", firetimes(16, [](long long laser) { return laser == 6 ? 5 : laser; }), 5},
      {"ids shifted by one", firetimes(16, [](long long laser) { return laser == 16 ? 0 : laser + 1; }), 0},
      {"no laser line", firetimes(0, same), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lidar = MakeLidar();
    DriverSettings settings = Settings();
    settings.input_settings.firetimes_path = scratch_.Write("firetimes.csv", c.file);
    script_->Datagram(tp::Build1_4(spec));
    test_support::CaptureStdout();
    ASSERT_EQ(lidar->Init(settings), 0);
    const std::string out = test_support::CapturedStdout();
    const GeneralParser<Point>& parser = *lidar->udp_parser().parser();
    const std::string line = "\nfiretimes: none, the file " + settings.input_settings.firetimes_path + " describes " +
                             std::to_string(c.described) + " lasers, the Sorrel128 datagrams have 16\n";
    EXPECT_NE(out.find("Open firetime file success!\n"), std::string::npos) << out;
    EXPECT_EQ(parser.firetimes_loaded(), c.described == 16) << out;
    EXPECT_EQ(out.find(line) != std::string::npos, c.described != 16) << out;
  }
}

TEST_F(LidarTest, StopEndsAReceiveThreadWaitingOnAFullRing) {
  LidarOptions options = tp::ScriptedOptions(script_, 4);
  auto lidar = std::make_unique<Lidar<Point>>(std::move(options));
  script_->Datagram(Packet4x(16, 2, 0));
  ASSERT_EQ(lidar->Init(Settings()), 0);
  for (int i = 0; i < 20; ++i) script_->Datagram(Packet4x(16, 2, 100));
  // Nobody pops: four fill the ring, the fifth waits for room.
  ASSERT_TRUE(test_support::WaitUntil([&] { return script_->taken() >= 6; }));
  auto stopped = std::async(std::launch::async, [&] { lidar.reset(); });
  EXPECT_EQ(stopped.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_GE(script_->left(), 14u);
}

TEST_F(LidarTest, SetReceiveBufferSizeReachesTheSource) {
  auto lidar = MakeLidar();
  script_->Datagram(Packet4x(16, 2, 0));
  ASSERT_EQ(lidar->Init(Settings()), 0);
  EXPECT_TRUE(lidar->HasSource());
  EXPECT_EQ(lidar->SetReceiveBufferSize(262144000), 0);
  EXPECT_EQ(script_->receive_buffer_size(), 262144000u);
}

}  // namespace
}  // namespace korva::lidar
