// Files of emulated LiDAR traffic: recorded point-cloud stream files (the packets back to back) and pcap
// captures of the UDP datagrams as they would cross an Ethernet link (libpcap's dump functions, link type
// Ethernet), with optional IPv4 fragmentation. Used by the emulator's --write-stream / --write-pcap options and by
// tests that need captures with particular frames (fragments, short or truncated frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace zelv_sim {

using Frame = std::vector<uint8_t>;

constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;

struct UdpDatagramSpec {
  std::string src_ip = "127.0.0.1";
  uint16_t src_port = 8010;
  std::string dst_ip = "127.0.0.1";
  uint16_t dst_port = 8010;
  uint16_t ip_id = 1;
  // Largest IPv4 packet of one frame (header included); 0: never fragment (sent with DF set). A datagram above it
  // is cut into fragments whose data is a multiple of 8 bytes.
  size_t mtu = 0;
};

// The Ethernet frames of one UDP datagram carrying `payload` (several when fragmented, in order). The IPv4 header
// checksum is set; the UDP checksum is 0 (none). False when an address is not dotted IPv4 or the datagram does not
// fit IPv4 (payload above 65507 bytes, or an mtu below 28).
bool build_udp_frames(const UdpDatagramSpec& spec, const uint8_t* payload, size_t length, std::vector<Frame>* frames,
                      std::string* error);

// Writes a pcap capture (microsecond timestamps, link type Ethernet). Thread contract: one thread.
class PcapCaptureWriter {
 public:
  PcapCaptureWriter() = default;
  ~PcapCaptureWriter();
  PcapCaptureWriter(const PcapCaptureWriter&) = delete;
  PcapCaptureWriter& operator=(const PcapCaptureWriter&) = delete;

  bool open(const std::string& path, std::string* error);
  // Appends one frame stamped start + 100 us per frame written; only the first captured_length bytes are stored
  // (the frame's own length is recorded as its wire length).
  void write_frame(const Frame& frame, size_t captured_length = SIZE_MAX);
  // Every frame of one datagram.
  bool write_datagram(const UdpDatagramSpec& spec, const uint8_t* payload, size_t length, std::string* error);
  bool close(std::string* error);
  size_t frames_written() const { return frames_written_; }

 private:
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  size_t frames_written_ = 0;
};

// The UDP ports of each packet kind in a capture.
struct CapturePorts {
  uint16_t data = 8010;
  uint16_t message = 8010;
  uint16_t status = 8010;
};

// One frame of a capture stored cut short, as a capture with a small snap length stores it.
struct CaptureCut {
  size_t frame = 0;     // 1 for the capture's first frame; 0: none is cut
  size_t captured = 0;  // bytes of it stored (its wire length stays recorded)
};

// One frame of a capture damaged on purpose.
struct CaptureDamage {
  enum class Kind {
    kNone,
    kChecksum,      // a byte of the packet it carries changed: the packet's CRC-32C no longer matches
    kRecordHeader,  // its record header claims more bytes than the snap length: the file cannot be read past it
  };
  size_t frame = 0;  // 1 for the capture's first frame; 0: none
  Kind kind = Kind::kNone;
};

// Writes every packet as one datagram from src_ip to its kind's port (identifications counting from 1),
// fragmented above mtu (0: never), with the frame of `cut` stored cut short and the frame of `damage` damaged.
bool write_packets_pcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets,
                        const CapturePorts& ports, const std::string& src_ip, size_t mtu, std::string* error,
                        const CaptureCut& cut = {}, const CaptureDamage& damage = {});

// Writes the packets back to back: a recorded point-cloud stream file.
bool write_stream_file(const std::string& path, const std::vector<std::vector<uint8_t>>& packets,
                       std::string* error);

}  // namespace zelv_sim
