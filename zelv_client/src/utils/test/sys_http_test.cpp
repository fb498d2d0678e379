// HTTP checksum and version checks of the command channel's replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_log_capture.h"
#include "zelv_utils/http_checksum.h"
#include "zelv_utils/utils.h"

namespace zelvar {
namespace {

using testing::LogCaptureTest;

// Feeds hand-built HTTP replies to check_http_crc32 and check_http_version and compares both the
// returned code and the text they log. The two helpers here compute the header value a correct
// reply has to carry, so the expected text follows the body used in a test. The tables cover the
// reply forms, and the remaining tests cover a reply inside a longer buffer, a checksum with a
// prefix, and the wording of the messages. Draining err_ also empties its pipe, so a second drain
// sees just what was logged after the first.
std::string crc_text(uint32_t value) {
  char text[16];
  // The width pads with blanks, not zeros, so the text is eight characters long for any value.
  snprintf(text, sizeof(text), "%8x", value);
  return text;
}

std::string body_crc_text(const std::string& body) {
  // The register starts at all ones and is inverted once at the end. Just the body is covered
  // here, which is what a reply checked without a prefix needs.
  return crc_text(~calc_crc32c(0xFFFFFFFFu, body.data(), body.size()));
}

// The emulator and the client must mix in the same two bytes: a change here breaks both ends' peers.
TEST(HttpChecksumTest, ConstantAndRequestChecksumArePinned) {
  // A string literal with its terminator would make this 3 and put a zero byte into any checksum
  // that covers sizeof bytes.
  EXPECT_EQ(sizeof(kZelvHttpChecksumConstant), 2u);
  EXPECT_EQ(kZelvHttpChecksumConstant[0], 0x7A);
  EXPECT_EQ(kZelvHttpChecksumConstant[1], 0x76);
  const std::string request = "GET /command/?get_lidar_state HTTP/1.1\r\n\r\n";
  const auto length = static_cast<uint32_t>(request.size());
  // With false the result is the plain inverted calc_crc32c of the request, as the last check
  // shows; with true the same bytes give another value.
  EXPECT_EQ(calc_http_crc32(request.data(), length, false), 0x21B249D8u);
  EXPECT_EQ(calc_http_crc32(request.data(), length, true), 0x3C9C0AE0u);
  EXPECT_EQ(calc_http_crc32(request.data(), length, false), ~calc_crc32c(0xFFFFFFFFu, request.data(), length));
}

using HttpCrcCheckTest = LogCaptureTest;

TEST_F(HttpCrcCheckTest, RepliesTable) {
  const std::string body = "lidar_state=ok";
  const std::string good = body_crc_text(body);
  // Ends without the blank line so that a row can still add the checksum header. The length stays
  // 14 even in rows with an empty or longer body, so a match there shows that the bytes present
  // are what counts.
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n";
  // "body 4" has a checksum whose first hexadecimal digit is zero: " 27ea6cc" as "%8x" prints it.
  ASSERT_EQ(body_crc_text("body 4"), " 27ea6cc");
  const struct {
    const char* name;
    std::string reply;
    // 0 for a match, 1 when the header part names no checksum, -1 for a mismatch or a reply that
    // ends too early. " 27ea6cc" passes and "027ea6cc" fails although the number is equal: the
    // text has to be as "%8x" prints it.
    int expected;
  } cases[] = {
      {"no checksum header", header + "\r\n" + body, 1},
      {"matching checksum", header + "X-ZELV-CRC32: " + good + "\r\n\r\n" + body, 0},
      {"checksum over an empty body", header + "X-ZELV-CRC32: " + body_crc_text("") + "\r\n\r\n", 0},
      {"wrong checksum", header + "X-ZELV-CRC32: deadbeef\r\n\r\n" + body, -1},
      {"body changed", header + "X-ZELV-CRC32: " + good + "\r\n\r\n" + body + "!", -1},
      {"header without blank line", header + "X-ZELV-CRC32: " + good + "\r\n", -1},
      {"value cut short", "HTTP/1.1 200 OK\r\nX-ZELV-CRC32: 1234", -1},
      {"name at the very end", "HTTP/1.1 200 OK\r\nX-ZELV-CRC32", -1},
      {"leading zero digit sent blank-padded", header + "X-ZELV-CRC32:  27ea6cc\r\n\r\nbody 4", 0},
      {"leading zero digit sent as 0", header + "X-ZELV-CRC32: 027ea6cc\r\n\r\nbody 4", -1},
      {"name only inside the body", header + "\r\nX-ZELV-CRC32: 00000000", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_http_crc32(c.reply), c.expected) << c.name;
  }
}

TEST_F(HttpCrcCheckTest, ReplyEndsAtTheGivenLength) {
  const std::string body = "abc";
  const std::string reply = "HTTP/1.1 200 OK\r\nX-ZELV-CRC32: " + body_crc_text(body) + "\r\n\r\n" + body;
  // The view below ends before this tail; reading on to the string's terminator would add it to
  // the body and break the match.
  const std::string buffer = reply + "garbage after the received bytes";
  EXPECT_EQ(check_http_crc32(std::string_view(buffer.data(), reply.size())), 0);
  // One byte less leaves "ab" as the body, whose checksum differs from the one sent for "abc".
  EXPECT_EQ(check_http_crc32(std::string_view(buffer.data(), reply.size() - 1)), -1);
  // Cut inside the checksum value: not complete yet.
  EXPECT_EQ(check_http_crc32(std::string_view(buffer.data(), reply.find("X-ZELV-CRC32") + 17)), -1);
}

TEST_F(HttpCrcCheckTest, PrefixIsCoveredBeforeConstantAndBody) {
  const std::string prefix = "GET /command/?get_x HTTP/1.1";
  const std::string body = "x=1";
  // The raw register passes from prefix to constant to body and is inverted after the last part;
  // inverting between the parts would give another checksum.
  uint32_t crc = calc_crc32c(0xFFFFFFFFu, prefix.data(), prefix.size());
  crc = calc_crc32c(crc, kZelvHttpChecksumConstant, 2);
  crc = calc_crc32c(crc, body.data(), body.size());
  const std::string reply = "HTTP/1.1 200 OK\r\nX-ZELV-CRC32: " + crc_text(~crc) + "\r\n\r\n" + body;
  EXPECT_EQ(check_http_crc32(reply, prefix.c_str()), 0);
  // Without the prefix the check covers "x=1" alone, so the same reply no longer matches.
  EXPECT_EQ(check_http_crc32(reply), -1);
}

TEST_F(HttpCrcCheckTest, MismatchAndMissingBlankLineAreWarned) {
  check_http_crc32("HTTP/1.1 200 OK\r\nX-ZELV-CRC32: deadbeef\r\n\r\nbody");
  // Kept in a string because the pipe is empty after one drain and several checks search the same
  // text.
  const std::string err = err_.drain();
  EXPECT_NE(err.find("[ WARN]"), std::string::npos);
  EXPECT_NE(err.find(" utils:"), std::string::npos);
  EXPECT_NE(err.find("CRC check failed. calc_crc32 " + body_crc_text("body") + " != recv_crc32 deadbeef\n"),
            std::string::npos)
      << err;
  check_http_crc32("HTTP/1.1 200 OK\r\nX-ZELV-CRC32: deadbeef\r\n");
  EXPECT_NE(err_.drain().find("Can't find \\r\\n\\r\\n"), std::string::npos);
}

using HttpVersionCheckTest = LogCaptureTest;

TEST_F(HttpVersionCheckTest, RepliesTable) {
  const struct {
    const char* name;
    std::string reply;
    // A major version above 2 gives -1; a newer minor version just warns. Row 12 shows that the
    // whole number is read, since its first digit alone would pass as 1. A value with no line end
    // after it counts as not received and is ignored.
    int expected;
    const char* warning;  // expected on standard error, or null for none
  } cases[] = {
      {"no version headers", "HTTP/1.1 200 OK\r\n\r\n", 0, nullptr},
      {"major 1", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 1\r\n\r\n", 0, nullptr},
      {"major 2 without minor", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 2\r\n\r\n", 0, nullptr},
      {"major 2 minor 1", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 2\r\nX-ZELV-MINOR-VERSION: 1\r\n\r\n", 0, nullptr},
      {"major 2 minor 5", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 2\r\nX-ZELV-MINOR-VERSION: 5\r\n\r\n", 0,
       "[ WARN]"},
      {"major 3", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 3\r\n\r\n", -1, "[ERROR]"},
      {"major 12", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 12\r\n\r\n", -1, "[ERROR]"},
      {"unreadable major", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: abc\r\n\r\n", 0, nullptr},
      {"major value not received whole", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 3", 0, nullptr},
      {"name only", "X-ZELV-MAJOR-VERSION", 0, nullptr},
      {"name and colon only", "X-ZELV-MAJOR-VERSION:", 0, nullptr},
      {"minor value not received whole", "HTTP/1.1 200 OK\r\nX-ZELV-MAJOR-VERSION: 2\r\nX-ZELV-MINOR-VERSION: 5", 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_http_version(c.reply), c.expected);
    // Drained in each round, so a message from one row cannot satisfy or spoil the next.
    const std::string err = err_.drain();
    if (c.warning == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
  }
}

TEST_F(HttpVersionCheckTest, MessagesNameBothVersions) {
  // The text starts at the header name, with no status line before it, and is still read.
  check_http_version("X-ZELV-MAJOR-VERSION: 3\r\n");
  EXPECT_NE(err_.drain().find("please upgrade client sdk, lidar protocol major version:3 sdk major version:2\n"),
            std::string::npos);
  check_http_version("X-ZELV-MAJOR-VERSION: 2\r\nX-ZELV-MINOR-VERSION: 5\r\n");
  EXPECT_NE(err_.drain().find("please upgrade client sdk, lidar protocol minor version:5 sdk minor version:1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zelvar
