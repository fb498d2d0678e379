// ktc-server: a KTC command server (plain TCP or TLS) on a loopback address, answering each connection with the
// scenario of its turn.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korva_lidar_sim/command.h"
#include "korva_lidar_sim/commands.h"
#include "korva_lidar_sim/datagrams.h"
#include "korva_lidar_sim/ktc_server.h"
#include "korva_lidar_sim/options.h"

namespace korva_sim {

namespace {
constexpr char kCommand[] = "ktc-server";
constexpr std::size_t kDefaultPayloadSize = 1024;
// A reply payload is a correction file (the largest, a 7.2 binary, is 520,241 bytes), or one a test makes
// larger than a client takes.
constexpr std::size_t kMaxPayloadSize = 16u << 20;

// The whole file as the reply payload; false with the reason in `*error`.
bool ReadPayloadFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the largest tells a larger file (or an endless one, /dev/zero) without reading it all.
  bytes->resize(kMaxPayloadSize + 1);
  // A file shorter than the buffer ends the read early and sets eofbit and failbit, not badbit;
  // gcount tells how much came.
  file.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<std::size_t>(file.gcount()));
  // A file of exactly 16 MiB leaves 16777216 bytes and passes; a longer one also fills the extra
  // byte and is refused. An empty file gives an empty payload.
  if (file.bad() || bytes->size() > kMaxPayloadSize) {
    *error = "cannot read " + path + " as a reply payload (at most 16 MiB)";
    return false;
  }
  return true;
}
}  // namespace

// Parses into a KtcServerOptions, checks the combinations of options, loads the payload and serves
// until the stop. The checks made here return kExitUsage, while an unusable certificate or a port
// that cannot be bound is found in RunKtcServer and gives kExitFailure.
int RunKtcServerCommand(int argc, char** argv) {
  KtcServerOptions server;
  std::vector<std::string> scenario_names;
  std::string payload_path;
  po::options_description options("ktc-server options");
  options.add_options()
      ("address", po::value<std::string>(&server.address)->default_value("127.0.0.1"),
       "listening address (loopback only)")
      ("port", po::value<std::uint16_t>(&server.port)->default_value(0), "TCP port; 0: an ephemeral port")
      ("scenario", po::value<std::vector<std::string>>(&scenario_names),
       ("the answer of the next connection (repeatable, in order; the last one answers every later connection;"
        " default good): " + KtcScenarioNames()).c_str())
      ("payload", po::value<std::string>(&payload_path),
       "file served as the reply payload (a correction file); default: 1024 pattern bytes")
      ("tls", po::bool_switch(&server.tls), "serve TLS")
      ("cert", po::value<std::string>(&server.certificate), "server certificate (PEM), with --tls")
      ("key", po::value<std::string>(&server.private_key), "server private key (PEM), with --tls")
      ("ca", po::value<std::string>(&server.ca), "CA (PEM) that client certificates must chain to")
      ("require-client-cert", po::bool_switch(&server.require_client_certificate),
       "refuse clients without a certificate signed by --ca")
      ("tls-1.1-only", po::bool_switch(&server.tls11_only), "serve TLS 1.1 and no other version")
      ("gate", po::bool_switch(&server.gate_on_stdin),
       "answer each connection only after a line on standard input (tests order their steps with it)")
      ("duration", po::value<double>(&server.duration_s)->default_value(0),
       "stop after this many seconds; 0: at SIGINT or SIGTERM");
  po::variables_map values;
  int status = kExitOk;
  // When ParseCommand returns false, status holds the exit code to hand back.
  if (!ParseCommand(argc, argv, options, "[--scenario NAME]... [--payload FILE] [--tls --cert FILE --key FILE] [options]",
                    &values, &status)) {
    return status;
  }
  // Cleared just when names follow, so this step cannot leave Serve an empty list; without
  // --scenario the list that KtcServerOptions starts with stays.
  if (!scenario_names.empty()) server.scenarios.clear();
  for (const std::string& name : scenario_names) {
    KtcScenario scenario{};
    if (!ParseKtcScenario(name, &scenario)) {
      PrintError(kCommand, "unknown scenario \"" + name + "\" (one of: " + KtcScenarioNames() + ")");
      return kExitUsage;
    }
    server.scenarios.push_back(scenario);
  }
  const bool tls_files = !server.certificate.empty() || !server.private_key.empty();
  // The first test catches --tls with neither file, and a file without --tls. The second catches
  // one file of the two: with --tls --cert FILE, tls_files is true and equals tls, yet the key is
  // missing.
  if (server.tls != tls_files || (server.tls && (server.certificate.empty() || server.private_key.empty()))) {
    PrintError(kCommand, "--tls needs --cert and --key, and they need --tls");
    return kExitUsage;
  }
  // Without TLS RunKtcServer makes no context, so these two would have no effect.
  if ((server.require_client_certificate || server.tls11_only) && !server.tls) {
    PrintError(kCommand, "--require-client-cert and --tls-1.1-only need --tls");
    return kExitUsage;
  }
  // --ca alone is accepted but changes nothing, since MakeServerContext reads it just for this
  // option.
  if (server.require_client_certificate && server.ca.empty()) {
    PrintError(kCommand, "--require-client-cert needs --ca");
    return kExitUsage;
  }
  std::string error;
  if (payload_path.empty()) {
    // Index 0 gives the same bytes at each run, starting 13, 18, 51, so a client can check what it
    // received.
    server.payload = PatternDatagram(kDefaultPayloadSize, 0);
  } else if (!ReadPayloadFile(payload_path, &server.payload, &error)) {
    PrintError(kCommand, error);
    return kExitUsage;
  }
  return RunKtcServer(server);
}

}  // namespace korva_sim
