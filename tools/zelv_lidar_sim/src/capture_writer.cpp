/*
 * Turns packets into Ethernet/IPv4/UDP frames and stores them in a pcap file, or writes the
 * packets end to end into a plain file. A datagram is built once with its UDP header and then cut
 * into IPv4 fragments if it exceeds the MTU. The writer keeps a pcap handle and a dumper between
 * open and close, and its frame counter also sets the time stamps. The whole-file function picks a
 * port for each packet, can shorten or alter one chosen frame, and patches a record header only
 * after the writer has closed the file.
 */
#include "zelv_lidar_sim/capture_writer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pcap/pcap.h>
#include <string.h>

#include <fstream>

#include "zelvar/zelv_packets.h"

namespace zelv_sim {
namespace {

constexpr size_t kMaxUdpPayload = 65535 - kIpv4HeaderSize - kUdpHeaderSize;  // 65507
constexpr int kSnapLength = 65535;
constexpr uint16_t kFlagDontFragment = 0x4000;
// Both flags share a 16-bit header field with the fragment offset, which takes the low 13 bits and
// counts units of 8 bytes.
constexpr uint16_t kFlagMoreFragments = 0x2000;

void put_be16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// The checksum field must still be zero when this runs. Carries are folded back into the low 16
// bits, so a sum of 0x1A2B3 becomes 0xA2B4 before it is inverted.
uint16_t ip_header_checksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kIpv4HeaderSize; i += 2) sum += static_cast<uint32_t>((header[i] << 8) | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One frame: Ethernet header, IPv4 header, then `data` (the IP payload piece).
Frame make_frame(const in_addr& src, const in_addr& dst, uint16_t id, uint16_t flags_offset, const uint8_t* data,
                 size_t length) {
  // Zero filling matters: header fields not set below, and the checksum field until it is
  // computed, have to read as 0.
  Frame frame(kEthernetHeaderSize + kIpv4HeaderSize + length, 0);
  uint8_t* eth = frame.data();
  const uint8_t dst_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  const uint8_t src_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  memcpy(eth, dst_mac, 6);
  memcpy(eth + 6, src_mac, 6);
  put_be16(eth + 12, 0x0800);
  uint8_t* ip = eth + kEthernetHeaderSize;
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  ip[0] = 0x45;
  put_be16(ip + 2, static_cast<uint32_t>(kIpv4HeaderSize + length));
  put_be16(ip + 4, id);
  put_be16(ip + 6, flags_offset);
  ip[8] = 64;
  ip[9] = 17;  // UDP
  // inet_pton already stored the addresses in network byte order, so they are copied as they are.
  memcpy(ip + 12, &src.s_addr, 4);
  memcpy(ip + 16, &dst.s_addr, 4);
  // Comes after every other header field, since the sum covers them all.
  put_be16(ip + 10, ip_header_checksum(ip));
  if (length != 0) memcpy(ip + kIpv4HeaderSize, data, length);
  return frame;
}

}  // namespace

// Clears `frames` first, so a refused datagram leaves it empty. An MTU of 0 means one unfragmented
// frame of whatever size is needed.
bool build_udp_frames(const UdpDatagramSpec& spec, const uint8_t* payload, size_t length, std::vector<Frame>* frames,
                      std::string* error) {
  frames->clear();
  in_addr src{};
  in_addr dst{};
  if (inet_pton(AF_INET, spec.src_ip.c_str(), &src) != 1 || inet_pton(AF_INET, spec.dst_ip.c_str(), &dst) != 1) {
    *error = "addresses must be dotted IPv4: " + spec.src_ip + ", " + spec.dst_ip;
    return false;
  }
  if (length > kMaxUdpPayload) {
    *error = "UDP payload of " + std::to_string(length) + " bytes does not fit IPv4";
    return false;
  }
  // A fragment needs the 20-byte header and at least 8 bytes of data. With less, the piece size
  // below would be 0 and the loop would not advance.
  if (spec.mtu != 0 && spec.mtu < kIpv4HeaderSize + 8) {
    *error = "mtu below 28";
    return false;
  }
  // The checksum field of the UDP header stays 0, which in IPv4 means that no checksum was
  // computed.
  std::vector<uint8_t> datagram(kUdpHeaderSize + length);
  put_be16(datagram.data(), spec.src_port);
  put_be16(datagram.data() + 2, spec.dst_port);
  put_be16(datagram.data() + 4, static_cast<uint32_t>(kUdpHeaderSize + length));
  if (length != 0) memcpy(datagram.data() + kUdpHeaderSize, payload, length);

  if (spec.mtu == 0 || kIpv4HeaderSize + datagram.size() <= spec.mtu) {
    frames->push_back(make_frame(src, dst, spec.ip_id, spec.mtu == 0 ? kFlagDontFragment : 0, datagram.data(),
                                 datagram.size()));
    return true;
  }
  // Pieces are rounded down to a multiple of 8 because offsets are stored in 8-byte units: an MTU
  // of 1000 leaves 980 bytes, of which 976 are used.
  const size_t piece = (spec.mtu - kIpv4HeaderSize) / 8 * 8;
  for (size_t offset = 0; offset < datagram.size(); offset += piece) {
    const size_t this_piece = datagram.size() - offset < piece ? datagram.size() - offset : piece;
    const bool more = offset + this_piece < datagram.size();
    // A 3000-byte payload at MTU 1500 makes a 3008-byte datagram, cut into 1480, 1480 and 48
    // bytes. The fields are 0x2000, 0x20B9 (offset 185) and 0x0172 (offset 370, last piece). Only
    // the first piece carries the UDP header.
    const uint16_t flags_offset = static_cast<uint16_t>((more ? kFlagMoreFragments : 0) | (offset / 8));
    frames->push_back(make_frame(src, dst, spec.ip_id, flags_offset, datagram.data() + offset, this_piece));
  }
  return true;
}

// A flush error is lost here; a caller that needs to know must call close itself.
PcapCaptureWriter::~PcapCaptureWriter() {
  std::string ignored;
  close(&ignored);
}

// Closes a capture that is still open, so one writer can produce several files in turn.
bool PcapCaptureWriter::open(const std::string& path, std::string* error) {
  std::string ignored;
  close(&ignored);
  pcap_ = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapLength, PCAP_TSTAMP_PRECISION_MICRO);
  if (pcap_ == nullptr) {
    *error = "pcap_open_dead failed";
    return false;
  }
  dumper_ = pcap_dump_open(pcap_, path.c_str());
  // The error text belongs to the pcap handle and must be read before pcap_close.
  if (dumper_ == nullptr) {
    *error = "cannot write " + path + ": " + pcap_geterr(pcap_);
    pcap_close(pcap_);
    pcap_ = nullptr;
    return false;
  }
  frames_written_ = 0;
  return true;
}

void PcapCaptureWriter::write_frame(const Frame& frame, size_t captured_length) {
  if (dumper_ == nullptr) return;
  struct pcap_pkthdr header {};
  // Stamps come from a fixed base plus 100 microseconds per frame, not from the clock, so equal
  // input gives equal stamps. Frame 10000 lies exactly one second after frame 0.
  const uint64_t stamp_us = 1700000000ull * 1000000ull + frames_written_ * 100ull;
  header.ts.tv_sec = static_cast<time_t>(stamp_us / 1000000ull);
  header.ts.tv_usec = static_cast<suseconds_t>(stamp_us % 1000000ull);
  // len keeps the full frame size even when caplen is smaller; that difference marks the frame as
  // cut in the capture.
  header.len = static_cast<bpf_u_int32>(frame.size());
  header.caplen = static_cast<bpf_u_int32>(captured_length < frame.size() ? captured_length : frame.size());
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
  ++frames_written_;
}

bool PcapCaptureWriter::write_datagram(const UdpDatagramSpec& spec, const uint8_t* payload, size_t length,
                                       std::string* error) {
  std::vector<Frame> frames;
  // All frames are built before the first is written, so a refused datagram adds nothing to the
  // file.
  if (!build_udp_frames(spec, payload, length, &frames, error)) return false;
  for (const Frame& frame : frames) write_frame(frame);
  return true;
}

// Closing again is harmless: both pointers are null by then and the result is true. The flush is
// the step that reports write errors, as pcap_dump and pcap_dump_close return nothing.
bool PcapCaptureWriter::close(std::string* error) {
  bool ok = true;
  if (dumper_ != nullptr) {
    if (pcap_dump_flush(dumper_) != 0) {
      *error = "cannot flush the capture";
      ok = false;
    }
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (pcap_ != nullptr) pcap_close(pcap_);
  pcap_ = nullptr;
  return ok;
}

bool write_packets_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets,
                        const CapturePorts& ports, const std::string& src_ip, size_t mtu, std::string* error,
                        const CaptureCut& cut, const CaptureDamage& damage) {
  PcapCaptureWriter writer;
  if (!writer.open(path, error)) return false;
  constexpr size_t kFileHeaderSize = 24;
  constexpr size_t kRecordHeaderSize = 16;
  size_t damaged_record_offset = 0;  // of the record header of the frame damaged in its header
  // Follows the position in the file by calculation: 24 bytes of file header, then 16 bytes plus
  // the stored bytes for each record.
  size_t offset = kFileHeaderSize;
  UdpDatagramSpec spec;
  spec.src_ip = src_ip;
  spec.mtu = mtu;
  uint16_t id = 1;
  for (const std::vector<uint8_t>& packet : packets) {
    zelvar::ZelvDataPacket header{};
    // A packet shorter than the header leaves the remaining fields zero instead of being read past
    // its end.
    memcpy(&header, packet.data(), packet.size() < sizeof(header) ? packet.size() : sizeof(header));
    if (header.common.magic == zelvar::kZelvStatusMagic) {
      spec.dst_port = ports.status;
    } else if (zelvar::zelv_is_message_type(header.type)) {
      spec.dst_port = ports.message;
    } else {
      spec.dst_port = ports.data;
    }
    spec.src_port = spec.dst_port;
    // Fragments of one packet share this number; after 65535 it wraps to 0.
    spec.ip_id = id++;
    std::vector<Frame> frames;
    if (!build_udp_frames(spec, packet.data(), packet.size(), &frames, error)) return false;
    for (Frame& frame : frames) {
      // Frames are numbered from 1 over the whole capture, counting each fragment, so 0 in `cut`
      // or `damage` matches no frame.
      const size_t number = writer.frames_written() + 1;
      const bool cut_here = cut.frame != 0 && number == cut.frame;
      if (damage.frame == number && damage.kind == CaptureDamage::Kind::kChecksum) {
        frame[frame.size() - 1] ^= 0x5A;  // the last byte of the packet (or of its last piece)
      }
      if (damage.frame == number && damage.kind == CaptureDamage::Kind::kRecordHeader) damaged_record_offset = offset;
      const size_t stored = cut_here && cut.captured < frame.size() ? cut.captured : frame.size();
      writer.write_frame(frame, stored);
      offset += kRecordHeaderSize + stored;
    }
  }
  // Can only be checked now, because the number of frames depends on fragmentation. The file
  // already written stays on disk.
  if (cut.frame > writer.frames_written() || damage.frame > writer.frames_written()) {
    *error = "the capture has only " + std::to_string(writer.frames_written()) + " frames, none to cut or damage at " +
             std::to_string(cut.frame > damage.frame ? cut.frame : damage.frame);
    return false;
  }
  if (!writer.close(error)) return false;
  // Zero means no record was chosen, since the first record starts at 24. The patch needs the
  // closed file, with all buffered bytes written.
  if (damaged_record_offset != 0) {
    // The captured length (the third field of the record header) above the snap length.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const uint32_t captured = kSnapLength + 4465;
    // Skips the two 4-byte time fields of the record header. The value written is 65535 + 4465 =
    // 70000, in host byte order like the rest of the file.
    file.seekp(static_cast<std::streamoff>(damaged_record_offset + 8));
    file.write(reinterpret_cast<const char*>(&captured), sizeof(captured));
    if (!file) {
      *error = "cannot damage the record header in " + path;
      return false;
    }
  }
  return true;
}

bool write_stream_file(const std::string& path, const std::vector<std::vector<uint8_t>>& packets,
                       std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  for (const std::vector<uint8_t>& packet : packets) {
    out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
  }
  // Closing flushes the buffer, so a full disk may show only here; the stream is therefore tested
  // afterwards.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zelv_sim
