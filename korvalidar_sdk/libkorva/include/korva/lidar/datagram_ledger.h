// What became of the datagrams sent to a Lidar's packet source: every one is either in a frame handed to the
// application (handed_over) or counted under one reason. Timeout markers are no datagrams and appear nowhere.
//
// The sum of all members is the number of datagrams sent to the source's port (for a socket source; a capture
// source has no kernel, sender or socket counts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korva/lidar/source.h"

namespace korva::lidar {

struct DatagramLedger {
  // Refused or lost by the source.
  std::uint64_t kernel_drops = 0;    // dropped by the kernel before they were read (a full receive buffer)
  std::uint64_t foreign_sender = 0;  // from another host than the accepted sender
  std::uint64_t empty = 0;
  std::uint64_t oversize = 0;        // longer than a datagram the library takes (1500 bytes)
  std::uint64_t unread_at_stop = 0;  // still queued on the socket when it was closed
  std::uint64_t cut_short = 0;       // a capture's last record, cut by the end of the file
  // Refused by the library.
  std::uint64_t length_512 = 0;            // 512-byte datagrams, never taken
  std::uint64_t layout_choice = 0;         // the first recognised datagram: it chooses the layout and carries no points
  std::uint64_t unrecognised = 0;          // of no known layout, while none was chosen
  std::uint64_t refused_by_decode = 0;     // refused by the chosen layout's decode (damaged)
  std::uint64_t other_layout = 0;          // announcing another layout than the chosen one
  std::uint64_t beyond_correction = 0;     // with channels the loaded correction does not describe
  std::uint64_t duplicate = 0;             // a sequence number already taken
  std::uint64_t late = 0;                  // a sequence number behind the newest taken
  std::uint64_t fault_messages = 0;        // 99-byte datagrams
  std::uint64_t loss_statistics_only = 0;  // decoded only for the loss counter
  std::uint64_t mismatched = 0;            // another point count than their frame's first packet (or none)
  std::uint64_t full_worker_list = 0;      // dropped from a full worker list before their points were computed
  // In frames that were not handed over.
  std::uint64_t in_small_frames = 0;          // frames of 1000 points or fewer
  std::uint64_t in_frames_without_start = 0;  // discarded when a frame reached its packet capacity
  std::uint64_t in_open_frame_at_stop = 0;
  std::uint64_t queued_at_stop = 0;  // in the library's rings, or in hand, at the stop
  // Delivered: in frames handed to the application.
  std::uint64_t handed_over = 0;

  // Not a reason: with a source that takes any sender's datagrams, how many it took from each (empty otherwise).
  std::vector<SenderDatagrams> taken_by_sender;

  // Every datagram of the ledger.
  std::uint64_t Total() const;
  // The counts that are not zero but handed_over, each as "<count> <reason>", joined by ", " ("" when none).
  std::string DescribeLosses() const;
  // When datagrams of more than one sender were taken: "<address> (<count>), ..." in the source's order (else "").
  std::string DescribeSenders() const;
};

// "1 datagram", "2 datagrams": a count and a noun in its number.
std::string CountOf(std::uint64_t count, const char* noun);

}  // namespace korva::lidar
