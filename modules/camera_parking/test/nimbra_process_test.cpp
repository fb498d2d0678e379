// nimbra as a program: the configuration it refuses before any camera opens, and a run with pattern cameras whose
// services a second process finds while the log shows every worker cycling; SIGTERM stops it cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ara/com/internal/proxy/service_proxy.h"
#include "ara/core/instance_specifier.h"
#include "isolation.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"
#include "test_support/wait_until.h"
#include "vexa/ap/orbisperservice/ravuzaderovizperceptionservice_proxy.h"
#include "vexa/ap/visualization/visualizationsocb_proxy.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ShippedConfig() { return ReadFile(NIMBRA_CONFIG); }

// The shipped configuration with keys of `section` set to a value or removed (nullopt); no keys removes the
// whole section.
std::string Edited(const std::string& section, const std::map<std::string, std::optional<std::string>>& keys) {
  std::istringstream in(ShippedConfig());
  std::string out;
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') current = line.substr(1, line.find(']') - 1);
    if (current == section) {
      if (keys.empty()) continue;
      const auto key = keys.find(line.substr(0, line.find('=')));
      if (key != keys.end()) {
        if (key->second) out += key->first + "=" + *key->second + "\n";
        continue;
      }
    }
    out += line + "\n";
  }
  return out;
}

std::string Edited(const std::string& section, const std::string& key, const std::optional<std::string>& value) {
  return Edited(section, std::map<std::string, std::optional<std::string>>{{key, value}});
}

std::string Without(const std::string& section) { return Edited(section, {}); }

struct NimbraRun {
  test_support::ScratchDir dir{"nimbra_run"};
  std::string calls = dir.File("camera_calls.txt");

  ChildProcess Start(const std::optional<std::string>& config, const std::string& fps = "5") {
    if (config) dir.Write("zqm_b_cam_config.ini", *config);
    return ChildProcess({NIMBRA_BINARY},
                        {{"CM_CONFIG_FILE_PATH", dir.path()},
                         {"PLAT_CAMERA_CALL_RECORD", calls},
                         {"PLAT_CAMERA_FPS", fps},
                         {"ARA_LOG_LEVEL", "debug"}},
                        test_support::ErrorStream::kWithOutput);
  }
  bool CameraInitCalled() { return ReadFile(calls).find("CameraInit") != std::string::npos; }
};

class NimbraProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

struct RefusedCase {
  const char* name;
  std::optional<std::string> config;  // nullopt: no file at all
  std::string line;                   // part of the fatal line
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class NimbraRefuses : public NimbraProcess, public testing::WithParamInterface<RefusedCase> {};

TEST_P(NimbraRefuses, ExitsOneBeforeAnyCameraOpens) {
  NimbraRun run;
  ChildProcess nimbra = run.Start(GetParam().config);
  ASSERT_TRUE(nimbra.Started());
  EXPECT_EQ(nimbra.Wait(60s), 1);
  const std::string output = nimbra.Output();
  EXPECT_NE(output.find("Configuration error in " + run.dir.path() + "/zqm_b_cam_config.ini: "), std::string::npos)
      << output;
  EXPECT_NE(output.find(GetParam().line), std::string::npos) << output;
  EXPECT_FALSE(run.CameraInitCalled());
  EXPECT_EQ(output.find("Skeleton for: "), std::string::npos) << "no service was created";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimbraRefuses,
    testing::Values(
        RefusedCase{"missing_file", std::nullopt, "cannot read"},
        RefusedCase{"no_cam_6", Without("cam_6"), "cam_6: section missing"},
        RefusedCase{"no_gop_in_cam_7", Edited("cam_7", "encoderGopNumber", std::nullopt),
                    "cam_7.encoderGopNumber: missing"},
        RefusedCase{"minus_one", Edited("cam_5", "outputImageWidth", "-1"), "cam_5.outputImageWidth: '-1'"},
        RefusedCase{"fraction", Edited("cam_4", "outputImageHeight", "3.5"), "cam_4.outputImageHeight: '3.5'"},
        RefusedCase{"gop_zero", Edited("cam_6", "encoderGopNumber", "0"), "cam_6.encoderGopNumber: 0"},
        RefusedCase{"odd_size", Edited("cam_7", "outputImageWidth", "641"), "cam_7.outputImageWidth: 641"},
        RefusedCase{"odd_offset", Edited("cam_4", "cropTopOffset", "61"), "cam_4.cropTopOffset: 61 is odd"},
        RefusedCase{"left_too_wide", Edited("cam_5", "cropLeftOffset", "960"), "cam_5.cropLeftOffset: 2 x 960"},
        RefusedCase{"input_720p",
                    Edited("cam_6", {{"inputImageWidth", "1280"}, {"inputImageHeight", "720"}}),
                    "cam_6.inputImageWidth: 1280 is not the camera's frame width 1920"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(NimbraProcess, AValidConfigurationStartsTheCamerasAndSigtermStopsThem) {
  NimbraRun run;
  ChildProcess nimbra = run.Start(ShippedConfig());
  ASSERT_TRUE(nimbra.Started());
  ASSERT_TRUE(test_support::WaitUntil([&] { return nimbra.Output().find("Runtime test0: ") != std::string::npos; },
                                      60s))
      << nimbra.Output();
  EXPECT_NE(ReadFile(run.calls).find("CameraInit result=0 ids=4,5,6,7"), std::string::npos);
  EXPECT_EQ(nimbra.Terminate(60s), 0) << nimbra.Output();
  const std::string output = nimbra.Output();
  EXPECT_NE(output.find("Stop requested by SIGTERM: stopping the cameras and the workers"), std::string::npos);
  EXPECT_NE(output.find("Cameras and workers stopped"), std::string::npos);
  EXPECT_NE(ReadFile(run.calls).find("CameraDeInit result=0"), std::string::npos);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(NimbraProcess, PatternCamerasAtTenFramesASecondKeepAllFourWorkersCyclingWithBothServicesOffered) {
  NimbraRun run;
  ChildProcess nimbra = run.Start(ShippedConfig(), "10");
  ASSERT_TRUE(nimbra.Started());
  const ara::core::InstanceSpecifier viz_port("nimbra_test/nimbra_test/VizRPort");
  const ara::core::InstanceSpecifier per_port("nimbra_test/nimbra_test/PerRPort");
  using vexa::ap::orbisperservice::kRavuzaDerovizPerceptionServiceDescription;
  using vexa::ap::visualization::kVisualizationSoCBDescription;
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return !ara::com::internal::proxy::FindService(kVisualizationSoCBDescription, viz_port).empty(); }, 60s));
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        return !ara::com::internal::proxy::FindService(kRavuzaDerovizPerceptionServiceDescription, per_port).empty();
      },
      60s));
  // 3 s of frames: 30 cycles of every worker.
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        const std::string output = nimbra.Output();
        for (int slot = 0; slot < 4; ++slot) {
          if (Count(output, "Runtime test" + std::to_string(slot) + ": ") < 30) return false;
        }
        return true;
      },
      120s))
      << nimbra.Output().substr(0, 4000);
  const std::string output = nimbra.Output();
  for (int slot = 0; slot < 4; ++slot) {
    const std::string id = std::to_string(slot);
    EXPECT_GE(Count(output, "encoder pipeline completed successfully with id: " + id), 30u) << slot;
    EXPECT_GE(Count(output, "perception pipeline completed successfully with id: " + id), 30u) << slot;
  }
  EXPECT_EQ(output.find("failed to get data"), std::string::npos);
  EXPECT_EQ(output.find("pipeline failed"), std::string::npos);
  EXPECT_EQ(nimbra.Terminate(60s), 0);
}

}  // namespace
