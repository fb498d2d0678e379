// The sub-commands of korva_lidar_sim: one line each.
#include "korva_lidar_sim/command.h"
#include "korva_lidar_sim/commands.h"

namespace korva_sim {

const std::vector<Command>& Commands() {
  // Built at the first call and shared by later ones, so the returned reference stays valid.
  // Lookup takes the first equal name, and the usage text lists the rows in this order.
  static const std::vector<Command> commands = {
      {"send", "send datagrams (given bytes, files or a capture's UDP payloads) to 127.0.0.1:PORT", RunSend},
      {"write-pcap", "write a capture of given datagrams as IPv4, VLAN or IPv6 frames", RunWritePcap},
      {"scan", "send synthetic scans of a packet layout to 127.0.0.1:PORT at a rate", RunScan},
      {"ktc-server", "answer KTC commands (plain TCP or TLS) on loopback, one scenario per connection",
       RunKtcServerCommand},
  };
  return commands;
}

}  // namespace korva_sim
