// NetManager against the LiDAR emulator on loopback: connects, get_url's request and every result code, the
// read and write loops, the line commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "test_support/free_port.h"
#include "zelv_utils/http_checksum.h"
#include "zelv_utils/net_manager.h"
#include "zelv_utils/utils.h"

namespace zelvar {
namespace {

using test_support::FreeTcpPort;
using testing::LogLines;
using testing::SimTest;
using zelv_sim::ReplyFault;

// Returns a listening loopback socket that the caller must close, or -1. Port 0 lets the kernel
// pick a free port, which bound_port then reads back.
int listen_on(uint16_t port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // Lets the bind succeed while old connections on the same port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives the port in host byte order. The socket must already be bound, or there is no port to
// read.
uint16_t bound_port(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// A usable port in the text wins over the port argument 8001; an unusable one leaves the argument
// in force. Time-outs that are zero, negative or not a number are raised to 0.001 s. NaN has its
// own row because it compares false with every number, so a plain "less than the floor" test would
// let it through.
TEST(NetManagerConstruction, AddressWithPortAndTimeoutFloor) {
  struct Case {
    const char* text;
    double timeout;
    const char* ip;
    uint16_t port;
    double stored_timeout;
  };
  const Case cases[] = {
      {"192.168.1.10:8010", 0.5, "192.168.1.10", 8010, 0.5},
      {"192.168.1.10:0", 0.5, "192.168.1.10", 8001, 0.5},      // 0 keeps the given port
      {"192.168.1.10:65536", 0.5, "192.168.1.10", 8001, 0.5},  // above 16 bits: refused, not cut to 0
      {"192.168.1.10:73546", 0.5, "192.168.1.10", 8001, 0.5},  // would be 8010 if cut to 16 bits
      {"192.168.1.10:x", 0.5, "192.168.1.10", 8001, 0.5},
      {"127.0.0.1", 0.0, "127.0.0.1", 8001, 0.001},
      {"127.0.0.1", -3.0, "127.0.0.1", 8001, 0.001},
      {"127.0.0.1", NAN, "127.0.0.1", 8001, 0.001},
  };
  for (const Case& c : cases) {
    const NetManager net(c.text, 8001, c.timeout);
    EXPECT_STREQ(net.ip(), c.ip) << c.text;
    EXPECT_EQ(net.port(), c.port) << c.text;
    EXPECT_DOUBLE_EQ(net.timeout(), c.stored_timeout) << c.text;
  }
  // The capture must exist before the constructor runs, since the refusal is logged there.
  LogLines log;
  const NetManager refused("10.1.1.1:70000", 8001, 1.0);
  EXPECT_TRUE(log.contains("Invalid ip_addr:port 10.1.1.1:70000"));
}

// An address that is too long ends the process, whereas a bad port is logged and replaced by the
// port argument.
TEST(NetManagerConstructionDeath, OverlongAddressIsACallersBug) {
  const std::string address(64, '1');
  EXPECT_DEATH(NetManager(address.c_str(), 1, 1.0), "condition check failed");
}

// The return value is 1 for an accepted address and 0 for a refused one. The four bytes are stored
// in the order they are written, so out[0] is 127 and out[3] is 9.
TEST(ZelvInetPton, DottedIpv4Only) {
  uint8_t out[4] = {};
  EXPECT_EQ(zelv_inet_pton("127.0.0.9", out), 1);
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[3], 9);
  EXPECT_EQ(zelv_inet_pton("256.0.0.1", out), 0);
  EXPECT_EQ(zelv_inet_pton("localhost", out), 0);
  EXPECT_EQ(zelv_inet_pton("::1", out), 0);
}

TEST(GetConnection, NotAnAddressIsRefusedBeforeConnecting) {
  // Host names are not resolved here, not even "localhost"; the caller must pass a dotted address.
  EXPECT_EQ(NetManager::get_connection("localhost", 80, kNetRecvBufferSize, 0.1), kConnAddress);
}

TEST(GetConnection, RefusedIsRetriedUntilTheTimeoutIsUsedUp) {
  LogLines log;
  const uint16_t port = FreeTcpPort();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NetManager::get_connection("127.0.0.1", port, kNetRecvBufferSize, 0.1), kConnRefused);
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bound is slightly under the 0.1 s time-out to leave room for timing differences. A connect
  // that gave up at the first refusal would return almost at once and fail here.
  EXPECT_GE(spent, 0.09);  // about ten pauses of 10 ms before giving up
  EXPECT_TRUE(log.contains("ECONNREFUSED"));

  NetManager net("127.0.0.1", port, 0.02);
  // open_tcp_connection reports the same failure as get_connection, with the code lowered by 200.
  EXPECT_EQ(net.open_tcp_connection(kNetRecvBufferSize, 0.02), kConnRefused - 200);
}

// Nobody listens for the first 100 ms, so the early attempts are refused and a later one must
// succeed. The 5 s time-out is far longer than that delay, which keeps a slow machine from failing
// the test.
TEST(GetConnection, ListenerThatAppearsDuringTheRetriesIsReached) {
  const uint16_t port = FreeTcpPort();
  int listener = -1;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener = listen_on(port, 4);
  });
  const int fd = NetManager::get_connection("127.0.0.1", port, kNetRecvBufferSize, 5.0);
  // The join comes before `listener` is read, because the other thread writes it. The connect can
  // succeed without an accept, since the kernel completes the handshake for a listening socket.
  late.join();
  ASSERT_GE(listener, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    // The non-blocking flag must be clear, so that callers can use plain reads and writes on the
    // descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // handed out blocking
    close(fd);
  }
  close(listener);
}

TEST(GetConnection, FullBacklogTimesOut) {
  // A backlog of 0 keeps the accept queue as short as the kernel allows, so a few connections fill
  // it.
  const int listener = listen_on(0, 0);
  ASSERT_GE(listener, 0);
  const uint16_t port = bound_port(listener);
  // Fill the accept queue: connects that complete stay queued, since nobody accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = NetManager::get_connection("127.0.0.1", port, kNetRecvBufferSize, 0.05);
    // The first failed connect shows that the queue is full, so the loop can stop before its
    // eighth round.
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  // The capture starts after the filling loop, whose last attempt may have logged a time-out of
  // its own, for 0.05 s.
  LogLines log;
  EXPECT_EQ(NetManager::get_connection("127.0.0.1", port, kNetRecvBufferSize, 0.1), kConnTimeout);
  EXPECT_TRUE(log.contains("get_connection timeout for 0.10000s"));
  for (int fd : fillers) close(fd);
  close(listener);
}

// Runs in the death test's child: no descriptor can be created there.
[[noreturn]] void connect_without_descriptors() {
  // dup returns the lowest free descriptor number. With 0, 1 and 2 open that is 3, and a limit of
  // 3 allows numbers 0 to 2, so the next socket call has no number to use.
  const int lowest_free = dup(0);
  close(lowest_free);
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  limit.rlim_max = static_cast<rlim_t>(lowest_free);
  setrlimit(RLIMIT_NOFILE, &limit);
  const int result = NetManager::get_connection("127.0.0.1", 9, kNetRecvBufferSize, 0.1);
  // The verdict travels in the exit status, 0 for the expected code. _exit skips the exit handlers
  // and stream flushing that belong to the test program.
  _exit(result == kConnSocket ? 0 : 1);
}

// The limit is lowered in a child process because an ordinary process cannot raise its hard limit
// again, and later tests need descriptors.
TEST(GetConnectionDeath, OutOfDescriptorsIsAnErrorCodeNotAnAbort) {
  EXPECT_EXIT(connect_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// Fixture for get_url against the emulator. fetch() makes one request and gathers everything
// get_url reports; serve_raw_replies() and set_raw_reply() replace the emulator's own answer with
// chosen bytes, for replies it would not build itself.
class GetUrlTest : public SimTest {
 protected:
  struct Reply {
    int result;
    int status;
    std::string body;
    int content_length;
    // Tells an empty body apart from no body at all, which `body` alone cannot do.
    bool body_set;
  };
  Reply fetch(const char* url, size_t buffer_size = 4096, double timeout = 2.0) {
    // The buffer is one byte longer than get_url is told. That last byte holds a marker, and the
    // check after the call fails if it was overwritten.
    std::vector<char> buffer(buffer_size + 1, 'Z');
    Reply reply{};
    char* body = nullptr;
    // Starts at -1 so that a reported length of 0 can be told from a length that was never set.
    reply.content_length = -1;
    const NetManager net("127.0.0.1", sim_.http_port(), 0.5);
    reply.result = net.get_url(url, buffer.data(), buffer_size, &reply.status, &body, &reply.content_length, 0,
                               timeout);
    reply.body_set = body != nullptr;
    // The body is copied by its length, because the buffer ends with this function and the reply
    // outlives it.
    if (body != nullptr) reply.body.assign(body, static_cast<size_t>(reply.content_length));
    EXPECT_EQ(buffer[buffer_size], 'Z') << "wrote past the buffer";
    return reply;
  }

  // Replies to "/raw/" with exactly the bytes of set_raw_reply. get_url may return before the server's handler is
  // done writing: the handler shares the reply's ownership.
  void serve_raw_replies() {
    // The handler looks up the bytes at each request, so a test registers it once and then changes
    // the reply between fetches. It keeps the lock while writing, so set_raw_reply waits until a
    // reply being sent has left.
    sim_.http().set_stream_handler("/raw/", [raw = raw_](int fd, const std::string&, const std::string&) {
      std::lock_guard<std::mutex> lock(raw->mutex);
      NetManager::write_n(fd, raw->bytes.data(), raw->bytes.size());
    });
  }
  void set_raw_reply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(raw_->mutex);
    raw_->bytes = bytes;
  }

 private:
  struct RawReply {
    std::mutex mutex;  // guards bytes
    std::string bytes;
  };
  std::shared_ptr<RawReply> raw_ = std::make_shared<RawReply>();
};

// Compares the whole request byte for byte. The checksum line belongs to this exact URL, so a
// changed path needs a new value there.
TEST_F(GetUrlTest, RequestBytesCarryTheUrlChecksumAndVersions) {
  ASSERT_EQ(fetch("/command/?get_sn").result, 0);
  const auto requests = sim_.http().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The checksum is the CRC-32C of the URL followed by the two constant bytes 0x7A 0x76.
  EXPECT_EQ(requests[0].raw,
            "GET /command/?get_sn HTTP/1.1\r\n"
            "Cache-Control: no-cache\r\n"
            "Contest-length: 0\r\n"
            "Content-Type: text/html\r\n"
            "X-ZELV-CRC32: 37aed7f6\r\n"
            "X-ZELV-MAJOR-VERSION: 2\r\n"
            "X-ZELV-MINOR-VERSION: 1\r\n"
            "Connection: Closed\r\n"
            "\r\n");
  // The emulator's own verdict on the checksum, in addition to the literal above.
  EXPECT_TRUE(requests[0].checksum_ok);
}

// The result tells whether the reply could be read and the status is the HTTP code, so a 404 still
// has result 0. Replies that fail before a good status line is accepted report status 500, as does
// one with a too new major version. Faults found later, such as a short body, keep the 200 that
// was received.
TEST_F(GetUrlTest, ResultCodeOfEveryReplyFault) {
  struct Case {
    ReplyFault fault;
    int result;
    int status;
    const char* says;  // what the failure text names (after "no valid reply to GET <url> from <address>: ")
  };
  const Case cases[] = {
      {ReplyFault::kNone, 0, 200, ""},
      {ReplyFault::kNotFound, 0, 404, ""},  // the status is the caller's to judge
      {ReplyFault::kLowerCaseContentLength, 0, 200, ""},
      {ReplyFault::kMinorVersionNewer, 0, 200, ""},
      {ReplyFault::kWrongChecksum, kUrlCheckFailed, 200, "its checksum does not match"},
      {ReplyFault::kMajorVersionTooNew, kUrlCheckFailed, 500, "its protocol version is not this library's"},
      {ReplyFault::kBadStatusLine, kUrlBadStatusLine, 500, "a bad status line"},
      {ReplyFault::kAnnounceTooBig, kUrlBodyTooBig, 200, "more than the"},
      {ReplyFault::kShortBody, kUrlBodyIncomplete, 200, "the connection ended before the body's Content-Length"},
      {ReplyFault::kExtraBody, kUrlBodyTooLong, 200, "a body longer than its Content-Length"},
      {ReplyFault::kNoContentLength, kUrlNoContentLength, 200, "no Content-Length"},
      {ReplyFault::kHeaderNeverEnds, kUrlHeaderTooBig, 500, "its header does not end within"},
      {ReplyFault::kCloseBeforeHeaderEnd, kUrlReadFailed, 500, "the connection was closed before the reply's header"},
  };
  for (const Case& c : cases) {
    sim_.http().set_fault(c.fault);
    const Reply reply = fetch("/command/?get_sn");
    EXPECT_EQ(reply.result, c.result) << zelv_sim::reply_fault_name(c.fault);
    EXPECT_EQ(reply.status, c.status) << zelv_sim::reply_fault_name(c.fault);
    // The body pointer is set on success and stays null on every failure in the table, so callers
    // can test it.
    EXPECT_EQ(reply.body_set, c.result == 0) << zelv_sim::reply_fault_name(c.fault);
    if (c.result == 0) {
      EXPECT_EQ(reply.body, "ZV00000001") << zelv_sim::reply_fault_name(c.fault);
      // last_failure is static, so it can be asked after the NetManager inside fetch() is gone.
      EXPECT_EQ(NetManager::last_failure(), "") << zelv_sim::reply_fault_name(c.fault);
    } else {
      const std::string prefix =
          "no valid reply to GET /command/?get_sn from 127.0.0.1:" + std::to_string(sim_.http_port()) + ": ";
      // rfind with position 0 can match nowhere but at the start, so this checks that the text
      // begins with the prefix.
      EXPECT_EQ(NetManager::last_failure().rfind(prefix, 0), 0u) << NetManager::last_failure();
      EXPECT_NE(NetManager::last_failure().find(c.says), std::string::npos) << NetManager::last_failure();
    }
  }
}

// Content-Length values a peer may send: negative and non-numeric ones are refused as no usable length (a value
// far below zero once saturated to LLONG_MIN and overflowed the body arithmetic); huge ones do not fit any buffer.
TEST_F(GetUrlTest, ContentLengthValuesFromThePeer) {
  struct Case {
    const char* value;
    int result;
  };
  // The raw reply's body is "ok", two bytes, so 2 succeeds and 1 leaves one byte too many.
  // 18446744073709551615 is 2^64 - 1, which would turn into -1 if it wrapped, and 2147483648 is
  // one more than a 32-bit int holds. Leading spaces and tabs are skipped, but a plus sign is
  // refused.
  const Case cases[] = {
      {"-99999999999999999999", kUrlNoContentLength},
      {"-1", kUrlNoContentLength},
      {"abc", kUrlNoContentLength},
      {"+2", kUrlNoContentLength},
      {"", kUrlNoContentLength},
      {"99999999999999999999", kUrlBodyTooBig},
      {"18446744073709551615", kUrlBodyTooBig},
      {"2147483648", kUrlBodyTooBig},
      {"1", kUrlBodyTooLong},
      {"  2", 0},
      {"\t2", 0},
  };
  serve_raw_replies();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Content-Length: ") + c.value);
    set_raw_reply(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\nok");
    const Reply reply = fetch("/raw/");
    EXPECT_EQ(reply.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(reply.body, "ok");
    }
  }
}

// A LiDAR newer than this client is told as such (-9, "upgrade sdk version.") as soon as its header block is
// complete, whatever else is wrong with its reply; the same faults from a LiDAR of this version keep their codes.
TEST_F(GetUrlTest, VersionTooNewIsToldBeforeTheOtherFaultsOfTheReply) {
  struct Case {
    const char* name;
    std::string header_lines;  // after the status line, before the header end
    std::string status_line;
    std::string tail;          // the header end and what follows
    int too_new_result;
    int current_result;
  };
  // 5000 bytes of padding exceed the 4096-byte buffer fetch() uses by default, so the end of this
  // header cannot fit.
  const std::string huge_header = "X-Padding: " + std::string(5000, 'p') + "\r\n";
  const Case cases[] = {
      {"no Content-Length", "", "HTTP/1.1 200 OK", "\r\n\r\nok", kUrlCheckFailed, kUrlNoContentLength},
      {"body larger than the buffer", "Content-Length: 100000\r\n", "HTTP/1.1 200 OK", "\r\n\r\nok",
       kUrlCheckFailed, kUrlBodyTooBig},
      {"bad status line", "Content-Length: 2\r\n", "HTTQ 200", "\r\n\r\nok", kUrlCheckFailed, kUrlBadStatusLine},
      {"header larger than the buffer", huge_header, "HTTP/1.1 200 OK", "\r\n\r\nok", kUrlCheckFailed,
       kUrlHeaderTooBig},
  };
  serve_raw_replies();
  for (const Case& c : cases) {
    // Major version 2 is the one this client announces in its own requests, and 3 is newer. Each
    // malformed reply is sent under both.
    for (const unsigned major : {3u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + ", major version " + std::to_string(major));
      // The version lines come before the case's own header lines, so even with the oversized
      // padding they arrive within the first 4096 bytes. The tail first ends the Connection line
      // and then adds the empty line that closes the header.
      set_raw_reply(c.status_line + "\r\nX-ZELV-MAJOR-VERSION: " + std::to_string(major) +
                    "\r\nX-ZELV-MINOR-VERSION: 0\r\n" + c.header_lines +
                    "Connection: Closed" + c.tail);
      // A new capture for each pass keeps the upgrade message of version 3 out of the check for
      // version 2.
      LogLines log;
      EXPECT_EQ(fetch("/raw/").result, major == 3 ? c.too_new_result : c.current_result);
      EXPECT_EQ(log.contains("upgrade sdk version."), major == 3);
    }
  }
}

TEST_F(GetUrlTest, SilentPeerEndsWithTheReceiveTimeout) {
  sim_.http().set_fault(ReplyFault::kNoReply);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch("/command/?get_sn", 4096, 0.2).result, kUrlReadFailed);
  // The same code is returned when the peer closes early, so the failure text is what identifies a
  // time-out.
  EXPECT_NE(NetManager::last_failure().find(": no reply within the time-out"), std::string::npos)
      << NetManager::last_failure();
  // Checks a lower bound alone, a little under the 0.2 s time-out, so a slow machine cannot fail
  // it.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.15);
}

TEST_F(GetUrlTest, NotFoundWithEmptyBody) {
  // The handler registered as "gone" answers the query "?get_gone" with status 404 and no body.
  sim_.http().set_get_handler("gone", [](const std::string&, const std::string&, const std::string&,
                                         std::string* body) {
    body->clear();
    return 404;
  });
  const Reply reply = fetch("/command/?get_gone");
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.content_length, 0);
  // A body of length 0 still gets a non-null pointer, so null keeps its meaning of a failed
  // request.
  EXPECT_TRUE(reply.body_set);
  EXPECT_EQ(reply.body, "");
}

// A reply that arrives in several reads must give the same result as one that arrives whole.
// Checking the checksum after each read would reject a good reply whose body is still incomplete.
// Replies without a checksum header are accepted, as the rows with false show.
TEST_F(GetUrlTest, SplitRepliesAreCheckedOnceWhenComplete) {
  struct Case {
    bool checksum_header;
    int pieces;
    ReplyFault fault;
    int result;
  };
  const Case cases[] = {
      {true, 3, ReplyFault::kNone, 0},  // checksum header and body in different reads
      {true, 7, ReplyFault::kNone, 0},
      {false, 5, ReplyFault::kNone, 0},
      {true, 3, ReplyFault::kWrongChecksum, kUrlCheckFailed},
      {true, 3, ReplyFault::kMajorVersionTooNew, kUrlCheckFailed},
      {false, 1, ReplyFault::kNone, 0},
  };
  sim_.store().set("long", std::string(1500, 'q'));
  for (const Case& c : cases) {
    // Style and fault are both set anew for each case, so nothing carries over from the one
    // before.
    sim_.http().set_reply_style({c.checksum_header, c.pieces, 30});
    sim_.http().set_fault(c.fault);
    const Reply reply = fetch("/command/?get_long");
    EXPECT_EQ(reply.result, c.result) << c.pieces << " pieces, checksum " << c.checksum_header;
    if (c.result == 0) {
      EXPECT_EQ(reply.body, std::string(1500, 'q'));
    }
  }
}

TEST_F(GetUrlTest, BodyThatExactlyFillsTheBufferFits) {
  // Built with the same status, body and checksum setting as the emulator's answer to get_sn, so
  // its size is the size of the real reply. Header, body and terminator share one buffer: with N
  // reply bytes, N + 1 is enough and N is one short.
  const std::string reply_bytes = zelv_sim::build_http_reply(200, "ZV00000001", true, ReplyFault::kNone);
  EXPECT_EQ(fetch("/command/?get_sn", reply_bytes.size() + 1).result, 0);  // one byte left for the terminator
  EXPECT_EQ(fetch("/command/?get_sn", reply_bytes.size()).result, kUrlBodyTooBig);
}

TEST_F(GetUrlTest, TinyBuffersAreRefused) {
  const NetManager net("127.0.0.1", sim_.http_port(), 0.5);
  char buffer[2] = {'x', 'x'};
  int status = 0;
  EXPECT_EQ(net.get_url("/command/?get_sn", buffer, 1, &status, nullptr, nullptr, 0, 1.0), kUrlBadBuffer);
  // With room for one byte the buffer is left as an empty string. This is checked before the call
  // with size 0, which offers no room to write.
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(net.get_url("/command/?get_sn", buffer, 0, &status, nullptr, nullptr, 0, 1.0), kUrlBadBuffer);
  // No request reached the emulator, so the size is checked before anything is sent.
  EXPECT_TRUE(sim_.http().requests().empty());
}

TEST_F(GetUrlTest, RefusedConnectionPassesItsCode) {
  const NetManager net("127.0.0.1", FreeTcpPort(), 0.5);
  char buffer[256];
  int status = 0;
  // get_url passes the connect code on unchanged, unlike open_tcp_connection, which lowers it by
  // 200.
  EXPECT_EQ(net.get_url("/command/?get_sn", buffer, sizeof(buffer), &status, nullptr, nullptr, 0, 0.05),
            kConnRefused);
}

// One MiB goes through a socket whose send buffer is far smaller, so the writer can finish only
// while the other thread reads. Doing both in one thread would block for good.
TEST(ReadWriteLoops, PartialWritesDeliverEveryByteOnceInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::vector<unsigned char> data(1 << 20);
  // i * 7 alone repeats every 256 bytes, so a lost or doubled block of that size would go unseen.
  // Adding i / 251 shifts the pattern along the data and exposes it.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::vector<unsigned char> received(data.size());
  ssize_t got = 0;
  std::thread reader([&] { got = NetManager::recv_n(pair[1], received.data(), received.size(), MSG_WAITALL); });
  EXPECT_EQ(NetManager::write_n(pair[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The reader thread writes `got` and `received`, so both are compared after the join.
  reader.join();
  EXPECT_EQ(got, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(received, data);
  close(pair[0]);
  close(pair[1]);
}

TEST(ReadWriteLoops, EndsAndFailures) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  char byte = 0;
  // A request for zero bytes returns 0 at once, although nothing has been written and a real read
  // would block.
  EXPECT_EQ(NetManager::recv_n(pair[1], &byte, 0, 0), 0);
  EXPECT_EQ(NetManager::write_n(pair[0], "abc", 0), 0);
  ASSERT_EQ(NetManager::write_n(pair[0], "abc", 3), 3);
  // Closing the writer does not discard what it sent: the three bytes can still be read below, and
  // the end of data comes after them.
  close(pair[0]);
  char three[4] = {};
  char more[8] = {};
  EXPECT_EQ(NetManager::recv_n(pair[1], three, 3, -1), 3);  // plain reads
  EXPECT_STREQ(three, "abc");
  // The end of data before the requested count is -1 and not 0, so 0 is left for requests of zero
  // bytes.
  EXPECT_EQ(NetManager::recv_n(pair[1], more, 1, 0), -1);  // end of data
  // Writing to a peer that has gone is an error return, not a SIGPIPE.
  EXPECT_EQ(NetManager::write_n(pair[1], "abc", 3), -1);
  close(pair[1]);

  // Files work with the plain-read flags.
  char path[] = "/tmp/znet_recv_n_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_EQ(NetManager::write_n(file, "hello", 5), 5);
  // The write moved the file offset to the end, so it is set back before reading.
  lseek(file, 0, SEEK_SET);
  char text[6] = {};
  EXPECT_EQ(NetManager::recv_n(file, text, 5, -1), 5);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(NetManager::recv_n(file, text, 1, -1), -1);
  close(file);
  unlink(path);
}

// One end of a socket pair sends the command; the other answers with `reply` and closes.
struct LineCommandResult {
  int result;
  std::string line;
  // Goes in as the buffer's capacity and comes back as the number of bytes received.
  int reply_length;
};

// Runs send_command on one end of a socket pair while a thread plays the peer: it reads up to the
// newline, sends `reply` and closes its end. The close matters for replies without an empty line,
// because it ends the wait for more.
LineCommandResult run_line_command(const std::string& reply, int capacity, const char* format, const char* arg) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string line;
  std::thread peer([&] {
    char chunk[256];
    ssize_t got;
    while ((got = read(pair[1], chunk, sizeof(chunk))) > 0) {
      line.append(chunk, static_cast<size_t>(got));
      if (line.back() == '\n') break;
    }
    NetManager::write_n(pair[1], reply.data(), reply.size());
    close(pair[1]);
  });
  // A capacity of 0 still gets a one-byte vector, so send_command receives a real pointer with a
  // length of 0.
  std::vector<char> buffer(static_cast<size_t>(capacity > 0 ? capacity : 1));
  int reply_length = capacity;
  const int result = NetManager::send_command(pair[0], buffer.data(), &reply_length, format, arg);
  // With no capacity the command may be refused before it is sent, and the peer would then wait in
  // read for a line that never comes. The shutdown ends that read and lets the join return.
  if (capacity < 1) shutdown(pair[0], SHUT_RDWR);
  // The peer thread appends to `line`, so it must finish before the result is built.
  peer.join();
  close(pair[0]);
  return {result, line, reply_length};
}

TEST(SendCommand, ReplyEndsWithAnEmptyLine) {
  // The command goes out with a newline added. The reply is 8 characters and two newlines, and the
  // reported length of 10 counts both.
  const LineCommandResult ok = run_line_command("state ok\n\n", 64, "status %s", "now");
  EXPECT_GE(ok.result, 0);
  EXPECT_EQ(ok.line, "status now\n");
  EXPECT_EQ(ok.reply_length, 10);
  EXPECT_EQ(run_line_command("no end\n", 64, "x%s", "").result, kCmdPeerClosed);
  // Ten bytes without an empty line do not fit in 8, which is a bad reply and not a closed peer.
  EXPECT_EQ(run_line_command("0123456789", 8, "x%s", "").result, kCmdBadReply);
  EXPECT_EQ(run_line_command("a\n\n", 0, "x%s", "").result, kCmdBadReply);
}

// Text and newline together may take 65535 bytes. 65534 characters fit; 65535 leave no room for
// the newline; 65536 fail at formatting already, with the same code as an empty command.
TEST(SendCommand, LengthLimits) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int big = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  const std::string longest(65534, 'a');  // with its newline 65535 bytes
  const std::string no_newline_room(65535, 'a');
  const std::string too_long(65536, 'a');
  // Reads the long command away, so that the send cannot block on a full socket buffer.
  std::thread drain([&] {
    char chunk[65536];
    while (read(pair[1], chunk, sizeof(chunk)) > 0) {
    }
  });
  // With no reply buffer, success is reported by returning the descriptor itself.
  EXPECT_EQ(NetManager::send_command(pair[0], nullptr, nullptr, "%s", longest.c_str()), pair[0]);
  EXPECT_EQ(NetManager::send_command(pair[0], nullptr, nullptr, "%s", no_newline_room.c_str()), kCmdNoNewline);
  EXPECT_EQ(NetManager::send_command(pair[0], nullptr, nullptr, "%s", too_long.c_str()), kCmdFormat);
  EXPECT_EQ(NetManager::send_command(pair[0], nullptr, nullptr, "%s", ""), kCmdFormat);
  // Closing the sending end is what ends the drain thread's read loop, so it has to come before
  // the join.
  close(pair[0]);
  drain.join();
  close(pair[1]);
}

class LineCommandTest : public SimTest {};

TEST_F(LineCommandTest, GetReplyKeepsOneNewline) {
  // The emulator looks the reply up by the finished command text, so "hello %d" with 1 finds this
  // entry. The reply set for "bad" has a single newline and no empty line, so it counts as
  // incomplete.
  sim_.service().set_line_reply("hello 1", "abc\n\n");
  sim_.service().set_line_reply("bad", "abc\n");
  NetManager net("127.0.0.1", sim_.service_port(), 1.0);
  char* reply = net.send_command_and_get_reply("hello %d", 1);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "abc\n");
  // The reply is heap memory that the caller owns and must release with free.
  free(reply);
  EXPECT_EQ(net.send_command_and_free_reply("hello %d", 1), 0);
  EXPECT_EQ(net.send_command_and_free_reply("%s", "bad"), -1);
  EXPECT_EQ(net.send_command_and_get_reply("%s", "bad"), nullptr);

  char buffer[64];
  int length = sizeof(buffer);
  const int fd = net.connect_and_send_command(buffer, &length, "hello %d", 1);
  ASSERT_GE(fd, 0);
  // This call hands over the reply as received, with both newlines, while
  // send_command_and_get_reply drops the last one. The length must be used, and the returned
  // descriptor is the caller's to close.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "abc\n\n");
  close_fd(fd);
}

TEST(LineCommandRefused, ConnectFailureIsOffsetBy200) {
  NetManager net("127.0.0.1", FreeTcpPort(), 0.02);
  char buffer[16];
  int length = sizeof(buffer);
  EXPECT_EQ(net.connect_and_send_command(buffer, &length, "x"), kConnRefused - 200);
  // Null stands for a failed connection as well as for a bad reply, so a caller who needs the
  // reason must use connect_and_send_command.
  EXPECT_EQ(net.send_command_and_get_reply("x"), nullptr);
}

// The log port is fixed; this emulator has a loopback address of its own so parallel tests do not meet.
TEST(LogPort, DownloadRequestOnTheFixedPort) {
  zelv_sim::LidarSimOptions options;
  options.address = "127.0.90.1";
  options.http_port = 0;
  options.log_header_gap_ms = 50;
  zelv_sim::LidarSim sim(options);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  sim.service().set_log("uds", "line one\nline two\n");

  NetManager net("127.0.90.1", kNetLogPort, 3.0);
  const int fd = net.open_tcp_connection(kNetRecvBufferSize, 3.0);
  ASSERT_GE(fd, 0);
  // send_command serves here to format and send an HTTP request. The null reply buffer makes it
  // return straight after sending, and the answer is read by hand below.
  ASSERT_EQ(NetManager::send_command(fd, nullptr, nullptr,
                                     "GET /download?downloadType=log&downloadName=%s&downloadFull=TRUE&currBoot=TRUE "
                                     "HTTP/1.0\r\n\r\n",
                                     "uds"),
            fd);
  // The answer may arrive in several pieces, so they are collected until the server closes the
  // connection.
  std::string received;
  char chunk[2048];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) received.append(chunk, static_cast<size_t>(got));
  close_fd(fd);
  EXPECT_EQ(received.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  // The log text starts after the first empty line; the 4 skips the two line ends that form it.
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), "line one\nline two\n");
}

}  // namespace
}  // namespace zelvar
