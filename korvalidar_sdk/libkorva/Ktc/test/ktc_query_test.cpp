// QueryCommand over a scripted channel: the header hunt, the header check, the payload bounds, and what a failed
// query leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "korva/lidar/ktc_client.h"
#include "korva_ktc_testing/scripted_client.h"

namespace korva::lidar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using korva_ktc_testing::ScriptedClient;

Bytes Ktc1Reply(std::uint8_t command, std::uint8_t rc, std::uint32_t length, const Bytes& payload) {
  Bytes reply = {'G',
                 't',
                 command,
                 rc,
                 static_cast<std::uint8_t>(length >> 24),
                 static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length)};
  reply.insert(reply.end(), payload.begin(), payload.end());
  return reply;
}

Bytes Cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const Bytes kPayload = {0x10, 'G', 't', 0x47, 0x00, 0x74, 0x99};  // identifier bytes inside do not matter

struct Outcome {
  int result = 0;
  Bytes reply;
  std::string output;
  std::shared_ptr<ScriptedClient> channel;
};

// One correction query (command 5) over `stream`, read in the given chunk sizes.
Outcome Query(const Bytes& stream, std::vector<std::size_t> chunks = {}, int version = 1) {
  Outcome outcome;
  outcome.channel = std::make_shared<ScriptedClient>(stream, std::move(chunks));
  KtcClient client(outcome.channel, version);
  outcome.reply = {0xEE};  // left alone unless the query reads a payload
  testing::internal::CaptureStdout();
  outcome.result = client.QueryCommand({}, outcome.reply, kKtcGetCorrection);
  outcome.output = testing::internal::GetCapturedStdout();
  return outcome;
}

struct HuntCase {
  const char* name;
  Bytes stream;
  std::vector<std::size_t> chunks;
};
void PrintTo(const HuntCase& c, std::ostream* os) { *os << c.name; }

class KtcHeaderHuntTest : public testing::TestWithParam<HuntCase> {};

// Each stream holds one good reply with kPayload somewhere after some bytes that are not a header.
TEST_P(KtcHeaderHuntTest, FindsTheReply) {
  const HuntCase& c = GetParam();
  const Outcome outcome = Query(c.stream, c.chunks);
  EXPECT_EQ(outcome.result, 0) << outcome.output;
  EXPECT_EQ(outcome.reply, kPayload);
  EXPECT_NE(outcome.output.find("exec time: "), std::string::npos);
}

const Bytes kGood = Ktc1Reply(5, 0, static_cast<std::uint32_t>(kPayload.size()), kPayload);

INSTANTIATE_TEST_SUITE_P(
    Streams, KtcHeaderHuntTest,
    testing::Values(
        HuntCase{"whole", kGood, {}},
        HuntCase{"three_garbage_bytes", Cat({'G', 0, 'G'}, kGood), {}},
        // The identifier's two bytes arrive in two reads: the trailing 'G' is kept for the next.
        HuntCase{"identifier_split_across_reads", Cat({1, 2, 3, 4, 5, 6, 7}, kGood), {8, 8}},
        // Reads of one byte: no byte beyond what was read is ever compared.
        HuntCase{"one_byte_reads", Cat({'x', 'G'}, kGood), {1}},
        HuntCase{"garbage_of_identifier_bytes", Cat(Bytes(100, 'G'), kGood), {3, 7}},
        HuntCase{"just_under_the_hunt_limit", Cat(Bytes(kMaxHeaderHuntBytes - 1, 'x'), kGood), {}}),
    [](const testing::TestParamInfo<HuntCase>& info) { return std::string(info.param.name); });

TEST(KtcQueryTest, SendsTheRequestOfItsFraming) {
  const Outcome v1 = Query(kGood);
  EXPECT_EQ(v1.channel->sent(), (Bytes{0x47, 0x74, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
  const Bytes v2_reply = Cat({0x57, 0x75, 0, 5, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(kPayload.size())},
                             kPayload);
  const Outcome v2 = Query(v2_reply, {}, 2);
  EXPECT_EQ(v2.result, 0) << v2.output;
  EXPECT_EQ(v2.reply, kPayload);
  EXPECT_EQ(v2.channel->sent(), (Bytes{0x57, 0x75, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The hunt gives up after 64 KiB without an identifier, instead of reading for as long as the peer sends.
TEST(KtcQueryTest, HuntGivesUpAfterItsLimit) {
  const Outcome outcome = Query(Cat(Bytes(kMaxHeaderHuntBytes + 4096, 'x'), kGood));
  EXPECT_EQ(outcome.result, -1);
  EXPECT_NE(outcome.output.find("no reply header in the first"), std::string::npos);
  EXPECT_LE(outcome.channel->read(), kMaxHeaderHuntBytes + kKtc1HeaderSize);
  EXPECT_EQ(outcome.reply, Bytes{0xEE});
  EXPECT_EQ(outcome.channel->closes(), 1);  // the rest of the stream must not reach the next query
}

TEST(KtcQueryTest, InvalidHeaderFails) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"return code 1", Ktc1Reply(5, 1, static_cast<std::uint32_t>(kPayload.size()), kPayload)},
      {"other command", Ktc1Reply(6, 0, static_cast<std::uint32_t>(kPayload.size()), kPayload)},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    const Outcome outcome = Query(stream);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_NE(outcome.output.find("KtcClient::QueryCommand,RspCode invalid:"), std::string::npos);
    EXPECT_EQ(outcome.reply, Bytes{0xEE});
    EXPECT_EQ(outcome.channel->closes(), 1);
  }
  EXPECT_NE(Query(cases[0].second).output.find("RspCode invalid:\x01, u8HeaderBuf: \n"), std::string::npos);
}

struct LengthCase {
  std::uint32_t length;
  int result;
  const char* line;  // printed; null: none of the two below
};

// A length of 0 ends the query with nothing read; lengths above 4 MiB or outside int32 are refused before
// anything is allocated or read; above 10240 bytes a warning, and the payload is read whole.
TEST(KtcQueryTest, PayloadLengthBounds) {
  const std::vector<LengthCase> cases = {
      {0, 0, nullptr},
      {kLargeReplyWarning, 0, nullptr},
      {kLargeReplyWarning + 1, 0, "warning, nPayLoadLen too large:10241"},
      {kMaxReplyPayload, 0, "warning, nPayLoadLen too large:4194304"},
      {kMaxReplyPayload + 1, -1, "above the limit"},
      {0x7FFFFFFFu, -1, "above the limit"},
      {0x80000000u, -1, "above the limit"},
      {0xFFFFFFFFu, -1, "above the limit"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.length);
    const bool readable = c.result == 0;
    Bytes payload(readable ? c.length : 16, 0x5A);
    const Outcome outcome = Query(Ktc1Reply(5, 0, c.length, payload));
    EXPECT_EQ(outcome.result, c.result);
    if (c.line != nullptr) {
      EXPECT_NE(outcome.output.find(c.line), std::string::npos) << outcome.output;
    } else {
      EXPECT_EQ(outcome.output.find("too large"), std::string::npos);
      EXPECT_EQ(outcome.output.find("above the limit"), std::string::npos);
    }
    if (c.length == 0) {
      EXPECT_EQ(outcome.reply, Bytes{0xEE});
    } else if (readable) {
      EXPECT_EQ(outcome.reply.size(), c.length);
      EXPECT_EQ(outcome.channel->read(), kKtc1HeaderSize + c.length);
    } else {
      EXPECT_EQ(outcome.reply, Bytes{0xEE});
      EXPECT_EQ(outcome.channel->read(), kKtc1HeaderSize);  // not one payload byte read
      EXPECT_EQ(outcome.channel->closes(), 1);
    }
  }
}

TEST(KtcQueryTest, ShortStreamsFail) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"nothing", {}},
      {"half a header", {'G', 't', 5, 0}},
      {"half the payload", Ktc1Reply(5, 0, 100, Bytes(50, 1))},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    const Outcome outcome = Query(stream, {7});
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.reply, Bytes{0xEE});
  }
}

TEST(KtcQueryTest, ShortSendFailsBeforeReading) {
  auto channel = std::make_shared<ScriptedClient>(kGood);
  channel->FailSends();
  KtcClient client(channel, 1);
  Bytes reply;
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.QueryCommand({}, reply, kKtcGetCorrection), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("send failed: 7 of 8 bytes"), std::string::npos);
  EXPECT_EQ(channel->read(), 0u);
}

TEST(KtcQueryTest, UnknownVersionFails) {
  const Outcome outcome = Query(kGood, {}, 3);
  EXPECT_EQ(outcome.result, -1);
  EXPECT_NE(outcome.output.find("no parser for KTC version 3"), std::string::npos);
  EXPECT_TRUE(outcome.channel->sent().empty());
}

// GetCorrectionInfo and the other queries succeed only with a payload, and only then touch the caller's vector.
TEST(KtcQueryTest, NonEmptyQueries) {
  struct Case {
    const char* name;
    int (KtcClient::*query)(Bytes&);
    std::uint8_t command;
  };
  const std::vector<Case> cases = {{"correction", &KtcClient::GetCorrectionInfo, 5},
                                   {"correction with its line", &KtcClient::ReadCorrectionFromLidar, 5},
                                   {"168", &KtcClient::Query168, 168},
                                   {"169", &KtcClient::Query169, 169}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      KtcClient client(std::make_shared<ScriptedClient>(Ktc1Reply(c.command, 0, 3, {1, 2, 3})), 1);
      Bytes reply = {0xEE};
      testing::internal::CaptureStdout();
      EXPECT_EQ((client.*c.query)(reply), 0);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(reply, (Bytes{1, 2, 3}));
    }
    {
      KtcClient client(std::make_shared<ScriptedClient>(Ktc1Reply(c.command, 0, 0, {})), 1);
      Bytes reply = {0xEE};
      testing::internal::CaptureStdout();
      EXPECT_EQ((client.*c.query)(reply), -1);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(reply, Bytes{0xEE});
    }
  }
  KtcClient client(std::make_shared<ScriptedClient>(Ktc1Reply(5, 0, 0, {})), 1);
  Bytes reply;
  testing::internal::CaptureStdout();
  client.ReadCorrectionFromLidar(reply);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Read correction file from lidar fail"), std::string::npos);
}

TEST(KtcQueryTest, DiscardingQueryAndHeaderCheck) {
  KtcClient client(std::make_shared<ScriptedClient>(Ktc1Reply(0xA8, 0, 2, {1, 2})), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.QueryDiscardingReply({9}, 0xA8), 0);
  testing::internal::GetCapturedStdout();
  const Bytes header = Ktc1Reply(0xA8, 0, 2, {});
  EXPECT_TRUE(client.CheckReplyHeader(header.data(), header.size(), 0xA8));
  EXPECT_FALSE(client.CheckReplyHeader(header.data(), header.size(), 5));
  EXPECT_FALSE(client.CheckReplyHeader(header.data(), header.size() - 1, 0xA8));
}

}  // namespace
}  // namespace korva::lidar
