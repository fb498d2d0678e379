/*
 * Adds up a tally of what became of each datagram and puts it into words. The counters and the
 * sender list are plain data that KorvaLidarSdk's LedgerOf fills; the methods here only read them.
 * Total sums the losses and the datagrams handed over, while DescribeLosses names just the losses,
 * through CountOf.
 */
#include "korva/lidar/datagram_ledger.h"

namespace korva::lidar {

std::uint64_t DatagramLedger::Total() const {
  // Each counter with a row in DescribeLosses is also a term here, plus handed_over, so a new loss
  // counter needs both places. taken_by_sender stays out: it splits datagrams by sender, not by
  // outcome.
  return kernel_drops + foreign_sender + empty + oversize + unread_at_stop + cut_short + length_512 + layout_choice +
         unrecognised + refused_by_decode + other_layout + beyond_correction + duplicate + late + fault_messages + loss_statistics_only + mismatched + full_worker_list + in_small_frames +
         in_frames_without_start + in_open_frame_at_stop + queued_at_stop + handed_over;
}

std::string CountOf(std::uint64_t count, const char* noun) {
  // The plural is a bare "s", so a noun must end in the word that takes it: 0 gives "0 datagrams",
  // 1 gives "1 datagram".
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string DatagramLedger::DescribeLosses() const {
  struct Reason {
    std::uint64_t count;
    const char* noun;
    // Appended straight after the noun, hence its leading space; empty where the noun already
    // tells the reason. With kernel_drops 3 and late 1 the text is "3 datagrams dropped by the
    // kernel (receive buffer full), 1 late datagram".
    const char* what;
  };
  const Reason reasons[] = {
      {kernel_drops, "datagram", " dropped by the kernel (receive buffer full)"},
      {foreign_sender, "datagram", " from other senders"},
      {empty, "empty datagram", ""},
      {oversize, "datagram", " longer than 1500 bytes"},
      {unread_at_stop, "datagram", " unread on the socket at the stop"},
      {cut_short, "datagram", " cut short by the end of the capture"},
      {length_512, "datagram", " of 512 bytes"},
      {layout_choice, "datagram", " that chose the layout"},
      {unrecognised, "datagram", " of no known layout"},
      {refused_by_decode, "datagram", " refused by the layout's decode"},
      {other_layout, "datagram", " of another layout"},
      {beyond_correction, "datagram", " beyond the correction"},
      {duplicate, "duplicate datagram", ""},
      {late, "late datagram", ""},
      {fault_messages, "fault message", ""},
      {loss_statistics_only, "datagram", " counted for losses only"},
      {mismatched, "datagram", " of another point count than their frame's"},
      {full_worker_list, "datagram", " dropped from a full worker list"},
      {in_small_frames, "datagram", " in frames of 1000 points or fewer"},
      {in_frames_without_start, "datagram", " in frames discarded without a frame start"},
      {in_open_frame_at_stop, "datagram", " in the frame open at the stop"},
      {queued_at_stop, "datagram", " queued in the library at the stop"},
  };
  std::string text;
  for (const Reason& reason : reasons) {
    if (reason.count == 0) continue;
    if (!text.empty()) text += ", ";
    text += CountOf(reason.count, reason.noun) + reason.what;
  }
  return text;
}

std::string DatagramLedger::DescribeSenders() const {
  // With a single sender there is no split to tell.
  if (taken_by_sender.size() < 2) return "";
  std::string text;
  for (const SenderDatagrams& sender : taken_by_sender) {
    if (!text.empty()) text += ", ";
    text += sender.sender + " (" + std::to_string(sender.datagrams) + ")";
  }
  return text;
}

}  // namespace korva::lidar
