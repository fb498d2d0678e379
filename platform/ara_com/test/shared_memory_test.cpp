// The shared-memory mode: provider and consumer processes with Cyclone's iceoryx transport. Every case gets an
// iox-roudi of its own in a private namespace (roudi_sandbox.h), ready before any participant starts and stopped
// cleanly at the end, so that one case cannot leave a broken RouDi to the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "roudi_sandbox.h"
#include "test_support/child_process.h"

namespace {

using namespace std::chrono_literals;
using ara_com_test::RouDiSandbox;
using test_support::ChildProcess;
using test_support::Environment;
using test_support::ErrorStream;

constexpr auto kRouDiReady = 240s;  // zeroing the shipped 2.6 GB of pools takes tens of seconds on a loaded machine
constexpr auto kCaseLimit = 150s;   // one cross-process case; its own bounds end it well before
constexpr const char* kTestPools = ARA_COM_TEST_DIR "/roudi-test-config.toml";
constexpr const char* kShippedPools = ARA_COM_TEST_CONFIG_DIR "/roudi-config.toml";

// LeakSanitizer stops every thread at exit, which breaks the futexes iceoryx keeps in shared memory (the process
// then aborts after its case passed); the same programs check for leaks in their runs over the network.
const Environment kNoLeakCheck{{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};

class SharedMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ara_com_test::IsolateMiddleware();
    ::setenv("CYCLONEDDS_URI", "file://" ARA_COM_TEST_CONFIG_DIR "/cyclonedds-shm.xml", 1);
    ::setenv("ARA_COM_START_TIMEOUT_MS", "20000", 1);  // registration with a RouDi on a loaded machine
    sandbox_available_ = RouDiSandbox::Available();
    for (const int pid : RouDiSandbox::RouDisOutsideSandboxes()) {
      std::cout << "note: iox-roudi pid " << pid
                << " runs outside the test sandboxes (the machine's own, or left behind by an earlier test); "
                   "these cases do not use it"
                << std::endl;
    }
  }

  void SetUp() override {
    if (!sandbox_available_) GTEST_SKIP() << "no private mount namespace for a RouDi of the test's own (needs root)";
  }

  static inline bool sandbox_available_ = false;
};

struct CaseRun {
  int status;  // -1: still running at kCaseLimit, killed
  std::string output;
};

// Runs one case of the cross-process test in the sandbox's namespace.
CaseRun RunCrossProcessCase(const RouDiSandbox& sandbox, const std::string& name, Environment environment = {}) {
  environment.insert(kNoLeakCheck.begin(), kNoLeakCheck.end());
  auto one = sandbox.Start({ARA_COM_CROSS_PROCESS_TEST, "--gtest_filter=" + name}, environment,
                           ErrorStream::kWithOutput);
  const int status = one->Wait(kCaseLimit);
  return {status, one->Output()};
}

::testing::AssertionResult Passed(const CaseRun& run) {
  if (run.status == 0 && run.output.find("[  PASSED  ] 1 test.") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "status " << run.status << ":\n" << run.output;
}

// Ends a peer as a program ends (it leaves the middleware once its input closes).
void EndPeer(ChildProcess& peer) {
  peer.CloseInput();
  EXPECT_EQ(peer.Wait(30s), 0);
}

// The sandbox hides the machine's /tmp (where iceoryx keeps its sockets and locks), but not the programs and files
// a case reads, wherever the checkout and the build tree live.
TEST_F(SharedMemoryTest, TheSandboxHidesTheMachinesTmpButNotTheTreesACaseReads) {
  std::string outside = "/tmp/fe_sandbox_probe_XXXXXX";
  const int fd = ::mkstemp(outside.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  ChildProcess probe(RouDiSandbox::InPrivateNamespace(
                         {"/bin/sh", "-c", "test ! -e \"$0\" && test -x \"$1\" && test -r \"$2\" && test -r \"$3\"",
                          outside, ARA_COM_PEER, kTestPools, ARA_COM_TEST_CONFIG_DIR "/cyclonedds-shm.xml"}),
                     {}, ErrorStream::kWithOutput);
  EXPECT_EQ(probe.Wait(30s), 0) << probe.Output();
  ::unlink(outside.c_str());
}

TEST_F(SharedMemoryTest, WithoutRouDiTheMiddlewareRefusesWithinTheTimeOut) {
  Environment environment{{"ARA_COM_START_TIMEOUT_MS", "2000"}};
  environment.insert(kNoLeakCheck.begin(), kNoLeakCheck.end());
  ChildProcess consumer(RouDiSandbox::InPrivateNamespace({ARA_COM_PEER, "consume", "13", "1", "1"}), environment);
  EXPECT_EQ(consumer.Wait(30s), 3);  // Subscribe failed: no participant, after a clear log line
}

TEST_F(SharedMemoryTest, FiveMegabyteSamplesOfTheSubscribedInstanceArriveIntactAndInOrder) {
  RouDiSandbox sandbox(kTestPools, kRouDiReady);
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  auto consumer = sandbox.Start({ARA_COM_PEER, "consume", "13", "312500", "10"}, kNoLeakCheck);
  auto provider = sandbox.Start({ARA_COM_PEER, "13", "312500", "10"}, kNoLeakCheck);
  auto other_instance = sandbox.Start({ARA_COM_PEER, "12", "1", "0"}, kNoLeakCheck);  // never reaches the consumer
  std::string line;
  ASSERT_TRUE(consumer->ReadLine(&line, 60s));
  ASSERT_EQ(line, "probe");
  ASSERT_TRUE(provider->WriteLine("go"));
  ASSERT_TRUE(consumer->ReadLine(&line, 60s));
  EXPECT_EQ(line, "ok") << "provider:\n" << provider->Output() << "consumer:\n" << consumer->Output();
  for (ChildProcess* peer : {consumer.get(), provider.get(), other_instance.get()}) EndPeer(*peer);
  EXPECT_TRUE(sandbox.Stop());
}

// argv after `prefix` (a program that runs it, or nothing).
std::vector<std::string> After(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

// Starts a counting consumer and then, once it is subscribed, a provider streaming small samples at 50 Hz in the
// sandbox, both run by `prefix` if any; true once the consumer has 20 numbered samples of the provider.
bool StartExchange(const RouDiSandbox& sandbox, std::unique_ptr<ChildProcess>* consumer,
                   std::unique_ptr<ChildProcess>* provider, Environment consumer_environment = {},
                   const std::vector<std::string>& prefix = {}) {
  consumer_environment.insert(kNoLeakCheck.begin(), kNoLeakCheck.end());
  *consumer =
      sandbox.Start(After(prefix, {ARA_COM_PEER, "count", "13", "10"}), consumer_environment, ErrorStream::kWithOutput);
  if (!(*consumer)->WaitForLine("subscribed", nullptr, 60s)) return false;
  *provider =
      sandbox.Start(After(prefix, {ARA_COM_PEER, "stream", "13", "10", "50"}), kNoLeakCheck, ErrorStream::kWithOutput);
  std::string line;
  return (*consumer)->WaitForLine("probe", nullptr, 60s) && (*provider)->WriteLine("go") &&
         (*provider)->WaitForLine("numbered 20", nullptr, 60s) && (*consumer)->WriteLine("report 20") &&
         (*consumer)->WaitForLine("ledger", &line, 90s);
}

// The daemon killed, or stopped (it sends its clients SIGTERM), while a provider and a consumer run: each says so
// in one line naming the daemon and ends with exit status 1 (a SIGTERM of the daemon is not the user's stop);
// started again against a new daemon, they exchange samples again.
TEST_F(SharedMemoryTest, TheDaemonsLossEndsItsProgramsAsAFailureAndRestartedTheyExchangeAgain) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "daemon killed" : "daemon stopped with SIGTERM");
    RouDiSandbox sandbox(kTestPools, kRouDiReady);
    ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
    // Keeps the sandbox's namespace for the next daemon.
    auto holder = sandbox.Start({"/bin/cat"}, {}, ErrorStream::kWithOutput);
    std::unique_ptr<ChildProcess> consumer;
    std::unique_ptr<ChildProcess> provider;
    ASSERT_TRUE(StartExchange(sandbox, &consumer, &provider))
        << "consumer:\n" << consumer->Output() << "provider:\n" << provider->Output();
    if (killed) {
      sandbox.Kill();
    } else {
      ASSERT_TRUE(sandbox.SendTerminate());
    }
    const std::string what = killed ? ") is gone" : ") is stopping (it sent this program SIGTERM)";
    for (ChildProcess* peer : {provider.get(), consumer.get()}) {
      EXPECT_EQ(peer->Wait(60s), 1) << peer->Output();
      const std::string output = peer->Output();
      EXPECT_NE(output.find("shared-memory daemon iox-roudi (pid "), std::string::npos) << output;
      EXPECT_NE(output.find(what), std::string::npos) << output;
      EXPECT_EQ(output.find("shared-memory daemon iox-roudi", output.find("shared-memory daemon iox-roudi") + 1),
                std::string::npos)
          << "said more than once:\n" << output;
    }
    ASSERT_TRUE(sandbox.Restart(*holder, kRouDiReady)) << sandbox.Log();
    ASSERT_TRUE(StartExchange(sandbox, &consumer, &provider))
        << "consumer:\n" << consumer->Output() << "provider:\n" << provider->Output();
    // Anyone else's SIGTERM keeps the handling the program had (here the default: it ends the peer).
    EXPECT_EQ(provider->Terminate(30s), 128 + SIGTERM) << provider->Output();
    EXPECT_EQ(provider->Output().find("shared-memory daemon iox-roudi"), std::string::npos) << provider->Output();
    EndPeer(*consumer);
    holder->CloseInput();
    EXPECT_EQ(holder->Wait(30s), 0);
    // The provider ended by the signal without leaving: RouDi may refuse a clean stop until its monitor removed it.
    static_cast<void>(sandbox.Stop());
  }
}

// A program's own stop handling gives SIGTERM its default action once the user's SIGTERM arrived (a second one ends
// it at once): a daemon stopping during that clean stop is still the daemon's loss, said once, exit status 1.
TEST_F(SharedMemoryTest, TheDaemonsStopDuringTheUsersStopIsStillTheDaemonsLoss) {
  RouDiSandbox sandbox(kTestPools, kRouDiReady);
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  std::unique_ptr<ChildProcess> consumer;
  std::unique_ptr<ChildProcess> provider;
  ASSERT_TRUE(StartExchange(sandbox, &consumer, &provider, {{"ARA_COM_PEER_STOP_HANDLERS", "1"}}))
      << "consumer:\n" << consumer->Output() << "provider:\n" << provider->Output();
  ASSERT_EQ(::kill(consumer->Pid(), SIGTERM), 0);
  ASSERT_TRUE(consumer->WaitForLine("stop requested", nullptr, 60s)) << consumer->Output();
  ASSERT_TRUE(sandbox.SendTerminate());
  for (ChildProcess* peer : {consumer.get(), provider.get()}) {
    EXPECT_EQ(peer->Wait(60s), 1) << peer->Output();
    const std::string output = peer->Output();
    const std::size_t said = output.find("shared-memory daemon iox-roudi (pid ");
    EXPECT_NE(said, std::string::npos) << output;
    EXPECT_NE(output.find(") is stopping (it sent this program SIGTERM)"), std::string::npos) << output;
    EXPECT_EQ(output.find("shared-memory daemon iox-roudi", said + 1), std::string::npos) << "said twice:\n" << output;
  }
}

// Whether `output` holds `text` exactly once.
::testing::AssertionResult SaidOnce(const std::string& output, const std::string& text) {
  const std::size_t said = output.find(text);
  if (said != std::string::npos && output.find(text, said + 1) == std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" " << (said == std::string::npos ? "never" : "twice")
                                       << " in:\n"
                                       << output;
}

// A provider, or a consumer, that stands still (SIGSTOP) until the daemon removes it (1.5 s without a keep-alive):
// once it goes on, it says so in one line and ends with exit status 1, instead of aborting (the provider, at its
// next send) or receiving nothing more (the consumer). The other program goes on and ends cleanly.
TEST_F(SharedMemoryTest, AProgramTheDaemonRemovedAfterAStallSaysSoAndEndsWithStatus1) {
  for (const bool provider_stalls : {true, false}) {
    SCOPED_TRACE(provider_stalls ? "the provider stalled" : "the consumer stalled");
    RouDiSandbox sandbox(kTestPools, kRouDiReady);
    ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
    std::unique_ptr<ChildProcess> consumer;
    std::unique_ptr<ChildProcess> provider;
    ASSERT_TRUE(StartExchange(sandbox, &consumer, &provider)) << "consumer:\n"
                                                              << consumer->Output() << "provider:\n"
                                                              << provider->Output();
    ChildProcess& stalled = provider_stalls ? *provider : *consumer;
    ChildProcess& other = provider_stalls ? *consumer : *provider;
    ASSERT_EQ(::kill(stalled.Pid(), SIGSTOP), 0);
    // iceoryx names a program's runtime after its pid.
    const bool removed = sandbox.WaitForLog("iceoryx_rt_" + std::to_string(stalled.Pid()) + "_", "not responding", 60s);
    ::kill(stalled.Pid(), SIGCONT);
    ASSERT_TRUE(removed) << sandbox.Log();
    EXPECT_EQ(stalled.Wait(60s), 1) << stalled.Output();
    EXPECT_TRUE(SaidOnce(stalled.Output(), "shared-memory daemon iox-roudi (pid "));
    EXPECT_NE(stalled.Output().find(" removed this program, which stood still for "), std::string::npos)
        << stalled.Output();
    EndPeer(other);
    EXPECT_EQ(other.Output().find("shared-memory daemon iox-roudi"), std::string::npos) << other.Output();
    static_cast<void>(sandbox.Stop());
  }
}

// With the daemon's monitor off (iox-roudi -m off) a consumer that stands still longer than the monitor's limit
// is kept: it goes on, and counts exactly what it missed while it stood still (its cache of 10 holds less than the
// 100 samples sent meanwhile); received + missed is every sample the provider sent (it was there first).
TEST_F(SharedMemoryTest, WithTheMonitorOffAStalledConsumerStaysAndCountsWhatItMissed) {
  RouDiSandbox sandbox(kTestPools, kRouDiReady, {"-m", "off"});
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  std::unique_ptr<ChildProcess> consumer;
  std::unique_ptr<ChildProcess> provider;
  ASSERT_TRUE(StartExchange(sandbox, &consumer, &provider)) << "consumer:\n"
                                                            << consumer->Output() << "provider:\n"
                                                            << provider->Output();
  ASSERT_EQ(::kill(consumer->Pid(), SIGSTOP), 0);
  // 100 samples at 50 Hz: 2 s, past the monitor's 1.5 s.
  const bool sent_meanwhile = provider->WaitForLine("numbered 120", nullptr, 60s);
  ::kill(consumer->Pid(), SIGCONT);
  ASSERT_TRUE(sent_meanwhile) << provider->Output();
  ASSERT_TRUE(provider->WaitForLine("numbered 140", nullptr, 60s));
  std::string line;
  ASSERT_TRUE(provider->WriteLine("stop") && provider->WaitForLine("stopped", &line, 60s)) << provider->Output();
  long numbered = -1;
  long sent = -1;
  std::istringstream(line.substr(line.find("stopped") + 7)) >> numbered >> sent;
  ASSERT_GT(sent, 140);
  ASSERT_TRUE(consumer->WriteLine("report " + std::to_string(sent - 1)) && consumer->WaitForLine("ledger", &line, 90s))
      << consumer->Output();
  long received = -1;
  long missed = -1;
  long first = -1;
  long last = -1;
  std::istringstream(line.substr(line.find("ledger") + 6)) >> received >> missed >> first >> last;
  EXPECT_EQ(last, sent - 1) << line;
  EXPECT_EQ(received + missed, sent) << line;
  EXPECT_GT(missed, 0) << line;
  for (ChildProcess* peer : {consumer.get(), provider.get()}) {
    EXPECT_EQ(peer->Output().find("shared-memory daemon iox-roudi"), std::string::npos) << peer->Output();
    EndPeer(*peer);
  }
  static_cast<void>(sandbox.Stop());
}

// Programs in a pid namespace of their own (a container), where the daemon's pid is not visible: the daemon's loss
// is found by its lock all the same, said in one line, exit status 1. The daemon is killed, never stopped: a
// stopping RouDi sends SIGTERM to the pids its clients have in their own namespace.
TEST_F(SharedMemoryTest, TheDaemonsLossIsFoundFromAnotherPidNamespace) {
  RouDiSandbox sandbox(kTestPools, kRouDiReady);
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  const std::vector<std::string> container{UNSHARE_PROGRAM, "--pid", "--fork", "--mount-proc", "--kill-child", "--"};
  std::unique_ptr<ChildProcess> consumer;
  std::unique_ptr<ChildProcess> provider;
  ASSERT_TRUE(StartExchange(sandbox, &consumer, &provider, {}, container)) << "consumer:\n"
                                                                           << consumer->Output() << "provider:\n"
                                                                           << provider->Output();
  sandbox.Kill();
  for (ChildProcess* peer : {provider.get(), consumer.get()}) {
    EXPECT_EQ(peer->Wait(60s), 1) << peer->Output();
    EXPECT_TRUE(SaidOnce(peer->Output(),
                         "shared-memory daemon iox-roudi (pid not visible from this pid namespace) "
                         "is gone"));
  }
}

// A program that sees the daemon's /tmp (its lock) but another /dev/shm cannot map the daemon's memory: it ends
// with a line naming that memory, as a program that cannot start its middleware (the peer's status 3), instead of
// iceoryx's abort.
TEST_F(SharedMemoryTest, AProgramThatCannotMapTheDaemonsMemorySaysWhichAndEnds) {
  RouDiSandbox sandbox(kTestPools, kRouDiReady);
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  auto consumer = sandbox.Start({UNSHARE_PROGRAM, "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                 "mount -t tmpfs tmpfs /dev/shm && exec \"$0\" count 13 10", ARA_COM_PEER},
                                kNoLeakCheck, ErrorStream::kWithOutput);
  EXPECT_EQ(consumer->Wait(60s), 3) << consumer->Output();
  EXPECT_NE(consumer->Output().find("shared memory /dev/shm/iceoryx_mgmt of the shared-memory daemon iox-roudi"),
            std::string::npos)
      << consumer->Output();
  EXPECT_NE(consumer->Output().find("cannot be mapped"), std::string::npos) << consumer->Output();
  EXPECT_TRUE(sandbox.Stop());
}

// The cases of the cross-process test ("Suite.Case"), as it lists them.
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

TEST_F(SharedMemoryTest, TheCrossProcessCasesAreListed) { EXPECT_GE(CrossProcessCases().size(), 5u); }

// Each cross-process case (service search, instance filtering, a killed provider, samples up to 33.6 MB) with the
// shared-memory configuration, a RouDi of its own and its own bound and output.
class CrossProcessCaseTest : public SharedMemoryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CrossProcessCaseTest, PassesWithARouDiOfItsOwn) {
  RouDiSandbox sandbox(kTestPools, kRouDiReady);
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  EXPECT_TRUE(Passed(RunCrossProcessCase(sandbox, GetParam())));
  EXPECT_TRUE(sandbox.Stop());
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryTest, CrossProcessCaseTest, ::testing::ValuesIn(CrossProcessCases()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                           }
                           return name;
                         });

// RouDi as a vehicle computer runs it (the shipped pools, its keep-alive monitor on): a provider that is killed
// is removed by the monitor, and one started again is received, as over the network.
TEST_F(SharedMemoryTest, AKilledProviderIsReceivedAgainWhenRestartedWithTheShippedConfiguration) {
  RouDiSandbox sandbox(kShippedPools, kRouDiReady);
  ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
  EXPECT_TRUE(Passed(RunCrossProcessCase(sandbox, "CrossProcessTest.KilledProviderDisappearsAndARestartedOneIsReceivedAgain")));
  EXPECT_TRUE(sandbox.Stop());
}

// A case whose provider hangs (it stops itself after its first probe) fails by its own bound with its own
// output; the next case, on a RouDi of its own, still passes.
TEST_F(SharedMemoryTest, AHungProviderFailsOnlyItsOwnCase) {
  const std::string name = "Sizes/SampleSizeTest.SamplesArriveIntactAndInOrder/Bytes66";
  {
    RouDiSandbox sandbox(kTestPools, kRouDiReady);
    ASSERT_TRUE(sandbox.Ready()) << sandbox.Log();
    // The case's delivery bound is shortened: it would fail at the full one too, only later.
    const CaseRun hung =
        RunCrossProcessCase(sandbox, name, {{"ARA_COM_PEER_HANG", "1"}, {"ARA_COM_TEST_DELIVERY_WAIT_S", "5"}});
    EXPECT_EQ(hung.status, 1) << hung.output;  // a failed case, not one killed at kCaseLimit
    EXPECT_NE(hung.output.find("[  FAILED  ] " + name), std::string::npos) << hung.output;
    // Whatever the hung provider left in this RouDi, the next case does not meet it.
    static_cast<void>(sandbox.Stop());
  }
  RouDiSandbox next(kTestPools, kRouDiReady);
  ASSERT_TRUE(next.Ready()) << next.Log();
  EXPECT_TRUE(Passed(RunCrossProcessCase(next, name)));
  EXPECT_TRUE(next.Stop());
}

}  // namespace
