#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "can/command_sources.h"

namespace {

constexpr const char* kPort = "tarnis/tarnis/Lat2CANRPort";
const std::string kGone =
    "No provider of SWC2CAN left @ tarnis/tarnis/Lat2CANRPort: frame 0xA1 goes on with the last value kept\n";
const std::string kBack = "A provider of SWC2CAN is back @ tarnis/tarnis/Lat2CANRPort\n";
std::string Contested(std::size_t n) {
  return std::to_string(n) +
         " providers of SWC2CAN matched at once @ tarnis/tarnis/Lat2CANRPort: their commands take turns in frame 0xA1\n";
}

// Providers matched after each send cycle, and what is said then: one line per episode, and the cycles without a
// provider counted only once one had been there.
TEST(CommandSourceWatch, SaysEachEpisodeOnceAndCountsTheCyclesWithoutAProvider) {
  struct Step {
    std::size_t providers;
    std::string said;
  };
  const std::vector<Step> steps = {
      {0, ""},                      // none yet: the start, nothing kept
      {0, ""},
      {1, ""},                      // the first provider
      {1, ""},
      {0, kGone},                   // it left: cycle 1 without
      {0, ""},                      // cycle 2
      {0, ""},                      // cycle 3
      {1, kBack},
      {2, Contested(2)},            // two at once
      {3, ""},                      // still contested
      {1, ""},
      {2, Contested(2)},            // a new episode
      {0, kGone},                   // cycle 4
      {2, kBack + Contested(2)},
  };
  can::CommandSourceWatch watch(kPort);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(watch.Observe(steps[i].providers), steps[i].said) << "step " << i;
  }
  EXPECT_EQ(watch.CyclesWithoutProvider(), 4u);
}

}  // namespace
