// What a module of a LiDAR client needs to register its configuration: the client's configuration registry.
// The client implements it; ConfigManagerRegistrar serves a bare ConfigManager.
#pragma once

#include "zelv_utils/config.h"

namespace zelvar {

class ClientConfigRegistrar {
 public:
  virtual ~ClientConfigRegistrar() = default;
  // Registers a module configuration (not null) and applies the values given earlier for its module.
  virtual void add_config(Config* config) = 0;
  // Unregisters it; the module must have been registered.
  virtual void remove_config(Config* config) = 0;
};

// Forwards to a ConfigManager that outlives it.
class ConfigManagerRegistrar : public ClientConfigRegistrar {
 public:
  explicit ConfigManagerRegistrar(ConfigManager& manager) : manager_(manager) {}
  void add_config(Config* config) override { manager_.add_config(config); }
  void remove_config(Config* config) override { manager_.remove_config(config); }

 private:
  ConfigManager& manager_;
};

}  // namespace zelvar
