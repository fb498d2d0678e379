// Datagrams per second from a packet source into a BlockingRing and out on a consumer thread: from PcapSource
// (a capture in a temporary directory) and from SocketSource fed by korva_lidar_sim over loopback.
// The design figure: 40,000 datagrams/s of 1262 bytes (2,048,000-point frames, 10 a second, 512 points a packet)
// without loss.
//
//   korva_source_bench [--datagrams N] [--rate R] [--size BYTES]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korva/lidar/packet_rings.h"
#include "korva/lidar/pcap_source.h"
#include "korva/lidar/socket_source.h"
#include "korva_lidar_sim/capture_writer.h"
#include "korva_lidar_sim/datagrams.h"
#include "test_support/bench_arguments.h"
#include "test_support/child_process.h"
#include "test_support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using korva::lidar::RawPacketRing;
using korva::lidar::UdpPacket;

// The defaults are the design figure, so the paced run lasts about 200000 / 40000 = 5 seconds.
struct Options {
  std::uint64_t datagrams = 200000;
  double rate = 40000;
  std::size_t size = 1262;
};

// Filled by Consume on the calling thread and handed to Print once the other threads are joined.
struct Result {
  std::uint64_t received = 0;
  std::uint64_t wrong_size = 0;
  double seconds = 0;  // first to last datagram taken by the consumer
};

// The consumer side: pops until `expected` arrived or `done` is set and the ring stays empty.
Result Consume(RawPacketRing& ring, std::uint64_t expected, std::size_t size, const std::atomic<bool>& done) {
  // Runs on the caller's thread. A failed pop is retried until done is set, so the thread that
  // feeds the ring must set done even when datagrams are missing; otherwise a count short of
  // expected would keep this loop going for good.
  Result result;
  UdpPacket packet;
  Clock::time_point first{};
  Clock::time_point last{};
  while (result.received < expected) {
    if (!ring.pop(packet)) {
      if (done) break;
      continue;
    }
    // The clock is read after a successful pop, so the wait for the first datagram is not timed.
    // With a single datagram first equals last and seconds stays 0.
    last = Clock::now();
    if (result.received == 0) first = last;
    ++result.received;
    // A datagram of another length still counts as received; it shows up in the printed line but
    // does not change the loss.
    if (packet.packet_len != size) ++result.wrong_size;
  }
  result.seconds = std::chrono::duration<double>(last - first).count();
  return result;
}

// Prints a run's line; returns the datagrams lost.
std::uint64_t Print(const char* name, const Options& options, std::uint64_t sent, const Result& result) {
  // Zero seconds means that nothing, or just one datagram, was timed; the rate is then printed as
  // 0 instead of dividing by zero.
  const double rate = result.seconds > 0 ? static_cast<double>(result.received) / result.seconds : 0;
  std::printf("%-34s size %zu: sent %llu, received %llu, lost %llu, wrong size %llu, %.0f datagrams/s\n", name,
              options.size, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(result.received),
              static_cast<unsigned long long>(sent - result.received),
              static_cast<unsigned long long>(result.wrong_size), rate);
  // The counts are unsigned, so the comparison keeps the result from wrapping: sent 10 and
  // received 12 returns 0, sent 12 and received 10 returns 2.
  return sent > result.received ? sent - result.received : 0;
}

// Capture replay as fast as the ring takes it (the receive thread's loop over a PcapSource).
std::uint64_t BenchPcap(const Options& options, const test_support::ScratchDir& dir) {
  const std::string path = dir.File("bench.pcap");
  {
    // The writer lives in its own block, so the capture is closed before PcapSource opens the same
    // path.
    korva_sim::CaptureWriter writer;
    std::string error;
    if (!writer.Open(path, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    const auto payload = korva_sim::PatternDatagram(options.size, 0);
    const auto frame = korva_sim::BuildFrame(korva_sim::FrameOptions{}, payload.data(), payload.size());
    // The same frame is written each time, only its timestamp differs: 0, 25, 50 and so on,
    // whatever --rate says.
    for (std::uint64_t i = 0; i < options.datagrams; ++i) writer.WriteFrame(frame, i * 25);
    writer.Close();
  }
  korva::lidar::PcapSource source(path);
  if (!source.Open()) std::exit(1);
  RawPacketRing ring;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    UdpPacket packet;
    for (;;) {
      packet.Reset();
      const int n = source.Receive(packet, 1500, 0, 1000);
      // Tested before the check below, so that a skipped record moves on to the next one and
      // cannot be taken for the end of the capture.
      if (n == korva::lidar::kReceiveSkipped) continue;
      if (n <= 0) break;
      ring.push(packet);
    }
    // Set after the last push; this is what lets Consume stop when the capture yields fewer
    // datagrams than were written.
    done = true;
  });
  const Result result = Consume(ring, options.datagrams, options.size, done);
  // The thread holds references to source, ring and done, so it must be joined before they go out
  // of scope.
  receiver.join();
  return Print("PcapSource -> BlockingRing", options, options.datagrams, result);
}

// korva_lidar_sim over loopback into a SocketSource on the receive thread's loop (-1: sleep 1 ms).
std::uint64_t BenchLoopback(const Options& options, double rate, const char* name) {
  korva::lidar::SocketSource source(0, "", "", "127.0.0.1");
  if (!source.Open()) std::exit(1);
  RawPacketRing ring;
  // sender_done tells the receiver that the child has exited; done stops both the receiver and the
  // consumer.
  std::atomic<bool> sender_done{false};
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    UdpPacket packet;
    // Restarted by each datagram. If the last one arrives at 5.0 s and the sender finishes at 5.1
    // s, the receiver gives up just after 5.5 s.
    Clock::time_point quiet_since = Clock::now();
    while (!done) {
      packet.Reset();
      const int n = source.Receive(packet, 1500, 0, 1000);
      if (n > 0) {
        ring.push(packet);
        quiet_since = Clock::now();
        continue;
      }
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Once the sender has finished, 500 ms without a datagram ends the run.
      if (sender_done && Clock::now() - quiet_since > std::chrono::milliseconds(500)) done = true;
    }
  });
  // A plain integer is enough: the sender thread writes it and it is read only after
  // sender.join().
  std::uint64_t sent = 0;
  std::thread sender([&] {
    // The port is taken from the opened source, so Open has to come before this thread starts.
    test_support::ChildProcess child({KORVA_LIDAR_SIM, "send", "--port", std::to_string(source.BoundPort()),
                                      "--pattern", std::to_string(options.size), "--count",
                                      std::to_string(options.datagrams), "--rate", std::to_string(rate)});
    std::string line;
    while (child.ReadLine(&line, std::chrono::seconds(120))) {
      unsigned long long count = 0;
      // Lines that do not match leave sent as it is; it stays 0 if the child never reports a
      // count.
      if (std::sscanf(line.c_str(), "korva_lidar_sim send: sent %llu", &count) == 1) sent = count;
    }
    child.Wait();
    sender_done = true;
  });
  const Result result = Consume(ring, options.datagrams, options.size, done);
  sender.join();
  // When every datagram arrived, this ends the receiver without waiting out the quiet period;
  // after a loss the receiver has already set it.
  done = true;
  receiver.join();
  const std::uint64_t lost = Print(name, options, sent, result);
  std::printf("%-34s socket drops: foreign %llu, oversize %llu\n", "",
              static_cast<unsigned long long>(source.ForeignSenderDrops()),
              static_cast<unsigned long long>(source.OversizeDrops()));
  return lost;
}

constexpr const char* kUsage =
    "usage: korva_source_bench [--datagrams N] [--rate R] [--size BYTES]\n"
    "  Datagrams a second from a packet source into a ring and out on a consumer thread: N datagrams (default\n"
    "  200000) of BYTES bytes (default 1262, at most 65507) from a capture in a temporary directory, and from\n"
    "  korva_lidar_sim over loopback at R datagrams a second (default 40000) and unpaced. Exits 1 when the\n"
    "  capture or the paced emulator lost a datagram.\n";

}  // namespace

int main(int argc, char** argv) {
  if (test_support::AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const bool known = std::strcmp(argv[i], "--datagrams") == 0 || std::strcmp(argv[i], "--rate") == 0 ||
                       std::strcmp(argv[i], "--size") == 0;
    if (!known) return test_support::BadArgument("korva_source_bench", argv[i], "not an option", kUsage);
    // Checked before argv[i + 1] is read, since options are taken as name and value pairs.
    if (i + 1 >= argc) return test_support::BadArgument("korva_source_bench", argv[i], "needs a value", kUsage);
    double value = 0;
    const bool rate = std::strcmp(argv[i], "--rate") == 0;
    const bool size = std::strcmp(argv[i], "--size") == 0;
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The 1e12 bound applies to all three options and keeps the later casts to integers in
    // range.
    if (!test_support::PositiveNumber(argv[i + 1], &value, !rate) || (size && value > 65507) || value > 1e12) {
      return test_support::BadArgument("korva_source_bench", argv[i + 1],
                                       rate   ? "not a rate above 0"
                                       : size ? "not a whole number of bytes from 1 to 65507"
                                              : "not a whole number above 0",
                                       kUsage);
    }
    if (rate) {
      options.rate = value;
    } else if (size) {
      options.size = static_cast<std::size_t>(value);
    } else {
      options.datagrams = static_cast<std::uint64_t>(value);
    }
  }
  test_support::ScratchDir dir("korva_source_bench");
  const std::uint64_t pcap_lost = BenchPcap(options, dir);
  // The cast only shortens the label: a rate of 40000.5 shows as 40000, while the emulator still
  // gets the fraction.
  const std::string paced = "emulator at " + std::to_string(static_cast<long>(options.rate)) + "/s -> ring";
  const std::uint64_t paced_lost = BenchLoopback(options, options.rate, paced.c_str());
  // Unpaced, the emulator outruns the kernel's receive buffer: that run shows where, its losses fail nothing.
  BenchLoopback(options, 0, "emulator unpaced -> ring");
  // Datagrams of the wrong size do not count here, only missing ones.
  if (pcap_lost + paced_lost > 0) {
    std::printf("FAILED: %llu datagrams lost from the capture or the paced emulator\n",
                static_cast<unsigned long long>(pcap_lost + paced_lost));
    return 1;
  }
  return 0;
}
