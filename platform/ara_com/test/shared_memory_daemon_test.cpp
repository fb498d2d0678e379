// Which process holds the shared-memory daemon's lock, from the kernel's lock list.
#include <gtest/gtest.h>

#include <string>

#include "shared_memory_daemon.h"

namespace {

using ara::com::internal::dds::LockHolder;

TEST(SharedMemoryDaemon, TheLockHolderIsTheProcessHoldingThatInode) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 880 00:19:6045 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4242 00:2f:1234 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 5151 00:2f:1234 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 77 00:2f:12345 0 EOF\n";
  struct Case {
    std::string locks;
    unsigned long inode;
    pid_t holder;
  };
  const Case cases[] = {
      {locks, 1234, 4242},  // not the waiter after "->"
      {locks, 12345, 77},   // the whole inode, not a prefix
      {locks, 6045, 880},
      {locks, 999, 0},
      {"", 1234, 0},
      {"2: FLOCK  ADVISORY  WRITE x 00:2f:1234 0 EOF\n", 1234, 0},
      {"2: FLOCK  ADVISORY\n", 1234, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LockHolder(c.locks, c.inode), c.holder) << c.inode << " in\n" << c.locks;
}

}  // namespace
