// The client's raw-data switches ("raw_data_save_path", "save_raw_data") with a fake receiver behind the
// recorder's factory and the LiDAR emulator's command port for the sender switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_api_test_support.h"
#include "client_fakes.h"
#include "test_support/wait_until.h"
#include "zelv_lidar_client.h"
#include "zelv_lidar_sim/lidar_sim.h"

namespace zelvar {
namespace {

using client_test::FakeReceiverFactory;
using client_test::idle_input_factory;
using client_test::LogLines;
using test_support::ScratchDir;

// Drives raw-data recording through the string attributes of a real client, with an emulated LiDAR
// as the sender and a fake receiver that records what it is told. A test that needs receivers
// installs the factory, starts the client, sets the save path and then a port. The client first
// tells the LiDAR where to send and then creates the receiver, whose thread runs until the port
// changes, port 0 is set or the client stops. The fake receivers write into the factory's log, so
// the client has to go before the factory.
class RawDataSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelv_sim::LidarSimOptions options;
    options.address = "127.0.41.40";
    // Port 0 lets the system choose a free port; the client is given the real one from
    // http_port().
    options.http_port = 0;
    options.service_enabled = false;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    client_ = std::make_unique<ZelvLidarClient>("raw", "127.0.41.40", sim_->http_port(), false, uint16_t{9100},
                                                idle_input_factory());
  }
  void TearDown() override {
    // client_ is null when the emulator failed to start, since the assertion in SetUp() returns
    // before the client is made.
    if (client_) client_->stop();
    client_.reset();  // before the fake receivers' log goes
    factory_.reset();
    sim_->stop();
  }

  // Swaps the process-wide receiver factory, so it has to run before the setting that creates a
  // receiver. With fail set, the factory returns null.
  FakeReceiverFactory& install_factory(bool fail = false) {
    factory_ = std::make_unique<FakeReceiverFactory>(fail);
    return *factory_;
  }

  int set(const char* key, const std::string& value) { return client_->set_attribute_string(key, value.c_str()); }
  std::string raw_port_on_lidar() { return sim_->store().get("udp_raw_port").value_or(""); }
  // The values sent to the LiDAR for this key, in order: a URL ending in "udp_raw_port=9000" gives
  // "9000". A URL without '=' would be kept whole, because npos + 1 wraps to 0.
  std::vector<std::string> raw_port_requests() {
    std::vector<std::string> out;
    for (const auto& r : sim_->http().requests()) {
      if (r.url.find("udp_raw_port") != std::string::npos) out.push_back(r.url.substr(r.url.find('=') + 1));
    }
    return out;
  }
  int receivers_running(FakeReceiverFactory& factory) {
    std::lock_guard<std::mutex> lock(factory.log.mutex);
    return factory.log.running;
  }
  // Bounded wait for the receiver's thread to enter run().
  bool wait_running(FakeReceiverFactory& factory, int n) {
    // The setting may return before the new thread has entered run(), so the count is polled.
    return test_support::WaitUntil([&] { return receivers_running(factory) == n; }, std::chrono::seconds(2));
  }

  std::unique_ptr<zelv_sim::LidarSim> sim_;
  std::unique_ptr<FakeReceiverFactory> factory_;
  std::unique_ptr<ZelvLidarClient> client_;
  ScratchDir dir_;
};

TEST_F(RawDataSettingTest, RefusedWhileNotStarted) {
  FakeReceiverFactory& factory = install_factory();
  LogLines log;
  EXPECT_EQ(set("raw_data_save_path", dir_.path()), -1);
  EXPECT_EQ(set("save_raw_data", "9000"), -1);
  EXPECT_EQ(log.count("raw is not working"), 2u);
  EXPECT_TRUE(factory.log.created_ports.empty());
}

TEST_F(RawDataSettingTest, SavePathIsCreatedAndChecked) {
  client_->start();
  const std::string fresh = dir_.File("recordings");
  EXPECT_EQ(set("raw_data_save_path", fresh), 0);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mask drops the file-type bits; what is left must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(client_->raw_data_save_path(), fresh);
  LogLines log;
  // The parent "missing" does not exist, and just the last directory of a path is created, so this
  // fails.
  EXPECT_EQ(set("raw_data_save_path", dir_.File("missing/parent")), -1);
  EXPECT_TRUE(log.contains("create " + dir_.File("missing/parent") + " failed"));
  EXPECT_EQ(client_->raw_data_save_path(), fresh);  // the refused path changed nothing
}

TEST_F(RawDataSettingTest, ReceiverStartsOnceAndFollowsPortAndPathChanges) {
  FakeReceiverFactory& factory = install_factory();
  client_->start();
  LogLines log;
  // A port is refused until there is a path to save to.
  EXPECT_EQ(set("save_raw_data", "9000"), -1);
  EXPECT_TRUE(log.contains("raw data save path not set!"));
  ASSERT_EQ(set("raw_data_save_path", dir_.path()), 0);

  EXPECT_EQ(set("save_raw_data", "9000"), 0);
  ASSERT_TRUE(wait_running(factory, 1));
  EXPECT_EQ(client_->raw_data_port(), 9000);
  // The client sends just "9000", as the request list below shows; the emulator adds the address.
  EXPECT_EQ(raw_port_on_lidar(), "9000,127.0.0.1");
  EXPECT_TRUE(log.contains("start receiving raw data. port: 9000"));

  EXPECT_EQ(set("save_raw_data", "9000"), 0);  // the same port: nothing changes
  EXPECT_TRUE(log.contains("already listen to port 9000"));
  EXPECT_EQ(factory.log.created_ports.size(), 1u);

  const std::string other = dir_.File("other");
  ASSERT_EQ(set("raw_data_save_path", other), 0);  // the running receiver takes it too

  EXPECT_EQ(set("save_raw_data", "9001"), 0);
  ASSERT_TRUE(wait_running(factory, 1));
  EXPECT_TRUE(log.contains("stop listening to port 9000"));
  EXPECT_EQ(client_->raw_data_port(), 9001);
  {
    // The lock has to be released before the next setting: stopping a receiver takes the same
    // mutex in run() and in the destructor, so holding it would deadlock.
    std::lock_guard<std::mutex> lock(factory.log.mutex);
    EXPECT_EQ(factory.log.created_ports, (std::vector<uint16_t>{9000, 9001}));
    // Three entries for two receivers: the path at the first creation, the change passed to the
    // running receiver, and the path at the second creation.
    EXPECT_EQ(factory.log.save_paths, (std::vector<std::string>{dir_.path(), other, other}));
    EXPECT_EQ(factory.log.destroyed, 1);
    EXPECT_EQ(factory.log.finished_runs, 1);
  }

  EXPECT_EQ(set("save_raw_data", "0"), 0);
  EXPECT_TRUE(log.contains("stop receiving raw data."));
  EXPECT_EQ(client_->raw_data_port(), 0);
  // 65535 is what the client sends to stop the sender. Moving to 9001 stops 9000 first, and the
  // repeated 9000 sent nothing, which leaves four requests.
  EXPECT_EQ(raw_port_requests(), (std::vector<std::string>{"9000", "65535", "9001", "65535"}));
  std::lock_guard<std::mutex> lock(factory.log.mutex);
  EXPECT_EQ(factory.log.destroyed, 2);
  EXPECT_EQ(factory.log.running, 0);
}

TEST_F(RawDataSettingTest, StopShutsTheReceiverThreadAndARestartCanReceiveAgain) {
  FakeReceiverFactory& factory = install_factory();
  client_->start();
  ASSERT_EQ(set("raw_data_save_path", dir_.path()), 0);
  ASSERT_EQ(set("save_raw_data", "9000"), 0);
  ASSERT_TRUE(wait_running(factory, 1));
  LogLines log;
  client_->stop();
  EXPECT_TRUE(log.contains("raw shutdown raw recorder"));
  // Read without a wait, because stop() returns after the receiver's thread has left run().
  EXPECT_EQ(receivers_running(factory), 0);
  EXPECT_EQ(client_->raw_data_port(), 0);

  client_->start();
  // The save path is not set again: it survives the stop.
  ASSERT_EQ(set("save_raw_data", "9000"), 0);  // the stopped receiver is replaced, not taken as running
  ASSERT_TRUE(wait_running(factory, 1));
  EXPECT_EQ(client_->raw_data_port(), 9000);
  std::lock_guard<std::mutex> lock(factory.log.mutex);
  EXPECT_EQ(factory.log.created_ports.size(), 2u);
}

TEST_F(RawDataSettingTest, NoReceiverMeansNoSenderAndRefusedPorts) {
  FakeReceiverFactory& factory = install_factory(/*fail=*/true);
  (void)factory;
  client_->start();
  ASSERT_EQ(set("raw_data_save_path", dir_.path()), 0);
  EXPECT_EQ(set("save_raw_data", "9000"), -1);
  // The sender had been switched on before the factory returned null, so the client has to switch
  // it off again.
  EXPECT_EQ(raw_port_on_lidar(), "65535,127.0.0.1");  // told to stop again
  // 65536 is one above the largest port; cut to 16 bits it would become 0 and pass for a stop.
  EXPECT_EQ(set("save_raw_data", "65536"), -1);
  EXPECT_EQ(set("save_raw_data", "not a port"), 0);  // reads as 0: stop
  EXPECT_EQ(client_->raw_data_port(), 0);
}

TEST_F(RawDataSettingTest, LidarThatRefusesTheSenderSwitch) {
  FakeReceiverFactory& factory = install_factory();
  client_->start();
  ASSERT_EQ(set("raw_data_save_path", dir_.path()), 0);
  // The fault hits this one key, so other commands would still be answered.
  sim_->http().set_key_fault("udp_raw_port", zelv_sim::ReplyFault::kNotFound);
  LogLines log;
  EXPECT_EQ(set("save_raw_data", "9000"), -1);
  EXPECT_TRUE(log.contains("start raw data sender in lidar server failed"));
  // The LiDAR is asked first, so its refusal means that no receiver is made.
  EXPECT_TRUE(factory.log.created_ports.empty());
  EXPECT_EQ(set("save_raw_data", "0"), -1);
  EXPECT_TRUE(log.contains("stop raw data sender in lidar server failed"));
}

}  // namespace
}  // namespace zelvar
