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
}  // namespace

// Builds one list, the datagrams given by options followed by the capture's, and sends it count
// times. The pace comes from --rate if given, else from the capture's own times, else there is no
// waiting.
int RunSend(int argc, char** argv) {
  UdpSenderOptions sender_options;
  std::uint64_t count = 1;
  std::string capture;
  po::options_description options("send options");
  options.add_options()
      ("port", po::value<std::uint16_t>(&sender_options.port)->required(), "destination UDP port")
      ("dest", po::value<std::string>(&sender_options.destination)->default_value("127.0.0.1"),
       "destination address (loopback only)")
      ("from", po::value<std::string>(&sender_options.local_address),
       "local source address to send from (loopback only, e.g. 127.0.0.2)")
      ("multicast", po::value<std::string>(&sender_options.multicast_group),
       "send to this multicast group instead, through 127.0.0.1 with TTL 0");
  AddDatagramOptions(&options);
  options.add_options()
      ("pcap", po::value<std::string>(&capture), "send the UDP payloads of this capture (after the listed datagrams)")
      ("count", po::value<std::uint64_t>(&count)->default_value(1), "send the list this many times")
      ("rate", po::value<double>(),
       "datagrams per second; 0: as fast as possible (default: a capture's own pace, else as fast as possible)");
  po::variables_map values;
  po::parsed_options parsed(&options);
  int status = kExitOk;
  if (!ParseCommand(argc, argv, options, "--port PORT [--pattern SIZE | --datagram FILE]... [--pcap FILE] [options]",
                    &values, &status, &parsed)) {
    return status;
  }
  std::string error;
  std::vector<Datagram> datagrams;
  if (!CollectDatagrams(parsed, &datagrams, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }
  // The rate option has neither a default nor a bound variable, so its presence in values shows
  // that the user gave it. An explicit --rate 0 thus overrides a capture's pace and sends as fast
  // as possible.
  const bool has_rate = values.count("rate") != 0;
  const double rate = has_rate ? values["rate"].as<double>() : 0.0;
  const bool capture_pace = !capture.empty() && !has_rate;
  if (!capture.empty()) {
    std::vector<Datagram> captured;
    if (!ReadCaptureDatagrams(capture, &captured, &error)) {
      PrintError(kCommand, error);
      return kExitFailure;
    }
    datagrams.insert(datagrams.end(), captured.begin(), captured.end());
  }
  if (datagrams.empty()) {
    PrintError(kCommand, "nothing to send: give --pattern, --datagram or a capture with UDP payloads");
    // Without a capture the options were incomplete, which is a usage error; with one, the file
    // was read but gave nothing to send.
    return capture.empty() ? kExitUsage : kExitFailure;
  }
  UdpSender sender;
  if (!sender.Open(sender_options, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }

  // One pacer serves both ways of waiting: WaitForOffset ignores the rate, and WaitForIndex
  // returns at once when it is 0.
  const Pacer pacer(rate);
  // The last datagram's offset plus 1 us is the length of a round. With offsets 0, 500 and 900 a
  // round is 901 us, so the second round is due at 901, 1401 and 1801, after the first has ended.
  const std::uint64_t round_us = capture_pace ? datagrams.back().time_us + 1 : 0;
  std::uint64_t index = 0;
  int result = kExitOk;
  for (std::uint64_t round = 0; round < count && result == kExitOk; ++round) {
    for (const Datagram& datagram : datagrams) {
      if (capture_pace) {
        pacer.WaitForOffset(round * round_us + datagram.time_us);
      } else {
        // Since index runs on across rounds, the rate also holds from the end of one round to the
        // start of the next.
        pacer.WaitForIndex(index);
      }
      ++index;
      if (!sender.Send(datagram.bytes.data(), datagram.bytes.size(), &error)) {
        PrintError(kCommand, error);
        // The break leaves only the inner loop; result, tested in the outer condition, stops the
        // remaining rounds. The summary is still printed, with the number sent up to the failure.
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
