// Settings of a Lidar under test: a scripted source (ScriptedSource), files in the test's own directory, no
// real-time priority, no capture pacing.
#pragma once

#include <memory>
#include <string>

#include "korva/lidar/driver_settings.h"
#include "korva/lidar/lidar.h"
#include "korva_test_packets/packet_builders.h"
#include "korva_test_packets/scripted_source.h"

namespace korva::lidar::test_packets {

// `directory` holds the log file; the correction and firetime files named there need not exist.
inline DriverSettings PipelineSettings(const std::string& directory, int thread_num = 1) {
  DriverSettings settings;
  settings.input_settings.source_type = kSourceCapture;  // the scripted source replaces the capture
  settings.input_settings.correction_file_path = directory + "/no_correction.csv";
  settings.input_settings.firetimes_path = directory + "/no_firetimes.csv";
  settings.decoder_settings.pcap_play_synchronization = false;
  settings.decoder_settings.rt_priority = 0;
  settings.decoder_settings.thread_num = thread_num;
  settings.log_path = directory + "/korva.log";
  return settings;
}

// Options whose source is a ScriptedSource on `script`, on the script's clock; small rings and frame unless the
// test asks for more.
inline LidarOptions ScriptedOptions(std::shared_ptr<SourceScript> script, std::size_t ring_capacity = 256) {
  LidarOptions options;
  options.raw_ring_capacity = ring_capacity;
  options.decoded_ring_capacity = ring_capacity;
  options.frame_point_capacity = 1u << 16;
  options.make_source = [script](const DriverSettings&) { return std::make_unique<ScriptedSource>(script); };
  options.clock = [script] { return script->Now(); };
  return options;
}

// A 4.x datagram of `lasers` x `blocks` points whose blocks start at `azimuth` (hundredths of a degree), 0.1 degree
// apart.
inline Bytes Packet4x(std::size_t lasers, std::size_t blocks, std::uint16_t azimuth) {
  BlockPacketSpec spec;
  spec.lasers = lasers;
  spec.blocks = SweepBlocks(blocks, lasers, azimuth, 10);
  return Build4x(spec);
}

}  // namespace korva::lidar::test_packets
