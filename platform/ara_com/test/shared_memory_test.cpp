// The shared-memory mode: provider and consumer processes with Cyclone's iceoryx transport and an
// iox-roudi started by the fixture (the cases are skipped when another RouDi already runs, as only
// one can run on a machine).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "isolation.h"
#include "test_support/child_process.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

bool RouDiRunning() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && name == "iox-roudi") return true;
  }
  return false;
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ara_com_test::IsolateMiddleware();
    ::setenv("CYCLONEDDS_URI", "file://" ARA_COM_TEST_CONFIG_DIR "/cyclonedds-shm.xml", 1);
    ::setenv("ARA_COM_START_TIMEOUT_MS", "2000", 1);
    foreign_roudi_ = RouDiRunning();
  }

  void SetUp() override {
    if (foreign_roudi_) GTEST_SKIP() << "an iox-roudi of someone else is running";
  }

  // Without its keep-alive monitor: on a loaded machine it removes test processes that were busy for 1.5 s.
  static std::unique_ptr<ChildProcess> StartRouDi() {
    auto roudi = std::make_unique<ChildProcess>(std::vector<std::string>{
        IOX_ROUDI, "-c", ARA_COM_TEST_CONFIG_DIR "/roudi-config.toml", "-l", "warning", "-m", "off"});
    return roudi;
  }

  static inline bool foreign_roudi_ = false;
};

TEST_F(SharedMemoryTest, WithoutRouDiTheMiddlewareRefusesWithinTheTimeOut) {
  ChildProcess consumer({ARA_COM_PEER, "consume", "13", "1", "1"});
  EXPECT_EQ(consumer.Wait(30s), 3);  // Subscribe failed: no participant, after a clear log line
}

TEST_F(SharedMemoryTest, FiveMegabyteSamplesOfTheSubscribedInstanceArriveIntactAndInOrder) {
  auto roudi = StartRouDi();
  ASSERT_TRUE(roudi->Started());
  {
    ::setenv("ARA_COM_START_TIMEOUT_MS", "20000", 1);  // RouDi may still be starting
    ChildProcess consumer({ARA_COM_PEER, "consume", "13", "312500", "10"});
    ChildProcess provider({ARA_COM_PEER, "13", "312500", "10"});
    ChildProcess other_instance({ARA_COM_PEER, "12", "1", "0"});  // must never reach the consumer
    std::string line;
    ASSERT_TRUE(consumer.ReadLine(&line, 60s));
    ASSERT_EQ(line, "probe");
    ASSERT_TRUE(provider.WriteLine("go"));
    ASSERT_TRUE(consumer.ReadLine(&line, 60s));
    EXPECT_EQ(line, "ok");
    consumer.Terminate(10s);
    provider.Terminate(10s);
    other_instance.Terminate(10s);
  }
  roudi->Terminate(10s);
}

// The cross-process cases (service search, instance filtering, a killed provider, samples up to 33.6 MB), each in
// a process of its own as ctest runs them, with the shared-memory configuration while the RouDi of this case runs;
// the RouDi goes only after the last of them has ended.
std::vector<std::string> CrossProcessCases() {
  ChildProcess list({ARA_COM_CROSS_PROCESS_TEST, "--gtest_list_tests"});
  std::vector<std::string> cases;
  std::string suite;
  std::string line;
  while (list.ReadLine(&line, 30s)) {
    // "Suite." lines, then "  Case  # parameter" lines.
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || (start > 0 && suite.empty())) continue;
    const std::string name = line.substr(start, line.find_first_of(" #", start) - start);
    if (start == 0) {
      suite = name;
    } else {
      cases.push_back(suite + name);
    }
  }
  list.Wait(30s);
  return cases;
}

TEST_F(SharedMemoryTest, CrossProcessCasesPassOverSharedMemory) {
  const std::vector<std::string> cases = CrossProcessCases();
  ASSERT_GE(cases.size(), 5u);
  auto roudi = StartRouDi();
  ASSERT_TRUE(roudi->Started());
  ::setenv("ARA_COM_START_TIMEOUT_MS", "20000", 1);  // RouDi may still be starting
  // LeakSanitizer stops every thread at exit, which breaks the futexes iceoryx keeps in shared memory (the process
  // then aborts after its case passed); the same cases check for leaks in their own runs over the network.
  const test_support::Environment no_leak_check{{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
  for (const std::string& name : cases) {
    ChildProcess one({ARA_COM_CROSS_PROCESS_TEST, "--gtest_filter=" + name}, no_leak_check,
                     test_support::ErrorStream::kWithOutput);
    EXPECT_EQ(one.Wait(60s), 0) << name << ":\n" << one.Output();
    EXPECT_NE(one.Output().find("[  PASSED  ] 1 test."), std::string::npos) << name << " did not run";
  }
  roudi->Terminate(10s);
}

}  // namespace
