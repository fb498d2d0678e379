// Module configuration registry: each configurable module keeps its settings in a Config subclass registered
// with its client's ConfigManager; settings arrive as "module/key" = text and are remembered for modules that
// register later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelvar {

// Removes leading and trailing " \t\n\v\f\r"; returns the trimmed copy.
std::string config_trim(const std::string& text);

// A named block of plain settings with a change counter.
// Subclasses hold a trivially copyable settings block (get_data/get_data_size) and store values under mutex_.
// Thread contract: set_value, copy_from and mark_changed may be called from any thread.
class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  virtual ~Config() {}

  // Module name; begins with "LidarClient_" for modules of a LiDAR client.
  virtual const char* get_type() const = 0;
  // 0: key accepted and stored (under mutex_); anything else: refused.
  virtual int32_t set_key_value(const std::string& key, double value) = 0;
  // Text form; the base refuses every key with -1.
  virtual int32_t set_key_value(const std::string& key, const std::string& value);
  virtual void* get_data() = 0;
  virtual size_t get_data_size() const = 0;

  // Parses and applies one setting: a value between double quotes goes to the text form (quotes removed),
  // anything else is read as a number ("%lf", trailing text ignored). 0 on success, -1 for an unreadable
  // value, the module's code for a refused key.
  int32_t set_value(const std::string& key, const std::string& value);
  // Copies the settings block and counter of src (same module) when the counters differ; true when copied.
  // A src of another module is a caller's bug (condition check).
  bool copy_from(Config* src);
  // Counts one change, for subclasses that change their block outside set_value.
  void mark_changed();
  bool is_type(const char* type) const;
  uint64_t get_change_count() const;

 protected:
  mutable std::mutex mutex_;  // guards change_count_ and the subclass's settings block
  uint64_t change_count_ = 0;
};

// Registry of the module configurations of one client. Does not own the configurations: a module adds its
// configuration, and removes it before destroying it.
// Thread contract: every operation may be called from any thread; each holds mutex_ for its whole run.
class ConfigManager {
 public:
  explicit ConfigManager(const std::string& basename);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;
  ~ConfigManager();

  // Registers c (non-null, module name beginning with the base name) and applies the values remembered for
  // its module.
  void add_config(Config* c);
  // Unregisters every occurrence of c; its module must have been registered.
  void remove_config(Config* c);
  // name is "module/key". Applies value to every registered configuration of the module.
  // 0 all accepted (or no configuration left), -1 malformed name, -2 module not registered (value remembered
  // when remember is set), otherwise the last non-zero result of Config::set_value.
  int32_t set_config_key_value(const std::string& name, const std::string& value, bool remember);
  // Applies every remembered value to every registered configuration of its module.
  void apply_pending();

 private:
  using KeyValues = std::unordered_map<std::string, std::string>;

  std::mutex mutex_;  // guards configs_ and pending_
  const std::string basename_;
  std::unordered_map<std::string, std::vector<Config*>> configs_;
  std::unordered_map<std::string, KeyValues> pending_;
};

}  // namespace zelvar
