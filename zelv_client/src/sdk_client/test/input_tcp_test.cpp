// The TCP point-cloud stream against the emulator's "/start/" stream on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "input_test_client.h"
#include "lidar_client_communication.h"
#include "tcp_input.h"
#include "test_log_capture.h"
#include "test_support/free_port.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/tcp_stream_server.h"
#include "zelvar/zelv_packet_utils.h"

namespace zelvar {
namespace {

using testing::InputTestClient;

// Runs TcpInput::read() against an emulator on loopback and checks how it ends: on a closed
// connection, on a silent one, on a stop request, or with no listener at all. The fixture starts
// the emulator and aims a command channel at its stream port, and the input is built on that
// channel. Packets come back through the callbacks that attach() points at the shared test client,
// which copies them and counts failures. Each test calls attach() and set_running() before read().
ZelvInputParam tcp_param() {
  ZelvInputParam param;
  param.source = kZelvSourceTcp;
  param.set_lidar_ip("127.0.0.1");
  return param;
}

class TcpInputTest : public testing::LogCaptureTest {
 protected:
  // Starts an emulator whose TCP stream follows `stream`; the input's channel points at that stream.
  void start_lidar(zelv_sim::TcpStreamOptions stream) {
    zelv_sim::LidarSimOptions options;
    options.http_port = 0;
    options.service_enabled = false;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    stream.scan.sub_frames = 5;
    stream.scan.blocks_per_packet = 8;
    auto server = std::make_unique<zelv_sim::TcpStreamServer>(stream);
    // Taken before the move below: sim_ owns the server from then on, and this pointer only
    // observes it.
    stream_ = server.get();
    sim_->add_module(std::move(server));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    // Built after start(), since the port is asked of the running server.
    channel_ = std::make_unique<LidarClientCommunication>(&client_, "127.0.0.1", stream_->port(), 0.5);
  }
  void TearDown() override {
    // sim_ stays null in a test that never calls start_lidar().
    if (sim_) sim_->stop();
    LogCaptureTest::TearDown();
  }
  std::string logs() { return out_.drain() + err_.drain(); }

  InputTestClient client_{16};
  std::unique_ptr<zelv_sim::LidarSim> sim_;
  zelv_sim::TcpStreamServer* stream_ = nullptr;
  std::unique_ptr<LidarClientCommunication> channel_;
};

TEST_F(TcpInputTest, StreamIsReadUntilTheLidarCloses) {
  zelv_sim::TcpStreamOptions stream;
  stream.rate_pps = 0;
  stream.count = 40;
  stream.message_every = 10;
  stream.status_every = 20;
  start_lidar(stream);
  TcpInput input(&client_, tcp_param(), channel_.get());
  client_.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputFailed) << "a closed connection ends the stream";
  const auto got = client_.packets();
  // 40 data packets, a message after every 10 (40 / 10 = 4) and a status after every 20 (40 / 20 =
  // 2).
  ASSERT_EQ(got.size(), 40u + 4u + 2u);
  size_t data = 0;
  for (const auto& packet : got) {
    const auto* header = reinterpret_cast<const ZelvCommonHeader*>(packet.bytes.data());
    // Status packets have a layout of their own; message packets share the data layout, so they
    // are checked below but not counted.
    if (header->magic == kZelvStatusMagic) continue;
    const auto* data_packet = reinterpret_cast<const ZelvDataPacket*>(packet.bytes.data());
    EXPECT_TRUE(ZelvDataPacketUtils::check_data_packet(data_packet, packet.bytes.size()));
    if (!zelv_is_message_type(data_packet->type)) ++data;
  }
  EXPECT_EQ(data, 40u);
  EXPECT_EQ(client_.failures(), 0);
  // 46 packets went through a pool of 16 units, so units had to be returned and used again.
  EXPECT_EQ(client_.free_units(), client_.total_units());
  EXPECT_NE(logs().find("cannot read from connection"), std::string::npos);
}

TEST_F(TcpInputTest, HalfASecondWithoutDataEndsTheStream) {
  zelv_sim::TcpStreamOptions stream;
  stream.rate_pps = 0;
  stream.count = 10;
  stream.message_every = 0;
  stream.status_every = 0;
  stream.idle_at_end = true;
  start_lidar(stream);
  TcpInput input(&client_, tcp_param(), channel_.get());
  client_.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputFailed);
  EXPECT_EQ(client_.packets().size(), 10u);
  EXPECT_EQ(stream_->streams_completed(), 1u);
}

TEST_F(TcpInputTest, StopRequestEndsTheStreamNormally) {
  zelv_sim::TcpStreamOptions stream;
  stream.rate_pps = 200;
  // Far more than the five packets awaited, so the stream is still going when the stop is
  // requested.
  stream.count = 100000;
  start_lidar(stream);
  TcpInput input(&client_, tcp_param(), channel_.get());
  client_.attach(input);
  input.set_running();
  // Written by the reader thread and read only after join(), so it needs no lock.
  int result = -100;
  std::thread reader([&] { result = input.read(); });
  // Kept for later, not asserted here: returning with the thread unjoined would terminate the
  // whole process.
  const bool streaming = client_.wait_for_packets(5);
  input.request_stop();
  reader.join();  // also when the stream never came: the test fails alone
  ASSERT_TRUE(streaming) << "result " << result << ", " << client_.packets().size() << " packets";
  EXPECT_EQ(result, kInputOk);
  EXPECT_EQ(client_.failures(), 0);
  EXPECT_EQ(client_.free_units(), client_.total_units());
}

TEST_F(TcpInputTest, NoConnectionIsAFailure) {
  // A port with no listener.
  LidarClientCommunication channel(&client_, "127.0.0.1", test_support::FreeTcpPort(), 0.5);
  TcpInput input(&client_, tcp_param(), &channel);
  client_.attach(input);
  input.set_running();
  EXPECT_EQ(input.read(), kInputFailed);
  // Failing to connect calls the failure callback, while a stream that closes after connecting
  // leaves the count at 0.
  EXPECT_EQ(client_.failures(), 1);
  EXPECT_NE(logs().find("cannot get tcp connection to server"), std::string::npos);
}

}  // namespace
}  // namespace zelvar
