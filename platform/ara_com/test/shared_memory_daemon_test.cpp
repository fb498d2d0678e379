// Which process holds the shared-memory daemon's lock, from the kernel's lock list.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>

#include "shared_memory_daemon.h"

namespace {

using ara::com::internal::dds::LockedFileId;
using ara::com::internal::dds::LockHolder;

TEST(SharedMemoryDaemon, TheLockHolderIsTheProcessHoldingThatFile) {
  // Each daemon of a test's own keeps its lock file in a /tmp of its own: the same inode on other devices.
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 880 00:19:6045 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 4242 00:2f:1234 0 EOF\n"
      "2: -> FLOCK  ADVISORY  WRITE 5151 00:2f:1234 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 77 00:2f:12345 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 31 00:29:2 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 32 00:2b:2 0 EOF\n"
      "6: FLOCK  ADVISORY  WRITE 33 fd:1a:2 0 EOF\n";
  struct Case {
    std::string locks;
    std::string file;
    pid_t holder;
  };
  const Case cases[] = {
      {locks, "00:2f:1234", 4242},  // not the waiter after "->"
      {locks, "00:2f:12345", 77},   // the whole inode, not a prefix
      {locks, "00:19:6045", 880},
      {locks, "00:2b:2", 32},       // its own device's, not the first of that inode
      {locks, "00:29:2", 31},
      {locks, "fd:1a:2", 33},
      {locks, "00:2c:2", 0},        // that inode only on other devices
      {locks, "00:2f:999", 0},
      {"", "00:2f:1234", 0},
      {"2: FLOCK  ADVISORY  WRITE x 00:2f:1234 0 EOF\n", "00:2f:1234", 0},
      {"2: FLOCK  ADVISORY\n", "00:2f:1234", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LockHolder(c.locks, c.file), c.holder) << c.file << " in\n" << c.locks;
}

// As the kernel writes it: the device's major and minor number in hex, at least two digits each.
TEST(SharedMemoryDaemon, AFileIsNamedAsTheLockListNamesIt) {
  EXPECT_EQ(LockedFileId(makedev(0, 0x2b), 2), "00:2b:2");
  EXPECT_EQ(LockedFileId(makedev(0xfd, 0x1a), 6045), "fd:1a:6045");
  EXPECT_EQ(LockedFileId(makedev(259, 3), 12345), "103:03:12345");
}

}  // namespace
