// The KTC reply path: a correction query (command 5) whose reply stream is the input, read through the header
// hunt, the header check and the payload read, in both framings and in chunks of a size the input chooses.
//
// Input: byte 0 = framing (bit 0: 0 KTC 1.0, 1 KTC 2.0) and the most bytes one read returns (bits 1 to 7; 0: no
// limit); the rest is the stream the LiDAR sends. The outcome is checked against a model of the protocol: the
// reply's header starts at the first identifier in the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "fuzz_support/check.h"
#include "korva/lidar/ktc_client.h"
#include "korva/lidar/ktc_parser.h"
#include "korva_ktc_testing/scripted_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace korva::lidar;

// How far the hunt may have got without deciding the outcome by its limit, by chunk boundaries.
constexpr std::size_t kHuntSlack = 256;

struct Expected {
  bool known = true;  // false: near the hunt limit, where chunking decides
  int result = -1;
  bool payload_read = false;
  std::size_t offset = 0;
  std::size_t length = 0;
};

Expected Model(const Bytes& stream, GeneralKtcParser& parser) {
  Expected expected;
  const std::size_t header_size = parser.HeaderSize();
  std::size_t at = 0;
  while (at + 1 < stream.size() && !(stream[at] == parser.IdentifierByte0() && stream[at + 1] == parser.IdentifierByte1())) {
    ++at;
  }
  if (at + kHuntSlack > kMaxHeaderHuntBytes && at < kMaxHeaderHuntBytes + kHuntSlack) expected.known = false;
  if (at + 1 >= stream.size() || at >= kMaxHeaderHuntBytes) return expected;
  if (stream.size() - at < header_size) return expected;
  if (!parser.CheckReplyHeader(stream.data() + at, header_size, kKtcGetCorrection)) return expected;
  const std::uint32_t length = parser.PayloadLength();
  if (length > kMaxReplyPayload) return expected;
  if (length == 0) {
    expected.result = 0;
    return expected;
  }
  if (stream.size() - at - header_size < length) return expected;
  expected.result = 0;
  expected.payload_read = true;
  expected.offset = at + header_size;
  expected.length = length;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client prints a line per step; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int version = (data[0] & 1) != 0 ? 2 : 1;
  const std::size_t chunk = data[0] >> 1;
  const Bytes stream(data + 1, data + size);

  KtcParser framing(version);
  const Expected expected = Model(stream, *framing.parser());

  auto channel = std::make_shared<korva_ktc_testing::ScriptedClient>(
      stream, chunk == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{chunk});
  KtcClient client(channel, version);
  const Bytes sentinel = {0xEE, 0x11};
  Bytes reply = sentinel;
  const int result = client.QueryCommand({}, reply, kKtcGetCorrection);

  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK(channel->read() <= stream.size());
  if (expected.known) {
    FUZZ_CHECK(result == expected.result);
    if (expected.payload_read) {
      FUZZ_CHECK(reply == Bytes(stream.begin() + static_cast<std::ptrdiff_t>(expected.offset),
                                stream.begin() + static_cast<std::ptrdiff_t>(expected.offset + expected.length)));
    } else {
      FUZZ_CHECK(reply == sentinel);
    }
  }
  if (result != 0) FUZZ_CHECK(reply == sentinel);

  // The same bytes as a whole reply for the stream decoder: it takes no byte that is not there.
  Bytes decoded;
  if (framing.parser()->KtcStreamDecode(data[0], stream, decoded) >= 0) FUZZ_CHECK(decoded.size() <= stream.size());
  return 0;
}
