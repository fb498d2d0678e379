// Recorded point-cloud stream files: the packet reader, rounds, pacing, and the read stage's end message.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_input.h"
#include "input_test_client.h"
#include "stage_client_read.h"
#include "test_log_capture.h"
#include "v1_packet_adapter.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using test_packets::Bytes;
using testing::InputTestClient;

// Time that moves only when the replay sleeps.
class FakeClock : public PacingClock {
 public:
  // Returns the stored time without advancing it, so reading the clock costs nothing and the total
  // slept does not depend on how fast the machine runs.
  double now_us() override { return now_; }
  void sleep_us(uint64_t us) override {
    now_ += static_cast<double>(us);
    slept_ += us;
  }
  uint64_t slept() const { return slept_; }

 private:
  // Starts at a value other than the 1.0e6 the packets usually start at, so clock time and packet
  // time are different numbers in the pacing tests.
  double now_ = 5.0e6;
  uint64_t slept_ = 0;
};

// Truncates, so a test can write the same path again for its next case. The stream closes when the
// function returns, so the bytes are in the file before a reader opens it.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The defaults play one round without any pacing: play_round counts the repeats after the first
// round, and play_rate 0 means as fast as possible.
ZelvInputParam file_param(const std::string& path, int32_t play_round = 0, int32_t play_rate = 0) {
  ZelvInputParam param;
  param.source = kZelvSourceFile;
  param.set_lidar_ip("127.0.0.1");
  param.set_file_name(path);
  param.play_round = play_round;
  param.play_rate = play_rate;
  return param;
}

// Gives one packet per sub-frame, in sending order, so a test can damage or convert a single one
// before joining them with concat(). The start time belongs to the first packet; the following
// ones are 100 us apart.
std::vector<Bytes> frame(uint64_t idx, uint32_t sub_frames, double start_time_us = 1.0e6) {
  test_packets::HeaderSpec header;
  header.start_time_us = start_time_us;
  return test_packets::make_frame(kZelvItemTypeSphere, idx, sub_frames, 4, header);
}

class FileInputTest : public testing::LogCaptureTest {
 protected:
  std::string path(const std::string& name) { return dir_.File(name); }
  // Plays `bytes` as one file round; returns read()'s result.
  int play_once(const Bytes& bytes, InputTestClient* client, int32_t play_rate = 0, PacingClock* clock = nullptr) {
    // The order matters: the file must be complete before read() opens it, and the input must be
    // attached to the client and set running before it reads. The input is gone when this returns,
    // so tests look at the client for what was delivered.
    write_file(path("stream.zv"), bytes);
    FileInput input(client, file_param(path("stream.zv"), 0, play_rate), clock);
    client->attach(input);
    input.set_running();
    return input.read();
  }
  // Draining empties the capture, so each call returns only what was logged since the last one. A
  // test that needs the text twice must keep it, and a bare logs() call discards what an earlier
  // case left behind.
  std::string logs() { return out_.drain() + err_.drain(); }

  test_support::ScratchDir dir_;
};

// Alternates current and protocol-1 packets of all three kinds in one file, so the reader has to
// recognise the protocol packet by packet rather than once per file.
TEST_F(FileInputTest, MixedProtocolsComeOutCurrentAndInOrder) {
  const std::vector<Bytes> sphere = frame(7, 3);
  test_packets::XyzSpec point;
  point.x = 2.0f;
  const Bytes xyz = test_packets::make_xyz_packet(kZelvItemTypeXyz, {point, point});
  const Bytes message = test_packets::make_message_packet(6, 12, "hello from the lidar");
  const Bytes status = test_packets::make_status_packet();
  const std::vector<Bytes> written = {
      sphere[0], test_packets::to_protocol_v1(sphere[1]), sphere[2], test_packets::to_protocol_v1(xyz),
      message,   test_packets::to_protocol_v1(message),   status,    test_packets::to_protocol_v1(status),
  };
  // The same packets before their conversion to protocol 1: adapting them on reading has to lead
  // back to these sizes and bodies.
  const std::vector<Bytes> expected_current = {sphere[0], sphere[1], sphere[2], xyz,
                                               message,   message,   status,    status};
  InputTestClient client;
  EXPECT_EQ(play_once(test_packets::concat(written), &client), kInputOk);

  const auto packets = client.packets();
  ASSERT_EQ(packets.size(), expected_current.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& got = packets[i].bytes;
    const Bytes& want = expected_current[i];
    ASSERT_EQ(got.size(), want.size());
    const auto* header = reinterpret_cast<const ZelvCommonHeader*>(got.data());
    // Every delivered packet must carry version 2.1, including those written as protocol 1, so
    // later stages need to know one layout only.
    EXPECT_EQ(header->major_version, 2);
    EXPECT_EQ(header->minor_version, 1);
    EXPECT_FALSE(packets[i].via_data_callback);
    if (header->magic == kZelvStatusMagic) {
      EXPECT_TRUE(ZelvDataPacketUtils::check_status_packet(reinterpret_cast<const ZelvStatusPacket*>(got.data()),
                                                           got.size()));
      // Index 7 is the status packet written as protocol 1. It does not come back byte for byte:
      // bytes 598 to 673 must be zero, so it is not compared with the original. The current one at
      // index 6 must match completely.
      const bool was_v1 = i == 7;
      if (was_v1) {
        for (size_t b = 598; b < 674; ++b) ASSERT_EQ(got[b], 0);
      } else {
        EXPECT_EQ(got, want);
      }
      continue;
    }
    EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(reinterpret_cast<const ZelvDataPacket*>(got.data()),
                                                       got.size()));
    // The comparison starts behind the 70-byte current header, so it covers the body alone; the
    // version and idx are checked separately.
    EXPECT_EQ(std::memcmp(got.data() + 70, want.data() + 70, want.size() - 70), 0) << "body";
    EXPECT_EQ(reinterpret_cast<const ZelvDataPacket*>(got.data())->idx, test_packets::as_data(want)->idx);
  }
  // Equal counts mean that every pool buffer taken for reading was given back; the bytes inspected
  // above are the client's own record of them.
  EXPECT_EQ(client.free_units(), client.total_units());
  EXPECT_NE(logs().find("reach end of"), std::string::npos);
}

// Sizes around each protocol's header: one byte short of it is bad data, exactly it is an empty packet.
TEST_F(FileInputTest, SizesAroundTheHeaders) {
  // With no points a packet is its header alone: 70 bytes in the current protocol and 54 in
  // protocol 1.
  const Bytes empty_current = test_packets::make_data_packet(kZelvItemTypeXyz, 0);
  const Bytes empty_v1 = test_packets::to_protocol_v1(empty_current);
  struct Case {
    bool v1;
    uint32_t size;
    int result;
    const char* line;
  } cases[] = {
      {true, 53, kInputFailed, "bad data header size 53 vs 54"},
      {true, 54, kInputOk, "reach end of"},
      {false, 69, kInputFailed, "bad data header size 69 vs 70"},
      {false, 70, kInputOk, "reach end of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes packet = c.v1 ? empty_v1 : empty_current;
    // Only the size field changes while the vector keeps its length. For 53 and 69 the file
    // therefore holds one byte more than the packet claims, so the failure comes from the claimed
    // size and not from a short file.
    reinterpret_cast<ZelvCommonHeader*>(packet.data())->size = c.size;
    test_packets::reseal(packet);
    InputTestClient client;
    logs();
    EXPECT_EQ(play_once(packet, &client), c.result);
    EXPECT_NE(logs().find(c.line), std::string::npos);
    EXPECT_EQ(client.packets().size(), c.result == kInputOk ? 1u : 0u);
    if (c.result == kInputOk) {
      // The 54-byte protocol-1 packet is also delivered with 70 bytes, because adaptation replaces
      // its header with one that is 16 bytes longer.
      EXPECT_EQ(client.packets()[0].bytes.size(), 70u);
    }
    EXPECT_EQ(client.free_units(), client.total_units());
  }
}

TEST_F(FileInputTest, BrokenStreamsEndTheRound) {
  const std::vector<Bytes> packets = frame(3, 2);
  Bytes truncated = test_packets::concat(packets);
  // Takes one byte from the second of two packets, so the first is still delivered whole.
  truncated.resize(truncated.size() - 1);
  Bytes bad_magic = test_packets::concat(packets);
  // Adds 31 bytes that belong to no packet. That is enough for the reader to get as far as judging
  // the magic number, unlike the 10 bytes left in the truncated header case.
  bad_magic.push_back(0x55);
  bad_magic.insert(bad_magic.end(), 30, 0);
  Bytes bad_type = packets[0];
  // The packet is not resealed after the change, yet the case expects kBadHeader and a failed
  // read: an invalid type must end the round as a header error, not be skipped as a bad checksum.
  test_packets::as_data(bad_type)->type = 11;
  // The room needed is 65530 + 16 = 65546 bytes, ten more than the 65536 available. The claimed
  // size alone has to cause the refusal, since the file holds only a small message.
  Bytes v1_message_too_big = test_packets::to_protocol_v1(test_packets::make_message_packet(4, 1, "x"));
  // Within 65536 by itself, above it with the 16 bytes a protocol-1 packet lands behind.
  reinterpret_cast<ZelvCommonHeader*>(v1_message_too_big.data())->size = 65530;
  Bytes header_cut = test_packets::concat(packets);
  // Keeps the whole first packet and 10 bytes of the second, too few for its header.
  header_cut.resize(packets[0].size() + 10);
  // A file that ends inside its last packet (a recording stopped hard) is played, that packet cut short; one out
  // of step is not read past the bad bytes and fails, with the ledger's error saying where.
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
    size_t delivered;
    InputOutcome lost_as;
    const char* line;
  } cases[] = {
      {"truncated body", truncated, kInputOk, 1, InputOutcome::kCutShort, "cannot read data, read return"},
      {"truncated header", header_cut, kInputOk, 1, InputOutcome::kCutShort, "can not read version header"},
      {"trailing garbage", bad_magic, kInputFailed, 2, InputOutcome::kBadHeader, "invalid magic number 0x"},
      {"invalid type", bad_type, kInputFailed, 0, InputOutcome::kBadHeader, "invalid data type 11"},
      {"protocol 1 without room", v1_message_too_big, kInputFailed, 0, InputOutcome::kBadHeader,
       "not enough buffer message: 65536 65530"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputTestClient client;
    logs();
    EXPECT_EQ(play_once(c.bytes, &client), c.result);
    const std::string text = logs();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // This log line separates the two endings: it must appear when the stream is out of step and
    // must be absent when the recording just stops early.
    EXPECT_EQ(text.find("data is corrupted") != std::string::npos, c.result == kInputFailed) << text;
    EXPECT_EQ(client.packets().size(), c.delivered);
    EXPECT_EQ(client.ledger().count(InputOutcome::kHandedOn), c.delivered);
    // Exactly one loss per stream: reading ends at the first packet that cannot be read, so
    // nothing behind it is counted.
    EXPECT_EQ(client.ledger().count(c.lost_as), 1u);
    const std::string error = client.ledger().error();
    if (c.result == kInputFailed) {
      EXPECT_NE(error.find("stream file " + path("stream.zv") + ": the packet at byte "), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(client.free_units(), client.total_units());
  }
}

TEST_F(FileInputTest, CorruptPacketsAreSkippedAndTheStreamGoesOn) {
  std::vector<Bytes> packets = frame(9, 4);
  // Byte 100 lies behind the 70-byte header, so the size field stays intact and the reader can
  // still step over this packet to the next one.
  packets[1][100] ^= 0xFF;  // checksum no longer matches
  Bytes v1 = test_packets::to_protocol_v1(packets[2]);
  // Byte 80 is likewise in the body, behind the 54-byte protocol-1 header, so only this packet is
  // lost.
  v1[80] ^= 0x01;  // a protocol-1 packet whose adaptation refuses it
  packets[2] = v1;
  InputTestClient client;
  EXPECT_EQ(play_once(test_packets::concat(packets), &client), kInputOk);
  const auto got = client.packets();
  ASSERT_EQ(got.size(), 2u);
  // Of sub-packets 0 to 3, numbers 1 and 2 were damaged, so the two delivered must be 0 and 3.
  EXPECT_EQ(reinterpret_cast<const ZelvDataPacket*>(got[0].bytes.data())->sub_idx, 0);
  EXPECT_EQ(reinterpret_cast<const ZelvDataPacket*>(got[1].bytes.data())->sub_idx, 3);
  const std::string text = logs();
  size_t count = 0;
  // Searching again from at + 1 moves past the match just counted, so each logged line counts
  // once.
  for (size_t at = text.find("receive corruped data_packet"); at != std::string::npos;
       at = text.find("receive corruped data_packet", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  // Each counted in the ledger: the flipped byte as a bad checksum, the refused protocol-1 packet likewise.
  EXPECT_EQ(client.ledger().count(InputOutcome::kHandedOn), 2u);
  EXPECT_EQ(client.ledger().count(InputOutcome::kBadChecksum), 2u);
  EXPECT_EQ(client.free_units(), client.total_units());
}

TEST_F(FileInputTest, RoundsAreCountedAndEndWithRoundsPlayed) {
  const Bytes bytes = test_packets::concat(frame(1, 2));
  write_file(path("rounds.zv"), bytes);
  struct Case {
    int32_t play_round;
    // play_round 0 gives 1 round and 2 gives 3, the first plus the repeats. A negative value sets
    // no limit, which the test can only observe for its five attempts.
    int rounds;  // rounds played before kInputRoundsPlayed; -1: never within 5
  } cases[] = {{0, 1}, {2, 3}, {-1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.play_round);
    InputTestClient client;
    FileInput input(&client, file_param(path("rounds.zv"), c.play_round));
    client.attach(input);
    input.set_running();
    int played = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Cleared before every round so that the check below sees a flag set by this read() and not
      // one left over from the round before.
      input.discontinuity = false;
      const int ret = input.read();
      if (ret == kInputRoundsPlayed) break;
      EXPECT_EQ(ret, kInputOk);
      EXPECT_TRUE(input.discontinuity.load()) << "every round may restart the sequence";
      ++played;
    }
    EXPECT_EQ(played, c.rounds < 0 ? 5 : c.rounds);
    EXPECT_EQ(client.packets().size(), static_cast<size_t>(played) * 2);
    if (c.rounds >= 0) {
      // After the last round nothing is opened any more.
      std::remove(path("rounds.zv").c_str());
      // With the file deleted, an attempt to open it would give kInputCannotOpen. Getting
      // kInputRoundsPlayed shows that the round limit is checked first.
      EXPECT_EQ(input.read(), kInputRoundsPlayed);
      // Puts the file back for the next case, which reads the same path.
      write_file(path("rounds.zv"), bytes);
    }
  }
  EXPECT_NE(logs().find("rewind file"), std::string::npos);
}

TEST_F(FileInputTest, EveryStartPlaysTheRoundsFromTheFirstAgain) {
  write_file(path("again.zv"), test_packets::concat(frame(1, 2)));
  InputTestClient client;
  FileInput input(&client, file_param(path("again.zv"), 1));
  client.attach(input);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Starting again after request_stop() must reset the count of rounds; otherwise the first
    // read() of the second start would already return kInputRoundsPlayed.
    input.set_running();
    EXPECT_EQ(input.read(), kInputOk);
    EXPECT_EQ(input.read(), kInputOk);
    EXPECT_EQ(input.read(), kInputRoundsPlayed);
    input.request_stop();
  }
  // Two starts, two rounds each and two packets per round make 8.
  EXPECT_EQ(client.packets().size(), 2u * 2u * 2u);
}

TEST_F(FileInputTest, MissingFileCannotBeOpened) {
  InputTestClient client;
  FileInput input(&client, file_param(path("missing.zv")));
  client.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputCannotOpen);
  EXPECT_EQ(client.failures(), 0) << "the read stage reports it";
  // A failed open does not count as a round played.
  EXPECT_EQ(input.get_rounds_done(), 0u);
}

TEST_F(FileInputTest, StopRequestEndsTheRoundAfterThePacketInHand) {
  write_file(path("stop.zv"), test_packets::concat(frame(1, 6)));
  InputTestClient client;
  FileInput input(&client, file_param(path("stop.zv")));
  client.attach(input);
  // Set after attach() so that it is the callback in force. It takes over the duty of returning
  // the buffer, without which the pool count at the end would not match.
  input.packet_callback = [&](ZelvCommonHeader* packet) {
    client.free_buffer(packet);
    input.request_stop();
  };
  input.set_running();
  // A requested stop is a normal end of the round and not a failure, even with packets of the file
  // still unread.
  EXPECT_EQ(input.read(), kInputOk);
  EXPECT_EQ(client.free_units(), client.total_units());
}

TEST_F(FileInputTest, DataPacketsOfAFileNeverTakeTheMisorderPath) {
  InputTestClient client;
  write_file(path("order.zv"), test_packets::concat(frame(1, 3)));
  FileInput input(&client, file_param(path("order.zv")));
  client.attach(input);
  // Turns the reordering on, so the test shows that a file's packets bypass it even then.
  input.misorder_correct = 1;
  input.set_running();
  EXPECT_EQ(input.read(), kInputOk);
  ASSERT_EQ(client.packets().size(), 3u);
  for (const auto& p : client.packets()) EXPECT_FALSE(p.via_data_callback);
}

TEST_F(FileInputTest, PlayRateRule) {
  // At most one of the two results is set. Rates 1 to 100 are taken as MB/s; above 100 the rate is
  // a multiple of real time in units of 1/10000, so 101 gives 0.0101 and 20000 gives 2.0. Zero
  // leaves both at 0, meaning no pacing.
  struct Case {
    int32_t play_rate;
    int32_t mbps;
    double x;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {5, 5, 0}, {100, 100, 0}, {101, 0, 0.0101}, {10000, 0, 1.0}, {20000, 0, 2.0}};
  for (const Case& c : cases) {
    const PlayRate rate = play_rate_from(c.play_rate);
    EXPECT_EQ(rate.mbps, c.mbps) << c.play_rate;
    EXPECT_DOUBLE_EQ(rate.x, c.x) << c.play_rate;
  }
}

// Pacing against a clock that moves only while the replay sleeps: the total sleep is the replay's target time.
TEST_F(FileInputTest, PacingByBytesAndByPacketTime) {
  const std::vector<Bytes> packets = frame(1, 4, 1.0e6);  // start times 100 us apart
  const Bytes bytes = test_packets::concat(packets);
  struct Case {
    const char* name;
    int32_t play_rate;
    // At 5 MB/s, 5 bytes pass per microsecond, so the time is the file size divided by 5. By
    // packet time, four packets have three gaps of 100 us, 300 us in all, and half of that at
    // double speed.
    uint64_t slept_us;
  } cases[] = {
      {"as fast as possible", 0, 0},
      {"5 MB/s", 5, bytes.size() / 5},
      {"real time", 10000, 300},
      {"twice real time", 20000, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputTestClient client;
    // A new clock per case, because slept() adds up over the clock's whole life.
    FakeClock clock;
    EXPECT_EQ(play_once(bytes, &client, c.play_rate, &clock), kInputOk);
    EXPECT_EQ(clock.slept(), c.slept_us);
    EXPECT_EQ(client.packets().size(), 4u);
  }
}

TEST_F(FileInputTest, APacketTimeAYearAfterTheFirstRestartsThePacing) {
  std::vector<Bytes> packets = frame(1, 2, 1.0e6);
  // 4.0e13 us is 4.0e7 s, about 463 days, and so beyond the one-year limit.
  std::vector<Bytes> later = frame(2, 2, 1.0e6 + 4.0e13);
  packets.insert(packets.end(), later.begin(), later.end());
  InputTestClient client;
  FakeClock clock;
  EXPECT_EQ(play_once(test_packets::concat(packets), &client, 10000, &clock), kInputOk);
  // 100 us within the first frame, none across the jump, 100 us within the second.
  EXPECT_EQ(clock.slept(), 200u);
  EXPECT_NE(logs().find("rate control reset"), std::string::npos);
}

// A replay whose packet times jump ahead (within the year that restarts the pacing) waits as long, and says so once.
TEST_F(FileInputTest, ALongWaitForTheNextPacketIsSaidOnce) {
  std::vector<Bytes> packets = frame(1, 2, 1.0e6);
  // In microseconds, 7.2e9 is 7200 s. Each start yields a single packet, so the file holds four
  // packets with two long gaps.
  for (const double start : {1.0e6 + 7.2e9, 1.0e6 + 7.3e9}) {  // two hours on, then 100 s more
    const std::vector<Bytes> later = frame(2, 1, start);
    packets.insert(packets.end(), later.begin(), later.end());
  }
  InputTestClient client;
  FakeClock clock;
  EXPECT_EQ(play_once(test_packets::concat(packets), &client, 10000, &clock), kInputOk);
  EXPECT_EQ(client.packets().size(), 4u);
  size_t said = 0;
  for (const auto& message : client.messages()) {
    if (message.code != kZelvMessageCodeLongWait) continue;
    ++said;
    EXPECT_EQ(message.level, kZelvMessageLevelLongWait);
    // The packet time is 1 s + 7200 s = 7201 s. The packet before it is at 1.0001 s, and the
    // difference of 7199.9999 s also prints as 7200.0.
    EXPECT_NE(message.text.find("replay of " + path("stream.zv") +
                                " waits 7200.0 s for its next packet (packet time "
                                "7201.000000 s, 7200.0 s after"),
              std::string::npos)
        << message.text;
  }
  // The further wait of 100 s must not bring a second message.
  EXPECT_EQ(said, 1u);
}

// Every round paces from its own first data packet, also when a status packet (which has no time) opens it.
TEST_F(FileInputTest, EveryRoundIsPacedLikeTheFirst) {
  auto data_at = [](double start_time_us) {
    test_packets::HeaderSpec header;
    header.start_time_us = start_time_us;
    return test_packets::make_data_packet(kZelvItemTypeSphere, 4, header);
  };
  const std::vector<Bytes> data = {data_at(1.0e6), data_at(1.5e6), data_at(2.0e6)};  // 0.5 s apart
  struct Case {
    const char* name;
    bool status_first;
  } cases[] = {{"status packet first", true}, {"data packet first", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets = data;
    if (c.status_first) packets.insert(packets.begin(), test_packets::make_status_packet());
    write_file(path("rounds.zv"), test_packets::concat(packets));
    InputTestClient client;
    FakeClock clock;
    // One input and one clock serve both rounds, as play_round 1 adds one repeat; a new input per
    // round would not show whether the pacing starts afresh.
    FileInput input(&client, file_param(path("rounds.zv"), 1, 10000), &clock);
    client.attach(input);
    input.set_running();
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(input.read(), kInputOk);
      // The clock is not reset between rounds, so the total is 1000000 us after the first and
      // 2000000 us after the second. Each round runs from 1.0e6 to 2.0e6 in packet time.
      EXPECT_EQ(clock.slept(), static_cast<uint64_t>(round) * 1000000u) << "1 s of packet time per round";
    }
    EXPECT_EQ(client.packets().size(), 2 * packets.size());
  }
}

// Through the read stage: one round, then the end message of level 6 and code 7, then STATE_STOPPED.
TEST_F(FileInputTest, ReadStageReportsTheFileEnd) {
  write_file(path("end.zv"), test_packets::concat(frame(4, 3)));
  InputTestClient client;
  // Here the stage gets create_input and makes the input itself, so the test does not attach it or
  // set it running as the others do.
  StageClientRead stage(&client, nullptr, file_param(path("end.zv"), 0), create_input);
  ASSERT_TRUE(stage.has_input());
  // Runs on the test's own thread and returns once the file has been played, so the checks below
  // need no waiting.
  EXPECT_EQ(stage.read_loop(), 0);
  EXPECT_EQ(stage.get_state(), STATE_STOPPED);
  EXPECT_EQ(client.packets().size(), 3u);
  const auto messages = client.messages();
  // The end message must be the only one: reaching the end of a file is not also reported as a
  // read failure.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 6);
  EXPECT_EQ(messages[0].code, 7);
  EXPECT_EQ(messages[0].text, "test_lidar reach file end");
  stage.reset_state();
  EXPECT_EQ(client.free_units(), client.total_units());
}

}  // namespace
}  // namespace zelvar
