// Recorded point-cloud stream files, and the byte-stream packet reader shared with the TCP and capture inputs.
//
// A stream file is the LiDAR's packets back to back, each exactly `size` bytes as sent (data, message and status
// packets, protocol 1 and the current protocol mixed). FileInput::read plays the file once per call (a round);
// play_round + 1 rounds are played (negative: without end). Replay is paced by the parameter's play_rate: 0 as
// fast as possible, 1..100 in MB/s, above 100 in multiples of real time (10000 = real time) by the packets' own
// start_time_us.
//
// Thread contract: everything runs on the read worker, except request_stop (any thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base_input.h"
#include "input_ledger.h"
#include "pacing_clock.h"

namespace zelvar {

// Results of FileInput::read_one_packet besides the packet's size.
constexpr int kReadPacketEnd = 0;       // the stream ended where a new packet would begin
constexpr int kReadPacketShort = -1;    // the stream ended (or failed) inside a packet, its common header included
constexpr int kReadPacketBadData = -2;  // not a packet this library reads: the stream is out of step
constexpr int kReadPacketTooBig = -3;   // the packet does not fit its buffer

// Results of FileInput::read_stream.
constexpr int kStreamStopped = 0;  // stopped on request
constexpr int kStreamFailed = -1;  // corrupt data or a broken connection
constexpr int kStreamEnd = -2;     // end of a file or capture

// Replay rate derived from a play_rate: 0..100 MB/s, or multiples of real time above 100.
struct PlayRate {
  int32_t mbps;  // 1..100: bytes per microsecond; 0 otherwise
  double x;      // above 0: play_rate / 10000.0; 0 otherwise
};
PlayRate play_rate_from(int32_t play_rate);

class FileInput : public BaseInput {
 public:
  // Sleeps in steps of at most this while pacing, so that a stop request is seen.
  static constexpr uint64_t kMaxPacingSleepUs = 100000;
  // 365 days in microseconds: a packet time beyond first packet + this restarts the pacing.
  static constexpr double kRateResetUs = 3.1536e13;
  // A wait of more than this for the next packet is said (once a start), with the packet's time and the wait.
  static constexpr uint64_t kLongWaitUs = 5000000;

  // clock: the pacing clock (not owned; null: the system clock).
  FileInput(ClientServices* client, const ZelvInputParam& param, PacingClock* clock = nullptr);
  ~FileInput() override;

  // Every start plays the rounds from the first again: sets running and clears the count of rounds played.
  int set_running() override;

  // One round: kInputRoundsPlayed after the last round (nothing opened), kInputCannotOpen when the file cannot be
  // opened, kInputRefused when it is no regular file (a FIFO, a device), kInputFailed on corrupt data (the packets
  // behind it are never read), else kInputOk. A file that ends inside its last packet is played, that packet counted as
  // cut short.
  int read() override;

  // `length` bytes from the source: length, or the shorter count at its end, or -1 when reading fails.
  virtual int read_bytes(void* buffer, size_t length);

  // Cuts the source into packets until it ends, fails or is stopped (kStream* results). Every packet is checked
  // and handed to a callback in its own pool unit, or counted in the client's ledger under the reason it was not;
  // the units held are back in the pool on return.
  int read_stream();

  // Reads one packet into the buffer of its kind (capacities in: bytes available, each buffer at least 70 bytes,
  // the status buffer at least 674; out: the size read into that buffer, the others 0). A protocol-1 data or
  // message packet lands 16 bytes into its buffer, so that its body begins at offset 70; a protocol-1 status
  // packet is converted to the current form. *version receives the packet's major_version. Results: the packet's
  // size, or kReadPacket*.
  int read_one_packet(uint8_t* data, size_t* data_capacity, uint8_t* message, size_t* message_capacity, uint8_t* status,
                      size_t* status_capacity, uint8_t* version);

  // Paces the replay after one packet of packet_size bytes with time packet_time_us.
  void rate_control(uint64_t packet_size, double packet_time_us);

  uint32_t get_rounds_done() const { return rounds_done; }
  int32_t get_play_rate_mbps() const { return play_rate_mbps; }
  double get_play_rate_x() const { return play_rate_x; }

 protected:
  // Hands a pool unit that holds a checked packet at its start to the read stage.
  void hand_over(ZelvCommonHeader* packet, bool is_data);
  // Log line at the end of a stream: the source's name in "%s reach end of %s" and friends.
  virtual const char* stream_name() const { return filename; }

  // How the source counts what it reads, around every packet read_stream takes (the read worker). A byte stream
  // counts packets; a capture counts datagrams (PcapInput).
  // Before read_one_packet.
  virtual void begin_packet() {}
  // The packet just read was handed on.
  virtual void packet_handed_on();
  // The packet just read is lost for `outcome`: it could not be read (result a kReadPacket* below 0) or it was
  // read whole and its check refused it (result its size: reading always goes on). had_magic: it began with a
  // packet magic. True when reading goes on behind it; false when the stream cannot be read past it (a byte stream
  // out of step, or one that ended inside the packet).
  virtual bool packet_lost(InputOutcome outcome, int result, bool had_magic);
  // Why a stream of this source ended early, for the ledger's error text (at corrupt data).
  virtual void note_corrupt_stream(int result, uint64_t read_so_far, uint64_t packets_read);

  int fd = -1;
  uint32_t rounds_done = 0;
  const char* const filename;  // param.file_name
  int32_t play_rate_mbps = 0;
  double play_rate_x = 0;
  double start_time_us = 0;
  double first_packet_time_us = 0;
  double last_packet_time_us = 0;
  bool long_wait_said = false;  // the line about a long wait was written (once a start)
  uint64_t rate_bytes = 0;
  PacingClock* const clock;
  bool last_had_magic_ = false;  // the packet read_one_packet read last began with a packet magic
};

}  // namespace zelvar
