// Client services that need nothing but other services: message hand-over, sender test, remote information,
// fault commands and the packet recorder.
#include "client_services.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "lidar_client_communication.h"
#include "zelv_utils/log.h"

// Builds the shared client services on top of the virtual accessors a concrete client supplies,
// such as command_channel(), message_callback() and get_recorder_callback(). Remote queries and
// fault commands go through the command channel and have a defined result when there is none.
// Messages are formatted, logged and then handed to the application, and packets go to its
// recorder until that returns non-zero. The one state held here is the process-wide counter of
// foreign datagrams, which is atomic because several receive threads may add to it.
ZELV_LOG_FILE_NAME("client_services");

namespace zelvar {

namespace {

// Foreign datagrams seen by every client of the process.
std::atomic<uint32_t> g_foreign_sender_count{0};

constexpr uint32_t kForeignSenderWarnPeriod = 8192;

constexpr const char* kRemoteInfoKeys[] = {"sw_version", "command_line", "fw_version", "lidar_id",
                                           "debug",      "udp_ports_ip", "status_interval_ms"};
constexpr size_t kRemoteValueSize = 1024;

// Octet i (0 first) of an IPv4 address held in network byte order.
unsigned octet(uint32_t address, unsigned i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  return bytes[i];
}

}  // namespace

const char* to_string(InputOutcome outcome) {
  switch (outcome) {
    case InputOutcome::kHandedOn:
      return "delivered";
    case InputOutcome::kCutShort:
      return "cut short";
    case InputOutcome::kBadHeader:
      return "bad header";
    case InputOutcome::kBadChecksum:
      return "bad checksum";
    case InputOutcome::kIncompleteFragments:
      return "incomplete fragments";
    case InputOutcome::kNotForUs:
      return "not for us";
    case InputOutcome::kKernelDrops:
      return "dropped by the kernel";
    case InputOutcome::kQueueFull:
      return "dropped by a full queue";
    case InputOutcome::kLate:
      return "late";
    case InputOutcome::kDuplicate:
      return "duplicate";
    case InputOutcome::kCount:
      break;
  }
  // kCount and values outside the enumeration end here, so the result is never null and can go
  // straight into a log line.
  return "?";
}

bool ClientServices::is_from_lidar(uint32_t lidar_address, uint32_t sender_address) {
  if (lidar_address == sender_address) return true;
  // fetch_add returns the value before the addition, so adding 1 gives each caller its own count,
  // and no two threads log the same warning.
  const uint32_t count = g_foreign_sender_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % kForeignSenderWarnPeriod == 1) {
    ZLOG_WARN(
        "receive data packets from other lidar for %u times, current ip: %u.%u.%u.%u, specified ip: "
        "%u.%u.%u.%u",
        count, octet(sender_address, 0), octet(sender_address, 1), octet(sender_address, 2),
        octet(sender_address, 3), octet(lidar_address, 0), octet(lidar_address, 1), octet(lidar_address, 2),
        octet(lidar_address, 3));
  }
  return false;
}

uint32_t ClientServices::foreign_sender_count() { return g_foreign_sender_count.load(); }

int ClientServices::query_remote_info() {
  LidarClientCommunication* channel = command_channel();
  // A replay has no channel and nothing to ask, which counts as success so that reading can go on.
  if (channel == nullptr) return 0;
  char value[kRemoteValueSize];
  for (const char* key : kRemoteInfoKeys) {
    // Emptied before each query, so a call that succeeds without writing logs an empty text and
    // not the previous key's value.
    value[0] = '\0';
    const int ret = channel->get_attribute_string(key, value, sizeof(value));
    if (ret != 0) {
      ZLOG_ERROR("cannot get remote %s", key);
      return ret;
    }
    ZLOG_INFO("%s remote %s: %s", get_name(), key, value);
  }
  value[0] = '\0';
  const int sn_ret = channel->get_sn(value, sizeof(value));
  if (sn_ret != 0) {
    ZLOG_ERROR("cannot get sn");
    return sn_ret;
  }
  ZLOG_INFO("%s serial number: %s", get_name(), value);
  double frame_rate = 0.0;
  // A failure here is logged but does not change the result, unlike the keys and the serial number
  // above, whose first failure ends the query.
  if (channel->get_attribute("frame_rate", &frame_rate) != 0) {
    ZLOG_ERROR("cannot get frame_rate");
  } else {
    ZLOG_INFO("%s frame_rate: %f", get_name(), frame_rate);
  }
  return 0;
}

int ClientServices::send_fault_command(const char* key, const char* value) {
  LidarClientCommunication* channel = command_channel();
  if (channel == nullptr) return -1;
  return channel->set_attribute_string(key, value);
}

int ClientServices::set_galvo_mirror_fault() { return send_fault_command("inner_fault", "57"); }
int ClientServices::clear_galvo_mirror_fault() { return send_fault_command("clear_inner_fault", "57"); }
int ClientServices::set_max_distance_fault() { return send_fault_command("inner_fault", "58"); }
int ClientServices::clear_max_distance_fault() { return send_fault_command("clear_inner_fault", "58"); }
int ClientServices::clear_misalignment_time() { return send_fault_command("heal_misalignment", ""); }

int ClientServices::set_misalignment_time(int32_t time) {
  // The longest int32_t text, "-2147483648", needs 11 characters and a terminator, so 16 bytes
  // hold any value.
  char value[16];
  std::snprintf(value, sizeof(value), "%d", time);
  return send_fault_command("set_misalignment", value);
}

void ClientServices::do_message_callback(int32_t level, int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  do_message_callback_v(level, code, format, args);
  va_end(args);
}

void ClientServices::do_message_callback_v(int32_t level, int32_t code, const char* format, va_list args) {
  char text[kZelvMessageTextSize];
  // vsnprintf returns the length the full text would have had, so a result of 1024 or more means
  // the text was cut to 1023 characters. That is accepted, and just a negative result needs
  // handling.
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  if (n < 0) text[0] = '\0';  // a formatting error hands over an empty text
  // Max-distance messages skip the log but still reach the callback below.
  if (code != kZelvMessageCodeMaxDistance) {
    // The level is the library's own; keep it inside the logger's range.
    const int log_level = std::clamp<int>(level, kLogLevelMin, kLogLevelMax);
    ZLOG(log_level, "message_callback: name=%s level=%d, code=%d, message=%s", get_name(), level, code, text);
  }
  // Read once into a local, so the null check and the call use the same pointer even if the
  // application changes the callback in between.
  const ZelvMessageCallback callback = message_callback();
  if (callback != nullptr) {
    count_message_callback();
    // The callback gets the original level; the clamped one serves the log line alone.
    callback(get_handle(), callback_context(), 0, level, code, text);
  }
}

// The callback gets the whole packet, with its length taken from the header's size field, so that
// field must be correct before the call. The recorder runs on the caller's thread and holds it up
// for as long as it takes.
void call_packet_recorder(ClientServices* client, const ZelvCommonHeader* packet) {
  ZelvRecorderCallback callback = nullptr;
  void* context = nullptr;
  if (!client->get_recorder_callback(ZELV_RECORDER_CALLBACK_TYPE_PACKET, &callback, &context) || callback == nullptr) {
    return;
  }
  const int32_t ret = callback(client->get_handle(), context, ZELV_RECORDER_CALLBACK_TYPE_PACKET,
                               reinterpret_cast<const char*>(packet), static_cast<int32_t>(packet->size));
  if (ret != 0) {
    ZLOG_INFO("recorder_callback[%d] return %d, cancel callback", ZELV_RECORDER_CALLBACK_TYPE_PACKET, ret);
    // Passing the callback that was just called keeps a different one, installed by the
    // application in the meantime, from being cleared.
    client->cancel_recorder_callback(ZELV_RECORDER_CALLBACK_TYPE_PACKET, callback);
  }
}

}  // namespace zelvar
