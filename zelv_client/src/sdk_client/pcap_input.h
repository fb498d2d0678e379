// Replay of a LiDAR's traffic from a pcap capture file (libpcap). Only UDP datagrams from the LiDAR's address
// (the capture filter "src host <lidar_ip> and udp", applied to every frame) to the data, message or status port
// of the open parameters are kept; fragmented IPv4 datagrams are reassembled; the UDP payloads, one after another,
// are read as one byte stream by the stream loop of FileInput, so packets may straddle datagrams and several
// packets may share one. Paced like a stream file (by bytes or by the packets' own times; the capture's
// timestamps are not used). Only Ethernet captures are read: another link type is refused when the capture is
// opened, and the refusal is final.
//
// Frames with one or two VLAN tags (802.1Q, 802.1ad) are read through them. A record longer than the file header's
// snap length (which libpcap would cut to it) is read whole from the file.
//
// Every frame is counted in the client's ledger, once: a datagram delivered, or the reason it was not (captured
// short, no packet, a bad checksum, fragments that never made it whole), or a frame that is not the LiDAR's; a
// fragmented datagram that came again (every fragment of it) counts as a duplicate. A
// packet that cannot be read costs the datagram it began in, and reading goes on at the start of the next
// datagram, also when the packet ran into that one. A capture whose record structure is broken (a record header
// libpcap refuses, or one that cannot be right) cannot be read past it: the round fails, and the ledger's error
// says where. Only a file that ends inside its last record (a pcap record or a pcapng block) is played to its end,
// that record counted as cut short (and said so, as a capture cut short). A frame captured too short to name its IPv4
// identification (under 22 bytes, shorter than any snap length) counts as cut short by itself, and a fragmented
// datagram it belonged to once more when it is given up.
//
// Thread contract: as FileInput. The object is large (the reassembly slots, about 4 MiB, on the heap).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_input.h"
#include "ipv4_udp_reassembler.h"

typedef struct pcap pcap_t;
struct bpf_program;
struct pcap_pkthdr;

namespace zelvar {

class PcapInput : public FileInput {
 public:
  static constexpr size_t kErrorBufferSize = 256;
  // Link type of the captures this input reads (DLT_EN10MB).
  static constexpr int kEthernetLinkType = 1;

  PcapInput(ClientServices* client, const ZelvInputParam& param, PacingClock* clock = nullptr);
  ~PcapInput() override;

  // One capture round: kInputRoundsPlayed after the last round; kInputRefused for a capture of another link type
  // than Ethernet or a name that is no regular file (a FIFO, a device: never opened for libpcap); kInputCannotOpen when
  // the capture cannot be opened under either name, the LiDAR address is not a dotted IPv4 address or the filter cannot
  // be compiled; kInputFailed when the capture cannot be read to its end (a broken record, a read error, or a byte
  // stream out of step); else kInputOk.
  int read() override;
  // Bytes from the current UDP payload and the following ones: length, or fewer at the end of the capture.
  int read_bytes(void* buffer, size_t length) override;

  // "src host <lidar_ip> and udp"; empty when lidar_ip is not a dotted IPv4 address.
  const std::string& filter() const { return filter_; }
  const Ipv4UdpReassembler& reassembler() const { return reassembler_; }
  // Datagrams lost as damaged since construction (the ledger's cut short, bad header, bad checksum and incomplete
  // fragments counted by this input).
  uint64_t skipped_datagrams() const { return skipped_datagrams_; }

 protected:
  const char* stream_name() const override { return filename; }
  void begin_packet() override;
  void packet_handed_on() override;
  bool packet_lost(InputOutcome outcome, int result, bool had_magic) override;

 private:
  // Bytes of one datagram waiting to be read again, in pushback_.
  struct Piece {
    uint64_t datagram;  // the datagram's number in this round
    size_t begin;       // in pushback_
    size_t end;
    bool last;  // holds the datagram's last byte
  };
  // A datagram the packet being read has taken bytes from, in order.
  struct Touched {
    uint64_t datagram;
    size_t record_offset;  // where its bytes begin in record_
    bool finished;         // its last byte was taken
  };

  int open_capture();
  void close_capture();
  bool next_payload();
  // One frame as libpcap gives it: true when it completed a datagram (now current_); else it is counted. One or
  // two 802.1Q/802.1ad tags are read through.
  bool take_frame(const ::pcap_pkthdr& header, const uint8_t* frame);
  bool take_untagged_frame(const ::pcap_pkthdr& header, const uint8_t* frame);
  // The record just read by libpcap, whose bytes it cut to the file header's snap length, read whole from the
  // file into whole_record_; false when that cannot be done (the record stays as libpcap gave it).
  bool read_whole_record(::pcap_pkthdr* header, const uint8_t** frame);
  // Says once that the capture stored the LiDAR's datagrams cut short, naming the snap length.
  void say_capture_cut(const ::pcap_pkthdr& header);
  // A plausible record header (stamped near this record, lengths that can be right) begins in frame[from..to].
  bool holds_record_header(const ::pcap_pkthdr& header, const uint8_t* frame, uint32_t from, uint32_t to) const;
  // The file ends inside the record at record_offset_: what it holds of its frame is taken as a frame captured
  // short.
  void take_cut_last_record();
  // The pcapng packet block (or other block) the end of the file cut, from record_offset_ on.
  struct CutBlock {
    off_t offset = 0;           // where it begins
    bool known = false;         // its type was read (the file does not end inside its first 8 bytes)
    bool packet = false;        // an enhanced, simple or obsolete packet block
    uint32_t frame_offset = 0;  // where its frame begins in it; 0 when the file ends before
    uint32_t captured = 0;      // of its frame, as the block claims
    uint32_t length = 0;        // the frame's own length
  };
  // The blocks libpcap read whole in the call that failed (an interface description) are passed over; false when
  // the block at the end is no block a recorder cut (a broken one), or a whole packet block.
  bool find_cut_block(CutBlock* cut) const;
  void take_cut_last_block();
  // The file ends inside the last record's header (or a packet block's fixed part).
  void take_cut_header();
  // What the file holds of the last record's frame.
  void take_cut_frame(const uint8_t* frame, uint32_t captured, uint32_t length);
  // Ends reading: the capture cannot be read past the record at record_offset_ (the text says why).
  void break_capture(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The record that failed at the end of the file is the file's last one, cut by the end (a recording stopped
  // hard), rather than a broken one that claims what the file does not hold.
  bool is_cut_last_record();
  // Counts one datagram lost for `outcome`, warning when it opens a run of them.
  void count_lost(InputOutcome outcome, const char* why);
  void count_delivered();
  // Drops what is left unread of datagram `number` (in the pushback and the current payload).
  void drop_rest_of(uint64_t number);
  // Takes the unread bytes of the datagrams the failed packet ran into (after its first) back to be read again.
  void push_back_touched();
  // Counts the datagrams the reassembler gave up, and the copies of ones made whole, since the last call.
  void count_abandoned_fragments();

  pcap_t* pcap_ = nullptr;
  std::unique_ptr<bpf_program> program_;  // the compiled filter while a capture is open
  std::string filter_;
  ReassemblySlot* current_ = nullptr;
  int32_t position_ = -1;
  Ipv4UdpReassembler reassembler_;
  uint64_t abandoned_seen_ = 0;   // reassembler_.abandoned() already counted
  uint64_t duplicates_seen_ = 0;  // reassembler_.duplicates() already counted
  uint64_t skipped_datagrams_ = 0;
  bool skipping_ = false;  // a run of lost datagrams is under way: no datagram was delivered since its first

  // The capture's record structure, for the error text and the end-of-file test.
  uint64_t records_read_ = 0;
  off_t record_offset_ = 0;    // where the record being read begins
  uint32_t last_seconds_ = 0;  // the time stamp of the last record read
  off_t file_size_ = 0;
  // The file has pcap's own record headers (16 bytes before each frame), not pcapng's blocks: only then is a record
  // read again from the file past what libpcap gave of it.
  bool pcap_records_ = false;
  bool broken_ = false;       // nothing more can be read this round
  bool read_failed_ = false;  // ... because of a broken record or a read error: the round fails

  // The datagrams of this round are numbered from 1 as they are fetched; current_datagram_ is current_'s.
  uint64_t datagram_count_ = 0;
  uint64_t current_datagram_ = 0;
  // Bytes taken back to be read again, before current_.
  std::vector<uint8_t> pushback_;
  std::vector<Piece> pieces_;
  size_t piece_index_ = 0;
  size_t piece_position_ = 0;
  // The packet being read: every byte read_bytes gave since begin_packet, and the datagrams they came from.
  std::vector<uint8_t> record_;
  std::vector<Touched> touched_;
  // The datagram the last packet began and ended inside (a packet of it was delivered), else 0.
  uint64_t carry_datagram_ = 0;
  bool start_delivered_ = false;  // the packet being read begins behind a delivered packet of its datagram

  // A record libpcap cut to the file header's snap length, read whole from the file; a frame without its VLAN tags.
  std::vector<uint8_t> whole_record_;
  std::vector<uint8_t> untagged_;
  bool cut_said_ = false;  // the line about a capture that cuts the LiDAR's datagrams was written (said once)
  bool in_cut_last_record_ = false;  // the frame being taken is what the file holds of its cut last record
};

}  // namespace zelvar
