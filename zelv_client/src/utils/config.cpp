/*
 * Turns textual settings into typed ones and routes them to the objects that hold them.
 * ConfigManager splits a "module/key" name, finds the Config objects registered under that module
 * and passes the text to set_value, which hands a string or a number to set_key_value. Remembered
 * values are kept so that a module registered later still gets them. The manager calls set_value
 * with its own mutex held, and set_value then takes the Config's mutex, so locks are taken in that
 * order. A change count tells copy_from whether there is anything to copy.
 */
#include "zelv_utils/config.h"

#include <cstdio>
#include <cstring>

#include "zelv_utils/log.h"

ZELV_LOG_FILE_NAME("config")

namespace zelvar {

namespace {
constexpr const char* kBlanks = " \t\n\v\f\r";
}  // namespace

// Blanks inside the text stay: "  a b " becomes "a b". Empty or all-blank text gives an empty
// string.
std::string config_trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    return std::string();
  }
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Answers for string values with a refusal: the -1 makes set_value log an invalid key and leave
// the change count as it was.
int32_t Config::set_key_value(const std::string& /*key*/, const std::string& /*value*/) { return -1; }

int32_t Config::set_value(const std::string& key_in, const std::string& value_in) {
  const std::string key = config_trim(key_in);
  const std::string value = config_trim(value_in);

  int32_t ret = -1;
  // Quotes select the string form, so "12" in quotes is text, not a number. Runs of quotes at both
  // ends are stripped, and a value made only of quotes gives an empty string.
  if (!value.empty() && value.front() == '"' && value.back() == '"') {
    const size_t first = value.find_first_not_of('"');
    std::string unquoted;
    if (first != std::string::npos) {
      unquoted = value.substr(first, value.find_last_not_of('"') - first + 1);
    }
    ret = set_key_value(key, unquoted);
  } else {
    double number = 0.0;
    if (value.empty() || std::sscanf(value.c_str(), "%lf", &number) != 1) {
      ZLOG(2, "%s invalid config value %s (key=%s)", get_type(), value.c_str(), key.c_str());
      return -1;
    }
    ret = set_key_value(key, number);
  }

  if (ret == 0) {
    // The count is copied under the lock so that the log line, written after it, shows the number
    // of this very change.
    uint64_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = ++change_count_;
    }
    ZLOG(6, "config %s(%zu) set %s to %s", get_type(), static_cast<size_t>(count), key.c_str(), value.c_str());
    return 0;
  }
  ZLOG(2, "config %s invalid key %s (value=%s)", get_type(), key.c_str(), value.c_str());
  return ret;
}

bool Config::copy_from(Config* src) {
  ZELV_CHECK(src, "%s", "null copy source");
  ZELV_CHECK(strcmp(src->get_type(), get_type()) == 0, "invalid copy %s to %s", src->get_type(), get_type());
  // Must come before the lock: locking the same mutex twice would hang or worse.
  if (src == this) {
    return false;
  }
  // Source first, then destination; scoped_lock also keeps two opposite copies from deadlocking.
  std::scoped_lock lock(src->mutex_, mutex_);
  // Equal counts are taken to mean equal contents. With 5 in the source and 3 here the data is
  // copied and the count becomes 5, so a repeated call returns false.
  if (src->change_count_ == change_count_) {
    return false;
  }
  ZELV_CHECK(src->get_data_size() == get_data_size(), "%s settings sizes differ %zu %zu", get_type(),
             src->get_data_size(), get_data_size());
  // A raw byte copy, so the settings must be trivially copyable; a std::string member, for
  // example, would end up with two owners of one buffer.
  std::memcpy(get_data(), src->get_data(), get_data_size());
  change_count_ = src->change_count_;
  return true;
}

// For settings altered without set_value, so that the next copy_from sees a different count.
void Config::mark_changed() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++change_count_;
}

bool Config::is_type(const char* type) const { return type != nullptr && strcmp(get_type(), type) == 0; }

uint64_t Config::get_change_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return change_count_;
}

ConfigManager::ConfigManager(const std::string& basename) : basename_(basename) {}

ConfigManager::~ConfigManager() = default;

void ConfigManager::add_config(Config* c) {
  ZELV_CHECK(c, "NULL config point");
  const std::string name = config_trim(c->get_type());
  if (!basename_.empty()) {
    ZELV_CHECK(name.find(basename_) == 0, "%s config module name must start with %s", name.c_str(), basename_.c_str());
  }
  // Held through the replay of remembered values, so a setter must not call back into this
  // manager. The pointer is kept as given: remove_config has to be called before the object goes
  // away.
  std::lock_guard<std::mutex> lock(mutex_);
  configs_[name].push_back(c);
  const auto pending = pending_.find(name);
  if (pending != pending_.end()) {
    for (const auto& kv : pending->second) {
      (void)c->set_value(kv.first, kv.second);  // each outcome is logged by set_value
    }
  }
}

void ConfigManager::remove_config(Config* c) {
  ZELV_CHECK(c, "NULL config point");
  const std::string name = config_trim(c->get_type());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = configs_.find(name);
  ZELV_CHECK(it != configs_.end(), "cannot find config %s", name.c_str());
  auto& list = it->second;
  for (auto pos = list.begin(); pos != list.end();) {
    // erase returns the next position, so the iterator advances by hand only when nothing was
    // erased.
    pos = (*pos == c) ? list.erase(pos) : pos + 1;
  }
}

int32_t ConfigManager::set_config_key_value(const std::string& name_in, const std::string& value, bool remember) {
  const std::string name = config_trim(name_in);
  const size_t slash = name.find('/');
  // Both parts are required: "key", "/key" and "module/" are refused. Only the first slash splits,
  // so "a/b/c" is key "b/c" of module "a".
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
    ZLOG(4, "bad config %s=%s", name_in.c_str(), value.c_str());
    return -1;
  }
  // Trimming the parts lets "module / key" address the same setting as "module/key".
  const std::string module = config_trim(name.substr(0, slash));
  const std::string key = config_trim(name.substr(slash + 1));

  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the lookup, so the value is kept even if no module takes it now; a later value
  // for the same key replaces it.
  if (remember) {
    pending_[module][key] = value;
  }
  auto it = configs_.find(module);
  if (it == configs_.end()) {
    ZLOG(6, "%s config value %s (key=%s), will be applied later", module.c_str(), value.c_str(), key.c_str());
    return -2;
  }
  int32_t result = 0;
  // One object's failure does not stop the others; the last non-zero code is returned.
  for (Config* c : it->second) {
    const int32_t r = c->set_value(key, value);
    if (r != 0) {
      result = r;
    }
  }
  return result;
}

// pending_ is not cleared, so objects added later still receive the same values.
void ConfigManager::apply_pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& module : pending_) {
    auto it = configs_.find(module.first);
    if (it == configs_.end()) {
      continue;
    }
    for (Config* c : it->second) {
      for (const auto& kv : module.second) {
        (void)c->set_value(kv.first, kv.second);  // each outcome is logged by set_value
      }
    }
  }
}

}  // namespace zelvar
