// Status packets: the printed form and the 192 fault bits.
#include <cstdio>

#include "zelv_utils/log.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("status_packet");

namespace zelvar {
namespace {

// Which word holds a fault id, and the bit within it.
struct FaultBit {
  // The enumerators carry the first fault id their word holds, so an id's bit is the id minus that
  // number. kNone stands for an id that no word holds.
  enum Word { kWord0, kWord64, kWord96, kWord160, kNone } word;
  uint32_t bit;
};

// Turns a fault id into a word and a bit for has_fault and set_fault, so the layout is written
// down once. The limits are tested in ascending order, which lets one upper bound per line do: id
// 70 fails the first test, passes the second and gives kWord64 bit 6; id 159 gives kWord96 bit 63,
// id 160 kWord160 bit 0.
FaultBit locate_fault(uint32_t fault_id) {
  if (fault_id < 64) return {FaultBit::kWord0, fault_id};
  if (fault_id < 96) return {FaultBit::kWord64, fault_id - 64};
  if (fault_id < 160) return {FaultBit::kWord96, fault_id - 96};
  if (fault_id < kZelvFaultIdCount) return {FaultBit::kWord160, fault_id - 160};
  // The bit is a filler here; callers have to look at the word before they use it.
  return {FaultBit::kNone, 0};
}

// Returns what snprintf returns: the length the whole text needs, which may be size or more when
// the text was cut, or a negative value on failure. The text ends in a semicolon without a
// newline, because the sensor readings follow on the same line.
int print_counters(const ZelvStatusPacket* pkt, char* buf, size_t size) {
  const ZelvStatusCounters& c = pkt->counters;
  const uint64_t in_faults = pkt->in_faults;
  // A variadic call does not convert arguments to the type the format names, hence the casts to
  // size_t for %zu. Arguments must stay in the order of the format. In the netstat part, index 0
  // of speed, drop and err forms the rx group and index 1 the tx group.
  return snprintf(
      buf, size,
      "counters: point_data_packet_sent=%zu point_sent=%zu message_packet_sent=%zu raw_data_read=%zu "
      "total_frame=%zu total_polygon_rotation=%zu total_polygon_facet=%zu power_up_time_in_second=%u "
      "process_up_time_in_second=%u lose_ptp_sync=%u bad_data[4]=%u/%u/%u/%u "
      "data_drop[8]=%u/%u/%u/%u/%u/%u/%u/%u signals[8]=%u/%u/%u/%u/%u/%u/%u/%u "
      "latency_10us_average[6]=%hu/%hu/%hu/%hu/%hu/%hu latency_10us_variation[6]=%hu/%hu/%hu/%hu/%hu/%hu "
      "latency_10us_max[6]=%hu/%hu/%hu/%hu/%hu/%hu big_latency_frame=%u bad_frame=%u big_gap_frame=%u "
      "small_gap_frame=%u cpu_percentage=%hu mem_percentage=%hu netstat_rx speed/drop/err=%hukBps/%hu/%hu "
      "netstat_tx speed/drop/err=%hukBps/%hu/%hu sys_cpu_percentage=%hu/%hu/%hu/%hu "
      "motor[5]=%hu/%hu/%hu/%hu/%hu galvo[5]=%hu/%hu/%hu/%hu/%hu in_faults=0x%zx;",
      static_cast<size_t>(c.point_data_packet_sent), static_cast<size_t>(c.point_sent),
      static_cast<size_t>(c.message_packet_sent), static_cast<size_t>(c.raw_data_read),
      static_cast<size_t>(c.total_frame), static_cast<size_t>(c.total_polygon_rotation),
      static_cast<size_t>(c.total_polygon_facet), c.power_up_time_in_second, c.process_up_time_in_second,
      c.lose_ptp_sync, c.bad_data[0], c.bad_data[1], c.bad_data[2], c.bad_data[3], c.data_drop[0], c.data_drop[1],
      c.data_drop[2], c.data_drop[3], c.data_drop[4], c.data_drop[5], c.data_drop[6], c.data_drop[7], c.signals[0],
      c.signals[1], c.signals[2], c.signals[3], c.signals[4], c.signals[5], c.signals[6], c.signals[7],
      c.latency_10us_average[0], c.latency_10us_average[1], c.latency_10us_average[2], c.latency_10us_average[3],
      c.latency_10us_average[4], c.latency_10us_average[5], c.latency_10us_variation[0],
      c.latency_10us_variation[1], c.latency_10us_variation[2], c.latency_10us_variation[3],
      c.latency_10us_variation[4], c.latency_10us_variation[5], c.latency_10us_max[0], c.latency_10us_max[1],
      c.latency_10us_max[2], c.latency_10us_max[3], c.latency_10us_max[4], c.latency_10us_max[5],
      c.big_latency_frame, c.bad_frame, c.big_gap_frame, c.small_gap_frame, c.cpu_percentage, c.mem_percentage,
      c.netstat_speed[0], c.netstat_drop[0], c.netstat_err[0], c.netstat_speed[1], c.netstat_drop[1],
      c.netstat_err[1], c.sys_cpu_percentage[0], c.sys_cpu_percentage[1], c.sys_cpu_percentage[2],
      c.sys_cpu_percentage[3], c.motor[0], c.motor[1], c.motor[2], c.motor[3], c.motor[4], c.galvo[0], c.galvo[1],
      c.galvo[2], c.galvo[3], c.galvo[4], static_cast<size_t>(in_faults));
}

// Second half of the printed line, with the same return convention as print_counters; it supplies
// the closing newline. The t_ values are printed signed, the others unsigned, and the first
// galvo_client value in hexadecimal.
int print_sensor_readings(const ZelvStatusPacket* pkt, char* buf, size_t size) {
  const ZelvStatusSensorReadings& s = pkt->sensor_readings;
  return snprintf(
      buf, size,
      "sensor_readings: t_fpga=%hd t_laser=%hd t_adc=%hd t_board=%hd t_det=%hd/%hd/%hd/%hd t_other=%hd/%hd/%hd "
      "heater_ma=%hu m_rpm=%u g_fpm=%u m_total=%zu g_total=%zu moisture=%hu/%hu window_blockage=%hu/%hu "
      "motor=%hu/%hu/%hu/%hu/%hu/%hu galvo=%hu/%hu/%hu/%hu/%hu/%hu laser=%hu/%hu/%hu/%hu/%hu/%hu "
      "galvo_client=0x%hx/%hu \n",
      s.t_fpga, s.t_laser, s.t_adc, s.t_board, s.t_det[0], s.t_det[1], s.t_det[2], s.t_det[3], s.t_other[0],
      s.t_other[1], s.t_other[2], s.heater_ma, s.m_rpm, s.g_fpm, static_cast<size_t>(s.m_total),
      static_cast<size_t>(s.g_total), s.moisture[0], s.moisture[1], s.window_blockage[0], s.window_blockage[1],
      s.motor[0], s.motor[1], s.motor[2], s.motor[3], s.motor[4], s.motor[5], s.galvo[0], s.galvo[1], s.galvo[2],
      s.galvo[3], s.galvo[4], s.galvo[5], s.laser[0], s.laser[1], s.laser[2], s.laser[3], s.laser[4], s.laser[5],
      s.galvo_client[0], s.galvo_client[1]);
}

}  // namespace

// Joins both texts in buf and returns the characters stored, without the terminator, so at most
// buf_size - 1. A cut text is no error: if the counters need 700 characters and buf_size is 512,
// the result is 511 and the sensor readings are left out. A negative result means no buffer or a
// failed snprintf.
int ZelvDataPacketUtils::print_status_packet(const ZelvStatusPacket* pkt, char* buf, size_t buf_size) {
  // No room even for the terminator is treated like no buffer.
  if (buf == nullptr || buf_size == 0) return -1;
  const int first = print_counters(pkt, buf, buf_size);
  if (first < 0) return first;
  const size_t used = static_cast<size_t>(first);
  // Equality counts as cut, since the terminator needs a byte too. Going on from here would put
  // buf + used outside the buffer and let buf_size - used wrap around or reach 0.
  if (used >= buf_size) {
    buf[buf_size - 1] = '\0';
    return static_cast<int>(buf_size - 1);
  }
  // Starts on the terminator of the first text and overwrites it, which makes the two one string.
  // At least one byte is left at this point.
  const int second = print_sensor_readings(pkt, buf + used, buf_size - used);
  if (second < 0) return second;
  const size_t total = used + static_cast<size_t>(second);
  // The total is the length wanted, not the length stored, so it has to be capped before it is
  // returned.
  if (total >= buf_size) {
    buf[buf_size - 1] = '\0';
    return static_cast<int>(buf_size - 1);
  }
  return static_cast<int>(total);
}

// Compares whole words with zero, so no id has to be located and a single set bit in one of the
// four is enough.
bool ZelvDataPacketUtils::has_any_fault(const ZelvStatusPacket* pkt) {
  return pkt->in_faults != 0 || pkt->in_faults_64 != 0 || pkt->in_faults_96 != 0 || pkt->in_faults_160 != 0;
}

// An id that locate_fault does not know reads as not set.
bool ZelvDataPacketUtils::has_fault(const ZelvStatusPacket* pkt, uint32_t fault_id) {
  const FaultBit where = locate_fault(fault_id);
  switch (where.word) {
    case FaultBit::kWord0:
      // The shift stays below the width of the word, because locate_fault has already taken off
      // the word's first id.
      return ((pkt->in_faults >> where.bit) & 1u) != 0;
    case FaultBit::kWord64:
      return ((pkt->in_faults_64 >> where.bit) & 1u) != 0;
    case FaultBit::kWord96:
      return ((pkt->in_faults_96 >> where.bit) & 1u) != 0;
    case FaultBit::kWord160:
      return ((pkt->in_faults_160 >> where.bit) & 1u) != 0;
    case FaultBit::kNone:
      break;
  }
  return false;
}

// Sets or clears one bit and keeps the others in its word; repeating a call changes nothing more.
// An unknown id leaves the packet as it was.
void ZelvDataPacketUtils::set_fault(ZelvStatusPacket* pkt, uint32_t fault_id, bool on) {
  const FaultBit where = locate_fault(fault_id);
  switch (where.word) {
    case FaultBit::kWord0: {
      // The 1 is widened before the shift: as a plain int it could not be shifted by 32 or more,
      // and ids 32 to 63 need that.
      const uint64_t mask = uint64_t{1} << where.bit;
      pkt->in_faults = on ? (pkt->in_faults | mask) : (pkt->in_faults & ~mask);
      break;
    }
    case FaultBit::kWord64: {
      // For id 70 the bit is 6 and the mask 0x40; bits here stop at 31, so 32 bits are enough.
      const uint32_t mask = uint32_t{1} << where.bit;
      pkt->in_faults_64 = on ? (pkt->in_faults_64 | mask) : (pkt->in_faults_64 & ~mask);
      break;
    }
    case FaultBit::kWord96: {
      // Needs 64 bits again: id 159 is bit 63 of this word.
      const uint64_t mask = uint64_t{1} << where.bit;
      pkt->in_faults_96 = on ? (pkt->in_faults_96 | mask) : (pkt->in_faults_96 & ~mask);
      break;
    }
    case FaultBit::kWord160: {
      const uint32_t mask = uint32_t{1} << where.bit;
      pkt->in_faults_160 = on ? (pkt->in_faults_160 | mask) : (pkt->in_faults_160 & ~mask);
      break;
    }
    case FaultBit::kNone:
      break;
  }
}

}  // namespace zelvar
