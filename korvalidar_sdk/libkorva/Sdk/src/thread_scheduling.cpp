/*
 * Requests a scheduling policy and priority for the calling thread, then reads back and prints
 * what the system reports, so a refused request shows as a difference between the two printed
 * lines.
 */
#include "korva/lidar/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace korva::lidar {

void SetThreadScheduling(int policy, int priority) {
  const pthread_t self = pthread_self();
  // The kernel's thread id, which tools such as ps and top show, unlike the pthread_t.
  const long tid = ::syscall(SYS_gettid);
  std::printf("set thread %lu, tid %ld, policy %d and priority %d\n", static_cast<unsigned long>(self), tid, policy,
              priority);
  sched_param param{};
  param.sched_priority = priority;
  (void)pthread_setschedparam(self, policy, &param);  // tolerated: the lines read back show what holds
  int current_policy = 0;
  sched_param current{};
  (void)pthread_getschedparam(self, &current_policy, &current);
  std::printf("get thead %lu, tid %ld, policy %d and priority %d\n", static_cast<unsigned long>(self), tid,
              current_policy, current.sched_priority);
}

void ApplyThreadPriority(int priority) {
  // Zero or below leaves the thread's scheduling untouched; SCHED_FIFO priorities on Linux run
  // from 1 to 99.
  if (priority > 0) SetThreadScheduling(SCHED_FIFO, priority);
}

}  // namespace korva::lidar
