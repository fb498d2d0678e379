// The UDP input against the LiDAR emulator on loopback: ports from the command channel, one thread per distinct
// port, the datagram checks, the sender test, protocol 1, multicast, and set-up failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "input_test_client.h"
#include "lidar_client_communication.h"
#include "test_log_capture.h"
#include "test_support/free_port.h"
#include "test_support/udp_drops.h"
#include "test_support/wait_until.h"
#include "udp_input.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/udp_stream_sender.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using test_packets::Bytes;
using test_support::FreeUdpPort;
using test_support::WaitUntil;
using testing::InputTestClient;

std::string ports_ip(uint16_t d, uint16_t m, uint16_t s, const std::string& rest = "127.0.0.1") {
  return std::to_string(d) + "," + std::to_string(m) + "," + std::to_string(s) + "," + rest;
}

ZelvInputParam udp_param(uint16_t udp_port = 0) {
  ZelvInputParam param;
  param.source = kZelvSourceUdp;
  param.set_lidar_ip("127.0.0.1");
  param.udp_port = udp_port;
  return param;
}

class UdpInputTest : public testing::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    zelv_sim::LidarSimOptions options;
    options.http_port = 0;
    options.service_enabled = false;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    zelv_sim::UdpStreamOptions stream;
    stream.automatic = false;
    stream.scan.sub_frames = 4;
    stream.scan.blocks_per_packet = 8;
    auto sender = std::make_unique<zelv_sim::UdpStreamSender>(stream);
    sender_ = sender.get();
    sim_->add_module(std::move(sender));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    channel_ = std::make_unique<LidarClientCommunication>(&client_, "127.0.0.1", sim_->http_port(), 0.5);
    client_.set_channel(channel_.get());
    data_port_ = FreeUdpPort();
    sim_->store().set("udp_ports_ip", ports_ip(data_port_, data_port_, data_port_));
  }
  void TearDown() override {
    stop_input();
    channel_.reset();
    sim_->stop();
    LogCaptureTest::TearDown();
  }
  // Starts read() on a thread of its own and waits until `sockets` receive sockets are bound.
  void start_input(const ZelvInputParam& param, int sockets, uint32_t misorder = 0) {
    input_ = std::make_unique<UdpInput>(&client_, param);
    client_.attach(*input_);
    input_->misorder_correct = misorder;
    input_->set_running();
    reader_ = std::thread([this] { result_ = input_->read(); });
    ASSERT_TRUE(WaitUntil([&] { return input_->bound_sockets() >= sockets; })) << "receive sockets not bound";
  }
  int stop_input() {
    if (input_) input_->request_stop();
    if (reader_.joinable()) reader_.join();
    return result_;
  }
  std::string logs() { return out_.drain() + err_.drain(); }

  // The second data port is held by a socket of this test, with SO_REUSEADDR set to `reuse`.
  void expect_taken_port_reported(int reuse) {
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t taken = ntohs(address.sin_port);
    sim_->store().set("udp_ports_ip", ports_ip(data_port_, taken, taken));
    start_input(udp_param(), 1);
    EXPECT_TRUE(client_.wait_for_failures(1));
    ASSERT_TRUE(sender_->send_data());
    EXPECT_TRUE(client_.wait_for_packets(1)) << "the data port still works";
    EXPECT_EQ(stop_input(), kInputOk);
    close(blocker);
    EXPECT_NE(logs().find("bind_udp_port_ failed, port is " + std::to_string(taken)), std::string::npos);
    EXPECT_EQ(client_.ledger().error(),
              "cannot receive on UDP port " + std::to_string(taken) + ": Address already in use");
  }

  InputTestClient client_{16};
  std::unique_ptr<zelv_sim::LidarSim> sim_;
  zelv_sim::UdpStreamSender* sender_ = nullptr;
  std::unique_ptr<LidarClientCommunication> channel_;
  std::unique_ptr<UdpInput> input_;
  std::thread reader_;
  int result_ = -100;
  uint16_t data_port_ = 0;
};

TEST_F(UdpInputTest, EqualPortsShareAThread) {
  const uint16_t a = data_port_;
  const uint16_t b = FreeUdpPort();
  const uint16_t c = FreeUdpPort();
  struct Case {
    uint16_t data, message, status;
    std::vector<uint16_t> threads;
  } cases[] = {
      {a, a, a, {a}},
      {a, b, b, {a, b}},
      {a, b, a, {a, b}},
      {a, a, c, {a, c}},
      {a, b, c, {a, b, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(ports_ip(k.data, k.message, k.status));
    sim_->store().set("udp_ports_ip", ports_ip(k.data, k.message, k.status));
    start_input(udp_param(), static_cast<int>(k.threads.size()));
    EXPECT_EQ(input_->receive_ports(), k.threads);
    EXPECT_EQ(stop_input(), kInputOk);
    EXPECT_EQ(input_->bound_sockets(), 0);
    input_.reset();
  }
  EXPECT_EQ(client_.failures(), 0);
}

// Every datagram is tested before it is handed on; a dropped one leaves its unit for the next receive.
TEST_F(UdpInputTest, DatagramChecksAndTheSenderTest) {
  start_input(udp_param(), 1);
  const Bytes data = test_packets::make_frame(kZelvItemTypeSphere, 5, 1, 8).front();
  Bytes bad_crc = data;
  bad_crc[200] ^= 0x10;
  const Bytes header_only(26, 0);
  ASSERT_TRUE(sender_->send_raw(data_port_, data.data(), 25));
  ASSERT_TRUE(sender_->send_raw(data_port_, header_only.data(), header_only.size()));
  ASSERT_TRUE(sender_->send_raw(data_port_, bad_crc.data(), bad_crc.size()));
  ASSERT_TRUE(sender_->send_raw(data_port_, data.data(), data.size(), "127.0.0.2"));
  ASSERT_TRUE(sender_->send_data());
  ASSERT_TRUE(sender_->send_message());
  ASSERT_TRUE(sender_->send_status());
  ASSERT_TRUE(client_.wait_for_packets(3));
  EXPECT_EQ(stop_input(), kInputOk);

  const auto got = client_.packets();
  ASSERT_EQ(got.size(), 3u);
  const auto* first = reinterpret_cast<const ZelvDataPacket*>(got[0].bytes.data());
  EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(first, got[0].bytes.size()));
  EXPECT_TRUE(zelv_is_sphere_type(first->type));
  EXPECT_TRUE(zelv_is_message_type(reinterpret_cast<const ZelvDataPacket*>(got[1].bytes.data())->type));
  EXPECT_EQ(reinterpret_cast<const ZelvCommonHeader*>(got[2].bytes.data())->magic, kZelvStatusMagic);
  const std::string text = logs();
  EXPECT_NE(text.find("size too small 25"), std::string::npos);
  EXPECT_EQ(text.find("size too small 26"), std::string::npos) << "26 bytes pass the size test";
  EXPECT_NE(text.find("bad packet magic=0x0 size=26"), std::string::npos);
  EXPECT_NE(text.find("crc32 mismatch for data packet"), std::string::npos);
  EXPECT_NE(text.find("receive data packets from other lidar for 1 times, current ip: 127.0.0.2, specified ip: "
                      "127.0.0.1"),
            std::string::npos);
  // Every datagram is in the ledger: the three delivered and each refused one under its reason.
  const ZelvInputLedger ledger = client_.ledger().snapshot();
  EXPECT_EQ(ledger.delivered, 3u);
  EXPECT_EQ(ledger.cut_short, 1u);
  EXPECT_EQ(ledger.bad_header, 1u);
  EXPECT_EQ(ledger.bad_checksum, 1u);
  EXPECT_EQ(ledger.not_for_us, 1u);
  EXPECT_EQ(ledger.kernel_drops, 0u);
  EXPECT_EQ(client_.free_units(), client_.total_units());
}

// Datagrams the kernel drops because the receive thread falls behind (a full socket buffer) are counted from the
// socket's own count: the first drop is said at once, and every datagram sent is delivered or counted.
TEST_F(UdpInputTest, KernelDropsAreCountedFromTheSocketsOwnCount) {
  client_.hold();
  start_input(udp_param(), 1);
  const Bytes data = test_packets::make_frame(kZelvItemTypeSphere, 5, 1, 8).front();
  uint64_t sent = 0;
  ASSERT_TRUE(sender_->send_raw(data_port_, data.data(), data.size()));
  ++sent;
  ASSERT_TRUE(client_.wait_until_stalled());
  // Far more than any receive buffer holds while the receive thread stands still.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(sender_->send_raw(data_port_, data.data(), data.size()));
    ++sent;
  }
  client_.release();
  // A datagram queued after the drops carries the socket's count; one at a time, so none is left queued.
  bool said = false;
  for (int i = 0; i < 200 && !said; ++i) {
    const size_t before = client_.packets().size();
    ASSERT_TRUE(sender_->send_raw(data_port_, data.data(), data.size()));
    ++sent;
    ASSERT_TRUE(client_.wait_for_packets(before + 1)) << "the receive thread does not read";
    said = client_.wait_for_message(kZelvMessageCodeKernelDrops, std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(said);
  // The socket's own count while it is open, as the kernel gives it to anyone (nothing is sent any more). Datagrams
  // a loaded host drops before any socket (its backlog) are no socket's: sent may exceed the two.
  const uint64_t socket_drops = test_support::UdpReceiveDrops(data_port_);
  EXPECT_EQ(stop_input(), kInputOk);
  const ZelvInputLedger ledger = client_.ledger().snapshot();
  EXPECT_GT(ledger.kernel_drops, 0u);
  EXPECT_EQ(ledger.kernel_drops, socket_drops);
  EXPECT_EQ(ledger.delivered, client_.packets().size());
  EXPECT_LE(ledger.delivered + ledger.kernel_drops, sent);
  size_t said_count = 0;
  for (const auto& m : client_.messages()) {
    if (m.code != kZelvMessageCodeKernelDrops) continue;
    ++said_count;
    EXPECT_EQ(m.level, kZelvMessageLevelKernelDrops);
    EXPECT_NE(m.text.find("datagrams on UDP port " + std::to_string(data_port_)), std::string::npos) << m.text;
  }
  EXPECT_EQ(said_count, 1u) << "said once, at the first drop";
}

// The first protocol-1 packet asks for head-room; from then on protocol-1 packets grow in place and current ones,
// received behind the head-room, are moved to the unit start before they are handed on.
TEST_F(UdpInputTest, ProtocolOneAndTheHeadRoom) {
  start_input(udp_param(), 1);
  const std::vector<Bytes> frame = test_packets::make_frame(kZelvItemTypeSphere, 9, 4, 8);
  const Bytes status = test_packets::make_status_packet();
  const std::vector<Bytes> sent = {test_packets::to_protocol_v1(frame[0]), test_packets::to_protocol_v1(frame[1]),
                                   test_packets::to_protocol_v1(status), frame[2], status, frame[3]};
  for (const Bytes& b : sent) ASSERT_TRUE(sender_->send_raw(data_port_, b.data(), b.size()));
  ASSERT_TRUE(client_.wait_for_packets(6));
  stop_input();
  const auto got = client_.packets();
  ASSERT_EQ(got.size(), 6u) << "the first protocol-1 packet is moved behind the head-room it asked for, not lost";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].bytes.size(), frame[i].size());
    EXPECT_EQ(std::memcmp(got[i].bytes.data() + 70, frame[i].data() + 70, frame[i].size() - 70), 0);
  }
  EXPECT_EQ(got[2].bytes.size(), 674u);
  EXPECT_TRUE(ZelvDataPacketUtils::check_status_packet(
      reinterpret_cast<const ZelvStatusPacket*>(got[2].bytes.data()), 674));
  EXPECT_EQ(got[3].bytes, frame[2]);
  EXPECT_EQ(got[4].bytes, status);
  EXPECT_EQ(got[5].bytes, frame[3]);
  EXPECT_EQ(client_.ledger().count(InputOutcome::kHandedOn), 6u);
  EXPECT_EQ(client_.free_units(), client_.total_units());
}

TEST_F(UdpInputTest, MisorderCorrectionTakesOnlyDataPackets) {
  start_input(udp_param(), 1, 1);
  ASSERT_TRUE(sender_->send_data());
  ASSERT_TRUE(sender_->send_message());
  ASSERT_TRUE(sender_->send_status());
  ASSERT_TRUE(client_.wait_for_packets(3));
  stop_input();
  const auto got = client_.packets();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].via_data_callback);
  EXPECT_FALSE(got[1].via_data_callback);
  EXPECT_FALSE(got[2].via_data_callback);
}

// With a udp_port the LiDAR is told where to send; the emulator then answers with its peer's address.
TEST_F(UdpInputTest, UdpPortIsSetOnTheLidar) {
  sim_->store().set("udp_ports_ip", ports_ip(1, 1, 1, "0.0.0.0"));
  start_input(udp_param(data_port_), 1);
  EXPECT_EQ(input_->receive_ports(), std::vector<uint16_t>{data_port_});
  EXPECT_FALSE(input_->uses_multicast()) << "a unicast destination is not joined";
  ASSERT_TRUE(sender_->send_data());
  EXPECT_TRUE(client_.wait_for_packets(1));
  stop_input();
  EXPECT_NE(logs().find("set_server_udp_ports_ip(" + std::to_string(data_port_) + ")"), std::string::npos);
}

TEST_F(UdpInputTest, MulticastGroupIsJoinedOnLoopback) {
  sim_->store().set("udp_ports_ip", ports_ip(data_port_, data_port_, data_port_, "239.255.77.1,0,127.0.0.1"));
  start_input(udp_param(), 1);
  EXPECT_TRUE(input_->uses_multicast());
  ASSERT_TRUE(sender_->send_data());
  EXPECT_TRUE(client_.wait_for_packets(1));
  stop_input();
  EXPECT_NE(logs().find("use multicast addr 239.255.77.1 on interface 127.0.0.1"), std::string::npos);
}

TEST_F(UdpInputTest, SetUpFailuresReportAndReturnOne) {
  struct Case {
    const char* name;
    std::string stored;  // empty: the key is unknown to the LiDAR
    uint16_t udp_port;
    const char* line;
  } cases[] = {
      {"no udp settings", "", 0, "cannot get server udp ports -1"},
      {"server udp off", ports_ip(1, 2, 3, "0.0.0.0"), 0,
       "will not set remote udp port/ip because udp_port is 0 and server udp is off"},
      {"bad group", ports_ip(1, 2, 3, "999.1.1.1,0,127.0.0.1"), 0, "bad ip m-addr 999.1.1.1"},
      {"bad interface", ports_ip(1, 2, 3, "239.1.1.1,0,127.0.0.x"), 0, "bad ip i-addr 127.0.0.x"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored.empty()) {
      sim_->store().erase("udp_ports_ip");
    } else {
      sim_->store().set("udp_ports_ip", c.stored);
    }
    logs();
    UdpInput input(&client_, udp_param(c.udp_port));
    client_.attach(input);
    input.set_running();
    EXPECT_EQ(input.read(), kInputSetupFailed);
    EXPECT_EQ(client_.failures(), ++failures);
    EXPECT_NE(logs().find(c.line), std::string::npos);
    // The reason names the LiDAR by its address and command port.
    const std::string error = client_.ledger().error();
    EXPECT_NE(error.find("the LiDAR at 127.0.0.1:" + std::to_string(sim_->http_port())), std::string::npos) << error;
  }
}

// A LiDAR that does not answer: the reason says which address and port, and why.
TEST_F(UdpInputTest, AnUnreachableLidarIsNamedWithTheReason) {
  const uint16_t closed = test_support::FreeTcpPort();
  InputTestClient client;
  LidarClientCommunication channel(&client, "127.0.0.1", closed, 0.2);
  client.set_channel(&channel);
  UdpInput input(&client, udp_param());
  client.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputSetupFailed);
  EXPECT_EQ(client.failures(), 1);
  const std::string port = std::to_string(closed);
  EXPECT_EQ(client.ledger().error(), "cannot get the UDP ports from the LiDAR at 127.0.0.1:" + port +
                                         ": cannot connect to 127.0.0.1:" + port + ": connection refused");
}

// A port held by another socket cannot be bound, also when the holder allows address reuse (as a second server on
// the same unicast port would): that thread reports and ends, the others go on.
TEST_F(UdpInputTest, PortThatCannotBeBoundIsReported) { expect_taken_port_reported(0); }
TEST_F(UdpInputTest, PortHeldWithAddressReuseCannotBeBoundEither) { expect_taken_port_reported(1); }

TEST_F(UdpInputTest, ThreadThatCannotBeCreatedStopsTheOthers) {
  const uint16_t b = FreeUdpPort();
  const uint16_t c = FreeUdpPort();
  sim_->store().set("udp_ports_ip", ports_ip(data_port_, b, c));
  UdpInput input(&client_, udp_param());
  client_.attach(input);
  int launched = 0;
  input.set_thread_launcher_for_test([&](std::function<void()> body) {
    if (++launched == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  input.set_running();
  EXPECT_EQ(input.read(), kInputSetupFailed);
  EXPECT_EQ(client_.failures(), 1);
  EXPECT_EQ(input.bound_sockets(), 0) << "the started threads have ended";
  EXPECT_TRUE(input.is_running()) << "the read stage's flag is left alone";
  EXPECT_EQ(client_.free_units(), client_.total_units());
}

}  // namespace
}  // namespace zelvar
