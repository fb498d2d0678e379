// Two machines as two network namespaces joined by a veth pair (MTU 1500), on the shipped several-machines
// configuration: a provider and a consumer on host A, a consumer on host B, and a partition between the hosts (B's
// link down) or an episode of frame loss on the link (nftables in the namespaces).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"
#include "stream_peer.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Environment;

constexpr auto kWait = 60s;
// The longest the consumer on the provider's host may go without a sample, and a send may take, while the other
// host is cut off: a machine under full load delays samples (1.3 s seen under the sanitizers at a load average of
// 75); a writer that waited for the cut-off reader held them for the whole partition, and one whose send socket
// filled with what waits for the cut-off host's address held them until the address resolution failed (3 s).
constexpr auto kLargestGap = 2500ms;

// The `ip` command's exit status for these arguments (-1 when it did not end).
int Ip(std::vector<std::string> args) {
  args.insert(args.begin(), IP_PROGRAM);
  ChildProcess ip(args, {}, test_support::ErrorStream::kWithOutput);
  const int status = ip.Wait(30s);
  if (status != 0) ADD_FAILURE() << "ip exited " << status << ":\n" << ip.Output();
  return status;
}

// Two namespaces of this test's own, 10.38.0.1 (A) and 10.38.0.2 (B) on a veth pair, each with its loopback up. The
// destructor removes them (with the veth pair); the programs in them end before (they are declared after it).
class TwoHosts {
 public:
  TwoHosts() : a_("aracom_a_" + std::to_string(::getpid())), b_("aracom_b_" + std::to_string(::getpid())) {
    ready_ = Ip({"netns", "add", a_}) == 0 && Ip({"netns", "add", b_}) == 0 &&
             Ip({"link", "add", kLinkA, "netns", a_, "type", "veth", "peer", "name", kLinkB, "netns", b_}) == 0 &&
             Ip({"-n", a_, "addr", "add", std::string(kAddressA) + "/24", "dev", kLinkA}) == 0 &&
             Ip({"-n", b_, "addr", "add", std::string(kAddressB) + "/24", "dev", kLinkB}) == 0 &&
             Ip({"-n", a_, "link", "set", kLinkA, "up"}) == 0 && Ip({"-n", b_, "link", "set", kLinkB, "up"}) == 0 &&
             Ip({"-n", a_, "link", "set", "lo", "up"}) == 0 && Ip({"-n", b_, "link", "set", "lo", "up"}) == 0 &&
             HoldUnresolved(a_, kLinkA);
  }
  ~TwoHosts() {
    // `ip netns del` of a name that was never added fails harmlessly; the veth pair goes with its namespaces.
    for (const std::string& ns : {a_, b_}) {
      ChildProcess del({IP_PROGRAM, "netns", "del", ns}, {}, test_support::ErrorStream::kWithOutput);
      del.Wait(30s);
    }
  }
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  bool Ready() const { return ready_; }
  // Cuts host B off, and joins it again.
  bool Partition() { return Ip({"-n", b_, "link", "set", kLinkB, "down"}) == 0; }
  bool Heal() { return Ip({"-n", b_, "link", "set", kLinkB, "up"}) == 0; }
  // Drops a random `percent` of the frames each host receives on the link (before the kernel reassembles IP
  // fragments), and ends that again.
  bool Lose(int percent) { return Nft(a_, kLinkA, LossRule(percent)) && Nft(b_, kLinkB, LossRule(percent)); }
  bool Clean() { return Nft(a_, kLinkA, "") && Nft(b_, kLinkB, ""); }
  // Host B receives only small frames (discovery, heartbeats, acknowledgments): samples no longer get through, as
  // in a blackout of the kernel's fragment reassembly.
  bool StarveB() { return Nft(b_, kLinkB, "meta length > 1000 drop"); }
  // The middleware configuration of the programs started from now on (default: the shipped one).
  void UseConfiguration(std::string path) { configuration_ = std::move(path); }

  // A program on host A or B, with the several-machines configuration for that host.
  std::unique_ptr<ChildProcess> Run(bool on_a, std::vector<std::string> args) const {
    args.insert(args.begin(), {IP_PROGRAM, "netns", "exec", on_a ? a_ : b_});
    const Environment environment = {
        {"CYCLONEDDS_URI", "file://" + configuration_},
        {"ARA_COM_HOST_ADDRESS", on_a ? kAddressA : kAddressB},
        {"ARA_COM_PEER_ADDRESS", on_a ? kAddressB : kAddressA},
    };
    return std::make_unique<ChildProcess>(args, environment, test_support::ErrorStream::kWithOutput);
  }

 private:
  // `nft` in namespace ns: a table of this test's own on the link's ingress with `rule` ("" removes the table).
  static bool Nft(const std::string& ns, const char* link, const std::string& rule) {
    std::string rules = "delete table netdev aracom_loss\n";
    if (!rule.empty()) {
      rules = "table netdev aracom_loss {\n chain ingress {\n  type filter hook ingress device " + std::string(link) +
              " priority 0; policy accept;\n  " + rule + "\n }\n}\n";
    }
    ChildProcess nft({IP_PROGRAM, "netns", "exec", ns, NFT_PROGRAM, "-f", "-"}, {},
                     test_support::ErrorStream::kWithOutput);
    nft.WriteLine(rules);
    nft.CloseInput();
    const int status = nft.Wait(30s);
    if (status != 0) ADD_FAILURE() << "nft exited " << status << ":\n" << nft.Output();
    return status == 0;
  }
  // While B is cut off, what A sends to it waits in the queue of B's unresolved address, and that memory stays
  // charged to the sending socket until the resolution fails (3 s) or the queue drops its oldest. A's queue here
  // holds more than the kernel's default socket send buffer (212992 bytes): a send socket of that size fills with
  // it and every write, to every reader, waits for the resolution, at once instead of now and then under load
  // (where the queue of the kernel's default size and a second sending thread fill it to the byte).
  static bool HoldUnresolved(const std::string& ns, const char* link) {
    return Ip({"netns", "exec", ns, "/bin/sh", "-c",
               "echo 300000 > /proc/sys/net/ipv4/neigh/" + std::string(link) + "/unres_qlen_bytes"}) == 0;
  }
  static std::string LossRule(int percent) { return "numgen random mod 100 < " + std::to_string(percent) + " drop"; }

  static constexpr const char* kAddressA = "10.38.0.1";
  static constexpr const char* kAddressB = "10.38.0.2";
  static constexpr const char* kLinkA = "host_a";
  static constexpr const char* kLinkB = "host_b";
  const std::string a_;
  const std::string b_;
  bool ready_ = false;
  std::string configuration_ = ARA_COM_TEST_CONFIG_DIR "/cyclonedds-machines.xml";
};

// "ledger <received> <missed> <first> <last> <largest gap ms>" of a counting peer, once it has the sample `last`.
struct Ledger {
  long received = -1;
  long missed = -1;
  long first = -1;
  long last = -1;
  long largest_gap_ms = -1;
};

Ledger Report(ChildProcess& consumer, long last) {
  Ledger ledger;
  std::string line;
  if (consumer.WriteLine("report " + std::to_string(last)) && consumer.WaitForLine("ledger", &line, kWait)) {
    std::istringstream(line.substr(line.find("ledger") + 6)) >> ledger.received >> ledger.missed >> ledger.first >>
        ledger.last >> ledger.largest_gap_ms;
  }
  return ledger;
}

using ara_com_test::Stopped;

Stopped StopStream(ChildProcess& provider) { return ara_com_test::StopStream(provider, kWait); }

class TwoHostsTest : public ::testing::TestWithParam<int> {  // seconds of partition
 protected:
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

// A partition shorter and one longer than the DDS lease (10 s): the consumer on the provider's host goes on as
// before, the provider's sends all succeed, and the consumer that was cut off counts exactly the samples it did not
// receive, also those sent while the provider's participant was forgotten (lease ended) and found again.
TEST_P(TwoHostsTest, ACutOffConsumerCountsWhatItMissedAndCostsTheOthersNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes two network namespaces joined by a veth pair";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready());
  // 1 MB samples at 10 Hz: a writer that waited for the cut-off reader held the consumer on its own host for the
  // whole partition. (In fragments that fit the link, 7,400 datagrams a second to each consumer.)
  constexpr long kRate = 10;
  auto local = hosts.Run(true, {ARA_COM_PEER, "count", "13", "10"});
  auto remote = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10"});
  // Both consumers are there before the provider: they count from its first sample.
  ASSERT_TRUE(local->WaitForLine("subscribed", nullptr, kWait));
  ASSERT_TRUE(remote->WaitForLine("subscribed", nullptr, kWait));
  auto provider = hosts.Run(true, {ARA_COM_PEER, "stream", "13", "62500", std::to_string(kRate)});
  ASSERT_TRUE(local->WaitForLine("probe", nullptr, kWait)) << "the consumer on the provider's host found nothing";
  ASSERT_TRUE(remote->WaitForLine("probe", nullptr, kWait)) << "the consumer on the other host found nothing";
  ASSERT_TRUE(provider->WriteLine("go"));
  ASSERT_TRUE(provider->WaitForLine("numbered 20", nullptr, kWait));

  ASSERT_TRUE(hosts.Partition());
  std::this_thread::sleep_for(std::chrono::seconds(GetParam()));  // the partition itself
  ASSERT_TRUE(hosts.Heal());
  // The provider has sent at most 20 + kRate per second of the partition by now: 3 s of samples after the heal (for
  // a partition past the lease, the hosts find each other again meanwhile).
  const long after_heal = 20 + kRate * static_cast<long>(GetParam()) + 3 * kRate;
  ASSERT_TRUE(provider->WaitForLine("numbered " + std::to_string(after_heal - after_heal % 20), nullptr, kWait));
  // The hosts may take longer to find each other again (a loaded machine); a reader found again gets only what is
  // sent after that: the provider goes on until the other host has a sample sent since the heal.
  std::string line;
  long healed = -1;
  ASSERT_TRUE(provider->WriteLine("sent"));
  ASSERT_TRUE(provider->WaitForLine("sent ", &line, kWait));
  std::istringstream(line.substr(line.find("sent ") + 5)) >> healed;
  ASSERT_GE(Report(*remote, healed).last, healed) << "the other host got nothing sent after the heal";
  const Stopped stopped = StopStream(*provider);
  ASSERT_GE(stopped.sent, 0) << "the provider did not stop";
  const long sent = stopped.sent;
  EXPECT_EQ(stopped.failed, 0) << "sends refused during the partition";
  EXPECT_LT(stopped.longest_send_ms, std::chrono::milliseconds(kLargestGap).count())
      << "a send of the provider waited that long during the partition";

  const Ledger cut_off = Report(*remote, sent - 1);
  ASSERT_EQ(cut_off.last, sent - 1) << "the other host never got the last sample";
  EXPECT_EQ(cut_off.received + cut_off.missed, sent)
      << "received " << cut_off.received << ", counted missed " << cut_off.missed << ", of 0 to " << cut_off.last
      << " (first " << cut_off.first << ")";
  EXPECT_GT(cut_off.missed, 0);

  const Ledger same_host = Report(*local, sent - 1);
  ASSERT_EQ(same_host.last, sent - 1);
  EXPECT_EQ(same_host.received + same_host.missed, sent) << "first " << same_host.first;
  EXPECT_LT(same_host.largest_gap_ms, std::chrono::milliseconds(kLargestGap).count())
      << "the consumer on the provider's host waited that long during the partition";
}

INSTANTIATE_TEST_SUITE_P(Partitions, TwoHostsTest, ::testing::Values(5, 15),
                         [](const auto& info) { return "Seconds" + std::to_string(info.param); });

// The ledger of a consumer that receives nothing more, once received + missed reaches `sent` (it was there before
// the provider, which sent that many: what it learns of the provider's end may still be on its way), or as it stands
// after kWait.
Ledger SettledReport(ChildProcess& consumer, long sent) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  Ledger ledger = Report(consumer, 0);
  while (ledger.received >= 0 && ledger.received + ledger.missed != sent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    ledger = Report(consumer, 0);
  }
  return ledger;
}

// A provider that stops while the consumer on the other host gets no sample through (small frames still do) and
// while the consumer on its own host is stopped (SIGSTOP) until its lease ends during the withdrawal: each counts
// the tail it never got, so that received + missed is every sample the provider sent (both were there before it); the
// withdrawal line names the readers it waited for and the one whose lease ended.
TEST(ProviderEndTest, ConsumersCountTheTailTheyNeverGot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes two network namespaces joined by a veth pair";
  if (std::string(NFT_PROGRAM).empty()) GTEST_SKIP() << "needs nft (Debian's nftables) to drop frames on the link";
  ara_com_test::IsolateMiddleware();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready());
  auto local = hosts.Run(true, {ARA_COM_PEER, "count", "13", "10"});
  auto remote = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10"});
  ASSERT_TRUE(local->WaitForLine("subscribed", nullptr, kWait));
  ASSERT_TRUE(remote->WaitForLine("subscribed", nullptr, kWait));
  auto provider = hosts.Run(true, {ARA_COM_PEER, "stream", "13", "6400", "10"});
  ASSERT_TRUE(local->WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(remote->WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(provider->WriteLine("go"));
  ASSERT_TRUE(provider->WaitForLine("numbered 20", nullptr, kWait));
  ASSERT_TRUE(hosts.StarveB());
  ASSERT_EQ(::kill(local->Pid(), SIGSTOP), 0);
  // 60 samples while it is stopped (6 MB in 1472-byte datagrams, 10 MB of socket memory at 2304 bytes each): more
  // than its socket buffer holds (8 MB: the configuration's 8 MB are at most twice the kernel's rmem_max, 4 MB or
  // less here and 208 KB by default), so its tail is lost for certain. With fewer, the tail may wait in the buffer
  // and, depending on which of its sockets it reads first when it goes on, still arrive.
  ASSERT_TRUE(provider->WaitForLine("numbered 80", nullptr, kWait));
  const Stopped stopped = StopStream(*provider);
  ASSERT_GE(stopped.sent, 0) << "the provider did not stop";
  const long sent = stopped.sent;
  EXPECT_EQ(stopped.failed, 0);
  // The withdrawal waits for the acknowledgments (at most 10 s); the provider's process goes on meanwhile and after.
  ASSERT_TRUE(provider->WriteLine("withdraw"));
  ASSERT_TRUE(provider->WaitForLine("withdrawn", nullptr, kWait));
  const std::string withdrawal = provider->Output();
  const std::size_t said = withdrawal.find("StopOfferService of ");
  if (said != std::string::npos) {
    RecordProperty("withdrawal", withdrawal.substr(said, withdrawal.find('\n', said) - said));
  }
  EXPECT_NE(withdrawal.find("readers waited for: "), std::string::npos) << withdrawal;
  EXPECT_NE(withdrawal.find("lease ended (or left) during the wait: "), std::string::npos) << withdrawal;
  ASSERT_EQ(::kill(local->Pid(), SIGCONT), 0);

  // Samples numbered by header.nsec: the provider's last is sent - 1.
  for (ChildProcess* consumer : {remote.get(), local.get()}) {
    SCOPED_TRACE(consumer == remote.get() ? "the consumer cut off on the other host" : "the stopped consumer");
    const Ledger ledger = SettledReport(*consumer, sent);
    ASSERT_GE(ledger.received, 1);
    EXPECT_LT(ledger.last, sent - 1) << "it got the provider's last sample: no tail to count";
    EXPECT_EQ(ledger.received + ledger.missed, sent)
        << "received " << ledger.received << ", counted missed " << ledger.missed << ", of 0 to " << sent - 1
        << " (first " << ledger.first << ")";
  }
  provider->CloseInput();
  EXPECT_EQ(provider->Wait(60s), 0) << provider->Output();
}

// Consumers there before the provider on the other host, cut off while the provider starts and then behind a link
// that loses 20 % of its frames for a while, and one there first on the provider's host: each counts from the
// provider's first sample, so that what the ones on the other host never got of its start, and what the loss cost
// them, is missed: received + missed is every sample the provider sent, for each.
TEST(StartOverALossyLinkTest, ConsumersThereFirstCountTheStartTheyLack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes two network namespaces joined by a veth pair";
  if (std::string(NFT_PROGRAM).empty()) GTEST_SKIP() << "needs nft (Debian's nftables) to drop frames on the link";
  ara_com_test::IsolateMiddleware();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready());
  auto local = hosts.Run(true, {ARA_COM_PEER, "count", "13", "10"});
  auto remote = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10"});
  auto second = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10"});
  for (auto* consumer : {local.get(), remote.get(), second.get()}) {
    ASSERT_TRUE(consumer->WaitForLine("subscribed", nullptr, kWait));
  }
  ASSERT_TRUE(hosts.Partition());
  auto provider = hosts.Run(true, {ARA_COM_PEER, "stream", "13", "6400", "10"});
  ASSERT_TRUE(local->WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(provider->WriteLine("go"));
  ASSERT_TRUE(provider->WaitForLine("numbered 20", nullptr, kWait));
  ASSERT_TRUE(hosts.Heal());
  ASSERT_TRUE(hosts.Lose(20));
  ASSERT_TRUE(provider->WaitForLine("numbered 60", nullptr, kWait));
  ASSERT_TRUE(hosts.Clean());
  // The hosts find each other again within their participants' announcement period; the provider goes on until the
  // consumers on the other host have its samples again.
  ASSERT_TRUE(remote->WaitForLine("probe", nullptr, kWait)) << "the other host never found the provider";
  ASSERT_TRUE(second->WaitForLine("probe", nullptr, kWait)) << "the other host never found the provider";
  ASSERT_TRUE(provider->WaitForLine("numbered", nullptr, kWait));
  ASSERT_TRUE(provider->WaitForLine("numbered", nullptr, kWait));
  const Stopped stopped = StopStream(*provider);
  ASSERT_GE(stopped.sent, 0) << "the provider did not stop";
  const long sent = stopped.sent;
  EXPECT_EQ(stopped.failed, 0);

  for (ChildProcess* consumer : {local.get(), remote.get(), second.get()}) {
    SCOPED_TRACE(consumer == local.get() ? "the consumer on the provider's host" : "a consumer on the other host");
    const Ledger ledger = Report(*consumer, sent - 1);
    ASSERT_EQ(ledger.last, sent - 1) << "it never got the provider's last sample";
    EXPECT_EQ(ledger.received + ledger.missed, sent)
        << "received " << ledger.received << ", counted missed " << ledger.missed << ", of 0 to " << sent - 1
        << " (first " << ledger.first << ")";
    if (consumer != local.get()) EXPECT_GT(ledger.first, 20) << "cut off while the provider started, it got its start";
  }
  provider->CloseInput();
  EXPECT_EQ(provider->Wait(kWait), 0) << provider->Output();
}

// The shipped several-machines configuration with a participant lease of `lease` (its announcement period is 2 s
// less), written to `dir`.
std::string WithLease(const test_support::ScratchDir& dir, const std::string& lease) {
  std::ifstream file(ARA_COM_TEST_CONFIG_DIR "/cyclonedds-machines.xml");
  std::stringstream text;
  text << file.rdbuf();
  const std::string xml = std::regex_replace(text.str(), std::regex("<Discovery>"),
                                             "<Discovery><LeaseDuration>" + lease + "</LeaseDuration>");
  return dir.Write("cyclonedds-lease.xml", xml);
}

// "stopped <numbered> <sent> <failed> <sent of the second event> <its failed> <longest send>" of a peer streaming on
// both events.
struct StoppedBoth {
  long sent = -1;
  long failed = -1;
  long second_sent = -1;
  long second_failed = -1;
};

StoppedBoth StopBoth(ChildProcess& provider) {
  StoppedBoth stopped;
  std::string line;
  long numbered = -1;
  if (provider.WriteLine("stop") && provider.WaitForLine("stopped", &line, kWait)) {
    std::istringstream(line.substr(line.find("stopped") + 7)) >> numbered >> stopped.sent >> stopped.failed >>
        stopped.second_sent >> stopped.second_failed;
  }
  return stopped;
}

// One withdrawal that ends two writers at once (both events of ZelvLiDARService), while their consumers on the other
// host get no sample through (small frames still do) and the first announcements of the writers' ends are lost (the
// other host cut off for 3 s as the withdrawal begins); the provider's process ends after the withdrawal. The
// announcement, repeated while the withdrawal waits for the acknowledgments, still reaches the other host with both
// ends: each consumer counts its own writer's tail, received + missed = every sample of that writer. The programs'
// lease is 30 s here, so that the participants' own periodic announcement (every 8 s with the shipped 10 s) comes
// only after the provider's end and cannot stand in for the repetition.
TEST(ProviderEndTest, EveryWriterOfAWithdrawalHasItsTailCountedThoughItsFirstAnnouncementsWereLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes two network namespaces joined by a veth pair";
  if (std::string(NFT_PROGRAM).empty()) GTEST_SKIP() << "needs nft (Debian's nftables) to drop frames on the link";
  ara_com_test::IsolateMiddleware();
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready());
  test_support::ScratchDir dir;
  hosts.UseConfiguration(WithLease(dir, "30s"));
  auto points = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10", "LidarPointCloudNew"});
  auto objects = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10", "LiDAR2LiDARPerception"});
  ASSERT_TRUE(points->WaitForLine("subscribed", nullptr, kWait));
  ASSERT_TRUE(objects->WaitForLine("subscribed", nullptr, kWait));
  auto provider = hosts.Run(true, {ARA_COM_PEER, "stream-both", "13", "6400", "10"});
  ASSERT_TRUE(points->WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(objects->WaitForLine("probe", nullptr, kWait));
  ASSERT_TRUE(provider->WriteLine("go"));
  ASSERT_TRUE(provider->WaitForLine("numbered 20", nullptr, kWait));
  ASSERT_TRUE(hosts.StarveB());
  ASSERT_TRUE(provider->WaitForLine("numbered 40", nullptr, kWait));
  const StoppedBoth stopped = StopBoth(*provider);
  ASSERT_GE(stopped.second_sent, 0) << "the provider did not stop";
  EXPECT_EQ(stopped.failed, 0);
  EXPECT_EQ(stopped.second_failed, 0);

  ASSERT_TRUE(hosts.Partition());
  ASSERT_TRUE(provider->WriteLine("withdraw"));
  std::this_thread::sleep_for(3s);  // the cut itself, while the withdrawal announces and waits
  ASSERT_TRUE(hosts.Heal());
  ASSERT_TRUE(provider->WaitForLine("withdrawn", nullptr, kWait));
  provider->CloseInput();
  EXPECT_EQ(provider->Wait(kWait), 0) << provider->Output();

  const struct {
    const char* event;
    ChildProcess* consumer;
    long sent;
  } consumers[] = {{"LidarPointCloudNew", points.get(), stopped.sent},
                   {"LiDAR2LiDARPerception", objects.get(), stopped.second_sent}};
  for (const auto& c : consumers) {
    SCOPED_TRACE(c.event);
    const Ledger ledger = SettledReport(*c.consumer, c.sent);
    ASSERT_GE(ledger.received, 1);
    EXPECT_LT(ledger.last, c.sent - 1) << "it got its writer's last sample: no tail to count";
    EXPECT_EQ(ledger.received + ledger.missed, c.sent)
        << "received " << ledger.received << ", counted missed " << ledger.missed << ", of 0 to " << c.sent - 1;
  }
}

// The shipped several-machines configuration with its message and fragment sizes as they were (65000-byte
// datagrams of 64000-byte fragments, each cut into 45 IP fragments on the link), written to `dir`.
std::string WithOldSizes(const test_support::ScratchDir& dir) {
  std::ifstream file(ARA_COM_TEST_CONFIG_DIR "/cyclonedds-machines.xml");
  std::stringstream text;
  text << file.rdbuf();
  std::string xml = std::regex_replace(text.str(), std::regex("<MaxMessageSize>[0-9]+B<"), "<MaxMessageSize>65000B<");
  xml = std::regex_replace(xml, std::regex("<FragmentSize>[0-9]+B<"), "<FragmentSize>64000B<");
  return dir.Write("cyclonedds-old-sizes.xml", xml);
}

// The loss episode of the review: 102 KB scans at 10 Hz from host A to a consumer on host B, 5 % of the
// link's frames lost for 5 s. Once the link is clean again the consumer goes on at once (its largest gap from then
// on about a second) and what it lacks is counted: received + missed = every sample the provider sent up to its last
// (the consumer was there before the provider).
class LossEpisodeTest : public ::testing::TestWithParam<bool> {  // with the old sizes
 protected:
  static void SetUpTestSuite() { ara_com_test::IsolateMiddleware(); }
};

TEST_P(LossEpisodeTest, ALossyLinkCostsAMomentAndEveryLossIsCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes two network namespaces joined by a veth pair";
  if (std::string(NFT_PROGRAM).empty()) GTEST_SKIP() << "needs nft (Debian's nftables) to drop frames on the link";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Ready());
  test_support::ScratchDir dir;
  if (GetParam()) hosts.UseConfiguration(WithOldSizes(dir));
  auto remote = hosts.Run(false, {ARA_COM_PEER, "count", "13", "10"});
  ASSERT_TRUE(remote->WaitForLine("subscribed", nullptr, kWait));  // there before the provider
  auto provider = hosts.Run(true, {ARA_COM_PEER, "stream", "13", "6400", "10"});
  ASSERT_TRUE(remote->WaitForLine("probe", nullptr, kWait)) << "the consumer on the other host found nothing";
  ASSERT_TRUE(provider->WriteLine("go"));
  ASSERT_TRUE(provider->WaitForLine("numbered 20", nullptr, kWait));

  ASSERT_TRUE(hosts.Lose(5));
  std::this_thread::sleep_for(5s);  // the episode itself
  ASSERT_TRUE(hosts.Clean());
  ASSERT_TRUE(remote->WriteLine("mark"));
  // 3 s of samples after the episode (at most 20 + 50 were numbered before it ended).
  ASSERT_TRUE(provider->WaitForLine("numbered 100", nullptr, kWait));
  const Stopped stopped = StopStream(*provider);
  ASSERT_GE(stopped.sent, 0) << "the provider did not stop";
  const long sent = stopped.sent;
  EXPECT_EQ(stopped.failed, 0) << "sends refused during the episode";

  const Ledger ledger = Report(*remote, sent - 1);
  RecordProperty("largest_gap_ms", std::to_string(ledger.largest_gap_ms));
  RecordProperty("missed", std::to_string(ledger.missed));
  ASSERT_EQ(ledger.last, sent - 1) << "the other host never got the last sample";
  EXPECT_EQ(ledger.received + ledger.missed, sent)
      << "received " << ledger.received << ", counted missed " << ledger.missed << ", of 0 to " << ledger.last
      << " (first " << ledger.first << ")";
  EXPECT_LT(ledger.largest_gap_ms, std::chrono::milliseconds(kLargestGap).count())
      << "the consumer on the other host waited that long once the link was clean again";
}

// The old sizes show the fault (a gap of about 30 s after the episode, the kernel's fragment timeout); they take
// that long, so they run only on request (--gtest_also_run_disabled_tests).
INSTANTIATE_TEST_SUITE_P(ShippedSizes, LossEpisodeTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(DISABLED_OldSizes, LossEpisodeTest, ::testing::Values(true));

}  // namespace
