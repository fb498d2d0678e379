// Records and function types that cross between an embedding program and the Zelvar client library: the open
// parameter record, the callback types, the library's own message codes and the default host-time callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zelvar/zelv_packets.h"

namespace zelvar {

// ZelvInputParam::source values.
constexpr uint32_t kZelvSourceFile = 1;  // recorded point-cloud stream file
constexpr uint32_t kZelvSourceTcp = 2;   // the LiDAR's TCP point-cloud stream
constexpr uint32_t kZelvSourceUdp = 3;   // UDP packets
constexpr uint32_t kZelvSourcePcap = 4;  // pcap capture file

// The open parameter record (304 bytes, fixed layout). A new record is all zero; copies are whole-record copies
// that always leave lidar_ip and file_name NUL-terminated.
struct ZelvInputParam {
  static constexpr size_t kLidarIpSize = 16;
  static constexpr size_t kFileNameSize = 256;

  uint32_t source = 0;                // kZelvSource*
  char lidar_ip[kLidarIpSize] = {};   // dotted IPv4 text, at most 15 characters
  union {
    char file_name[kFileNameSize] = {};  // sources 1 and 4, at most 255 characters
    uint16_t udp_port;                   // source 3; shares its bytes with file_name: set one or the other
  };
  int32_t play_rate = 0;          // replay speed of a file
  int32_t play_round = 0;         // repeats after the first pass; negative: without end
  uint8_t reserved_284[4] = {};   // carries nothing
  uint64_t skip = 0;              // stored, not read by the library
  uint16_t data_port = 0;         // capture: UDP port of data packets
  uint16_t message_port = 0;      // capture: UDP port of message packets
  uint16_t status_port = 0;       // capture: UDP port of status packets
  uint8_t reserved_302[2] = {};   // carries nothing

  ZelvInputParam() = default;
  ZelvInputParam(const ZelvInputParam& other) noexcept { copy_from(other); }
  ZelvInputParam& operator=(const ZelvInputParam& other) noexcept {
    if (this != &other) copy_from(other);
    return *this;
  }

  // Bounded setters: false (record unchanged) when the text does not fit with its terminator.
  bool set_lidar_ip(std::string_view ip) { return set_text(lidar_ip, kLidarIpSize, ip); }
  bool set_file_name(std::string_view name) { return set_text(file_name, kFileNameSize, name); }

 private:
  void copy_from(const ZelvInputParam& other) {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(ZelvInputParam));
    lidar_ip[kLidarIpSize - 1] = '\0';
    file_name[kFileNameSize - 1] = '\0';
  }
  static bool set_text(char* field, size_t field_size, std::string_view text) {
    if (text.size() >= field_size || text.find('\0') != std::string_view::npos) return false;
    std::memset(field, 0, field_size);
    std::memcpy(field, text.data(), text.size());
    return true;
  }
};

static_assert(sizeof(ZelvInputParam) == 304, "open parameter record is 304 bytes");
static_assert(offsetof(ZelvInputParam, source) == 0 && offsetof(ZelvInputParam, lidar_ip) == 4 &&
                  offsetof(ZelvInputParam, udp_port) == 20 && offsetof(ZelvInputParam, file_name) == 20 &&
                  offsetof(ZelvInputParam, play_rate) == 276 && offsetof(ZelvInputParam, play_round) == 280 &&
                  offsetof(ZelvInputParam, skip) == 288 && offsetof(ZelvInputParam, data_port) == 296 &&
                  offsetof(ZelvInputParam, message_port) == 298 && offsetof(ZelvInputParam, status_port) == 300,
              "open parameter record offsets");

// Message from the library (from_remote 0) or the LiDAR (1); level as the log levels, code, NUL-terminated text
// valid during the call.
using ZelvMessageCallback = void (*)(int32_t handle, void* context, uint32_t from_remote, int32_t level, int32_t code,
                                     const char* message);
// A data or message packet, valid during the call.
using ZelvDataPacketCallback = int32_t (*)(int32_t handle, void* context, const ZelvDataPacket* packet);
// A status packet, valid during the call.
using ZelvStatusPacketCallback = int32_t (*)(int32_t handle, void* context, const ZelvStatusPacket* packet);
// Host time in seconds. Stored for the application; the library never calls it.
using ZelvHostTimeCallback = double (*)();
// Recorder: every accepted packet (type 1). A non-zero result cancels the callback for its type.
using ZelvRecorderCallback = int32_t (*)(int32_t handle, void* context, int32_t type, const char* packet,
                                         int32_t size);

// Recorder callback types: 1 to 6 are valid.
enum ZelvRecorderCallbackType : int32_t {
  ZELV_RECORDER_CALLBACK_TYPE_NONE = 0,
  ZELV_RECORDER_CALLBACK_TYPE_PACKET = 1,  // every packet the read stage accepts
  ZELV_RECORDER_CALLBACK_TYPE_2 = 2,
  ZELV_RECORDER_CALLBACK_TYPE_3 = 3,
  ZELV_RECORDER_CALLBACK_TYPE_4 = 4,
  ZELV_RECORDER_CALLBACK_TYPE_5 = 5,
  ZELV_RECORDER_CALLBACK_TYPE_6 = 6,
  ZELV_RECORDER_CALLBACK_TYPE_MAX = 7,
};

// The library's own message codes a caller acts on (with their levels).
constexpr int32_t kZelvMessageCodeInputEnd = 7;    // level 6: the input reached its end (file or capture played)
constexpr int32_t kZelvMessageLevelInputEnd = 6;
constexpr int32_t kZelvMessageCodeInputError = 3;  // level 1: the input cannot be read
constexpr int32_t kZelvMessageLevelInputError = 1;
// level 4: the deliver stage's queue was full and packets were dropped; sent once per episode of drops (an episode
// ends once the stage has delivered kZelvDeliverDropEpisodeQuiet packets without a drop). The text holds the count.
constexpr int32_t kZelvMessageCodeDeliverDrops = 10003;
constexpr int32_t kZelvMessageLevelDeliverDrops = 4;
constexpr uint64_t kZelvDeliverDropEpisodeQuiet = 400;
// level 4: the kernel dropped datagrams on a live data socket (its receive buffer was full); sent at the first
// drop of a start. The text holds the count and the port; the total is in the input's ledger.
constexpr int32_t kZelvMessageCodeKernelDrops = 10004;
constexpr int32_t kZelvMessageLevelKernelDrops = 4;
// level 4: a capture stores the LiDAR's datagrams cut short (its snap length, or its records); sent at the first such
// record of a start, naming the snap length. The datagrams count as cut short in the input's ledger.
constexpr int32_t kZelvMessageCodeCaptureCut = 10005;
constexpr int32_t kZelvMessageLevelCaptureCut = 4;
// level 4: a paced replay waits more than a few seconds for its next packet (its packet times jump ahead); sent once
// a start, with the packet's time and the wait.
constexpr int32_t kZelvMessageCodeLongWait = 10006;
constexpr int32_t kZelvMessageLevelLongWait = 4;

// What became of what an input read, kept from the open on: each datagram (live UDP, capture) or packet (stream
// file, TCP stream) is counted once, as delivered or under the reason it was not. A capture datagram counts as
// delivered when a packet of it was; a packet that fails behind it in the same datagram counts on its own.
struct ZelvInputLedger {
  uint64_t delivered = 0;             // handed to the application's callbacks
  uint64_t cut_short = 0;             // stored or received shorter than its packet (a capture's snap length, a
                                      // file that ends inside it, a datagram below a packet header)
  uint64_t bad_header = 0;            // no packet this library reads: magic, size, type or version
  uint64_t bad_checksum = 0;          // a whole packet whose CRC-32C does not match
  uint64_t incomplete_fragments = 0;  // an IPv4 datagram whose fragments never made it whole
  uint64_t not_for_us = 0;            // another sender, port or protocol: not LiDAR data (no loss)
  uint64_t kernel_drops = 0;          // dropped by the kernel before the library read it (a full receive buffer)
  uint64_t queue_full = 0;            // dropped by the library's full deliver queue
  uint64_t late = 0;                  // data packets the reordering (misorder correction) dropped as late or
                                      // repeated, or still held when reading ended
  uint64_t duplicate = 0;             // a capture's copy of a fragmented datagram delivered already (no loss;
                                      // a copy of one in one piece is delivered, and the application tells it)

  // Everything that was the LiDAR's and was not delivered.
  uint64_t lost() const {
    return cut_short + bad_header + bad_checksum + incomplete_fragments + kernel_drops + queue_full + late;
  }
};

// The host-time callback every client starts with: wall-clock seconds since the epoch.
double default_get_host_time();

}  // namespace zelvar
