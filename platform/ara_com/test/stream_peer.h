// The lines of a streaming peer (peer.cpp, "ara_com_peer stream ...") that the cross-process tests read.
#pragma once

#include <chrono>
#include <sstream>
#include <string>

#include "test_support/child_process.h"

namespace ara_com_test {

// "stopped <numbered> <sent> <failed> <longest send ms>" of the streaming peer.
struct Stopped {
  long numbered = -1;
  long sent = -1;
  long failed = -1;
  long longest_send_ms = -1;  // the longest one Send took: how long the writer itself was held
};

// Tells the streaming peer to stop and reads its line (each count -1 when it did not say it within `limit`).
inline Stopped StopStream(test_support::ChildProcess& provider, std::chrono::milliseconds limit) {
  Stopped stopped;
  std::string line;
  if (provider.WriteLine("stop") && provider.WaitForLine("stopped", &line, limit)) {
    std::istringstream(line.substr(line.find("stopped") + 7)) >> stopped.numbered >> stopped.sent >> stopped.failed >>
        stopped.longest_send_ms;
  }
  return stopped;
}

}  // namespace ara_com_test
