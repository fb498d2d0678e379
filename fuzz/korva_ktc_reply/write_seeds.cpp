// Seeds of the KTC reply target, framed by the library's own request builders (a good reply is framed like a
// request: identifier, command 5, return code 0, length).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support/seed_files.h"
#include "korva/lidar/ktc_parser.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(korva::lidar::GeneralKtcParser& parser, const Bytes& payload) {
  Bytes frame;
  parser.BuildRequest(payload, frame, korva::lidar::kKtcGetCorrection);
  return frame;
}

// The input: the framing and chunk byte, then the stream.
Bytes Input(int version, std::uint8_t chunk, const Bytes& stream) {
  // Version 2 with chunk 5 gives (5 << 1) | 1 = 11. The chunk must stay at or below 127, or the
  // narrowing cast loses its top bit.
  Bytes input = {static_cast<std::uint8_t>((chunk << 1) | (version == 2 ? 1 : 0))};
  input.insert(input.end(), stream.begin(), stream.end());
  return input;
}

Bytes Cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = fuzz_support::SeedDirectory(argc, argv);
  if (dir.empty()) return 2;
  fuzz_support::SeedWriter seeds(dir);
  korva::lidar::Ktc_1_0_parser v1;
  korva::lidar::Ktc_2_0_parser v2;
  const Bytes payload = {0x01, 0x47, 0x74, 0x02, 0x03, 0x04, 0x05, 0x06};
  const Bytes good1 = Frame(v1, payload);
  const Bytes good2 = Frame(v2, payload);
  seeds.Write("v1_good", Input(1, 0, good1));
  seeds.Write("v1_good_one_byte_reads", Input(1, 1, good1));
  seeds.Write("v1_garbage", Input(1, 3, Cat({'G', 0, 'G'}, good1)));
  // With seven leading bytes, a read of eight ends after the frame's first byte, leaving the
  // second identifier byte for the next read.
  seeds.Write("v1_split_identifier", Input(1, 8, Cat({1, 2, 3, 4, 5, 6, 7}, good1)));
  Bytes rc1 = good1;
  // Byte 3 follows the two identifier bytes and the command, so only the return code differs from
  // the good reply.
  rc1[3] = 1;
  seeds.Write("v1_return_code_1", Input(1, 0, rc1));
  // A zero length counts as success in the target's model, with the caller's reply left untouched.
  seeds.Write("v1_empty", Input(1, 0, Frame(v1, {})));
  Bytes oversize = Frame(v1, {});
  // Byte 6 is still zero from the empty payload, so bytes 4 to 7, read high byte first, announce
  // 0x00400001 = 4194305 bytes.
  oversize[4] = 0x00;
  oversize[5] = 0x40;
  oversize[7] = 0x01;
  seeds.Write("v1_oversize", Input(1, 0, oversize));
  // The header still announces the full payload, so the stream ends before the payload read is
  // satisfied.
  seeds.Write("v1_truncated", Input(1, 5, Bytes(good1.begin(), good1.end() - 3)));
  seeds.Write("v2_good", Input(2, 0, good2));
  seeds.Write("v2_good_small_reads", Input(2, 5, Cat({'W'}, good2)));
  return seeds.Finish();
}
