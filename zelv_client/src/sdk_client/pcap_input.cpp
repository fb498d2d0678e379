#include "pcap_input.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "client_services.h"
#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("pcap_input");

namespace zelvar {

PcapInput::PcapInput(ClientServices* client_services, const ZelvInputParam& open_param, PacingClock* pacing_clock)
    : FileInput(client_services, open_param, pacing_clock),
      reassembler_(open_param.data_port, open_param.message_port, open_param.status_port) {
  // The address becomes part of a filter program: only a well-formed dotted IPv4 address may.
  in_addr parsed{};
  if (inet_pton(AF_INET, param.lidar_ip, &parsed) == 1) filter_ = std::string("src host ") + param.lidar_ip + " and udp";
}

PcapInput::~PcapInput() { close_capture(); }

bool PcapInput::open_capture() {
  if (filter_.empty()) {
    ZLOG_ERROR("invalid lidar address '%s', cannot filter %s", param.lidar_ip, filename);
    return false;
  }
  char error[kErrorBufferSize] = {};
  pcap_ = pcap_open_offline(filename, error);
  if (pcap_ == nullptr) {
    ZLOG_INFO("cannot open %s", filename);
    const char* pwd = getenv("PWD");
    // An absolute name means exactly what it says.
    if (pwd == nullptr || filename[0] == '/') {
      ZLOG_ERROR("pcap_open_offline failed for file %s, error msg: %s", filename, error);
      return false;
    }
    const std::string path = std::string(pwd) + "/" + filename;
    pcap_ = pcap_open_offline(path.c_str(), error);
    if (pcap_ == nullptr) {
      ZLOG_ERROR("pcap_open_offline failed for file %s, error msg: %s", path.c_str(), error);
      return false;
    }
    ZLOG_INFO("open pcap file %s", path.c_str());
  }
  struct bpf_program program {};
  if (pcap_compile(pcap_, &program, filter_.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0) {
    ZLOG_ERROR("pcap compile filter %s failed: %s", filter_.c_str(), pcap_geterr(pcap_));
    close_capture();
    return false;
  }
  if (pcap_setfilter(pcap_, &program) != 0) {
    ZLOG_ERROR("pcap set filter %s failed: %s", filter_.c_str(), pcap_geterr(pcap_));
    pcap_freecode(&program);
    close_capture();
    return false;
  }
  ZLOG_INFO("pcap set filter str: %s", filter_.c_str());
  pcap_freecode(&program);
  return true;
}

void PcapInput::close_capture() {
  if (pcap_ != nullptr) pcap_close(pcap_);
  pcap_ = nullptr;
  // Whatever was left of a payload belongs to this round's stream only.
  Ipv4UdpReassembler::release(current_);
  current_ = nullptr;
  position_ = -1;
}

int PcapInput::read() {
  if (param.play_round >= 0 && rounds_done > static_cast<uint32_t>(param.play_round)) return kInputRoundsPlayed;
  if (!open_capture()) return kInputCannotOpen;
  skipped_in_round_ = 0;
  read_failed_ = false;
  read_error_ = false;
  skipping_ = false;
  int ret = read_stream();
  close_capture();
  if (ret == kStreamEnd) ret = kInputOk;
  if (read_error_) ret = kInputFailed;
  if (skipped_in_round_ > 0) {
    ZLOG_WARN("%s %s: %lu damaged datagrams skipped in this round", client->get_name(), filename,
              static_cast<unsigned long>(skipped_in_round_));
  }
  discontinuity.store(true);
  ++rounds_done;
  ZLOG_INFO("%s rewind file %s %d/%d", client->get_name(), filename, static_cast<int>(rounds_done),
            param.play_round);
  return ret;
}

bool PcapInput::next_payload() {
  if (pcap_ == nullptr || read_failed_) return false;
  struct pcap_pkthdr* header = nullptr;
  const u_char* frame = nullptr;
  for (;;) {
    // pcap_next_ex tells the end of the capture (and read errors) apart from an empty frame.
    const int ret = pcap_next_ex(pcap_, &header, &frame);
    if (ret != 1) {
      if (ret == PCAP_ERROR) {
        // Nothing after it can be read; the round ends with what came before it. A file cut inside a record (a
        // recording stopped hard) costs that record, a damaged datagram; a read error costs the rest of the file.
        ZLOG_ERROR("pcap read failed: %s", pcap_geterr(pcap_));
        read_failed_ = true;
        read_error_ = ferror(pcap_file(pcap_)) != 0;
        if (!read_error_) note_skipped("the capture cannot be read past it");
      }
      return false;
    }
    ReassemblySlot* slot = nullptr;
    const FrameVerdict verdict = reassembler_.add_frame(frame, header->caplen, &slot);
    if (verdict == FrameVerdict::kTruncated) {
      char why[96];
      snprintf(why, sizeof(why), "a frame captured %u of its %u bytes", static_cast<unsigned>(header->caplen),
               static_cast<unsigned>(header->len));
      note_skipped(why);
      continue;
    }
    if (verdict != FrameVerdict::kPayload) continue;
    if (slot->length == 0) {
      Ipv4UdpReassembler::release(slot);
      continue;
    }
    current_ = slot;
    position_ = 0;
    return true;
  }
}

int PcapInput::read_bytes(void* buffer, size_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t delivered = 0;
  while (delivered < length) {
    if (current_ == nullptr && !next_payload()) break;
    const size_t left = current_->length - static_cast<size_t>(position_);
    const size_t wanted = length - delivered;
    const size_t step = left < wanted ? left : wanted;
    std::memcpy(out + delivered, current_->payload + position_, step);
    delivered += step;
    position_ += static_cast<int32_t>(step);
    if (static_cast<uint32_t>(position_) >= current_->length) {
      Ipv4UdpReassembler::release(current_);
      current_ = nullptr;
      position_ = -1;
      skipping_ = false;  // a datagram read whole ends a run of skipped ones
    }
  }
  return static_cast<int>(delivered);
}

bool PcapInput::skip_rest_of_datagram(int result) {
  // The bytes read so far of the unreadable packet are gone; the next read starts at the next datagram.
  Ipv4UdpReassembler::release(current_);
  current_ = nullptr;
  position_ = -1;
  if (read_failed_) return true;  // the packet was cut by the failed read, already counted; the round ends next
  char why[64];
  snprintf(why, sizeof(why), "a packet that cannot be read (ret=%d)", result);
  note_skipped(why);
  return true;
}

void PcapInput::note_skipped(const char* why) {
  ++skipped_datagrams_;
  ++skipped_in_round_;
  client->count_skipped_datagram();
  if (skipping_) return;
  skipping_ = true;
  // The next ones of this run are only counted.
  ZLOG_WARN("%s %s: datagram skipped, %s (%lu skipped so far)", client->get_name(), filename, why,
            static_cast<unsigned long>(skipped_datagrams_));
}

}  // namespace zelvar
