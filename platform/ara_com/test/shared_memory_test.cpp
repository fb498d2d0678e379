// The shared-memory mode: provider and consumer processes with Cyclone's iceoryx transport and an
// iox-roudi started by the fixture (the cases are skipped when another RouDi already runs, as only
// one can run on a machine).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

  static std::unique_ptr<ChildProcess> StartRouDi() {
    auto roudi = std::make_unique<ChildProcess>(
        std::vector<std::string>{IOX_ROUDI, "-c", ARA_COM_TEST_CONFIG_DIR "/roudi-config.toml", "-l", "warning"});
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

}  // namespace
