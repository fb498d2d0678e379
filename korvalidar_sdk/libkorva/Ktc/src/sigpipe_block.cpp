/*
 * Blocks the signal first and only then records whether one is pending, so the destructor can tell
 * a SIGPIPE raised under the guard from an older one.
 */
#include "sigpipe_block.h"

#include <pthread.h>
#include <time.h>

namespace korva::lidar {

namespace {
bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigemptyset(&pipe_set_);
  sigaddset(&pipe_set_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  was_pending_ = SigpipePending();
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!was_pending_ && SigpipePending()) {
    const timespec no_wait{0, 0};
    // The zero time-out makes this return at once; unmasking first would deliver the signal
    // instead.
    sigtimedwait(&pipe_set_, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace korva::lidar
