// The sub-commands' entry points (argv[0] is the sub-command's name).
#pragma once

namespace korva_sim {

// send: datagrams (given bytes, files or a capture's UDP payloads) to 127.0.0.1:PORT.
int RunSend(int argc, char** argv);
// write-pcap: a capture of given datagrams as IPv4, VLAN+IPv4, IPv6 or VLAN+IPv6 frames.
int RunWritePcap(int argc, char** argv);
// scan: synthetic scans of a packet layout to 127.0.0.1:PORT.
int RunScan(int argc, char** argv);

// ktc-server: a KTC command server (plain TCP or TLS) on loopback, one scenario per connection.
int RunKtcServerCommand(int argc, char** argv);

}  // namespace korva_sim
