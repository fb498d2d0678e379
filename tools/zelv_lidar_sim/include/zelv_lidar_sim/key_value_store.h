// The emulated LiDAR's settings: text values by key, read by "get_" and written by "set_" requests.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelv_sim {

// Thread contract: every operation may be called from any thread.
class KeyValueStore {
 public:
  // Called after a value changed, outside the store's lock, on the thread that changed it.
  using Listener = std::function<void(const std::string& key, const std::string& value)>;

  // Starts with default_values().
  KeyValueStore();

  // The values a fresh emulator answers with: identity texts, modes, region of interest, UDP ports, ...
  static std::map<std::string, std::string> default_values();

  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value);
  bool erase(const std::string& key);
  std::map<std::string, std::string> snapshot() const;
  void add_listener(Listener listener);

  // "key=value" lines; blank lines and lines starting with '#' are skipped. False with the line in *error.
  bool load_lines(const std::string& text, std::string* error);

 private:
  mutable std::mutex mutex_;  // guards values_ and listeners_
  std::map<std::string, std::string> values_;
  std::vector<Listener> listeners_;
};

// Splits "key=value" at its first '='; false when there is none or the key is empty.
bool split_assignment(const std::string& text, std::string* key, std::string* value);

}  // namespace zelv_sim
