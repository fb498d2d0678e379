// visualization: forwards every CAN2SWC sample of CANService instance "3" to the visualization channel.
#include <cerrno>
#include <chrono>
#include <cstdint>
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

}  // namespace

int main() {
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

  viz::VIZ_Required required(viz::kVizPort, &logger, viz::kVizInstanceId, viz::kVizCacheSize);
  plat::visual::Connect();  // the visualization tool is optional: frames are published regardless
  plat::visual::Publisher publisher;
  publisher = viz::CreatePublisher<can::SignalsToSWCs_Type>(viz::kVizTopic);
  required.DataWrapper().SetPublisher(&publisher);
  required.Init();

  while (stop.SleepFor(std::chrono::milliseconds(300))) {
  }
  logger.LogInfo() << common::StopSignalName(common::ReceivedStopSignal()) << " received, stopping";
  static_cast<void>(ara::exec::ExecutionClient().ReportExecutionState(ara::exec::ExecutionState::kTerminating));
  // No sample may reach the publisher once it is gone: the subscription ends first.
  required.Destroy();
  const std::uint64_t missed = required.MissedSamples();
  logger.LogInfo() << "Published " << plat::visual::PublishedFrameCount() << " frames, "
                   << plat::visual::DroppedFrameCount() << " dropped @ " << viz::kVizTopic
                   << (missed > 0 ? ", " + std::to_string(missed) + " CAN2SWC samples missed @ " + viz::kVizPort : "");
  return 0;
}
