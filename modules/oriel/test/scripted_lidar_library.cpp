/*
 * Prints the server's calls as "double:" lines and, once started, plays a scripted stream through
 * the registered callbacks on a thread of its own. FromEnvironment fills the settings,
 * SetCallbacks stores the receivers, and Start launches Play, which sends frames, then one status
 * packet, then an optional closing message. SetCallbacks has to come before Start, because Play
 * calls the stored pointers without testing them. Stop and the destructor both end the thread
 * through stop_, which is not set back, so an object serves one run.
 */
#include "scripted_lidar_library.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console_lines/line_queue.h"
#include "zelv_test_packets/packet_builder.h"
#include "zelvar/zelv_log.h"

namespace oriel_test {
namespace {

// The fallback is for an unset variable; text without digits gives 0. A minus sign wraps round:
// "-1" becomes 0xFFFFFFFF here, which the cast at ORIEL_DOUBLE_OPEN turns into a handle of -1.
std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// The zero timeout makes this return at once. Nothing is read, so the input stays ready for later
// calls, and a closed pipe counts as ready too, since poll reports the hang-up.
bool LineOnStdin() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

}  // namespace

ScriptSettings ScriptSettings::FromEnvironment() {
  ScriptSettings settings;
  settings.frames = EnvNumber("ORIEL_DOUBLE_FRAMES", settings.frames);
  settings.packets = EnvNumber("ORIEL_DOUBLE_PACKETS", settings.packets);
  settings.blocks = EnvNumber("ORIEL_DOUBLE_BLOCKS", settings.blocks);
  settings.wait_go = EnvNumber("ORIEL_DOUBLE_WAIT_GO", 0) != 0;
  if (const char* end = std::getenv("ORIEL_DOUBLE_END")) settings.end = end;
  settings.open_result = static_cast<std::int32_t>(EnvNumber("ORIEL_DOUBLE_OPEN", 1));
  if (const char* ledger = std::getenv("ORIEL_DOUBLE_LEDGER")) {
    // The position in the text decides the field, so this order must stay that of the list
    // documented for ORIEL_DOUBLE_LEDGER.
    std::uint64_t* const fields[] = {&settings.ledger.delivered,
                                     &settings.ledger.cut_short,
                                     &settings.ledger.bad_header,
                                     &settings.ledger.bad_checksum,
                                     &settings.ledger.incomplete_fragments,
                                     &settings.ledger.not_for_us,
                                     &settings.ledger.kernel_drops,
                                     &settings.ledger.queue_full,
                                     &settings.ledger.late,
                                     &settings.ledger.duplicate};
    // strtoull takes its end pointer as a char**, hence the cast; the environment text is not
    // written to.
    char* at = const_cast<char*>(ledger);
    for (std::uint64_t* field : fields) {
      *field = std::strtoull(at, &at, 10);
      // A short list is allowed: "7,0,2" sets delivered to 7, cut_short to 0 and bad_header to 2,
      // then stops at the end of the text, and the other fields keep their defaults.
      if (*at != ',') break;
      ++at;
    }
  }
  if (const char* error = std::getenv("ORIEL_DOUBLE_ERROR")) settings.error = error;
  return settings;
}

ScriptedLidarLibrary::~ScriptedLidarLibrary() {
  stop_ = true;
  // Destroying a joinable std::thread ends the program, so a run that was never stopped is joined
  // here; after Stop there is nothing left to join.
  if (player_.joinable()) player_.join();
}

// The lines below are what the tests read to see the server's calls.
void ScriptedLidarLibrary::SetLogLevel(std::int32_t level) {
  console::Printf(console::Out(), "double: log level %d\n", level);
  zelvar::set_log_level(level);  // as the library does: its logger is process-wide
}

std::int32_t ScriptedLidarLibrary::OpenLive(const char* name, const char* lidar_ip, std::uint16_t port,
                                            std::int32_t protocol, std::uint16_t udp_port) {
  console::Printf(console::Out(), "double: open live name=%s ip=%s port=%u protocol=%d udp_port=%u\n", name,
                  lidar_ip, port, protocol, udp_port);
  return settings_.open_result;
}

std::int32_t ScriptedLidarLibrary::OpenPcap(const char* name, const zelvar::ZelvInputParam* param) {
  console::Printf(console::Out(),
                  "double: open pcap name=%s source=%u ip=%s file=%s play_round=%d play_rate=%d ports=%u/%u/%u\n",
                  name, param->source, param->lidar_ip, param->file_name, param->play_round, param->play_rate,
                  param->data_port, param->message_port, param->status_port);
  return settings_.open_result;
}

std::int32_t ScriptedLidarLibrary::SetCallbacks(std::int32_t handle, zelvar::ZelvMessageCallback message,
                                                zelvar::ZelvDataPacketCallback data,
                                                zelvar::ZelvStatusPacketCallback status,
                                                zelvar::ZelvHostTimeCallback host_time, void* context) {
  console::Printf(console::Out(), "double: set callbacks handle=%d host_time=%s\n", handle,
                  host_time == nullptr ? "none" : "set");
  // Written before Start creates the thread, so the player sees these values without a lock.
  handle_ = handle;
  message_ = message;
  data_ = data;
  status_ = status;
  context_ = context;
  return 0;
}

std::int32_t ScriptedLidarLibrary::Start(std::int32_t handle) {
  console::Printf(console::Out(), "double: start handle=%d\n", handle);
  player_ = std::thread(&ScriptedLidarLibrary::Play, this);
  return 0;
}

std::int32_t ScriptedLidarLibrary::Stop(std::int32_t handle) {
  // The flag goes up before the join, which would otherwise wait for the rest of the script. The
  // line is printed after it, so no callback follows "stop". Calling this from a callback would
  // make the thread join itself.
  stop_ = true;
  if (player_.joinable()) player_.join();
  console::Printf(console::Out(), "double: stop handle=%d\n", handle);
  return 0;
}

std::int32_t ScriptedLidarLibrary::Close(std::int32_t handle) {
  console::Printf(console::Out(), "double: close handle=%d\n", handle);
  return 0;
}

void ScriptedLidarLibrary::PlayFrame(std::uint64_t idx, std::uint32_t packets, std::uint32_t blocks) {
  for (const auto& packet : zelvar::test_packets::make_frame(1, idx, packets, blocks)) {
    data_(handle_, context_, zelvar::test_packets::as_data(packet));
  }
}

void ScriptedLidarLibrary::Play() {
  std::uint64_t idx = 1;
  PlayFrame(idx++, 1, 2);  // the frame at which the stream was joined
  if (settings_.wait_go) {
    // The deadline lets a child whose parent never writes go on to the counted frames after 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && !LineOnStdin() && std::chrono::steady_clock::now() < deadline) {
      PlayFrame(idx++, 1, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // By default a frame has 3 packets of 5 blocks with 4 points, 60 points in all. stop_ is tested
  // between frames, so a frame once begun is played to its end.
  for (std::uint32_t frame = 0; frame < settings_.frames && !stop_; ++frame) {
    PlayFrame(idx++, settings_.packets, settings_.blocks);
  }
  const auto status = zelvar::test_packets::make_status_packet();
  status_(handle_, context_, zelvar::test_packets::as_status(status));
  // Any other text, such as "none", sends no message and the thread just finishes.
  if (settings_.end == "end") {
    message_(handle_, context_, 0, 6, 7, "input ended");
  } else if (settings_.end == "fail") {
    message_(handle_, context_, 0, 1, 3, "cannot read input");
  }
}

}  // namespace oriel_test
