// A capture replayed in-process as the server replays it: the real client library, the callback processor, the
// conversion on its workers and the publisher over a fake port, publishing from a thread of its own. And the
// model's scans made into points by the same publisher, to compare the replay's with point for point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_model.h"
#include "oriel/callback_processor.h"
#include "oriel/data_wrapper.h"
#include "zelvar/zelv_client_types.h"

namespace capture_replay {

constexpr std::uint16_t kPort = 7310;
constexpr const char* kLidar = "127.0.0.1";

// The capture's records written as a pcap file; false (with a failure) when it cannot be written.
bool WriteCapture(const std::string& path, const std::vector<capture_model::Record>& records);

struct Replayed {
  zelvar::ZelvInputLedger ledger;
  oriel::ProcessorLedger processed;
  oriel::QueueStatistics queue;
  std::uint64_t missing = 0;  // the publisher's count of what the published scans lack
  std::vector<std::vector<LidarPoint>> scans;
  bool ended = false;
};

// The capture replayed. Without `overload` the packet queue makes the conversion wait when it is full, as in a
// replay; with it, the queue drops the oldest scans as for a live LiDAR, and the publisher falls behind again and
// again, in the middle of scans too.
Replayed Replay(const std::string& path, bool overload = false);

// The scans as the publisher makes them of their packets, converted in their order.
std::vector<std::vector<LidarPoint>> ScansOf(const std::vector<capture_model::Datagram>& datagrams,
                                             const std::vector<capture_model::Scan>& scans);

// Replays the records (written to `path`) and compares the replay with the model: each count exactly, and every
// published scan point for point, with what it lacks. With `overload`, the published scans are the model's in
// their order with some left out, and every packet of those left out counts as dropped by the queue. The model.
capture_model::Expected CheckReplay(const std::string& path, const std::vector<capture_model::Record>& records,
                                    const std::vector<capture_model::Datagram>& datagrams, bool overload = false);

bool SamePoints(const std::vector<LidarPoint>& a, const std::vector<LidarPoint>& b);

}  // namespace capture_replay
