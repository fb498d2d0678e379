// The console line queue on real pipes whose reader the test holds back: writes never wait for the reader, lines
// that do not fit are dropped and their count said once the reader takes the output again, and every line is
// either written or counted.
#include "console_lines/line_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support/scratch_dir.h"

namespace console {
namespace {

using namespace std::chrono_literals;

// A pipe of one page: a few dozen lines fill it while nobody reads.
class SmallPipe {
 public:
  SmallPipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      static_cast<void>(::fcntl(write_, F_SETPIPE_SZ, 4096));
    }
  }
  ~SmallPipe() {
    CloseWriteEnd();
    if (read_ >= 0) ::close(read_);
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;

  int WriteFd() const { return write_; }
  // Fills the pipe with "F\n" lines until it takes no more; returns how many.
  std::size_t Fill() const {
    const int flags = ::fcntl(write_, F_GETFL);
    static_cast<void>(::fcntl(write_, F_SETFL, flags | O_NONBLOCK));
    std::size_t lines = 0;
    while (::write(write_, "F\n", 2) == 2) ++lines;
    static_cast<void>(::fcntl(write_, F_SETFL, flags));
    return lines;
  }
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Reads until the write end is closed (and the pipe is empty).
  std::string ReadToEnd() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return text;
      }
    }
  }
  // One read of at most `limit` bytes (blocks until something is there).
  std::string ReadSome(std::size_t limit) const {
    std::string text(limit, '\0');
    ssize_t n;
    do {
      n = ::read(read_, text.data(), limit);
    } while (n < 0 && errno == EINTR);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// The output split into the test's lines ("L<index>...") and the writer's drop counts.
struct Output {
  std::vector<int> kept;       // indexes of the lines that came out, in order
  std::uint64_t reported = 0;  // sum of the drop counts said
  std::size_t reports = 0;
  std::vector<std::string> other;
};

Output Parse(const std::string& text) {
  Output out;
  const std::string dropped = " dropped: the output did not take them in time";
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const std::size_t digits = line.find_first_not_of("0123456789");
    const std::size_t noun = line.find(" dropped");
    if (digits != 0 && digits != std::string::npos && noun != std::string::npos && line.substr(noun) == dropped &&
        (line.substr(digits, noun - digits) == " console lines" ||
         line.substr(digits, noun - digits) == " console line")) {
      out.reported += std::stoull(line.substr(0, digits));
      ++out.reports;
    } else if (line.size() > 1 && line[0] == 'L') {
      out.kept.push_back(std::stoi(line.substr(1)));
    } else {
      out.other.push_back(line);
    }
  }
  return out;
}

std::string Line(int index, std::size_t padding = 0) {
  return "L" + std::to_string(index) + ":" + std::string(padding, 'x') + "\n";
}

TEST(LineQueue, WritesEveryLineInOrderWhileTheReaderKeepsUp) {
  SmallPipe pipe;
  std::string expected;
  std::thread reader;
  std::string got;
  {
    LineQueue queue(pipe.WriteFd());
    reader = std::thread([&] { got = pipe.ReadToEnd(); });
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(queue.Write(Line(i, 20)));
      expected += Line(i, 20);
    }
    EXPECT_TRUE(queue.Flush(20s));
    EXPECT_EQ(queue.Written(), 300u);
    EXPECT_EQ(queue.Dropped(), 0u);
  }
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_EQ(got, expected);
}

TEST(LineQueue, AStalledReaderHoldsUpOnlyTheWriterAndTheDropCountIsSaidWhenItReadsAgain) {
  SmallPipe pipe;
  const std::size_t filler = pipe.Fill();
  ASSERT_GT(filler, 0u);
  LineQueue queue(pipe.WriteFd(), 8);
  // Nobody reads and the pipe is full: the queue fills, and every further line is dropped at once.
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!queue.Write(Line(i, 40))) ++refused;
  }
  EXPECT_GE(refused, 1000 - 16);  // the batch being written and the queue hold eight lines each
  EXPECT_EQ(queue.Dropped(), static_cast<std::uint64_t>(refused));
  EXPECT_FALSE(queue.Flush(20ms)) << "the writer cannot be done while nobody reads";

  std::string text;
  std::thread reader([&] { text = pipe.ReadToEnd(); });
  EXPECT_TRUE(queue.Flush(20s));
  // The reader keeps up again: lines are written one for one.
  EXPECT_TRUE(queue.Write(Line(1000)));
  EXPECT_TRUE(queue.Flush(20s));
  const std::uint64_t dropped = queue.Dropped();
  const std::uint64_t written = queue.Written();
  pipe.CloseWriteEnd();
  reader.join();

  const Output out = Parse(text);
  EXPECT_EQ(out.other, std::vector<std::string>(filler, "F"));
  EXPECT_EQ(out.reported, dropped);
  EXPECT_EQ(out.reports, 1u);
  EXPECT_EQ(out.kept.size() + dropped, 1001u);
  EXPECT_EQ(out.kept.size(), written);
  EXPECT_TRUE(std::is_sorted(out.kept.begin(), out.kept.end()));
  EXPECT_EQ(out.kept.back(), 1000);
}

TEST(LineQueue, AnOutputThatFailsCountsEveryLineAsDropped) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    LineQueue queue(full);
    for (int i = 0; i < 50; ++i) static_cast<void>(queue.Write(Line(i)));
    EXPECT_TRUE(queue.Flush(20s)) << "an unwritable line is done with";
    EXPECT_EQ(queue.Dropped(), 50u);
    EXPECT_EQ(queue.Refused(), 50u);
    EXPECT_EQ(queue.Written(), 0u);
  }
  ::close(full);
}

// An output that refuses lines (a full disk) and later takes them again: the refused ones are counted apart from
// the ones a full queue dropped, and said, with the output's error, once it takes a line again.
TEST(LineQueue, LinesAFullOutputRefusedAreSaidOnceItTakesLinesAgain) {
  const int output = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(output, 0);
  SmallPipe pipe;
  std::string text;
  {
    LineQueue queue(output);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.Write(Line(i)));
    EXPECT_TRUE(queue.Flush(20s));
    EXPECT_EQ(queue.Refused(), 5u);
    ASSERT_EQ(::dup2(pipe.WriteFd(), output), output);  // room again
    std::thread reader([&] { text = pipe.ReadToEnd(); });
    EXPECT_TRUE(queue.Write(Line(5)));
    EXPECT_TRUE(queue.Flush(20s));
    EXPECT_EQ(queue.Written(), 1u);
    EXPECT_EQ(queue.Dropped(), 5u);
    ::close(output);
    pipe.CloseWriteEnd();
    reader.join();
  }
  EXPECT_EQ(text, Line(5) + "5 console lines refused by the output (No space left on device)\n");
}

// The output is a file at the file-size limit (SIGXFSZ ignored, as the programs do): the lines it took whole are
// counted written, every other one (the one cut short at the limit among them) refused, and the file holds the
// written ones whole. In a child, whose limit is its own.
TEST(LineQueue, AFileSizeLimitedOutputCountsTheLinesItRefused) {
  test_support::ScratchDir dir("line_queue_limit");
  const std::string path = dir.File("out");
  constexpr int kLines = 200;
  constexpr rlim_t kLimit = 3000;
  std::string all;
  for (int i = 0; i < kLines; ++i) all += Line(i, static_cast<std::size_t>(i % 37));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    LineQueue queue(fd);
    for (int i = 0; i < kLines; ++i) {
      if (!queue.Write(Line(i, static_cast<std::size_t>(i % 37)))) ::_exit(11);
    }
    if (!queue.Flush(20s)) ::_exit(12);
    // Exit status: the lines written (a byte's worth), when the refused ones are the rest.
    ::_exit(queue.Written() + queue.Refused() == kLines && queue.Dropped() == queue.Refused()
                ? static_cast<int>(queue.Written())
                : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::ifstream in(path, std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(held, all.substr(0, kLimit)) << "the output takes bytes up to its limit, in order";
  const int written = WEXITSTATUS(status);
  EXPECT_EQ(Parse(held.substr(0, held.rfind('\n') + 1)).kept.size(), static_cast<std::size_t>(written))
      << "written: the lines the file holds whole";
  EXPECT_LT(written, kLines);
  EXPECT_GT(written, 0);
}

TEST(LineQueue, PrintfWritesLongTextWhole) {
  SmallPipe pipe;
  std::string got;
  std::thread reader([&] { got = pipe.ReadToEnd(); });
  const std::string long_text(3000, 'y');
  {
    LineQueue queue(pipe.WriteFd());
    EXPECT_TRUE(Printf(queue, "%d %s %s\n", 42, "short", long_text.c_str()));
    EXPECT_TRUE(Printf(queue, "%s", ""));
    EXPECT_TRUE(queue.Flush(20s));
  }
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_EQ(got, "42 short " + long_text + "\n");
}

TEST(LineQueue, OneProcessQueuePerDescriptor) {
  EXPECT_EQ(&Out(), &QueueFor(STDOUT_FILENO));
  EXPECT_EQ(&Err(), &QueueFor(STDERR_FILENO));
  EXPECT_NE(&Out(), &Err());
  EXPECT_EQ(Out().Fd(), STDOUT_FILENO);
}

// printf's text that stdio still buffers (fully buffered, as for a pipe or a file) goes out ahead of the next
// queued line: both keep their order.
TEST(LineQueue, PrintfAndQueuedLinesOnStandardOutputKeepTheirOrder) {
  std::fflush(stdout);
  ASSERT_TRUE(Out().Flush(20s));
  SmallPipe pipe;
  std::string got;
  std::thread reader([&] { got = pipe.ReadToEnd(); });
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe.WriteFd(), STDOUT_FILENO);
  static char buffer[BUFSIZ];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);  // as for a pipe: nothing goes out before a flush
  std::printf("F\n");
  std::fflush(stdout);  // a first flush sets the full buffering up
  std::printf("A\n");
  static_cast<void>(Out().Write("B\n"));
  std::printf("C\n");
  std::printf("D\n");
  static_cast<void>(Out().Write("E\n"));
  const bool flushed = Out().Flush(20s);
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(got, "F\nA\nB\nC\nD\nE\n");
}

// A reader that stalls at random points, for random lengths, against a writer of lines of random sizes: every
// line comes out whole and in order, or is counted in a drop line, and the counts agree.
TEST(LineQueue, RandomReaderStallsLoseNoLineUncounted) {
  for (const unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    SmallPipe pipe;
    std::string text;
    std::atomic<bool> writing{true};
    std::uint64_t dropped = 0;
    const int lines = 2000;
    {
      LineQueue queue(pipe.WriteFd(), 1 + random() % 32);
      std::thread reader([&, reader_seed = random()] {
        std::mt19937 stalls(reader_seed);
        while (writing.load()) {
          if (stalls() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(stalls() % 2000));
          text += pipe.ReadSome(1 + stalls() % 8192);
        }
      });
      for (int i = 0; i < lines; ++i) static_cast<void>(queue.Write(Line(i, random() % 300)));
      EXPECT_TRUE(queue.Flush(20s));
      // Once the queue is out, a line is taken again.
      EXPECT_TRUE(queue.Write(Line(lines)));
      EXPECT_TRUE(queue.Flush(20s));
      dropped = queue.Dropped();
      writing = false;
      // The reader may be blocked in a read: one more line wakes it.
      EXPECT_TRUE(queue.Write("W\n"));
      EXPECT_TRUE(queue.Flush(20s));
      reader.join();
    }
    pipe.CloseWriteEnd();
    text += pipe.ReadToEnd();
    const Output out = Parse(text);
    EXPECT_EQ(out.other, std::vector<std::string>{"W"});
    EXPECT_EQ(out.reported, dropped);
    EXPECT_EQ(out.kept.size() + dropped, static_cast<std::size_t>(lines + 1));
    EXPECT_TRUE(std::is_sorted(out.kept.begin(), out.kept.end()));
    ASSERT_FALSE(out.kept.empty());
    EXPECT_EQ(out.kept.back(), lines);
  }
}

}  // namespace
}  // namespace console
