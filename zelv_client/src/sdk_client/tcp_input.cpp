/*
 * Opens the TCP point-cloud connection through the command channel, sends the start request and
 * leaves the packets to the inherited stream reader. read keeps the socket in fd just while
 * read_stream runs, because read_bytes receives from that member. A failure before the streaming
 * begins records its text in the client's ledger and fires failure_callback.
 */
#include "tcp_input.h"

#include "client_services.h"
#include "lidar_client_communication.h"
#include "zelv_utils/log.h"
#include "zelv_utils/net_manager.h"
#include "zelv_utils/utils.h"

ZELV_LOG_FILE_NAME("tcp_input");

namespace zelvar {

TcpInput::TcpInput(ClientServices* client_services, const ZelvInputParam& open_param,
                   LidarClientCommunication* command_channel)
    : FileInput(client_services, open_param), command_channel_(command_channel) {}

TcpInput::~TcpInput() = default;

int TcpInput::read() {
  client->query_remote_info();  // logs the LiDAR's identity; its result does not matter here
  if (command_channel_ == nullptr) {
    ZLOG_ERROR("cannot get tcp connection to server");
    client->ledger().set_error("the TCP stream of %s has no command channel", param.lidar_ip);
    if (failure_callback) failure_callback();
    return kInputFailed;
  }
  const int sock = command_channel_->open_tcp_connection(kRecvBufferSize, kRecvTimeoutSec);
  if (sock < 0) {
    ZLOG_ERROR("cannot get tcp connection to server");
    client->ledger().set_error("cannot open the TCP stream: %s", NetManager::last_failure().c_str());
    if (failure_callback) failure_callback();
    return kInputFailed;
  }
  const int sent = NetManager::send_command(sock, nullptr, nullptr, "%s", kStartRequest);
  // send_command reports success by returning the socket it was given, so any other value is a
  // failure. fd is not set yet at this point, so the local socket has to be closed here.
  if (sent != sock) {
    ZLOG_ERROR("cannot send start %d", sent);
    client->ledger().set_error("cannot send the start request of the TCP stream to %s:%u (%d)",
                               command_channel_->ip(), static_cast<unsigned>(command_channel_->port()), sent);
    close_fd(sock);
    if (failure_callback) failure_callback();
    return kInputStartFailed;
  }
  fd = sock;
  const int ret = read_stream();
  close_fd(fd);
  // -1 is never a valid descriptor, so a late read_bytes cannot hit a number that the system has
  // since given to another file.
  fd = -1;
  if (ret == kStreamFailed) {
    client->ledger().set_error("the TCP stream from %s:%u broke off", command_channel_->ip(),
                               static_cast<unsigned>(command_channel_->port()));
  }
  return ret;
}

int TcpInput::read_bytes(void* buffer, size_t length) {
  if (length == 0) return 0;
  return static_cast<int>(NetManager::recv_n(fd, buffer, length, 0));
}

}  // namespace zelvar
