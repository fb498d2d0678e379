// Data side of a required port: consumes every received sample.
#pragma once

#include "ap-cm-wrapper/ComTypes.h"

namespace ap::cm {

template <typename T>
class SubDataWrapper {
 public:
  using Sample = ReceivedSample<T>;

  // Called on the platform's receive-handler thread, once per sample, in delivery order; no lock of the
  // wrapper is held. State that other threads read is guarded by the data wrapper itself.
  virtual void OnData(Sample sample) = 0;
  virtual ~SubDataWrapper() = default;
};

}  // namespace ap::cm
