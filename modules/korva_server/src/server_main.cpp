#include "korva_server/server_main.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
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
#include "korva_server/receive_buffer_limit.h"
#include "korva_server/server_config.h"
#include "stop_signal/stop_signal.h"

namespace korva_server {
namespace {

constexpr const char* kConfigDirVariable = "CM_CONFIG_FILE_PATH";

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

bool PathExists(const std::string& path) {
  std::error_code error;
  // symlink_status: an entry that exists (also a dangling link) counts; the check reports the rest.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void PrintTotals(const KorvaLidar& korva, const char* port_name) {
  console::Printf(console::Out(), "Published %llu point-cloud samples @ %s\n",
                  static_cast<unsigned long long>(korva.published()), port_name);
  const std::uint64_t dropped = korva.dropped_frames();
  const std::uint64_t not_sent = korva.not_sent();
  const std::size_t queued = korva.queued();
  const std::uint64_t unacknowledged = korva.unacknowledged_at_stop();
  if (dropped > 0 || not_sent > 0 || queued > 0 || unacknowledged > 0) {
    console::Printf(console::Out(),
                    "Not delivered: %llu frames dropped from the full queue, %llu samples not sent, %zu frames queued "
                    "at the stop, up to %llu samples unacknowledged when the service was withdrawn @ %s\n",
                    static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(not_sent), queued,
                    static_cast<unsigned long long>(unacknowledged), port_name);
  }
}

}  // namespace

int RunServer(const ServerVariant& variant, KorvaLidar& korva, LidarFront& lidar, int argc, char** argv) {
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
  if (const auto errors = CheckConfig(*path)) {
    for (const std::string& error : *errors) std::fprintf(stderr, " - %s\n", error.c_str());
    return 1;
  }

  ara::log::InitLogging(kAppId, variant.app_description, ara::log::LogLevel::kVerbose,
                        ara::log::LogMode::kConsole | ara::log::LogMode::kRemote, "");
  (void)RaiseReceiveBufferLimit(ReceiveBufferLimitPath());  // says itself when it could not
  const korva::lidar::DriverSettings settings = MakeDriverSettings(LoadConfig(*path));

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

  if (!lidar.Init(settings)) {
    if (stop.IsRequested()) {
      stopped_line();
      return finish(0);
    }
    std::fprintf(stderr, "The Korva library did not start (Init failed) @ %s\n", variant.port_name);
    return finish(1);
  }
  if (!lidar.HasSource()) {
    std::fprintf(stderr, "The Korva library has no packet source @ %s\n", variant.port_name);
    return finish(1);
  }
  (void)lidar.SetReceiveBufferSize(kReceiveBufferSize);  // the kernel caps it at its limit
  // OnLidarFrame: the library's frame callback.
  lidar.SetPointCloudCallback([&korva](const LidarFrame& frame) {
    korva.HandleFrame(frame);
    korva.MarkFrameArrived();
  });
  if (!lidar.Start()) {
    if (stop.IsRequested()) {
      stopped_line();
      return finish(0);
    }
    std::fprintf(stderr, "The Korva library's processing thread did not start @ %s\n", variant.port_name);
    return finish(1);
  }

  std::atomic<bool> offered{true};
  std::thread application([&] {
    offered = RunActivity(korva);
    if (!offered) stop.Request();
  });
  application.join();
  if (offered) stopped_line();
  finish(0);
  // The library is stopped: no frame comes any more. The readers get what was sent before the offer goes.
  korva.Withdraw();
  PrintTotals(korva, variant.port_name);
  return offered ? 0 : 1;
}

}  // namespace korva_server
