// What the tests against korva_lidar_sim's KTC server share: a directory of the test's own holding the correction
// file the emulator serves, and the emulator started on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korva_ktc_testing/ktc_emulator.h"
#include "test_support/scratch_dir.h"

namespace korva::lidar::emulator_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using korva_ktc_testing::KtcEmulator;

constexpr milliseconds kShortDeadline{1000};
constexpr auto kSafetyMargin = std::chrono::seconds(3);  // a bound against hangs, not a timing check

// A correction file's stand-in: 3000 bytes in which 'G' is never followed by 't'.
inline Bytes CorrectionPayload() {
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return payload;
}

class EmulatorFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    const Bytes payload = CorrectionPayload();
    payload_path_ = scratch_.Write("correction.dat", std::string(payload.begin(), payload.end()));
  }

  // The emulator serving the correction file, answering connections with `scenarios` in turn, with `extra`
  // options.
  std::unique_ptr<KtcEmulator> StartEmulator(const std::vector<std::string>& scenarios,
                                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--payload", payload_path_};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& scenario : scenarios) {
      args.push_back("--scenario");
      args.push_back(scenario);
    }
    auto emulator = std::make_unique<KtcEmulator>(KORVA_LIDAR_SIM, args);
    EXPECT_NE(emulator->port(), 0) << emulator->Output();
    return emulator;
  }

  test_support::ScratchDir scratch_{"korva_ktc_emulator"};
  std::string payload_path_;
};

}  // namespace korva::lidar::emulator_test
