// Gives the test process (and the processes it starts) a DDS domain and tag of its own, so that
// tests running in parallel do not see each other's services. Call before the first ara::com use.
// Domains stay at 1..99: a domain's discovery ports (7400 + 250 x domain + ...) then lie below the kernel's
// ephemeral range, so no DDS datagram of another test reaches a test socket bound to port 0.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace ara_com_test {

inline void IsolateMiddleware() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  std::random_device random;
  const std::string tag = "test_" + std::to_string(pid) + "_" + std::to_string(random() % 1000000);
  ::setenv("ARA_COM_DOMAIN_ID", std::to_string(1 + pid % 99).c_str(), 1);
  ::setenv("ARA_COM_DDS_TAG", tag.c_str(), 1);
  if (std::getenv("CYCLONEDDS_URI") == nullptr) {
    ::setenv("CYCLONEDDS_URI", "file://" ARA_COM_TEST_CONFIG_DIR "/cyclonedds-loopback.xml", 1);
  }
}

}  // namespace ara_com_test
