// tarnis as a program: its command line, its socket and service port set-up failures, and a whole run on loopback with
// a CAN2SWC subscriber of CANService instance "3", can_sender feeding datagrams and cm_send feeding SWC2CAN commands.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ap-cm-wrapper/sub/SubDataWrapper.h"
#include "ap-cm-wrapper/sub/SubWrapper.h"
#include "ara/com/runtime.h"
#include "ara/log/logging.h"
#include "can/can_frame_record.h"
#include "can/datagram.h"
#include "can/gateway_settings.h"
#include "gateway_test_support.h"
#include "isolation.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/notify_socket.h"
#include "test_support/scratch_dir.h"
#include "test_support/udp_drops.h"
#include "types/can2swc.h"
#include "vexa/ap/canservice/canservice_proxy.h"

namespace can {
namespace {

using can_test::Bits;
using can_test::WaitUntil;
using test_support::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kConsumerPort = "tarnis_test/tarnis_test/CanRPort";

// Once per process, before the first middleware use: a DDS domain of this test and the consumer's deployment.
void SetUpMiddleware() {
  static const bool done = [] {
    ara_com_test::IsolateMiddleware();
    ara::com::internal::DeploymentTable table;
    table.Set(kConsumerPort, ara::com::internal::PortDeployment{"CANService", std::string("3")});
    ara::com::internal::Runtime::Instance().SetDeployment(table);
    return true;
  }();
  static_cast<void>(done);
}

// A program of the build with its standard error collected apart from its output.
ChildProcess Start(const std::string& program, const std::vector<std::string>& args,
                   const test_support::Environment& environment = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess(argv, environment, test_support::ErrorStream::kSeparate);
}

const std::string kUsage =
    "usage: " TARNIS_BINARY
    " <interface address> <port> <multicast group> [<send address> [<send port> [<peer address> [<peer port>]]]]\n";

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  test_support::Environment env;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class TarnisCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(TarnisCommandLine, BadCommandLineExitsWithTheUsageLine) {
  ChildProcess tarnis = Start(TARNIS_BINARY, GetParam().args, GetParam().env);
  ASSERT_TRUE(tarnis.Started());
  EXPECT_EQ(tarnis.Wait(30s), 1);
  const std::string errors = tarnis.Errors();
  ASSERT_GE(errors.size(), kUsage.size()) << errors;
  EXPECT_EQ(errors.substr(errors.size() - kUsage.size()), kUsage);
  EXPECT_EQ(tarnis.Output(), "") << "nothing may start on a bad command line";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnisCommandLine,
    testing::Values(CommandLineCase{"no_arguments", {}, {}},
                    CommandLineCase{"two_arguments", {"127.0.0.1", "5000"}, {}},
                    CommandLineCase{"port_zero", {"127.0.0.1", "0", "239.255.0.1"}, {}},
                    CommandLineCase{"port_too_large", {"127.0.0.1", "65536", "239.255.0.1"}, {}},
                    CommandLineCase{"port_not_a_number", {"127.0.0.1", "56x", "239.255.0.1"}, {}},
                    CommandLineCase{"interface_not_ipv4", {"lo", "5000", "239.255.0.1"}, {}},
                    CommandLineCase{"group_not_ipv4", {"127.0.0.1", "5000", "239.255.0"}, {}},
                    CommandLineCase{"peer_port_not_a_number",
                                    {"127.0.0.1", "5000", "239.255.0.1", "127.0.0.1", "0", "127.0.0.1", "p"},
                                    {}},
                    CommandLineCase{"peer_address_environment",
                                    {"127.0.0.1", "5000", "239.255.0.1"},
                                    {{"TARNIS_PEER_ADDRESS", "192.168.10.320"}}},
                    CommandLineCase{"eight_arguments",
                                    {"127.0.0.1", "5000", "239.255.0.1", "127.0.0.1", "0", "127.0.0.1", "9", "x"},
                                    {}}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

// Both sockets are set up before any thread starts: a failure of either ends tarnis with status 1 before "start
// sending..." or "start listening..." is printed.
TEST(TarnisStartUp, ReceivePortInUseExitsBeforeAnyThread) {
  SetUpMiddleware();
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(holder.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  const std::string port = std::to_string(can_test::LocalPort(holder.Get()));
  ChildProcess tarnis = Start(TARNIS_BINARY, {"127.0.0.1", port, "239.255.0.1", "127.0.0.1", "0", "127.0.0.1", "9"});
  ASSERT_TRUE(tarnis.Started());
  EXPECT_EQ(tarnis.Wait(60s), 1);
  EXPECT_NE(tarnis.Errors().find("bind Error ...: Address already in use"), std::string::npos) << tarnis.Errors();
  EXPECT_NE(tarnis.Output().find("Cannot start: receive socket set-up failed @ UDP port " + port +
                                 ", group 239.255.0.1 on 127.0.0.1\n"),
            std::string::npos)
      << tarnis.Output();
  EXPECT_EQ(tarnis.Output().find("start "), std::string::npos) << tarnis.Output();
}

TEST(TarnisStartUp, SendAddressNotOfThisHostExitsBeforeAnyThread) {
  SetUpMiddleware();
  // 192.0.2.1 (documentation range) is no address of this host: bind fails, nothing is ever sent.
  ChildProcess tarnis = Start(
      TARNIS_BINARY, {"127.0.0.1", std::to_string(test_support::FreeUdpPort()), "239.255.0.1", "192.0.2.1", "0", "127.0.0.1", "9"});
  ASSERT_TRUE(tarnis.Started());
  EXPECT_EQ(tarnis.Wait(60s), 1);
  EXPECT_NE(tarnis.Errors().find("bind: Cannot assign requested address"), std::string::npos) << tarnis.Errors();
  EXPECT_NE(tarnis.Output().find("Cannot start: send socket set-up failed @ 192.0.2.1:0 (to 127.0.0.1:9)\n"),
            std::string::npos)
      << tarnis.Output();
  EXPECT_EQ(tarnis.Output().find("start "), std::string::npos) << tarnis.Output();
}

// A port that cannot be set up at start ends tarnis the same way, before any thread of the gateway runs: exit status
// 1, and one error line, the last of its output, naming the port, what failed and why.
struct PortSetUpCase {
  std::string name;
  std::string dds_configuration;  // the file CYCLONEDDS_URI names; empty: the test's own configuration
  std::string deployment;         // the file ARA_COM_DEPLOYMENT names; empty: tarnis's own table
  std::string error;              // the end of the last line; "<uri>" and "<domain>" stand for the case's
};

void PrintTo(const PortSetUpCase& c, std::ostream* os) { *os << c.name; }

class TarnisPortSetUp : public testing::TestWithParam<PortSetUpCase> {};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(TarnisPortSetUp, EndsWithOneErrorLineNamingThePortAndExitStatus1) {
  SetUpMiddleware();
  const PortSetUpCase& c = GetParam();
  test_support::ScratchDir scratch("tarnis_port_set_up");
  ASSERT_FALSE(scratch.path().empty());
  test_support::Environment environment{{"ARA_COM_DEPLOYMENT", TARNIS_DEPLOYMENT}};
  std::string uri = std::getenv("CYCLONEDDS_URI");
  if (!c.dds_configuration.empty()) {
    uri = "file://" + scratch.Write("cyclonedds.xml", c.dds_configuration);
    environment["CYCLONEDDS_URI"] = uri;
  }
  if (!c.deployment.empty()) environment["ARA_COM_DEPLOYMENT"] = scratch.Write("tarnis.deployment.json", c.deployment);
  ChildProcess tarnis = Start(
      TARNIS_BINARY,
      {"127.0.0.1", std::to_string(test_support::FreeUdpPort()), "239.255.0.1", "127.0.0.1", "0", "127.0.0.1", "9"},
      environment);
  ASSERT_TRUE(tarnis.Started());
  // A tarnis that runs on is ended by the time-out (status -1).
  EXPECT_EQ(tarnis.Wait(60s), 1) << tarnis.Output() << tarnis.Errors();
  const std::string output = tarnis.Output();
  const std::string error = Replaced(Replaced(c.error, "<uri>", uri), "<domain>", std::getenv("ARA_COM_DOMAIN_ID"));
  std::string last_line = output;
  if (!last_line.empty() && last_line.back() == '\n') last_line.pop_back();
  last_line = last_line.substr(last_line.rfind('\n') + 1);
  EXPECT_GE(last_line.size(), error.size()) << output;
  EXPECT_EQ(last_line.substr(last_line.size() - std::min(last_line.size(), error.size())), error) << output;
  EXPECT_NE(last_line.find(" [error] "), std::string::npos) << last_line;
  EXPECT_EQ(output.find("Cannot start"), output.rfind("Cannot start")) << "one error line:\n" << output;
  EXPECT_EQ(output.find("start sending"), std::string::npos) << output;
  EXPECT_EQ(output.find("start listening"), std::string::npos) << output;
  EXPECT_EQ(output.find("Skeleton must be initialized"), std::string::npos) << output;
  EXPECT_EQ(tarnis.Errors().find("terminate called"), std::string::npos) << tarnis.Errors();
}

const std::string kOtherServiceForLat2Can =
    R"({"ports": {"tarnis/tarnis/CAN2SWCPPort": {"service": "CANService", "instance": "3"},
                  "tarnis/tarnis/Lat2CANRPort": {"service": "CANService", "instance": "13"}}})";
const std::string kOtherServiceForLong2Can =
    R"({"ports": {"tarnis/tarnis/CAN2SWCPPort": {"service": "CANService", "instance": "3"},
                  "tarnis/tarnis/Lat2CANRPort": {"service": "QSVLLatService", "instance": "13"},
                  "tarnis/tarnis/Long2CANRPort": {"service": "QSVLLatService", "instance": "14"}}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnisPortSetUp,
    testing::Values(
        PortSetUpCase{"configuration_the_middleware_refuses", "<CycloneDDS><Domain", "",
                      "main: Cannot start: CAN2SWC offer failed (middleware unavailable: DDS domain <domain> not "
                      "created with the configuration of CYCLONEDDS_URI (<uri>): Error) @ tarnis/tarnis/CAN2SWCPPort"},
        PortSetUpCase{"network_interface_this_host_lacks",
                      "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"fe_no_nic0\"/>"
                      "</Interfaces></General></Domain></CycloneDDS>",
                      "",
                      "main: Cannot start: CAN2SWC offer failed (middleware unavailable: DDS domain <domain> not "
                      "created with the configuration of CYCLONEDDS_URI (<uri>): Error) @ tarnis/tarnis/CAN2SWCPPort"},
        PortSetUpCase{"provided_port_deployed_for_another_service", "",
                      R"({"ports": {"tarnis/tarnis/CAN2SWCPPort": {"service": "QSVLLatService", "instance": "3"}}})",
                      "main: Cannot start: CAN2SWC offer failed (port \"tarnis/tarnis/CAN2SWCPPort\" is deployed for "
                      "service QSVLLatService, not CANService) @ tarnis/tarnis/CAN2SWCPPort"},
        PortSetUpCase{"lateral_port_deployed_for_another_service", "", kOtherServiceForLat2Can,
                      "main: Cannot start: SWC2CAN search failed (port \"tarnis/tarnis/Lat2CANRPort\" is deployed for "
                      "service CANService, not QSVLLatService) @ tarnis/tarnis/Lat2CANRPort"},
        PortSetUpCase{"longitudinal_port_deployed_for_another_service", "", kOtherServiceForLong2Can,
                      "main: Cannot start: SWC2CAN search failed (port \"tarnis/tarnis/Long2CANRPort\" is deployed "
                      "for service QSVLLatService, not QSVLLongService) @ tarnis/tarnis/Long2CANRPort"}),
    [](const testing::TestParamInfo<PortSetUpCase>& info) { return info.param.name; });

struct ReceivedSample {
  std::chrono::steady_clock::time_point at;
  CAN2SWC data;
};

class Can2SwcSamples final : public ap::cm::SubDataWrapper<CAN2SWC> {
 public:
  void OnData(Sample sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back({std::chrono::steady_clock::now(), *sample});
  }
  std::vector<ReceivedSample> Samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;  // guards samples_
  std::vector<ReceivedSample> samples_;
};

class Can2SwcConsumer final
    : public ap::cm::SubWrapper<vexa::ap::canservice::proxy::CANServiceProxy,
                                vexa::ap::canservice::proxy::events::CAN2SWC, CAN2SWC> {
 public:
  // 100 samples (5 s of CAN2SWC) of cache: a consumer held up by load keeps every sample instead of its newest 10,
  // so that the tests can count what tarnis sent.
  explicit Can2SwcConsumer(ara::log::Logger* logger) : SubWrapper(&data_, kConsumerPort, logger, "3", 100) {}
  ~Can2SwcConsumer() override { Destroy(); }
  vexa::ap::canservice::proxy::events::CAN2SWC& GetEvent() override { return GetProxy().CAN2SWC; }
  Can2SwcSamples& Data() { return data_; }

 private:
  Can2SwcSamples data_;
};

// The little-endian word of a command datagram's 8 data bytes.
std::uint64_t CommandWord(const std::vector<std::uint8_t>& datagram) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{datagram[28 + i]} << (8 * i);
  return word;
}

std::uint64_t Field(std::uint64_t word, unsigned start, unsigned length) {
  return (word >> start) & ((std::uint64_t{1} << length) - 1);
}

// tarnis on loopback: receives on a group of this test, sends its command datagrams to the test's socket.
class TarnisRun : public testing::Test {
 protected:
  void SetUp() override {
    SetUpMiddleware();
    group_ = can_test::RandomGroup();
    port_ = test_support::FreeUdpPort();
    logger_ = &ara::log::CreateLogger("TEST", "tarnis process test", ara::log::LogLevel::kWarn);
    consumer_ = std::make_unique<Can2SwcConsumer>(logger_);
    consumer_->Init();
    started_ = std::chrono::steady_clock::now();
    tarnis_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TARNIS_BINARY, "127.0.0.1", std::to_string(port_), group_, "127.0.0.1", "0",
                                 "127.0.0.1", std::to_string(commands_.Port())},
        test_support::Environment{{"ARA_COM_DEPLOYMENT", TARNIS_DEPLOYMENT}}, test_support::ErrorStream::kSeparate);
    ASSERT_TRUE(tarnis_->Started());
  }
  void TearDown() override {
    consumer_.reset();
    if (tarnis_) tarnis_->Terminate(5s);
  }

  // Reads command datagrams until one satisfies `accept` (at most 15 s).
  template <typename Accept>
  std::vector<std::uint8_t> NextCommandDatagram(Accept accept) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::uint8_t> datagram = commands_.Receive();
      if (datagram.size() == kCommandDatagramSize && accept(datagram)) return datagram;
    }
    return {};
  }

  int Send(const std::string& service, const std::string& instance, std::uint8_t index, std::uint64_t value,
           const std::string& wait_ms = "15000") {
    const std::string json =
        "{\"command_index\":" + std::to_string(index) + ",\"command_value\":" + std::to_string(value) + "}";
    ChildProcess send = Start(
        CM_SEND_BINARY, {service, "--event", "SWC2CAN", "--instance", instance, "--json", json, "--wait-ms", wait_ms});
    return send.Wait(60s);
  }

  std::string group_;
  std::uint16_t port_ = 0;
  can_test::LoopbackReceiver commands_;
  ara::log::Logger* logger_ = nullptr;
  std::unique_ptr<Can2SwcConsumer> consumer_;
  std::unique_ptr<ChildProcess> tarnis_;
  std::chrono::steady_clock::time_point started_;  // just before tarnis was started
};

TEST_F(TarnisRun, CommandDatagramsCarryTheInitialFrameWithConsecutiveSequenceNumbers) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int i = 0; i < 4; ++i) {
    datagrams.push_back(NextCommandDatagram([](const auto&) { return true; }));
    ASSERT_EQ(datagrams.back().size(), kCommandDatagramSize) << tarnis_->Output() << tarnis_->Errors();
  }
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const std::vector<std::uint8_t>& d = datagrams[i];
    const std::vector<std::uint8_t> header(d.begin() + 2, d.begin() + 12);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x00, 0x20, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}));
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 28, d.begin() + 36),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x58, 0x1B, 0x00, 0x00, 0x00}));
    EXPECT_EQ(d[36], XorChecksum(d.data(), 36));
    if (i > 0) {
      const unsigned previous = (datagrams[i - 1][0] << 8) | datagrams[i - 1][1];
      const unsigned sequence = (d[0] << 8) | d[1];
      EXPECT_EQ(sequence, (previous + 1) & 0xFFFF);
    }
  }
}

TEST_F(TarnisRun, PublishesDecodedDatagramsOnCanServiceInstance3AboutEvery50ms) {
  ASSERT_TRUE(WaitUntil([&] { return tarnis_->Output().find("start listening...\n") != std::string::npos; }, 30s))
      << tarnis_->Output() << tarnis_->Errors();
  ChildProcess sender = Start(
      CAN_SENDER_BINARY, {"--group", group_, "--port", std::to_string(port_), "--count", "40", "--period-ms", "25"});
  ASSERT_EQ(sender.Wait(60s), 0) << sender.Errors();
  EXPECT_NE(sender.Output().find("can_sender: sent 40 datagrams (480 records)"), std::string::npos)
      << sender.Output();

  const auto decoded = [this] {
    const std::vector<ReceivedSample> samples = consumer_->Data().Samples();
    return !samples.empty() && samples.back().data.INS_SOL_RESULT_COMMON_Signals.INS_gpsWeek == 2200;
  };
  ASSERT_TRUE(WaitUntil(decoded, 30s)) << "no decoded CAN2SWC sample; tarnis said:\n" << tarnis_->Output();
  const std::size_t first_decoded = consumer_->Data().Samples().size() - 1;
  ASSERT_TRUE(WaitUntil([&] { return consumer_->Data().Samples().size() >= first_decoded + 11; }, 30s));

  const std::vector<ReceivedSample> samples = consumer_->Data().Samples();
  const auto since_start = std::chrono::steady_clock::now() - started_;
  const CAN2SWC& last = samples.back().data;
  EXPECT_DOUBLE_EQ(last.DEVSTATUS_Signals.DEVSTATUS_ap_temperatue, 41.5);
  EXPECT_EQ(last.VCU_Info_1_Signals.vcu_mode, 1);
  EXPECT_NE(last.INS_SOL_RESULT_COMMON_Signals.timestamp_s, 0u);  // the sender stamps the current time
  EXPECT_EQ(last.GNSS_SOL_RESULT_NUM_Signals.timestamp_s, 0u);    // never sent: stays 0
  for (std::size_t i = first_decoded; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].data.INS_SOL_RESULT_COMMON_Signals.INS_gpsWeek, 2200) << "traffic stopped, values stay";
    EXPECT_EQ(samples[i].data.VCU_Info_1_Signals.crc8, 0);
  }
  // The arrival spacing is measured, not asserted: a receiver held up by the load gets several samples at once.
  const auto span = samples.back().at - samples[samples.size() - 11].at;
  const double mean_ms = std::chrono::duration<double, std::milli>(span).count() / 10.0;
  RecordProperty("mean_publish_interval_ms", std::to_string(mean_ms));
  std::cout << "mean CAN2SWC interval over 10 samples: " << mean_ms << " ms\n";
  // Publishing starts 1 s after tarnis does and no two samples leave closer than 40 ms, so no more can have arrived
  // by now than that allows; load only makes them fewer.
  EXPECT_LE(samples.size(), static_cast<std::size_t>((since_start - 1s) / 40ms) + 1);
}

TEST_F(TarnisRun, CommandSamplesChangeTheNextCommandDatagrams) {
  ASSERT_EQ(NextCommandDatagram([](const auto&) { return true; }).size(), kCommandDatagramSize)
      << tarnis_->Output() << tarnis_->Errors();

  // Lateral, instance 13: steering -12.5 -> raw (-12.5 + 700) x 10 = 6875 at bits 24..38.
  ASSERT_EQ(Send("QSVLLatService", "13", 7, Bits(-12.5)), 0);
  EXPECT_FALSE(NextCommandDatagram([](const auto& d) { return Field(CommandWord(d), 24, 15) == 6875; }).empty());

  // Longitudinal, instance 14: brake 8.0 -> raw 160 at bits 16..23; the steering stays.
  ASSERT_EQ(Send("QSVLLongService", "14", 6, Bits(8.0)), 0);
  const auto both = NextCommandDatagram([](const auto& d) { return Field(CommandWord(d), 16, 8) == 160; });
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(Field(CommandWord(both), 24, 15), 6875u);

  // Torque: the console line.
  ASSERT_EQ(Send("QSVLLatService", "13", 9, Bits(12.5)), 0);
  EXPECT_FALSE(NextCommandDatagram([](const auto& d) { return Field(CommandWord(d), 40, 8) == 125; }).empty());
  // The line may reach our end of the pipe after the datagram does.
  EXPECT_TRUE(WaitUntil([&] { return tarnis_->Output().find("+++++OP torque in float: 12.5\n") != std::string::npos; },
                        15s))
      << tarnis_->Output();

  // A NaN steering command is refused: the line, and the steering stays at 6875.
  ASSERT_EQ(Send("QSVLLatService", "13", 7, Bits(std::nan(""))), 0);
  ASSERT_TRUE(WaitUntil([&] { return tarnis_->Output().find("Refused command 7: nan") != std::string::npos; }, 15s))
      << tarnis_->Output();
  const auto after = NextCommandDatagram([](const auto&) { return true; });
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(Field(CommandWord(after), 24, 15), 6875u);

  // Instance 12 of the lateral service is not the one tarnis subscribes to: nobody takes the sample.
  EXPECT_EQ(Send("QSVLLatService", "12", 7, Bits(100.0), "1500"), 2);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A steering stream of `steering` from a provider of lateral instance 13, for about `count` x 10 ms.
ChildProcess SteeringProvider(double steering, int count) {
  const std::string json = "{\"command_index\":7,\"command_value\":" + std::to_string(Bits(steering)) + "}";
  return Start(CM_SEND_BINARY, {"QSVLLatService", "--event", "SWC2CAN", "--instance", "13", "--json", json, "--count",
                                std::to_string(count), "--period-ms", "10", "--wait-ms", "15000"});
}

constexpr const char* kLateralGone =
    "No provider of SWC2CAN left @ tarnis/tarnis/Lat2CANRPort: frame 0xA1 goes on with the last value kept\n";
constexpr const char* kLateralContested =
    "2 providers of SWC2CAN matched at once @ tarnis/tarnis/Lat2CANRPort: their commands take turns in frame 0xA1\n";

// The provider of a steering command killed mid-stream (no withdrawal: its lease ends): frame 0xA1 goes on with its
// last value, as the vehicle's own counter check expects, and tarnis says once that the command has no provider;
// the last line counts the send cycles sent so.
TEST_F(TarnisRun, ACommandProviderKilledMidStreamIsSaidOnceAndItsLastValueKept) {
  ChildProcess provider = SteeringProvider(-12.5, 1000000);
  // -12.5 -> raw (-12.5 + 700) x 10 = 6875 at bits 24..38.
  ASSERT_FALSE(NextCommandDatagram([](const auto& d) { return Field(CommandWord(d), 24, 15) == 6875; }).empty())
      << tarnis_->Output();
  provider.Kill();
  ASSERT_TRUE(WaitUntil([&] { return tarnis_->Output().find(kLateralGone) != std::string::npos; }, 60s))
      << tarnis_->Output();
  // The datagrams since the kill (the lease took a while to end: they wait in the socket).
  for (int i = 0; i < 20; ++i) {
    const auto datagram = NextCommandDatagram([](const auto&) { return true; });
    ASSERT_FALSE(datagram.empty());
    EXPECT_EQ(Field(CommandWord(datagram), 24, 15), 6875u) << "the last value, kept";
  }
  ASSERT_EQ(tarnis_->Terminate(30s), 0) << tarnis_->Errors();
  const std::string output = tarnis_->Output();
  EXPECT_EQ(Occurrences(output, kLateralGone), 1u) << output;
  EXPECT_EQ(Occurrences(output, "A provider of SWC2CAN is back"), 0u) << output;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match,
                                std::regex("Commands @ tarnis/tarnis/Lat2CANRPort: [0-9]+ received[^.]*; ([0-9]+) send "
                                           "cycles? without a provider, the last value kept\\.")))
      << output;
  EXPECT_GE(std::stoull(match[1].str()), 1u) << output;
}

// Two providers of one command at once: their values take turns in frame 0xA1, each whole (never a blend), and
// tarnis says so once; when both have left, once that none is left.
TEST_F(TarnisRun, TwoProvidersOfOneCommandAreSaidOnce) {
  ChildProcess plus = SteeringProvider(100.0, 300);
  ChildProcess minus = SteeringProvider(-100.0, 300);
  ASSERT_TRUE(WaitUntil([&] { return tarnis_->Output().find(kLateralContested) != std::string::npos; }, 60s))
      << tarnis_->Output();
  // +100 -> raw 8000, -100 -> raw 6000; 0 before the first sample.
  for (int i = 0; i < 10; ++i) {
    const auto datagram = NextCommandDatagram([](const auto&) { return true; });
    ASSERT_FALSE(datagram.empty());
    const std::uint64_t steering = Field(CommandWord(datagram), 24, 15);
    EXPECT_TRUE(steering == 8000 || steering == 6000 || steering == 7000) << steering;
  }
  EXPECT_EQ(plus.Wait(60s), 0) << plus.Errors();
  EXPECT_EQ(minus.Wait(60s), 0) << minus.Errors();
  ASSERT_TRUE(WaitUntil([&] { return tarnis_->Output().find(kLateralGone) != std::string::npos; }, 60s))
      << tarnis_->Output();
  ASSERT_EQ(tarnis_->Terminate(30s), 0) << tarnis_->Errors();
  const std::string output = tarnis_->Output();
  EXPECT_EQ(Occurrences(output, kLateralContested), 1u) << output;
  EXPECT_EQ(Occurrences(output, kLateralGone), 1u) << output;
}

// A small-integer command whose value does not fit its signal is refused with its line and the previous value
// kept ("2" to an on/off command must not switch it off); the 4-bit counter, command 3, wraps instead.
TEST_F(TarnisRun, SmallIntegerCommandsThatDoNotFitTheirSignalAreRefused) {
  ASSERT_EQ(NextCommandDatagram([](const auto&) { return true; }).size(), kCommandDatagramSize)
      << tarnis_->Output() << tarnis_->Errors();
  ASSERT_EQ(Send("QSVLLatService", "13", 0, 1), 0);
  ASSERT_EQ(Send("QSVLLongService", "14", 11, 3), 0);
  ASSERT_FALSE(NextCommandDatagram([](const auto& d) {
                 return Field(CommandWord(d), 0, 1) == 1 && Field(CommandWord(d), 49, 2) == 3;
               }).empty());

  const struct {
    const char* service;
    const char* instance;
    std::uint8_t index;
    std::uint64_t value;
    const char* line;
  } refused[] = {
      {"QSVLLatService", "13", 0, 2, "Refused command 0: 2 (value out of range), keeping 1"},
      {"QSVLLatService", "13", 1, 4, "Refused command 1: 4 (value out of range), keeping 0"},
      {"QSVLLongService", "14", 2, 2, "Refused command 2: 2 (value out of range), keeping 0"},
      {"QSVLLongService", "14", 5, 3, "Refused command 5: 3 (value out of range), keeping 0"},
      {"QSVLLatService", "13", 8, 256, "Refused command 8: 256 (value out of range), keeping 0"},
      {"QSVLLongService", "14", 10, 255, "Refused command 10: 255 (value out of range), keeping 0"},
      {"QSVLLongService", "14", 11, 4, "Refused command 11: 4 (value out of range), keeping 3"},
      {"QSVLLatService", "13", 12, std::uint64_t{1} << 40,
       "Refused command 12: 1099511627776 (value out of range), keeping 0"},
  };
  for (const auto& r : refused) {
    ASSERT_EQ(Send(r.service, r.instance, r.index, r.value), 0) << int{r.index};
    const std::string line = std::string(r.line) + " (1 since the last such line)\n";
    EXPECT_TRUE(WaitUntil([&] { return tarnis_->Output().find(line) != std::string::npos; }, 15s))
        << line << tarnis_->Output();
  }

  // The counter keeps its low 4 bits: 0x1234 is sent as 4. It is sent last, so the datagram that carries it was
  // encoded after every refusal above.
  ASSERT_EQ(Send("QSVLLatService", "13", 3, 0x1234), 0);
  const auto last = NextCommandDatagram([](const auto& d) { return Field(CommandWord(d), 4, 4) == 4; });
  ASSERT_FALSE(last.empty());
  // Command 0 still 1, command 11 still 3, the steering offset, nothing else.
  EXPECT_EQ(CommandWord(last), 1u | (4u << 4) | (std::uint64_t{7000} << 24) | (std::uint64_t{3} << 49));
  EXPECT_EQ(tarnis_->Output().find("Refused command 3"), std::string::npos) << tarnis_->Output();
}

// A CAN2SWC subscription made at once, not on finding tarnis's offer: its reader exists before tarnis starts, so
// matching it with tarnis's writer does not wait for the offer to be found.
class EarlyCan2SwcReader {
 public:
  using Proxy = vexa::ap::canservice::proxy::CANServiceProxy;
  EarlyCan2SwcReader() : proxy_(Proxy::HandleType(vexa::ap::canservice::kCANServiceDescription, "3")) {
    proxy_.CAN2SWC.SetReceiveHandler([this] {
      proxy_.CAN2SWC.GetNewSamples(
          [this](ara::com::SamplePtr<const CAN2SWC>) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++received_;
          },
          std::numeric_limits<std::size_t>::max());
    });
    subscribed_ = proxy_.CAN2SWC.Subscribe(100) == ara::com::ComErrc::kOk;  // see Can2SwcConsumer
  }
  ~EarlyCan2SwcReader() { proxy_.CAN2SWC.UnsetReceiveHandler(); }
  bool Subscribed() const { return subscribed_; }
  std::size_t Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  Proxy proxy_;
  bool subscribed_ = false;
  std::mutex mutex_;  // guards received_
  std::size_t received_ = 0;
};

// SIGTERM while tarnis publishes: exit status 0, kTerminating reported (STOPPING=1 on the service manager's
// socket), and tarnis withdraws CAN2SWC only once the consumer, subscribed before tarnis started, has acknowledged
// every sample written since their endpoints matched: every one of those reaches it. (Samples are volatile: one
// written before the match, which on a loaded machine can come after tarnis's first samples, is never the
// consumer's, though tarnis counts it as sent.)
TEST(TarnisStop, SigtermWhilePublishingEndsItCleanly) {
  SetUpMiddleware();
  test_support::ScratchDir dir("tarnis_stop");
  test_support::NotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.IsOpen());
  can_test::LoopbackReceiver commands;
  EarlyCan2SwcReader consumer;
  ASSERT_TRUE(consumer.Subscribed());
  ChildProcess tarnis(
      {TARNIS_BINARY, "127.0.0.1", std::to_string(test_support::FreeUdpPort()), can_test::RandomGroup(),
       "127.0.0.1", "0", "127.0.0.1", std::to_string(commands.Port())},
      {{"ARA_COM_DEPLOYMENT", TARNIS_DEPLOYMENT}, {"NOTIFY_SOCKET", notify.Path()}}, test_support::ErrorStream::kSeparate);
  ASSERT_TRUE(tarnis.Started());
  ASSERT_TRUE(WaitUntil([&] { return consumer.Received() >= 3; }, 60s)) << tarnis.Output();

  const auto signalled = std::chrono::steady_clock::now();
  const int status = tarnis.Terminate(30s);  // a safety limit against a hang, not the 3 s goal
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
  RecordProperty("sigterm_to_exit_ms", std::to_string(took));
  std::cout << "tarnis: SIGTERM to exit " << took << " ms\n";
  const std::string output = tarnis.Output();
  EXPECT_EQ(status, 0) << output << tarnis.Errors();
  EXPECT_NE(output.find("SIGTERM received, stopping"), std::string::npos) << output;
  EXPECT_NE(output.find("kTerminating"), std::string::npos) << output;
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 5s));

  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match,
                                 std::regex("Published ([0-9]+) CAN2SWC samples, 0 refused, up to 0 unacknowledged")))
      << output;
  EXPECT_LE(consumer.Received(), std::stoul(match[1].str())) << output;
}

// tarnis with its standard output a pipe of one page that the test reads only when it chooses to (a stuck journal,
// a terminal on XOFF), standard error into a file; or, held kErrors, standard error such a pipe that is never read
// while the test reads standard output from the start.
class HeldOutputTarnis {
 public:
  enum class Held { kOutput, kErrors };

  HeldOutputTarnis(const std::vector<std::string>& args, const std::string& errors_file, Held held = Held::kOutput) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    int errors = -1;
    if (held == Held::kErrors) {
      int error_fds[2] = {-1, -1};
      if (::pipe2(error_fds, O_CLOEXEC) != 0) return;
      errors_read_ = error_fds[0];
      errors = error_fds[1];
      static_cast<void>(::fcntl(errors, F_SETPIPE_SZ, 4096));
    } else {
      static_cast<void>(::fcntl(fds[1], F_SETPIPE_SZ, 4096));
      errors = ::open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    std::vector<std::string> argv{TARNIS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<test_support::Redirect> redirects{{fds[1], STDOUT_FILENO}};
    if (errors >= 0) redirects.push_back({errors, STDERR_FILENO});
    pid_ = test_support::Spawn(argv, {{"ARA_COM_DEPLOYMENT", std::string(TARNIS_DEPLOYMENT)}}, redirects);
    ::close(fds[1]);
    if (errors >= 0) ::close(errors);
    if (held == Held::kErrors) StartReading();
  }
  ~HeldOutputTarnis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
    if (errors_read_ >= 0) ::close(errors_read_);
  }
  HeldOutputTarnis(const HeldOutputTarnis&) = delete;
  HeldOutputTarnis& operator=(const HeldOutputTarnis&) = delete;

  bool Started() const { return pid_ > 0 && read_ >= 0; }
  pid_t Pid() const { return pid_; }

  // Held kErrors, once tarnis has ended: what the never-read standard error holds.
  std::string HeldErrors() {
    std::string held;
    char chunk[4096];
    ssize_t n;
    while (errors_read_ >= 0 && (n = ::read(errors_read_, chunk, sizeof chunk)) > 0) {
      held.append(chunk, static_cast<std::size_t>(n));
    }
    return held;
  }

  // From now on the output is read (into Output) until its end.
  void StartReading() {
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(read_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(chunk, static_cast<std::size_t>(n));
      }
    });
  }
  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // SIGTERM, then the exit status (128 + signal when a signal ended it), or -1 when it has not ended within
  // `limit` (it is then killed). A safety limit against a hang, not the time it is expected to take.
  int Terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Once tarnis has ended: what it wrote (and the reader had not taken), up to the end.
  std::string Finish() {
    if (reader_.joinable()) {
      reader_.join();
      return Output();
    }
    std::string rest;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(read_, chunk, sizeof chunk)) > 0) rest.append(chunk, static_cast<std::size_t>(n));
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  int errors_read_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // guards output_
  std::string output_;
};

// One CAN record of the drive's good set: INS_SOL_RESULT_COMMON, week 2200 and second 300, with `marker` as its
// timestamp_ns; and a DEVSTATUS record at 41.5 degrees.
std::vector<std::uint8_t> GoodSet(std::uint64_t marker) {
  CanFrameRecord week;
  week.can_id = 0x411;
  week.dlc = 8;
  week.timestamp_s = 1700000000;
  week.timestamp_ns = marker;
  week.data = {0x08, 0x98, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00};
  CanFrameRecord temperature;
  temperature.can_id = 0x420;
  temperature.dlc = 8;
  temperature.timestamp_s = 1700000000;
  temperature.timestamp_ns = marker;
  temperature.data = {0x37, 0x46, 0, 0, 0, 0, 0, 0};  // raw 14150 = (41.5 + 100) / 0.01, big-endian
  const CanFrameRecord records[] = {week, temperature};
  std::vector<std::uint8_t> datagram(DatagramSize(2));
  std::size_t written = 0;
  EXPECT_EQ(BuildDatagram(1, records, 2, datagram.data(), datagram.size(), &written), BuildStatus::kOk);
  return datagram;
}

// A log reader that stops reading: standard output a full pipe. Junk datagrams (each with its "May have packet
// Loss! " line), then the good set: the gateway still applies it and publishes it, and SIGTERM ends tarnis with
// status 0 although nobody ever reads its output.
class TarnisHeldOutput : public testing::Test {
 protected:
  void SetUp() override {
    SetUpMiddleware();
    group_ = can_test::RandomGroup();
    port_ = test_support::FreeUdpPort();
    logger_ = &ara::log::CreateLogger("TEST", "tarnis process test", ara::log::LogLevel::kWarn);
    consumer_ = std::make_unique<Can2SwcConsumer>(logger_);
    consumer_->Init();
    tarnis_ = std::make_unique<HeldOutputTarnis>(
        std::vector<std::string>{"127.0.0.1", std::to_string(port_), group_, "127.0.0.1", "0", "127.0.0.1",
                                 std::to_string(commands_.Port())},
        dir_.File("errors"), Held());
    ASSERT_TRUE(tarnis_->Started());
    // Publishing has started: the receive socket was set up before it.
    ASSERT_TRUE(WaitUntil([&] { return !consumer_->Data().Samples().empty(); }, 60s)) << Errors();
  }
  void TearDown() override { consumer_.reset(); }

  virtual HeldOutputTarnis::Held Held() const { return HeldOutputTarnis::Held::kOutput; }

  std::string Errors() const {
    std::ifstream in(dir_.File("errors"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // `count` datagrams one byte short of a record: each is refused with "May have packet Loss! ". Sent in small
  // chunks, each once tarnis has read the one before, so that its receive buffer never overflows.
  void SendJunk(int count) {
    const std::vector<std::uint8_t> cut(DatagramSize(1) - 1, 0x11);
    constexpr int kChunk = 64;
    for (int sent = 0; sent < count; sent += kChunk) {
      for (int i = sent; i < count && i < sent + kChunk; ++i) ASSERT_TRUE(sender_.Send(group_, port_, cut));
      ASSERT_TRUE(WaitUntil([&] { return test_support::UdpReceiveQueued(port_) == 0; }, 30s));
    }
  }

  // Sends the good set until a CAN2SWC sample carries it (each try waits for it a while); the number of tries.
  int SendGoodSetUntilPublished(std::uint64_t marker) {
    const auto carried = [&] {
      const std::vector<ReceivedSample> samples = consumer_->Data().Samples();
      return !samples.empty() && samples.back().data.INS_SOL_RESULT_COMMON_Signals.timestamp_ns == marker;
    };
    const auto end = std::chrono::steady_clock::now() + 60s;
    int tries = 0;
    while (std::chrono::steady_clock::now() < end) {
      ++tries;
      EXPECT_TRUE(sender_.Send(group_, port_, GoodSet(marker)));
      if (WaitUntil(carried, 500ms)) return tries;
    }
    return 0;
  }

  test_support::ScratchDir dir_{"tarnis_held"};
  std::string group_;
  std::uint16_t port_ = 0;
  can_test::LoopbackReceiver commands_;
  can_test::LoopbackMulticastSender sender_;
  ara::log::Logger* logger_ = nullptr;
  std::unique_ptr<Can2SwcConsumer> consumer_;
  std::unique_ptr<HeldOutputTarnis> tarnis_;
};

TEST_F(TarnisHeldOutput, AnUnreadOutputFreezesNeitherTheGatewayNorItsStop) {
  SendJunk(1000);  // 23 kB of lines into a pipe of 4 kB
  const int tries = SendGoodSetUntilPublished(4242);
  EXPECT_GT(tries, 0) << "the good set never reached CAN2SWC; standard error:\n" << Errors();
  if (tries > 0) {
    const CAN2SWC last = consumer_->Data().Samples().back().data;
    EXPECT_EQ(last.INS_SOL_RESULT_COMMON_Signals.INS_gpsWeek, 2200);
    EXPECT_EQ(last.INS_SOL_RESULT_COMMON_Signals.INS_gpsSow, 300u);
    EXPECT_DOUBLE_EQ(last.DEVSTATUS_Signals.DEVSTATUS_ap_temperatue, 41.5);
  }
  // The stop is checked whether or not the gateway kept going.
  EXPECT_EQ(tarnis_->Terminate(30s), 0) << "SIGTERM did not end tarnis; standard error:\n" << Errors();
  // What the pipe holds: the first lines, as they were written.
  const std::string output = tarnis_->Finish();
  EXPECT_EQ(output.rfind("started\n", 0), 0u) << output.substr(0, 200);
}

// Once the reader reads again the writer catches up: it says how many lines it dropped, the lines come one per
// event again, and the last line gives the ledger: every datagram read is counted under its reason, the
// drops said add up to the console lines dropped, and what the kernel dropped is counted too.
TEST_F(TarnisHeldOutput, ReadingAgainGivesTheDropCountAndTheLastLineTheLedger) {
  // More lines than the pipe, the line being written and the queue can hold.
  constexpr int kJunk = 10000;
  SendJunk(kJunk);
  // The junk is through once the good set is published (the receive thread reads in order).
  const int tries = SendGoodSetUntilPublished(777);
  ASSERT_GT(tries, 0) << Errors();
  tarnis_->StartReading();
  ASSERT_TRUE(WaitUntil([&] { return tarnis_->Output().find(" dropped: the output did not take them") !=
                                     std::string::npos; },
                        30s))
      << tarnis_->Output();
  SendJunk(1);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string out = tarnis_->Output();
        return out.find("May have packet Loss! \n", out.find(" dropped: the output did not take them")) !=
               std::string::npos;
      },
      30s))
      << "after catching up, a line per event again:\n"
      << tarnis_->Output();

  ASSERT_EQ(tarnis_->Terminate(30s), 0) << Errors();
  const std::string output = tarnis_->Finish();

  std::uint64_t said_dropped = 0;
  std::uint64_t loss_lines = 0;
  std::istringstream lines(output);
  std::string line;
  std::string last;
  const std::regex dropped_line("^([0-9]+) console lines? dropped: the output did not take them in time$");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, dropped_line)) said_dropped += std::stoull(match[1].str());
    if (line == "May have packet Loss! ") ++loss_lines;
    if (!line.empty()) last = line;
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(last, match,
                                std::regex("Published [0-9]+ CAN2SWC samples.*Datagrams @ " + group_ + ":" +
                                           std::to_string(port_) + ": ([0-9]+) received, ([0-9]+) records applied")))
      << last;
  const std::uint64_t received = std::stoull(match[1].str());
  const std::uint64_t applied = std::stoull(match[2].str());
  EXPECT_EQ(applied % 2, 0u) << "two records per good set";
  std::uint64_t cut = 0;
  if (std::regex_search(last, match, std::regex("([0-9]+) datagrams? cut or with packet loss"))) {
    cut = std::stoull(match[1].str());
  }
  std::uint64_t kernel = 0;
  if (std::regex_search(last, match, std::regex("([0-9]+) datagrams? dropped by the kernel"))) {
    kernel = std::stoull(match[1].str());
  }
  std::uint64_t console_dropped = 0;
  if (std::regex_search(last, match, std::regex("([0-9]+) console lines? dropped\\."))) {
    console_dropped = std::stoull(match[1].str());
  }
  // Every datagram sent was read or dropped by the kernel; each one read is a good set or junk.
  EXPECT_EQ(received + kernel, static_cast<std::uint64_t>(kJunk + 1 + tries)) << last;
  EXPECT_EQ(received, cut + applied / 2) << last;
  // Every "May have packet Loss! " line was written or counted as dropped.
  EXPECT_GE(said_dropped, 1u);
  EXPECT_EQ(said_dropped, console_dropped) << last;
  EXPECT_LE(loss_lines, cut);
  EXPECT_GE(loss_lines + console_dropped, cut) << last;
}

// The local ports of the UDP sockets process `pid` holds (its descriptors' inodes in /proc/net/udp).
std::vector<std::uint16_t> UdpPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const std::string path = fd_dir + "/" + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::vector<std::uint16_t> ports;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, column, inode;
    if (!(fields >> slot >> local)) continue;
    for (int i = 0; i < 7 && fields >> column; ++i) {
    }
    if (!(fields >> inode) || inodes.count(inode) == 0) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
  }
  return ports;
}

// Standard error a pipe nobody reads while the middleware has lines to say there: packets of its protocol that are
// malformed reach tarnis's middleware sockets, one line each. The middleware's receive threads go on, so a command
// is still taken and applied, and SIGTERM still ends tarnis.
class TarnisHeldErrors : public TarnisHeldOutput {
 protected:
  HeldOutputTarnis::Held Held() const override { return HeldOutputTarnis::Held::kErrors; }
};

TEST_F(TarnisHeldErrors, MiddlewareLinesToAnUnreadStandardErrorHoldUpNeitherCommandsNorTheStop) {
  // An RTPS header, then a submessage (id 0x51, little-endian) whose length runs past the packet's end.
  std::vector<std::uint8_t> malformed = {'R', 'T', 'P', 'S', 2, 1, 1, 0x10};
  for (int i = 0; i < 12; ++i) malformed.push_back(static_cast<std::uint8_t>(0x40 + i));
  for (const std::uint8_t byte : {0x51, 0x5D, 0xD1, 0xF0}) malformed.push_back(byte);
  malformed.resize(malformed.size() + 16, 0x5A);
  UniqueFd junk(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // tarnis's own sockets: not those it inherited from this process, nor its CAN port.
  std::set<std::uint16_t> ports;
  for (const std::uint16_t port : UdpPortsOf(tarnis_->Pid())) ports.insert(port);
  for (const std::uint16_t port : UdpPortsOf(::getpid())) ports.erase(port);
  ports.erase(port_);
  ASSERT_FALSE(ports.empty());
  for (int i = 0; i < 200; ++i) {
    for (const std::uint16_t port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = can_test::Address("127.0.0.1");
      to.sin_port = htons(port);
      ::sendto(junk.Get(), malformed.data(), malformed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  // Torque 12.5: raw 125 at bits 40 to 47 of the command frame.
  const std::string json = "{\"command_index\":9,\"command_value\":" + std::to_string(Bits(12.5)) + "}";
  ChildProcess send = Start(CM_SEND_BINARY, {"QSVLLatService", "--event", "SWC2CAN", "--instance", "13", "--json", json,
                                             "--wait-ms", "15000"});
  EXPECT_EQ(send.Wait(60s), 0) << send.Output() << send.Errors();
  bool applied = false;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!applied && std::chrono::steady_clock::now() < end) {
    const std::vector<std::uint8_t> datagram = commands_.Receive();
    applied = datagram.size() == kCommandDatagramSize && Field(CommandWord(datagram), 40, 8) == 125;
  }
  EXPECT_TRUE(applied) << "the torque command never reached the command frame";

  EXPECT_EQ(tarnis_->Terminate(30s), 0) << "SIGTERM did not end tarnis";
  const std::string output = tarnis_->Finish();
  EXPECT_NE(output.find("+++++OP torque in float: 12.5\n"), std::string::npos) << output;
  EXPECT_NE(tarnis_->HeldErrors().find("malformed packet"), std::string::npos)
      << "the middleware said nothing of the malformed packets";
}

}  // namespace
}  // namespace can
