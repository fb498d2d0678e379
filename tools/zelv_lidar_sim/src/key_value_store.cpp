/*
 * Keeps the simulator's settings as text pairs in a map and tells listeners about every value
 * written through set(). One mutex guards both the map and the listener list, and readers get
 * copies. Text files come in through load_lines(), which splits each line with split_assignment()
 * and passes it to set(), so loaded values notify listeners too.
 */
#include "zelv_lidar_sim/key_value_store.h"

#include <sstream>

namespace zelv_sim {

bool split_assignment(const std::string& text, std::string* key, std::string* value) {
  const size_t equals = text.find('=');
  // The first '=' splits the text, so a value may hold more of them: "a=b=c" gives "a" and "b=c",
  // and "a=" gives an empty value. An '=' at position 0 would mean an empty key and is refused.
  if (equals == std::string::npos || equals == 0) return false;
  *key = text.substr(0, equals);
  *value = text.substr(equals + 1);
  return true;
}

KeyValueStore::KeyValueStore() : values_(default_values()) {}

std::map<std::string, std::string> KeyValueStore::default_values() {
  return {
      {"sn", "ZV00000001"},
      {"model", "zelvar-sim"},
      {"fw_version", "sim-1.0.0"},
      {"sw_version", "sim-1.0.0"},
      {"fw_state", "running"},
      {"lidar_id", "0"},
      {"command_line", "zelv_lidar_sim"},
      {"debug", "0"},
      {"mode", "3"},
      {"mode_status", "3,3,0,0"},
      {"reflectance_mode", "0"},
      {"return_mode", "1"},
      {"roi", "0.000000,0.000000"},
      {"frame_rate", "10"},
      {"status_interval_ms", "1000"},
      {"udp_ports_ip", "8010,8010,8010,127.0.0.1,127.0.0.1,127.0.0.1"},
      {"udp_raw_port", "65535,127.0.0.1"},
      {"frame_sync", "0"},
      {"faults_save_raw", "0"},
  };
}

std::optional<std::string> KeyValueStore::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void KeyValueStore::set(const std::string& key, const std::string& value) {
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    // Listeners are copied here and called after the lock is released, so one may call back into
    // the store without deadlocking on the mutex.
    listeners = listeners_;
  }
  for (const Listener& listener : listeners) listener(key, value);
}

bool KeyValueStore::erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.erase(key) > 0;
}

std::map<std::string, std::string> KeyValueStore::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

void KeyValueStore::add_listener(Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(std::move(listener));
}

bool KeyValueStore::load_lines(const std::string& text, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string key;
    std::string value;
    // Pairs are stored as they are read, so those before a bad line stay in the store when loading
    // fails.
    if (!split_assignment(line, &key, &value)) {
      *error = "not a key=value line: " + line;
      return false;
    }
    set(key, value);
  }
  return true;
}

}  // namespace zelv_sim
