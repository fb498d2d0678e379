/*
 * Serializes the type description that PublishMessage later puts ahead of each message, and
 * formats and prints timestamped error lines.
 */
#include "viz_publish.h"

#include <cstdio>

#include "console_lines/line_queue.h"

namespace viz {

std::vector<std::uint8_t> SerializeTypeDescription(const TypeDescription& d) {
  namespace ser = ros::serialization;
  // Must add up the same fields that are written below, since the stream throws when it runs past
  // its end; a 32-character md5sum takes 36 bytes, four of them its length.
  const std::uint32_t length = ser::serializationLength(d.md5sum) + ser::serializationLength(d.datatype) +
                               ser::serializationLength(d.definition) + ser::serializationLength(d.latching);
  std::vector<std::uint8_t> bytes(length);
  ser::OStream stream(bytes.data(), length);
  stream.next(d.md5sum);
  stream.next(d.datatype);
  stream.next(d.definition);
  stream.next(d.latching);
  return bytes;
}

std::string FormatKitError(const timespec& now, const std::string& text) {
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0; the division truncates, so 999,999,999 ns prints
  // as .999 and never carries.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  return std::string(stamp) + " [Error] [DIVA_DEVEL_KIT] " + text;
}

void PrintKitError(const std::string& text) {
  // One clock reading for the whole stamp, so the milliseconds belong to the printed second.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = FormatKitError(now, text) + "\n";
  static_cast<void>(console::Out().Write(line));
}

}  // namespace viz
