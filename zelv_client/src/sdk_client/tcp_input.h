// The LiDAR's TCP point-cloud stream: one connection to the LiDAR's command port, the request
// "GET /start/ HTTP/1.0\r\n\r\n", then the LiDAR's packets back to back, read like a stream file. The stream
// ends when the LiDAR closes the connection, on a receive error, after 0.5 s without data, or on stop; there is
// no reconnection.
//
// Thread contract: read() on the read worker; request_stop from any thread (seen within the 0.5 s receive
// time-out).
#pragma once

#include "file_input.h"

namespace zelvar {

class TcpInput : public FileInput {
 public:
  static constexpr int kRecvBufferSize = 262144;
  static constexpr double kRecvTimeoutSec = 0.5;
  static constexpr const char* kStartRequest = "GET /start/ HTTP/1.0\r\n\r\n";

  // command_channel: the client's channel to the LiDAR (not owned; its address and port are the stream's).
  TcpInput(ClientServices* client, const ZelvInputParam& param, LidarClientCommunication* command_channel);
  ~TcpInput() override;

  // kInputFailed: no connection, or the stream broke off (failure_callback on a failed connection);
  // kInputStartFailed: the start request cannot be sent (failure_callback); kInputOk: stopped on request.
  int read() override;
  int read_bytes(void* buffer, size_t length) override;

 protected:
  const char* stream_name() const override { return "tcp stream"; }

 private:
  LidarClientCommunication* const command_channel_;
};

}  // namespace zelvar
