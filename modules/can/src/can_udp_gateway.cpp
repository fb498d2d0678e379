#include "can/can_udp_gateway.h"

#include <array>
#include <cassert>

#include "can/datagram.h"
#include "can/datagram_receiver.h"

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

CanUdpGateway::CanUdpGateway(SignalStore& store, Console& console) : store_(store), console_(console) {}

CanUdpGateway::~CanUdpGateway() {
  Stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void CanUdpGateway::Stop() noexcept { stop_.Request(); }

RunResult CanUdpGateway::Run(const GatewaySettings& settings, ServicePorts* ports) {
  assert(ports != nullptr && "Run needs the service ports");
  // Both sockets before any thread: a set-up failure ends the program while nothing else runs.
  receive_socket_ = OpenReceiveSocket(settings);
  if (!receive_socket_.IsValid()) return RunResult::kReceiveSocketFailed;
  if (!sender_.Open(settings.send_local, settings.peer)) {
    receive_socket_.Reset();
    return RunResult::kSendSocketFailed;
  }
  ports_ = ports;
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

std::chrono::steady_clock::time_point NextDeadline(std::chrono::steady_clock::time_point last,
                                                   std::chrono::milliseconds period) {
  const auto next = last + period;
  const auto now = std::chrono::steady_clock::now();
  // A loop held up for more than a period starts a new cadence rather than sending a burst to catch up.
  return next + period < now ? now : next;
}

void CanUdpGateway::IdleThread() {}

void CanUdpGateway::SendLoop() {
  console_.Print("start sending...\n");
  std::uint16_t sequence = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::array<std::uint8_t, kFrameSize> data{};
    if (EncodeCommandFrame(command_, data) != 0) {
      console_.Print("empty struct\n");
      return;
    }
    const CommandDatagram datagram = BuildCommandDatagram(sequence, data);
    if (sender_.Send(datagram.data(), datagram.size()) != SendStatus::kSent) {
      console_.Print("sendto failed\n");  // the next cycle sends the next sequence number
    }
    next = NextDeadline(next, kSendPeriod);
    if (!stop_.SleepUntil(next)) return;
    sequence = static_cast<std::uint16_t>(sequence + 1);  // 65535 is followed by 0
  }
}

void CanUdpGateway::ReceiveLoop() {
  console_.Print("start listening...\n");
  ReceiveDatagrams(receive_socket_, stop_, store_, console_);
}

void CanUdpGateway::PublishLoop() {
  auto next = std::chrono::steady_clock::now() + kPublishDelay;
  if (!stop_.SleepUntil(next)) return;
  CAN2SWC snapshot{};
  for (;;) {
    store_.CopyTo(snapshot);
    ports_->Provide().Data().SetData(snapshot);
    ports_->Provide().Publish();
    next = NextDeadline(next, kPublishPeriod);
    if (!stop_.SleepUntil(next)) return;
  }
}

}  // namespace can
