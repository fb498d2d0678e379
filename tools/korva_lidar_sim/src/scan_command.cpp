// scan: synthetic scans of a packet layout (azimuth sweeps with wrap, 2.x mirror columns with frame ids, 4.x
// mirror frames with jumps or pauses, 7.2 column resets) sent to 127.0.0.1:PORT at a given rate.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "korva_lidar_sim/command.h"
#include "korva_lidar_sim/commands.h"
#include "korva_lidar_sim/options.h"
#include "korva_lidar_sim/pacing.h"
#include "korva_lidar_sim/udp_sender.h"
#include "korva_test_packets/scan_builder.h"

namespace korva_sim {

namespace {

constexpr char kCommand[] = "scan";
namespace tp = korva::lidar::test_packets;

// Replaces the file at path, creating its directories first; on failure error holds the message
// for the caller to print.
bool WriteFile(const std::string& path, const tp::Bytes& bytes, std::string* error) {
  if (!MakeParentDirectory(path, error)) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this test catches that case too.
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

// Checks the options, builds the whole scan in memory, then opens the socket and sends it repeat
// times. Everything that can be refused as bad usage is settled before the first datagram leaves.
// After that, only a failed send ends the run early, with kExitFailure and without the summary
// line.
int RunScan(int argc, char** argv) {
  UdpSenderOptions sender_options;
  tp::ScanSpec spec;
  std::string layout;
  double rate = 1000;
  bool pauses = false;
  unsigned pause_ms = 200;
  std::string correction_path;
  std::size_t repeat = 1;
  po::options_description options("scan options");
  // Most values are bound straight to fields of spec and sender_options, and many defaults are
  // read from spec itself. A default changed in ScanSpec therefore changes the command line too,
  // as long as spec is untouched before this point.
  options.add_options()
      ("layout", po::value<std::string>(&layout)->required(),
       "sorrel40, sorrel64, 1.4, 2.4, 2.5, 3.1, 3.2, 4.1, 4.3, 6.1 or 7.2")
      ("port", po::value<std::uint16_t>(&sender_options.port)->required(), "destination UDP port")
      ("dest", po::value<std::string>(&sender_options.destination)->default_value("127.0.0.1"),
       "destination address (loopback only)")
      ("from", po::value<std::string>(&sender_options.local_address),
       "local source address to send from (loopback only)")
      ("frames", po::value<std::size_t>(&spec.frames)->default_value(spec.frames),
       "complete frames after the first partial one")
      ("rate", po::value<double>(&rate)->default_value(rate), "datagrams per second; 0: as fast as possible")
      ("lasers", po::value<std::size_t>(&spec.lasers)->default_value(0), "lasers (channels); 0: the layout's")
      ("blocks", po::value<std::size_t>(&spec.blocks)->default_value(0), "blocks per datagram; 0: the layout's")
      ("step", po::value<std::uint16_t>(&spec.azimuth_step)->default_value(spec.azimuth_step),
       "azimuth step per block, hundredths of a degree")
      ("start-azimuth", po::value<std::uint16_t>(&spec.start_azimuth)->default_value(spec.start_azimuth),
       "first block azimuth, hundredths of a degree (spinning layouts)")
      ("columns", po::value<std::size_t>(&spec.columns)->default_value(spec.columns), "7.2: columns per frame")
      ("mirror-columns", po::value<std::size_t>(&spec.mirror_columns)->default_value(0),
       "2.4, 2.5: columns per block, dividing the lasers; 0: the layout's")
      ("frame-packets", po::value<std::size_t>(&spec.frame_packets)->default_value(spec.frame_packets),
       "2.4, 2.5: datagrams per frame")
      ("spin", po::value<std::int16_t>(&spec.spin_rpm)->default_value(spec.spin_rpm),
       "revolutions per minute the datagrams carry (1 to 32767); a turn of sensor time is 60,000,000 / RPM us")
      ("period-us", po::value<std::uint32_t>(&spec.period_us)->default_value(spec.period_us),
       "sensor time between datagrams, microseconds; 0: as the spin has it (one turn's datagrams span one turn "
       "at every rate, step and layout; 2.4, 2.5 and 7.2: one frame a turn)")
      ("pauses", po::bool_switch(&pauses), "4.x: end mirror frames with a pause instead of a jump")
      ("pause-ms", po::value<unsigned>(&pause_ms)->default_value(pause_ms), "length of each pause")
      ("write-correction", po::value<std::string>(&correction_path),
       "4.x with pauses: write the correction whose mirror frames match the scan to FILE")
      ("repeat", po::value<std::size_t>(&repeat)->default_value(repeat),
       "send the scan this many times, one after the other at the rate, the sequence numbers counting on "
       "(long streams from a small scan)");
  po::variables_map values;
  int status = kExitOk;
  // The bound variables get their values from notify inside ParseCommand, so none of them may be
  // read earlier. A false return also covers --help, where status is kExitOk.
  if (!ParseCommand(argc, argv, options, "--layout LAYOUT --port PORT [options]", &values, &status)) return status;
  if (!tp::ParseScanLayout(layout, &spec.layout)) {
    PrintError(kCommand, "unknown layout: " + layout);
    return kExitUsage;
  }
  if (spec.lasers > 255 || spec.blocks > 255 || spec.columns > 384) {
    PrintError(kCommand, "--lasers and --blocks take at most 255, --columns at most 384");
    return kExitUsage;
  }
  // The 16-bit option type already refuses values above 32767 while parsing; zero and negative
  // numbers do parse and have to be caught here, before the spec is used to build anything.
  if (spec.spin_rpm <= 0) {
    PrintError(kCommand, "--spin takes 1 to 32767 revolutions per minute");
    return kExitUsage;
  }
  spec.mirror_boundary = pauses ? tp::MirrorBoundary::kPause : tp::MirrorBoundary::kJump;
  std::string error;
  // The limit is tested first, so ScanSpecFits is not called for an oversized value and error
  // stays empty. That is why the same condition chooses the message below.
  if (spec.mirror_columns > 255 || !tp::ScanSpecFits(spec, &error)) {
    PrintError(kCommand, spec.mirror_columns > 255 ? "--mirror-columns takes at most 255" : error);
    return kExitUsage;
  }
  // A correction that cannot be written stops the command before anything is sent.
  if (!correction_path.empty() && !WriteFile(correction_path, tp::PauseScanCorrection(), &error)) {
    PrintError(kCommand, error);
    return kExitFailure;
  }
  std::vector<tp::ScanPacket> scan = tp::BuildScan(spec);
  for (tp::ScanPacket& packet : scan) {
    // Exactly 1500 bytes passes. The loop runs over the whole scan before the socket is opened, so
    // an oversized datagram late in the scan does not leave a half-sent one behind.
    if (packet.bytes.size() > 1500) {
      PrintError(kCommand, "a datagram of " + std::to_string(packet.bytes.size()) +
                               " bytes: use fewer lasers or blocks");
      return kExitUsage;
    }
    // Swapping with an empty temporary frees the memory; clear() would keep the capacity for as
    // long as the scan is being sent.
    std::vector<tp::ExpectedPoint>().swap(packet.points);  // only the bytes are sent
  }
  UdpSender sender;
  if (!sender.Open(sender_options, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }
  // Held by pointer so that a pause can put a new pacer in its place.
  auto pacer = std::make_unique<Pacer>(rate);
  std::uint64_t index = 0;
  std::size_t frames = 0;
  // Neither the pacer nor index is reset between rounds, so the next round follows at the same
  // rate without a gap, unless a packet asks for a pause. A repeat of 0 sends nothing and still
  // ends with the summary.
  for (std::size_t round = 0; round < repeat; ++round) {
    if (round > 0) {  // the LiDAR goes on counting its datagrams
      for (std::size_t i = 0; i < scan.size(); ++i) {
        // With 100 datagrams in the scan, round 1 gets the numbers 101 to 200 and round 2 starts
        // at 201. The packets are changed in place, and the whole scan is renumbered before the
        // round's first send.
        tp::Renumber(scan[i], static_cast<std::uint32_t>(round * scan.size() + i + 1));
      }
    }
    for (const tp::ScanPacket& packet : scan) {
      // Without the new pacer and index, the old schedule would run on through the sleep: at 1000
      // datagrams per second a 200 ms pause would leave about 200 of them overdue, and they would
      // go out in one burst.
      if (packet.pause_before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pacer = std::make_unique<Pacer>(rate);  // the rate starts again after the pause
        index = 0;
      }
      // Index 0 is due at the pacer's start, so the first datagram, and the first after a pause,
      // goes out without waiting.
      pacer->WaitForIndex(index++);
      if (!sender.Send(packet.bytes.data(), packet.bytes.size(), &error)) {
        PrintError(kCommand, error);
        return kExitFailure;
      }
      // A pause counts as a frame start even when the packet is not marked as one; a packet with
      // both is counted once.
      if (packet.starts_frame || packet.pause_before) ++frames;
    }
  }
  std::printf("korva_lidar_sim scan: sent %llu datagrams (%s, %zu frame starts) to %s\n",
              static_cast<unsigned long long>(sender.sent()), tp::ScanLayoutName(spec.layout), frames,
              sender.DestinationText().c_str());
  return kExitOk;
}

}  // namespace korva_sim
