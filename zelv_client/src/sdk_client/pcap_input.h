// Replay of a LiDAR's traffic from a pcap capture file (libpcap). Only UDP datagrams from the LiDAR's address
// (a capture filter) to the data, message or status port of the open parameters are kept; fragmented IPv4
// datagrams are reassembled; the UDP payloads, one after another, are read as one byte stream by the stream loop
// of FileInput, so packets may straddle datagrams and several packets may share one. Paced like a stream file
// (by bytes or by the packets' own times; the capture's timestamps are not used).
//
// A damaged datagram costs only itself: a frame the capture cut short of its IPv4 length is skipped, and a packet
// that cannot be read drops the rest of its datagram; the stream goes on with the next datagram. Each skipped
// datagram is counted (here and in the client); the first of a run of them, up to the next datagram read whole,
// is warned about, and each round ends with the count when it skipped any. A file that ends inside a record ends
// the round there, that record counted as a skipped datagram; a read error fails the round.
//
// Thread contract: as FileInput. The object is large (the reassembly slots, about 4 MiB, on the heap).
#pragma once

#include <memory>
#include <string>

#include "file_input.h"
#include "ipv4_udp_reassembler.h"

typedef struct pcap pcap_t;

namespace zelvar {

class PcapInput : public FileInput {
 public:
  static constexpr size_t kErrorBufferSize = 256;

  PcapInput(ClientServices* client, const ZelvInputParam& param, PacingClock* clock = nullptr);
  ~PcapInput() override;

  // One capture round: kInputRoundsPlayed after the last round; kInputCannotOpen when the capture cannot be
  // opened under either name, the LiDAR address is not a dotted IPv4 address or the filter cannot be compiled or
  // set; kInputFailed on corrupt packet data or a read error; else kInputOk.
  int read() override;
  // Bytes from the current UDP payload and the following ones: length, or fewer at the end of the capture.
  int read_bytes(void* buffer, size_t length) override;

  // "src host <lidar_ip> and udp"; empty when lidar_ip is not a dotted IPv4 address.
  const std::string& filter() const { return filter_; }
  const Ipv4UdpReassembler& reassembler() const { return reassembler_; }
  // Datagrams skipped since construction.
  uint64_t skipped_datagrams() const { return skipped_datagrams_; }

 protected:
  const char* stream_name() const override { return filename; }
  bool skip_rest_of_datagram(int result) override;

 private:
  bool open_capture();
  void close_capture();
  bool next_payload();
  // Counts one skipped datagram; warns with `why` when it opens a run of them.
  void note_skipped(const char* why);

  pcap_t* pcap_ = nullptr;
  std::string filter_;
  ReassemblySlot* current_ = nullptr;
  int32_t position_ = -1;
  Ipv4UdpReassembler reassembler_;
  uint64_t skipped_datagrams_ = 0;
  uint64_t skipped_in_round_ = 0;
  bool read_failed_ = false;  // the capture cannot be read past a record
  bool read_error_ = false;   // ... because reading the file failed (else: it ends inside the record)
  bool skipping_ = false;  // a run of skipped datagrams is under way: no datagram was read whole since its first
};

}  // namespace zelvar
