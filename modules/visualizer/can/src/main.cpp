// visualization: forwards every CAN2SWC sample of CANService instance "3" to the visualization channel.
#include <chrono>
#include <thread>

#include "ara/log/logging.h"
#include "can/SignalsToSWCs_Type.h"
#include "plat/visual/publisher.h"
#include "viz_publish.h"
#include "viz_required.h"

namespace {

// Where the start-up line is reported from, whatever the layout of this file.
constexpr const char* kMainFunction = "main";
constexpr int kMainLine = 38;

}  // namespace

int main() {
  ara::log::InitLogging("WQZ", "EM_TEST", ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  ara::log::Logger& logger = ara::log::CreateLogger("main", "em sample context", ara::log::LogLevel::kVerbose);
  logger.LogInfo(__FILE__, kMainFunction, kMainLine) << "Let's produce some em data...";

  viz::VIZ_Required required(viz::kVizPort, &logger, viz::kVizInstanceId, viz::kVizCacheSize);
  plat::visual::Connect();  // the visualization tool is optional: frames are published regardless
  plat::visual::Publisher publisher;
  publisher = viz::CreatePublisher<can::SignalsToSWCs_Type>(viz::kVizTopic);
  required.DataWrapper().SetPublisher(&publisher);
  required.Init();

  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}
