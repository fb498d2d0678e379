// The plain TCP channel against sockets of the test's own on loopback: the time-outs it puts on its socket,
// a connect that gets no answer, a refused one, and a bad address.
#include "korva/lidar/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "korva/lidar/ktc_client.h"

namespace korva::lidar {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A loopback TCP socket bound to an ephemeral port; listening with the given backlog, or not listening at all.
class LocalSocket {
 public:
  explicit LocalSocket(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    if (backlog >= 0 && ::listen(fd_, backlog) != 0) return;
    port_ = ntohs(address.sin_port);
  }
  ~LocalSocket() {
    for (const int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The next connection waiting in the queue; -1 if none came.
  int Accept() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }
  // A connection of the test's own that waits in the accept queue.
  bool ConnectOne() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    clients_.push_back(fd);
    return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

class ProbedTcpClient : public TcpClient {
 public:
  int fd() const { return sock_; }
};

// In milliseconds; the kernel keeps it in clock ticks, so it reads back rounded to one.
long SocketTimeoutMs(int fd, int option) {
  timeval value{};
  socklen_t size = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return static_cast<long>(value.tv_sec * 1000 + value.tv_usec / 1000);
}
constexpr long kTickMs = 10;

// The stored 500 ms time-outs are on the socket from the connect on (a silent peer cannot hold a read).
TEST(TcpClientTest, TimeoutsAreOnTheSocketAtOpen) {
  LocalSocket listener(4);
  ASSERT_NE(listener.port(), 0);
  ProbedTcpClient client;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client.Open("127.0.0.1", listener.port(), false, nullptr, nullptr, nullptr));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("virtual bool korva::lidar::TcpClient::Open(std::string, uint16_t, bool, const char *, "
                        "const char *, const char *) IP 127.0.0.1 port " +
                        std::to_string(listener.port())),
            std::string::npos);
  EXPECT_NE(output.find("Open succeed, IP 127.0.0.1 port " + std::to_string(listener.port())), std::string::npos);
  EXPECT_NEAR(SocketTimeoutMs(client.fd(), SO_RCVTIMEO), kDefaultReceiveTimeoutMs, kTickMs);
  EXPECT_NEAR(SocketTimeoutMs(client.fd(), SO_SNDTIMEO), kDefaultSendTimeoutMs, kTickMs);
  EXPECT_EQ(client.SetTimeouts(1500, 250), 0);
  EXPECT_NEAR(SocketTimeoutMs(client.fd(), SO_RCVTIMEO), 1500, kTickMs);
  EXPECT_NEAR(SocketTimeoutMs(client.fd(), SO_SNDTIMEO), 250, kTickMs);

  // The receive buffer is only ever raised.
  EXPECT_EQ(client.SetReceiveBufferSize(1 << 20), 0);
  int size = 0;
  socklen_t length = sizeof(size);
  ASSERT_EQ(::getsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_GE(size, 1 << 20);
  EXPECT_EQ(client.SetReceiveBufferSize(1024), 0);
  ASSERT_EQ(::getsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_GE(size, 1 << 20);

  // A silent peer: one read returns -1 after the time-out and keeps the connection.
  EXPECT_TRUE(client.SetReceiveTimeout(50));
  std::uint8_t byte = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(client.Receive(&byte, 1, 0), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(client.IsOpened());
}

// A connect that gets no answer (the listener's accept queue is full, so its SYNs are dropped) gives up after
// the connect time-out; inside a query the deadline cuts it shorter.
TEST(TcpClientTest, UnansweredConnectTimesOut) {
  LocalSocket listener(0);
  ASSERT_NE(listener.port(), 0);
  ASSERT_TRUE(listener.ConnectOne());  // fills the queue
  testing::internal::CaptureStdout();
  KtcClient client("127.0.0.1", listener.port(), false, kKtcClientTcp, 1, nullptr, nullptr, nullptr,
                   milliseconds(200));
  std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("connect lidar time out"), std::string::npos) << output;

  std::vector<std::uint8_t> reply;
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  EXPECT_EQ(client.GetCorrectionInfo(reply), -1);
  const auto took = Clock::now() - start;
  output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("connect lidar time out"), std::string::npos) << output;
  // The reconnect counts against the 200 ms deadline instead of taking its own 2 s.
  EXPECT_LT(took, milliseconds(kConnectTimeoutMs)) << output;
}

TEST(TcpClientTest, RefusedConnectFails) {
  LocalSocket not_listening(-1);
  ASSERT_NE(not_listening.port(), 0);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  KtcClient client("127.0.0.1", not_listening.port(), false, kKtcClientTcp, 1);
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(client.GetCorrectionInfo(reply), -1);
  const auto took = Clock::now() - start;
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Open connect failed, errno " + std::to_string(ECONNREFUSED)), std::string::npos) << output;
  EXPECT_LT(took, milliseconds(kConnectTimeoutMs) + std::chrono::seconds(3));  // safety net only
}

// TcpFlushIn prints what is pending and returns without waiting for more.
TEST(TcpClientTest, FlushPrintsPendingBytes) {
  LocalSocket listener(4);
  ASSERT_NE(listener.port(), 0);
  auto channel = std::make_shared<ProbedTcpClient>();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(channel->Open("127.0.0.1", listener.port(), false, nullptr, nullptr, nullptr));
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  const std::uint8_t bytes[] = {0x47, 0x74, 0xAB};
  ASSERT_EQ(::send(peer, bytes, sizeof(bytes), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(bytes)));
  pollfd readable{channel->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 20000), 1);
  KtcClient client(channel, 1);
  client.TcpFlushIn();
  client.TcpFlushIn();  // nothing left: no line, no wait
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("TcpFlushIn, len 3\n47 74 ab \n"), std::string::npos) << output;
  EXPECT_EQ(output.find("TcpFlushIn", output.find("TcpFlushIn") + 1), std::string::npos) << output;
  EXPECT_TRUE(channel->IsOpened());
}

TEST(TcpClientTest, BadAddressAndNoClient) {
  testing::internal::CaptureStdout();
  TcpClient client;
  EXPECT_FALSE(client.Open("lidar.local", 9347, false, nullptr, nullptr, nullptr));
  std::uint8_t byte = 0;
  EXPECT_EQ(client.Send(&byte, 1, 0), -1);  // the reconnect fails the same way
  KtcClient unknown_mode("127.0.0.1", 9347, false, 7, 1);
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(unknown_mode.GetCorrectionInfo(reply), -1);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("Open inet_pton error:lidar.local"), std::string::npos);
  EXPECT_NE(output.find("unknown client mode 7"), std::string::npos);
}

}  // namespace
}  // namespace korva::lidar
