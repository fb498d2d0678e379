/*
 * Turns the provider count of each call into console lines, written only on a change: the last
 * provider left, one came back, or several matched at once.
 */
#include "can/command_sources.h"

namespace can {

std::string CommandSourceWatch::Observe(std::size_t providers) {
  std::string lines;
  if (providers == 0) {
    if (had_provider_) {
      // Counts each such call, though the line below appears once; calls before the first provider
      // do not count.
      without_provider_.fetch_add(1);
      if (!gone_) {
        gone_ = true;
        lines += std::string("No provider of SWC2CAN left @ ") + port_ +
                 ": frame 0xA1 goes on with the last value kept\n";
      }
    }
  } else {
    if (gone_) lines += std::string("A provider of SWC2CAN is back @ ") + port_ + "\n";
    had_provider_ = true;
    gone_ = false;
  }
  if (providers >= 2 && !contested_) {
    lines += std::to_string(providers) + " providers of SWC2CAN matched at once @ " + port_ +
             ": their commands take turns in frame 0xA1\n";
  }
  contested_ = providers >= 2;
  return lines;
}

}  // namespace can
