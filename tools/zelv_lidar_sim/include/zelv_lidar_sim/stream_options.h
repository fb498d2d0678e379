// Command-line options of the emulator's point-cloud streams and file writers, parsed before (and removed
// from) the emulator's own options.
#pragma once

#include <cstdint>
#include <string>

#include "zelv_lidar_sim/capture_writer.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/sim_options.h"
#include "zelv_lidar_sim/synthetic_scan.h"
#include "zelv_lidar_sim/tcp_stream_server.h"
#include "zelv_lidar_sim/udp_stream_sender.h"

namespace zelv_sim {

struct StreamOptions {
  bool udp_enabled = false;
  UdpStreamOptions udp;
  bool tcp_enabled = false;
  TcpStreamOptions tcp;
  ScanOptions scan;  // copied into udp.scan and tcp.scan

  // File writers: the program writes these files and exits.
  std::string stream_file;
  std::string pcap_file;
  uint32_t frames = 10;
  size_t pcap_mtu = 0;
  CapturePorts pcap_ports;
  std::string pcap_source = "127.0.0.1";
  CaptureCut pcap_cut;
  CaptureDamage pcap_damage;

  bool writes_files() const { return !stream_file.empty() || !pcap_file.empty(); }
};

// Takes the stream options out of argv (argc and argv are compacted to what remains, argv[0] kept).
// kError leaves a reason in *error.
ParseResult parse_stream_options(int* argc, char** argv, StreamOptions* options, std::string* error);

// The help text of the stream options.
std::string stream_usage();

// The stream modules added to an emulator (owned by it; null when not enabled).
struct StreamModules {
  UdpStreamSender* udp = nullptr;
  TcpStreamServer* tcp = nullptr;
  bool any() const { return udp != nullptr || tcp != nullptr; }
};

// Adds the enabled stream modules to the emulator (before its start).
StreamModules add_stream_modules(LidarSim& sim, const StreamOptions& options);

// "zelv_lidar_sim streams udp=on tcp=A:P" with the ports actually bound (after start).
std::string stream_ports_line(const StreamModules& modules, const LidarSim& sim);

// Writes the requested files from the synthetic scan. False with a reason in *error.
bool write_stream_files(const StreamOptions& options, std::string* error);

}  // namespace zelv_sim
