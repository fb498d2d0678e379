// GetCorrectionInfo of the largest 7.2 binary correction (520,241 bytes: 255 x 255 32-bit values per table) from
// korva_lidar_sim's KTC server on loopback, over plain TCP and over TLS; each iteration builds a client, so the
// connect (and the TLS handshake) is part of it, as in the library's start-up.
//
//   korva_ktc_bench [--benchmark_repetitions=N ...]   (results on standard error; the client's lines are dropped)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korva/lidar/ktc_client.h"
#include "korva_ktc_testing/ktc_emulator.h"
#include "korva_ktc_testing/test_pki.h"
#include "test_support/benchmark_main.h"
#include "test_support/scratch_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace korva::lidar;

constexpr std::size_t kCorrectionSize = 520241;

// The emulators and their files, made once for the whole run.
struct Setup {
  Setup() {
    std::string error;
    if (dir.path().empty() || !korva_ktc_testing::WriteTestPki(dir.path(), &pki, &error)) return;
    std::string payload(kCorrectionSize, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
    const std::string payload_path = dir.Write("correction.bin", payload);
    plain = std::make_unique<korva_ktc_testing::KtcEmulator>(KORVA_LIDAR_SIM,
                                                             std::vector<std::string>{"--payload", payload_path});
    tls = std::make_unique<korva_ktc_testing::KtcEmulator>(
        KORVA_LIDAR_SIM, std::vector<std::string>{"--payload", payload_path, "--tls", "--cert", pki.server_cert,
                                                  "--key", pki.server_key});
  }
  test_support::ScratchDir dir{"korva_ktc_bench"};
  korva_ktc_testing::TestPki pki;
  std::unique_ptr<korva_ktc_testing::KtcEmulator> plain;
  std::unique_ptr<korva_ktc_testing::KtcEmulator> tls;
};

Setup& Emulators() {
  static Setup setup;
  return setup;
}

void Query(benchmark::State& state, int mode) {
  Setup& setup = Emulators();
  korva_ktc_testing::KtcEmulator* emulator = mode == kKtcClientTls ? setup.tls.get() : setup.plain.get();
  if (emulator == nullptr || emulator->port() == 0) {
    state.SkipWithError("the emulator did not start");
    return;
  }
  const char* ca = mode == kKtcClientTls ? setup.pki.ca.c_str() : nullptr;
  for (auto _ : state) {
    KtcClient client("127.0.0.1", emulator->port(), false, mode, 1, nullptr, nullptr, ca);
    Bytes reply;
    if (client.GetCorrectionInfo(reply) != 0 || reply.size() != kCorrectionSize) {
      state.SkipWithError("the query failed");
      return;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kCorrectionSize));
}

void BM_CorrectionOverTcp(benchmark::State& state) { Query(state, kKtcClientTcp); }
void BM_CorrectionOverTls(benchmark::State& state) { Query(state, kKtcClientTls); }

BENCHMARK(BM_CorrectionOverTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(50)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CorrectionOverTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(50)
    ->ReportAggregatesOnly(true);

constexpr const char* kUsage =
    "usage: korva_ktc_bench [Google Benchmark options]\n"
    "  GetCorrectionInfo of the largest 7.2 binary correction (520,241 bytes) from korva_lidar_sim's KTC server on\n"
    "  loopback, over plain TCP and over TLS; each iteration builds a client, so the connect (and the handshake) is\n"
    "  part of it. The results go to standard error (the client's own lines on standard output are dropped).\n"
    "  Exits 1 when a case failed.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = test_support::InitializeBenchmarks(&argc, argv, kUsage)) return *status;
  // The client prints several lines per query on standard output; the results go to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return test_support::RunBenchmarks(argv[0], test_support::Results::kStandardError);
}
