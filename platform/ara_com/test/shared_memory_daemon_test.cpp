// Which process holds the shared-memory daemon's lock, from the kernel's lock list.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>

#include "shared_memory_daemon.h"

namespace {

using ara::com::internal::dds::LockHolder;

TEST(SharedMemoryDaemon, TheLockHolderIsTheProcessHoldingThatInodeOfThatDevice) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 880 00:19:6045 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4242 00:2f:1234 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 5151 00:2f:1234 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 77 00:2f:12345 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 99 103:02:1234 0 EOF\n";
  // Another file system's lock on the same inode number first, as the locks of several tmpfs mounts are listed.
  const std::string same_inode_elsewhere =
      "1: FLOCK  ADVISORY  WRITE 310 00:30:1234 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 311 00:31:1234 0 EOF\n";
  struct Case {
    std::string locks;
    dev_t device;
    unsigned long inode;
    pid_t holder;
  };
  const Case cases[] = {
      {locks, makedev(0, 0x2f), 1234, 4242},  // not the waiter after "->"
      {locks, makedev(0, 0x2f), 12345, 77},   // the whole inode, not a prefix
      {locks, makedev(0, 0x19), 6045, 880},
      {locks, makedev(0x103, 2), 1234, 99},  // the device numbers are hexadecimal
      {locks, makedev(0, 0x2e), 1234, 0},
      {locks, makedev(0, 0x2f), 999, 0},
      {same_inode_elsewhere, makedev(0, 0x31), 1234, 311},
      {same_inode_elsewhere, makedev(0, 0x32), 1234, 0},
      {"", makedev(0, 0x2f), 1234, 0},
      {"2: FLOCK  ADVISORY  WRITE x 00:2f:1234 0 EOF\n", makedev(0, 0x2f), 1234, 0},
      {"2: FLOCK  ADVISORY  WRITE 4242 2f:1234 0 EOF\n", makedev(0, 0x2f), 1234, 0},
      {"2: FLOCK  ADVISORY  WRITE 4242 0x:2f:1234 0 EOF\n", makedev(0, 0x2f), 1234, 0},
      {"2: FLOCK  ADVISORY\n", makedev(0, 0x2f), 1234, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LockHolder(c.locks, c.device, c.inode), c.holder) << c.inode << " in\n" << c.locks;
  }
}

}  // namespace
