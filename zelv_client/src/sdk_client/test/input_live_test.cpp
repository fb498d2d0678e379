// A live UDP client (ZelvLidarClient with its whole pipeline) against the emulator's UDP streams on loopback:
// every packet reaches its callback, a slow application makes the "deliver" pool drop, and every one of the 700
// pool units is back after stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client_pipeline.h"
#include "test_log_capture.h"
#include "test_support/free_port.h"
#include "test_support/wait_until.h"
#include "zelv_lidar_client.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/tcp_stream_server.h"
#include "zelv_lidar_sim/udp_stream_sender.h"
#include "zelvar/consumer_producer.h"
#include "zelv_utils/mem_pool_manager.h"

namespace zelvar {
namespace {

using test_support::FreeUdpPort;
using test_support::WaitUntil;

// What the application's callbacks saw; the data callback can be held to play a slow application.
struct Application {
  std::atomic<uint64_t> data{0};
  std::atomic<uint64_t> messages_from_lidar{0};
  std::atomic<uint64_t> status{0};
  std::mutex mutex;  // guards hold
  std::condition_variable released;
  bool hold = false;

  static void on_message(int32_t, void* context, uint32_t from_remote, int32_t, int32_t code, const char*) {
    auto* app = static_cast<Application*>(context);
    if (from_remote == 1 && code == 100) app->messages_from_lidar.fetch_add(1);
  }
  static int32_t on_data(int32_t, void* context, const ZelvDataPacket*) {
    auto* app = static_cast<Application*>(context);
    std::unique_lock<std::mutex> lock(app->mutex);
    app->released.wait(lock, [app] { return !app->hold; });
    app->data.fetch_add(1);
    return 0;
  }
  static int32_t on_status(int32_t, void* context, const ZelvStatusPacket*) {
    static_cast<Application*>(context)->status.fetch_add(1);
    return 0;
  }
  void set_hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = on;
    released.notify_all();
  }
};

class LiveUdpClientTest : public testing::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    zelv_sim::LidarSimOptions options;
    options.http_port = 0;
    options.service_enabled = false;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    zelv_sim::UdpStreamOptions stream;
    stream.automatic = false;
    stream.scan.sub_frames = 10;
    stream.scan.blocks_per_packet = 4;
    auto sender = std::make_unique<zelv_sim::UdpStreamSender>(stream);
    sender_ = sender.get();
    sim_->add_module(std::move(sender));
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    const uint16_t port = FreeUdpPort();
    sim_->store().set("udp_ports_ip", std::to_string(port) + "," + std::to_string(port) + "," +
                                          std::to_string(port) + ",127.0.0.1");
    client_ = std::make_unique<ZelvLidarClient>("live_test", "127.0.0.1", sim_->http_port(), false, 0);
    client_->set_callbacks(&Application::on_message, &Application::on_data, &Application::on_status, nullptr,
                           &app_);
    client_->start();
    // Status packets until the receive thread is there (datagrams before its bind are lost, as on a network).
    ASSERT_TRUE(WaitUntil([&] {
      sender_->send_status();
      return app_.status.load() > 0;
    }));
  }
  void TearDown() override {
    if (client_) {
      app_.set_hold(false);
      client_->stop();
      EXPECT_EQ(client_->packet_pool().get_manager().get_free_count(), ZelvLidarClient::kPacketPoolUnits)
          << "every pool unit is back";
      client_.reset();
    }
    sim_->stop();
    LogCaptureTest::TearDown();
  }

  Application app_;
  std::unique_ptr<zelv_sim::LidarSim> sim_;
  zelv_sim::UdpStreamSender* sender_ = nullptr;
  std::unique_ptr<ZelvLidarClient> client_;
};

TEST_F(LiveUdpClientTest, EveryPacketReachesItsCallback) {
  const uint64_t status_before = app_.status.load();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(sender_->send_data());
    if (i % 10 == 9) {
      ASSERT_TRUE(sender_->send_message());
      ASSERT_TRUE(sender_->send_status());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a LiDAR's pace, not a burst
  }
  EXPECT_TRUE(WaitUntil([&] {
    return app_.data.load() == 30 && app_.messages_from_lidar.load() == 3 && app_.status.load() >= status_before + 3;
  }));
  EXPECT_EQ(app_.data.load(), 30u);
  EXPECT_EQ(app_.messages_from_lidar.load(), 3u);
  // A start-up probe may still have been on its way when status_before was taken.
  EXPECT_GE(app_.status.load(), status_before + 3);
}

// A data callback that does not return: "deliver2" fills (it never drops), the deliver worker waits on it, the
// "deliver" queue fills and the newest packets are dropped there instead of exhausting the packet pool.
TEST_F(LiveUdpClientTest, BackPressureDropsInTheDeliverPoolAndEveryUnitComesBack) {
  app_.set_hold(true);
  ConsumerProducer* deliver = client_->pipeline()->pool(WorkerPoolId::kDeliver);
  ASSERT_NE(deliver, nullptr);
  uint64_t sent = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < 20; ++i) {
      if (sender_->send_data()) ++sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return deliver->dropped_job_total_() > 0;
  }, std::chrono::seconds(20))) << "sent " << sent;
  const uint32_t free_while_held = client_->packet_pool().get_manager().get_free_count();
  EXPECT_GT(free_while_held, 0u) << "the pool never runs dry";
  app_.set_hold(false);
  // Everything that was queued reaches the application.
  EXPECT_TRUE(WaitUntil([&] { return deliver->finished_job_total_() + deliver->dropped_job_total_() ==
                                      deliver->added_job_total_(); }));
  EXPECT_GT(app_.data.load(), 0u);
  EXPECT_LT(app_.data.load(), sent);
}

// A live TCP client: the stream is asked for on the LiDAR's command port; when the LiDAR closes it the read ends
// and the application hears "cannot read" (level 1, code 3): there is no reconnection.
TEST(LiveTcpClientTest, StreamFromTheCommandPortReachesTheCallbacks) {
  zelv_sim::LidarSimOptions options;
  options.http_port = 0;
  options.service_enabled = false;
  zelv_sim::LidarSim sim(options);
  zelv_sim::TcpStreamOptions stream;
  stream.rate_pps = 2000;
  stream.count = 50;
  stream.message_every = 10;
  stream.status_every = 25;
  stream.scan.sub_frames = 5;
  stream.scan.blocks_per_packet = 8;
  sim.add_module(std::make_unique<zelv_sim::TcpStreamServer>(stream));
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;

  struct Seen {
    std::atomic<uint64_t> data{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> status{0};
    std::atomic<int> cannot_read{0};
  } seen;
  ZelvLidarClient client("tcp_test", "127.0.0.1", sim.http_port(), true, 0);
  client.set_callbacks(
      [](int32_t, void* context, uint32_t from_remote, int32_t level, int32_t code, const char*) {
        auto* s = static_cast<Seen*>(context);
        if (from_remote == 1 && code == 100) s->messages.fetch_add(1);
        if (from_remote == 0 && level == 1 && code == 3) s->cannot_read.fetch_add(1);
      },
      [](int32_t, void* context, const ZelvDataPacket*) -> int32_t {
        static_cast<Seen*>(context)->data.fetch_add(1);
        return 0;
      },
      [](int32_t, void* context, const ZelvStatusPacket*) -> int32_t {
        static_cast<Seen*>(context)->status.fetch_add(1);
        return 0;
      },
      nullptr, &seen);
  client.start();
  EXPECT_TRUE(WaitUntil([&] { return client.get_state() == STATE_STOPPED; }));
  EXPECT_TRUE(WaitUntil([&] { return seen.data.load() == 50 && seen.messages.load() == 5; }));
  client.stop();
  EXPECT_EQ(seen.data.load(), 50u);
  EXPECT_EQ(seen.messages.load(), 5u);
  EXPECT_EQ(seen.status.load(), 2u);
  EXPECT_GE(seen.cannot_read.load(), 1);
  EXPECT_EQ(client.packet_pool().get_manager().get_free_count(), ZelvLidarClient::kPacketPoolUnits);
  sim.stop();
}

}  // namespace
}  // namespace zelvar
