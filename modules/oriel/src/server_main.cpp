#include "oriel/server_main.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ara/exec/execution_client.h"
#include "ara/log/logging.h"
#include "config_check/config_check.h"
#include "oriel/callback_processor.h"
#include "oriel/packet_conversion.h"
#include "oriel/point_cloud_publisher.h"
#include "oriel/server_config.h"
#include "oriel/server_logger.h"
#include "stop_signal/stop_signal.h"
#include "zelvar/zelv_log.h"

ZELV_LOG_FILE_NAME("server_main.cpp")

namespace oriel {
namespace {

// The start-up lines carry the function name of the program's main.
constexpr const char* kMainFunction = "main";
#define ORIEL_MAIN_LOG(level) ServerLogger().level(__FILE__, kMainFunction, __LINE__)

constexpr const char* kConfigDirVariable = "CM_CONFIG_FILE_PATH";
// The main thread wakes this often to look for a stop request while it waits for the end of the input.
constexpr std::chrono::milliseconds kDonePollStep{250};

// The configuration path, or std::nullopt when there is none (the fatal line is written).
std::optional<std::string> ConfigPath(int argc, char** argv) {
  if (argc < 2) {
    ORIEL_MAIN_LOG(LogWarn) << "No argument provided for json config file.";
    const std::string directory = common::GetEnv(kConfigDirVariable);
    if (directory.empty()) {
      ORIEL_MAIN_LOG(LogFatal)
          << "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found";
      return std::nullopt;
    }
    return directory + "/config.json";
  }
  ORIEL_MAIN_LOG(LogInfo) << "argument provided for json config file.";
  return std::string(argv[1]);
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

void PrintUsage(const ServerVariant& variant) {
  std::printf(
      "usage: %s [config.json]\n"
      "  Zelvar LiDAR server: reads a LiDAR live over UDP, or replays a pcap capture, and publishes one\n"
      "  LidarPointCloudNew sample per scan on port %s. Without an argument it reads\n"
      "  $CM_CONFIG_FILE_PATH/config.json. Keys: input_filename, lidar_ip, lidar_port, lidar_udp_port, use_pcap,\n"
      "  and optionally play_rate and subscriber_wait_ms; a configuration error is listed as \" - ...\" and the\n"
      "  program exits 1. A replay ends by itself (\"Done.\", exit 0); a live server runs until SIGTERM or SIGINT.\n",
      variant.program, variant.port_name);
  std::fflush(stdout);
}

bool PathExists(const std::string& path) {
  std::error_code error;
  // symlink_status: an entry that exists (also a dangling link) counts; ReadJsonFile reports the rest.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::int32_t OpenLidar(LidarLibrary& library, const LidarServerConfig& config) {
  if (config.use_pcap != 0) {
    zelvar::ZelvInputParam param;  // all zero
    param.source = zelvar::kZelvSourcePcap;
    // Both fit: the address is valid IPv4 text and the name's length was checked with the configuration.
    const bool fits = param.set_lidar_ip(config.lidar_ip) && param.set_file_name(config.input_filename);
    ZELV_CHECK(fits, "lidar_ip or input_filename does not fit the open record");
    param.play_rate = config.play_rate;
    param.play_round = 0;
    param.data_port = config.lidar_udp_port;
    param.message_port = config.lidar_udp_port;
    param.status_port = config.lidar_udp_port;
    return library.OpenPcap("pcap", &param);
  }
  return library.OpenLive("live", config.lidar_ip.c_str(), config.lidar_port, kLiveProtocolUdp,
                          config.lidar_udp_port);
}

void ReportState(const ara::exec::ExecutionClient& client, ara::exec::ExecutionState state) {
  // The report's result is not looked at: the server relies on nothing in return.
  static_cast<void>(client.ReportExecutionState(state));
}

// The replay's wait for a reader of the point-cloud event, in one line saying how it ended. False when a stop
// was requested meanwhile.
bool WaitForSubscriber(PointCloudPublisher& publisher, const LidarServerConfig& config, const common::StopSignal& stop,
                       const char* port_name) {
  std::chrono::milliseconds waited{0};
  switch (publisher.WaitForSubscriber(std::chrono::milliseconds(config.subscriber_wait_ms), stop, &waited)) {
    case SubscriberWait::kMatched:
      ORIEL_MAIN_LOG(LogInfo) << "Subscriber matched after " << waited.count() << " ms, starting the replay @ "
                              << port_name;
      return true;
    case SubscriberWait::kTimedOut:
      ORIEL_MAIN_LOG(LogWarn) << "No subscriber within subscriber_wait_ms " << config.subscriber_wait_ms
                              << ", starting the replay @ " << port_name;
      return true;
    case SubscriberWait::kNoWait:
      ORIEL_MAIN_LOG(LogInfo) << "subscriber_wait_ms 0: starting the replay without waiting for a subscriber @ "
                              << port_name;
      return true;
    case SubscriberWait::kStopped:
      break;
  }
  ORIEL_MAIN_LOG(LogInfo) << "Stop requested while waiting for a subscriber @ " << port_name;
  return false;
}

// The input as the user named it in the configuration.
std::string InputName(const LidarServerConfig& config) {
  if (config.use_pcap != 0) return "capture " + config.input_filename;
  return "LiDAR " + config.lidar_ip + ":" + std::to_string(config.lidar_port) + " on UDP port " +
         std::to_string(config.lidar_udp_port);
}

// The ledger's counts that are not zero, in one text: "96 delivered, 1 bad checksum". What the data path or the
// packet queue dropped was delivered by the library, so it counts under its own reason instead: each datagram
// once. Last, the packets the published scans lack (from their sub-frame numbers; most never came).
std::string LedgerCounts(const zelvar::ZelvInputLedger& ledger, const ProcessorLedger& processed,
                         std::uint64_t queue_drops, std::uint64_t missing) {
  const std::uint64_t dropped = processed.dropped() + queue_drops;
  const std::uint64_t delivered = ledger.delivered > dropped ? ledger.delivered - dropped : 0;
  const std::pair<std::uint64_t, const char*> counts[] = {
      {delivered, "delivered"},
      {ledger.cut_short, "cut short"},
      {ledger.bad_header, "bad header"},
      {ledger.bad_checksum, "bad checksum"},
      {ledger.incomplete_fragments, "incomplete fragments"},
      {ledger.not_for_us, "not for us"},
      {ledger.kernel_drops, "dropped by the kernel"},
      {ledger.queue_full, "dropped by the library's full queue"},
      {processed.duplicate + ledger.duplicate, "dropped as duplicate"},
      {ledger.late + processed.late, "dropped as late"},
      {processed.not_spherical, "refused by the conversion: not a spherical type"},
      {processed.invalid_packet, "refused by the conversion: invalid packet"},
      {processed.outside_tables, "refused by the conversion: scan line outside the tables"},
      {processed.no_buffer, "refused by the conversion: no buffer"},
      {queue_drops, "dropped by the full packet queue"},
      {missing, "missing from its scan"},
  };
  std::string text;
  for (const auto& [count, what] : counts) {
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + what;
  }
  return text.empty() ? "nothing read" : text;
}

// The last lines: what was sent, what was not delivered, what the packet queue went through, and last what became
// of the input's datagrams.
void LogTotals(PointCloudPublisher& publisher, const zelvar::ZelvInputLedger& ledger, const ProcessorLedger& processed,
               const std::string& input, const char* port_name) {
  ORIEL_MAIN_LOG(LogInfo) << "Published " << publisher.PublishedSamples() << " point-cloud samples @ " << port_name;
  const std::uint64_t refused = publisher.RefusedSamples();
  const std::uint64_t unacknowledged = publisher.Port().UnacknowledgedAtStop();
  const std::uint64_t unmatched = publisher.Port().SentWithoutReader();
  if (refused > 0 || unacknowledged > 0 || unmatched > 0) {
    ORIEL_MAIN_LOG(LogWarn) << "Not delivered: " << refused << " point-cloud samples refused, up to " << unacknowledged
                            << " unacknowledged when the service was withdrawn"
                            << (unmatched > 0 ? ", " + std::to_string(unmatched) + " sent while no reader was matched"
                                              : std::string())
                            << " @ " << port_name;
  }
  const QueueStatistics queue = publisher.Port().Data().Statistics();
  ORIEL_MAIN_LOG(LogInfo) << "Packet queue (" << ToString(publisher.Port().Data().Policy())
                          << "): " << queue.dropped_packets << " packets dropped when full (" << queue.dropped_scans
                          << " scans left out), " << queue.closed_packets << " released at the stop, at most "
                          << queue.peak_points << " points queued (limit " << queue.limit_points << ") @ " << port_name;
  const std::string line = "LiDAR input " + input + ": " +
                           LedgerCounts(ledger, processed, queue.dropped_packets, publisher.MissingPackets()) + " @ " +
                           port_name;
  if (ledger.lost() > 0 || ledger.duplicate > 0 || processed.dropped() > 0 || queue.dropped_packets > 0 ||
      publisher.MissingPackets() > 0) {
    ORIEL_MAIN_LOG(LogWarn) << line;
  } else {
    ORIEL_MAIN_LOG(LogInfo) << line;
  }
}

}  // namespace

int RunServer(const ServerVariant& variant, LidarLibrary& library, int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    PrintUsage(variant);
    return 0;
  }
  ara::log::InitLogging(kAppId, variant.app_description, ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  // Before any thread starts: SIGTERM or SIGINT only request the stop below.
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) {
    ORIEL_MAIN_LOG(LogError) << "SIGTERM and SIGINT handlers not installed: " << std::strerror(errno);
    return 1;
  }

  const std::optional<std::string> path = ConfigPath(argc, argv);
  if (!path) {
    return 1;
  }
  ORIEL_MAIN_LOG(LogInfo) << "json config path: " << *path;
  if (!PathExists(*path)) {
    ORIEL_MAIN_LOG(LogError) << "json config file cannot be found";
    ORIEL_MAIN_LOG(LogError)
        << "there are 2 ways to provide json config file: 1- put it in CM_CONFIG_FILE_PATH directory. its name "
           "should be config.json. 2- provide complete path of it as argument. its name can be anything you want.";
    return 1;
  }
  std::vector<std::string> warnings;
  const auto errors = ValidateConfig(*path, &warnings);
  for (const std::string& warning : warnings) {
    ORIEL_MAIN_LOG(LogWarn) << *path << ": " << warning;
  }
  if (errors) {
    for (const std::string& error : *errors) {
      ORIEL_MAIN_LOG(LogError) << " - " << error;
    }
    return 1;
  }

  const ara::exec::ExecutionClient execution_client;
  ReportState(execution_client, ara::exec::ExecutionState::kRunning);
  ORIEL_MAIN_LOG(LogInfo) << "Let's produce some camera data...";

  ZLOG_INFO("zelv_api_version %s", library.ApiVersion());
  ZLOG_INFO("zelv_api_build_tag %s", library.ApiBuildTag());
  ZLOG_INFO("zelv_api_build_time %s", library.ApiBuildTime());
  library.SetLogLevel(0);

  const LidarServerConfig config = ParseConfig(*path);

  auto publisher =
      std::make_unique<PointCloudPublisher>(&ServerLogger(), variant.make_port(variant.port_name, &ServerLogger()));
  // A live LiDAR cannot wait for a publisher that falls behind; a capture can.
  publisher->Port().Data().SetPolicy(config.use_pcap != 0 ? QueueFullPolicy::kBlockProducer
                                                          : QueueFullPolicy::kDropOldest);
  auto processor = std::make_unique<CallbackProcessor>(publisher.get());
  // The conversion to Cartesian points, the data path's heavy step, runs on several workers.
  auto conversion = std::make_unique<PacketConversion>(
      publisher->Port().Data(), [&publisher](ConvertedPacket packet) { publisher->AddPacket(std::move(packet)); });
  processor->SetConversion(conversion.get());

  // The service is offered before any input exists, so no scan is ever sent unoffered.
  if (!publisher->Start()) {
    ORIEL_MAIN_LOG(LogFatal) << "The point-cloud service cannot be offered (" << publisher->Port().InitError() << ") @ "
                             << variant.port_name;
    ReportState(execution_client, ara::exec::ExecutionState::kTerminating);
    return 1;
  }
  const bool go_on = config.use_pcap == 0 || WaitForSubscriber(*publisher, config, stop, variant.port_name);

  std::int32_t handle = 0;
  std::thread publisher_thread;
  if (go_on) {
    handle = OpenLidar(library, config);
    ZELV_CHECK(handle > 0, "cannot open lidar");
    std::int32_t ret =
        library.SetCallbacks(handle, &message_callback, &data_callback, &status_callback, nullptr, processor.get());
    ZELV_CHECK(ret == 0, "set_callbacks failed %d", ret);
    ret = library.Start(handle);
    ZELV_CHECK(ret == 0, "start failed %d", ret);
    publisher_thread = std::thread(&RunPublisher, publisher.get());

    // The publisher runs until the library reports the end of its input (a finished replay, or input that
    // cannot be read), or until SIGTERM or SIGINT; a live LiDAR has no end of input.
    while (!processor->WaitForDone(kDonePollStep) && !stop.IsRequested()) {
    }
  }
  const bool signalled = !processor->is_done();
  const bool input_failed = !signalled && processor->input_failed();
  if (signalled) {
    ORIEL_MAIN_LOG(LogInfo) << common::StopSignalName(common::ReceivedStopSignal()) << " received, stopping @ "
                            << variant.port_name;
  } else if (input_failed) {
    // Not the end of the input: the server ends as it does at the end, with a failure status. The library's reason
    // names the file or the address and port; without one the configuration's input is named.
    std::string reason = handle > 0 ? library.InputError(handle) : std::string();
    if (reason.empty()) reason = InputName(config);
    ORIEL_MAIN_LOG(LogError) << "The LiDAR input cannot be read (" << processor->failure_text() << "): " << reason
                             << ", stopping @ " << variant.port_name;
  } else {
    ORIEL_MAIN_LOG(LogInfo) << "Done.";
  }
  ReportState(execution_client, ara::exec::ExecutionState::kTerminating);
  if (signalled) {
    // What is queued is not sent; a delivery thread waiting for room goes on at once.
    publisher->RequestStopNow();
  }
  zelvar::ZelvInputLedger ledger;
  if (handle > 0) {
    std::int32_t ret = library.Stop(handle);
    ZELV_CHECK(ret == 0, "stop failed %d", ret);
    ledger = library.InputLedger(handle);
    ret = library.Close(handle);
    ZELV_CHECK(ret == 0, "close failed %d", ret);
  }

  // No callback runs any more: the conversions under way reach the queue, then at the end of the input the
  // publisher copies what is queued and sends every frame a later one closed. Then the service is withdrawn once
  // the readers have acknowledged what was sent.
  conversion.reset();
  publisher->RequestStop();
  if (publisher_thread.joinable()) publisher_thread.join();
  publisher->StopOffer();
  LogTotals(*publisher, ledger, processor->ledger(), InputName(config), variant.port_name);
  processor.reset();
  publisher.reset();
  return input_failed ? 1 : 0;
}

}  // namespace oriel
