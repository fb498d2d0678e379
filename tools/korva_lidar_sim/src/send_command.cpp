// send: datagrams to 127.0.0.1:PORT (or a multicast group through loopback), from a chosen loopback address.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korva_lidar_sim/command.h"
#include "korva_lidar_sim/commands.h"
#include "korva_lidar_sim/datagrams.h"
#include "korva_lidar_sim/options.h"
#include "korva_lidar_sim/pacing.h"
#include "korva_lidar_sim/udp_sender.h"

namespace korva_sim {

namespace {

constexpr char kCommand[] = "send";

// The datagrams in command-line order: --pattern SIZE and --datagram FILE.
bool CollectDatagrams(const po::parsed_options& parsed, std::vector<Datagram>* datagrams, std::string* error) {
  for (const po::option& option : parsed.options) {
    if (option.value.empty()) continue;
    Datagram datagram;
    if (option.string_key == "pattern") {
      std::size_t size = 0;
      try {
        size = std::stoul(option.value.front());
      } catch (const std::exception&) {
        *error = "--pattern takes a size in bytes: " + option.value.front();
        return false;
      }
      if (size > 65507) {
        *error = "--pattern size above 65507 bytes: " + option.value.front();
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

}  // namespace

int RunSend(int argc, char** argv) {
  UdpSenderOptions sender_options;
  std::uint64_t count = 1;
  double rate = 0;
  po::options_description options("send options");
  options.add_options()
      ("port", po::value<std::uint16_t>(&sender_options.port)->required(), "destination UDP port")
      ("dest", po::value<std::string>(&sender_options.destination)->default_value("127.0.0.1"),
       "destination address (loopback only)")
      ("from", po::value<std::string>(&sender_options.local_address),
       "local source address to send from (loopback only, e.g. 127.0.0.2)")
      ("multicast", po::value<std::string>(&sender_options.multicast_group),
       "send to this multicast group instead, through 127.0.0.1 with TTL 0")
      ("pattern", po::value<std::vector<std::string>>(),
       "a datagram of SIZE pattern bytes (repeatable; bytes depend on the position in the list)")
      ("datagram", po::value<std::vector<std::string>>(), "a datagram holding the bytes of FILE (repeatable)")
      ("count", po::value<std::uint64_t>(&count)->default_value(1), "send the list this many times")
      ("rate", po::value<double>(&rate)->default_value(0), "datagrams per second; 0: as fast as possible");
  po::variables_map values;
  po::parsed_options parsed(&options);
  int status = kExitOk;
  if (!ParseCommand(argc, argv, options, "--port PORT [--pattern SIZE | --datagram FILE]... [options]", &values,
                    &status, &parsed)) {
    return status;
  }
  std::string error;
  std::vector<Datagram> datagrams;
  if (!CollectDatagrams(parsed, &datagrams, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }
  if (datagrams.empty()) {
    PrintError(kCommand, "nothing to send: give --pattern or --datagram");
    return kExitUsage;
  }
  UdpSender sender;
  if (!sender.Open(sender_options, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }

  const Pacer pacer(rate);
  std::uint64_t index = 0;
  int result = kExitOk;
  for (std::uint64_t round = 0; round < count && result == kExitOk; ++round) {
    for (const Datagram& datagram : datagrams) {
      pacer.WaitForIndex(index++);
      if (!sender.Send(datagram.bytes.data(), datagram.bytes.size(), &error)) {
        PrintError(kCommand, error);
        result = kExitFailure;
        break;
      }
    }
  }
  std::printf("korva_lidar_sim send: sent %llu datagrams to %s\n", static_cast<unsigned long long>(sender.sent()),
              sender.DestinationText().c_str());
  return result;
}

}  // namespace korva_sim
