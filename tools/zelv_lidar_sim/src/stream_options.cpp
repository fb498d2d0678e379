/*
 * Turns the stream, scan and capture switches of the command line into a StreamOptions and then
 * acts on it. Parsing comes first and leaves arguments it does not know in argv for another
 * parser. The filled options then go one of two ways: add_stream_modules builds the live UDP and
 * TCP senders and hands them to the simulator, while write_stream_files renders the same synthetic
 * scan to files. The small parsers at the top refuse bad text without touching their outputs, and
 * the option loop turns such a refusal into a message for the user.
 */
#include "zelv_lidar_sim/stream_options.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

namespace zelv_sim {
namespace {

// Digits only, so a sign, a space or a hex prefix is refused before strtoull could accept it. The
// limit of 19 digits keeps the value below 2^64 (the largest is 9999999999999999999), and high
// then sets the real bound. On failure *out keeps its old value.
bool parse_unsigned(const std::string& text, uint64_t high, uint64_t* out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > high) return false;
  *out = value;
  return true;
}

// The whole text must be used up by strtod, so "2.5e3" gives 2500 while "10x" fails at the 'x'.
// Infinity, NaN and negative numbers are refused as well; an overflowing number becomes infinite
// and fails the same test. Zero passes, as several options give it a meaning of its own.
bool parse_rate(const std::string& text, double* out) {
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) return false;
  *out = value;
  return true;
}

// All or nothing: the three outputs are written only after each field has passed. "8010,8011,8012"
// is accepted, "8010,,8012" fails on its empty middle field, and port 0 is refused here although
// parse_unsigned would take it.
bool parse_ports(const std::string& text, uint16_t* data, uint16_t* message, uint16_t* status) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  std::string field;
  while (std::getline(stream, field, ',')) fields.push_back(field);
  if (fields.size() != 3) return false;
  uint64_t values[3];
  for (int i = 0; i < 3; ++i) {
    if (!parse_unsigned(fields[i], 65535, &values[i]) || values[i] == 0) return false;
  }
  *data = static_cast<uint16_t>(values[0]);
  *message = static_cast<uint16_t>(values[1]);
  *status = static_cast<uint16_t>(values[2]);
  return true;
}

// inet_pton takes only the full dotted form of four decimal numbers, so host names and short forms
// are refused without a name lookup.
bool is_ipv4(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

// The ranges and defaults below are plain text with no link to the parser. A changed limit or a
// new branch in parse_stream_options needs the same change here.
std::string stream_usage() {
  return
      "\n"
      "Point-cloud streams (packets of a synthetic scan with valid CRC-32C; loopback and multicast only):\n"
      "  --udp-stream          send UDP data, message and status packets to the ports and address of\n"
      "                        udp_ports_ip (a client sets them over the command port)\n"
      "  --udp-dest A          send to A instead (127.0.0.0/8 or a multicast group, sent via 127.0.0.1, TTL 1)\n"
      "  --udp-ports D,M,S     data, message and status ports instead of those of udp_ports_ip\n"
      "  --udp-source A        send from address A (default: --address)\n"
      "  --udp-rate PPS        data packets per second (default 1000; 0: as fast as possible)\n"
      "  --udp-count N         stop after N data packets (default 0: no count)\n"
      "  --udp-duration S      stop sending after S seconds (default 0: no limit)\n"
      "  --udp-message-every N one message packet after every N data packets (default 100; 0: none)\n"
      "  --udp-status-every N  one status packet after every N data packets (default 100; 0: none)\n"
      "  --udp-after-set       begin sending once a client has set udp_ports_ip\n"
      "  --tcp-stream          serve the TCP stream (\"GET /start/\") on the HTTP command port, as a LiDAR\n"
      "  --tcp-stream-port P   serve it on a port of its own instead (0: any free port)\n"
      "  --tcp-rate PPS        data packets per second of the TCP stream (default 1000; 0: as fast as possible)\n"
      "  --tcp-count N         data packets per TCP stream (default 100)\n"
      "  --tcp-idle-at-end     keep a finished TCP stream open without data until the client leaves\n"
      "  --scan-type T         item type of the data packets: 1, 4 to 10 (default 1)\n"
      "  --scan-sub-frames N   data packets per frame (default 10)\n"
      "  --scan-blocks N       items per data packet (default 16)\n"
      "  --scan-return-mode M  1, 2 or 3 (default 1)\n"
      "  --protocol-v1         send protocol-1 packets\n"
      "\n"
      "Files (written from the synthetic scan, their directories made when missing; the program then exits):\n"
      "  --write-stream FILE   a recorded point-cloud stream file\n"
      "  --write-pcap FILE     a pcap capture (Ethernet, IPv4, UDP)\n"
      "  --frames N            frames to write, each followed by a message and a status packet (default 10)\n"
      "  --pcap-mtu N          fragment datagrams above N bytes (default 0: never)\n"
      "  --pcap-ports D,M,S    destination ports in the capture (default 8010,8010,8010)\n"
      "  --pcap-source A       source address in the capture (default 127.0.0.1)\n"
      "  --pcap-cut N:BYTES    store frame N of the capture (1: the first) cut to BYTES, as a small snap\n"
      "                        length would (default: none)\n"
      "  --pcap-damage N:KIND  damage frame N of the capture: 'checksum' (its packet fails its CRC-32C) or\n"
      "                        'record-header' (its record header claims more than the snap length)\n";
}

// Walks argv once, acting on the stream options and moving the others to the front, so that *argc
// and argv describe only what is left. The first bad option ends the walk with kError and a text
// in *error; by then *options may be partly filled and *argc is still the old count, so the caller
// should use neither.
ParseResult parse_stream_options(int* argc, char** argv, StreamOptions* options, std::string* error) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string option = argv[i];
    // Takes the next argument as the value and moves i past it, so the loop does not see it as an
    // option. Whatever follows is taken, even text that begins with "--".
    auto value = [&](std::string* out) {
      if (i + 1 >= *argc) {
        *error = option + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // Writes its own message on failure and leaves *out alone. Branches with a narrower range test
    // further and add a message only if this one has left none.
    auto number = [&](uint64_t high, uint64_t* out) {
      std::string text;
      if (!value(&text)) return false;
      if (!parse_unsigned(text, high, out)) {
        *error = option + " needs a number 0 to " + std::to_string(high) + ", got '" + text + "'";
        return false;
      }
      return true;
    };
    auto rate = [&](double* out) {
      std::string text;
      if (!value(&text)) return false;
      if (!parse_rate(text, out)) {
        *error = option + " needs a number of 0 or more, got '" + text + "'";
        return false;
      }
      return true;
    };
    // The text is stored before it is checked, so a refused address stays in *out; the kError that
    // follows tells the caller not to use it.
    auto address = [&](std::string* out) {
      if (!value(out)) return false;
      if (!is_ipv4(*out)) {
        *error = option + " needs a dotted IPv4 address, got '" + *out + "'";
        return false;
      }
      return true;
    };
    auto ports = [&](uint16_t* data, uint16_t* message, uint16_t* status) {
      std::string text;
      if (!value(&text)) return false;
      if (!parse_ports(text, data, message, status)) {
        *error = option + " needs three ports D,M,S (1 to 65535), got '" + text + "'";
        return false;
      }
      return true;
    };
    // Fresh for each option. When number() fails, n is still 0 and some branches store that 0
    // before the check at the end of the loop returns the error.
    uint64_t n = 0;
    bool ok = true;
    if (option == "--udp-stream") {
      options->udp_enabled = true;
    } else if (option == "--udp-dest") {
      ok = address(&options->udp.destination);
      if (ok) {
        // The text has already passed is_ipv4, so this second conversion cannot fail; it is needed
        // to get the binary address for the range check.
        in_addr parsed{};
        inet_pton(AF_INET, options->udp.destination.c_str(), &parsed);
        if (!is_allowed_destination(parsed)) {
          *error = "--udp-dest must be a loopback (127.0.0.0/8) or multicast address";
          ok = false;
        }
      }
      // Naming a destination or ports switches the UDP stream on by itself. The source, rate and
      // count options only adjust it and need one of the switching options beside them.
      options->udp_enabled = true;
    } else if (option == "--udp-ports") {
      ok = ports(&options->udp.data_port, &options->udp.message_port, &options->udp.status_port);
      options->udp_enabled = true;
    } else if (option == "--udp-source") {
      ok = address(&options->udp.source_address);
    } else if (option == "--udp-rate") {
      ok = rate(&options->udp.rate_pps);
    } else if (option == "--udp-count") {
      // The bound is 2^63 - 1, which has 19 digits and so still fits the length limit of
      // parse_unsigned.
      ok = number(UINT64_MAX >> 1, &options->udp.count);
    } else if (option == "--udp-duration") {
      ok = rate(&options->udp.duration_sec);
    } else if (option == "--udp-message-every" || option == "--udp-status-every") {
      // Two options share this branch: the number is read once into n, and the option name then
      // picks the field that receives it. The bound of UINT32_MAX makes the narrowing cast
      // lossless.
      ok = number(UINT32_MAX, &n);
      (option == "--udp-message-every" ? options->udp.message_every : options->udp.status_every) =
          static_cast<uint32_t>(n);
    } else if (option == "--udp-after-set") {
      options->udp.after_port_set = true;
    } else if (option == "--tcp-stream") {
      options->tcp_enabled = true;
    } else if (option == "--tcp-stream-port") {
      ok = number(65535, &n);
      options->tcp.port = static_cast<uint16_t>(n);
      // A port of its own takes the stream off the command port and switches it on, so
      // --tcp-stream is not needed as well. Port 0 passes and leaves the choice to the system when
      // the server binds.
      options->tcp.on_command_port = false;
      options->tcp_enabled = true;
    } else if (option == "--tcp-rate") {
      ok = rate(&options->tcp.rate_pps);
    } else if (option == "--tcp-count") {
      ok = number(UINT64_MAX >> 1, &options->tcp.count);
    } else if (option == "--tcp-idle-at-end") {
      options->tcp.idle_at_end = true;
    } else if (option == "--scan-type") {
      // number() can only check the upper bound, so the gaps are tested here. "11" fails inside
      // number() and keeps its message, while "3" passes it, fails the last test and gets the
      // message below. This relies on *error being empty on entry.
      ok = number(10, &n) && n != 0 && n != 2 && n != 3;
      if (!ok && error->empty()) *error = "--scan-type needs 1 or 4 to 10";
      options->scan.type = static_cast<uint32_t>(n);
    } else if (option == "--scan-sub-frames" || option == "--scan-blocks") {
      // Zero is refused for both: a frame needs at least one packet, and SyntheticScan divides by
      // the packets per frame.
      ok = number(1000, &n) && n != 0;
      if (!ok && error->empty()) *error = option + " needs a number 1 to 1000";
      (option == "--scan-sub-frames" ? options->scan.sub_frames : options->scan.blocks_per_packet) =
          static_cast<uint32_t>(n);
    } else if (option == "--scan-return-mode") {
      ok = number(3, &n) && n != 0;
      if (!ok && error->empty()) *error = "--scan-return-mode needs 1, 2 or 3";
      options->scan.return_mode = static_cast<uint32_t>(n);
    } else if (option == "--protocol-v1") {
      options->scan.protocol_v1 = true;
    } else if (option == "--write-stream") {
      ok = value(&options->stream_file);
    } else if (option == "--write-pcap") {
      ok = value(&options->pcap_file);
    } else if (option == "--frames") {
      ok = number(100000, &n);
      options->frames = static_cast<uint32_t>(n);
    } else if (option == "--pcap-mtu") {
      // Zero means no fragmenting, so it is let through beside the range from 28 up. A value such
      // as 20 passes number() and is refused by the second test.
      ok = number(65535, &n) && (n == 0 || n >= 28);
      if (!ok && error->empty()) *error = "--pcap-mtu needs 0 or 28 to 65535";
      options->pcap_mtu = static_cast<size_t>(n);
    } else if (option == "--pcap-ports") {
      ok = ports(&options->pcap_ports.data, &options->pcap_ports.message, &options->pcap_ports.status);
    } else if (option == "--pcap-source") {
      ok = address(&options->pcap_source);
    } else if (option == "--pcap-cut") {
      std::string text;
      ok = value(&text);
      // Splits at the first colon: "3:60" gives frame 3 and 60 bytes. With no value at all, text
      // is empty and ok is false, which skips the checks below and keeps the message that value()
      // wrote.
      const size_t colon = text.find(':');
      uint64_t frame = 0;
      uint64_t captured = 0;
      // The order of the tests matters: a missing colon ends the chain before substr is asked to
      // split at npos. Frames count from 1, so 0 is refused, while a cut to 0 bytes is allowed.
      if (ok && (colon == std::string::npos || !parse_unsigned(text.substr(0, colon), UINT32_MAX, &frame) ||
                 frame == 0 || !parse_unsigned(text.substr(colon + 1), 65535, &captured))) {
        *error = "--pcap-cut needs N:BYTES (N from 1, BYTES 0 to 65535), got '" + text + "'";
        ok = false;
      }
      options->pcap_cut = CaptureCut{static_cast<size_t>(frame), static_cast<size_t>(captured)};
    } else if (option == "--pcap-damage") {
      std::string text;
      ok = value(&text);
      const size_t colon = text.find(':');
      uint64_t frame = 0;
      // Without a colon, kind stays empty; colon + 1 would wrap to 0 and yield the whole text.
      const std::string kind = colon == std::string::npos ? std::string() : text.substr(colon + 1);
      if (ok && (colon == std::string::npos || !parse_unsigned(text.substr(0, colon), UINT32_MAX, &frame) ||
                 frame == 0 || (kind != "checksum" && kind != "record-header"))) {
        *error = "--pcap-damage needs N:checksum or N:record-header (N from 1), got '" + text + "'";
        ok = false;
      }
      // After the check above, a good kind is one of two words, so whatever is not "checksum" is
      // "record-header". A new kind needs both the check and this choice extended.
      options->pcap_damage = CaptureDamage{static_cast<size_t>(frame), kind == "checksum"
                                                                          ? CaptureDamage::Kind::kChecksum
                                                                          : CaptureDamage::Kind::kRecordHeader};
    } else {
      // kept never runs ahead of i, so this overwrites only entries that have already been read.
      // The order of the remaining arguments is preserved.
      argv[kept++] = argv[i];  // not a stream option: left for the emulator's own parser
      continue;
    }
    if (!ok) return ParseResult::kError;
  }
  *argc = kept;
  // Keeps the null pointer that ends argv by convention. The slot exists even when nothing was
  // removed, because kept is then the old count.
  argv[kept] = nullptr;
  // Copied after the loop so that --scan- options reach both streams wherever they stand on the
  // command line. Copying inside the loop would miss those that come later.
  options->udp.scan = options->scan;
  options->tcp.scan = options->scan;
  return ParseResult::kRun;
}

// Makes a module for each enabled stream and passes its ownership to sim. The returned pointers do
// not own anything: they are null for a stream that is off and must not be used once sim has
// destroyed its modules.
StreamModules add_stream_modules(LidarSim& sim, const StreamOptions& options) {
  StreamModules modules;
  if (options.udp_enabled) {
    auto udp = std::make_unique<UdpStreamSender>(options.udp);
    // The raw pointer must be taken before the move, which leaves udp empty.
    modules.udp = udp.get();
    sim.add_module(std::move(udp));
  }
  if (options.tcp_enabled) {
    auto tcp = std::make_unique<TcpStreamServer>(options.tcp);
    modules.tcp = tcp.get();
    sim.add_module(std::move(tcp));
  }
  return modules;
}

// One line of space-separated key=value fields, with "off" for a missing stream. The port comes
// from the module rather than from the options, where it may be 0 for a port chosen by the system.
std::string stream_ports_line(const StreamModules& modules, const LidarSim& sim) {
  std::string line = "zelv_lidar_sim streams";
  line += modules.udp != nullptr ? " udp=on" : " udp=off";
  if (modules.tcp != nullptr) {
    line += " tcp=" + sim.address() + ":" + std::to_string(modules.tcp->port());
  } else {
    line += " tcp=off";
  }
  return line;
}

namespace {

// The directory of a file to write is made when it is missing, as `mkdir -p` would.
bool make_parent_directory(const std::string& path, std::string* error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "scan.bin" has no parent part and goes to the current directory, so
  // there is nothing to make.
  if (parent.empty()) return true;
  std::error_code made;
  // The form with an error_code reports a failure instead of throwing. A directory that already
  // exists is no error.
  std::filesystem::create_directories(parent, made);
  if (made) {
    *error = "cannot create the directory " + parent.string() + " for " + path + ": " + made.message();
    return false;
  }
  return true;
}

}  // namespace

// Writes whichever files were named, the stream file first, and stops at the first failure; a file
// finished before that stays on disk. With no name given it writes nothing and returns true.
bool write_stream_files(const StreamOptions& options, std::string* error) {
  SyntheticScan scan(options.scan);
  // Built once so that both files hold the same packets. The whole recording sits in memory: 10
  // frames of 10 data packets, each frame followed by a message and a status packet, make 120
  // packets.
  const std::vector<PacketBytes> packets = scan.recording(options.frames);
  if (!options.stream_file.empty() &&
      (!make_parent_directory(options.stream_file, error) || !write_stream_file(options.stream_file, packets, error))) {
    return false;
  }
  if (!options.pcap_file.empty() && !make_parent_directory(options.pcap_file, error)) return false;
  if (!options.pcap_file.empty() &&
      !write_packets_pcap(options.pcap_file, packets, options.pcap_ports, options.pcap_source, options.pcap_mtu,
                          error, options.pcap_cut, options.pcap_damage)) {
    return false;
  }
  return true;
}

}  // namespace zelv_sim
