// KtcClient over plain TCP against korva_lidar_sim's KTC server in its own process, one scenario per test.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korva/lidar/ktc_client.h"
#include "korva/lidar/tcp_client.h"
#include "emulator_fixture.h"

namespace korva::lidar {
namespace {

using namespace emulator_test;

// The large scenario's payload: the served one repeated to the size.
Bytes Repeated(const Bytes& payload, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = payload[i % payload.size()];
  return bytes;
}

class KtcTcpEmulatorTest : public EmulatorFixture {};

struct ScenarioCase {
  const char* scenario;
  int version;
  int result;          // of GetCorrectionInfo
  std::size_t size;    // of the payload read; 0: none
  const char* line;    // the client prints it; null: nothing in particular
  const char* emulator_line;  // the emulator prints it after the query; null: nothing in particular
};
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.scenario << " v" << c.version; }

class KtcScenarioTest : public KtcTcpEmulatorTest, public testing::WithParamInterface<ScenarioCase> {};

TEST_P(KtcScenarioTest, CorrectionQuery) {
  const ScenarioCase& c = GetParam();
  auto emulator = StartEmulator({c.scenario});
  ASSERT_NE(emulator->port(), 0);
  testing::internal::CaptureStdout();
  KtcClient client("127.0.0.1", emulator->port(), false, kKtcClientTcp, c.version, nullptr, nullptr, nullptr,
                   kShortDeadline);
  Bytes reply;
  const int result = client.GetCorrectionInfo(reply);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result) << output;
  if (c.size == 0) {
    EXPECT_TRUE(reply.empty());
  } else {
    EXPECT_EQ(reply, Repeated(CorrectionPayload(), c.size));
  }
  if (c.line != nullptr) {
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
  }
  EXPECT_TRUE(emulator->WaitForLine("connection 1: request command 5")) << emulator->Output();
  if (c.emulator_line != nullptr) {
    EXPECT_TRUE(emulator->WaitForLine(c.emulator_line)) << emulator->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, KtcScenarioTest,
    testing::Values(
        ScenarioCase{"good", 1, 0, 3000, "exec time: ", nullptr},
        ScenarioCase{"garbage", 1, 0, 3000, nullptr, nullptr},
        ScenarioCase{"rc1", 1, -1, 0, "KtcClient::QueryCommand,RspCode invalid:\x01, u8HeaderBuf: ", nullptr},
        ScenarioCase{"empty", 1, -1, 0, nullptr, nullptr},
        ScenarioCase{"large", 1, 0, 20000, "KtcClient::QueryCommand, warning, nPayLoadLen too large:20000", nullptr},
        ScenarioCase{"split-header", 1, 0, 3000, nullptr, "connection 1: sent"},
        // Refused before a payload byte is read, and the connection closed.
        ScenarioCase{"oversize", 1, -1, 0, "nPayLoadLen 4194305 above the limit", "connection 1: closed by the client"},
        ScenarioCase{"ktc2", 2, 0, 3000, nullptr, nullptr},
        // The library speaks KTC 1.0: a KTC 2.0 reply has no header of its framing.
        ScenarioCase{"ktc2", 1, -1, 0, "KtcClient::QueryCommand, receive failed", nullptr}),
    [](const testing::TestParamInfo<ScenarioCase>& info) {
      std::string name = std::string(info.param.scenario) + "_v" + std::to_string(info.param.version);
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// The largest correction there is (a 7.2 binary of 520,241 bytes) is served and read whole.
TEST_F(KtcTcpEmulatorTest, TheLargestCorrectionIsServedWhole) {
  Bytes payload(520241);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  const std::string path = scratch_.Write("largest.dat", std::string(payload.begin(), payload.end()));
  KtcEmulator emulator(KORVA_LIDAR_SIM, {"--payload", path});
  ASSERT_NE(emulator.port(), 0) << emulator.Output();
  testing::internal::CaptureStdout();
  KtcClient client("127.0.0.1", emulator.port(), false, kKtcClientTcp, 1, nullptr, nullptr, nullptr,
                   milliseconds{10000});
  Bytes reply;
  const int result = client.GetCorrectionInfo(reply);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0) << output;
  EXPECT_EQ(reply, payload);
}

// A close in mid-payload and a peer that never answers both fail by the query's deadline.
TEST_F(KtcTcpEmulatorTest, FailuresWithinTheDeadline) {
  struct Case {
    const char* scenario;
    milliseconds deadline;
    const char* line;
  };
  for (const Case& c : {Case{"close-mid-payload", kShortDeadline, "payload incomplete: 1500 of 3000 bytes"},
                        Case{"silent", kShortDeadline, "no reply within the deadline of 1000 ms"},
                        Case{"silent", kDefaultQueryDeadline, "no reply within the deadline of 5000 ms"}}) {
    SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.deadline.count()));
    auto emulator = StartEmulator({c.scenario});
    ASSERT_NE(emulator->port(), 0);
    testing::internal::CaptureStdout();
    KtcClient client("127.0.0.1", emulator->port(), false, kKtcClientTcp, 1, nullptr, nullptr, nullptr,
                     c.deadline);
    Bytes reply;
    const auto start = Clock::now();
    const int result = client.GetCorrectionInfo(reply);
    const auto took = Clock::now() - start;
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reply.empty());
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    EXPECT_LT(took, c.deadline + kSafetyMargin) << output;
    if (std::string(c.scenario) == "silent") {
      EXPECT_GE(took, c.deadline);  // it waited for the deadline
    }
  }
}

// The emulator half-closes and resets before the request: the send meets EPIPE, which must not raise a
// SIGPIPE (this process keeps the default disposition, which would end it).
TEST_F(KtcTcpEmulatorTest, SendOnAResetConnection) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  auto emulator = StartEmulator({"reset", "good"}, {"--gate"});
  ASSERT_NE(emulator->port(), 0);
  testing::internal::CaptureStdout();
  KtcClient client("127.0.0.1", emulator->port(), false, kKtcClientTcp, 1, nullptr, nullptr, nullptr,
                   kShortDeadline);
  // Connected: now the emulator may reset.
  emulator->WriteLine("reset");
  const bool reset = emulator->WaitForLine("connection 1: reset");
  Bytes reply;
  const int result = client.GetCorrectionInfo(reply);
  std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reset) << emulator->Output();
  EXPECT_EQ(result, -1);
  EXPECT_NE(output.find("Send errno " + std::to_string(EPIPE)), std::string::npos) << output;

  // Still alive, and the next query reconnects.
  emulator->WriteLine("answer");
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.GetCorrectionInfo(reply), 0);
  output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, CorrectionPayload()) << output;
}

// Opening an opened client to the same target keeps its connection: the emulator sees one connection.
TEST_F(KtcTcpEmulatorTest, SecondOpenToTheSameTargetKeepsTheConnection) {
  auto emulator = StartEmulator({"good", "empty"});
  ASSERT_NE(emulator->port(), 0);
  auto channel = std::make_shared<TcpClient>();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(channel->Open("127.0.0.1", emulator->port(), false, nullptr, nullptr, nullptr));
  ASSERT_TRUE(emulator->WaitForLine("connection 1: accepted"));
  EXPECT_TRUE(channel->Open("127.0.0.1", emulator->port(), false, nullptr, nullptr, nullptr));
  KtcClient client(channel, 1, kShortDeadline);
  Bytes reply;
  const int result = client.GetCorrectionInfo(reply);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0) << output;
  EXPECT_EQ(reply, CorrectionPayload());
  // One "Open" line: the second call returned before printing.
  const std::string open_line = "virtual bool korva::lidar::TcpClient::Open(";
  EXPECT_EQ(output.find(open_line, output.find(open_line) + 1), std::string::npos) << output;
  channel->Close();
  const std::string served = emulator->Stop();
  EXPECT_NE(served.find("served 1 connections"), std::string::npos) << served;
}

}  // namespace
}  // namespace korva::lidar
