// File transfers of NetManager against the emulator's file port: frames both ways, digests, lengths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "net_test_support.h"
#include "zelv_utils/md5.h"
#include "zelv_utils/net_manager.h"

namespace zelvar {
namespace {

using testing::SimTest;
using zelv_sim::FileFault;

// The result can contain zero bytes, so it has to be compared by size and not as a C string.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A scratch file removed at the end of the test.
class ScratchFile {
 public:
  ScratchFile() {
    // mkstemp overwrites the XXXXXX in place, which is why path_ is a writable array and not a
    // pointer to a literal.
    fd_ = mkstemp(path_);
    EXPECT_GE(fd_, 0);
  }
  ~ScratchFile() {
    close(fd_);
    unlink(path_);
  }
  int fd() const { return fd_; }
  const char* path() const { return path_; }
  // A transfer leaves the descriptor's offset behind the bytes it wrote, so reading starts with a
  // rewind. The offset is at the end of the file afterwards.
  std::string content() const {
    std::string bytes;
    char chunk[65536];
    ssize_t got;
    lseek(fd_, 0, SEEK_SET);
    while ((got = read(fd_, chunk, sizeof(chunk))) > 0) bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
  }
  // A failed ASSERT leaves only this method; the calling test goes on.
  void write_all(const std::string& bytes) const {
    ASSERT_EQ(NetManager::write_n(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  char path_[32] = "/tmp/znet_transfer_XXXXXX";
  int fd_ = -1;
};

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const Case& c : cases) {
    char text[kMd5TextSize];
    // The text form is 32 hex digits and a terminator, hence the check of index 32 below.
    ASSERT_TRUE(md5_text(c.text, strlen(c.text), text));
    EXPECT_STREQ(text, c.digest);
    EXPECT_EQ(text[32], '\0');
  }
  // Pieces give the digest of the whole.
  Md5 pieces;
  ASSERT_TRUE(pieces.update("mess", 4));
  // 4 and 10 bytes make up the 14 of "message digest", so the third vector's digest is expected.
  ASSERT_TRUE(pieces.update("age digest", 10));
  char text[kMd5TextSize];
  ASSERT_TRUE(pieces.finish_text(text));
  EXPECT_STREQ(text, "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_FALSE(pieces.update("x", 1));  // finished
}

class FileTransferTest : public SimTest {
 protected:
  // Builds a new manager for each transfer, so nothing in the client object carries over from one
  // call to the next.
  NetManager net() const { return NetManager("127.0.0.1", sim_.service_port(), 2.0); }
};

TEST_F(FileTransferTest, ReceiveThreeMiBWithItsDigest) {
  const std::string content = random_bytes(3u << 20, 1);  // more than two 1 MiB pieces
  sim_.service().set_file("cal", content);
  ScratchFile out;
  EXPECT_EQ(net().recv_file(out.fd(), true, "get_file %s", "cal"), 0);
  EXPECT_EQ(out.content(), content);
  // The recorded command shows that the format and its argument were joined before sending.
  EXPECT_EQ(sim_.service().commands().back(), "get_file cal");
}

TEST_F(FileTransferTest, CorruptedDigestFailsAfterTheData) {
  const std::string content = random_bytes(5000, 2);
  sim_.service().set_file("cal", content);
  // The fault stays in force for the rest of the test: the buffer call further down still gets -5.
  sim_.service().set_file_fault(FileFault::kCorruptDigest);
  ScratchFile out;
  EXPECT_EQ(net().recv_file(out.fd(), true, "get_file cal"), -5);
  EXPECT_EQ(out.content(), content);  // written before the digest was read
  ScratchFile unchecked;
  // With the check turned off, the same bad digest no longer makes the transfer fail.
  EXPECT_EQ(net().recv_file(unchecked.fd(), false, "get_file cal"), 0);

  std::string buffer(8192, '\0');
  EXPECT_EQ(net().recv_file_to_buffer(buffer.data(), static_cast<int>(buffer.size()), true, "get_file cal"), -5);
  // On success the buffer form returns the number of bytes, where recv_file returns 0.
  EXPECT_EQ(net().recv_file_to_buffer(buffer.data(), static_cast<int>(buffer.size()), false, "get_file cal"), 5000);
}

TEST_F(FileTransferTest, EmptyFileComparesTheDigestOfNoBytes) {
  sim_.service().set_file("empty", "");
  ScratchFile out;
  EXPECT_EQ(net().recv_file(out.fd(), true, "get_file empty"), 0);
  EXPECT_EQ(out.content(), "");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // Here 0 is the length received. The buffer starts filled with 'x', so the zero at index 0 must
  // be the terminator written by the call.
  EXPECT_EQ(net().recv_file_to_buffer(buffer, sizeof(buffer), true, "get_file empty"), 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(FileTransferTest, ReceiveFailures) {
  sim_.service().set_file("half", random_bytes(1000, 3));
  ScratchFile out;
  EXPECT_EQ(net().recv_file(out.fd(), true, "get_file missing"), -1);
  sim_.service().set_file_fault(FileFault::kShortData);
  EXPECT_EQ(net().recv_file(out.fd(), true, "get_file half"), -2);
  char buffer[2048];
  // The same short transfer is -2 from recv_file but -3 here, because the buffer form uses -2 for
  // a length that does not fit.
  EXPECT_EQ(net().recv_file_to_buffer(buffer, sizeof(buffer), true, "get_file half"), -3);
  EXPECT_EQ(net().recv_file_to_buffer(buffer, sizeof(buffer), true, "get_file missing"), -1);
  // Descriptor -1 plays no part, since the command is rejected first. Command errors are shifted
  // by -200 and the connection errors below by -300, which keeps them apart from the small
  // transfer codes.
  EXPECT_EQ(net().recv_file(-1, true, "%s", ""), kCmdFormat - 200);  // empty command: nothing sent

  // Takes the port while the service is still running; after stop() nothing listens there and the
  // connection is refused.
  NetManager nobody("127.0.0.1", sim_.service_port(), 0.02);
  sim_.service().stop();
  EXPECT_EQ(nobody.recv_file_to_buffer(buffer, sizeof(buffer), true, "get_file half"), kConnRefused - 300);
}

TEST_F(FileTransferTest, BufferMustHoldTheLengthAndItsTerminator) {
  const std::string content = random_bytes(64, 4);
  sim_.service().set_file("f", content);
  std::string buffer(65, 'x');
  // 64 bytes of content need 65 with the terminator, so a size of 64 is refused and 65 is the
  // smallest that works.
  EXPECT_EQ(net().recv_file_to_buffer(buffer.data(), 64, true, "get_file f"), -2);
  EXPECT_EQ(net().recv_file_to_buffer(buffer.data(), 65, true, "get_file f"), 64);
  EXPECT_EQ(buffer.substr(0, 64), content);
  EXPECT_EQ(buffer[64], '\0');
}

// A peer that answers any command with a 4-byte length and `data`, then closes.
class LengthPeer {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread serves a single connection.
  LengthPeer(uint32_t length, std::string data) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t size = sizeof(local);
    // The port was left at 0 by the zero initialisation, so the system picked a free one; it is
    // read back here.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
    // length and data are captured by copy because the thread outlives the constructor's
    // parameters.
    thread_ = std::thread([this, length, data] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char line[256];
      (void)!read(fd, line, sizeof(line));
      // Most significant byte first: 0x80000000 goes out as 80 00 00 00.
      const uint8_t bytes[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
      NetManager::write_n(fd, bytes, sizeof(bytes));
      NetManager::write_n(fd, data.data(), data.size());
      // Closing only the sending side tells the client that the data has ended. The loop then
      // reads until the client closes, since closing with unread input could reset the connection
      // and lose data on its way.
      shutdown(fd, SHUT_WR);
      while (read(fd, line, sizeof(line)) > 0) {
      }
      close(fd);
    });
  }
  // Waits for the thread, which may still sit in accept(), so a test must connect once before the
  // peer is destroyed. The listener is closed after the join because the thread uses it.
  ~LengthPeer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FileTransferLengths, LengthOf2To31IsTooLargeNotNegative) {
  LengthPeer peer(0x80000000u, "abcd");
  NetManager net("127.0.0.1", peer.port(), 2.0);
  char buffer[64];
  // As a signed 32-bit number the length would be -2147483648 and pass a plain "fits the buffer"
  // comparison. The expected -2 is the code for a length that is too large.
  EXPECT_EQ(net.recv_file_to_buffer(buffer, sizeof(buffer), false, "get_file big"), -2);
}

TEST(FileTransferLengths, ReceiveTakesTheFullUnsignedRange) {
  // 0xFFFFFFF0 bytes announced, 4 sent: the receive waits for data (and fails for lack of it) instead of
  // treating the length as negative and succeeding at once.
  LengthPeer peer(0xFFFFFFF0u, "abcd");
  NetManager net("127.0.0.1", peer.port(), 2.0);
  ScratchFile out;
  // Read as signed, the length would be -16. The expected -2 is the code for missing data, as in
  // ReceiveFailures.
  EXPECT_EQ(net.recv_file(out.fd(), false, "get_file huge"), -2);
}

TEST_F(FileTransferTest, SendFileIsStoredWhenItsDigestMatches) {
  // 1049353 bytes, just over 1 MiB, so the size is no multiple of a 1 MiB piece.
  const std::string content = random_bytes((1u << 20) + 777, 5);
  ScratchFile local;
  local.write_all(content);
  EXPECT_EQ(net().send_file(local.path(), "put_file %s", "upload.bin"), 0);
  EXPECT_EQ(sim_.service().file("upload.bin").value_or(""), content);

  ScratchFile empty;
  EXPECT_EQ(net().send_file(empty.path(), "put_file empty"), 0);
  // The fallback "x" differs from the expected empty content, so a file that was never stored
  // fails here.
  EXPECT_EQ(sim_.service().file("empty").value_or("x"), "");
}

TEST_F(FileTransferTest, SendFileWithAnotherAcknowledgementFails) {
  ScratchFile local;
  local.write_all("some bytes");
  sim_.service().set_file_fault(FileFault::kWrongAck);
  EXPECT_EQ(net().send_file(local.path(), "put_file x"), -8);
  // The acknowledgement fault is still set, but a local file that does not exist gives -1 and not
  // -8.
  EXPECT_EQ(net().send_file("/nonexistent/znet/file", "put_file x"), -1);
}

TEST_F(FileTransferTest, UploadWithACorruptedDigestIsRefusedByThePeer) {
  // The frame as send_file writes it, with one digit of the digest changed.
  const std::string content = "payload";
  char digest[kMd5TextSize];
  ASSERT_TRUE(md5_text(content.data(), content.size(), digest));
  // Either branch gives another valid hex digit, so the digest stays well formed and merely does
  // not match.
  digest[5] = digest[5] == 'a' ? 'b' : 'a';
  std::string frame = "put_file bad\n";
  // The explicit size 4 keeps the leading zero bytes, at which a plain literal would end. The 7 is
  // the length of "payload", and the digest is sent with its terminator.
  frame += std::string("\0\0\0\7", 4) + content + std::string(digest, kMd5TextSize);

  const int fd = NetManager::get_connection("127.0.0.1", sim_.service_port(), kNetRecvBufferSize, 2.0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(NetManager::write_n(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  uint8_t ack[4] = {};
  EXPECT_EQ(NetManager::recv_n(fd, ack, sizeof(ack), 0), 4);
  close(fd);
  // ~7u is 0xFFFFFFF8, so the last of the four bytes is 0xF8.
  EXPECT_EQ(ack[3], static_cast<uint8_t>(~7u));  // complement of the length: not accepted
  EXPECT_FALSE(sim_.service().file("bad").has_value());
}

TEST(FileTransferLimits, FileOf4GiBIsRefusedBeforeConnecting) {
  ScratchFile big;
  // ftruncate sets the size without writing data. 2^32 is one more than the 4-byte length of a
  // frame can express.
  if (ftruncate(big.fd(), static_cast<off_t>(1) << 32) != 0) GTEST_SKIP() << "no sparse 4 GiB file here";
  NetManager net("127.0.0.1", 9, 0.01);  // nothing is ever sent there
  // A plain -1, not a code shifted by -300, shows that the size is checked before any connection
  // attempt.
  EXPECT_EQ(net.send_file(big.path(), "put_file big"), -1);
}

}  // namespace
}  // namespace zelvar
