// The read stage's source of packets: a recorded stream file, the LiDAR's TCP stream, its UDP ports or a pcap
// capture. An input turns its source into checked packets, each in its own pool unit, and hands every packet by
// pointer to one of the read stage's callbacks; from then on the unit belongs to the read stage.
//
// Life cycle (all driven by the read stage):
//   create_input -> callbacks and misorder_correct set -> { set_running -> read()... -> request_stop }* -> delete
// File and capture inputs: every read() is one round (the read stage calls it again and again); TCP and UDP
// inputs: one read() runs until the stream ends, fails or stop is requested.
//
// Thread contract: read() runs on the read worker. request_stop() comes from any thread (the application's stop)
// and must make read() return within about 0.5 s. The callbacks may be called from the read worker or from the
// input's own receive threads (up to three at once); they are thread-safe. misorder_correct and discontinuity
// are atomic: the read stage writes them between rounds and at the start of every read loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zelvar/zelv_client_types.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

class ClientServices;
class LidarClientCommunication;

// Results of BaseInput::read().
constexpr int kInputOk = 0;             // the round / stream ended normally or on the stop request
constexpr int kInputFailed = -1;        // file/capture: corrupt data; TCP: no connection or stream broke off
constexpr int kInputStartFailed = -2;   // TCP: the start request cannot be sent
constexpr int kInputRoundsPlayed = -3;  // file/capture: all rounds played, nothing was opened
constexpr int kInputCannotOpen = -4;    // file/capture: cannot be opened (or its capture filter set up)
constexpr int kInputRefused = -5;       // file/capture: never readable as it is (no regular file, other link type)
constexpr int kInputSetupFailed = 1;    // UDP: the LiDAR's UDP settings cannot be obtained, set or bound

class BaseInput {
 public:
  // Takes a unit of the client's pool holding a checked packet (at the unit's start); the receiver owns it.
  using PacketCallback = std::function<void(ZelvCommonHeader* packet)>;
  // The same for a data packet of type 1 or 4..10, when misorder_correct is set (UDP and capture only).
  using DataPacketCallback = std::function<void(ZelvDataPacket* packet)>;
  // The source cannot be connected or set up (TCP connection or start request, UDP set-up, a port that cannot
  // be bound). Not called for a file or capture that cannot be opened: read() gives kInputCannotOpen instead.
  using FailureCallback = std::function<void()>;

  BaseInput(ClientServices* client, const ZelvInputParam& param);
  BaseInput(const BaseInput&) = delete;
  BaseInput& operator=(const BaseInput&) = delete;
  virtual ~BaseInput();

  // Sets running; returns 1.
  virtual int set_running();
  // Clears running if it is set. Any thread.
  virtual void request_stop();
  // Runs the input until it ends, fails or is stopped (results: kInput* above).
  virtual int read() = 0;

  bool is_running() const { return running.load(); }

  ClientServices* const client;               // the owning client (not owned)
  std::atomic<uint32_t> misorder_correct{0};  // copy of the read stage's misorder_correct_enable
  const uint32_t source;                      // kZelvSource* of the parameter
  const ZelvInputParam param;                 // copy of the open parameters

  PacketCallback packet_callback;
  DataPacketCallback data_packet_callback;
  FailureCallback failure_callback;

  std::atomic<bool> running{false};
  // Set whenever the packet sequence may restart (new round, recovery after a network time-out, start of a read
  // loop); cleared by the read stage's misorder correction when it accepts the next data packet.
  std::atomic<bool> discontinuity{true};
};

// Creates the input of a source type: 1 FileInput, 2 TcpInput (with command_channel), 3 UdpInput, 4 PcapInput;
// null for any other type. Defined with the inputs.
std::unique_ptr<BaseInput> create_input(ClientServices* client, LidarClientCommunication* command_channel,
                                        const ZelvInputParam& param);

// What the read stage uses to create its input (create_input, or a test's fake).
using InputFactory = std::function<std::unique_ptr<BaseInput>(
    ClientServices* client, LidarClientCommunication* command_channel, const ZelvInputParam& param)>;

}  // namespace zelvar
