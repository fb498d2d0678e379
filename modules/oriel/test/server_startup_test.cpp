// The server program's start-up and shutdown, run as a child process: configuration failures, the calls it
// makes on the client library, and scans published across processes until the input ends.
//
// The programs are the start-up code over the scripted library stand-in (one per build); when the real
// program exists (ORIEL_PROGRAM) the configuration cases run against it too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "isolated_at_start.h"
#include "test_support/child_process.h"
#include "test_support/point_cloud_subscriber.h"
#include "test_support/scratch_dir.h"
#include "vexa/ap/zelv2lidarservice/zelv2lidarservice_proxy.h"
#include "vexa/ap/zelv3lidarservice/zelv3lidarservice_proxy.h"
#include "vexa/ap/zelv4lidarservice/zelv4lidarservice_proxy.h"
#include "vexa/ap/zelvlidarservice/zelvlidarservice_proxy.h"

namespace {

using test_support::Environment;
using test_support::ScratchDir;

// Input and more go into the text unescaped, so a quote or backslash in input would break the
// JSON. More lands just before the closing brace and so must begin with its own comma, as in ",
// \"play_rate\": 20000".
std::string Config(int use_pcap, const std::string& input = "/data/scan.pcap", const std::string& more = "") {
  return "{\"input_filename\": \"" + input +
         "\", \"lidar_ip\": \"127.0.0.1\", \"lidar_port\": 8010, \"lidar_udp_port\": 2368, \"use_pcap\": " +
         std::to_string(use_pcap) + more + "}";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Position of part in text, npos when absent (for order checks).
std::size_t Find(const std::string& text, const std::string& part) { return text.find(part); }

// status is what ChildProcess::Wait returns: the exit code, or 128 plus the signal number for a
// child that a signal ended, as the abort test below expects.
struct RunResult {
  int status;
  std::string output;
};

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, Environment environment = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Error stream and output are captured as one text, so the tests can search for a line without
  // knowing which stream it was written to.
  test_support::ChildProcess child(argv, environment, test_support::ErrorStream::kWithOutput);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function has to return a RunResult.
  EXPECT_TRUE(child.Started()) << program;
  // Wait comes before Output, so the text is taken once the child has ended and its last lines can
  // be in it.
  const int status = child.Wait();
  return {status, child.Output()};
}

std::vector<std::string> Programs() {
  std::vector<std::string> programs{ORIEL_DOUBLE};
#ifdef ORIEL_PROGRAM
  programs.push_back(ORIEL_PROGRAM);
#endif
  return programs;
}

TEST(ServerStartup, NoArgumentAndNoEnvironmentExitsOne) {
  for (const std::string& program : Programs()) {
    // Two cases have to end alike: no value for the variable, and an empty one. An empty value
    // must not be taken as a directory, which would lead to the path "/config.json" and a
    // different message.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
      const RunResult result = RunProgram(program, {}, {{"CM_CONFIG_FILE_PATH", value}});
      EXPECT_EQ(result.status, 1) << program << "\n" << result.output;
      EXPECT_TRUE(Contains(result.output, "No argument provided for json config file.")) << result.output;
      EXPECT_TRUE(Contains(result.output,
                           "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be "
                           "found"))
          << result.output;
    }
  }
}

TEST(ServerStartup, MissingFileExitsOne) {
  for (const std::string& program : Programs()) {
    const RunResult result = RunProgram(program, {"/nonexistent/oriel/config.json"});
    EXPECT_EQ(result.status, 1) << program << "\n" << result.output;
    EXPECT_TRUE(Contains(result.output, "argument provided for json config file.")) << result.output;
    EXPECT_TRUE(Contains(result.output, "json config path: /nonexistent/oriel/config.json")) << result.output;
    EXPECT_TRUE(Contains(result.output, "json config file cannot be found")) << result.output;
    EXPECT_TRUE(Contains(result.output,
                         "there are 2 ways to provide json config file: 1- put it in CM_CONFIG_FILE_PATH directory. "
                         "its name should be config.json. 2- provide complete path of it as argument. its name can "
                         "be anything you want."))
        << result.output;
  }
}

// The variable names a directory, to which the server adds "/config.json". The scratch directory
// exists but is empty, so the lookup gets as far as the file itself and fails there.
TEST(ServerStartup, MissingFileInTheEnvironmentDirectoryExitsOne) {
  ScratchDir dir;
  const RunResult result = RunProgram(ORIEL_DOUBLE, {}, {{"CM_CONFIG_FILE_PATH", dir.path()}});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_TRUE(Contains(result.output, "json config path: " + dir.path() + "/config.json")) << result.output;
  EXPECT_TRUE(Contains(result.output, "json config file cannot be found")) << result.output;
}

TEST(ServerStartup, InvalidFileListsEveryErrorAndExitsOne) {
  ScratchDir dir;
  // One file carries four separate errors: lidar_udp_port is absent, input_filename is a number,
  // 300 is above the 255 an address part can hold, and 65536 is one above the largest port. A
  // parser that stopped at the first error would fail this test.
  const std::string path = dir.Write(
      "bad.json", R"({"input_filename": 5, "lidar_ip": "10.0.0.300", "lidar_port": 65536, "use_pcap": 1})");
  for (const std::string& program : Programs()) {
    const RunResult result = RunProgram(program, {path});
    EXPECT_EQ(result.status, 1) << program << "\n" << result.output;
    const std::vector<std::string> lines = {" - Couldn't find: lidar_udp_port", " - Failed to parse input_filename",
                                            " - Failed to parse IP address", " - Failed to parse lidar port"};
    // The comparison below is strict, so the first error line must also have some text before it.
    std::size_t previous = 0;
    for (const std::string& line : lines) {
      const std::size_t at = Find(result.output, line);
      // This check has to come before the order check: npos is the largest size_t, so a missing
      // line would otherwise count as coming after the previous one.
      ASSERT_NE(at, std::string::npos) << line << "\n" << result.output;
      EXPECT_GT(at, previous) << line;
      previous = at;
    }
    // The replay test below expects this line once a configuration is accepted, so its absence
    // shows that the server stopped before going on to the LiDAR.
    EXPECT_FALSE(Contains(result.output, "Let's produce some camera data")) << result.output;
  }
}

// A NUL inside a text passed the checks once and then aborted the server where the library's open record refused it.
TEST(ServerStartup, ControlCharacterInATextIsAConfigurationError) {
  ScratchDir dir;
  const std::string path = dir.Write(
      "nul.json",
      R"({"input_filename":"a\u0000b","lidar_ip":"127.0.0.1","lidar_port":8001,"lidar_udp_port":8010,"use_pcap":true})");
  for (const std::string& program : Programs()) {
    const RunResult result = RunProgram(program, {path});
    EXPECT_EQ(result.status, 1) << program << "\n" << result.output;
    EXPECT_TRUE(Contains(result.output, " - input_filename holds a control character")) << result.output;
    EXPECT_FALSE(Contains(result.output, "Let's produce some camera data")) << result.output;
  }
}

TEST(ServerStartup, UnreadableJsonExitsOne) {
  ScratchDir dir;
  // The text stops where a value should follow, so it is not JSON at all, unlike the well-formed
  // file with wrong fields above. Both the parse failure and an entry in the error list are
  // expected.
  const std::string path = dir.Write("broken.json", "{\"lidar_ip\": ");
  for (const std::string& program : Programs()) {
    const RunResult result = RunProgram(program, {path});
    EXPECT_EQ(result.status, 1) << program << "\n" << result.output;
    EXPECT_TRUE(Contains(result.output, "Failed to parse the json file.")) << result.output;
    EXPECT_TRUE(Contains(result.output, " - Couldn't read the file, check logs")) << result.output;
  }
}

// Checks the whole life of a replay as one ordered list: configuration, versions, open, callbacks,
// start, end of input, stop, close, and the closing count. Callbacks must be set before the start,
// and the handle must be stopped before it is closed.
TEST(ServerStartup, PcapReplayOpensTheCaptureAndEndsWithIt) {
  ScratchDir dir;
  dir.Write("config.json", Config(1, "/data/front.pcap", ", \"play_rate\": 20000"));
  // Two scans go in but the last line expects one published sample, because a scan goes out only
  // when a later one closes it and nothing follows the second.
  const RunResult result = RunProgram(ORIEL_DOUBLE, {}, {{"CM_CONFIG_FILE_PATH", dir.path()}, {"ORIEL_DOUBLE_FRAMES", "2"}});
  ASSERT_EQ(result.status, 0) << result.output;
  const std::string& out = result.output;
  const std::vector<std::string> in_order = {
      "json config path: " + dir.path() + "/config.json",
      "Let's produce some camera data...",
      "zelv_api_version scripted-version",
      "zelv_api_build_tag scripted-tag",
      "zelv_api_build_time scripted-time",
      "double: log level 0",
      "double: open pcap name=pcap source=4 ip=127.0.0.1 file=/data/front.pcap play_round=0 play_rate=20000 "
      "ports=2368/2368/2368",
      "double: set callbacks handle=1 host_time=none",
      "double: start handle=1",
      "Done.",
      "double: stop handle=1",
      "double: close handle=1",
      "Published 1 point-cloud samples @ oriel/oriel/OrielPPort",
  };
  std::size_t previous = 0;
  for (const std::string& line : in_order) {
    const std::size_t at = Find(out, line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    // Equality is allowed here because previous starts at 0 and the first expected line may stand
    // at the very start of the output.
    EXPECT_GE(at, previous) << line << "\n" << out;
    previous = at;
  }
  // The library's own lines from here on are level 0 only: the end-of-input lines (level 6) are not written.
  EXPECT_FALSE(Contains(out, "end ----- idx")) << out;
}

TEST(ServerStartup, LiveOpensUdpOnTheConfiguredPorts) {
  ScratchDir dir;
  // With use_pcap 0 the same fields select the live input: lidar_port arrives as port=8010 and
  // lidar_udp_port as udp_port=2368. The replay's open line shows only the latter.
  const std::string path = dir.Write("live.json", Config(0));
  // The stand-in reports the end of its input after its scans, as a live LiDAR never does.
  const RunResult result = RunProgram(ORIEL_DOUBLE, {path}, {{"ORIEL_DOUBLE_FRAMES", "1"}});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(Contains(result.output, "double: open live name=live ip=127.0.0.1 port=8010 protocol=4 udp_port=2368"))
      << result.output;
}

// An input that cannot be read ends the server too, but as a failure: no "Done.", an error line with the
// library's reason (or, without one, the configuration's input), status 1.
TEST(ServerStartup, CannotReadInputEndsTheServerWithAFailure) {
  ScratchDir dir;
  const std::string path = dir.Write("config.json", Config(1));
  struct Case {
    const char* error;
    const char* line;
  };
  // The first case gives a reason and expects it in full. The second gives none, so its expected
  // text ends after "capture ", where the configuration's input takes the place of the reason.
  const Case cases[] = {
      {"capture /x/y.pcap cannot be opened: No such file",
       "The LiDAR input cannot be read (cannot read input): capture /x/y.pcap cannot be opened: No such file, "
       "stopping @ oriel/oriel/OrielPPort"},
      {nullptr, "The LiDAR input cannot be read (cannot read input): capture "},
  };
  for (const Case& c : cases) {
    test_support::Environment env = {{"ORIEL_DOUBLE_END", "fail"}};
    // The variable is set only for a real reason, since building a string from a null pointer is
    // undefined. The map is made anew for each case, so the first reason cannot carry over into
    // the second.
    if (c.error != nullptr) env["ORIEL_DOUBLE_ERROR"] = c.error;
    const RunResult result = RunProgram(ORIEL_DOUBLE, {path}, env);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_FALSE(Contains(result.output, "Done.")) << result.output;
    EXPECT_TRUE(Contains(result.output, c.line)) << result.output;
    EXPECT_LT(Find(result.output, "cannot be read ("), Find(result.output, "double: close handle=1")) << result.output;
  }
}

// The last line gives the counts of the input's ledger that are not zero.
TEST(ServerStartup, TheLastLineGivesTheLedgersCounts) {
  ScratchDir dir;
  const std::string path = dir.Write("config.json", Config(1));
  struct Case {
    const char* ledger;
    const char* counts;
  };
  // The ledger is read by position: in "96,0,0,1,0,0,0,0" the first number is delivered and the
  // fourth bad checksum. The second case uses nine different numbers, so two swapped positions
  // would show. The leading colon and the trailing " @ " in the expected text leave no room for a
  // further count, such as one that is zero.
  const Case cases[] = {
      {"96,0,0,1,0,0,0,0", ": 96 delivered, 1 bad checksum @ oriel/oriel/OrielPPort"},
      {"5,1,2,3,4,6,7,8,9",
       ": 5 delivered, 1 cut short, 2 bad header, 3 bad checksum, 4 incomplete fragments, 6 not for us, 7 dropped by "
       "the kernel, 8 dropped by the library's full queue, 9 dropped as late @ oriel/oriel/OrielPPort"},
      // The library's duplicates (a fragmented datagram stored twice) count with the server's.
      {"7,0,0,0,0,0,0,0,0,2", ": 7 delivered, 2 dropped as duplicate @ oriel/oriel/OrielPPort"},
      {"0,0,0,0,0,0,0,0,0", ": nothing read @ oriel/oriel/OrielPPort"},
  };
  for (const Case& c : cases) {
    const RunResult result = RunProgram(ORIEL_DOUBLE, {path}, {{"ORIEL_DOUBLE_LEDGER", c.ledger}});
    ASSERT_EQ(result.status, 0) << result.output;
    // Trailing newlines go first, or the last line would come out empty. If no newline is left,
    // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    std::string last = result.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_TRUE(Contains(last, "LiDAR input capture ")) << result.output;
    EXPECT_TRUE(Contains(last, c.counts)) << result.output;
  }
}

TEST(ServerStartup, LidarThatCannotBeOpenedAborts) {
  ScratchDir dir;
  const std::string path = dir.Write("config.json", Config(1));
  const RunResult result = RunProgram(ORIEL_DOUBLE, {path}, {{"ORIEL_DOUBLE_OPEN", "0"}});
  // The server is expected to abort rather than exit with 1 when the open fails. SIGABRT is 6 on
  // Linux, so the status is 134.
  EXPECT_EQ(result.status, 128 + SIGABRT) << result.output;
  EXPECT_TRUE(Contains(result.output, "@@@@@@@!!!!@@@@@@@ condition check failed: (handle > 0)")) << result.output;
  EXPECT_TRUE(Contains(result.output, "cannot open lidar")) << result.output;
}

// Scans across processes: the subscriber here, the server in the child. The stand-in plays warm-up scans until
// it is told to go, so that the subscription is matched before the counted scans; then N scans of
// packets x blocks x 4 points and the end of the input.
template <typename Proxy>
void ExpectScansPublished(const char* program) {
  constexpr int kFrames = 5;
  constexpr int kPackets = 3;
  constexpr int kBlocks = 7;
  // 3 x 7 x 4 = 84 points. The size is what tells a counted scan from a 4-point warm-up scan, so
  // the constants must not be changed to give 4 or 8.
  constexpr std::size_t kScanPoints = kPackets * kBlocks * 4;
  ScratchDir dir;
  const std::string path = dir.Write("config.json", Config(1));
  test_support::PointCloudSubscriber<Proxy> subscriber;
  test_support::ChildProcess child({program, path},
                                   {{"ORIEL_DOUBLE_FRAMES", std::to_string(kFrames)},
                                    {"ORIEL_DOUBLE_PACKETS", std::to_string(kPackets)},
                                    {"ORIEL_DOUBLE_BLOCKS", std::to_string(kBlocks)},
                                    {"ORIEL_DOUBLE_WAIT_GO", "1"}},
                                   test_support::ErrorStream::kWithOutput);
  ASSERT_TRUE(child.Started());
  // One received sample proves that the subscription is matched. Sending "go" earlier could lose
  // the first counted scans, and the exact count below would fail.
  ASSERT_TRUE(subscriber.WaitForSamples(1)) << child.Output();
  child.WriteLine("go");
  ASSERT_EQ(child.Wait(), 0) << child.Output();
  // Every scan but the last (which no later scan closes) arrives.
  const auto counted = [&] {
    std::size_t n = 0;
    for (const auto& sample : subscriber.Samples()) n += sample.points.size() == kScanPoints ? 1 : 0;
    return n;
  };
  // The child has ended, but its last samples may still be on their way to this process, so the
  // count is polled for up to ten seconds. It stops at 4, which is kFrames - 1.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counted() < kFrames - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string sizes;
  for (const std::size_t n : subscriber.PointCounts()) sizes += std::to_string(n) + " ";
  EXPECT_EQ(counted(), static_cast<std::size_t>(kFrames - 1)) << "point counts received: " << sizes << "\n"
                                                             << child.Output();
  for (const auto& sample : subscriber.Samples()) {
    // The next check refuses 8 as well; this one only gives that size, two 4-point scans run
    // together, a message of its own.
    EXPECT_NE(sample.points.size(), 8u) << "the joined frame was published";
    EXPECT_TRUE(sample.points.size() == kScanPoints || sample.points.size() == 4u) << sample.points.size();
    EXPECT_EQ(sample.header.frame_id, "zv_points");
    for (const LidarPoint& point : sample.points) {
      // ASSERT leaves at the first bad point, where EXPECT could report up to 84 failures for one
      // sample.
      ASSERT_EQ(point.reserved, 0);
      ASSERT_EQ(point.ring, 0);
    }
  }
  EXPECT_TRUE(Contains(child.Output(), "Done.")) << child.Output();
}

TEST(ServerEndToEnd, OrielPublishesEveryClosedScan) {
  ExpectScansPublished<vexa::ap::zelvlidarservice::proxy::ZelvLiDARServiceProxy>(ORIEL_DOUBLE);
}
// Each build is paired with the proxy of its own service. A program that offered another build's
// service would never reach this subscriber, and the wait for the first sample would fail.
TEST(ServerEndToEnd, Oriel2PublishesOnItsOwnService) {
  ExpectScansPublished<vexa::ap::zelv2lidarservice::proxy::Zelv2LiDARServiceProxy>(ORIEL2_DOUBLE);
}
TEST(ServerEndToEnd, Oriel3PublishesOnItsOwnService) {
  ExpectScansPublished<vexa::ap::zelv3lidarservice::proxy::Zelv3LiDARServiceProxy>(ORIEL3_DOUBLE);
}
TEST(ServerEndToEnd, Oriel4PublishesOnItsOwnService) {
  ExpectScansPublished<vexa::ap::zelv4lidarservice::proxy::Zelv4LiDARServiceProxy>(ORIEL4_DOUBLE);
}

}  // namespace
