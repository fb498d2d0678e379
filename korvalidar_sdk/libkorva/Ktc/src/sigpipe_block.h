// Blocks SIGPIPE in the calling thread for the guard's life, for library calls that write to a socket without
// MSG_NOSIGNAL (OpenSSL's). A SIGPIPE raised meanwhile is consumed before the old mask returns, unless one was
// already pending when the guard began (that one is left for its owner).
#pragma once

#include <signal.h>

namespace korva::lidar {

class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
};

}  // namespace korva::lidar
