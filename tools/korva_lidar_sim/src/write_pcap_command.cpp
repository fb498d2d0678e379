// write-pcap: a capture of given datagrams as IPv4, VLAN or IPv6 frames.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korva_lidar_sim/capture_writer.h"
#include "korva_lidar_sim/command.h"
#include "korva_lidar_sim/commands.h"
#include "korva_lidar_sim/datagrams.h"
#include "korva_lidar_sim/options.h"

namespace korva_sim {

namespace {
constexpr char kCommand[] = "write-pcap";
}  // namespace

// Collects the datagrams, wraps each in a frame of the chosen kind and writes the list count
// times. Bad options and an empty list are refused before the output is opened, so those mistakes
// leave an existing file alone. A count of 0 passes and gives a capture with no records.
int RunWritePcap(int argc, char** argv) {
  std::string out;
  std::string frame_text;
  std::uint64_t count = 1;
  std::uint64_t interval_us = 100;
  FrameOptions frame;
  po::options_description options("write-pcap options");
  options.add_options()
      ("out", po::value<std::string>(&out)->required(), "capture file to write")
      ("frame", po::value<std::string>(&frame_text)->default_value("ipv4"), "ipv4, vlan-ipv4, ipv6 or vlan-ipv6")
      ("port", po::value<std::uint16_t>(&frame.destination_port)->default_value(2368), "UDP destination port");
  AddDatagramOptions(&options);
  options.add_options()
      ("count", po::value<std::uint64_t>(&count)->default_value(1), "write the list this many times")
      ("interval-us", po::value<std::uint64_t>(&interval_us)->default_value(100), "time between records");
  po::variables_map values;
  po::parsed_options parsed(&options);
  int status = kExitOk;
  if (!ParseCommand(argc, argv, options, "--out FILE [--pattern SIZE | --datagram FILE]... [options]", &values,
                    &status, &parsed)) {
    return status;
  }
  std::string error;
  std::vector<Datagram> datagrams;
  if (!ParseFrameKind(frame_text, &frame.kind)) {
    PrintError(kCommand, "unknown --frame " + frame_text);
    return kExitUsage;
  }
  if (!CollectDatagrams(parsed, &datagrams, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }
  if (datagrams.empty()) {
    PrintError(kCommand, "nothing to write: give --pattern or --datagram");
    return kExitUsage;
  }
  CaptureWriter writer;
  // The order matters: the directory must exist before Open can create the file, and a failure
  // there skips Open and keeps its own message.
  if (!MakeParentDirectory(out, &error) || !writer.Open(out, &error)) {
    PrintError(kCommand, error);
    return kExitFailure;
  }
  std::uint64_t index = 0;
  for (std::uint64_t round = 0; round < count; ++round) {
    for (const Datagram& datagram : datagrams) {
      // The time depends on the running index, not on the round, so it never steps back when the
      // list repeats. With two datagrams and an interval of 100, round 1 starts at index 2, or 200
      // us.
      writer.WriteFrame(BuildFrame(frame, datagram.bytes.data(), datagram.bytes.size()), index * interval_us);
      ++index;
    }
  }
  const std::uint64_t records = writer.records();
  // The loop above tests no result from WriteFrame; what Close returns decides between success and
  // failure.
  if (!writer.Close()) {
    PrintError(kCommand, "cannot write " + out);
    return kExitFailure;
  }
  std::printf("korva_lidar_sim write-pcap: wrote %llu records to %s\n", static_cast<unsigned long long>(records),
              out.c_str());
  return kExitOk;
}

}  // namespace korva_sim
