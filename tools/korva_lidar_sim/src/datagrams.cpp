/*
 * Builds lists of datagrams from generated patterns, files or a capture. CollectDatagrams walks
 * the parsed options in command-line order and appends one datagram per pattern or file, while
 * ReadCaptureDatagrams appends the UDP payloads of a capture with their times. Both append to the
 * caller's list, and what was added before a failure stays in it.
 */
#include "korva_lidar_sim/datagrams.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "korva/lidar/pcap_source.h"

namespace korva_sim {

namespace po = boost::program_options;

namespace {
// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagramSize = 65507;
}  // namespace

std::vector<std::uint8_t> PatternDatagram(std::size_t size, std::uint32_t index) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The i >> 8 term keeps the bytes from repeating every 256, and the index term makes equal
    // sizes differ between neighbouring list positions. Index 0 starts 13, 18, 51; index 1 starts
    // with 110.
    bytes[i] = static_cast<std::uint8_t>((i * 31u) ^ (i >> 8) ^ (index * 97u + 13u));
  }
  return bytes;
}

bool ReadDatagramFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // An empty file passes, as a datagram of no bytes.
  if (file.bad() || bytes->size() > kMaxDatagramSize) {
    *error = "cannot read " + path + " as one datagram";
    return false;
  }
  return true;
}

void AddDatagramOptions(po::options_description* options) {
  options->add_options()
      ("pattern", po::value<std::vector<std::string>>(),
       "a datagram of SIZE pattern bytes (repeatable; bytes depend on the position in the list)")
      ("datagram", po::value<std::vector<std::string>>(), "a datagram holding the bytes of FILE (repeatable)");
}

bool CollectDatagrams(const po::parsed_options& parsed, std::vector<Datagram>* datagrams, std::string* error) {
  for (const po::option& option : parsed.options) {
    if (option.value.empty()) continue;
    Datagram datagram;
    if (option.string_key == "pattern") {
      const std::string& text = option.value.front();
      std::size_t size = 0;
      std::size_t used = 0;
      try {
        size = std::stoul(text, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // A failed parse leaves used at 0, which differs from the length of a non-empty text; the
      // empty text needs its own test. "12x" stops at used 2 of 3. std::stoul would take "-1" and
      // wrap it, hence the test for the sign.
      if (used != text.size() || text.empty() || text[0] == '-' || size > kMaxDatagramSize) {
        *error = "--pattern takes a size of 0 to 65507 bytes: " + text;
        return false;
      }
      datagram.bytes = PatternDatagram(size, static_cast<std::uint32_t>(datagrams->size()));
    } else if (option.string_key == "datagram") {
      if (!ReadDatagramFile(option.value.front(), &datagram.bytes, error)) return false;
    } else {
      continue;
    }
    datagrams->push_back(std::move(datagram));
  }
  return true;
}

bool ReadCaptureDatagrams(const std::string& path, std::vector<Datagram>* datagrams, std::string* error) {
  korva::lidar::PcapSource source(path);
  if (!source.Open()) {
    *error = "cannot read the capture " + path;
    return false;
  }
  korva::lidar::UdpPacket packet;
  bool first = true;
  std::uint64_t first_us = 0;
  for (;;) {
    packet.Reset();
    const int result = source.Receive(packet, korva::lidar::kUdpPacketBufferSize, 0, 0);
    // Tested before the end, so a skipped record does not stop the loop.
    if (result == korva::lidar::kReceiveSkipped) continue;
    if (result <= 0) break;  // the end, or a truncated record
    const auto& record = source.last_record_header();
    const std::uint64_t at_us = static_cast<std::uint64_t>(record.seconds) * 1000000 + record.microseconds;
    if (first) {
      first_us = at_us;
      first = false;
    }
    Datagram datagram;
    datagram.bytes.assign(packet.buffer, packet.buffer + result);
    // Times count from the first datagram kept: records at 5.25 s and 5.26 s give 0 and 10000.
    datagram.time_us = at_us >= first_us ? at_us - first_us : 0;  // a record dated back is sent at once
    datagrams->push_back(std::move(datagram));
  }
  return true;
}

}  // namespace korva_sim
