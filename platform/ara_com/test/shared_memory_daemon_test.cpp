// Which process holds the shared-memory daemon's lock (the kernel's lock list, the lock itself), and whether a
// configuration uses shared memory.
#include "shared_memory_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "test_support/scratch_dir.h"

namespace {

using ara::com::internal::dds::EnablesSharedMemory;
using ara::com::internal::dds::LockHolder;
using ara::com::internal::dds::LockState;
using ara::com::internal::dds::ProbeLock;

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

// A lock taken through another open file (as the daemon's, which may be in another pid namespace) is held; once
// it is given back, free; and the probe takes nothing that a daemon starting then would be refused.
TEST(SharedMemoryDaemon, TheLockItselfSaysWhetherItIsHeld) {
  test_support::ScratchDir dir;
  const std::string file = dir.Write("roudi.lock", "");
  const int daemon = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int watch = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(daemon, 0);
  ASSERT_GE(watch, 0);
  EXPECT_EQ(ProbeLock(watch), LockState::kFree);
  ASSERT_EQ(::flock(daemon, LOCK_EX | LOCK_NB), 0) << "the probe kept the lock";
  EXPECT_EQ(ProbeLock(watch), LockState::kHeld);
  EXPECT_EQ(ProbeLock(watch), LockState::kHeld);
  ASSERT_EQ(::flock(daemon, LOCK_UN), 0);
  EXPECT_EQ(ProbeLock(watch), LockState::kFree);
  EXPECT_EQ(::flock(daemon, LOCK_EX | LOCK_NB), 0) << "the probe kept the lock";
  ::close(daemon);
  EXPECT_EQ(ProbeLock(watch), LockState::kFree);
  ::close(watch);
  EXPECT_EQ(ProbeLock(watch), LockState::kUnknown);
}

TEST(SharedMemoryDaemon, AConfigurationUsesSharedMemoryWhenItsLastSettingSaysSo) {
  test_support::ScratchDir dir;
  const std::string on = "file://" + dir.Write("on.xml",
                                               "<CycloneDDS><Domain><SharedMemory><Enable>true</Enable>"
                                               "<LogLevel>warn</LogLevel></SharedMemory></Domain></CycloneDDS>");
  const std::string off = dir.Write("off.xml",
                                    "<CycloneDDS><Domain><SharedMemory>\n  <Enable> false </Enable>\n"
                                    "</SharedMemory></Domain></CycloneDDS>");
  const std::string commented = "file://" + dir.Write("commented.xml",
                                                      "<!-- <SharedMemory><Enable>true</Enable></SharedMemory> -->"
                                                      "<CycloneDDS><Domain/></CycloneDDS>");
  const struct {
    std::string configuration;
    bool enabled;
  } cases[] = {
      {"file://" ARA_COM_TEST_CONFIG_DIR "/cyclonedds-shm.xml", true},
      {"file://" ARA_COM_TEST_CONFIG_DIR "/cyclonedds-loopback.xml", false},
      {"file://" ARA_COM_TEST_CONFIG_DIR "/cyclonedds-machines.xml", false},
      {on, true},
      {off, false},  // a path without file://
      {on + "," + off, false},
      {off + "," + on, true},
      {on + ",<Discovery><Tag>t</Tag></Discovery>", true},
      {on + ",<SharedMemory><Enable>false</Enable></SharedMemory>", false},
      {"<sharedmemory><enable>TRUE</enable></sharedmemory>", true},
      {commented, false},
      {"<SharedMemory><LogLevel>warn</LogLevel></SharedMemory>", false},
      {"file://" + dir.File("missing.xml"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnablesSharedMemory(c.configuration), c.enabled) << c.configuration;
  }
}

}  // namespace
