// Data side of a provided port: writes the data to send into a freshly allocated sample.
#pragma once

#include "ap-cm-wrapper/ComTypes.h"

namespace ap::cm {

template <typename T>
class PubDataWrapper {
 public:
  using Sample = EventSample<T>;

  // Called by PubWrapper::Publish on the publishing thread with a non-empty, value-initialised sample.
  virtual void FillSample(Sample& sample) = 0;
  virtual ~PubDataWrapper() = default;
};

}  // namespace ap::cm
