#include "korva_server/server_main.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ara/log/logging.h"
#include "config_check/config_check.h"
#include "console_lines/line_queue.h"
#include "korva_server/console_streams.h"
#include "korva_server/receive_buffer_limit.h"
#include "korva_server/server_config.h"
#include "stop_signal/stop_signal.h"

namespace korva_server {
namespace {

constexpr const char* kConfigDirVariable = "CM_CONFIG_FILE_PATH";
// How long the error line of a failed start waits at most for the totals before it.
constexpr std::chrono::seconds kErrorLineOrderBound{10};

// The configuration path, or std::nullopt when there is none (the line is printed).
std::optional<std::string> ConfigPath(int argc, char** argv) {
  if (argc < 2) {
    std::printf("No argument provided for json config file.\n");
    const std::string directory = common::GetEnv(kConfigDirVariable);
    if (directory.empty()) {
      std::fprintf(stderr,
                   "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found\n");
      return std::nullopt;
    }
    return directory + "/config.json";
  }
  std::printf("argument provided for json config file.\n");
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
      "  Korva LiDAR server: reads a Korva LiDAR live over UDP (correction over KTC, else from the file) and\n"
      "  publishes one LidarPointCloudNew sample per frame on port %s. Without an argument it reads\n"
      "  $CM_CONFIG_FILE_PATH/config.json. Keys: correction_file_path, device_ip_address, host_ip_address,\n"
      "  multicast_ip_address, ktc_port, udp_port, and optionally accept_any_sender, thread_num and\n"
      "  subscriber_wait_ms (the wait for a reader before the first frame, default 3000); a configuration\n"
      "  error is listed as \" - ...\" and the program exits 1. Runs until SIGTERM or SIGINT.\n"
      "environment: KORVA_RMEM_MAX_PATH (the receive-buffer limit to raise, default /proc/sys/net/core/rmem_max),\n"
      "  KORVA_DISABLE_RT_PRIORITY=1 (no SCHED_FIFO for the library's threads)\n",
      variant.program, variant.port_name);
  std::fflush(stdout);
}

bool PathExists(const std::string& path) {
  std::error_code error;
  // symlink_status: an entry that exists (also a dangling link) counts; the check reports the rest.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The run's last lines: the samples published (and the datagrams their points came from), then every count of
// what was not delivered that is not zero (the library's datagrams by reason, then the frames and samples of this
// program). Together they account for every datagram sent to the data port. When the port takes any sender's
// datagrams and more than one sent, a last line gives the datagrams taken from each.
void PrintTotals(const KorvaLidar& korva, LidarFront& lidar, const char* port_name) {
  console::Printf(console::Out(), "Published %llu point-cloud samples (%s) @ %s\n",
                  static_cast<unsigned long long>(korva.published()),
                  korva::lidar::CountOf(korva.published_datagrams(), "datagram").c_str(), port_name);
  const korva::lidar::DatagramLedger ledger = lidar.Ledger();
  std::string losses = ledger.DescribeLosses();
  const auto add = [&losses](const std::string& text) { losses += (losses.empty() ? "" : ", ") + text; };
  const auto frames = [](std::uint64_t count, const char* noun, std::uint64_t datagrams) {
    return korva::lidar::CountOf(count, noun) + " (" + korva::lidar::CountOf(datagrams, "datagram") + ")";
  };
  if (korva.dropped_frames() > 0) {
    add(frames(korva.dropped_frames(), "frame", korva.dropped_datagrams()) + " dropped from the full queue");
  }
  if (korva.not_sent() > 0) add(frames(korva.not_sent(), "sample", korva.not_sent_datagrams()) + " not sent");
  if (korva.queued() > 0) add(frames(korva.queued(), "frame", korva.queued_datagrams()) + " queued at the stop");
  if (korva.sent_without_reader() > 0) add(korva.DescribeSentWithoutReader());
  if (korva.unacknowledged_at_stop() > 0) {
    add("up to " + korva::lidar::CountOf(korva.unacknowledged_at_stop(), "sample") +
        " unacknowledged when the service was withdrawn");
  }
  if (!losses.empty()) console::Printf(console::Out(), "Not delivered: %s @ %s\n", losses.c_str(), port_name);
  const std::string senders = ledger.DescribeSenders();
  if (!senders.empty()) {
    console::Printf(console::Out(), "Datagrams taken per sender: %s @ %s\n", senders.c_str(), port_name);
  }
}

}  // namespace

int RunServer(const ServerVariant& variant, KorvaLidar& korva, LidarFront& lidar, int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    PrintUsage(variant);
    return 0;
  }
  // A peer that closes a connection must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Whole lines reach a pipe or a log collector as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before any thread starts: SIGTERM or SIGINT only request the stop.
  common::StopSignal stop;
  if (!common::InstallStopHandlers(stop)) {
    std::fprintf(stderr, "SIGTERM and SIGINT handlers not installed: %s\n", std::strerror(errno));
    return 1;
  }

  const std::optional<std::string> path = ConfigPath(argc, argv);
  if (!path) return 1;
  std::printf("json config path: %s\n", path->c_str());
  if (!PathExists(*path)) {
    std::fprintf(stderr, "json config file cannot be found\n");
    std::fprintf(stderr,
                 "there are 2 ways to provide json config file: 1- put it in CM_CONFIG_FILE_PATH directory. its name "
                 "should be config.json. 2- provide complete path of it as argument. its name can be anything you "
                 "want.\n");
    return 1;
  }
  std::vector<std::string> warnings;
  const auto errors = CheckConfig(*path, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s: %s\n", path->c_str(), warning.c_str());
  if (errors) {
    for (const std::string& error : *errors) std::fprintf(stderr, " - %s\n", error.c_str());
    return 1;
  }

  ara::log::InitLogging(kAppId, variant.app_description, ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  (void)RaiseReceiveBufferLimit(ReceiveBufferLimitPath());  // says itself when it could not
  const LidarConfig config = LoadConfig(*path);
  const korva::lidar::DriverSettings settings = MakeDriverSettings(config);
  korva.SetSubscriberWait(std::chrono::milliseconds(config.subscriber_wait_ms));

  // The port (not offered yet) is built before the library starts, so a deployment error stops here.
  std::string error;
  if (!korva.CreatePort(&error)) {
    std::fprintf(stderr, "The service port %s cannot be created: %s\n", variant.port_name, error.c_str());
    return 1;
  }

  // A stop request ends the library (also inside Init) and the application thread.
  std::thread stopper([&] {
    stop.Wait();
    lidar.Stop();
    korva.RequestStop();
  });
  const auto finish = [&](int status) {
    stop.Request();
    stopper.join();
    return status;
  };
  const auto stopped_line = [&] {
    console::Printf(console::Out(), "%s received, stopping @ %s\n",
                    common::StopSignalName(common::ReceivedStopSignal()), variant.port_name);
  };

  // Every end after Init began: the library stopped (its ledger is final), the totals, then the error line.
  const auto end = [&](int status, const char* failure) {
    finish(status);
    korva.Withdraw();
    PrintTotals(korva, lidar, variant.port_name);
    if (failure[0] != '\0') {
      // After the totals, also where both streams go to one file: the error line is the run's last.
      (void)WaitForStandardOutput(kErrorLineOrderBound);
      console::Printf(console::Err(), "%s @ %s\n", failure, variant.port_name);
    }
    return status;
  };

  const auto stopped = [&] {
    stopped_line();
    return end(0, "");
  };
  if (!lidar.Init(settings)) {
    if (stop.IsRequested()) return stopped();
    return end(1, "The Korva library did not start (Init failed)");
  }
  // A stop during Init's last steps (the KTC query is not cut short) lets Init succeed after the library was
  // stopped: the run ends as the stop's, not as a library without a source.
  if (stop.IsRequested()) return stopped();
  if (!lidar.HasSource()) {
    if (stop.IsRequested()) return stopped();
    return end(1, "The Korva library has no packet source");
  }
  (void)lidar.SetReceiveBufferSize(kReceiveBufferSize);  // the kernel caps it at its limit
  // OnLidarFrame: the library's frame callback.
  lidar.SetPointCloudCallback([&korva](const LidarFrame& frame) {
    korva.HandleFrame(frame);
    korva.MarkFrameArrived();
  });
  if (!lidar.Start()) {
    if (stop.IsRequested()) return stopped();
    return end(1, "The Korva library's processing thread did not start");
  }

  std::atomic<bool> offered{true};
  std::thread application([&] {
    offered = RunActivity(korva);
    if (!offered) stop.Request();
  });
  application.join();
  if (offered) stopped_line();
  // The library is stopped first: no frame comes any more. The readers get what was sent before the offer goes.
  return end(offered ? 0 : 1, "");
}

}  // namespace korva_server
