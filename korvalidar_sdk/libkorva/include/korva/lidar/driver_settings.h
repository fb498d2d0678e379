// Settings the application fills before it initialises the library (passed by const reference; the library
// copies what it keeps). Default construction gives the defaults below; nothing but copying is defined.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korva::lidar {

// source_type values.
constexpr int kSourceLive = 1;     // UDP socket plus command channel
constexpr int kSourceCapture = 2;  // pcap capture file
constexpr int kSourceNone = 3;     // no packet source (correction from file only)

// ktc_mode values.
constexpr int kKtcPlainTcp = 0;
constexpr int kKtcTls = 1;

// SdkLogger level bits (log_level is a mask of them) and output bits (log_target).
constexpr int kLogDebug = 1;
constexpr int kLogInfo = 2;
constexpr int kLogWarning = 4;
constexpr int kLogError = 8;
constexpr int kLogFatal = 16;
constexpr int kLogToStdout = 0x01;
constexpr int kLogToFile = 0x10;

struct InputSettings {
  std::int32_t ktc_mode = kKtcPlainTcp;
  std::int32_t source_type = kSourceCapture;
  std::string device_ip_address = "Your lidar ip";  // the LiDAR's IPv4 address (command channel, sender check)
  std::string multicast_ip_address;                 // group to join on the UDP socket; empty: none
  std::string host_ip_address = "Your host ip";     // not used by the library
  std::uint16_t udp_port = 2368;                    // local UDP port of the data packets; 0: an ephemeral port
  std::uint16_t ktc_port = 9347;                    // TCP port of the command channel
  bool reserved_flag = true;                        // not read by the library
  std::string pcap_path = "Your pcap file path";
  std::string correction_file_path = "Your correction file path";
  std::string firetimes_path = "Your firetime file path";
  // TLS client certificate, private key and CA file; borrowed: the strings must outlive the settings' use.
  const char* certificate_path = nullptr;
  const char* private_key_path = nullptr;
  const char* ca_path = nullptr;
  // Added here, not read by the device:
  // true: the live source takes datagrams from device_ip_address only (others are dropped and counted).
  bool check_sender = true;
  // Local interface address for the multicast join; empty: any interface.
  std::string multicast_interface_address;
  // Longest wait of initialisation for a first recognised packet, in milliseconds; 0: no limit.
  std::uint32_t first_packet_timeout_ms = 0;
  // true: initialisation fails when the packet source cannot be opened (the source's line says why); false: the
  // source keeps trying (the socket source backing off to one try a second) and initialisation waits.
  bool source_must_open = false;
  // true: initialisation fails when no angle correction could be loaded (over KTC, or from the file), rather than
  // computing points without one; its line names both sources tried and why each failed.
  bool correction_required = false;
};

struct DecoderSettings {
  std::array<float, 6> transform = {};  // x, y, z in metres, then roll, pitch, yaw in radians
  std::int32_t thread_num = 1;          // point-computation workers wanted
  bool enable_udp_thread = true;
  bool enable_parser_thread = true;
  bool pcap_play_synchronization = true;  // replay a capture at the pace of its packet times
  float frame_start_azimuth = 359.0f;     // degrees
  bool loss_statistics_only = false;      // only count lost packets, build no points
  // Added here: SCHED_FIFO priority of the library's threads; 0 leaves the scheduling unchanged.
  // KORVA_DISABLE_RT_PRIORITY=1 in the environment forces 0 (see EffectiveRtPriority).
  std::int32_t rt_priority = 70;
};

struct DriverSettings {
  InputSettings input_settings;
  DecoderSettings decoder_settings;
  std::string device_name = "korva";     // not read by the library
  std::string lidar_type = "SorrelM128";  // not read by the library
  std::int32_t log_level = 3;             // mask of kLog* level bits
  std::int32_t log_target = 17;           // mask of kLogToFile and kLogToStdout
  std::string log_path = "./log.log";
};

// The priority to apply: 0 when KORVA_DISABLE_RT_PRIORITY is "1", else `configured`. Thread-safe.
int EffectiveRtPriority(int configured);

}  // namespace korva::lidar
