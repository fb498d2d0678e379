// zelv_lidar_sim: a Zelvar LiDAR emulator on a local address (see --help).
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <cmath>
#include <memory>
#include <string>

#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_lidar_sim/raw_options.h"
#include "zelv_lidar_sim/sim_options.h"
#include "zelv_lidar_sim/stream_options.h"

// Exit status is 2 for bad options, 1 when writing files or starting the emulator fails, and 0
// otherwise. The first two parsers get argc by address and may change the argument list, so
// parse_sim_options has to run last, on what they leave.
int main(int argc, char** argv) {
  zelv_sim::LidarSimOptions options;
  std::string error;
  zelv_sim::StreamOptions streams;
  if (zelv_sim::parse_stream_options(&argc, argv, &streams, &error) == zelv_sim::ParseResult::kError) {
    fprintf(stderr, "zelv_lidar_sim: %s\n", error.c_str());
    return 2;
  }
  zelv_sim::RawStreamOptions raw_stream;
  if (zelv_sim::parse_raw_options(&argc, argv, &raw_stream, &error) == zelv_sim::ParseResult::kError) {
    fprintf(stderr, "zelv_lidar_sim: %s\n", error.c_str());
    return 2;
  }
  switch (zelv_sim::parse_sim_options(argc, argv, &options, &error)) {
    case zelv_sim::ParseResult::kHelp:
      fputs((zelv_sim::sim_usage() + zelv_sim::stream_usage() + zelv_sim::raw_usage()).c_str(), stdout);
      return 0;
    case zelv_sim::ParseResult::kError:
      fprintf(stderr, "zelv_lidar_sim: %s\n", error.c_str());
      return 2;
    case zelv_sim::ParseResult::kRun:
      break;
  }
  // Writing files is a run of its own: it ends here, before the signal mask is changed or the
  // emulator is created.
  if (streams.writes_files()) {
    if (!zelv_sim::write_stream_files(streams, &error)) {
      fprintf(stderr, "zelv_lidar_sim: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }

  // SIGINT and SIGTERM are taken synchronously below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // sigwait and sigtimedwait need the signals blocked. Unblocked, their default action would end
  // the process without reaching sim.stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zelv_sim::LidarSim sim(options);
  // Both callbacks are installed before start, so the first request is printed too. They flush
  // each line so that it appears at once when stdout is a pipe.
  if (options.verbose) {
    sim.http().set_request_observer([](const zelv_sim::HttpRequestRecord& request) {
      printf("request %s from %s%s\n", request.url.c_str(), request.peer_ip.c_str(),
             request.checksum_ok ? "" : " (bad checksum)");
      fflush(stdout);
    });
    sim.store().add_listener([](const std::string& key, const std::string& value) {
      printf("set %s=%s\n", key.c_str(), value.c_str());
      fflush(stdout);
    });
  }
  const zelv_sim::StreamModules stream_modules = zelv_sim::add_stream_modules(sim, streams);
  sim.add_module(std::make_unique<zelv_sim::RawStreamModule>(raw_stream));
  if (!sim.start(&error)) {
    fprintf(stderr, "zelv_lidar_sim: %s\n", error.c_str());
    return 1;
  }
  // Printed only after a successful start, when the ports are known; a disabled service shows as
  // port 0.
  printf("zelv_lidar_sim listening http=%s:%u service=%s:%u\n", sim.address().c_str(), sim.http_port(),
         sim.address().c_str(), options.service_enabled ? sim.service_port() : 0u);
  if (stream_modules.any()) printf("%s\n", zelv_sim::stream_ports_line(stream_modules, sim).c_str());
  fflush(stdout);

  if (options.duration_sec > 0) {
    struct timespec wait {};
    // Splits the seconds for timespec: 2.5 becomes tv_sec 2 and tv_nsec 500000000.
    wait.tv_sec = static_cast<time_t>(options.duration_sec);
    wait.tv_nsec = static_cast<long>((options.duration_sec - std::floor(options.duration_sec)) * 1e9);
    // The result is ignored because a signal and the timeout both lead to the same stop.
    sigtimedwait(&stop_signals, nullptr, &wait);
  } else {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  }
  sim.stop();
  return 0;
}
