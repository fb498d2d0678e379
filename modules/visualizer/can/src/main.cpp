// visualization: forwards every CAN2SWC sample of CANService instance "3" to the visualization channel.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ara/exec/execution_client.h"
#include "ara/log/logging.h"
#include "can/SignalsToSWCs_Type.h"
#include "plat/visual/publisher.h"
#include "stop_signal/stop_signal.h"
#include "viz_publish.h"
#include "viz_required.h"

namespace {

// Where the start-up line is reported from, whatever the layout of this file.
constexpr const char* kMainFunction = "main";
constexpr int kMainLine = 38;

// How long the stop waits for the sink to take the frames still queued for it.
constexpr std::chrono::milliseconds kSinkStopBound{2000};

constexpr const char* kUsage =
    "usage: visualization [-h | --help]\n"
    "  Subscribes to CAN2SWC of CANService instance \"3\" and republishes every sample as a\n"
    "  \"can/SignalsToSWCs_Type\" frame on the visualization channel's topic \"can_data\", printing one size line\n"
    "  per sample. Takes no arguments; runs until SIGTERM or SIGINT, then prints\n"
    "  \"Published <n> frames, <m> dropped @ can_data\" and exits 0 (1 when a sync of the sink's file failed).\n"
    "  SIGHUP opens the sink again at its path (after a log rotation's move).\n"
    "environment:\n"
    "  PLAT_VISUAL_SINK  where the frames go: file:<path> (appended to a file by a thread of its own, whole\n"
    "                    records only, synced every second, or written to a pipe without waiting),\n"
    "                    unix:<path> (a Unix datagram socket); unset or empty: counted and dropped\n"
    "  CYCLONEDDS_URI, ARA_COM_DOMAIN_ID, ARA_COM_DEPLOYMENT  the middleware's settings\n";

// SIGHUP, the usual rotation signal, reopens the sink (async-signal-safe).
extern "C" void OnHangUp(int /*signal_number*/) {
  const int saved_errno = errno;
  plat::visual::RequestReopen();
  errno = saved_errno;
}

bool InstallHangUpHandler() {
  struct sigaction action {};
  action.sa_handler = &OnHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGHUP, &action, nullptr) == 0;
}

// What the sink's file did not keep, for the last line: ", 3 lost when a sync failed, ... @ file:/x", or "".
std::string SinkFileCounts() {
  std::string counts;
  if (const std::uint64_t lost = plat::visual::LostFrameCount(); lost > 0) {
    counts += ", " + std::to_string(lost) + " lost when a sync failed";
  }
  if (const std::uint64_t unconfirmed = plat::visual::UnconfirmedFrameCount(); unconfirmed > 0) {
    counts += ", " + std::to_string(unconfirmed) + " not known to be on the disk";
  }
  if (const std::uint64_t cut = plat::visual::CutTailBytes(); cut > 0) {
    counts += ", " + std::to_string(cut) + " bytes of a torn record cut";
  }
  if (counts.empty()) return counts;
  const char* setting = std::getenv("PLAT_VISUAL_SINK");
  return counts + " @ " + (setting != nullptr ? setting : "");
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Before any thread starts: SIGTERM or SIGINT only request the stop below.
  common::StopSignal stop;
  const bool handled = common::InstallStopHandlers(stop) && InstallHangUpHandler();
  ara::log::InitLogging("WQZ", "EM_TEST", ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  ara::log::Logger& logger = ara::log::CreateLogger("main", "em sample context", ara::log::LogLevel::kVerbose);
  if (!handled) {
    logger.LogError() << "SIGTERM, SIGINT and SIGHUP handlers not installed: " << std::strerror(errno);
    return 1;
  }
  logger.LogInfo(__FILE__, kMainFunction, kMainLine) << "Let's produce some em data...";
  // A sink of no accepted form would throw every frame away while the counts said they were published.
  if (const std::string error = plat::visual::SinkSettingError(); !error.empty()) {
    logger.LogFatal() << error;
    return 1;
  }

  viz::VIZ_Required required(viz::kVizPort, &logger, viz::kVizInstanceId, viz::kVizCacheSize);
  plat::visual::Connect();  // the visualization tool is optional: frames are published regardless
  plat::visual::Publisher publisher;
  publisher = viz::CreatePublisher<can::SignalsToSWCs_Type>(viz::kVizTopic);
  required.DataWrapper().SetPublisher(&publisher);
  required.Init();
  if (!required.IsSearching()) {
    // Without the search no sample could ever come: the program would run on, publishing nothing.
    required.Destroy();  // its lines before the error, which ends the output
    logger.LogFatal() << "Cannot start: CAN2SWC search failed (" << required.InitError() << ") @ " << viz::kVizPort;
    return 1;
  }

  while (stop.SleepFor(std::chrono::milliseconds(300))) {
  }
  logger.LogInfo() << common::StopSignalName(common::ReceivedStopSignal()) << " received, stopping";
  static_cast<void>(ara::exec::ExecutionClient().ReportExecutionState(ara::exec::ExecutionState::kTerminating));
  // No sample may reach the publisher once it is gone: the subscription ends first.
  required.Destroy();
  // The frames still queued for the sink get a bounded time; what a stuck disk did not take is counted dropped.
  static_cast<void>(plat::visual::Close(kSinkStopBound));
  const std::uint64_t missed = required.MissedSamples();
  logger.LogInfo() << "Published " << plat::visual::PublishedFrameCount() << " frames, "
                   << plat::visual::DroppedFrameCount() << " dropped @ " << viz::kVizTopic << SinkFileCounts()
                   << (missed > 0 ? ", " + std::to_string(missed) + " CAN2SWC samples missed @ " + viz::kVizPort : "");
  // Frames the disk did not keep were published as far as the program could tell: the run did not do its job.
  return plat::visual::SyncFailureCount() > 0 ? 1 : 0;
}
