/*
 * Writes datagrams to a capture file on a thread of its own, so the caller of Record does not wait
 * for the disk. Record checks and copies a datagram into queue_, WriterLoop takes it out, and
 * WriteRecord puts made-up Ethernet, IPv4 and UDP headers in front of it. Start opens the file and
 * lets the queue accept packets before the thread runs; Stop reverses this and drains the queue
 * before closing the file. running_ and paused_ steer the loop.
 */
#include "korva/lidar/pcap_recorder.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <boost/chrono.hpp>

#include "byte_order.h"

namespace korva::lidar {

namespace {

// Ethernet 14 + IPv4 20 + UDP 8 bytes, the size that BuildFrameHeader fills completely.
constexpr std::size_t kFrameHeaderSize = 42;
constexpr std::uint64_t kMicrosPerDay = 86400000000ull;

void WriteGlobalHeader(std::ofstream& out) {
  std::uint8_t header[24] = {};
  StoreLe32(header, 0xa1b2c3d4);
  StoreLe16(header + 4, 2);  // version 2.4
  StoreLe16(header + 6, 4);
  StoreLe32(header + 8, 0);    // time zone
  StoreLe32(header + 12, 0);   // accuracy
  StoreLe32(header + 16, 65535);
  StoreLe32(header + 20, 1);   // Ethernet
  out.write(reinterpret_cast<const char*>(header), sizeof(header));
}

// Ethernet broadcast from 00:0a:35:00:1e:53, IPv4 192.168.1.201 -> 255.255.255.255 (fixed checksum), UDP from
// port 10000: the frame the recorder's readers expect.
void BuildFrameHeader(std::uint8_t* h, std::uint32_t len, std::uint16_t port) {
  static const std::uint8_t kEthernet[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00,
                                             0x0a, 0x35, 0x00, 0x1e, 0x53, 0x08, 0x00};
  std::memcpy(h, kEthernet, sizeof(kEthernet));
  std::uint8_t* ip = h + 14;
  ip[0] = 0x45;
  ip[1] = 0;
  // The IPv4 length covers its own 20 bytes, the 8 of UDP and the payload: 1000 bytes of data give
  // 1028 here and 1008 in the UDP length.
  StoreBe16(ip + 2, static_cast<std::uint16_t>(len + 28));
  StoreBe16(ip + 4, 0x7af1);
  StoreBe16(ip + 6, 0x4000);
  ip[8] = 64;
  ip[9] = 17;
  StoreBe16(ip + 10, 0xf880);  // fixed, not recomputed
  const std::uint8_t addresses[8] = {192, 168, 1, 201, 255, 255, 255, 255};
  std::memcpy(ip + 12, addresses, sizeof(addresses));
  std::uint8_t* udp = ip + 20;
  StoreBe16(udp, 10000);
  StoreBe16(udp + 2, port);
  StoreBe16(udp + 4, static_cast<std::uint16_t>(len + 8));
  // In UDP over IPv4 a checksum of 0 means that none was computed.
  StoreBe16(udp + 6, 0);
}

}  // namespace

PcapRecorder::PcapRecorder(std::string output_path, std::size_t queue_capacity)
    : output_path_(std::move(output_path)), queue_(queue_capacity) {
  queue_.Stop();  // nothing is queued before Start
}

PcapRecorder::~PcapRecorder() { Stop(); }

int PcapRecorder::Start() {
  // Joins an earlier writer and closes its file first; a thread object that is still running must
  // not be assigned over.
  Stop();
  out_.open(output_path_, std::ios::binary | std::ios::trunc);
  if (!out_) {
    std::fprintf(stderr, "Fail to open .pcap file: \"%s\"\n", output_path_.c_str());
    return -1;
  }
  WriteGlobalHeader(out_);
  queue_.Resume();
  // Set before the thread exists: WriterLoop ends at the first empty pop that finds running_
  // false.
  running_ = true;
  writer_ = boost::thread([this] { WriterLoop(); });
  return 0;
}

// Refuses a datagram that is too long, or null with a length, instead of cutting it. Such
// refusals, and calls while not running, go to refused_; those of the queue are counted there.
bool PcapRecorder::Record(const std::uint8_t* data, std::uint32_t len, std::uint16_t port) {
  if (!running_ || len > sizeof(SorrelPacket::data) || (data == nullptr && len > 0)) {
    ++refused_;
    return false;
  }
  SorrelPacket packet;
  packet.len = len;
  packet.port = port;
  if (len > 0) std::memcpy(packet.data, data, len);  // only the datagram's bytes: `data` may be shorter than 1500
  return queue_.push(packet);  // false (counted by the queue) once Stop has begun
}

// The order matters: running_ goes false first, so a paused writer stops sleeping and drains;
// stopping the queue ends the wait in pop; the join comes before the close, because the writer
// still uses out_. A second call finds nothing left to do.
void PcapRecorder::Stop() {
  running_ = false;
  queue_.Stop();
  if (writer_.joinable()) writer_.join();
  if (out_.is_open()) {
    out_.flush();
    out_.close();
  }
}

void PcapRecorder::WriterLoop() {
  SorrelPacket packet;
  for (;;) {
    if (paused_ && running_) {  // a stop drains the queue even while paused
      boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
      continue;
    }
    // The pop waits for the next datagram; once stopped it hands out what is left, then nothing.
    if (queue_.pop(packet)) {
      WriteRecord(packet);
      continue;
    }
    if (!running_) break;
  }
}

void PcapRecorder::WriteRecord(const SorrelPacket& packet) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Keeps the time since midnight UTC and drops the date: 01:01:01.5 is stored as 3661 seconds and
  // 500000 microseconds.
  const std::uint64_t of_day = static_cast<std::uint64_t>(now) % kMicrosPerDay;
  std::uint8_t header[16 + kFrameHeaderSize];
  StoreLe32(header, static_cast<std::uint32_t>(of_day / 1000000));
  StoreLe32(header + 4, static_cast<std::uint32_t>(of_day % 1000000));
  // Captured and original length are equal because datagrams are stored whole: 1000 bytes of data
  // give 1042 in both.
  StoreLe32(header + 8, packet.len + kFrameHeaderSize);
  StoreLe32(header + 12, packet.len + kFrameHeaderSize);
  BuildFrameHeader(header + 16, packet.len, packet.port);
  out_.write(reinterpret_cast<const char*>(header), sizeof(header));
  out_.write(reinterpret_cast<const char*>(packet.data), packet.len);
  // A failed stream stays failed, so after a write error the later records are not counted either.
  if (out_) ++written_;
}

}  // namespace korva::lidar
