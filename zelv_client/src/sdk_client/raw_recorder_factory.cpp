// The recorder's factory for clients, in a file of its own: it is linked only where a client asks for it.
#include <memory>
#include <string>
#include <utility>

#include "raw_recorder.h"
#include "raw_recorder_hooks.h"

namespace zelvar {

std::unique_ptr<RawDataReceiver> create_raw_receiver(ClientServices* client, uint16_t port, std::string save_path) {
  return std::make_unique<RawReceiver>(client, port, std::move(save_path));
}

}  // namespace zelvar
