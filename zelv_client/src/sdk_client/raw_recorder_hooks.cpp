// The factory through which clients create their raw-data receiver.
#include "raw_recorder_hooks.h"

#include <mutex>
#include <utility>

namespace zelvar {

namespace {

std::mutex g_factory_mutex;  // guards g_factory
RawReceiverFactory g_factory;

}  // namespace

RawReceiverFactory raw_receiver_factory() {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  if (g_factory) return g_factory;
  return create_raw_receiver;
}

RawReceiverFactory set_raw_receiver_factory(RawReceiverFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  RawReceiverFactory previous = g_factory ? g_factory : RawReceiverFactory(create_raw_receiver);
  g_factory = std::move(factory);
  return previous;
}

}  // namespace zelvar
