/*
 * Runs the gateway's loops on their own threads and words the ledger logged at the stop. Run opens
 * both sockets, directs the incoming commands to command_, starts the threads and blocks until
 * they have ended. The send loop turns command_ into frames, the receive loop takes in datagrams,
 * and the publish loop copies the signal store into CAN2SWC.
 */
#include "can/can_udp_gateway.h"

#include "fe_check/check.h"

namespace can {

const char* ToString(RunResult result) {
  switch (result) {
    case RunResult::kStopped:
      return "stopped";
    case RunResult::kReceiveSocketFailed:
      return "receive socket set-up failed";
    case RunResult::kSendSocketFailed:
      return "send socket set-up failed";
  }
  return "unknown run result";
}

// Call it once the subscriptions have ended, as main does; before that the counts may still grow
// while the text is built.
std::string StopLedger(const GatewaySettings& settings, const ReceiveCounts& received, ServicePorts& ports) {
  std::string text = "Datagrams @ " + settings.group_text + ":" + std::to_string(settings.receive.port) + ": " +
                     Describe(received) + ".";
  // Entry 0 is lateral and entry 1 longitudinal, the same order as without_provider below; the
  // loop pairs them by index.
  struct {
    CommandCounts counts;
    const char* port;
  } subscriptions[] = {{ports.Lateral().Data().Counts(), kLat2CanPort},
                       {ports.Longitudinal().Data().Counts(), kLong2CanPort}};
  subscriptions[0].counts.missed = ports.Lateral().MissedSamples();
  subscriptions[1].counts.missed = ports.Longitudinal().MissedSamples();
  subscriptions[0].counts.foreign = ports.Lateral().ForeignSamples();
  subscriptions[1].counts.foreign = ports.Longitudinal().ForeignSamples();
  const std::uint64_t without_provider[] = {ports.LateralSources().CyclesWithoutProvider(),
                                            ports.LongitudinalSources().CyclesWithoutProvider()};
  for (std::size_t i = 0; i < 2; ++i) {
    const CommandCounts& counts = subscriptions[i].counts;
    // A subscription that saw no sample of any kind is left out, and its cycles without a provider
    // with it.
    if (counts.received == 0 && counts.missed == 0 && counts.foreign == 0) continue;
    text += " " + Describe(subscriptions[i].counts, subscriptions[i].port);
    if (without_provider[i] > 0) {
      text += "; " + Counted(without_provider[i], "send cycle") + " without a provider, the last value kept";
    }
    text += ".";
  }
  if (const std::uint64_t dropped = DroppedConsoleLines(); dropped > 0) {
    text += " " + Counted(dropped, "console line") + " dropped.";
  }
  return text;
}

CanUdpGateway::CanUdpGateway(SignalStore& store, Console& console) : store_(store), console_(console) {}

// A std::thread destroyed while joinable terminates the program. Run joins its threads itself;
// this covers those left running if starting a later one throws.
CanUdpGateway::~CanUdpGateway() {
  Stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

// Only requests the stop and does not wait: the gateway must outlive Run, so join the thread that
// called it first, as main does.
void CanUdpGateway::Stop() noexcept { stop_.Request(); }

RunResult CanUdpGateway::Run(const GatewaySettings& settings, ServicePorts* ports) {
  FE_CHECK(ports != nullptr, "Run needs the service ports");
  // Both sockets before any thread: a set-up failure ends the program while nothing else runs.
  receive_socket_ = OpenReceiveSocket(settings);
  if (!receive_socket_.IsValid()) return RunResult::kReceiveSocketFailed;
  if (!sender_.Open(settings.send_local, settings.peer)) {
    // The receive socket is already open here; it is given up so that a failed Run keeps neither
    // socket.
    receive_socket_.Reset();
    return RunResult::kSendSocketFailed;
  }
  ports_ = ports;
  // From here on samples may write command_ while the send loop reads it; CanCommand's mutex
  // ensures that a frame is encoded from one consistent snapshot.
  ports_->SetCommandTarget(&command_);

  threads_[0] = std::thread(&CanUdpGateway::IdleThread, this);
  threads_[1] = std::thread(&CanUdpGateway::SendLoop, this);
  threads_[2] = std::thread(&CanUdpGateway::ReceiveLoop, this);
  threads_[3] = std::thread(&CanUdpGateway::PublishLoop, this);
  for (std::thread& thread : threads_) thread.join();

  // Samples still arriving must not reach the command once the caller may destroy the gateway.
  ports_->SetCommandTarget(nullptr);
  return RunResult::kStopped;
}

// Returns at once, so the join in Run does not wait for it.
void CanUdpGateway::IdleThread() {}

void CanUdpGateway::SendLoop() {
  console_.Print("start sending...\n");
  // The provider watch runs on the send thread after each send attempt, so what it counts are send
  // cycles.
  SendCommands(command_, sender_, send_clock_, console_, [this] { ports_->WatchCommandSources(console_); });
}

void CanUdpGateway::ReceiveLoop() {
  console_.Print("start listening...\n");
  ReceiveDatagrams(receive_socket_, stop_, receive_);
}

void CanUdpGateway::PublishLoop() {
  CAN2SWC snapshot{};
  // A late cycle (a send that waited, a thread that did not run) starts a new period instead of catching up: the
  // periods it lost are counted as skipped cycles.
  RunPeriodically(
      publish_clock_, publish_clock_.Now() + kPublishDelay, kPublishPeriod,
      [&] {
        // Publishing works on this copy, not on the store itself.
        store_.CopyTo(snapshot);
        ports_->Provide().Data().SetData(snapshot);
        ports_->Provide().Publish();
        return true;
      },
      &skipped_publish_cycles_);
}

}  // namespace can
