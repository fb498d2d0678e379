// The command line and environment of tarnis.
#include "can/gateway_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "can/can_udp_gateway.h"

namespace can {
namespace {

// The lookup answers from env, not from the process environment. argv and the lookup hand out
// pointers into these strings, so they must outlive the call; a temporary Invocation lives to the
// end of the full expression, which is enough.
struct Invocation {
  std::vector<std::string> args;  // without the program name
  std::map<std::string, std::string> env;

  SettingsResult Parse(GatewaySettings& out) const {
    std::vector<const char*> argv = {"tarnis"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // A variable missing from env gives a null pointer, as getenv does, which keeps unset apart
    // from set to an empty string.
    const EnvironmentLookup lookup = [this](const char* name) -> const char* {
      const auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    return ParseGatewaySettings(static_cast<int>(argv.size()), argv.data(), lookup, out);
  }
};

std::string Text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

TEST(GatewaySettings, ThreeArgumentsAndTheDefaults) {
  GatewaySettings settings;
  const SettingsResult result = Invocation{{"127.0.0.1", "56145", "239.255.0.1"}, {}}.Parse(settings);
  ASSERT_EQ(result.error, SettingsError::kOk) << result.detail;
  EXPECT_EQ(Text(settings.receive.address), "127.0.0.1");
  EXPECT_EQ(settings.receive.port, 56145);
  EXPECT_EQ(Text(settings.group), "239.255.0.1");
  EXPECT_EQ(Text(settings.send_local.address), "192.168.10.6");
  EXPECT_EQ(settings.send_local.port, 56145);
  EXPECT_EQ(Text(settings.peer.address), "192.168.10.32");
  EXPECT_EQ(settings.peer.port, 56145);
}

TEST(GatewaySettings, EnvironmentReplacesDefaultsAndArgumentsReplaceEnvironment) {
  // Each value differs from the matching default, so an ignored variable shows. Send port 0 is
  // accepted here, while the refused cases further down turn down 0 as receive port.
  const std::map<std::string, std::string> env = {{"TARNIS_SEND_ADDRESS", "127.0.0.2"},
                                                  {"TARNIS_SEND_PORT", "0"},
                                                  {"TARNIS_PEER_ADDRESS", "127.0.0.3"},
                                                  {"TARNIS_PEER_PORT", "4000"}};
  GatewaySettings from_env;
  // The round brackets matter inside the macro: the preprocessor splits macro arguments at commas
  // that only braces enclose.
  ASSERT_EQ(Invocation({{"127.0.0.1", "5000", "239.1.2.3"}, env}).Parse(from_env).error, SettingsError::kOk);
  EXPECT_EQ(Text(from_env.send_local.address), "127.0.0.2");
  EXPECT_EQ(from_env.send_local.port, 0);
  EXPECT_EQ(Text(from_env.peer.address), "127.0.0.3");
  EXPECT_EQ(from_env.peer.port, 4000);

  GatewaySettings mixed;  // arguments 4 and 5 given, 6 and 7 from the environment
  // Precedence is settled per setting: the send port moves from the variable's 0 to 4001 although
  // the peer port still comes from its variable.
  ASSERT_EQ(Invocation({{"127.0.0.1", "5000", "239.1.2.3", "127.0.0.9", "4001"}, env}).Parse(mixed).error,
            SettingsError::kOk);
  EXPECT_EQ(Text(mixed.send_local.address), "127.0.0.9");
  EXPECT_EQ(mixed.send_local.port, 4001);
  EXPECT_EQ(Text(mixed.peer.address), "127.0.0.3");
  EXPECT_EQ(mixed.peer.port, 4000);

  GatewaySettings all;
  ASSERT_EQ(
      Invocation({{"127.0.0.1", "5000", "239.1.2.3", "127.0.0.9", "4001", "127.0.0.8", "4002"}, env}).Parse(all).error,
      SettingsError::kOk);
  EXPECT_EQ(Text(all.peer.address), "127.0.0.8");
  EXPECT_EQ(all.peer.port, 4002);
}

// A call that must be refused and the error it must report. The name becomes part of the test's
// name, so it has to be unique in the list and hold only letters, digits and underscores.
struct BadCase {
  std::string name;
  Invocation invocation;
  SettingsError error;
};

// GoogleTest finds this overload through the type's namespace and prints the case name in place of
// a dump of the object's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class GatewaySettingsRefused : public testing::TestWithParam<BadCase> {};

// Nothing may reach the output before the whole input has passed. In peer_port_environment, for
// example, receive port 5000 is valid and the error lies in another setting; a parser that filled
// the output as it went could leave 5000 where the marker 4242 is expected.
TEST_P(GatewaySettingsRefused, LeavesSettingsUnchanged) {
  GatewaySettings settings;
  settings.receive.port = 4242;
  const SettingsResult result = GetParam().invocation.Parse(settings);
  EXPECT_EQ(result.error, GetParam().error) << result.detail;
  EXPECT_FALSE(result.detail.empty());
  EXPECT_EQ(settings.receive.port, 4242);
}

// Many cases sit just past an edge: two arguments are one too few and eight one too many, 65536 is
// the first number beyond a 16-bit port, and 5000x only starts as a number. Addresses must be full
// dotted quads, so a host name, three octets and an IPv6 address are refused. The last two cases
// show that values from the environment are checked like arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySettingsRefused,
    testing::Values(
        BadCase{"no_arguments", {{}, {}}, SettingsError::kTooFewArguments},
        BadCase{"two_arguments", {{"127.0.0.1", "5000"}, {}}, SettingsError::kTooFewArguments},
        BadCase{"eight_arguments",
                {{"127.0.0.1", "5000", "239.1.2.3", "127.0.0.1", "1", "127.0.0.1", "2", "x"}, {}},
                SettingsError::kTooManyArguments},
        BadCase{"port_zero", {{"127.0.0.1", "0", "239.1.2.3"}, {}}, SettingsError::kBadPort},
        BadCase{"port_too_large", {{"127.0.0.1", "65536", "239.1.2.3"}, {}}, SettingsError::kBadPort},
        BadCase{"port_not_a_number", {{"127.0.0.1", "abc", "239.1.2.3"}, {}}, SettingsError::kBadPort},
        BadCase{"port_trailing_text", {{"127.0.0.1", "5000x", "239.1.2.3"}, {}}, SettingsError::kBadPort},
        BadCase{"port_negative", {{"127.0.0.1", "-5", "239.1.2.3"}, {}}, SettingsError::kBadPort},
        BadCase{"port_empty", {{"127.0.0.1", "", "239.1.2.3"}, {}}, SettingsError::kBadPort},
        BadCase{"interface_not_ipv4", {{"localhost", "5000", "239.1.2.3"}, {}}, SettingsError::kBadAddress},
        BadCase{"group_not_ipv4", {{"127.0.0.1", "5000", "239.1.2"}, {}}, SettingsError::kBadAddress},
        BadCase{"send_address_argument", {{"127.0.0.1", "5000", "239.1.2.3", "::1"}, {}}, SettingsError::kBadAddress},
        BadCase{"peer_port_argument_zero",
                {{"127.0.0.1", "5000", "239.1.2.3", "127.0.0.1", "0", "127.0.0.1", "0"}, {}},
                SettingsError::kBadPort},
        BadCase{"send_address_environment",
                {{"127.0.0.1", "5000", "239.1.2.3"}, {{"TARNIS_SEND_ADDRESS", "192.168.10"}}},
                SettingsError::kBadAddress},
        BadCase{"peer_port_environment",
                {{"127.0.0.1", "5000", "239.1.2.3"}, {{"TARNIS_PEER_PORT", "70000"}}},
                SettingsError::kBadPort}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(GatewaySettings, UsageLineNamesTheArguments) {
  // The nested brackets state the positional rule: an optional argument can be given only together
  // with those before it. The comparison is exact, and the line ends without a newline.
  EXPECT_EQ(UsageLine("tarnis"),
            "usage: tarnis <interface address> <port> <multicast group>"
            " [<send address> [<send port> [<peer address> [<peer port>]]]]");
}

}  // namespace
}  // namespace can

// The periodic loops add their period to the last deadline (no drift) while a cycle ends within the tolerance of
// its deadline; a later one starts a new cadence a whole period after it ended, never a burst to catch up.
TEST(GatewayLoops, NextDeadlineKeepsTheCadenceAndStartsANewOneAfterALateCycle) {
  using std::chrono::milliseconds;
  const can::LoopTimePoint deadline{std::chrono::seconds(100)};
  const struct {
    milliseconds ended_after_deadline;
    milliseconds next_after_deadline;
  } cases[] = {
      {milliseconds(0), milliseconds(50)},      {milliseconds(3), milliseconds(50)},
      {milliseconds(10), milliseconds(50)},     {milliseconds(11), milliseconds(61)},
      {milliseconds(70), milliseconds(120)},    {milliseconds(120), milliseconds(170)},
      {milliseconds(5000), milliseconds(5050)},
  };
  for (const auto& c : cases) {
    // The tolerance includes its limit. Ending 10 ms late keeps the old cadence, with the next
    // deadline just 40 ms after the cycle's end; ending 11 ms late gives 11 + 50 = 61 ms.
    EXPECT_EQ(can::NextDeadline(deadline, deadline + c.ended_after_deadline, can::kPublishPeriod),
              deadline + c.next_after_deadline)
        << c.ended_after_deadline.count() << " ms late";
  }
}

// After one cycle, the next due a whole period or more after the first leaves the deadlines in between without a
// cycle: a cycle that ran 60 ms late starts the next period 110 ms after the first, and the deadline at 100 ms was
// skipped.
TEST(GatewayLoops, SkippedCyclesAreTheFirstCadencesDeadlinesWithoutACycle) {
  using std::chrono::milliseconds;
  const can::LoopTimePoint first{std::chrono::seconds(100)};
  const struct {
    milliseconds next_after_first;
    std::uint64_t cycles;
    std::uint64_t skipped;
  } cases[] = {
      {milliseconds(49), 1, 0},    {milliseconds(50), 1, 0},    {milliseconds(53), 1, 0},
      {milliseconds(99), 1, 0},    {milliseconds(100), 1, 1},   {milliseconds(110), 1, 1},
      {milliseconds(150), 1, 2},   {milliseconds(2050), 1, 40}, {milliseconds(1000), 20, 0},
      {milliseconds(1049), 20, 0}, {milliseconds(1300), 20, 6}, {milliseconds(845), 13, 3},
  };
  for (const auto& c : cases) {
    // The expected count is the whole periods that fit before the next cycle, less the cycles run:
    // 845 / 50 gives 16, minus 13 is 3. At 49 ms no whole period fits although one cycle ran, and
    // the unsigned result has to stay at 0 instead of wrapping.
    EXPECT_EQ(can::SkippedCycles(first, first + c.next_after_first, c.cycles, can::kPublishPeriod), c.skipped)
        << c.cycles << " cycles, the next " << c.next_after_first.count() << " ms after the first";
  }
}

// A loop clock of one thread: each sleep ends `late` after its deadline, and each cycle takes `work`.
class ScriptedClock final : public can::LoopClock {
 public:
  ScriptedClock(std::function<std::chrono::milliseconds(int)> late, int cycles)
      : late_(std::move(late)), cycles_(cycles) {}
  can::LoopTimePoint Now() override { return now_; }
  bool SleepUntil(can::LoopTimePoint deadline) override {
    // Refusing the sleep after the last scripted cycle is what ends the run, since the cycles
    // themselves return true each time.
    if (wakes_ == cycles_) return false;
    // Time never runs backwards: a deadline already passed wakes at the current time plus the
    // lateness. The index grows with each wake, so the lateness and the work of cycle i belong to
    // the same cycle.
    now_ = std::max(now_, deadline) + late_(wakes_++);
    return true;
  }
  void Work(std::chrono::milliseconds work) { now_ += work; }

 private:
  std::function<std::chrono::milliseconds(int)> late_;
  const int cycles_;
  int wakes_ = 0;
  // The test passes this start as the first deadline, so cycle 0 is due at once.
  can::LoopTimePoint now_{std::chrono::seconds(100)};
};

// The skipped cycles of a whole loop: delays within the tolerance skip none; delays beyond it move the cadence on,
// and what they move it by adds up, also when no two cycles lie two periods apart.
TEST(GatewayLoops, ALoopCountsThePeriodsItsLateCyclesLost) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    int cycles;
    std::function<milliseconds(int)> late;  // of the wake of cycle i
    std::function<milliseconds(int)> work;  // of cycle i
    std::uint64_t skipped;
  } cases[] = {
      {"on_time", 40, [](int) { return milliseconds(0); }, [](int) { return milliseconds(1); }, 0},
      {"every_wake_3ms_late", 40, [](int) { return milliseconds(3); }, [](int) { return milliseconds(5); }, 0},
      {"every_cycle_15ms_long", 13, [](int) { return milliseconds(0); }, [](int) { return milliseconds(15); }, 3},
      {"every_cycle_15ms_long_20", 20, [](int) { return milliseconds(0); }, [](int) { return milliseconds(15); }, 6},
      {"every_wake_11ms_late", 100, [](int) { return milliseconds(11); }, [](int) { return milliseconds(0); }, 22},
      {"one_cycle_60ms_long", 20, [](int) { return milliseconds(0); },
       [](int i) { return milliseconds(i == 4 ? 60 : 0); }, 1},
      {"one_wake_2s_late", 10, [](int i) { return milliseconds(i == 2 ? 2000 : 0); },
       [](int) { return milliseconds(0); }, 40},
  };
  for (const auto& c : cases) {
    ScriptedClock clock(c.late, c.cycles);
    std::atomic<std::uint64_t> skipped{0};
    int ran = 0;
    const can::LoopTimePoint first = clock.Now();
    can::RunPeriodically(
        clock, first, can::kPublishPeriod,
        [&] {
          // Work is booked inside the cycle, so it counts towards how late the cycle ends: 3 ms of
          // wake delay and 5 ms of work make 8 ms, still within the tolerance.
          clock.Work(c.work(ran++));
          return true;
        },
        &skipped);
    EXPECT_EQ(ran, c.cycles) << c.name;
    // In every_wake_11ms_late each cycle moves the next deadline by 61 ms, so 100 cycles take 6100
    // ms, in which 122 periods fit, and 122 - 100 = 22 are lost. In one_wake_2s_late nine steps of
    // 50 ms and one of 2050 ms make 2500 ms, hence 50 - 10 = 40.
    EXPECT_EQ(skipped.load(), c.skipped) << c.name;
  }
}
