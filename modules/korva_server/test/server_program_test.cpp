// calder_right as a child process: the exit status and the exact lines of each start-up error (also a UDP port
// another socket holds), the receive-buffer limit in a file of the test's own, and SIGTERM while the library waits
// for the LiDAR.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "calder_process.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/scratch_dir.h"
#include "test_support/text_lines.h"

namespace korva_server_test {
namespace {

const std::string kFileMissingLines =
    "json config file cannot be found\n"
    "there are 2 ways to provide json config file: 1- put it in CM_CONFIG_FILE_PATH directory. its name should be "
    "config.json. 2- provide complete path of it as argument. its name can be anything you want.\n";

struct Case {
  const char* name;
  std::vector<std::string> arguments;  // after the program
  test_support::Environment environment;
  std::string errors;  // the whole of standard error
  std::string output;  // a line of standard output
};

TEST(CalderProgram, StartUpErrorsGiveTheirLinesAndStatusOne) {
  test_support::ScratchDir scratch("calder_program");
  const std::string empty_dir = scratch.path();
  const std::string bad = scratch.Write("bad.json", R"({"correction_file_path": "c", "device_ip_address": "127.0.0.1",
      "host_ip_address": "127.0.0.1", "multicast_ip_address": "239.1.1.300", "ktc_port": 65536})");
  const std::string deployment = scratch.Write(
      "elsewhere.json",
      R"({ "ports": { "calder_right/calder_right/CalderRightPPort": {"service": "KorvaLeftLiDARService"} } })");
  const std::string good = scratch.Write("good.json", CalderConfig("127.0.0.1", 9347, "c.dat"));
  const std::vector<Case> cases = {
      {"no argument, no variable", {}, {{"CM_CONFIG_FILE_PATH", std::nullopt}},
       "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found\n",
       "No argument provided for json config file."},
      {"no argument, empty variable", {}, {{"CM_CONFIG_FILE_PATH", ""}},
       "CM_CONFIG_FILE_PATH environment variable has not been set. json config file cannot be found\n",
       "No argument provided for json config file."},
      {"no config.json in the variable's directory", {}, {{"CM_CONFIG_FILE_PATH", empty_dir}}, kFileMissingLines,
       "json config path: " + empty_dir + "/config.json"},
      {"a missing file as argument", {scratch.File("none.json")}, {}, kFileMissingLines,
       "argument provided for json config file."},
      {"configuration errors", {bad}, {},
       " - Couldn't find: udp_port\n"
       " - multicast_ip_address: Failed to parse IP address\n"
       " - ktc_port: Failed to parse Ktc port\n",
       "json config path: " + bad},
      {"the port deployed for another service", {good}, {{"ARA_COM_DEPLOYMENT", deployment}},
       "The service port calder_right/calder_right/CalderRightPPort cannot be created: port "
       "\"calder_right/calder_right/CalderRightPPort\" is deployed for service KorvaLeftLiDARService, not "
       "KorvaRightLiDARService\n",
       "json config path: " + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {CALDER_RIGHT};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    test_support::Environment environment = c.environment;
    environment["KORVA_RMEM_MAX_PATH"] = scratch.Write("rmem_max", "4194304\n");
    test_support::ChildProcess program(argv, environment, test_support::ErrorStream::kSeparate, scratch.path());
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.Wait(), 1);
    EXPECT_EQ(program.Errors(), c.errors);
    EXPECT_NE(program.Output().find(c.output + "\n"), std::string::npos) << program.Output();
  }
}

TEST(CalderProgram, RaisesASmallerReceiveBufferLimitAndStopsOnSigtermWhileWaitingForTheLidar) {
  struct Limit {
    const char* before;
    const char* after;
  };
  for (const Limit& limit : {Limit{"4194304", "562144000"}, Limit{"900000000", "900000000"}}) {
    SCOPED_TRACE(limit.before);
    test_support::ScratchDir scratch("calder_program");
    // No LiDAR sends: the library waits for a first packet until the signal.
    CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", 9347, "c.dat"), limit.before);
    ASSERT_NE(calder.BoundUdpPort(), 0) << calder.child().Output();
    std::ifstream file(calder.rmem_path());
    std::string value;
    file >> value;
    EXPECT_EQ(value, limit.after);
    EXPECT_EQ(calder.child().Terminate(), 0) << calder.child().Output();
    const std::string output = calder.child().Output();
    EXPECT_NE(output.find("SIGTERM received, stopping @ calder_right/calder_right/CalderRightPPort"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("offering"), std::string::npos);  // nothing was offered before a first packet
  }
}

TEST(CalderProgram, AUdpPortHeldByAnotherSocketIsAStartUpErrorInOneLine) {
  test_support::ScratchDir scratch("calder_program");
  test_support::HeldUdpPort held;
  ASSERT_NE(held.port(), 0);
  CalderProcess calder(CALDER_RIGHT, scratch, CalderConfig("127.0.0.1", 9347, "c.dat", "", held.port()));
  EXPECT_EQ(calder.child().Wait(), 1);
  const std::string output = calder.child().Output();
  const std::string shown = output.substr(0, 4096);  // a flood of lines is shown by its start
  EXPECT_EQ(test_support::LinesContaining(output, "UDP port " + std::to_string(held.port())), 1u) << shown;
  EXPECT_EQ(test_support::LinesContaining(output, "cannot be opened: bind failed"), 1u) << shown;
  EXPECT_EQ(test_support::LinesContaining(output, "The Korva library did not start (Init failed) @ "
                                                  "calder_right/calder_right/CalderRightPPort"),
            1u)
      << shown;
  EXPECT_LE(test_support::LineCount(output), 12u) << shown;
}

}  // namespace
}  // namespace korva_server_test
