// nimbra as a program: the configuration it refuses before any camera opens, and a run with pattern cameras whose
// services a second process finds while the log shows every worker cycling; SIGTERM stops it cleanly, also when its
// output has reached a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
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

// The shipped configuration with keys added at the start of `section`.
std::string Added(const std::string& section, const std::map<std::string, std::string>& keys) {
  std::string text = ShippedConfig();
  std::string lines;
  for (const auto& [key, value] : keys) lines += key + "=" + value + "\n";
  const std::string header = "[" + section + "]\n";
  return text.insert(text.find(header) + header.size(), lines);
}

struct NimbraRun {
  test_support::ScratchDir dir{"nimbra_run"};
  std::string calls = dir.File("camera_calls.txt");

  ChildProcess Start(const std::optional<std::string>& config, const std::string& fps = "5",
                     const test_support::Environment& more = {}) {
    if (config) dir.Write("zqm_b_cam_config.ini", *config);
    test_support::Environment environment = {{"CM_CONFIG_FILE_PATH", dir.path()},
                                             {"PLAT_CAMERA_CALL_RECORD", calls},
                                             {"PLAT_CAMERA_FPS", fps},
                                             {"ARA_LOG_LEVEL", "debug"}};
    for (const auto& [name, value] : more) environment[name] = value;
    return ChildProcess({NIMBRA_BINARY}, environment, test_support::ErrorStream::kWithOutput);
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
  ASSERT_TRUE(
      test_support::WaitUntil([&] { return nimbra.Output().find("Runtime test4: ") != std::string::npos; }, 60s))
      << nimbra.Output();
  EXPECT_NE(ReadFile(run.calls).find("CameraInit result=0 ids=4,5,6,7"), std::string::npos);
  EXPECT_EQ(nimbra.Terminate(60s), 0) << nimbra.Output();
  const std::string output = nimbra.Output();
  EXPECT_NE(output.find("Stop requested by SIGTERM: stopping the cameras and the workers"), std::string::npos);
  EXPECT_NE(output.find("Cameras and workers stopped"), std::string::npos);
  EXPECT_NE(ReadFile(run.calls).find("CameraDeInit result=0"), std::string::npos);
}

// nimbra with its standard output and error appended to a file under a file-size limit of `limit` bytes (as a
// unit's LimitFSIZE= with its output appended to a file): the limit is set in the child, between fork and exec.
pid_t StartUnderFileSizeLimit(NimbraRun& run, const std::string& output, rlim_t limit) {
  run.dir.Write("zqm_b_cam_config.ini", ShippedConfig());
  const std::map<std::string, std::string> changes = {
      {"CM_CONFIG_FILE_PATH", run.dir.path()}, {"PLAT_CAMERA_FPS", "20"}, {"ARA_LOG_LEVEL", "debug"}};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (changes.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : changes) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = NIMBRA_BINARY;
  char* argv[] = {program.data(), nullptr};
  const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {  // only async-signal-safe calls until the exec
    const rlimit size{limit, limit};
    if (::dup2(file, STDOUT_FILENO) < 0 || ::dup2(file, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_FSIZE, &size) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(file);
  return pid;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Whether each of the four workers has ended `cycles` cycles ("Runtime test<camera id>: " debug lines).
bool EveryWorkerCycled(const std::string& output, std::size_t cycles) {
  for (int camera = 4; camera < 8; ++camera) {
    if (Count(output, "Runtime test" + std::to_string(camera) + ": ") < cycles) return false;
  }
  return true;
}

// An output that reaches its file-size limit costs lines, never the program: nimbra goes on and SIGTERM still
// stops it cleanly.
TEST_F(NimbraProcess, AnOutputAtItsFileSizeLimitDoesNotEndTheProgram) {
  NimbraRun run;
  const std::string output = run.dir.File("nimbra.log");
  constexpr rlim_t kLimit = 8192;
  const pid_t nimbra = StartUnderFileSizeLimit(run, output, kLimit);
  ASSERT_GT(nimbra, 0);
  const auto size = [&] {
    struct stat info {};
    return ::stat(output.c_str(), &info) == 0 ? static_cast<rlim_t>(info.st_size) : 0;
  };
  int status = 0;
  const auto ended = [&] { return ::waitpid(nimbra, &status, WNOHANG) == nimbra; };
  // The debug lines of the start fill the file up to the limit; the next one is refused.
  const bool full = test_support::WaitUntil([&] { return size() >= kLimit || ended(); }, 120s);
  bool reaped = full && ::waitpid(nimbra, &status, WNOHANG) == nimbra;
  if (!reaped) {
    // Lines keep coming from the four workers: each one is refused now, and nimbra goes on.
    EXPECT_TRUE(full) << "the file did not reach its limit";
    ::kill(nimbra, SIGTERM);
    reaped = test_support::WaitUntil(ended, 60s);
    if (!reaped) {
      ::kill(nimbra, SIGKILL);
      ::waitpid(nimbra, &status, 0);
    }
  }
  ASSERT_TRUE(reaped) << "SIGTERM did not stop it";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(size(), kLimit) << "the output holds what fitted";
  EXPECT_NE(ReadFile(output).find("Camera read data thread created"), std::string::npos) << "its start is there";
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
  ASSERT_TRUE(test_support::WaitUntil([&] { return EveryWorkerCycled(nimbra.Output(), 30); }, 120s))
      << nimbra.Output().substr(0, 4000);
  const std::string output = nimbra.Output();
  for (int camera = 4; camera < 8; ++camera) {
    const std::string id = std::to_string(camera);
    EXPECT_GE(Count(output, "encoder pipeline completed successfully with id: " + id), 30u) << camera;
    EXPECT_GE(Count(output, "perception pipeline completed successfully with id: " + id), 30u) << camera;
  }
  EXPECT_EQ(output.find("failed to get data"), std::string::npos);
  EXPECT_EQ(output.find("pipeline failed"), std::string::npos);
  EXPECT_EQ(nimbra.Terminate(60s), 0);
}

// The sum over the cameras' closing lines of one reason's count ("buffer not readable: 2 (frames 0-1)").
std::uint64_t ReasonTotal(const std::string& output, const std::string& reason) {
  std::uint64_t total = 0;
  const std::regex counted("; " + reason + ": ([0-9]+)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), counted); it != std::sregex_iterator(); ++it) {
    total += std::stoull((*it)[1]);
  }
  return total;
}

// A camera that cannot open ends the start before anything is offered: the line names the camera, its source and
// the library's result, and the exit status is 1.
TEST_F(NimbraProcess, ACameraThatCannotOpenEndsTheStartBeforeTheServicesAreOffered) {
  NimbraRun run;
  const std::string short_file = run.dir.Write("short.nv12", std::string(1000, '\x10'));
  const struct {
    const char* name;
    test_support::Environment environment;
    std::string line;
  } cases[] = {
      {"a file of 1000 bytes", {{"PLAT_CAMERA_NV12_6", short_file}},
       "Camera init failed: camera 6 (file " + short_file +
           "): holds 1000 bytes, not whole frames of 3110400 bytes (result 0xc08)"},
      {"a missing file", {{"PLAT_CAMERA_NV12_6", run.dir.File("absent.nv12")}},
       "Camera init failed: camera 6 (file " + run.dir.File("absent.nv12") +
           "): No such file or directory (result 0xc08)"},
      {"the library refuses", {{"PLAT_CAMERA_FAIL_INIT", "1"}},
       "Camera init failed: cameras 4 (device ZORERA_BU18TM41_OX03C10), 5 (device ZORERA_BU18TM41_OX03C10), 6 "
       "(device ZORERA_BU18TM41_OX03C10), 7 (device ZORERA_BU18TM41_OX03C10): forced by PLAT_CAMERA_FAIL_INIT "
       "(result 0x1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess nimbra = run.Start(ShippedConfig(), "5", c.environment);
    ASSERT_TRUE(nimbra.Started());
    EXPECT_EQ(nimbra.Wait(60s), 1);
    const std::string output = nimbra.Output();
    EXPECT_EQ(Count(output, c.line), 1u) << output;
    EXPECT_EQ(output.find("Skeleton for: "), std::string::npos) << "no service was created";
  }
}

// A camera whose memory-buffer pool cannot be made could send no picture: the start ends before anything is
// offered, with a line naming the camera, and exit 1.
TEST_F(NimbraProcess, ACameraWithoutItsBufferPoolEndsTheStartBeforeTheServicesAreOffered) {
  const struct {
    const char* fault;  // PLAT_MBUF_FAIL
    const char* camera;
    const char* cause;
  } cases[] = {
      {"halBuffCreatePool:1", "camera 4", "Create pool error, error code is: "},
      {"halBuffCreatePool:1::2", "camera 6", "Create pool error, error code is: "},
      {"halBuffInit:1", "camera 4", "Init mbuf error, error code is: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    NimbraRun run;
    ChildProcess nimbra = run.Start(ShippedConfig(), "5", {{"PLAT_MBUF_FAIL", c.fault}});
    ASSERT_TRUE(nimbra.Started());
    EXPECT_EQ(nimbra.Wait(60s), 1);
    const std::string output = nimbra.Output();
    EXPECT_EQ(Count(output, "Cannot start: " + std::string(c.camera) +
                                " has no memory-buffer pool of 20 buffers of 921600 bytes (the line above says why)"),
              1u)
        << output;
    EXPECT_EQ(Count(output, c.cause), 1u) << output;
    EXPECT_EQ(Count(output, "Cannot start: "), 1u) << output;
    EXPECT_EQ(output.find("Skeleton for: "), std::string::npos) << "no service was created";
  }
}

// A remap file that cannot serve its camera is found with the configuration: one line with the section, key,
// file and reason, exit 1, before anything is offered or opened.
TEST_F(NimbraProcess, ABadRemapFileEndsTheStartBeforeAnythingIsOffered) {
  NimbraRun run;
  constexpr std::size_t kElements = 1920 * 1080;
  const auto map = [&](const char* name, std::size_t elements, bool nan_at_end) {
    std::vector<float> values(elements, 2.0F);
    if (nan_at_end) values.back() = std::nanf("");
    return run.dir.Write(name, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  };
  const std::string good = map("good.bin", kElements, false);
  const struct {
    const char* name;
    std::string file;
    std::string reason;
  } cases[] = {
      {"missing", run.dir.File("absent.bin"), "No such file or directory"},
      {"empty", map("empty.bin", 0, false), "holds 0 elements, 2073600 needed"},
      {"made for a 3840 x 2160 picture", map("y_4k.bin", 4 * kElements, false),
       "holds 8294400 elements, 2073600 needed"},
      {"nan", map("nan.bin", kElements, true),
       "element 2073599 (row 1079, column 1919) is nan, not a finite coordinate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess nimbra =
        run.Start(Added("cam_5", {{"remapFilePathX", good}, {"remapFilePathY", c.file}}), "5", {});
    ASSERT_TRUE(nimbra.Started());
    EXPECT_EQ(nimbra.Wait(60s), 1);
    const std::string output = nimbra.Output();
    const std::string line = "Configuration error in " + run.dir.path() +
                             "/zqm_b_cam_config.ini: cam_5.remapFilePathY: \"" + c.file + "\": " + c.reason;
    EXPECT_EQ(Count(output, line), 1u) << output;
    EXPECT_FALSE(run.CameraInitCalled());
    EXPECT_EQ(output.find("Skeleton for: "), std::string::npos) << "no service was created";
  }
}

// Buffer faults of the platform through the whole node: a picture whose buffer cannot be read is never sent (not
// even a short one) and is counted; a buffer that does not go back to its pool is said and counted, in the summary
// and in the pool report. Three frames of each camera, every one processed (the released pace).
TEST_F(NimbraProcess, BufferFaultsAreCountedByReasonAndThePoolsComeBackButForTheFailedReturns) {
  const struct {
    const char* name;
    const char* fault;  // PLAT_MBUF_FAIL
    std::uint64_t not_readable;
    std::uint64_t no_buffer;  // fillMbuf's own GetDataPtr refused
    std::uint64_t failed_returns;
    const char* line;  // said once at least
  } cases[] = {
      {"the first view fails", "halMbufGetDataPtr:1::1", 1, 0, 0,
       "not sent: its memory buffer cannot be read (result 0x"},
      // Under the perception mutex the calls alternate: a picture's fill, its view, the next picture's fill, ...
      {"three calls fail after the first", "halMbufGetDataPtr:3::1", 1, 2, 0,
       "not sent: its memory buffer cannot be read (result 0x"},
      {"five returns fail", "halMbufFree:5", 0, 0, 5,
       "a memory buffer did not go back to its pool (halMbufFree result 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NimbraRun run;
    const std::string pools = run.dir.File("pools.txt");
    ChildProcess nimbra = run.Start(ShippedConfig(), "30",
                                    {{"PLAT_MBUF_FAIL", c.fault},
                                     {"PLAT_CAMERA_PACE", "released"},
                                     {"PLAT_CAMERA_FRAMES", "3"},
                                     {"PLAT_MBUF_POOL_REPORT", pools}});
    ASSERT_TRUE(nimbra.Started());
    ASSERT_TRUE(test_support::WaitUntil([&] { return EveryWorkerCycled(nimbra.Output(), 3); }, 120s))
        << nimbra.Output().substr(0, 4000);
    EXPECT_EQ(nimbra.Terminate(60s), 0);
    const std::string output = nimbra.Output();
    EXPECT_GE(Count(output, c.line), 1u) << output;
    EXPECT_EQ(ReasonTotal(output, "buffer not readable"), c.not_readable);
    EXPECT_EQ(ReasonTotal(output, "no memory buffer"), c.no_buffer);
    EXPECT_EQ(Count(output, ": pictures published: "), 4u);
    std::uint64_t published = 0;
    const std::regex line("pictures published: ([0-9]+) of 3 frames");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
      published += std::stoull((*it)[1]);
    }
    EXPECT_EQ(published + c.not_readable + c.no_buffer, 12u) << "every frame published or counted";
    std::uint64_t summary_returns = 0;
    const std::regex returns("memory buffers that did not go back to the pool: ([0-9]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), returns); it != std::sregex_iterator(); ++it) {
      summary_returns += std::stoull((*it)[1]);
    }
    EXPECT_EQ(summary_returns, c.failed_returns);
    // The pool report: each pool short of its failed returns only, which it names.
    const std::string report = ReadFile(pools);
    std::uint64_t short_blocks = 0;
    std::uint64_t named = 0;
    const std::regex pool("blocks=20 free=([0-9]+)( failed_returns=([0-9]+))?\n");
    std::size_t pool_lines = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), pool); it != std::sregex_iterator(); ++it) {
      ++pool_lines;
      short_blocks += 20 - std::stoull((*it)[1]);
      if ((*it)[3].matched) named += std::stoull((*it)[3]);
    }
    EXPECT_EQ(pool_lines, 4u) << report;
    EXPECT_EQ(short_blocks, c.failed_returns) << report;
    EXPECT_EQ(named, c.failed_returns) << report;
    // The summary is the node's last word (a sanitizer's report may follow its log).
    const std::size_t sanitizer = output.find("\n-----");
    const std::string log = sanitizer == std::string::npos ? output : output.substr(0, sanitizer + 1);
    const std::size_t last = log.rfind("Cam2CamPerceptionStruct samples: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(log.find('\n', last), log.size() - 1) << log.substr(last);
  }
}

}  // namespace
