// The input of each source type.
#include "base_input.h"
#include "file_input.h"
#include "pcap_input.h"
#include "tcp_input.h"
#include "udp_input.h"

namespace zelvar {

// Picks the concrete input by param.source and gives the caller sole ownership of it.
std::unique_ptr<BaseInput> create_input(ClientServices* client, LidarClientCommunication* command_channel,
                                        const ZelvInputParam& param) {
  switch (param.source) {
    case kZelvSourceFile:
      return std::make_unique<FileInput>(client, param);
    case kZelvSourceTcp:
      // The one case that uses command_channel; for the other sources its value has no effect.
      return std::make_unique<TcpInput>(client, param, command_channel);
    case kZelvSourceUdp:
      return std::make_unique<UdpInput>(client, param);
    case kZelvSourcePcap:
      return std::make_unique<PcapInput>(client, param);
    // Any other source value yields null rather than an input, so test the result before using it.
    default:
      return nullptr;
  }
}

}  // namespace zelvar
