// A copy of a thread affinity mask, applied by each thread it was given for.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace zelvar {

class CpuAffinity {
 public:
  CpuAffinity() = default;
  // cpuset/cpuset_size: the mask (bytes, as for pthread_setaffinity_np); none when null or 0.
  CpuAffinity(const cpu_set_t* cpuset, size_t cpuset_size) {
    if (cpuset != nullptr && cpuset_size > 0) {
      words_.assign((cpuset_size + sizeof(unsigned long) - 1) / sizeof(unsigned long), 0);
      std::memcpy(words_.data(), cpuset, cpuset_size);
      size_ = cpuset_size;
    }
  }

  bool empty() const { return words_.empty(); }

  // Binds the calling thread: 0 (also without a mask), or pthread_setaffinity_np's error number.
  int apply_to_this_thread() const {
    if (words_.empty()) return 0;
    return pthread_setaffinity_np(pthread_self(), size_, reinterpret_cast<const cpu_set_t*>(words_.data()));
  }

 private:
  std::vector<unsigned long> words_;  // whole words, so the mask is aligned as a cpu_set_t
  size_t size_ = 0;
};

}  // namespace zelvar
