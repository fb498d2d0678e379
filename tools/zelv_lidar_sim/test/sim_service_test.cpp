// The emulator at socket level, without the client library: what the client tests rely on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "zelv_lidar_sim/lidar_sim.h"
#include "zelv_utils/http_checksum.h"

namespace zelv_sim {
namespace {

// Port 0 lets the system pick free ports, so tests can run beside each other; the real numbers
// come from http_port() and service_port() after start().
LidarSimOptions loopback_options() {
  LidarSimOptions options;
  options.http_port = 0;
  options.service_port = 0;
  return options;
}

// Sends `request` and returns everything the emulator answers before it closes.
std::string exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  // The returned text matches no expected reply, so a failed connection cannot pass for a
  // connection closed without an answer, which gives "".
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    close(fd);
    return "connect failed";
  }
  EXPECT_TRUE(write_all(fd, request.data(), request.size()));
  // Reading goes on until read() returns 0 at the close or -1 on an error. There is no timeout, so
  // a server that kept the connection open would block the test here.
  std::string reply;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) reply.append(chunk, static_cast<size_t>(got));
  close(fd);
  return reply;
}

std::string request_for(const std::string& url, const char* checksum) {
  return "GET " + url + " HTTP/1.1\r\nX-ZELV-CRC32: " + checksum + "\r\n\r\n";
}

std::string checksum_of_url(const std::string& url) {
  char text[16];
  // "%8x" pads with spaces and not zeros, so 0x0abc1234 becomes " abc1234". Eight digits and the
  // terminator fit well within 16 bytes.
  snprintf(text, sizeof(text), "%8x", zelvar::calc_http_crc32(url.data(), static_cast<uint32_t>(url.size()), true));
  return text;
}

TEST(SimHttp, RequestsAreAnsweredOnlyWithTheirUrlChecksum) {
  LidarSim sim(loopback_options());
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  const std::string url = "/command/?get_sn";

  const std::string good = exchange(sim.http_port(), request_for(url, checksum_of_url(url).c_str()));
  // rfind with position 0 can match only at index 0, which makes this a test for a prefix.
  EXPECT_EQ(good.rfind("HTTP/1.1 200 ", 0), 0u) << good;
  EXPECT_NE(good.find("\r\n\r\nZV00000001"), std::string::npos) << good;

  const std::string bad = exchange(sim.http_port(), request_for(url, "00000000"));
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 ", 0), 0u) << bad;
  // Records stand in order of arrival, and a refused request is recorded as well, with checksum_ok
  // false.
  const auto records = sim.http().requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].checksum_ok);
  EXPECT_FALSE(records[1].checksum_ok);
}

TEST(SimHttp, SetStoresAndUdpPortsNameTheRequester) {
  LidarSim sim(loopback_options());
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  for (const std::string url : {"/command/?set_mode=7", "/command/?set_udp_ports_ip=9001,9001,9001"}) {
    const std::string reply = exchange(sim.http_port(), request_for(url, checksum_of_url(url).c_str()));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  }
  EXPECT_EQ(sim.store().get("mode").value_or(""), "7");
  // The request carried three ports and no address. The stored value gains the requester's address
  // once per port, and this six-field form is what parse_udp_ports_ip reads.
  EXPECT_EQ(sim.store().get("udp_ports_ip").value_or(""), "9001,9001,9001,127.0.0.1,127.0.0.1,127.0.0.1");
}

TEST(SimHttp, ReplyBytesFollowTheFault) {
  // Body "abc": CRC-32C "364b3fb7".
  const std::string plain = build_http_reply(200, "abc", true, ReplyFault::kNone);
  // The whole reply is compared, so header order, line endings and the closing blank line are all
  // fixed by this test.
  EXPECT_EQ(plain,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nX-ZELV-CRC32: 364b3fb7\r\n"
            "X-ZELV-MAJOR-VERSION: 2\r\nX-ZELV-MINOR-VERSION: 1\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(build_http_reply(200, "abc", false, ReplyFault::kNone).find("X-ZELV-CRC32"), std::string::npos);
  EXPECT_EQ(build_http_reply(200, "abc", true, ReplyFault::kNoContentLength).find("Content-Length"),
            std::string::npos);
  EXPECT_NE(build_http_reply(200, "abc", true, ReplyFault::kWrongChecksum).find("X-ZELV-CRC32: deadbeef"),
            std::string::npos);
  // The body "abc" has three bytes but the header declares 2, so one byte lies beyond the
  // announced length.
  EXPECT_NE(build_http_reply(200, "abc", true, ReplyFault::kExtraBody).find("Content-Length: 2\r\n"),
            std::string::npos);
  EXPECT_EQ(build_http_reply(200, "abc", true, ReplyFault::kNotFound).rfind("HTTP/1.1 404 ", 0), 0u);
  // Without the blank line a client never sees the header section end.
  EXPECT_EQ(build_http_reply(200, "abc", true, ReplyFault::kCloseBeforeHeaderEnd).find("\r\n\r\n"),
            std::string::npos);
}

TEST(SimService, UnknownFileClosesBeforeTheLength) {
  LidarSim sim(loopback_options());
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;
  // An empty reply means the connection was accepted and closed with no byte sent, not even a
  // length of zero.
  EXPECT_EQ(exchange(sim.service_port(), "get_file missing\n"), "");
  sim.service().set_file("small", "xy");
  const std::string frame = exchange(sim.service_port(), "get_file small\n");
  // The frame is a 4-byte length, the 2 content bytes, then 32 hex characters with a terminating
  // zero byte: 39 bytes in all.
  ASSERT_EQ(frame.size(), 4u + 2u + 33u);
  // The length is big-endian, 00 00 00 02, and counts the content alone. The explicit size 6 is
  // needed because a plain C string would end at the first zero byte.
  EXPECT_EQ(frame.substr(0, 6), std::string("\0\0\0\2xy", 6));
  EXPECT_EQ(frame.substr(6), std::string("3e44107170a520582ade522fa73c1d15", 32) + std::string(1, '\0'));
}

}  // namespace
}  // namespace zelv_sim
