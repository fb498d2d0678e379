// Each test case runs in its own process (ctest), so each may choose its own sink before first use.
#include "plat/visual/publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plat/visual/testing.h"
#include "test_support/captured_output.h"

namespace {

using plat::visual::Publisher;

Publisher MakePublisher(const std::string& topic) {
  return Publisher("PKh", topic, std::vector<std::uint8_t>{1, 2, 3});
}

// A Unix datagram socket bound at a path of this process: the sink's reader. Closed and unlinked with the object.
class UnixReader {
 public:
  explicit UnixReader(const std::string& name) : path_("/tmp/" + name + "_" + std::to_string(getpid())) {
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UnixReader() {
    Close();
    unlink(path_.c_str());
  }
  UnixReader(const UnixReader&) = delete;
  UnixReader& operator=(const UnixReader&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A FIFO at a path of this process, with a reader end the test opens and closes when it likes. Removed with the
// object.
class Fifo {
 public:
  explicit Fifo(const std::string& name) : path_("/tmp/" + name + "_" + std::to_string(getpid())) {
    unlink(path_.c_str());
    made_ = mkfifo(path_.c_str(), 0600) == 0;
  }
  ~Fifo() {
    CloseReader();
    unlink(path_.c_str());
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool Made() const { return made_; }
  const std::string& Path() const { return path_; }
  bool OpenReader() {
    reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return reader_ >= 0;
  }
  void CloseReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }
  // Everything the pipe holds now.
  std::vector<unsigned char> Drain() {
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (;;) {
      const ssize_t n = read(reader_, chunk, sizeof chunk);
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

 private:
  std::string path_;
  bool made_ = false;
  int reader_ = -1;
};

// Publishes `frames` frames on a thread of its own, so that a Publish that blocks cannot hold the test; gives up
// after a minute. The count of refused frames, or -1 when publishing did not finish.
int PublishApart(const Publisher& pub, const std::vector<unsigned char>& frame, int frames) {
  auto publishing = std::make_shared<std::promise<int>>();
  std::future<int> refused = publishing->get_future();
  std::thread([&pub, &frame, frames, publishing] {
    int count = 0;
    for (int i = 0; i < frames; ++i) {
      if (pub.Publish(frame.data(), static_cast<std::uint32_t>(frame.size())) != 0) ++count;
    }
    publishing->set_value(count);
  }).detach();
  if (refused.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
  return refused.get();
}

// The whole records of a file sink's bytes, each checked to carry `topic` and a frame of `frame_size` bytes; false
// when the bytes end inside a record or a record is not of that shape.
bool CountRecords(const std::vector<unsigned char>& bytes, const std::string& topic, std::uint32_t frame_size,
                  int* records);

std::uint32_t ReadLe32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool CountRecords(const std::vector<unsigned char>& bytes, const std::string& topic, std::uint32_t frame_size,
                  int* records) {
  *records = 0;
  const std::size_t record_size = 8 + topic.size() + frame_size;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < record_size) return false;
    if (ReadLe32(bytes, at) != topic.size() ||
        std::string(bytes.begin() + at + 4, bytes.begin() + at + 4 + topic.size()) != topic ||
        ReadLe32(bytes, at + 4 + topic.size()) != frame_size) {
      return false;
    }
    at += record_size;
    ++*records;
  }
  return true;
}

TEST(VisualPublisher, SinkSettingsOfNoAcceptedFormAreNamed) {
  for (const char* accepted : {"", "file:/tmp/frames", "file:relative", "unix:/tmp/sock"}) {
    EXPECT_EQ(plat::visual::SinkSettingError(accepted), "") << accepted;
  }
  for (const char* mistaken : {"tcp:1234", "count", "file:", "unix:", "FILE:/tmp/x", "/tmp/frames", " file:/tmp/x"}) {
    const std::string error = plat::visual::SinkSettingError(mistaken);
    EXPECT_EQ(error, std::string("PLAT_VISUAL_SINK \"") + mistaken +
                         "\" is not a sink: use file:<path> (a file or pipe) or unix:<path> (a Unix datagram "
                         "socket), or leave it empty or unset to count and drop the frames")
        << mistaken;
  }
}

// A program that publishes without checking the setting learns from the counts that nothing went anywhere.
TEST(VisualPublisher, UnknownSinkDropsAndCountsEveryFrame) {
  setenv("PLAT_VISUAL_SINK", "tcp:1234", 1);
  EXPECT_NE(plat::visual::SinkSettingError(), "");
  EXPECT_FALSE(plat::visual::Connect());
  const unsigned char frame[4] = {1, 2, 3, 4};
  EXPECT_EQ(MakePublisher("can_data").Publish(frame, 4), -1);
  EXPECT_EQ(MakePublisher("can_data").Publish(frame, 4), -1);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 0u);
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 2u);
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
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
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
  const UnixReader reader("plat_visual_sock");
  ASSERT_TRUE(reader.Bound());
  setenv("PLAT_VISUAL_SINK", ("unix:" + reader.Path()).c_str(), 1);
  ASSERT_TRUE(plat::visual::Connect());
  const std::vector<unsigned char> frame(10145, 0x41);
  ASSERT_EQ(MakePublisher("can_data").Publish(frame.data(), static_cast<std::uint32_t>(frame.size())), 0);
  std::vector<unsigned char> received(20000);
  const ssize_t n = recv(reader.Fd(), received.data(), received.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 10145);
  EXPECT_EQ(received[10144], 0x41);
}

// A reader that does not read: Publish never waits for it. The frames it cannot take are dropped and counted, with
// one line per episode; the frames it took are all there.
TEST(VisualPublisher, UnixSocketSinkDropsAndCountsWhatAStalledReaderCannotTake) {
  UnixReader reader("plat_visual_stalled");
  ASSERT_TRUE(reader.Bound());
  setenv("PLAT_VISUAL_SINK", ("unix:" + reader.Path()).c_str(), 1);
  ASSERT_TRUE(plat::visual::Connect());
  const Publisher pub = MakePublisher("can_data");
  const std::vector<unsigned char> frame(10145, 0x41);
  const auto publish = [&](int frames) {
    int refused = 0;
    for (int i = 0; i < frames; ++i) {
      if (pub.Publish(frame.data(), static_cast<std::uint32_t>(frame.size())) != 0) ++refused;
    }
    return refused;
  };
  const auto drain = [&reader] {
    std::vector<unsigned char> received(20000);
    int datagrams = 0;
    while (recv(reader.Fd(), received.data(), received.size(), MSG_DONTWAIT) == 10145) ++datagrams;
    return datagrams;
  };

  test_support::CaptureStderr();
  // A send that blocks would hold this thread: it runs apart, and closing the reader frees it should it hang.
  std::future<int> first = std::async(std::launch::async, publish, 200);
  const bool finished = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!finished) reader.Close();
  const int refused = first.get();
  ASSERT_TRUE(finished) << "Publish blocked on a reader that does not read";
  const std::uint64_t dropped = plat::visual::DroppedFrameCount();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(refused), dropped);
  EXPECT_EQ(plat::visual::PublishedFrameCount() + dropped, 200u);
  EXPECT_EQ(static_cast<std::uint64_t>(drain()), plat::visual::PublishedFrameCount());

  // The reader caught up: frames go through again; when it stalls again, a second episode, a second line.
  EXPECT_EQ(publish(1), 0);
  EXPECT_GT(publish(200), 0);
  const std::string errors = test_support::CapturedStderr();
  const std::string line = "plat::visual: unix:" + reader.Path() +
                           " cannot take frames (Resource temporarily unavailable): dropping and counting them until it"
                           " can\n";
  EXPECT_EQ(errors, line + line);
  EXPECT_EQ(plat::visual::PublishedFrameCount() + plat::visual::DroppedFrameCount(), 401u);
}

// A pipe whose reader never reads: Publish never waits. What the pipe cannot take whole is dropped and counted, one
// line for the episode; the pipe holds whole records only, as many as were counted published.
TEST(VisualPublisher, FileSinkOnAPipeWhoseReaderNeverReadsDropsWholeFramesAndCountsThem) {
  Fifo fifo("plat_visual_fifo_stalled");
  ASSERT_TRUE(fifo.Made());
  ASSERT_TRUE(fifo.OpenReader());
  setenv("PLAT_VISUAL_SINK", ("file:" + fifo.Path()).c_str(), 1);
  test_support::CaptureStderr();
  ASSERT_TRUE(plat::visual::Connect());
  const Publisher pub = MakePublisher("can_data");
  const std::vector<unsigned char> frame(10145, 0x41);
  const int refused = PublishApart(pub, frame, 200);
  if (refused < 0) fifo.CloseReader();  // frees a writer that blocked, so that the test can end
  ASSERT_GE(refused, 0) << "Publish blocked on a pipe whose reader does not read";
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  const std::string errors = test_support::CapturedStderr();
  const std::uint64_t published = plat::visual::PublishedFrameCount();
  EXPECT_GT(published, 0u);
  EXPECT_GT(plat::visual::DroppedFrameCount(), static_cast<std::uint64_t>(refused));
  EXPECT_EQ(published + plat::visual::DroppedFrameCount(), 200u);
  int records = 0;
  EXPECT_TRUE(CountRecords(fifo.Drain(), "can_data", 10145, &records));
  EXPECT_EQ(static_cast<std::uint64_t>(records), published);
  EXPECT_EQ(errors, "plat::visual: file:" + fifo.Path() +
                        " cannot take frames (Resource temporarily unavailable): dropping and counting them until it"
                        " can\n");
  // Read: the pipe takes frames again.
  EXPECT_EQ(pub.Publish(frame.data(), static_cast<std::uint32_t>(frame.size())), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  EXPECT_TRUE(CountRecords(fifo.Drain(), "can_data", 10145, &records));
  EXPECT_EQ(records, 1);
}

// The reader goes away: its frames are lost and counted, the process lives on (SIGPIPE would end it, as its
// default action, and this test with it); a reader that opens the pipe later gets whole records again.
TEST(VisualPublisher, FileSinkOnAPipeOutlivesItsReaderAndServesTheNextOne) {
  Fifo fifo("plat_visual_fifo_gone");
  ASSERT_TRUE(fifo.Made());
  ASSERT_TRUE(fifo.OpenReader());
  setenv("PLAT_VISUAL_SINK", ("file:" + fifo.Path()).c_str(), 1);
  test_support::CaptureStderr();
  ASSERT_TRUE(plat::visual::Connect());
  const Publisher pub = MakePublisher("can_data");
  const std::vector<unsigned char> frame(3000, 0x42);
  EXPECT_EQ(PublishApart(pub, frame, 2), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  int records = 0;
  EXPECT_TRUE(CountRecords(fifo.Drain(), "can_data", 3000, &records));
  EXPECT_EQ(records, 2);

  fifo.CloseReader();
  EXPECT_EQ(PublishApart(pub, frame, 5), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 5u);

  ASSERT_TRUE(fifo.OpenReader());
  EXPECT_EQ(PublishApart(pub, frame, 3), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  EXPECT_TRUE(CountRecords(fifo.Drain(), "can_data", 3000, &records));
  EXPECT_EQ(records, 3);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 5u);
  EXPECT_EQ(test_support::CapturedStderr(),
            "plat::visual: file:" + fifo.Path() +
                " cannot take frames (Broken pipe): dropping and counting them until it can\n"
                "plat::visual: file:" +
                fifo.Path() + " takes frames again\n");
}

// The reader goes away and takes its pipe with it (a consumer that removes its FIFO on exit): what it left unread
// is counted dropped; the path is not made again as a regular file, which would fill with frames nobody reads;
// the frames are dropped and counted until a pipe is there again and a reader opens it.
TEST(VisualPublisher, FileSinkOnAPipeRemovedByItsReaderIsNotMadeAgainAsAFile) {
  auto fifo = std::make_unique<Fifo>("plat_visual_fifo_removed");
  ASSERT_TRUE(fifo->Made());
  ASSERT_TRUE(fifo->OpenReader());
  const std::string path = fifo->Path();
  setenv("PLAT_VISUAL_SINK", ("file:" + path).c_str(), 1);
  plat::visual::testing::SetRetryInterval(std::chrono::milliseconds(0));  // every frame tries the path again
  test_support::CaptureStderr();
  ASSERT_TRUE(plat::visual::Connect());
  const Publisher pub = MakePublisher("can_data");
  const std::vector<unsigned char> frame(3000, 0x44);
  EXPECT_EQ(PublishApart(pub, frame, 2), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 2u);

  fifo.reset();  // reader closed, its two frames unread, pipe removed
  EXPECT_EQ(PublishApart(pub, frame, 6), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  struct stat status {};
  EXPECT_NE(stat(path.c_str(), &status), 0)
      << "the pipe's path was made again, as a file of " << status.st_size << " bytes";
  unlink(path.c_str());
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 0u);
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 8u);

  fifo = std::make_unique<Fifo>("plat_visual_fifo_removed");
  ASSERT_TRUE(fifo->Made());
  ASSERT_TRUE(fifo->OpenReader());
  EXPECT_EQ(PublishApart(pub, frame, 3), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  int records = 0;
  EXPECT_TRUE(CountRecords(fifo->Drain(), "can_data", 3000, &records));
  EXPECT_EQ(records, 3);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 3u);
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 8u);
  const std::string errors = test_support::CapturedStderr();
  EXPECT_NE(errors.find("plat::visual: file:" + path + ": its reader left 2 frames unread: counted dropped\n"),
            std::string::npos)
      << errors;
}

// No reader yet: neither the start nor Publish waits for one (opening a FIFO to write waits for a reader unless
// told not to); frames count as dropped until a reader opens the pipe.
TEST(VisualPublisher, FileSinkOnAPipeWithoutAReaderDoesNotWaitForOne) {
  Fifo fifo("plat_visual_fifo_unread");
  ASSERT_TRUE(fifo.Made());
  setenv("PLAT_VISUAL_SINK", ("file:" + fifo.Path()).c_str(), 1);
  test_support::CaptureStderr();
  auto connected = std::async(std::launch::async, [] { return plat::visual::Connect(); });
  if (connected.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    fifo.OpenReader();  // frees the blocked open, so that the test can end
    FAIL() << "opening the sink waited for a reader";
  }
  EXPECT_FALSE(connected.get());
  const Publisher pub = MakePublisher("can_data");
  const std::vector<unsigned char> frame(100, 0x43);
  EXPECT_EQ(PublishApart(pub, frame, 3), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 3u);
  ASSERT_TRUE(fifo.OpenReader());
  EXPECT_EQ(PublishApart(pub, frame, 2), 0);
  ASSERT_TRUE(plat::visual::Flush(std::chrono::seconds(60)));
  int records = 0;
  EXPECT_TRUE(CountRecords(fifo.Drain(), "can_data", 100, &records));
  EXPECT_EQ(records, 2);
  EXPECT_EQ(plat::visual::DroppedFrameCount(), 3u);
  EXPECT_EQ(plat::visual::PublishedFrameCount(), 2u);
  const std::string errors = test_support::CapturedStderr();
  EXPECT_NE(errors.find("plat::visual: file:" + fifo.Path() + ": no reader has the pipe open"), std::string::npos)
      << errors;
}

TEST(VisualPublisher, UnreachableSinkIsReported) {
  setenv("PLAT_VISUAL_SINK", "unix:/tmp/plat_visual_no_such_socket", 1);
  EXPECT_FALSE(plat::visual::Connect());
  const unsigned char byte = 0;
  EXPECT_EQ(MakePublisher("can_data").Publish(&byte, 1), -1);
}

}  // namespace
