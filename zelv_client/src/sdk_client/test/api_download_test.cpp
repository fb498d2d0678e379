// zelv_lidar_download_logs against the emulator's log port (8675) on loopback addresses of its own: the four
// files, exact bodies, directory handling, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client_api_test_support.h"
#include "zelv_lidar_sim/lidar_sim.h"
#include "zelvar/zelv_lidar_api.h"

namespace zelvar {
namespace {

using client_test::LogLines;
using test_support::ScratchDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class DownloadLogsTest : public ::testing::Test {
 protected:
  // Each test has its own address: the log port is fixed.
  void start_sim(const std::string& address, int header_gap_ms = 20) {
    zelv_sim::LidarSimOptions options;
    options.address = address;
    options.http_port = 0;
    options.log_header_gap_ms = header_gap_ms;
    sim_ = std::make_unique<zelv_sim::LidarSim>(options);
    std::string error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    ASSERT_EQ(sim_->service_port(), 8675);  // the port the library downloads from
    sim_->service().set_log("uds", "uds log\nline 2\n");
    // Bytes that look like a header end inside the body, and a NUL: written as they are.
    sim_->service().set_log("ila", std::string("ila\r\n\r\nbody\0end", 16));
    sim_->service().set_log("sdk", std::string(5000, 's'));  // several receive chunks
    sim_->service().set_log("lidar", "");
  }
  void TearDown() override {
    if (sim_) sim_->stop();
  }

  std::unique_ptr<zelv_sim::LidarSim> sim_;
  ScratchDir dir_;
};

TEST_F(DownloadLogsTest, FourLogsAreWrittenExactlyIntoTheDirectory) {
  start_sim("127.0.41.20");
  const std::string target = dir_.path() + "/logs/";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.20", target.c_str()), 0);
  EXPECT_EQ(read_file(target + "uds.log"), "uds log\nline 2\n");
  EXPECT_EQ(read_file(target + "ila.log"), std::string("ila\r\n\r\nbody\0end", 16));
  EXPECT_EQ(read_file(target + "zelv_pc_server.txt"), std::string(5000, 's'));
  EXPECT_EQ(read_file(target + "lidar-log.txt"), "");
  const auto commands = sim_->service().commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], "GET /download?downloadType=log&downloadName=uds&downloadFull=TRUE&currBoot=TRUE HTTP/1.0");
  EXPECT_NE(commands[3].find("downloadName=lidar&"), std::string::npos);
}

TEST_F(DownloadLogsTest, HeaderAndBodyInOneSegmentAndAnOldFileIsReplaced) {
  start_sim("127.0.41.21", 0);  // no pause: header and body may arrive together
  std::ofstream(dir_.File("uds.log")) << "an old and much longer content that must disappear";
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.21", dir_.path().c_str()), 0);
  EXPECT_EQ(read_file(dir_.File("uds.log")), "uds log\nline 2\n");
  EXPECT_EQ(read_file(dir_.File("zelv_pc_server.txt")), std::string(5000, 's'));
}

TEST_F(DownloadLogsTest, MissingNestedDirectoryIsCreated) {
  start_sim("127.0.41.22");
  const std::string nested = dir_.path() + "/a/b/c";
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.22", nested.c_str()), 0);
  EXPECT_EQ(read_file(nested + "/uds.log"), "uds log\nline 2\n");
  EXPECT_EQ(read_file(nested + "/lidar-log.txt"), "");
}

TEST_F(DownloadLogsTest, ReplyOtherThan200IsAFailureAndItsBodyIsNotWritten) {
  start_sim("127.0.41.23");
  sim_->service().set_line_reply(
      "GET /download?downloadType=log&downloadName=ila&downloadFull=TRUE&currBoot=TRUE HTTP/1.0",
      "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  LogLines log;
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.23", dir_.path().c_str()), -1);
  EXPECT_EQ(read_file(dir_.File("uds.log")), "uds log\nline 2\n");  // finished before the failure: kept
  EXPECT_EQ(read_file(dir_.File("ila.log")), "");
  EXPECT_EQ(read_file(dir_.File("zelv_pc_server.txt")), "<missing>");
  EXPECT_TRUE(log.contains("HTTP status 404"));
}

TEST_F(DownloadLogsTest, BodyShorterThanAnnouncedIsAFailure) {
  start_sim("127.0.41.24");
  sim_->service().set_line_reply(
      "GET /download?downloadType=log&downloadName=uds&downloadFull=TRUE&currBoot=TRUE HTTP/1.0",
      "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.24", dir_.path().c_str()), -1);
}

TEST_F(DownloadLogsTest, ConnectionClosedBeforeTheHeaderEndIsAFailure) {
  start_sim("127.0.41.25");
  sim_->service().set_line_reply(
      "GET /download?downloadType=log&downloadName=uds&downloadFull=TRUE&currBoot=TRUE HTTP/1.0",
      "HTTP/1.0 200 OK\r\nContent-Len");
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.25", dir_.path().c_str()), -1);
}

TEST_F(DownloadLogsTest, RefusedAddressesPathsAndUnreachableLidars) {
  for (const char* address : {"127.0.41.26:8675", "999.1.1.1", "lidar.local", "127.000.041.0026"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(zelv_lidar_download_logs(address, dir_.path().c_str()), -1);
  }
  // A path that would be longer than 1023 characters is refused, not cut.
  std::string deep = dir_.path();
  while (deep.size() < 1020) deep += "/dddddddddd";
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.26", deep.c_str()), -1);
  // Nothing listens there.
  LogLines log;
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.27", dir_.path().c_str()), -1);
  EXPECT_TRUE(log.contains("Error: cannot send command to recv_file_a "));
  // A directory that cannot be made (a file is in the way).
  std::ofstream(dir_.File("plain")) << "x";
  EXPECT_EQ(zelv_lidar_download_logs("127.0.41.27", (dir_.File("plain") + "/sub").c_str()), -1);
}

}  // namespace
}  // namespace zelvar
