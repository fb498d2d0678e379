// The KTC command server of the emulator: plain TCP or TLS on a loopback address, one thread per connection,
// each connection answered by the scenario of its turn. Lines on standard output say what each connection did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korva_lidar_sim/ktc_reply.h"

namespace korva_sim {

struct KtcServerOptions {
  std::string address = "127.0.0.1";  // loopback only
  std::uint16_t port = 0;             // 0: an ephemeral port (reported in the "listening on" line)
  // Connection n (1-based) takes scenarios[n - 1]; the last one answers every later connection.
  std::vector<KtcScenario> scenarios = {KtcScenario::kGood};
  std::vector<std::uint8_t> payload;  // served by the replies that carry one
  bool tls = false;
  std::string certificate;  // PEM: the server's certificate and key (TLS)
  std::string private_key;
  std::string ca;                    // PEM: the CA that client certificates must chain to
  bool require_client_certificate = false;
  bool tls11_only = false;           // serve TLS 1.1 and nothing else
  double duration_s = 0;             // 0: until SIGINT or SIGTERM
  // Each connection, once accepted (and its handshake done), waits for a line on standard input before it is
  // answered: a test orders its own steps before the emulator's (e.g. a reset after the client has connected).
  bool gate_on_stdin = false;
};

// Serves until the duration ends or SIGINT/SIGTERM; returns the exit status (kExitFailure when the server could
// not start, with the reason on standard error).
int RunKtcServer(const KtcServerOptions& options);

}  // namespace korva_sim
