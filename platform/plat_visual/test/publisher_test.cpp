// Each test case runs in its own process (ctest), so each may choose its own sink before first use.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plat/visual/publisher.h"

namespace {

using plat::visual::Publisher;

Publisher MakePublisher(const std::string& topic) {
  return Publisher("PKh", topic, std::vector<std::uint8_t>{1, 2, 3});
}

std::uint32_t ReadLe32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(VisualPublisher, DefaultPublisherIsNotInitialisedAndRefuses) {
  unsetenv("PLAT_VISUAL_SINK");
  Publisher none;
  EXPECT_TRUE(none.TypeHeader().empty());
  EXPECT_TRUE(none.Topic().empty());
  const unsigned char byte = 0;
  EXPECT_EQ(none.Publish(&byte, 1), -1);
  Publisher created = MakePublisher("can_data");
  none = std::move(created);
  EXPECT_EQ(none.Topic(), "can_data");
  EXPECT_EQ(none.TypeHeader().size(), 3u);
  EXPECT_EQ(none.Publish(nullptr, 1), -1);
}

TEST(VisualPublisher, CountSinkCountsAndDrops) {
  unsetenv("PLAT_VISUAL_SINK");
  EXPECT_TRUE(plat::visual::Connect());
  const Publisher pub = MakePublisher("can_data");
  const unsigned char frame[4] = {1, 2, 3, 4};
  EXPECT_EQ(pub.Publish(frame, 4), 0);
  EXPECT_EQ(pub.Publish(frame, 4), 0);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 2u);
}

TEST(VisualPublisher, FileSinkAppendsWholeLengthPrefixedRecordsFromManyThreads) {
  const std::string path = "/tmp/plat_visual_frames_" + std::to_string(getpid());
  unlink(path.c_str());
  setenv("PLAT_VISUAL_SINK", ("file:" + path).c_str(), 1);
  ASSERT_TRUE(plat::visual::Connect());
  const Publisher pub = MakePublisher("can_data");
  constexpr int kThreads = 4;
  constexpr int kFrames = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pub, t] {
      const std::vector<unsigned char> frame(1000 + t, static_cast<unsigned char>('a' + t));
      for (int i = 0; i < kFrames; ++i) pub.Publish(frame.data(), static_cast<std::uint32_t>(frame.size()));
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  std::size_t at = 0;
  int records = 0;
  while (at < bytes.size()) {
    ASSERT_EQ(ReadLe32(bytes, at), 8u);
    EXPECT_EQ(std::string(bytes.begin() + at + 4, bytes.begin() + at + 12), "can_data");
    const std::uint32_t length = ReadLe32(bytes, at + 12);
    ASSERT_GE(length, 1000u);
    ASSERT_LT(length, 1000u + kThreads);
    const unsigned char fill = static_cast<unsigned char>('a' + (length - 1000));
    for (std::uint32_t i = 0; i < length; ++i) ASSERT_EQ(bytes[at + 16 + i], fill);
    at += 16 + length;
    ++records;
  }
  EXPECT_EQ(records, kThreads * kFrames);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), static_cast<std::uint64_t>(kThreads * kFrames));
}

TEST(VisualPublisher, UnixSocketSinkSendsOneDatagramPerFrame) {
  const std::string path = "/tmp/plat_visual_sock_" + std::to_string(getpid());
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("PLAT_VISUAL_SINK", ("unix:" + path).c_str(), 1);
  ASSERT_TRUE(plat::visual::Connect());
  const std::vector<unsigned char> frame(10145, 0x41);
  ASSERT_EQ(MakePublisher("can_data").Publish(frame.data(), static_cast<std::uint32_t>(frame.size())), 0);
  std::vector<unsigned char> received(20000);
  const ssize_t n = recv(fd, received.data(), received.size(), MSG_DONTWAIT);
  close(fd);
  unlink(path.c_str());
  ASSERT_EQ(n, 10145);
  EXPECT_EQ(received[10144], 0x41);
}

TEST(VisualPublisher, UnreachableSinkIsReported) {
  setenv("PLAT_VISUAL_SINK", "unix:/tmp/plat_visual_no_such_socket", 1);
  EXPECT_FALSE(plat::visual::Connect());
  const unsigned char byte = 0;
  EXPECT_EQ(MakePublisher("can_data").Publish(&byte, 1), -1);
}

}  // namespace
