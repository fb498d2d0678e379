// Client services shared by every client: message hand-over, sender test, remote information without a command
// channel, the default fault commands and the type-1 packet recorder.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "stage_fakes.h"

namespace zelvar::stage_test {
namespace {

// Exercises the helpers that ClientServices implements, using a FakeClient whose recorded
// callbacks, together with the LogLines collector, show the result. Each test builds its own
// client, but two kinds of state outlive a client: the foreign-sender counter, which is
// process-wide, and the recorder globals. Tests therefore compare the counter with an earlier
// value or move it to a known position, and set the recorder globals before use. Addresses are
// passed in the network byte order that inet_pton produces.
uint32_t ip(const char* text) {
  uint32_t address = 0;
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1);
  return address;
}

TEST(ClientServicesMessage, HandsTheFormattedTextToTheCallbackAndLogsIt) {
  FakeClient client;
  LogLines log;
  client.do_message_callback(6, 7, "%s reach file end", "fake");
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from_remote, 0u);
  EXPECT_EQ(messages[0].level, 6);
  EXPECT_EQ(messages[0].code, 7);
  EXPECT_EQ(messages[0].text, "fake reach file end");
  EXPECT_EQ(client.message_callback_count.load(), 1u);
  EXPECT_TRUE(log.has(6, "message_callback: name=fake level=6, code=7, message=fake reach file end"));
}

TEST(ClientServicesMessage, CutsALongTextTo1023Characters) {
  FakeClient client;
  // 1500 characters go in and 1023 come out: the text is cut, not refused, and the callback still
  // runs once.
  const std::string long_text(1500, 'x');
  client.do_message_callback(4, 5, "%s", long_text.c_str());
  const auto messages = client.messages_copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, std::string(1023, 'x'));
}

TEST(ClientServicesMessage, Code10002ReachesTheCallbackWithoutALogLine) {
  FakeClient client;
  LogLines log;
  client.do_message_callback(6, 10002, "window %d", 3);
  ASSERT_EQ(client.messages_copy().size(), 1u);
  EXPECT_EQ(log.count("message_callback:"), 0u);
}

TEST(ClientServicesMessage, WithoutCallbackNothingIsCounted) {
  FakeClient client;
  // The counter stands for messages handed over, so a null callback leaves it at 0.
  client.set_message_callback(nullptr);
  client.do_message_callback(1, 3, "cannot read from lidar %s", "fake");
  EXPECT_EQ(client.message_callback_count.load(), 0u);
}

TEST(ClientServicesSender, EqualAddressesComeFromTheLidar) {
  FakeClient client;
  const uint32_t before = ClientServices::foreign_sender_count();
  EXPECT_TRUE(client.is_from_lidar(ip("127.0.0.1"), ip("127.0.0.1")));
  EXPECT_EQ(ClientServices::foreign_sender_count(), before);
}

TEST(ClientServicesSender, ForeignSendersAreWarnedOnThe1stAnd8193rdOnly) {
  FakeClient client;
  LogLines log;
  // The counter is process-wide: move it to a multiple of 8192 first.
  while (ClientServices::foreign_sender_count() % 8192 != 0) client.is_from_lidar(ip("127.0.0.1"), ip("127.0.0.2"));
  log.clear();
  // Starting from a multiple of 8192, the 1st call and the 8193rd both find the counter at such a
  // multiple, so 8193 calls give two warnings. One call fewer would give just one.
  for (int i = 0; i < 8192 + 1; ++i) EXPECT_FALSE(client.is_from_lidar(ip("127.0.0.1"), ip("127.0.0.2")));
  EXPECT_EQ(log.count("receive data packets from other lidar"), 2u);
  EXPECT_EQ(log.count("current ip: 127.0.0.2, specified ip: 127.0.0.1"), 2u);
}

TEST(ClientServicesRemote, ReplayWithoutCommandChannel) {
  FakeClient client;
  EXPECT_EQ(client.query_remote_info(), 0);
  // The defaults of a client without a command channel refuse every fault command.
  struct DefaultCommands : FakeClient {
    // The qualified calls bypass FakeClient's overrides, which would record a command and return
    // 0. Without the ClientServices:: prefix the base defaults would not be reached.
    int galvo() { return ClientServices::set_galvo_mirror_fault(); }
    int clear_galvo() { return ClientServices::clear_galvo_mirror_fault(); }
    int max() { return ClientServices::set_max_distance_fault(); }
    int clear_max() { return ClientServices::clear_max_distance_fault(); }
    int misalign() { return ClientServices::set_misalignment_time(3); }
    int heal() { return ClientServices::clear_misalignment_time(); }
  } defaults;
  EXPECT_EQ(defaults.galvo(), -1);
  EXPECT_EQ(defaults.clear_galvo(), -1);
  EXPECT_EQ(defaults.max(), -1);
  EXPECT_EQ(defaults.clear_max(), -1);
  EXPECT_EQ(defaults.misalign(), -1);
  EXPECT_EQ(defaults.heal(), -1);
}

// The recorder is a plain function pointer and cannot capture, so its return value and
// observations travel through these globals.
int32_t g_recorder_result = 0;
int g_recorder_calls = 0;
int32_t g_recorder_size = 0;
int32_t counting_recorder(int32_t handle, void*, int32_t type, const char*, int32_t size) {
  EXPECT_EQ(handle, 7);
  EXPECT_EQ(type, 1);
  ++g_recorder_calls;
  g_recorder_size = size;
  return g_recorder_result;
}

TEST(ClientServicesRecorder, CalledPerPacketUntilItReturnsNonZero) {
  FakeClient client;
  LogLines log;
  g_recorder_calls = 0;
  g_recorder_result = 0;
  client.set_recorder(&counting_recorder);
  const Bytes packet = test_packets::make_status_packet();
  call_packet_recorder(&client, reinterpret_cast<const ZelvCommonHeader*>(packet.data()));
  EXPECT_EQ(g_recorder_calls, 1);
  EXPECT_EQ(g_recorder_size, 674);
  g_recorder_result = 5;
  call_packet_recorder(&client, reinterpret_cast<const ZelvCommonHeader*>(packet.data()));
  // The call before this one returned 5 and removed the recorder, so this packet finds none and
  // the count stays at 2.
  call_packet_recorder(&client, reinterpret_cast<const ZelvCommonHeader*>(packet.data()));
  EXPECT_EQ(g_recorder_calls, 2);
  EXPECT_TRUE(log.has(6, "recorder_callback[1] return 5, cancel callback"));
}

}  // namespace
}  // namespace zelvar::stage_test
