// The part of every input that the read stage drives directly.
#include "base_input.h"

namespace zelvar {

BaseInput::BaseInput(ClientServices* client_services, const ZelvInputParam& open_param)
    : client(client_services), source(open_param.source), param(open_param) {}

BaseInput::~BaseInput() = default;

int BaseInput::set_running() {
  running.store(true);
  return 1;
}

void BaseInput::request_stop() {
  bool expected = true;
  running.compare_exchange_strong(expected, false);
}

}  // namespace zelvar
