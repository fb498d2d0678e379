// Scheduling of the calling thread.
#pragma once

namespace korva::lidar {

// Prints "set thread %lu, tid %ld, policy %d and priority %d", sets the calling thread's policy and priority,
// reads them back and prints "get thead %lu, tid %ld, policy %d and priority %d" with the values in force.
// Failures are not reported (the values read back show them). Any thread, for itself.
void SetThreadScheduling(int policy, int priority);

// The library's threads: SCHED_FIFO at `priority` when it is positive; 0 leaves the scheduling unchanged.
void ApplyThreadPriority(int priority);

}  // namespace korva::lidar
