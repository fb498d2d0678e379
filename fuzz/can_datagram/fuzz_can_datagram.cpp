// The CAN gateway's outside input: a received CAN-over-UDP datagram (checks, record reading, dispatch into the
// decoded-signal store) and SWC2CAN command samples (decoded as the middleware does, applied by the command data
// wrapper, encoded into the 0xA1 command datagram, which must check as one data record).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "can/can_command.h"
#include "can/console.h"
#include "can/datagram.h"
#include "can/datagram_receiver.h"
#include "can/service_ports.h"
#include "can/signal_store.h"
#include "field_codec/serialize.h"
#include "fuzz_support/check.h"
#include "types/swc2can.h"

namespace {

class DiscardingConsole final : public can::Console {
 public:
  void Print(std::string_view) override {}
};

constexpr std::size_t kSwc2CanWireSize = 9;  // command_index, command_value

void ReceiveDatagram(const std::uint8_t* data, std::size_t size) {
  can::SignalStore store;
  DiscardingConsole console;
  // The receiver never hands over more than its buffer holds.
  const std::size_t received = size < can::kReceiveBufferSize ? size : can::kReceiveBufferSize;
  can::DatagramHandler handler(store, console);
  const can::DatagramOutcome outcome = handler.Handle(data, received);
  const std::size_t records = outcome.dispatched + outcome.unknown + outcome.commands;
  if (outcome.check.status == can::DatagramStatus::kData) {
    FUZZ_CHECK(outcome.check.record_count <= can::kMaxReceivedRecords);
    FUZZ_CHECK(can::DatagramSize(outcome.check.record_count) == received);
    FUZZ_CHECK(records == outcome.check.record_count);
  } else {
    FUZZ_CHECK(records == 0);
  }
  // The ledger: one datagram, under one reason when it was not applied, and every record of it under one.
  const can::ReceiveCounts counts = handler.Counts();
  FUZZ_CHECK(counts.datagrams == 1);
  FUZZ_CHECK(counts.records_applied + counts.unknown_id + counts.command_id == records);
  FUZZ_CHECK(counts.not_data + counts.cut + counts.length_not_valid + counts.length_mismatch ==
             (outcome.check.status == can::DatagramStatus::kData ? 0u : 1u));
}

void ApplyCommands(const std::uint8_t* data, std::size_t size) {
  DiscardingConsole console;
  can::CanCommand command;
  can::Lat2CAN_SubDataWrapper wrapper(console);
  wrapper.SetTarget(&command);
  std::uint64_t delivered = 0;
  for (std::size_t at = 0; at + kSwc2CanWireSize <= size; at += kSwc2CanWireSize) {
    SWC2CAN decoded{};
    if (fields::DeserializeFrom(data + at, kSwc2CanWireSize, decoded) != fields::DecodeStatus::kOk) continue;
    wrapper.OnData(ara::com::SamplePtr<const SWC2CAN>(new SWC2CAN(decoded)));
    ++delivered;
  }
  const can::CommandCounts counts = wrapper.Counts();
  FUZZ_CHECK(counts.received == delivered);
  FUZZ_CHECK(counts.applied + counts.unknown_index + counts.not_finite + counts.out_of_range +
                 counts.not_running ==
             counts.received);
  std::array<std::uint8_t, can::kFrameSize> frame{};
  FUZZ_CHECK(can::EncodeCommandFrame(command, frame) == 0);
  const can::CommandDatagram datagram = can::BuildCommandDatagram(static_cast<std::uint16_t>(size), frame);
  const can::DatagramCheck check = can::CheckDatagram(datagram.data(), datagram.size());
  FUZZ_CHECK(check.status == can::DatagramStatus::kData && check.record_count == 1);
  can::CanFrameRecord record{};
  FUZZ_CHECK(can::ReadDatagramRecord(datagram.data(), datagram.size(), 0, record) == can::RecordStatus::kOk);
  FUZZ_CHECK(record.can_id == can::kCommandFrameId && record.data == frame);
  FUZZ_CHECK(datagram.back() == can::XorChecksum(datagram.data(), can::kCommandDatagramSize - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReceiveDatagram(data, size);
  ApplyCommands(data, size);
  return 0;
}
