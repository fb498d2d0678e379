/*
 * Ties the store, the HTTP command server, the log and file port and the added modules into one
 * simulated device. start() fills the store and the service from the options, then opens the two
 * servers, then starts the modules; stop() undoes this in reverse. A port request arriving over
 * HTTP goes through a handler here that checks it and writes it to the store with the requester's
 * address, and the store's listeners act on it from there.
 */
#include "zelv_lidar_sim/lidar_sim.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace zelv_sim {
namespace {

// The ports count three times in "udp_ports_ip"; the LiDAR sends to the address that asked for them.
int set_udp_ports(KeyValueStore& store, const std::string& value, const std::string& peer_ip) {
  std::vector<std::string> ports;
  std::stringstream fields(value);
  std::string field;
  while (std::getline(fields, field, ',')) ports.push_back(field);
  if (ports.size() != 3) return 400;
  for (const std::string& port : ports) {
    // The empty and length tests come before std::stoul, which throws on text without a number;
    // five digits give at most 99999, which the range test then refuses.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
      return 400;
    }
  }
  store.set("udp_ports_ip", ports[0] + "," + ports[1] + "," + ports[2] + "," + peer_ip + "," + peer_ip + "," +
                                peer_ip);
  return 200;
}

int set_udp_raw_port(KeyValueStore& store, const std::string& value, const std::string& peer_ip) {
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(value) > 65535) {
    return 400;
  }
  // Store listeners run inside this call, so a raw sender reacts before the status is returned.
  store.set("udp_raw_port", value + "," + peer_ip);
  return 200;
}

}  // namespace

bool read_local_file(const std::string& path, std::string* content, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream bytes;
  // An empty file sets the fail bit on bytes, yet str() still gives an empty string, so it loads
  // as empty content.
  bytes << in.rdbuf();
  *content = bytes.str();
  return true;
}

LidarSim::LidarSim(LidarSimOptions options) : options_(std::move(options)), http_(store_) {
  http_.set_set_handler("udp_ports_ip", [this](const std::string&, const std::string& value,
                                               const std::string& peer) { return set_udp_ports(store_, value, peer); });
  http_.set_set_handler("udp_raw_port", [this](const std::string&, const std::string& value,
                                               const std::string& peer) { return set_udp_raw_port(store_, value, peer); });
}

LidarSim::~LidarSim() { stop(); }

// Modules start in the order they were added. One added while the simulator runs is neither
// started nor stopped until the next start().
void LidarSim::add_module(std::unique_ptr<SimModule> module) { modules_.push_back(std::move(module)); }

bool LidarSim::start(std::string* error) {
  if (running_) return true;
  // Value files go first so that single values from the options override them.
  for (const std::string& path : options_.value_files) {
    std::string text;
    if (!read_local_file(path, &text, error) || !store_.load_lines(text, error)) return false;
  }
  for (const auto& [key, value] : options_.values) store_.set(key, value);
  for (const auto& [name, path] : options_.files) {
    std::string content;
    if (!read_local_file(path, &content, error)) return false;
    service_.set_file(name, content);
  }
  for (const auto& [name, path] : options_.logs) {
    std::string content;
    if (!read_local_file(path, &content, error)) return false;
    service_.set_log(name, content);
  }
  http_.set_reply_style(options_.reply_style);
  http_.set_require_request_checksum(options_.require_request_checksum);
  http_.set_fault(options_.fault);
  for (const auto& [key, fault] : options_.key_faults) http_.set_key_fault(key, fault);
  service_.set_file_fault(options_.file_fault);
  service_.set_header_gap_ms(options_.log_header_gap_ms);

  if (!http_.start(options_.address, options_.http_port, error)) return false;
  if (options_.service_enabled && !service_.start(options_.address, options_.service_port, error)) {
    // Closes the HTTP port again, so a failed start leaves no server running.
    http_.stop();
    return false;
  }
  // Must be set before the modules start: stop() does nothing while it is false, and the roll-back
  // below depends on it.
  running_ = true;
  // The member counts the modules that did start. If the one at index 2 fails, the count is 2 and
  // stop() stops indexes 1 and 0, but not the failed one.
  for (started_modules_ = 0; started_modules_ < modules_.size(); ++started_modules_) {
    SimModule& module = *modules_[started_modules_];
    if (!module.start(*this, error)) {
      *error = std::string(module.name()) + ": " + *error;
      stop();
      return false;
    }
  }
  return true;
}

void LidarSim::stop() {
  if (!running_) return;
  while (started_modules_ > 0) modules_[--started_modules_]->stop();
  service_.stop();
  http_.stop();
  running_ = false;
}

}  // namespace zelv_sim
