// What a DDS event writer says of its failed writes: a domain whose largest sample is 64 kB refuses the larger ones
// (Cyclone's own check), so that writes fail and succeed again on cue.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "ara/log/sink.h"
#include "dds_transport.h"
#include "isolation.h"

namespace {

using ara::com::transport::TransportErrc;

// The lines of one logger context, as they were finished.
class CapturedLines {
 public:
  explicit CapturedLines(std::string context) : context_(std::move(context)) {
    ara::log::SetLogSink([this](const ara::log::LogRecord& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (r.context_id == context_) lines_.push_back(r.message);
    });
  }
  ~CapturedLines() { ara::log::SetLogSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  const std::string context_;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

bool Contains(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Three writes refused, two taken, four refused, the writer closed: each run of failures is said when it begins,
// and its count when a write succeeds again or the writer closes; nothing is said of the writes between.
TEST(DdsEventWriter, FailedWritesAreSaidOncePerEpisodeWithTheirCount) {
  ara_com_test::IsolateMiddleware();
  const std::string uri = "file://" ARA_COM_TEST_CONFIG_DIR
                          "/cyclonedds-loopback.xml,<Internal><MaxSampleSize>64kB</MaxSampleSize></Internal>";
  ::setenv("CYCLONEDDS_URI", uri.c_str(), 1);
  ara::log::Logger& log = ara::log::CreateLogger("DWRT", "DDS writer test", ara::log::LogLevel::kInfo);
  CapturedLines captured("DWRT");
  std::unique_ptr<ara::com::transport::Transport> transport = ara::com::internal::dds::CreateDdsTransport(log);
  auto created = transport->CreateWriter({"/zorera/ap/Service/instance/WriterTest", "1", 7, 16});
  ASSERT_NE(created.value, nullptr);
  const std::vector<std::uint8_t> large(100'000, 0x5A);
  const std::vector<std::uint8_t> small(64, 0x5A);
  const struct {
    const std::vector<std::uint8_t>* bytes;
    int times;
    bool taken;
  } writes[] = {{&large, 3, false}, {&small, 2, true}, {&large, 4, false}};
  for (const auto& w : writes) {
    for (int i = 0; i < w.times; ++i) {
      const TransportErrc result = created.value->Write(w.bytes->data(), w.bytes->size());
      EXPECT_EQ(result == TransportErrc::kOk, w.taken) << w.bytes->size() << " bytes";
    }
  }
  created.value.reset();

  std::vector<std::string> writer_lines;
  for (const std::string& line : captured.Lines()) {
    if (Contains(line, "WriterTest_e7")) writer_lines.push_back(line);
  }
  ASSERT_EQ(writer_lines.size(), 4u) << ::testing::PrintToString(writer_lines);
  EXPECT_TRUE(Contains(writer_lines[0], "DDS write on zorera_ap_Service_instance_WriterTest_e7 failed: "))
      << writer_lines[0];
  EXPECT_TRUE(Contains(writer_lines[1], "succeed again after 3 failed")) << writer_lines[1];
  EXPECT_TRUE(Contains(writer_lines[2], "DDS write on zorera_ap_Service_instance_WriterTest_e7 failed: "))
      << writer_lines[2];
  EXPECT_TRUE(Contains(writer_lines[3], ": 4 failed until the writer was closed")) << writer_lines[3];
}

}  // namespace
