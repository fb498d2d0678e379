// The start-up and stop of the server in this process, over a stand-in of the library and a fake port: the order
// of Init and the offer, the checked results, SIGTERM at each stage.
#include "korva_server/server_main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service_port.h"
#include "korva_server/receive_buffer_limit.h"
#include "test_support/captured_output.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"

namespace korva_server {
namespace {

using korva_server_test::FakeServicePort;
using korva_server_test::PortRecord;
constexpr auto kHangGuard = std::chrono::seconds(20);  // a bound against hangs, not a timing check

// The library's calls as the server makes them: Init blocks until the test lets it return (or until Stop).
class FakeFront final : public LidarFront {
 public:
  bool Init(const korva::lidar::DriverSettings& settings) override {
    std::unique_lock<std::mutex> lock(mutex_);
    settings_ = settings;
    in_init_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return init_released_ || (stopped_ && !init_outlives_stop_); });
    in_init_ = false;
    return init_outlives_stop_ ? init_result_ : !stopped_ && init_result_;
  }
  // A stopped library is gone, and so is its source.
  bool HasSource() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return has_source_ && !stopped_;
  }
  int SetReceiveBufferSize(std::uint32_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_size_ = size;
    return 0;
  }
  void SetPointCloudCallback(FrameCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  bool Start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    return !stopped_;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  korva::lidar::DatagramLedger Ledger() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_;
  }

  // The test's side.
  void ReleaseInit(bool result) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_result_ = result;
    init_released_ = true;
    changed_.notify_all();
  }
  bool WaitInInit() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [this] { return in_init_; });
  }
  void Deliver(std::uint32_t points, std::uint16_t datagrams = 1) {
    LidarFrame frame(4096, 16);
    frame.points_num = points;
    frame.packet_num = datagrams;
    FrameCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = callback_;
    }
    ASSERT_TRUE(callback);
    callback(frame);
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  std::uint32_t buffer_size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_size_;
  }
  korva::lidar::DriverSettings settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }

  bool has_source_ = true;
  // As the library's Init inside its KTC query, which a stop does not cut short: Init returns only when released,
  // with its result, also after a Stop.
  bool init_outlives_stop_ = false;
  korva::lidar::DatagramLedger ledger_;  // what Ledger gives (set before the run)

 private:
  std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  korva::lidar::DriverSettings settings_;
  FrameCallback callback_;
  bool in_init_ = false;
  bool init_released_ = false;
  bool init_result_ = true;
  bool stopped_ = false;
  bool started_ = false;
  std::uint32_t buffer_size_ = 0;
};

class ServerStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    // Never the system's file: the limit the server raises is this test's own.
    rmem_path_ = scratch_.Write("rmem_max", "4194304\n");
    ::setenv(kReceiveBufferLimitPathVariable, rmem_path_.c_str(), 1);
    config_ = scratch_.Write("config.json", R"({"correction_file_path": "/none/correction.dat",
      "device_ip_address": "127.0.0.2", "host_ip_address": "127.0.0.1", "multicast_ip_address": "",
      "ktc_port": 9347, "udp_port": 0})");
  }

  // RunServer on its own thread with the configuration as argument.
  std::future<int> Run() {
    return std::async(std::launch::async, [this] {
      std::vector<std::string> args = {"calder_test", config_};
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      return RunServer(MakeServerVariant<CalderRightService>(), korva_, front_, 2, argv.data());
    });
  }
  std::string Limit() {
    std::ifstream file(rmem_path_);
    std::string text;
    file >> text;
    return text;
  }

  test_support::ScratchDir scratch_{"korva_startup"};
  std::string rmem_path_;
  std::string config_;
  std::shared_ptr<PortRecord> record_ = std::make_shared<PortRecord>();
  KorvaLidar korva_{[this] { return std::make_unique<FakeServicePort>(record_); }, CalderRightService::kPortName};
  FakeFront front_;
};

TEST_F(ServerStartupTest, TheServiceIsOfferedOnlyAfterInitReturnedAndEveryFrameIsSent) {
  std::future<int> server = Run();
  ASSERT_TRUE(front_.WaitInInit());
  EXPECT_EQ(Limit(), "562144000");  // raised before the library starts
  const korva::lidar::DriverSettings settings = front_.settings();
  EXPECT_EQ(settings.input_settings.source_type, korva::lidar::kSourceLive);
  EXPECT_EQ(settings.input_settings.device_ip_address, "127.0.0.2");
  EXPECT_TRUE(settings.input_settings.check_sender);
  EXPECT_EQ(record_->Offers(), 0);  // nothing is offered while Init waits for the LiDAR

  front_.ReleaseInit(true);
  ASSERT_TRUE(test_support::WaitUntil([&] { return record_->Offers() == 1; }));
  EXPECT_EQ(front_.buffer_size(), kReceiveBufferSize);
  front_.Deliver(1001);
  front_.Deliver(1500);
  ASSERT_TRUE(test_support::WaitUntil([&] { return record_->Sent().size() == 2; }));
  EXPECT_EQ(record_->Sent()[0].points.size(), 999u);
  EXPECT_EQ(record_->Sent()[1].points.size(), 1498u);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(server.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  EXPECT_TRUE(front_.stopped());
  EXPECT_EQ(record_->stop_offers, 1);
  EXPECT_EQ(korva_.published(), 2u);
}

TEST_F(ServerStartupTest, SigtermWhileInitWaitsForTheLidarStopsCleanlyAndSaysWhatCameInstead) {
  front_.ledger_.foreign_sender = 3;
  front_.ledger_.unrecognised = 1;
  test_support::CaptureStdout();
  std::future<int> server = Run();
  ASSERT_TRUE(front_.WaitInInit());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(server.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  const std::string output = test_support::CapturedStdout();
  EXPECT_EQ(record_->Offers(), 0);
  EXPECT_EQ(record_->stop_offers, 0);  // nothing was offered, so nothing is withdrawn
  const std::string port = CalderRightService::kPortName;
  EXPECT_NE(
      output.find("SIGTERM received, stopping @ " + port + "\nPublished 0 point-cloud samples (0 datagrams) @ " + port +
                  "\nNot delivered: 3 datagrams from other senders, 1 datagram of no known layout @ " + port + "\n"),
      std::string::npos)
      << output;
}

// With a port that takes any sender's datagrams, the last line gives those taken from each sender when more than
// one sent (two LiDARs on one port read as late datagrams and small frames otherwise).
TEST_F(ServerStartupTest, TheDatagramsTakenPerSenderAreTheLastLineWhenMoreThanOneSent) {
  front_.ledger_.late = 30;
  front_.ledger_.taken_by_sender = {{"127.0.0.1", 16}, {"127.0.0.2", 14}};
  test_support::CaptureStdout();
  std::future<int> server = Run();
  ASSERT_TRUE(front_.WaitInInit());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(server.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  const std::string output = test_support::CapturedStdout();
  const std::string port = CalderRightService::kPortName;
  const std::string end = "\nNot delivered: 30 late datagrams @ " + port +
                          "\nDatagrams taken per sender: 127.0.0.1 (16), 127.0.0.2 (14) @ " + port + "\n";
  EXPECT_EQ(output.rfind(end), output.size() - end.size()) << output;
}

// SIGTERM while Init reads the correction (its KTC query is not cut short): Init may still succeed after the
// library was stopped; the stop is what ended the run, so the end is the stop's.
TEST_F(ServerStartupTest, SigtermWhileInitReadsTheCorrectionStopsCleanlyEvenWhenInitThenSucceeds) {
  front_.init_outlives_stop_ = true;
  test_support::CaptureStdout();
  test_support::CaptureStderr();
  std::future<int> server = Run();
  ASSERT_TRUE(front_.WaitInInit());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(test_support::WaitUntil([&] { return front_.stopped(); }));
  front_.ReleaseInit(true);
  ASSERT_EQ(server.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  const std::string errors = test_support::CapturedStderr();
  const std::string output = test_support::CapturedStdout();
  EXPECT_EQ(errors, "");
  EXPECT_EQ(record_->Offers(), 0);
  const std::string port = CalderRightService::kPortName;
  EXPECT_NE(output.find("SIGTERM received, stopping @ " + port + "\nPublished 0 point-cloud samples (0 datagrams) @ " +
                        port + "\n"),
            std::string::npos)
      << output;
}

TEST_F(ServerStartupTest, TheLastLineGivesTheLibrarysAndTheServersLossesThatAreNotZero) {
  front_.ledger_.kernel_drops = 120;
  front_.ledger_.handed_over = 40;  // delivered: not a loss
  test_support::CaptureStdout();
  std::future<int> server = Run();
  ASSERT_TRUE(front_.WaitInInit());
  front_.ReleaseInit(true);
  ASSERT_TRUE(test_support::WaitUntil([&] { return record_->Offers() == 1; }));
  front_.Deliver(1001, 4);
  ASSERT_TRUE(test_support::WaitUntil([&] { return record_->Sent().size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->send_result = ara::com::ComErrc::kMiddlewareUnavailable;
  }
  test_support::CaptureStderr();
  front_.Deliver(1200, 5);
  ASSERT_TRUE(test_support::WaitUntil([&] { return korva_.not_sent() == 1; }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(server.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  (void)test_support::CapturedStderr();
  const std::string output = test_support::CapturedStdout();
  const std::string port = CalderRightService::kPortName;
  EXPECT_NE(output.find("Published 1 point-cloud samples (4 datagrams) @ " + port +
                        "\nNot delivered: 120 datagrams dropped by the kernel (receive buffer full), 1 sample (5 "
                        "datagrams) not sent @ " +
                        port + "\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(korva_.published_datagrams(), 4u);
}

TEST_F(ServerStartupTest, ALibraryThatDidNotStartOrHasNoSourceEndsWithStatusOne) {
  for (const bool has_source : {true, false}) {
    SCOPED_TRACE(has_source);
    auto record = std::make_shared<PortRecord>();
    KorvaLidar korva([record] { return std::make_unique<FakeServicePort>(record); }, CalderRightService::kPortName);
    FakeFront front;
    front.has_source_ = has_source;
    front.ReleaseInit(!has_source);  // Init fails, or succeeds without a source
    std::vector<std::string> args = {"calder_test", config_};
    std::vector<char*> argv = {args[0].data(), args[1].data()};
    test_support::CaptureStderr();
    EXPECT_EQ(RunServer(MakeServerVariant<CalderRightService>(), korva, front, 2, argv.data()), 1);
    const std::string errors = test_support::CapturedStderr();
    EXPECT_NE(errors.find(has_source ? "The Korva library did not start (Init failed) @ "
                                     : "The Korva library has no packet source @ "),
              std::string::npos)
        << errors;
    EXPECT_EQ(record->Offers(), 0);
  }
}

TEST_F(ServerStartupTest, AFailedOfferEndsWithStatusOne) {
  record_->offer_result = ara::com::ComErrc::kMiddlewareUnavailable;
  front_.ReleaseInit(true);
  test_support::CaptureStderr();
  std::future<int> server = Run();
  ASSERT_EQ(server.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(server.get(), 1);
  EXPECT_NE(test_support::CapturedStderr().find("[ERROR] OfferService failed: "), std::string::npos);
  EXPECT_TRUE(front_.stopped());
}

}  // namespace
}  // namespace korva_server
