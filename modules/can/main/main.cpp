// tarnis: the CAN gateway node. Decodes CAN frames received over UDP multicast into CAN2SWC, published every 50 ms,
// and sends the SWC2CAN commands as CAN frame 0xA1 over UDP every 50 ms.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "ara/exec/execution_client.h"
#include "ara/log/logging.h"
#include "can/can_udp_gateway.h"
#include "can/gateway_settings.h"
#include "can/service_ports.h"
#include "stop_signal/stop_signal.h"

namespace {

// Where the start-up line is reported from, whatever the layout of this file.
constexpr const char* kMainFunction = "main";
constexpr int kMainLine = 16;

constexpr const char* kHelp =
    "  Joins the multicast group on the interface address, decodes the CAN records of the datagrams received on\n"
    "  the port into CAN2SWC and publishes it every 50 ms on CANService instance \"3\"; turns the SWC2CAN commands\n"
    "  of QSVLLatService \"13\" and QSVLLongService \"14\" into CAN frame 0xA1, sent every 50 ms from the send\n"
    "  address and port to the peer (default 192.168.10.6:56145 to 192.168.10.32:56145; also TARNIS_SEND_ADDRESS,\n"
    "  TARNIS_SEND_PORT (0: any), TARNIS_PEER_ADDRESS, TARNIS_PEER_PORT). Runs until SIGTERM or SIGINT.\n";

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::cout << can::UsageLine(argv[0]) << "\n" << kHelp << std::flush;
    return 0;
  }
  can::GatewaySettings settings;
  const can::SettingsResult parsed = can::ParseGatewaySettings(argc, argv, can::ProcessEnvironment(), settings);
  if (parsed.error != can::SettingsError::kOk) {
    std::cerr << "tarnis: " << can::ToString(parsed.error) << ": " << parsed.detail << "\n"
              << can::UsageLine(argc > 0 ? argv[0] : nullptr) << std::endl;
    return 1;
  }
  // Before any thread starts: SIGTERM or SIGINT only request the stop below.
  static common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) {
    std::perror("sigaction");
    return 1;
  }

  can::StandardOutput().Print("started\n");
  ara::log::InitLogging("CAN", "CAN_TEST", ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  ara::log::Logger& logger = ara::log::CreateLogger("main", "can sample context", ara::log::LogLevel::kVerbose);
  logger.LogInfo(__FILE__, kMainFunction, kMainLine) << "Let's produce some can data...";

  // Lives as long as the process: the middleware's threads may deliver into it until the very end.
  static can::ServicePorts* const ports = new can::ServicePorts(logger);
  if (const std::string& error = ports->SetUpError(); !error.empty()) {
    // Before any thread of the gateway: a port that is not set up would leave it running without its service.
    logger.LogError() << "Cannot start: " << error;
    return 1;
  }

  can::CanUdpGateway gateway;
  can::RunResult result = can::RunResult::kStopped;
  std::thread runner([&] {
    result = gateway.Run(settings, ports);
    stop.Request();  // a set-up failure ends the program too
  });
  stop.Wait();
  const int signal_number = common::ReceivedStopSignal();
  if (signal_number != 0) {
    logger.LogInfo() << common::StopSignalName(signal_number) << " received, stopping";
    static_cast<void>(ara::exec::ExecutionClient().ReportExecutionState(ara::exec::ExecutionState::kTerminating));
  }
  gateway.Stop();
  runner.join();
  if (result != can::RunResult::kStopped) {
    // The failing call's perror line gave the reason; this one names the socket it was setting up.
    const std::string target = result == can::RunResult::kReceiveSocketFailed
                                   ? "UDP port " + std::to_string(settings.receive.port) + ", group " +
                                         settings.group_text + " on " + settings.receive.text
                                   : settings.send_local.text + ":" + std::to_string(settings.send_local.port) +
                                         " (to " + settings.peer.text + ":" + std::to_string(settings.peer.port) + ")";
    logger.LogError() << "Cannot start: " << can::ToString(result) << " @ " << target;
    return 1;
  }

  // The publish thread has ended: withdraw CAN2SWC once its readers have acknowledged what was sent.
  can::CAN2SWC_Provide& provide = ports->Provide();
  provide.StopOffer();
  // The commands still in the subscriptions' caches are taken (and counted) before they end.
  ports->Lateral().Destroy();
  ports->Longitudinal().Destroy();
  const std::uint64_t skipped = gateway.SkippedPublishCycles();
  logger.LogInfo() << "Published " << provide.SentSamples() << " CAN2SWC samples, " << provide.FailedSends()
                   << " refused, up to " << provide.UnacknowledgedAtStop() << " unacknowledged"
                   << (skipped > 0 ? ", " + std::to_string(skipped) + " publish cycles skipped" : "")
                   << (provide.SentWithoutReader() > 0 ? ", " + provide.DescribeSentWithoutReader() : "") << " @ "
                   << can::kCan2SwcPort << ". " << can::StopLedger(settings, gateway.ReceiveLedger(), *ports);
  // The console queues are written out (within their bound) as the process ends.
  return 0;
}
