/*
 * Takes the --raw- options out of the command line, checks them and stores them for the raw-data
 * sender. parse_raw_options() closes the gaps they leave in argv, so a second parser can read the
 * remaining arguments as if they had never been there. Numbers and chunk lists go through two
 * helpers that write their result only when the whole text is valid.
 */
#include "zelv_lidar_sim/raw_options.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cerrno>
#include <sstream>

namespace zelv_sim {
namespace {

bool parse_number(const std::string& text, unsigned long low, unsigned long high, uint32_t* out) {
  // Digits only, so signs and blanks, which strtoul would accept, are refused. Ten digits are
  // enough for 4294967295, the largest 32-bit value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return false;
  errno = 0;
  const unsigned long value = strtoul(text.c_str(), nullptr, 10);
  // Where unsigned long has 32 bits, 4294967296 shows up as an errno overflow; where it has 64,
  // the upper bound catches it. The bound must itself fit 32 bits for the cast below to keep the
  // value.
  if (errno != 0 || value < low || value > high) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool parse_order(const std::string& text, std::vector<uint32_t>* order) {
  std::vector<uint32_t> parsed;
  std::stringstream fields(text);
  std::string field;
  while (std::getline(fields, field, ',')) {
    uint32_t seq_no = 0;
    // An empty field, as in "0,,1", fails in parse_number(). The size test keeps the list from
    // growing past its limit.
    if (!parse_number(field, 0, kRawMaxSeqNo, &seq_no) || parsed.size() >= kRawMaxOrderEntries) return false;
    parsed.push_back(seq_no);
  }
  // std::getline yields no field after a final comma, so "0,1," would pass as two entries without
  // the second test. A non-empty list also means text is not empty, which back() needs.
  if (parsed.empty() || text.back() == ',') return false;
  *order = std::move(parsed);
  return true;
}

}  // namespace

std::string raw_usage() {
  return "\n"
         "Raw-data side (sent after a client sets udp_raw_port=P to the address that asked, port P;\n"
         "udp_raw_port=65535 stops; loopback destinations only):\n"
         "  --raw-msg-id N        message id of the first recording (default 1)\n"
         "  --raw-sn TEXT         serial-number text (default ZV0SIM0001)\n"
         "  --raw-cause TEXT      cause text (default manual)\n"
         "  --raw-order LIST      chunk numbers in sending order, e.g. 0,2,1 (default 0,1,2,3; at most\n"
         "                        " + std::to_string(kRawMaxOrderEntries) + " entries, numbers up to " +
         std::to_string(kRawMaxSeqNo) + "); the highest is the last chunk\n"
         "  --raw-no-last         send no chunk marked last (the client ends the recording after its\n"
         "                        inactivity time-out)\n"
         "  --raw-chunk-bytes N   payload bytes per chunk (default 1024, 1 to " +
         std::to_string(kRawMaxChunkBytes) + ")\n"
         "  --raw-recordings N    recordings per request, message ids N, N+1, ... (default 1, at most " +
         std::to_string(kRawMaxRecordings) + ")\n"
         "  --raw-interval-ms MS  pause between datagrams (default 1, at most 10000)\n"
         "  --raw-source A        loopback address the raw datagrams come from (default: --address), e.g.\n"
         "                        127.0.0.2 to act as a foreign sender\n";
}

// Works in place: kept never gets ahead of i, so no unread argument is overwritten. From "prog
// --verbose --raw-sn X --address A" it keeps "prog --verbose --address A" and argc drops from 6 to
// 4. On an error argc keeps its old value.
ParseResult parse_raw_options(int* argc, char** argv, RawStreamOptions* options, std::string* error) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("--raw-", 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    // The one option without a value, so it is handled before the next argument is consumed.
    if (option == "--raw-no-last") {
      options->mark_last = false;
      continue;
    }
    if (i + 1 >= *argc) {
      *error = option + " needs a value";
      return ParseResult::kError;
    }
    const std::string text = argv[++i];
    bool ok = true;
    if (option == "--raw-msg-id") {
      // The upper bound leaves room for the sender to add the recording number to the id without
      // wrapping past 32 bits.
      ok = parse_number(text, 0, 0xFFFFFFFFul - kRawMaxRecordings, &options->msg_id);
    } else if (option == "--raw-sn") {
      options->sn = text;
    } else if (option == "--raw-cause") {
      options->cause = text;
    } else if (option == "--raw-order") {
      ok = parse_order(text, &options->order);
    } else if (option == "--raw-chunk-bytes") {
      ok = parse_number(text, 1, kRawMaxChunkBytes, &options->chunk_bytes);
    } else if (option == "--raw-recordings") {
      ok = parse_number(text, 1, kRawMaxRecordings, &options->recordings);
    } else if (option == "--raw-interval-ms") {
      ok = parse_number(text, 0, 10000, &options->interval_ms);
    } else if (option == "--raw-source") {
      in_addr address{};
      ok = inet_pton(AF_INET, text.c_str(), &address) == 1 && is_loopback_address(address);
      if (ok) options->source_address = text;
    } else {
      *error = "unknown option '" + option + "' (see --help)";
      return ParseResult::kError;
    }
    if (!ok) {
      *error = option + ": invalid value '" + text + "' (see --help)";
      return ParseResult::kError;
    }
  }
  *argc = kept;
  // Restores the null pointer that ends argv. kept is at most the old argc, so the slot exists in
  // an array laid out like the one main() gets.
  argv[kept] = nullptr;
  return ParseResult::kRun;
}

}  // namespace zelv_sim
