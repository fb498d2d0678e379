// visualization: forwards every CAN2SWC sample of CANService instance "3" to the visualization channel.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
    "  \"Published <n> frames, <m> dropped @ can_data\" and exits 0.\n"
    "environment:\n"
    "  PLAT_VISUAL_SINK  where the frames go: file:<path> (appended to a file by a thread of its own, whole\n"
    "                    records only, or written to a pipe without waiting), unix:<path> (a Unix datagram\n"
    "                    socket); unset or empty: counted and dropped\n"
    "  CYCLONEDDS_URI, ARA_COM_DOMAIN_ID, ARA_COM_DEPLOYMENT  the middleware's settings\n";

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
  const bool handled = common::InstallStopHandlers(stop);
  ara::log::InitLogging("WQZ", "EM_TEST", ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  ara::log::Logger& logger = ara::log::CreateLogger("main", "em sample context", ara::log::LogLevel::kVerbose);
  if (!handled) {
    logger.LogError() << "SIGTERM and SIGINT handlers not installed: " << std::strerror(errno);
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
                   << plat::visual::DroppedFrameCount() << " dropped @ " << viz::kVizTopic
                   << (missed > 0 ? ", " + std::to_string(missed) + " CAN2SWC samples missed @ " + viz::kVizPort : "");
  return 0;
}
