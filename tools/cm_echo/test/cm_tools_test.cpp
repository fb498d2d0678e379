// cm_send and cm_echo as separate processes over real DDS on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>

#include "isolation.h"
#include "test_support/child_process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

class CmToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

TEST_F(CmToolsTest, SentCommandIsEchoedAsOneJsonLine) {
  ChildProcess echo({CM_ECHO, "QSVLLatService", "--instance", "13", "--count", "2", "--timeout", "60"});
  // 4620693217682128896 is the bit pattern of the double 8.0.
  ChildProcess send({CM_SEND, "QSVLLatService", "--event", "30378", "--instance", "13", "--json",
                     R"({"command_index": 9, "command_value": 4620693217682128896})", "--count", "2",
                     "--period-ms", "10", "--wait-ms", "30000"});
  EXPECT_EQ(send.Wait(60s), 0);
  std::string line;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(echo.ReadLine(&line, 30s));
    EXPECT_EQ(line, R"({"command_index":9,"command_value":4620693217682128896})");
  }
  EXPECT_EQ(echo.Wait(30s), 0);
}

TEST_F(CmToolsTest, EchoOfAServiceNobodyOffersTimesOutAndSaysSo) {
  ChildProcess echo({CM_ECHO, "CANService", "--count", "1", "--timeout", "1"}, {},
                    test_support::ErrorStream::kSeparate);
  EXPECT_EQ(echo.Wait(30s), 2);
  EXPECT_EQ(echo.Errors(), "cm_echo: timed out after 1 s: 0 of 1 samples of CANService event CAN2SWC\n");
  ChildProcess any({CM_ECHO, "CANService", "--instance", "3", "--timeout", "1"}, {},
                   test_support::ErrorStream::kSeparate);
  EXPECT_EQ(any.Wait(30s), 2);
  EXPECT_EQ(any.Errors(), "cm_echo: timed out after 1 s: 0 samples of CANService event CAN2SWC instance 3\n");
}

TEST_F(CmToolsTest, SendWithoutSubscriberGivesUp) {
  ChildProcess send({CM_SEND, "QSVLLongService", "--event", "SWC2CAN", "--instance", "14", "--json", "{}",
                     "--wait-ms", "200"});
  EXPECT_EQ(send.Wait(30s), 2);
}

TEST_F(CmToolsTest, UsageErrorsExitWithOne) {
  const std::vector<std::vector<std::string>> cases = {
      {CM_ECHO},                                                    // no service
      {CM_ECHO, "NoSuchService"},                                   // unknown service
      {CM_ECHO, "CANService", "--event", "999"},                    // unknown event
      {CM_ECHO, "CANService", "--count", "0"},                      // not positive
      {CM_ECHO, "CANService", "--instance", "1*"},                  // a partition wildcard
      {CM_SEND, "QSVLLatService", "--event", "SWC2CAN"},            // no --json
      {CM_SEND, "QSVLLatService", "--event", "SWC2CAN", "--json", "{"},                        // not JSON
      {CM_SEND, "QSVLLatService", "--event", "SWC2CAN", "--json", R"({"command_index": 300})"},  // out of range
      {CM_SEND, "QSVLLatService", "--event", "SWC2CAN", "--json", R"({"index": 3})"},           // unknown member
      {CM_SEND, "QSVLLatService", "--event", "SWC2CAN", "--json", "{}", "--bogus", "1"},
  };
  for (const auto& argv : cases) {
    ChildProcess tool(argv);
    std::string text;
    for (const auto& arg : argv) text += arg + " ";
    EXPECT_EQ(tool.Wait(30s), 1) << text;
  }
}

// cm_echo stopped (SIGSTOP) while a provider streams 1 MB samples at 20 Hz: once it goes on and is ended (SIGTERM),
// its last line counts exactly the samples that are missing from what it printed after its first (the provider's
// writer was there before cm_echo, which counts from the first sample it gets of it).
TEST_F(CmToolsTest, EchoEndsWithWhatItReceivedAndMissed) {
  ChildProcess provider({ARA_COM_PEER, "stream", "13", "62500", "20"});
  ASSERT_TRUE(provider.WaitForLine("offered", nullptr, 60s));
  ChildProcess echo({CM_ECHO, "Zelv2LiDARService", "--instance", "13"}, {}, test_support::ErrorStream::kSeparate);
  std::string line;
  ASSERT_TRUE(echo.ReadLine(&line, 60s));  // a probe: matched
  const std::string first_line = line;
  ASSERT_TRUE(provider.WriteLine("go"));
  ASSERT_TRUE(provider.WaitForLine("numbered 20", nullptr, 60s));
  ASSERT_EQ(::kill(echo.Pid(), SIGSTOP), 0);
  const bool sent_while_stopped = provider.WaitForLine("numbered 60", nullptr, 60s);
  ::kill(echo.Pid(), SIGCONT);
  ASSERT_TRUE(sent_while_stopped);
  ASSERT_TRUE(provider.WaitForLine("numbered 80", nullptr, 60s));
  ASSERT_TRUE(provider.WriteLine("stop"));
  ASSERT_TRUE(provider.WaitForLine("stopped", &line, 60s));
  long numbered = 0;
  long sent = 0;
  std::istringstream(line.substr(line.find("stopped") + 7)) >> numbered >> sent;

  // header.nsec of each sample counts the samples sent before it.
  const std::regex nsec("\"nsec\":([0-9]+)");
  long first = -1;
  long last = -1;
  long printed = 0;
  auto note = [&](const std::string& json) {
    std::smatch match;
    if (json.empty() || json[0] != '{' || !std::regex_search(json, match, nsec)) return;
    const long n = std::stol(match[1]);
    if (first < 0) first = n;
    last = n;
    ++printed;
  };
  note(first_line);
  while (last < sent - 1 && echo.ReadLine(&line, 60s)) note(line);
  ASSERT_EQ(last, sent - 1) << "cm_echo never printed the last sample";
  EXPECT_EQ(echo.Terminate(), 0);
  // 40 samples of 1 MB while stopped are more than its socket buffer and the writer's history of 16 hold.
  const long missed = (last - first + 1) - printed;
  const std::string summary =
      "cm_echo: received " + std::to_string(printed) + " samples" +
      (missed > 0 ? ", missed " + std::to_string(missed) + " (instance 13: " + std::to_string(missed) + ")" : "");
  EXPECT_NE(echo.Errors().find(summary + "\n"), std::string::npos) << echo.Errors();
  provider.CloseInput();
  EXPECT_EQ(provider.Wait(60s), 0);
}

}  // namespace
