// SocketSource on an ephemeral loopback port, fed by korva_lidar_sim as a separate process.
#include "korva/lidar/socket_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korva_lidar_sim/datagrams.h"
#include "test_support/captured_output.h"
#include "test_support/child_process.h"
#include "test_support/free_port.h"

namespace korva::lidar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs korva_lidar_sim send with `args` to `port` and waits for it to finish.
void Send(std::uint16_t port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KORVA_LIDAR_SIM, "send", "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildProcess sender(argv);
  ASSERT_TRUE(sender.Started());
  ASSERT_EQ(sender.Wait(), 0);
}

// Datagrams received until `count` arrived or `limit` passed.
std::vector<Bytes> ReceiveDatagrams(SocketSource& source, std::size_t count, std::uint16_t len = 1500,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<Bytes> received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
    UdpPacket packet;
    const int result = source.Receive(packet, len, 0, 1000);
    if (result > 0) {
      EXPECT_EQ(packet.packet_len, result);
      received.emplace_back(packet.buffer, packet.buffer + result);
    }
  }
  return received;
}

// Reads until the socket is empty (a wait of 1 ms finds nothing); the senders have finished, so everything they
// sent is queued or was dropped. The count of datagrams read.
std::uint64_t DrainDatagrams(SocketSource& source) {
  std::uint64_t read = 0;
  for (;;) {
    UdpPacket packet;
    const int result = source.Receive(packet, 1500, 0, 1000);
    if (result == kReceiveTimeout) return read;
    if (result > 0) ++read;
  }
}

// Opens `source` on an ephemeral port and returns the port its line reports.
std::uint16_t OpenEphemeral(SocketSource& source, std::string* printed = nullptr) {
  test_support::CaptureStdout();
  const bool opened = source.Open();
  const std::string output = test_support::CapturedStdout();
  if (printed != nullptr) *printed = output;
  EXPECT_TRUE(opened) << output;
  const std::string marker = "bound UDP port ";
  const auto at = output.find(marker);
  EXPECT_NE(at, std::string::npos) << output;
  if (at == std::string::npos) return 0;
  const auto port = static_cast<std::uint16_t>(std::stoul(output.substr(at + marker.size())));
  EXPECT_EQ(port, source.BoundPort());
  return port;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(SocketSourceTest, DatagramsArriveIntactAndOversizeOnesAreDropped) {
  SocketSource source(0, "");
  const std::uint16_t port = OpenEphemeral(source);
  ASSERT_NE(port, 0);
  test_support::CaptureStdout();
  Send(port, {"--pattern", "99", "--pattern", "512", "--pattern", "1262", "--pattern", "1500", "--pattern", "1600",
              "--pattern", "1262"});
  const std::vector<Bytes> received = ReceiveDatagrams(source, 5);
  const std::string output = test_support::CapturedStdout();
  EXPECT_NE(output.find("warning: UDP port " + std::to_string(port) +
                        ": dropping datagrams longer than 1500 bytes (1600)\n"),
            std::string::npos)
      << output;
  const std::vector<Bytes> expected = {korva_sim::PatternDatagram(99, 0), korva_sim::PatternDatagram(512, 1),
                                       korva_sim::PatternDatagram(1262, 2), korva_sim::PatternDatagram(1500, 3),
                                       korva_sim::PatternDatagram(1262, 5)};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(source.OversizeDrops(), 1u);

  // A smaller room drops longer datagrams instead of cutting them; a larger one still reads at most 1500 bytes.
  Send(port, {"--pattern", "512", "--pattern", "1262", "--pattern", "100"});
  const std::vector<Bytes> small_room = ReceiveDatagrams(source, 2, 600);
  EXPECT_EQ(small_room, (std::vector<Bytes>{korva_sim::PatternDatagram(512, 0), korva_sim::PatternDatagram(100, 2)}));
  Send(port, {"--pattern", "1600", "--pattern", "1500"});
  EXPECT_EQ(ReceiveDatagrams(source, 1, 65535), (std::vector<Bytes>{korva_sim::PatternDatagram(1500, 1)}));
  EXPECT_EQ(source.OversizeDrops(), 3u);
  // An empty datagram would read as a timeout: it is dropped.
  Send(port, {"--pattern", "0", "--pattern", "10"});
  EXPECT_EQ(ReceiveDatagrams(source, 1), (std::vector<Bytes>{korva_sim::PatternDatagram(10, 1)}));
  EXPECT_EQ(source.EmptyDrops(), 1u);
}

TEST(SocketSourceTest, QuietSocketGivesNothingThenTimeoutThenNothing) {
  SocketSource source(0, "");
  ASSERT_NE(OpenEphemeral(source), 0);
  const std::vector<int> expected = {kReceiveNothing, kReceiveTimeout, kReceiveNothing, kReceiveTimeout};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    UdpPacket packet;
    const int result = source.Receive(packet, 1500, 0, 1000);
    EXPECT_EQ(result, expected[i]) << "call " << i;
    EXPECT_EQ(packet.is_timeout, result == kReceiveTimeout ? 1 : 0) << "call " << i;
  }
}

TEST(SocketSourceTest, SenderCheckDropsOtherHostsWithOneWarningPerEpisode) {
  SocketSource source(0, "", "", "127.0.0.1");
  const std::uint16_t port = OpenEphemeral(source);
  ASSERT_NE(port, 0);
  test_support::CaptureStdout();
  Send(port, {"--from", "127.0.0.2", "--pattern", "100", "--pattern", "101", "--pattern", "102"});
  Send(port, {"--from", "127.0.0.1", "--pattern", "200", "--pattern", "201"});
  Send(port, {"--from", "127.0.0.3", "--pattern", "300"});
  Send(port, {"--from", "127.0.0.1", "--pattern", "400"});
  const std::vector<Bytes> received = ReceiveDatagrams(source, 3);
  const std::string output = test_support::CapturedStdout();
  EXPECT_EQ(received, (std::vector<Bytes>{korva_sim::PatternDatagram(200, 0), korva_sim::PatternDatagram(201, 1),
                                          korva_sim::PatternDatagram(400, 0)}));
  EXPECT_EQ(source.ForeignSenderDrops(), 4u);
  // Each names the port, as a host may run several servers.
  const std::string warning = "warning: UDP port " + std::to_string(port) + ": dropping datagrams from ";
  std::size_t warnings = 0;
  for (auto at = output.find(warning); at != std::string::npos; at = output.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << output;
  EXPECT_NE(output.find("from 127.0.0.2 (only 127.0.0.1 is accepted)"), std::string::npos) << output;
  EXPECT_NE(output.find("from 127.0.0.3 (only 127.0.0.1 is accepted)"), std::string::npos) << output;
  // Who was refused, once: the next call starts afresh.
  EXPECT_EQ(source.TakeRefusedSenders(), "127.0.0.2 (3), 127.0.0.3 (1)");
  EXPECT_EQ(source.TakeRefusedSenders(), "");
  EXPECT_EQ(source.Description(), "UDP port " + std::to_string(port) + " from 127.0.0.1");
  EXPECT_EQ(source.Counts().foreign_sender, 4u);
}

// A read that dropped many other hosts' datagrams says so (ask again at once, the LiDAR's may be queued behind
// them) rather than that nothing came: a silence is the LiDAR's own.
TEST(SocketSourceTest, AReadThatDroppedManyDatagramsOfOtherHostsIsNoSilence) {
  SocketSource source(0, "", "", "127.0.0.1");
  const std::uint16_t port = OpenEphemeral(source);
  ASSERT_NE(port, 0);
  test_support::CaptureStdout();
  Send(port, {"--from", "127.0.0.2", "--pattern", "100", "--count", "100"});
  Send(port, {"--from", "127.0.0.1", "--pattern", "200"});
  std::vector<int> results;
  for (int i = 0; i < 10 && (results.empty() || results.back() <= 0); ++i) {
    UdpPacket packet;
    results.push_back(source.Receive(packet, 1500, 0, 1000000));
  }
  (void)test_support::CapturedStdout();
  EXPECT_EQ(results, (std::vector<int>{kReceiveSkipped, 200}));
  EXPECT_EQ(source.ForeignSenderDrops(), 100u);
}

// Without a sender check every host's datagrams are handed on, and counted per sender in the order they first
// sent (for the last line when two LiDARs share a port); with one, none are.
TEST(SocketSourceTest, WithoutASenderCheckTheDatagramsTakenAreCountedPerSender) {
  SocketSource any(0, "", "", "");
  const std::uint16_t port = OpenEphemeral(any);
  ASSERT_NE(port, 0);
  Send(port, {"--from", "127.0.0.2", "--pattern", "100", "--pattern", "101"});
  Send(port, {"--from", "127.0.0.1", "--pattern", "200", "--count", "3"});
  Send(port, {"--from", "127.0.0.2", "--pattern", "300"});
  EXPECT_EQ(ReceiveDatagrams(any, 6).size(), 6u);
  EXPECT_EQ(any.TakenBySender(), (std::vector<SenderDatagrams>{{"127.0.0.2", 3}, {"127.0.0.1", 3}}));
  EXPECT_EQ(any.Counts().foreign_sender, 0u);

  SocketSource checked(0, "", "", "127.0.0.1");
  const std::uint16_t checked_port = OpenEphemeral(checked);
  ASSERT_NE(checked_port, 0);
  test_support::CaptureStdout();
  Send(checked_port, {"--from", "127.0.0.2", "--pattern", "100"});
  Send(checked_port, {"--from", "127.0.0.1", "--pattern", "200"});
  EXPECT_EQ(ReceiveDatagrams(checked, 1).size(), 1u);
  (void)test_support::CapturedStdout();
  EXPECT_TRUE(checked.TakenBySender().empty());
}

TEST(SocketSourceTest, PortZeroKeepsOneDescriptorOverManyReceives) {
  SocketSource source(0, "");
  ASSERT_NE(OpenEphemeral(source), 0);
  const int flags = fcntl(source.socket_fd(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_EQ(flags & O_ASYNC, 0);  // no SIGIO for a socket nobody handles it for
  const int descriptors = OpenDescriptors();
  test_support::CaptureStdout();
  for (int i = 0; i < 1000; ++i) {
    UdpPacket packet;
    (void)source.Receive(packet, 1500, 0, 1000);
  }
  EXPECT_TRUE(source.Open());  // a second Open closes the socket it held
  EXPECT_EQ(test_support::CapturedStdout().find("IsOpened"), std::string::npos);
  EXPECT_TRUE(source.IsOpened());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_GE(source.socket_fd(), 0);
  test_support::CaptureStdout();
  source.Close();
  EXPECT_EQ(test_support::CapturedStdout(), "SocketSource::Close()\n");
  EXPECT_EQ(source.BoundPort(), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors - 1);
}

TEST(SocketSourceTest, EmptyMulticastAddressJoinsNothing) {
  SocketSource source(0, "");
  std::string printed;
  ASSERT_NE(OpenEphemeral(source, &printed), 0);
  EXPECT_FALSE(source.MulticastJoined());
  EXPECT_EQ(printed.find("multicast"), std::string::npos) << printed;
  int all = -1;
  socklen_t size = sizeof(all);
  ASSERT_EQ(getsockopt(source.socket_fd(), IPPROTO_IP, IP_MULTICAST_ALL, &all, &size), 0);
  EXPECT_EQ(all, 0);  // only groups this socket joined
}

TEST(SocketSourceTest, ReceiveAfterCloseReopensOnTheGivenPort) {
  const std::uint16_t port = test_support::FreeUdpPort();
  ASSERT_NE(port, 0);
  SocketSource source(port, "");
  test_support::CaptureStdout();
  ASSERT_TRUE(source.Open());
  source.Close();
  UdpPacket packet;
  (void)source.Receive(packet, 1500, 0, 1000);
  const std::string output = test_support::CapturedStdout();
  EXPECT_TRUE(source.IsOpened()) << output;
  EXPECT_EQ(source.BoundPort(), port) << output;
}

// Receives on `source` every millisecond of a test clock for `ms` milliseconds.
void ReceiveEveryMillisecond(SocketSource& source, std::int64_t& now_us, int ms) {
  for (int i = 0; i < ms; ++i) {
    now_us += 1000;
    UdpPacket packet;
    (void)source.Receive(packet, 1500, 0, 1000);
  }
}

TEST(SocketSourceTest, APortHeldByAnotherSocketIsReportedOnceRetriedOnceASecondAndOpenedWhenFree) {
  test_support::HeldUdpPort held;
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  SocketSource source(held.port(), "");
  std::int64_t now_us = 1000000;
  source.SetClock([&] { return now_us; });

  test_support::CaptureStdout();
  EXPECT_FALSE(source.Open());
  ReceiveEveryMillisecond(source, now_us, 5000);
  // Tries at 0, 0.05, 0.15, 0.35, 0.75, 1.55 s, then once a second.
  EXPECT_EQ(source.FailedOpens(), 9u);
  ReceiveEveryMillisecond(source, now_us, 10000);
  EXPECT_EQ(source.FailedOpens(), 19u);
  std::string output = test_support::CapturedStdout();
  EXPECT_LT(source.socket_fd(), 0);
  EXPECT_EQ(output, "SocketSource::Open(), UDP port " + port + " cannot be opened: bind failed: " +
                        std::strerror(EADDRINUSE) + " (errno " + std::to_string(EADDRINUSE) + ")\n");

  // Freed: the next try opens the port, with one line, and datagrams flow.
  held.Release();
  test_support::CaptureStdout();
  ReceiveEveryMillisecond(source, now_us, 1000);
  output = test_support::CapturedStdout();
  ASSERT_TRUE(source.IsOpened()) << output;
  EXPECT_EQ(source.BoundPort(), held.port());
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_NE(output.find("(UDP port " + port + " open again)"), std::string::npos) << output;
  EXPECT_EQ(source.FailedOpens(), 19u);
  Send(held.port(), {"--pattern", "1262"});
  EXPECT_EQ(ReceiveDatagrams(source, 1), (std::vector<Bytes>{korva_sim::PatternDatagram(1262, 0)}));
}

TEST(SocketSourceTest, AReceiveErrorClosesTheSocketSaysSoOnceAndReopensTheSamePortAtOnce) {
  SocketSource source(0, "");
  const std::uint16_t port = OpenEphemeral(source);
  ASSERT_NE(port, 0);
  ASSERT_EQ(source.SetReceiveBufferSize(100000), 0);
  const auto receive_buffer = [&] {
    int size = 0;
    socklen_t length = sizeof(size);
    EXPECT_EQ(getsockopt(source.socket_fd(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    return size;
  };
  const int buffer_before = receive_buffer();
  // The socket's descriptor now reads /dev/null (the UDP socket is gone): the next read fails with ENOTSOCK.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_GE(::dup2(null_fd, source.socket_fd()), 0);
  ::close(null_fd);

  test_support::CaptureStdout();
  for (int i = 0; i < 10; ++i) {
    UdpPacket packet;
    (void)source.Receive(packet, 1500, 0, 1000);
  }
  const std::string output = test_support::CapturedStdout();
  EXPECT_EQ(output, "SocketSource::Receive(), UDP port " + std::to_string(port) + " closed: recvfrom failed: " +
                        std::strerror(ENOTSOCK) + " (errno " + std::to_string(ENOTSOCK) + "); opening it again\n" +
                        "SocketSource::Open succeed, sock:" + std::to_string(source.socket_fd()) + " (UDP port " +
                        std::to_string(port) + " open again)\n");
  EXPECT_EQ(source.ReceiveErrors(), 1u);
  EXPECT_EQ(source.FailedOpens(), 0u);
  EXPECT_EQ(source.BoundPort(), port);         // the port bound first, although 0 was given
  EXPECT_EQ(receive_buffer(), buffer_before);  // the size set before, not the default
  Send(port, {"--pattern", "100"});
  EXPECT_EQ(ReceiveDatagrams(source, 1), (std::vector<Bytes>{korva_sim::PatternDatagram(100, 0)}));
}

TEST(SocketSourceTest, MulticastJoinedOnLoopbackReceives) {
  const std::string group = "239.255.77.19";
  SocketSource source(0, group, "127.0.0.1");
  std::string printed;
  const std::uint16_t port = OpenEphemeral(source, &printed);
  ASSERT_NE(port, 0);
  if (!source.MulticastJoined()) GTEST_SKIP() << "the kernel refused the join on lo: " << printed;
  EXPECT_NE(printed.find("Recive data from multicast ip address " + group), std::string::npos) << printed;
  Send(port, {"--multicast", group, "--pattern", "1262"});
  EXPECT_EQ(ReceiveDatagrams(source, 1), (std::vector<Bytes>{korva_sim::PatternDatagram(1262, 0)}));
}

TEST(SocketSourceTest, InvalidSenderAddressRefusesToOpenAndSaysSoOnce) {
  SocketSource source(0, "", "", "Your lidar ip");
  test_support::CaptureStdout();
  EXPECT_FALSE(source.Open());
  UdpPacket packet;
  EXPECT_EQ(source.Receive(packet, 1500, 0, 1000), kReceiveNothing);
  const std::string output = test_support::CapturedStdout();
  EXPECT_EQ(output.find("invalid sender address Your lidar ip"), output.rfind("invalid sender address")) << output;
  EXPECT_NE(output.find("invalid sender address Your lidar ip"), std::string::npos) << output;
  EXPECT_FALSE(source.IsOpened());
}

TEST(SocketSourceTest, SetReceiveBufferSizeNeedsAnOpenSocket) {
  SocketSource source(0, "");
  EXPECT_EQ(source.SetReceiveBufferSize(262144000), -1);
  ASSERT_NE(OpenEphemeral(source), 0);
  EXPECT_EQ(source.SetReceiveBufferSize(262144000), 0);
}

// A socket of the test's own bound to `port` (0: any) on the wildcard address with `option` (0: none) set to 1.
int BindWithOption(int option, std::uint16_t port, std::uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  if ((option != 0 && ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof(on)) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

TEST(SocketSourceTest, AUnicastPortAnotherSocketHoldsIsAnOpenFailureWhateverItsReuseOptions) {
  struct Holder {
    const char* name;
    int option;
  };
  for (const Holder& holder :
       {Holder{"plain", 0}, Holder{"SO_REUSEADDR", SO_REUSEADDR}, Holder{"SO_REUSEPORT", SO_REUSEPORT}}) {
    SCOPED_TRACE(holder.name);
    std::uint16_t port = 0;
    const int held = BindWithOption(holder.option, 0, &port);
    ASSERT_GE(held, 0) << std::strerror(errno);
    SocketSource source(port, "");
    test_support::CaptureStdout();
    EXPECT_FALSE(source.Open());
    const std::string output = test_support::CapturedStdout();
    EXPECT_NE(output.find("UDP port " + std::to_string(port) +
                          " cannot be opened: bind failed: " + std::strerror(EADDRINUSE)),
              std::string::npos)
        << output;
    ::close(held);
  }
  // Nor does a second source share the port of a first.
  SocketSource first(0, "");
  const std::uint16_t port = OpenEphemeral(first);
  ASSERT_NE(port, 0);
  SocketSource second(port, "");
  test_support::CaptureStdout();
  EXPECT_FALSE(second.Open());
  (void)test_support::CapturedStdout();
}

TEST(SocketSourceTest, MulticastSourcesShareTheirPort) {
  const std::string group = "239.255.77.21";
  SocketSource first(0, group, "127.0.0.1");
  const std::uint16_t port = OpenEphemeral(first);
  ASSERT_NE(port, 0);
  SocketSource second(port, group, "127.0.0.1");
  test_support::CaptureStdout();
  EXPECT_TRUE(second.Open());
  const std::string output = test_support::CapturedStdout();
  EXPECT_EQ(second.BoundPort(), port) << output;
}

// The datagrams the kernel dropped for a full receive buffer, those read and those a close found queued: with a
// burst far larger than the buffer, read in between or not read at all, they add up to what was sent.
TEST(SocketSourceTest, EveryDatagramSentIsReadDroppedByTheKernelOrUnreadAtTheClose) {
  constexpr std::uint64_t kBurst = 400;  // 400 kB against a buffer of a few kB
  const std::string burst = std::to_string(kBurst);
  for (const bool read_after : {true, false}) {
    SCOPED_TRACE(read_after ? "read after the burst" : "closed after the burst");
    SocketSource source(0, "");
    const std::uint16_t port = OpenEphemeral(source);
    ASSERT_NE(port, 0);
    ASSERT_EQ(source.SetReceiveBufferSize(4096), 0);  // the kernel's smallest
    Send(port, {"--pattern", "1000", "--count", burst});
    std::uint64_t received = 0;
    if (read_after) {
      // What the buffer held was queued before the drops; one more, once there is room, reports them.
      received = DrainDatagrams(source);
      EXPECT_EQ(source.KernelDrops(), 0u);
      Send(port, {"--pattern", "1000"});
      received += DrainDatagrams(source);
      EXPECT_GT(source.KernelDrops(), 0u);
      EXPECT_EQ(source.KernelDrops() + received, kBurst + 1);
    }
    test_support::CaptureStdout();
    source.Close();
    (void)test_support::CapturedStdout();
    const SourceCounts counts = source.Counts();
    EXPECT_EQ(counts.kernel_drops + counts.unread_at_close + received, kBurst + (read_after ? 1 : 0));
    EXPECT_GT(counts.kernel_drops, 0u);
    if (!read_after) {
      EXPECT_GT(counts.unread_at_close, 0u);
    }
  }
}

}  // namespace
}  // namespace korva::lidar
