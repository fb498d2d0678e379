// The raw-data recorder end to end on loopback: the LiDAR emulator's raw sender, asked over the real command
// channel, sends to a RawReceiver on its own "raw_recorder" thread; files land in a scratch directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lidar_client_communication.h"
#include "raw_recorder.h"
#include "raw_test_support.h"
#include "test_support/wait_until.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/raw_stream.h"

namespace zelvar {
namespace {

using raw_testing::list_names;
using raw_testing::RawTestClient;
using raw_testing::read_bytes;
using test_support::ScratchDir;
using namespace std::chrono_literals;

constexpr uint32_t kChunkBytes = 200;

std::vector<uint8_t> expected_content(uint32_t msg_id, std::initializer_list<uint32_t> seqs) {
  std::vector<uint8_t> all;
  for (uint32_t s : seqs) {
    const std::vector<uint8_t> p = zelv_sim::raw_chunk_payload(msg_id, s, kChunkBytes);
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// A UDP socket bound to a loopback address, for datagrams sent by the test itself.
class LoopbackSender {
 public:
  explicit LoopbackSender(const char* source) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~LoopbackSender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return bound_; }
  bool send(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class RawRecorderLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    channel_.reset();
    if (sim_) sim_->stop();
    if (receiver_) receiver_->stop();
  }

  void start_receiver(RawRecorderTimings timings = raw_testing::fast_timings(), RawRecorderLimits limits = {}) {
    timings.missing_chunk_wait = 200ms;
    receiver_ = std::make_unique<RawReceiver>(&client_, 0, dir_.path(), timings, std::move(limits));
    ASSERT_TRUE(receiver_->start());
    ASSERT_NE(receiver_->bound_port(), 0);
  }

  // An emulator on 127.0.0.1 with a raw sender, and the command channel to it.
  zelv_sim::RawStreamModule& start_sim(zelv_sim::RawStreamOptions raw) {
    zelv_sim::LidarSimOptions options;
    options.http_port = 0;
    options.service_enabled = false;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    raw.chunk_bytes = kChunkBytes;
    raw.interval_ms = 0;
    auto module = std::make_unique<zelv_sim::RawStreamModule>(std::move(raw));
    zelv_sim::RawStreamModule& ref = *module;
    sim_->add_module(std::move(module));
    std::string error;
    EXPECT_TRUE(sim_->start(&error)) << error;
    channel_ = std::make_unique<LidarClientCommunication>(&client_, "127.0.0.1", sim_->http_port(), 2.0);
    return ref;
  }

  // What the client does on "save_raw_data": tell the LiDAR where to send.
  void request_raw_data() { ASSERT_EQ(channel_->set_server_udp_raw_port(receiver_->bound_port()), 0); }

  bool wait_finished(size_t count = 1) { return client_.wait_for_code(kZelvMessageCodeRawDataFinished, count); }

  RawTestClient client_{"127.0.0.1"};
  ScratchDir dir_;
  std::unique_ptr<RawReceiver> receiver_;
  std::unique_ptr<zelv_sim::LidarSim> sim_;
  std::unique_ptr<LidarClientCommunication> channel_;
};

struct OrderCase {
  std::vector<uint32_t> order;
  std::string file;
  std::initializer_list<uint32_t> content;
};

TEST_F(RawRecorderLoopbackTest, ChunkOrderDecidesCompleteOrIncomplete) {
  const OrderCase cases[] = {
      {{0, 2, 1}, "snSIM012-loop.zelv_raw", {0, 1, 2}},
      {{0, 1, 3}, "snSIM012-loop-incomplete.zelv_raw", {0, 1, 3}},
  };
  start_receiver();
  uint32_t msg_id = 20;
  size_t finished = 0;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.file);
    zelv_sim::RawStreamOptions raw;
    raw.msg_id = ++msg_id;
    raw.sn = "SIM 0/1.2";
    raw.cause = "loop";
    raw.order = c.order;
    zelv_sim::RawStreamModule& module = start_sim(raw);
    request_raw_data();
    ASSERT_TRUE(module.wait_recordings(1, 10s));
    ASSERT_TRUE(wait_finished(++finished));
    EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{c.file});
    EXPECT_EQ(read_bytes(dir_.path() + "/" + c.file), expected_content(msg_id, c.content));
    ASSERT_EQ(unlink((dir_.path() + "/" + c.file).c_str()), 0);
    channel_.reset();
    sim_->stop();
  }
  EXPECT_EQ(receiver_->foreign_datagrams(), 0u);
}

TEST_F(RawRecorderLoopbackTest, ForeignSenderIsIgnored) {
  start_receiver();
  // The emulator answers on 127.0.0.1 but its raw datagrams come from 127.0.0.2.
  zelv_sim::RawStreamOptions raw;
  raw.msg_id = 40;
  raw.sn = "FOREIGN";
  raw.order = {0, 1};
  raw.source_address = "127.0.0.2";
  zelv_sim::RawStreamModule& module = start_sim(raw);
  request_raw_data();
  ASSERT_TRUE(module.wait_recordings(1, 10s));
  // Then the LiDAR's own address sends one recording; it queues behind the foreign datagrams.
  LoopbackSender lidar("127.0.0.1");
  ASSERT_TRUE(lidar.ok());
  const uint16_t port = receiver_->bound_port();
  ASSERT_TRUE(lidar.send(port, raw_testing::text_datagram(41, kRaw4PacketTypeSerialNumber, "OWN")));
  ASSERT_TRUE(lidar.send(port, raw_testing::text_datagram(41, kRaw4PacketTypeCause, "real")));
  ASSERT_TRUE(lidar.send(port, raw_testing::datagram(41, kRaw4PacketTypeData, 0, 1,
                                                     zelv_sim::raw_chunk_payload(41, 0, kChunkBytes))));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snOWN-real.zelv_raw"});
  EXPECT_EQ(receiver_->foreign_datagrams(), module.datagrams_sent());
  EXPECT_EQ(module.datagrams_sent(), 4u);  // serial number, cause, two chunks
  EXPECT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 1u);
}

TEST_F(RawRecorderLoopbackTest, QuotaDeletesTheOldestRecording) {
  const std::string old_file = dir_.path() + "/snOLD-x.zelv_raw";
  const int fd = ::open(old_file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 110 << 20), 0);  // 110 MiB, sparse
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  ::close(fd);
  start_receiver();
  zelv_sim::RawStreamOptions raw;
  raw.sn = "NEW";
  raw.cause = "q";
  zelv_sim::RawStreamModule& module = start_sim(raw);
  request_raw_data();
  ASSERT_TRUE(module.wait_recordings(1, 10s));
  ASSERT_TRUE(wait_finished());
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snNEW-q.zelv_raw"});
}

TEST_F(RawRecorderLoopbackTest, StopFinishesOpenRecordings) {
  RawRecorderTimings timings = raw_testing::fast_timings();
  timings.inactivity = 30s;
  start_receiver(timings);
  zelv_sim::RawStreamOptions raw;
  raw.msg_id = 60;
  raw.sn = "OPEN";
  raw.order = {0, 1};
  raw.mark_last = false;
  raw.recordings = 2;
  zelv_sim::RawStreamModule& module = start_sim(raw);
  request_raw_data();
  ASSERT_TRUE(module.wait_recordings(2, 10s));
  // Both recordings are written (two temporary files of two chunks) before the stop.
  for (int i = 0; i < 500; ++i) {
    size_t full = 0;
    for (const std::string& name : list_names(dir_.path())) {
      full += read_bytes(dir_.path() + "/" + name).size() == 2 * kChunkBytes ? 1 : 0;
    }
    if (full == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 0u);
  receiver_->stop();
  EXPECT_FALSE(receiver_->is_running());
  EXPECT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 2u);
  // Both end in the same final name (same serial number and cause): the second replaces the first. Neither got its
  // last chunk: both are incomplete.
  EXPECT_EQ(list_names(dir_.path()), std::vector<std::string>{"snOPEN-manual-incomplete.zelv_raw"});
}

TEST_F(RawRecorderLoopbackTest, NewMessageIdsBeyondTheSaverLimitAreRefused) {
  RawRecorderTimings timings = raw_testing::fast_timings();
  timings.inactivity = 30s;  // the recordings stay running until the receiver stops
  RawRecorderLimits limits;
  limits.max_savers = 2;
  start_receiver(timings, limits);
  LoopbackSender lidar("127.0.0.1");
  ASSERT_TRUE(lidar.ok());
  const uint16_t port = receiver_->bound_port();
  for (uint32_t msg_id = 1; msg_id <= 3; ++msg_id) {
    ASSERT_TRUE(lidar.send(port, raw_testing::text_datagram(msg_id, kRaw4PacketTypeSerialNumber,
                                                            "M" + std::to_string(msg_id))));
    ASSERT_TRUE(lidar.send(port, raw_testing::datagram(msg_id, kRaw4PacketTypeData, 0, 0,
                                                       zelv_sim::raw_chunk_payload(msg_id, 0, kChunkBytes))));
  }
  // Two running recordings: the third id is refused (both its datagrams).
  ASSERT_TRUE(test_support::WaitUntil([&] { return receiver_->refused_datagrams() == 2u; }));
  // Both chunks are in their files before the stop (a chunk still cached at the stop is lost, counted).
  ASSERT_TRUE(test_support::WaitUntil([&] {
    size_t written = 0;
    for (const std::string& name : list_names(dir_.path())) {
      written += read_bytes(dir_.path() + "/" + name).size() == kChunkBytes ? 1 : 0;
    }
    return written == 2;
  }));
  receiver_->stop();
  EXPECT_EQ(list_names(dir_.path()),
            (std::vector<std::string>{"snM1--incomplete.zelv_raw", "snM2--incomplete.zelv_raw"}));
  EXPECT_EQ(client_.count_code(kZelvMessageCodeRawDataFinished), 2u);
}

// The cap counts running recordings only: 100 finished savers sitting out their life refuse no new recording.
TEST_F(RawRecorderLoopbackTest, StoppedSaversDoNotCountAgainstTheCap) {
  RawRecorderTimings timings = raw_testing::fast_timings();
  timings.inactivity = 30s;     // each recording ends with its last chunk, however long that takes
  timings.destroy_after = 30s;  // finished savers stay until the receiver goes
  RawReceiver receiver(&client_, 0, dir_.path(), timings);
  ASSERT_EQ(receiver.limits().max_savers, 100u);
  auto record = [&](uint32_t msg_id) {
    const std::vector<uint8_t> sn =
        raw_testing::text_datagram(msg_id, kRaw4PacketTypeSerialNumber, "M" + std::to_string(msg_id));
    const std::vector<uint8_t> chunk =
        raw_testing::datagram(msg_id, kRaw4PacketTypeData, 0, 1, zelv_sim::raw_chunk_payload(msg_id, 0, kChunkBytes));
    receiver.handle_datagram(sn.data(), static_cast<uint32_t>(sn.size()));
    receiver.handle_datagram(chunk.data(), static_cast<uint32_t>(chunk.size()));
  };
  for (uint32_t msg_id = 1; msg_id <= 100; ++msg_id) record(msg_id);
  ASSERT_TRUE(wait_finished(100));
  record(101);
  ASSERT_TRUE(wait_finished(101));
  EXPECT_EQ(receiver.refused_datagrams(), 0u);
  EXPECT_EQ(read_bytes(dir_.path() + "/snM101-.zelv_raw"), expected_content(101, {0}));
  EXPECT_EQ(list_names(dir_.path()).size(), 101u);
  // Their threads stay bounded all the same: beyond 100 stopped savers one of them ends early.
  EXPECT_EQ(receiver.saver_count(), 100u);
}

TEST_F(RawRecorderLoopbackTest, PortThatCannotBeBoundIsReported) {
  // A socket without SO_REUSEADDR holds the port: the recorder's bind (with it) fails.
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
  socklen_t length = sizeof(any);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&any), &length), 0);
  RawReceiver receiver(&client_, ntohs(any.sin_port), dir_.path(), raw_testing::fast_timings());
  EXPECT_FALSE(receiver.start());
  EXPECT_FALSE(receiver.is_running());
  EXPECT_EQ(receiver.bound_port(), 0);
  close(holder);
}

TEST(RawStreamModule, StopPortEndsSendingAndOnlyLoopbackIsServed) {
  zelv_sim::LidarSimOptions options;
  options.http_port = 0;
  options.service_enabled = false;
  zelv_sim::LidarSim sim(options);
  zelv_sim::RawStreamOptions raw;
  raw.order.clear();
  for (uint32_t i = 0; i < 200; ++i) raw.order.push_back(i);
  raw.interval_ms = 20;  // 200 chunks take 4 s: the stop comes first
  auto module = std::make_unique<zelv_sim::RawStreamModule>(raw);
  zelv_sim::RawStreamModule& ref = *module;
  sim.add_module(std::move(module));
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;

  RawTestClient client;
  LidarClientCommunication channel(&client, "127.0.0.1", sim.http_port(), 2.0);
  ASSERT_EQ(channel.set_server_udp_raw_port(9), 0);  // discard port: nobody listens
  for (int i = 0; i < 500 && ref.datagrams_sent() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(channel.set_server_udp_raw_port(zelv_sim::kRawPortStop), 0);
  const uint64_t sent = ref.datagrams_sent();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ref.datagrams_sent(), sent);
  EXPECT_EQ(ref.recordings_sent(), 0u);

  ref.on_raw_port("9000,192.168.1.5");
  ref.on_raw_port("9000,");
  EXPECT_EQ(ref.refused_requests(), 2u);
  EXPECT_EQ(ref.datagrams_sent(), sent);
  sim.stop();
}

}  // namespace
}  // namespace zelvar
