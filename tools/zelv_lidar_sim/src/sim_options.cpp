/*
 * Turns the command line into a LidarSimOptions and builds the help text. parse_sim_options()
 * walks the arguments once; two lambdas fetch an option's value or its NAME=VALUE pair and move
 * the index on, and small helpers check numbers. Results are written as they are read, so after an
 * error the options may be partly filled. Nothing is opened here: files and ports are first
 * touched when LidarSim::start() uses the result.
 */
#include "zelv_lidar_sim/sim_options.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <functional>

namespace zelv_sim {
namespace {

bool parse_port(const std::string& text, uint16_t* port) {
  // Only digits pass, so a sign or a blank, which strtoul would accept, is refused. At most five
  // digits remain, and 65536 to 99999 fail the range test below; 0 is valid.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = strtoul(text.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool parse_int(const std::string& text, int low, int high, int* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a new one.
  errno = 0;
  const long value = strtol(text.c_str(), &end, 10);
  // The end test refuses trailing text such as "12x". Empty text needs its own test, because there
  // the end pointer also stands on the terminator. The range is checked on the long, before the
  // cast to int could change the value.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

bool parse_seconds(const std::string& text, double* out) {
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan" and turns "1e999" into infinity; the finite test refuses
  // all three.
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) return false;
  *out = value;
  return true;
}

}  // namespace

std::string sim_usage() {
  std::string faults;
  // Takes the names from reply_fault_names(), so the help lists the reply faults without a second
  // copy. The defaults and file faults in the text below are written by hand and must be changed
  // along with the code.
  for (const std::string& name : reply_fault_names()) faults += (faults.empty() ? "" : ", ") + name;
  return
      "Usage: zelv_lidar_sim [options]\n"
      "Emulates a Zelvar LiDAR's command side on one local address: the HTTP command port (GET\n"
      "/command/?get_KEY[=ARG] and /command/?set_KEY=VALUE, answered from a key-value store) and the log and\n"
      "file port (log downloads; 'get_file NAME' and 'put_file NAME' file frames with MD5).\n"
      "\n"
      "Options:\n"
      "  --address A           IPv4 address to listen on (default 127.0.0.1). Parallel emulators use\n"
      "                        their own loopback address (127.0.0.N), since the log port is fixed.\n"
      "  --http-port P         HTTP command port (default 8001; 0 picks a free port)\n"
      "  --service-port P      log and file port (default 8675, the port clients download logs from;\n"
      "                        0 picks a free port)\n"
      "  --no-service          do not open the log and file port\n"
      "  --set KEY=VALUE       store VALUE under KEY (repeatable; applied after --values)\n"
      "  --values FILE         load KEY=VALUE lines from FILE ('#' starts a comment line; repeatable)\n"
      "  --no-checksum         send replies without the X-ZELV-CRC32 header\n"
      "  --split N             send every reply in N writes (default 1)\n"
      "  --split-delay-ms MS   pause between those writes (default 20)\n"
      "  --accept-bad-checksum answer requests whose X-ZELV-CRC32 does not match their URL\n"
      "                        (default: status 400)\n"
      "  --fault NAME          fault injected into every reply; NAME is one of:\n"
      "                        " + faults + "\n"
      "  --key-fault KEY=NAME  fault injected into replies for KEY only (repeatable)\n"
      "  --file NAME=PATH      serve the local file PATH as NAME to 'get_file NAME' (repeatable)\n"
      "  --log NAME=PATH       serve the local file PATH as the log NAME (uds, ila, sdk, lidar have\n"
      "                        generated defaults; repeatable)\n"
      "  --file-fault NAME     none, corrupt-digest (downloads), wrong-ack (uploads), short-data\n"
      "  --log-header-gap-ms MS  pause between a log download's header and its body (default 100)\n"
      "  --duration S          stop after S seconds (default 0: run until SIGINT or SIGTERM)\n"
      "  --verbose             print every request received\n"
      "  --help                print this text\n"
      "\n"
      "On start the program prints one line 'zelv_lidar_sim listening http=A:P service=A:P' with the\n"
      "ports actually bound.\n";
}

ParseResult parse_sim_options(int argc, const char* const* argv, LidarSimOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Options that take a value read it here.
    auto value = [&](std::string* out) {
      // i is captured by reference, so taking a value moves the loop past it: with "--split 3" at
      // indexes 1 and 2, i becomes 2 and the loop goes on at 3. The next argument is taken
      // whatever it looks like, so "--address --verbose" fails as a bad address.
      if (i + 1 >= argc) {
        *error = option + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    auto pair = [&](std::string* key, std::string* rest) {
      std::string text;
      if (!value(&text)) return false;
      // Splits at the first '=', so a path or value may contain more: "--set roi=1,2" gives "roi"
      // and "1,2". An empty name is an error, an empty value is not.
      if (!split_assignment(text, key, rest)) {
        *error = option + " needs NAME=VALUE, got '" + text + "'";
        return false;
      }
      return true;
    };
    std::string text;
    std::string key;
    // Returns at once, so arguments after --help are not checked.
    if (option == "--help" || option == "-h") return ParseResult::kHelp;
    if (option == "--address") {
      if (!value(&text)) return ParseResult::kError;
      struct in_addr parsed {};
      // Accepts only the full dotted form; host names and short forms such as "127.1" fail. The
      // binary result is dropped and the text is what gets stored.
      if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        *error = "--address needs a dotted IPv4 address, got '" + text + "'";
        return ParseResult::kError;
      }
      options->address = text;
    } else if (option == "--http-port" || option == "--service-port") {
      uint16_t port = 0;
      if (!value(&text)) return ParseResult::kError;
      if (!parse_port(text, &port)) {
        *error = option + " needs a port 0 to 65535, got '" + text + "'";
        return ParseResult::kError;
      }
      (option == "--http-port" ? options->http_port : options->service_port) = port;
    } else if (option == "--no-service") {
      options->service_enabled = false;
    } else if (option == "--set") {
      if (!pair(&key, &text)) return ParseResult::kError;
      // Kept in command-line order and applied in that order by LidarSim::start(), so "--set
      // mode=1 --set mode=2" ends with 2.
      options->values.emplace_back(key, text);
    } else if (option == "--values") {
      if (!value(&text)) return ParseResult::kError;
      // Only the path is kept; a missing file is reported by LidarSim::start().
      options->value_files.push_back(text);
    } else if (option == "--no-checksum") {
      options->reply_style.checksum_header = false;
    } else if (option == "--split" || option == "--split-delay-ms" || option == "--log-header-gap-ms") {
      int number = 0;
      if (!value(&text)) return ParseResult::kError;
      // A reply needs at least one write, while both pauses may be 0.
      const int low = option == "--split" ? 1 : 0;
      if (!parse_int(text, low, 10000, &number)) {
        *error = option + " needs a number " + std::to_string(low) + " to 10000, got '" + text + "'";
        return ParseResult::kError;
      }
      if (option == "--split") options->reply_style.split_writes = number;
      if (option == "--split-delay-ms") options->reply_style.split_delay_ms = number;
      if (option == "--log-header-gap-ms") options->log_header_gap_ms = number;
    } else if (option == "--accept-bad-checksum") {
      options->require_request_checksum = false;
    } else if (option == "--fault" || option == "--key-fault") {
      // The fault name lands in text for both options, so the check below serves both. Only
      // --key-fault fills key as well.
      if (option == "--fault" ? !value(&text) : !pair(&key, &text)) return ParseResult::kError;
      const std::optional<ReplyFault> fault = parse_reply_fault(text);
      if (!fault) {
        *error = "unknown fault '" + text + "' (see --help)";
        return ParseResult::kError;
      }
      if (option == "--fault") {
        options->fault = *fault;
      } else {
        options->key_faults.emplace_back(key, *fault);
      }
    } else if (option == "--file" || option == "--log") {
      if (!pair(&key, &text)) return ParseResult::kError;
      (option == "--file" ? options->files : options->logs).emplace_back(key, text);
    } else if (option == "--file-fault") {
      if (!value(&text)) return ParseResult::kError;
      const std::optional<FileFault> fault = parse_file_fault(text);
      if (!fault) {
        *error = "unknown file fault '" + text + "' (see --help)";
        return ParseResult::kError;
      }
      options->file_fault = *fault;
    } else if (option == "--duration") {
      if (!value(&text)) return ParseResult::kError;
      // Writes straight into the options, which works because parse_seconds() leaves its output
      // alone when it fails.
      if (!parse_seconds(text, &options->duration_sec)) {
        *error = "--duration needs seconds of 0 or more, got '" + text + "'";
        return ParseResult::kError;
      }
    } else if (option == "--verbose") {
      options->verbose = true;
    } else {
      *error = "unknown option '" + option + "' (see --help)";
      // Plain words end here too, since there are no positional arguments. So would any --raw-
      // option, which is why parse_raw_options() has to remove those from argv before this parser
      // runs.
      return ParseResult::kError;
    }
  }
  return ParseResult::kRun;
}

}  // namespace zelv_sim
