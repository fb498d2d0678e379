#include "file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_services.h"
#include "v1_packet_adapter.h"
#include "zelv_utils/log.h"
#include "zelv_utils/net_manager.h"
#include "zelv_utils/utils.h"
#include "zelvar/zelv_packet_utils.h"

ZELV_LOG_FILE_NAME("file_input");

namespace zelvar {
namespace {

constexpr size_t kCommonHeaderSize = sizeof(ZelvCommonHeader);
constexpr size_t kStatusRestCurrent = kZelvStatusPacketSize - kCommonHeaderSize;  // 648
constexpr size_t kStatusRestV1 = kZelvV1StatusPacketSize - kCommonHeaderSize;     // 572
constexpr int32_t kMaxMbpsPlayRate = 100;
constexpr double kRealTimePlayRate = 10000.0;

static_assert(kCommonHeaderSize == 26, "common header is 26 bytes");
static_assert(sizeof(ZelvDataPacket) == kZelvDataHeaderSize, "data header is 70 bytes");

bool is_point_type(uint32_t type) { return type == kZelvItemTypeSphere || (type >= 4 && type <= kZelvItemTypeMax); }

}  // namespace

PlayRate play_rate_from(int32_t play_rate) {
  if (play_rate <= 0) return PlayRate{0, 0.0};
  if (play_rate <= kMaxMbpsPlayRate) return PlayRate{play_rate, 0.0};
  return PlayRate{0, play_rate / kRealTimePlayRate};
}

FileInput::FileInput(ClientServices* client_services, const ZelvInputParam& open_param, PacingClock* pacing_clock)
    : BaseInput(client_services, open_param),
      filename(param.file_name),
      clock(pacing_clock != nullptr ? pacing_clock : &system_pacing_clock()) {
  // Only replays are paced; live streams (TCP) run as they come.
  if (source == kZelvSourceFile || source == kZelvSourcePcap) {
    const PlayRate rate = play_rate_from(param.play_rate);
    play_rate_mbps = rate.mbps;
    play_rate_x = rate.x;
  }
}

FileInput::~FileInput() {
  if (fd >= 0) close_fd(fd);
}

int FileInput::set_running() {
  rounds_done = 0;  // read stage start, on the read worker: no round is in progress
  long_wait_said = false;
  return BaseInput::set_running();
}

int FileInput::read() {
  if (param.play_round >= 0 && rounds_done > static_cast<uint32_t>(param.play_round)) return kInputRoundsPlayed;
  // Without blocking, so that a FIFO cannot hold the read worker in its open.
  fd = open_file(filename, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    const int error = errno;
    fd = -1;
    client->ledger().set_error("stream file %s cannot be opened: %s", filename, strerror(error));
    return kInputCannotOpen;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A FIFO or a device is no recording: it could block every read or never end.
    close_fd(fd);
    fd = -1;
    ZLOG_ERROR("stream file %s is not a regular file", filename);
    client->ledger().set_error("stream file %s cannot be opened: not a regular file", filename);
    return kInputRefused;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int ret = read_stream();
  close_fd(fd);
  fd = -1;
  if (ret == kStreamEnd) ret = kInputOk;
  discontinuity.store(true);
  ++rounds_done;
  ZLOG_INFO("%s rewind file %s %d/%d", client->get_name(), filename, static_cast<int>(rounds_done), param.play_round);
  return ret;
}

int FileInput::read_bytes(void* buffer, size_t length) {
  // Plain reads, so that the end of the file inside a packet is told apart from a failed read.
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, bytes + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int>(done);
}

int FileInput::read_one_packet(uint8_t* data, size_t* data_capacity, uint8_t* message, size_t* message_capacity,
                               uint8_t* status, size_t* status_capacity, uint8_t* version) {
  ZELV_CHECK(data != nullptr && message != nullptr && status != nullptr && data_capacity != nullptr &&
                 message_capacity != nullptr && status_capacity != nullptr && version != nullptr,
             "NULL pointer");
  ZELV_CHECK(*data_capacity >= sizeof(ZelvDataPacket), "%lu too small", static_cast<unsigned long>(*data_capacity));
  ZELV_CHECK(*message_capacity >= sizeof(ZelvDataPacket), "%lu too small",
             static_cast<unsigned long>(*message_capacity));
  ZELV_CHECK(*status_capacity >= sizeof(ZelvStatusPacket), "%lu too small",
             static_cast<unsigned long>(*status_capacity));

  alignas(8) uint8_t header[sizeof(ZelvDataPacket)];
  last_had_magic_ = false;
  int ret = read_bytes(header, kCommonHeaderSize);
  if (ret != static_cast<int>(kCommonHeaderSize)) {
    ZLOG_INFO("can not read version header, read return %d", ret);
    // Nothing at all is the end of the stream; part of a header is a packet the stream ends inside.
    return ret > 0 ? kReadPacketShort : kReadPacketEnd;
  }
  ZelvCommonHeader common;
  std::memcpy(&common, header, sizeof(common));
  last_had_magic_ = common.magic == kZelvDataMagic || common.magic == kZelvStatusMagic;
  *version = common.major_version;
  const bool v1 = common.major_version == kZelvV1MajorVersion;

  if (common.magic == kZelvDataMagic) {
    const size_t header_size = v1 ? kZelvV1DataHeaderSize : kZelvDataHeaderSize;
    const int wanted = static_cast<int>(header_size - kCommonHeaderSize);
    ret = read_bytes(header + kCommonHeaderSize, static_cast<size_t>(wanted));
    if (ret != wanted) {
      ZLOG_WARN("can not read data header, read return %d %d", ret, wanted);
      return kReadPacketShort;
    }
    // A size below the packet's own header would make the body length negative: the stream is out of step.
    if (common.size < header_size) {
      ZLOG_WARN("bad data header size %u vs %lu", common.size, static_cast<unsigned long>(header_size));
      return kReadPacketBadData;
    }
    ZelvDataPacket view;
    std::memcpy(&view, header, sizeof(view));
    const uint32_t type = view.type;
    // A protocol-1 packet lands behind the 16 bytes of head-room its adaptation grows the header into.
    const size_t offset = v1 ? static_cast<size_t>(kZelvV1HeadRoom) : 0;
    uint8_t* target = nullptr;
    *status_capacity = 0;
    if (is_point_type(type)) {
      *message_capacity = 0;
      if (*data_capacity < common.size + offset) {
        ZLOG_WARN("not enough buffer message: %lu %u", static_cast<unsigned long>(*data_capacity), common.size);
        return kReadPacketTooBig;
      }
      *data_capacity = common.size;
      target = data;
    } else if (zelv_is_message_type(type)) {
      *data_capacity = 0;
      if (*message_capacity < common.size + offset) {
        ZLOG_WARN("not enough buffer message: %lu %u", static_cast<unsigned long>(*message_capacity), common.size);
        return kReadPacketTooBig;
      }
      *message_capacity = common.size;
      target = message;
    } else {
      ZLOG_WARN("invalid data type %d", static_cast<int>(type));
      return kReadPacketBadData;
    }
    std::memcpy(target + offset, header, header_size);
    const int body = static_cast<int>(common.size - header_size);
    ret = read_bytes(target + offset + header_size, static_cast<size_t>(body));
    if (ret != body) {
      ZLOG_WARN("cannot read data, read return %d/%d/%u", ret, body, common.size);
      return kReadPacketShort;
    }
    return static_cast<int>(common.size);
  }

  if (common.magic == kZelvStatusMagic) {
    std::memcpy(status, header, kCommonHeaderSize);
    const int wanted = static_cast<int>(v1 ? kStatusRestV1 : kStatusRestCurrent);
    ret = read_bytes(status + kCommonHeaderSize, static_cast<size_t>(wanted));
    if (ret != wanted) {
      ZLOG_WARN("can not read version header, read return %d", ret);
      return kReadPacketShort;
    }
    ZelvStatusPacket* packet = reinterpret_cast<ZelvStatusPacket*>(status);
    if (v1 && common.size == kZelvV1StatusPacketSize) {
      *data_capacity = 0;
      *message_capacity = 0;
      if (!ZelvDataPacketUtils::check_checksum(packet)) {
        ZLOG_WARN("status packet checksum error");
        return kReadPacketBadData;
      }
      packet->common.size = kZelvStatusPacketSize;
      packet->common.major_version = kZelvMajorVersion;
      packet->common.minor_version = kZelvMinorVersion;
      std::memset(status + kZelvV1StatusPacketSize, 0, kZelvStatusPacketSize - kZelvV1StatusPacketSize);
      ZelvDataPacketUtils::set_checksum(packet);
      *status_capacity = kZelvStatusPacketSize;
      return static_cast<int>(kZelvStatusPacketSize);
    }
    // Only a current status packet is 674 bytes: a protocol-1 one of that size was read 598 bytes long.
    if (!v1 && common.size == kZelvStatusPacketSize) {
      *data_capacity = 0;
      *message_capacity = 0;
      *status_capacity = kZelvStatusPacketSize;
      return static_cast<int>(kZelvStatusPacketSize);
    }
    ZLOG_WARN("bad data header size, read return %d vs %u", ret + static_cast<int>(kCommonHeaderSize), common.size);
    return kReadPacketBadData;
  }

  ZLOG_WARN("invalid magic number 0x%hx %u", common.magic, common.size);
  return kReadPacketBadData;
}

void FileInput::hand_over(ZelvCommonHeader* packet, bool is_data) {
  if (is_data && misorder_correct.load() != 0 && source == kZelvSourcePcap) {
    data_packet_callback(reinterpret_cast<ZelvDataPacket*>(packet));
  } else {
    packet_callback(packet);
  }
}

void FileInput::packet_handed_on() { client->ledger().add(InputOutcome::kHandedOn); }

bool FileInput::packet_lost(InputOutcome outcome, int result, bool /*had_magic*/) {
  client->ledger().add(outcome);
  // A packet read whole is skipped; after one that could not be read, a byte stream is out of step (or over).
  return result > 0;
}

void FileInput::note_corrupt_stream(int result, uint64_t read_so_far, uint64_t packets_read) {
  client->ledger().set_error("stream file %s: the packet at byte %llu cannot be read (%s); %llu packets read before it",
                             filename, static_cast<unsigned long long>(read_so_far),
                             result == kReadPacketTooBig ? "larger than a packet buffer" : "no packet header",
                             static_cast<unsigned long long>(packets_read));
}

int FileInput::read_stream() {
  // Every round paces from its own first data packet: nothing of an earlier round's times is kept.
  start_time_us = clock->now_us();
  first_packet_time_us = 0;
  last_packet_time_us = 0;
  rate_bytes = 0;
  uint64_t read_so_far = 0;
  uint64_t data_count = 0;
  uint64_t message_count = 0;
  uint64_t status_count = 0;
  if (!running.load()) return kStreamStopped;

  uint8_t* data_unit = nullptr;
  uint8_t* message_unit = nullptr;
  uint8_t* status_unit = nullptr;
  auto release_units = [&]() {
    for (uint8_t** unit : {&data_unit, &message_unit, &status_unit}) {
      if (*unit != nullptr) client->free_buffer(*unit);
      *unit = nullptr;
    }
  };

  ZELV_CHECK(source == kZelvSourceFile || source == kZelvSourcePcap || source == kZelvSourceTcp, "invalid source %d",
             static_cast<int>(source));

  int result = kStreamStopped;
  for (;;) {
    // The pool running dry is fatal: the stages never hold more than a fraction of it.
    if (data_unit == nullptr) {
      data_unit = static_cast<uint8_t*>(client->alloc_buffer(kMaxPacketSize));
      ZELV_CHECK(data_unit != nullptr, "out of memory");
    }
    if (message_unit == nullptr) {
      message_unit = static_cast<uint8_t*>(client->alloc_buffer(kMaxPacketSize));
      ZELV_CHECK(message_unit != nullptr, "out of memory");
    }
    if (status_unit == nullptr) {
      status_unit = static_cast<uint8_t*>(client->alloc_buffer(kMaxPacketSize));
      ZELV_CHECK(status_unit != nullptr, "out of memory");
    }
    size_t data_capacity = kMaxPacketSize;
    size_t message_capacity = kMaxPacketSize;
    size_t status_capacity = kMaxPacketSize;
    uint8_t version = 0;
    begin_packet();
    const int ret = read_one_packet(data_unit, &data_capacity, message_unit, &message_capacity, status_unit,
                                    &status_capacity, &version);
    if (ret < 1) {
      // A stop request ends a blocked TCP read through the receive time-out: that is a normal end, and the packet
      // it cut is the stop's, not a loss.
      if (source == kZelvSourceTcp && !running.load()) {
        result = kStreamStopped;
        break;
      }
      if (ret < 0) {
        const InputOutcome outcome = ret == kReadPacketShort ? InputOutcome::kCutShort : InputOutcome::kBadHeader;
        if (packet_lost(outcome, ret, last_had_magic_)) {
          if (!running.load()) {
            result = kStreamStopped;
            break;
          }
          continue;
        }
      }
      if (source == kZelvSourceTcp) {
        ZLOG_WARN("%s cannot read from connection, ret=%d read_so_far=%ludata_cnt=%lu message_cnt=%lu status_cnt=%lu",
                  client->get_name(), ret, static_cast<unsigned long>(read_so_far),
                  static_cast<unsigned long>(data_count), static_cast<unsigned long>(message_count),
                  static_cast<unsigned long>(status_count));
        result = kStreamFailed;
      } else if (ret == kReadPacketEnd || ret == kReadPacketShort) {
        // The end of the data, also inside its last packet (a recording stopped hard): the source was read to
        // its end.
        ZLOG_INFO("%s reach end of %s, ret=%d read_so_far=%ludata_cnt=%lu message_cnt=%lu status_cnt=%lu",
                  client->get_name(), stream_name(), 0, static_cast<unsigned long>(read_so_far),
                  static_cast<unsigned long>(data_count), static_cast<unsigned long>(message_count),
                  static_cast<unsigned long>(status_count));
        result = kStreamEnd;
      } else {
        ZLOG_FATAL("%s %s data is corrupted, ret=%d read_so_far=%ludata_cnt=%lu message_cnt=%lu status_cnt=%lu",
                   client->get_name(), stream_name(), ret, static_cast<unsigned long>(read_so_far),
                   static_cast<unsigned long>(data_count), static_cast<unsigned long>(message_count),
                   static_cast<unsigned long>(status_count));
        note_corrupt_stream(ret, read_so_far, data_count + message_count + status_count);
        result = kStreamFailed;
      }
      break;
    }

    if (data_capacity != 0 || message_capacity != 0) {
      const bool is_data = data_capacity != 0;
      uint8_t*& unit = is_data ? data_unit : message_unit;
      const size_t size = is_data ? data_capacity : message_capacity;
      ZelvPacketVerdict verdict;
      ZelvDataPacket* packet = reinterpret_cast<ZelvDataPacket*>(unit);
      if (version == kZelvV1MajorVersion) {
        // The adaptation moves the header from offset 16 to the unit start; when it refuses the packet the unit
        // start holds no packet at all, so the packet is corrupt as it stands.
        ZelvDataPacket* v1_packet = reinterpret_cast<ZelvDataPacket*>(unit + kZelvV1HeadRoom);
        int head_room = kZelvV1HeadRoom;
        if (adapt_v1_data_packet(&v1_packet, 0, &head_room) && v1_packet == packet) {
          verdict = ZelvPacketVerdict::kOk;
        } else {
          verdict = v1_refusal_verdict(&reinterpret_cast<ZelvDataPacket*>(unit + kZelvV1HeadRoom)->common, size);
        }
      } else {
        verdict = ZelvDataPacketUtils::classify_data_packet(packet, size);
      }
      ++(is_data ? data_count : message_count);
      if (verdict == ZelvPacketVerdict::kOk) {
        if (is_data) last_packet_time_us = packet->common.start_time_us;
        hand_over(&packet->common, is_data);
        unit = nullptr;
        packet_handed_on();
      } else {
        if (is_data) {
          ZLOG_WARN("receive corruped data_packet");
        } else {
          ZLOG_WARN("receive corruped message_packet");
        }
        // Counted and skipped (a packet read whole leaves the stream in step); the unit is kept for the next read.
        packet_lost(verdict == ZelvPacketVerdict::kBadChecksum ? InputOutcome::kBadChecksum : InputOutcome::kBadHeader,
                    ret, true);
      }
    } else if (status_capacity != 0) {
      ++status_count;
      // Checked like a live one: a status packet read out of step (a damaged datagram before it in a capture)
      // would otherwise be handed on with bytes that are not its own.
      const ZelvPacketVerdict verdict = ZelvDataPacketUtils::classify_status_packet(
          reinterpret_cast<const ZelvStatusPacket*>(status_unit), status_capacity);
      if (verdict == ZelvPacketVerdict::kOk) {
        packet_callback(reinterpret_cast<ZelvCommonHeader*>(status_unit));
        status_unit = nullptr;
        packet_handed_on();
      } else {
        ZLOG_WARN("receive corruped status_packet");
        packet_lost(verdict == ZelvPacketVerdict::kBadChecksum ? InputOutcome::kBadChecksum : InputOutcome::kBadHeader,
                    ret, true);
      }
    } else {
      ZELV_CHECK(false, "no valid packet");
    }

    read_so_far += static_cast<uint64_t>(ret);
    rate_control(static_cast<uint64_t>(ret), last_packet_time_us);
    if (!running.load()) {
      result = kStreamStopped;
      break;
    }
  }
  release_units();
  return result;
}

void FileInput::rate_control(uint64_t packet_size, double packet_time_us) {
  int64_t target = 0;
  if (play_rate_mbps >= 1) {
    rate_bytes += packet_size;
    target = static_cast<int64_t>(rate_bytes / static_cast<uint64_t>(play_rate_mbps));
  } else if (play_rate_x > 0) {
    if (first_packet_time_us == 0) {
      // Packets before the round's first data packet have no time of their own.
      if (packet_time_us == 0) return;
      first_packet_time_us = packet_time_us;
      start_time_us = clock->now_us();
      return;
    }
    if (first_packet_time_us + kRateResetUs < packet_time_us) {
      ZLOG_INFO("rate control reset");
      first_packet_time_us = packet_time_us;
      start_time_us = clock->now_us();
    }
    if (packet_time_us <= first_packet_time_us) return;
    target = static_cast<int64_t>((packet_time_us - first_packet_time_us) / play_rate_x);
  } else {
    return;
  }
  const int64_t elapsed = static_cast<int64_t>(clock->now_us() - start_time_us);
  if (target <= elapsed || elapsed < 0) return;
  uint64_t remaining = static_cast<uint64_t>(target - elapsed);
  if (remaining > kLongWaitUs && !long_wait_said) {
    long_wait_said = true;
    client->do_message_callback(kZelvMessageLevelLongWait, kZelvMessageCodeLongWait,
                                "replay of %s waits %.1f s for its next packet (packet time %.6f s, %.1f s after the "
                                "round's first at play_rate %d)",
                                filename, static_cast<double>(remaining) / 1e6, packet_time_us / 1e6,
                                (packet_time_us - first_packet_time_us) / 1e6, static_cast<int>(param.play_rate));
  }
  while (remaining >= 1 && running.load()) {
    const uint64_t step = remaining < kMaxPacingSleepUs ? remaining : kMaxPacingSleepUs;
    clock->sleep_us(step);
    remaining -= step;
  }
}

}  // namespace zelvar
