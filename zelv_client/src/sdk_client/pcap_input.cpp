#include "pcap_input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client_services.h"
#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("pcap_input");

namespace zelvar {
namespace {

constexpr size_t kRecordHeaderSize = 16;
// A frame captured shorter than its Ethernet and IPv4 headers cannot be told to be the LiDAR's or not.
constexpr uint32_t kMinIpv4FrameSize = 14 + 20;
constexpr uint32_t kMaxSubsecond = 999999999;  // nanoseconds (the larger of the two precisions)
constexpr uint32_t kEthernetHeaderSize = 14;
constexpr uint32_t kMinEthernetFrame = 60;
// Bytes a capture may keep behind an Ethernet frame (its FCS, a capture device's trailer).
constexpr uint32_t kMaxFrameTrailer = 64;
// Records further apart than a day are not of one recording.
constexpr uint32_t kMaxRecordGapSeconds = 86400;

// pcapng blocks: type and total length first; the packet blocks' fixed parts before their frame (an enhanced or
// the obsolete packet block: interface, time, captured and original length; a simple one: original length).
constexpr uint32_t kBlockHeadSize = 8;
constexpr uint32_t kBlockTrailerSize = 4;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kObsoletePacketBlock = 2;
constexpr uint32_t kSimplePacketBlock = 3;
constexpr uint32_t kPacketBlockFixedSize = 28;
constexpr uint32_t kSimpleBlockFixedSize = 12;
// Options a recorder writes behind a packet (a comment, flags, a hash) stay far below this.
constexpr uint32_t kMaxPacketOptions = 4096;
// Blocks of no frame (an interface description, statistics) libpcap may read whole in the call that failed.
constexpr int kMaxBlocksPassed = 64;

// The longest record read whole past the file header's snap length (libpcap's own bound for Ethernet).
constexpr uint32_t kMaxWholeRecord = 262144;
// Ethertypes of a VLAN tag (802.1Q, 802.1ad and the older stacked-tag value), each tag 4 bytes.
constexpr uint32_t kVlanTagSize = 4;
constexpr int kMaxVlanTags = 2;

static_assert(PcapInput::kEthernetLinkType == DLT_EN10MB, "Ethernet link type");

bool is_vlan_ethertype(uint32_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

uint32_t swap32(uint32_t value) { return __builtin_bswap32(value); }

// The magic numbers of a pcap file (microsecond and nanosecond stamps), in either byte order.
bool is_pcap_magic(uint32_t magic) {
  for (const uint32_t pcap : {0xA1B2C3D4u, 0xA1B23C4Du}) {
    if (magic == pcap || magic == swap32(pcap)) return true;
  }
  return false;
}

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>((p[0] << 8) | p[1]); }

// Where an IPv4 frame ends by its own header: the Ethernet header and the datagram; 0 when the frame holds no IPv4
// header whose checksum is right (a damaged header says nothing about its record).
uint32_t ipv4_frame_end(const uint8_t* frame, uint32_t captured) {
  if (captured < kEthernetHeaderSize + 20 || be16(frame + 12) != 0x0800 || (frame[kEthernetHeaderSize] >> 4) != 4) {
    return 0;
  }
  const uint8_t* ip = frame + kEthernetHeaderSize;
  const uint32_t header_length = (ip[0] & 0x0Fu) * 4u;
  if (header_length < 20 || captured < kEthernetHeaderSize + header_length) return 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < header_length; i += 2) sum += be16(ip + i);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  if (sum != 0xFFFFu) return 0;
  return kEthernetHeaderSize + be16(ip + 2);
}

// Opens a capture for libpcap: only a regular file. A FIFO would block the read worker in its open (a stop could
// not end it) and a device never ends; libpcap itself would also take "-" for the standard input. Null when it
// cannot be opened, with libpcap's kind of text ("<path>: <reason>") in `error`; *not_regular tells a file that
// exists but is no capture file from one that cannot be opened now.
FILE* open_capture_file(const char* path, char (&error)[PcapInput::kErrorBufferSize], bool* not_regular) {
  *not_regular = false;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    snprintf(error, sizeof(error), "%s: %s", path, strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    snprintf(error, sizeof(error), "%s: not a regular file", path);
    *not_regular = true;
    ::close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    snprintf(error, sizeof(error), "%s: %s", path, strerror(errno));
    ::close(fd);
  }
  return file;
}

// libpcap's reader on an open capture file; the file is closed when it refuses it.
pcap_t* open_offline(FILE* file, char (&error)[PcapInput::kErrorBufferSize]) {
  if (file == nullptr) return nullptr;
  pcap_t* pcap = pcap_fopen_offline(file, error);
  if (pcap == nullptr) fclose(file);
  return pcap;
}

}  // namespace

PcapInput::PcapInput(ClientServices* client_services, const ZelvInputParam& open_param, PacingClock* pacing_clock)
    : FileInput(client_services, open_param, pacing_clock),
      reassembler_(open_param.data_port, open_param.message_port, open_param.status_port) {
  // The address becomes part of a filter program: only a well-formed dotted IPv4 address may.
  in_addr parsed{};
  if (inet_pton(AF_INET, param.lidar_ip, &parsed) == 1) {
    filter_ = std::string("src host ") + param.lidar_ip + " and udp";
  }
  record_.reserve(kMaxPacketSize);
}

PcapInput::~PcapInput() { close_capture(); }

int PcapInput::open_capture() {
  if (filter_.empty()) {
    ZLOG_ERROR("invalid lidar address '%s', cannot filter %s", param.lidar_ip, filename);
    client->ledger().set_error("capture %s: the LiDAR address '%s' is not a dotted IPv4 address", filename,
                               param.lidar_ip);
    return kInputRefused;
  }
  char error[kErrorBufferSize] = {};
  bool not_regular = false;
  pcap_ = open_offline(open_capture_file(filename, error, &not_regular), error);
  if (pcap_ == nullptr) {
    ZLOG_INFO("cannot open %s", filename);
    const char* pwd = getenv("PWD");
    // An absolute name means exactly what it says; so does a name that is there but no regular file.
    if (pwd == nullptr || filename[0] == '/' || not_regular) {
      ZLOG_ERROR("pcap_open_offline failed for file %s, error msg: %s", filename, error);
      client->ledger().set_error("capture %s cannot be opened: %s", filename, error);
      return not_regular ? kInputRefused : kInputCannotOpen;
    }
    const std::string path = std::string(pwd) + "/" + filename;
    pcap_ = open_offline(open_capture_file(path.c_str(), error, &not_regular), error);
    if (pcap_ == nullptr) {
      ZLOG_ERROR("pcap_open_offline failed for file %s, error msg: %s", path.c_str(), error);
      client->ledger().set_error("capture %s cannot be opened: %s", filename, error);
      return not_regular ? kInputRefused : kInputCannotOpen;
    }
    ZLOG_INFO("open pcap file %s", path.c_str());
  }
  const int link_type = pcap_datalink(pcap_);
  if (link_type != DLT_EN10MB) {
    const char* name = pcap_datalink_val_to_name(link_type);
    if (name == nullptr) name = pcap_datalink_val_to_description(link_type);
    ZLOG_ERROR("capture %s has link type %d (%s), not Ethernet", filename, link_type, name != nullptr ? name : "?");
    client->ledger().set_error("capture %s has link type %d (%s), not Ethernet: it cannot be read", filename, link_type,
                               name != nullptr ? name : "unknown");
    close_capture();
    return kInputRefused;
  }
  program_ = std::make_unique<bpf_program>();
  if (pcap_compile(pcap_, program_.get(), filter_.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
    ZLOG_ERROR("pcap compile filter %s failed: %s", filter_.c_str(), pcap_geterr(pcap_));
    client->ledger().set_error("capture %s: the filter %s cannot be compiled: %s", filename, filter_.c_str(),
                               pcap_geterr(pcap_));
    program_.reset();
    close_capture();
    return kInputCannotOpen;
  }
  // The filter is applied to every frame here rather than installed, so that the frames it refuses are counted.
  ZLOG_INFO("pcap set filter str: %s", filter_.c_str());
  struct stat st {};
  file_size_ = fstat(fileno(pcap_file(pcap_)), &st) == 0 ? st.st_size : 0;
  uint32_t magic = 0;
  pcap_records_ = pread(fileno(pcap_file(pcap_)), &magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic)) &&
                  is_pcap_magic(magic);
  return kInputOk;
}

void PcapInput::close_capture() {
  if (program_ != nullptr) pcap_freecode(program_.get());
  program_.reset();
  if (pcap_ != nullptr) pcap_close(pcap_);
  pcap_ = nullptr;
  // Whatever was left of a payload belongs to this round's stream only.
  Ipv4UdpReassembler::release(current_);
  current_ = nullptr;
  position_ = -1;
  pushback_.clear();
  pieces_.clear();
  piece_index_ = 0;
  piece_position_ = 0;
}

int PcapInput::read() {
  if (param.play_round >= 0 && rounds_done > static_cast<uint32_t>(param.play_round)) return kInputRoundsPlayed;
  const int opened = open_capture();
  if (opened != kInputOk) return opened;
  records_read_ = 0;
  record_offset_ = 0;
  broken_ = false;
  read_failed_ = false;
  skipping_ = false;
  datagram_count_ = 0;
  current_datagram_ = 0;
  carry_datagram_ = 0;
  const uint64_t lost_before = skipped_datagrams_;
  int ret = read_stream();
  // Datagrams still waiting for fragments are lost when the capture was read to its end (or to where it broke); a
  // stop leaves them unjudged.
  reassembler_.finish(ret == kStreamEnd);
  count_abandoned_fragments();
  close_capture();
  if (ret == kStreamEnd) ret = read_failed_ ? kInputFailed : kInputOk;
  if (skipped_datagrams_ > lost_before) {
    ZLOG_WARN("%s %s: %lu damaged datagrams skipped in this round", client->get_name(), filename,
              static_cast<unsigned long>(skipped_datagrams_ - lost_before));
  }
  discontinuity.store(true);
  ++rounds_done;
  ZLOG_INFO("%s rewind file %s %d/%d", client->get_name(), filename, static_cast<int>(rounds_done), param.play_round);
  return ret;
}

void PcapInput::break_capture(const char* format, ...) {
  char reason[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(reason, sizeof(reason), format, args);
  va_end(args);
  if (n < 0) reason[0] = '\0';
  broken_ = true;
  read_failed_ = true;
  ZLOG_ERROR("%s %s: record %llu at byte %lld cannot be read: %s", client->get_name(), filename,
             static_cast<unsigned long long>(records_read_ + 1), static_cast<long long>(record_offset_), reason);
  client->ledger().set_error(
      "capture %s: record %llu at byte %lld of %lld cannot be read (%s); the %llu records before it were read, the "
      "rest of the file is not",
      filename, static_cast<unsigned long long>(records_read_ + 1), static_cast<long long>(record_offset_),
      static_cast<long long>(file_size_), reason, static_cast<unsigned long long>(records_read_));
}

bool PcapInput::find_cut_block(CutBlock* cut) const {
  const int fd = fileno(pcap_file(pcap_));
  const bool swapped = pcap_is_swapped(pcap_) != 0;
  auto read32 = [&](off_t at, uint32_t* value) {
    if (pread(fd, value, sizeof(*value), at) != static_cast<ssize_t>(sizeof(*value))) return false;
    if (swapped) *value = swap32(*value);
    return true;
  };
  off_t at = record_offset_;
  for (int passed = 0; passed <= kMaxBlocksPassed; ++passed) {
    const off_t remaining = file_size_ - at;
    if (remaining <= 0) return false;
    *cut = CutBlock{};
    cut->offset = at;
    // The file ends inside the block's type and length.
    if (remaining < static_cast<off_t>(kBlockHeadSize)) return true;
    uint32_t type = 0;
    uint32_t total = 0;
    if (!read32(at, &type) || !read32(at + 4, &total)) return false;
    if (total < kBlockHeadSize + kBlockTrailerSize || total % 4 != 0) return false;  // no block a recorder writes
    const bool packet = type == kEnhancedPacketBlock || type == kObsoletePacketBlock || type == kSimplePacketBlock;
    if (at + static_cast<off_t>(total) <= file_size_) {
      if (packet) return false;  // a whole packet block: libpcap refused something else
      at += total;
      continue;
    }
    cut->known = true;
    cut->packet = packet;
    if (!packet) return true;  // a block of no frame
    const uint32_t fixed = type == kSimplePacketBlock ? kSimpleBlockFixedSize : kPacketBlockFixedSize;
    if (remaining < static_cast<off_t>(fixed)) return true;  // nothing of its frame is there
    if (type == kSimplePacketBlock) {
      if (!read32(at + 8, &cut->length)) return false;
      cut->captured = std::min(cut->length, total - fixed - kBlockTrailerSize);
    } else if (!read32(at + 20, &cut->captured) || !read32(at + 24, &cut->length)) {
      return false;
    }
    // As a recorder writes one: its frame, its padding and a few options (a broken length would rarely pass).
    const uint32_t padded = (cut->captured + 3) / 4 * 4;
    if (cut->length < kEthernetHeaderSize || cut->captured > cut->length ||
        uint64_t{fixed} + padded + kBlockTrailerSize > total ||
        uint64_t{total} > uint64_t{fixed} + padded + kBlockTrailerSize + kMaxPacketOptions) {
      return false;
    }
    cut->frame_offset = fixed;
    return true;
  }
  return false;
}

void PcapInput::take_cut_header() {
  // Nothing of its frame is there. When the frame before it was a fragment of a datagram still being collected, it
  // most likely was that datagram's next one, and the datagram counts when it is given up; otherwise the record was
  // a datagram of its own.
  if (reassembler_.awaits_fragment()) return;
  client->do_message_callback(kZelvMessageLevelCaptureCut, kZelvMessageCodeCaptureCut,
                              "capture %s ends inside the header of its last record %llu; its datagram is counted "
                              "as cut short",
                              filename, static_cast<unsigned long long>(records_read_ + 1));
  count_lost(InputOutcome::kCutShort, "the file ends inside its last record");
}

void PcapInput::take_cut_frame(const uint8_t* frame, uint32_t captured, uint32_t length) {
  struct pcap_pkthdr header {};
  header.caplen = captured;
  header.len = length;
  ++records_read_;
  // A frame captured short like any other: its datagram is cut short, unless what is there holds it whole. The
  // payload is copied out of the reassembly slot as it is read; the frame's bytes are not needed after.
  in_cut_last_record_ = true;
  take_frame(header, frame);
  in_cut_last_record_ = false;
}

void PcapInput::take_cut_last_block() {
  CutBlock cut;
  if (!find_cut_block(&cut)) return;     // is_cut_last_record found it
  if (cut.known && !cut.packet) return;  // the file ends inside a block of no frame: nothing of a datagram is lost
  if (cut.frame_offset == 0) {
    take_cut_header();
    return;
  }
  const off_t from = cut.offset + static_cast<off_t>(cut.frame_offset);
  const size_t available = std::min(static_cast<size_t>(file_size_ - from), size_t{cut.captured});
  std::vector<uint8_t> frame(available);
  if (pread(fileno(pcap_file(pcap_)), frame.data(), available, from) != static_cast<ssize_t>(available)) {
    count_lost(InputOutcome::kCutShort, "the file ends inside its last record");
    return;
  }
  take_cut_frame(frame.data(), static_cast<uint32_t>(available), cut.length);
}

bool PcapInput::is_cut_last_record() {
  const off_t remaining = file_size_ - record_offset_;
  if (remaining <= 0) return false;
  if (!pcap_records_) {
    CutBlock cut;
    return find_cut_block(&cut);
  }
  // The file ends inside the record header itself.
  if (remaining < static_cast<off_t>(kRecordHeaderSize)) return true;
  uint32_t fields[4] = {};
  if (pread(fileno(pcap_file(pcap_)), fields, sizeof(fields), record_offset_) != static_cast<ssize_t>(sizeof(fields))) {
    return false;
  }
  if (pcap_is_swapped(pcap_) != 0) {
    for (uint32_t& field : fields) field = swap32(field);
  }
  const uint32_t seconds = fields[0];
  const uint32_t subsecond = fields[1];
  const uint32_t captured = fields[2];
  const uint32_t length = fields[3];
  const uint32_t snapshot = static_cast<uint32_t>(pcap_snapshot(pcap_));
  // A record that claims more than the file holds and looks as a recorder writes one: its whole frame or the snap
  // length of it, stamped near the record before it. A record header read out of step (a broken one before it
  // made the file be read at the wrong place) would rarely pass.
  const uint64_t before = last_seconds_;
  const bool near = records_read_ == 0 ||
                    (uint64_t{seconds} + kMaxRecordGapSeconds >= before && seconds <= before + kMaxRecordGapSeconds);
  return subsecond <= kMaxSubsecond && near && length >= kEthernetHeaderSize &&
         (captured == length || (captured == snapshot && captured < length)) &&
         record_offset_ + static_cast<off_t>(kRecordHeaderSize) + static_cast<off_t>(captured) > file_size_;
}

void PcapInput::take_cut_last_record() {
  ZLOG_WARN("%s %s: the file ends inside record %llu: %s", client->get_name(), filename,
            static_cast<unsigned long long>(records_read_ + 1), pcap_geterr(pcap_));
  broken_ = true;  // nothing follows it
  if (!pcap_records_) {
    take_cut_last_block();
    return;
  }
  const off_t remaining = file_size_ - record_offset_;
  if (remaining < static_cast<off_t>(kRecordHeaderSize)) {
    take_cut_header();
    return;
  }
  uint32_t fields[4] = {};
  const size_t available = static_cast<size_t>(remaining) - kRecordHeaderSize;
  std::vector<uint8_t> frame(available);
  const int fd = fileno(pcap_file(pcap_));
  if (pread(fd, fields, sizeof(fields), record_offset_) != static_cast<ssize_t>(sizeof(fields)) ||
      pread(fd, frame.data(), available, record_offset_ + static_cast<off_t>(kRecordHeaderSize)) !=
          static_cast<ssize_t>(available)) {
    count_lost(InputOutcome::kCutShort, "the file ends inside its last record");
    return;
  }
  if (pcap_is_swapped(pcap_) != 0) {
    for (uint32_t& field : fields) field = swap32(field);
  }
  take_cut_frame(frame.data(), static_cast<uint32_t>(available), fields[3]);
}

void PcapInput::count_abandoned_fragments() {
  const uint64_t abandoned = reassembler_.abandoned();
  for (; abandoned_seen_ < abandoned; ++abandoned_seen_) {
    count_lost(InputOutcome::kIncompleteFragments, "its fragments never made it whole");
  }
  // A copy of a fragmented datagram delivered already is no loss, and ends no run of lost ones.
  const uint64_t duplicates = reassembler_.duplicates();
  if (duplicates > duplicates_seen_) client->ledger().add(InputOutcome::kDuplicate, duplicates - duplicates_seen_);
  duplicates_seen_ = duplicates;
}

bool PcapInput::next_payload() {
  if (pcap_ == nullptr || broken_) return false;
  FILE* file = pcap_file(pcap_);
  struct pcap_pkthdr* header = nullptr;
  const u_char* frame = nullptr;
  for (;;) {
    record_offset_ = ftello(file);
    // pcap_next_ex tells the end of the capture (and read errors) apart from an empty frame.
    const int ret = pcap_next_ex(pcap_, &header, &frame);
    if (ret == PCAP_ERROR_BREAK) return false;  // the end of the capture
    if (ret != 1) {
      if (ferror(file) != 0) {
        break_capture("reading the file failed: %s", pcap_geterr(pcap_));
        return false;
      }
      if (feof(file) != 0 && is_cut_last_record()) {
        // A recording stopped hard: the file ends inside its last record.
        take_cut_last_record();
        return current_ != nullptr;
      }
      break_capture("%s", ret == PCAP_ERROR ? pcap_geterr(pcap_) : "no record");
      return false;
    }
    // A record header libpcap takes may still be impossible (no Ethernet frame is shorter than its header): from
    // here on the file would be read out of step.
    if (header->caplen > header->len || header->len < kEthernetHeaderSize || header->ts.tv_usec < 0 ||
        header->ts.tv_usec >= 1000000) {
      break_capture("its header cannot be right: %u bytes captured of %u, %ld microseconds",
                    static_cast<unsigned>(header->caplen), static_cast<unsigned>(header->len),
                    static_cast<long>(header->ts.tv_usec));
      return false;
    }
    ++records_read_;
    last_seconds_ = static_cast<uint32_t>(header->ts.tv_sec);
    struct pcap_pkthdr whole = *header;
    if (read_whole_record(&whole, &frame)) {
      if (take_frame(whole, frame)) return true;
      continue;
    }
    if (take_frame(*header, frame)) return true;
  }
}

bool PcapInput::read_whole_record(struct pcap_pkthdr* header, const uint8_t** frame) {
  // libpcap reads a record longer than the snap length to its end but keeps only the snap length of it.
  if (!pcap_records_) return false;
  const off_t end = ftello(pcap_file(pcap_));
  if (end < 0) return false;
  const off_t stored = end - record_offset_ - static_cast<off_t>(kRecordHeaderSize);
  if (stored <= static_cast<off_t>(header->caplen) || stored > static_cast<off_t>(header->len) ||
      stored > static_cast<off_t>(kMaxWholeRecord)) {
    return false;
  }
  whole_record_.resize(static_cast<size_t>(stored));
  if (pread(fileno(pcap_file(pcap_)), whole_record_.data(), whole_record_.size(),
            record_offset_ + static_cast<off_t>(kRecordHeaderSize)) != static_cast<ssize_t>(stored)) {
    return false;
  }
  header->caplen = static_cast<bpf_u_int32>(stored);
  *frame = whole_record_.data();
  return true;
}

void PcapInput::say_capture_cut(const struct pcap_pkthdr& header) {
  if (in_cut_last_record_) {
    // Not the snap length: the recording stopped inside the record.
    client->do_message_callback(kZelvMessageLevelCaptureCut, kZelvMessageCodeCaptureCut,
                                "capture %s ends inside its last record: record %llu holds %u of its %u bytes; its "
                                "datagram is counted as cut short",
                                filename, static_cast<unsigned long long>(records_read_),
                                static_cast<unsigned>(header.caplen), static_cast<unsigned>(header.len));
    return;
  }
  if (cut_said_) return;
  cut_said_ = true;
  const int snapshot = pcap_snapshot(pcap_);
  client->do_message_callback(kZelvMessageLevelCaptureCut, kZelvMessageCodeCaptureCut,
                              "capture %s stores the LiDAR's datagrams cut short: record %llu holds %u of its %u "
                              "bytes (the file's snap length is %d); such datagrams are counted as cut short",
                              filename, static_cast<unsigned long long>(records_read_),
                              static_cast<unsigned>(header.caplen), static_cast<unsigned>(header.len), snapshot);
}

bool PcapInput::holds_record_header(const struct pcap_pkthdr& header, const uint8_t* frame, uint32_t from,
                                    uint32_t to) const {
  const bool swapped = pcap_is_swapped(pcap_) != 0;
  const uint64_t seconds = static_cast<uint64_t>(header.ts.tv_sec);
  for (uint32_t at = from; at <= to && at + kRecordHeaderSize <= header.caplen; ++at) {
    uint32_t fields[4];
    std::memcpy(fields, frame + at, sizeof(fields));
    if (swapped) {
      for (uint32_t& field : fields) field = swap32(field);
    }
    if (uint64_t{fields[0]} + kMaxRecordGapSeconds >= seconds && fields[0] <= seconds + kMaxRecordGapSeconds &&
        fields[1] <= kMaxSubsecond && fields[2] <= fields[3] && fields[3] >= kEthernetHeaderSize &&
        fields[2] <= static_cast<uint32_t>(pcap_snapshot(pcap_))) {
      return true;
    }
  }
  return false;
}

bool PcapInput::take_frame(const struct pcap_pkthdr& header, const uint8_t* frame) {
  // The tags sit between the MAC addresses and the ethertype; without them the frame is read as any other.
  uint32_t tags = 0;
  while (tags < kMaxVlanTags && header.caplen >= 12 + (tags + 1) * kVlanTagSize + 2 &&
         is_vlan_ethertype(be16(frame + 12 + tags * kVlanTagSize))) {
    ++tags;
  }
  if (tags == 0) return take_untagged_frame(header, frame);
  const uint32_t tag_bytes = tags * kVlanTagSize;
  untagged_.resize(header.caplen - tag_bytes);
  std::memcpy(untagged_.data(), frame, 12);
  std::memcpy(untagged_.data() + 12, frame + 12 + tag_bytes, header.caplen - 12 - tag_bytes);
  struct pcap_pkthdr untagged = header;
  untagged.caplen -= tag_bytes;
  untagged.len -= tag_bytes;
  return take_untagged_frame(untagged, untagged_.data());
}

bool PcapInput::take_untagged_frame(const struct pcap_pkthdr& header, const uint8_t* frame) {
  // A record that claims far more than the frame its IPv4 header makes, with a record header behind that frame,
  // swallowed the records behind it. Without one, the IPv4 length is what is wrong (the datagram pays for it).
  const uint32_t ip_end = ipv4_frame_end(frame, header.caplen);
  const uint32_t frame_length = ip_end < kMinEthernetFrame ? kMinEthernetFrame : ip_end;
  if (ip_end != 0 && header.len > frame_length + kMaxFrameTrailer &&
      holds_record_header(header, frame, ip_end, frame_length + kMaxFrameTrailer)) {
    break_capture("it claims %u bytes for a frame of %u, and the next record's header lies inside it",
                  static_cast<unsigned>(header.len), static_cast<unsigned>(frame_length));
    return false;
  }
  if (pcap_offline_filter(program_.get(), &header, frame) == 0) {
    if (header.caplen < kMinIpv4FrameSize && header.caplen < header.len) {
      // Too short to be told the LiDAR's or not, so it counts as lost; a fragment that still names its datagram
      // takes the rest of it along.
      ReassemblySlot* slot = nullptr;
      if (reassembler_.add_frame(frame, header.caplen, &slot) != FrameVerdict::kDiscarded) {
        say_capture_cut(header);
        count_lost(InputOutcome::kCutShort, "a frame captured below its IPv4 header");
      }
    } else {
      client->ledger().add(InputOutcome::kNotForUs);  // another sender or protocol
    }
    return false;
  }
  ReassemblySlot* slot = nullptr;
  const FrameVerdict verdict = reassembler_.add_frame(frame, header.caplen, &slot);
  count_abandoned_fragments();
  switch (verdict) {
    case FrameVerdict::kPayload:
      break;
    case FrameVerdict::kTruncated: {
      say_capture_cut(header);
      char why[96];
      snprintf(why, sizeof(why), "a frame captured %u of its %u bytes", static_cast<unsigned>(header.caplen),
               static_cast<unsigned>(header.len));
      count_lost(InputOutcome::kCutShort, why);
      return false;
    }
    case FrameVerdict::kMalformed:
      // The LiDAR's by the filter, yet no IPv4 datagram: its headers are damaged, or were not captured.
      if (header.caplen < header.len) say_capture_cut(header);
      count_lost(header.caplen < header.len ? InputOutcome::kCutShort : InputOutcome::kBadHeader,
                 "a frame that holds no whole IPv4 datagram");
      return false;
    case FrameVerdict::kPortMismatch:
      client->ledger().add(InputOutcome::kNotForUs);
      return false;
    case FrameVerdict::kPending:
    case FrameVerdict::kDiscarded:
    case FrameVerdict::kRepeated:
      return false;  // fragments: a datagram given up is counted through the reassembler, a repeat is no loss
  }
  if (slot->length == 0) {
    Ipv4UdpReassembler::release(slot);
    count_lost(InputOutcome::kBadHeader, "an empty datagram");
    return false;
  }
  current_ = slot;
  position_ = 0;
  current_datagram_ = ++datagram_count_;
  return true;
}

int PcapInput::read_bytes(void* buffer, size_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t delivered = 0;
  while (delivered < length) {
    const uint8_t* from = nullptr;
    size_t left = 0;
    uint64_t number = 0;
    const bool from_pushback = piece_index_ < pieces_.size();
    if (from_pushback) {
      const Piece& piece = pieces_[piece_index_];
      from = pushback_.data() + piece.begin + piece_position_;
      left = piece.end - piece.begin - piece_position_;
      number = piece.datagram;
    } else {
      if (current_ == nullptr && !next_payload()) break;
      from = current_->payload + position_;
      left = current_->length - static_cast<size_t>(position_);
      number = current_datagram_;
    }
    if (touched_.empty() || touched_.back().datagram != number) {
      if (touched_.empty()) start_delivered_ = number == carry_datagram_;
      touched_.push_back(Touched{number, record_.size(), false});
    }
    const size_t wanted = length - delivered;
    const size_t step = left < wanted ? left : wanted;
    std::memcpy(out + delivered, from, step);
    record_.insert(record_.end(), from, from + step);
    delivered += step;
    if (from_pushback) {
      piece_position_ += step;
      const Piece& piece = pieces_[piece_index_];
      if (piece.begin + piece_position_ >= piece.end) {
        if (piece.last) touched_.back().finished = true;
        ++piece_index_;
        piece_position_ = 0;
        if (piece_index_ >= pieces_.size()) {
          pieces_.clear();
          pushback_.clear();
          piece_index_ = 0;
        }
      }
    } else {
      position_ += static_cast<int32_t>(step);
      if (static_cast<uint32_t>(position_) >= current_->length) {
        touched_.back().finished = true;
        Ipv4UdpReassembler::release(current_);
        current_ = nullptr;
        position_ = -1;
      }
    }
  }
  return static_cast<int>(delivered);
}

void PcapInput::begin_packet() {
  record_.clear();
  touched_.clear();
  start_delivered_ = false;
}

void PcapInput::count_delivered() {
  client->ledger().add(InputOutcome::kHandedOn);
  skipping_ = false;  // a datagram delivered ends a run of lost ones
}

void PcapInput::count_lost(InputOutcome outcome, const char* why) {
  client->ledger().add(outcome);
  ++skipped_datagrams_;
  if (skipping_) return;
  skipping_ = true;
  // The next ones of this run are only counted.
  ZLOG_WARN("%s %s: datagram skipped (%s), %s (%lu skipped so far)", client->get_name(), filename, to_string(outcome),
            why, static_cast<unsigned long>(skipped_datagrams_));
}

void PcapInput::packet_handed_on() {
  // Every datagram whose last byte the packet took is delivered; the one it ended inside goes on. Only a packet
  // that began in that datagram is its own: behind one that ran into it from an earlier datagram, what follows is
  // the rest of the datagram's own bytes, and they must make a packet for it to count as delivered.
  for (const Touched& touched : touched_) {
    if (touched.finished) count_delivered();
  }
  carry_datagram_ = touched_.size() == 1 && !touched_.back().finished ? touched_.back().datagram : 0;
}

bool PcapInput::packet_lost(InputOutcome outcome, int result, bool had_magic) {
  carry_datagram_ = 0;
  if (touched_.empty()) return true;
  const Touched start = touched_.front();
  char why[64];
  snprintf(why, sizeof(why), "a packet that cannot be read (ret=%d)", result);
  if (start_delivered_) {
    // Behind a packet of the same datagram that was delivered: a packet of its own is lost, bytes that are no
    // packet are only dropped. The datagram counts as delivered.
    if (had_magic) {
      count_lost(outcome, why);
    } else {
      ZLOG_WARN("%s %s: bytes behind a packet that are no packet, dropped with the rest of their datagram",
                client->get_name(), filename);
    }
    count_delivered();
  } else {
    count_lost(outcome, why);
  }
  // The datagrams after the first that the packet ran into are read again from their start; when it did not run
  // into another, the rest of its own is dropped.
  if (touched_.size() > 1) {
    push_back_touched();
  } else if (!start.finished) {
    drop_rest_of(start.datagram);
  }
  return true;
}

void PcapInput::push_back_touched() {
  const size_t base = touched_[1].record_offset;
  std::vector<uint8_t> bytes(record_.begin() + static_cast<std::ptrdiff_t>(base), record_.end());
  std::vector<Piece> pieces;
  for (size_t i = 1; i < touched_.size(); ++i) {
    const size_t begin = touched_[i].record_offset - base;
    const size_t end = (i + 1 < touched_.size() ? touched_[i + 1].record_offset : record_.size()) - base;
    if (end > begin) pieces.push_back(Piece{touched_[i].datagram, begin, end, touched_[i].finished});
  }
  // What was still waiting in the old pushback follows.
  for (size_t i = piece_index_; i < pieces_.size(); ++i) {
    const Piece& old = pieces_[i];
    const size_t skip = i == piece_index_ ? piece_position_ : 0;
    const size_t begin = bytes.size();
    bytes.insert(bytes.end(), pushback_.begin() + static_cast<std::ptrdiff_t>(old.begin + skip),
                 pushback_.begin() + static_cast<std::ptrdiff_t>(old.end));
    if (bytes.size() > begin) pieces.push_back(Piece{old.datagram, begin, bytes.size(), old.last});
  }
  pushback_.swap(bytes);
  pieces_.swap(pieces);
  piece_index_ = 0;
  piece_position_ = 0;
}

void PcapInput::drop_rest_of(uint64_t number) {
  while (piece_index_ < pieces_.size() && pieces_[piece_index_].datagram == number) {
    ++piece_index_;
    piece_position_ = 0;
  }
  if (piece_index_ >= pieces_.size()) {
    pieces_.clear();
    pushback_.clear();
    piece_index_ = 0;
    if (current_ != nullptr && current_datagram_ == number) {
      Ipv4UdpReassembler::release(current_);
      current_ = nullptr;
      position_ = -1;
    }
  }
}

}  // namespace zelvar
