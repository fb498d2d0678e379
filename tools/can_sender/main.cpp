// can_sender: multicasts CAN-over-UDP datagrams of a simulated drive on the loopback interface.
//
//   can_sender --group <multicast address> --port <port> [--interface <127.x.y.z>] [--count N] [--period-ms P]
//              [--ttl 0|1]
//
// Sends N datagrams (default 200, at most 100000), one every P ms (default 50, 1 to 10000), each with one record of
// every message of the drive (drive_traffic.h), stamped with the current time. The datagrams leave only through the
// loopback interface: the interface must be a 127.0.0.0/8 address, and the TTL is 0 or 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "can/datagram.h"
#include "drive_traffic.h"

namespace {

struct Options {
  in_addr group{};
  std::uint16_t port = 0;
  in_addr interface_address{};
  std::uint32_t count = 200;
  std::uint32_t period_ms = 50;
  int ttl = 1;
};

constexpr const char* kUsage =
    "usage: can_sender --group <multicast address> --port <port> [--interface <127.x.y.z>] [--count N]"
    " [--period-ms P] [--ttl 0|1]\n";

void PrintUsage() { std::fputs(kUsage, stderr); }

void PrintHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "  Multicasts N CAN-over-UDP datagrams (default 200, at most 100000) to the group and port, one every P ms\n"
      "  (default 50), each with one record of every message of a simulated drive. The datagrams leave only\n"
      "  through the loopback interface (default 127.0.0.1) with a TTL of 0 or 1 (default 1).\n",
      stdout);
}

// Looks at every argument, even one in the place of an option's value, so a help request wins over
// any error `ParseOptions` would report.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Accepts decimal digits only, so a sign, a space or an empty or null text gives nullopt, as does
// a number outside `low`..`high`, both ends included.
std::optional<std::uint32_t> ParseNumber(const char* text, std::uint32_t low, std::uint32_t high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Testing `value` before it grows keeps it at or below high * 10 + 9, which fits 64 bits for
    // any 32-bit `high`, so a long digit string cannot wrap back into range. With high 65535,
    // "65536" passes the loop and fails the final range test, while "655360" stops here at its
    // sixth digit.
    if (*c < '0' || *c > '9' || value > high) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool IsLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }
bool IsMulticast(in_addr address) { return (ntohl(address.s_addr) >> 28) == 0xE; }

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  bool have_group = false;
  bool have_port = false;
  // Set before the loop so that --interface can replace it.
  inet_pton(AF_INET, "127.0.0.1", &options.interface_address);
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Every option takes a value, so this is tested before the name is looked at; an unknown
    // option in last place is therefore reported as needing a value.
    if (value == nullptr) {
      std::fprintf(stderr, "can_sender: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    // Steps over the value. From here on `argv[i]` is the value and `argv[i - 1]` the option's
    // name, which the unknown-option message relies on.
    ++i;
    if (name == "--group") {
      // `inet_pton` returns 1 only for a well-formed address, so the range test never sees a
      // half-parsed one.
      if (inet_pton(AF_INET, value, &options.group) != 1 || !IsMulticast(options.group)) {
        std::fprintf(stderr, "can_sender: --group %s is not an IPv4 multicast address\n", value);
        return std::nullopt;
      }
      have_group = true;
    } else if (name == "--interface") {
      if (inet_pton(AF_INET, value, &options.interface_address) != 1 || !IsLoopback(options.interface_address)) {
        std::fprintf(stderr, "can_sender: --interface %s is not a loopback (127.0.0.0/8) address\n", value);
        return std::nullopt;
      }
    } else if (name == "--port") {
      const auto port = ParseNumber(value, 1, 65535);
      if (!port) {
        std::fprintf(stderr, "can_sender: --port %s is not 1..65535\n", value);
        return std::nullopt;
      }
      options.port = static_cast<std::uint16_t>(*port);
      have_port = true;
    } else if (name == "--count") {
      const auto count = ParseNumber(value, 1, 100000);
      if (!count) {
        std::fprintf(stderr, "can_sender: --count %s is not 1..100000\n", value);
        return std::nullopt;
      }
      options.count = *count;
    } else if (name == "--period-ms") {
      const auto period = ParseNumber(value, 1, 10000);
      if (!period) {
        std::fprintf(stderr, "can_sender: --period-ms %s is not 1..10000\n", value);
        return std::nullopt;
      }
      options.period_ms = *period;
    } else if (name == "--ttl") {
      const auto ttl = ParseNumber(value, 0, 1);
      if (!ttl) {
        std::fprintf(stderr, "can_sender: --ttl %s is not 0 or 1\n", value);
        return std::nullopt;
      }
      options.ttl = static_cast<int>(*ttl);
    } else {
      std::fprintf(stderr, "can_sender: unknown option %s\n", argv[i - 1]);
      return std::nullopt;
    }
  }
  // Checked after the loop because options may come in any order. A repeated option is accepted
  // and its last value counts.
  if (!have_group || !have_port) {
    std::fputs("can_sender: --group and --port are required\n", stderr);
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    PrintHelp();
    return 0;
  }
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    PrintUsage();
    return 1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("can_sender: socket");
    return 1;
  }
  const unsigned char ttl = static_cast<unsigned char>(options->ttl);
  const unsigned char loop = 1;
  // The interface is set explicitly because the routing table would otherwise choose where
  // multicast leaves. IP_MULTICAST_LOOP lets receivers on this host get the datagrams.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &options->interface_address, sizeof options->interface_address) !=
          0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    // The message comes before `close`, which could change errno.
    std::perror("can_sender: setsockopt");
    ::close(fd);
    return 1;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = options->group;
  destination.sin_port = htons(options->port);

  // One buffer serves all cycles; only the first `size` bytes are sent, so leftovers of a longer
  // datagram do no harm.
  std::array<std::uint8_t, can::kReceiveBufferSize> datagram{};
  std::uint32_t sent = 0;
  std::uint64_t records_sent = 0;
  // Pacing uses the steady clock, so a change of the system time shifts the record stamps but not
  // the sending rhythm.
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t cycle = 0; cycle < options->count; ++cycle) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto records = can_sender::DriveRecords(cycle, static_cast<std::uint64_t>(now.tv_sec),
                                                  static_cast<std::uint64_t>(now.tv_nsec));
    std::size_t size = 0;
    // The datagram's number has 16 bits and wraps in long runs: cycle 65536 is numbered 0 again,
    // while `DriveRecords` still gets the full cycle.
    const can::BuildStatus built = can::BuildDatagram(static_cast<std::uint16_t>(cycle), records.data(),
                                                      records.size(), datagram.data(), datagram.size(), &size);
    if (built != can::BuildStatus::kOk) {
      std::fprintf(stderr, "can_sender: cannot build a datagram: %s\n", can::ToString(built));
      ::close(fd);
      return 1;
    }
    // A failed send is reported and the run goes on; the datagram is missing from `sent`, which
    // decides the exit status.
    if (::sendto(fd, datagram.data(), size, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) ==
        static_cast<ssize_t>(size)) {
      ++sent;
      records_sent += records.size();
    } else {
      std::perror("can_sender: sendto");
    }
    // The deadline advances from the previous deadline, not from the current time, so the time
    // spent building and sending does not add up. At 50 ms the deadlines are 50, 100, 150 ms after
    // the start; after a late cycle `sleep_until` returns at once until the schedule is caught up.
    next += std::chrono::milliseconds(options->period_ms);
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
  char group_text[INET_ADDRSTRLEN] = {};
  char interface_text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &options->group, group_text, sizeof group_text);
  inet_ntop(AF_INET, &options->interface_address, interface_text, sizeof interface_text);
  std::printf("can_sender: sent %u datagrams (%llu records) to %s:%u via %s\n", sent,
              static_cast<unsigned long long>(records_sent), group_text, static_cast<unsigned>(options->port),
              interface_text);
  // One datagram not sent is enough for exit status 1.
  return sent == options->count ? 0 : 1;
}
