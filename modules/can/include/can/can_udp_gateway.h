// CanUdpGateway: the CAN-over-UDP exchange of tarnis. Run opens both sockets, then starts four threads together:
//   idle     ends at once
//   send     every 50 ms: the 13 command values encoded into frame 0xA1, sent in a 37-byte datagram with a 16-bit
//            sequence number (wrapping) and the XOR check byte
//   receive  blocking: each datagram checked, its records dispatched into the decoded-signal store
//   publish  after 1 s, every 50 ms: the store copied into a CAN2SWC sample and published on CANService
// Both periods run on absolute steady-clock deadlines (20 per second on average); a cycle that ends late starts the
// next period from then and is never followed by a second one catching up (can/periodic_loop.h).
//
// Messages go to the console ("start listening...", "start sending...", the datagram messages, "sendto failed",
// "empty struct"); socket set-up failures to standard error through perror. The receive thread keeps the ledger of
// every datagram and record (can/datagram_receiver.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "can/can_command.h"
#include "can/command_sender.h"
#include "can/console.h"
#include "can/datagram_receiver.h"
#include "can/gateway_settings.h"
#include "can/periodic_loop.h"
#include "can/service_ports.h"
#include "can/signal_store.h"
#include "can/unique_fd.h"
#include "stop_signal/stop_signal.h"

namespace can {

inline constexpr std::chrono::milliseconds kPublishPeriod{50};
inline constexpr std::chrono::milliseconds kPublishDelay{1000};

enum class RunResult {
  kStopped,              // all four threads ended after Stop (the program never stops)
  kReceiveSocketFailed,  // no thread was started
  kSendSocketFailed,     // no thread was started
};

[[nodiscard]] const char* ToString(RunResult result);

// The counts for the program's last line, sentence by sentence: "Datagrams @ <group>:<port>: ..." (always), then
// "Commands @ <port>: ..." for each subscription that received a sample (with "; <k> send cycles without a provider,
// the last value kept" when its last provider had left for k cycles), then "<n> console lines dropped." when there
// were any.
[[nodiscard]] std::string StopLedger(const GatewaySettings& settings, const ReceiveCounts& received,
                                     ServicePorts& ports);

class CanUdpGateway {
 public:
  // The store and console are not owned and must outlive the gateway.
  explicit CanUdpGateway(SignalStore& store = CanSignalStore(), Console& console = StandardOutput());
  ~CanUdpGateway();  // stops and joins the threads if Run is still running on another thread
  CanUdpGateway(const CanUdpGateway&) = delete;
  CanUdpGateway& operator=(const CanUdpGateway&) = delete;

  // Opens the receive socket, then the send socket (messages as for OpenReceiveSocket and CommandSender::Open);
  // when either fails, returns at once without starting a thread. Otherwise hands the command to the ports' data
  // wrappers, starts the four threads and joins them: returns only after Stop. `ports` is not owned and must stay
  // until Run has returned; it keeps the command only until then (detached on return). Call once.
  [[nodiscard]] RunResult Run(const GatewaySettings& settings, ServicePorts* ports);

  // Makes the threads end and Run return. Any thread, any time (also before Run).
  void Stop() noexcept;

  // The command values the SWC2CAN samples land in.
  CanCommand& Command() noexcept { return command_; }

  // Publish cycles skipped: the periods of the 50 ms cadence that late cycles moved it past (a late cycle starts a new
  // period, see SkippedCycles in can/periodic_loop.h). Any thread.
  std::uint64_t SkippedPublishCycles() const noexcept { return skipped_publish_cycles_.load(); }

  // What became of the datagrams received so far (complete once Run has returned). Any thread.
  [[nodiscard]] ReceiveCounts ReceiveLedger() const { return receive_.Counts(); }

 private:
  void IdleThread();
  void SendLoop();
  void ReceiveLoop();
  void PublishLoop();

  UniqueFd receive_socket_;  // receive thread only, once Run started it
  CanCommand command_;
  ServicePorts* ports_ = nullptr;  // not owned; set by Run before the threads start
  CommandSender sender_;           // send thread only, once Run started it
  SignalStore& store_;
  Console& console_;
  DatagramHandler receive_{store_, console_};  // receive thread, but for its counts
  common::StopSignal stop_;
  SteadyLoopClock send_clock_{stop_};     // send thread only
  SteadyLoopClock publish_clock_{stop_};  // publish thread only
  std::thread threads_[4];                // idle, send, receive, publish
  std::atomic<std::uint64_t> skipped_publish_cycles_{0};
};

}  // namespace can
