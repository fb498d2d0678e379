// H265Continuity: which of a camera's H.265 images may go out after one did not reach the receivers, and the
// closing note.
#include "camera_parking/h265_continuity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace camera_parking {
namespace {

// One stream of the camera, in the encoder's order.
struct Step {
  enum Kind { kPicture, kDropped, kRefused } kind;
  bool key = false;
  bool admitted = false;  // kPicture: whether it may go out
  bool episode = false;   // kDropped, kRefused: whether an episode starts (the caller says so)
};

TEST(H265Continuity, PPicturesAfterALostImageWaitForTheNextKeyFrame) {
  const std::vector<Step> steps = {
      {Step::kPicture, true, true},           // 0
      {Step::kPicture, false, true},          // 1
      {Step::kDropped, false, false, true},   // 2: the node could not publish it
      {Step::kPicture, false, false},         // 3
      {Step::kPicture, false, false},         // 4
      {Step::kPicture, true, true},           // 5: refers to nothing earlier
      {Step::kPicture, false, true},          // 6
      {Step::kRefused, false, false, true},   // 7: refused by the transport, not withheld
      {Step::kRefused, false, false, false},  // 8: the same episode
      {Step::kPicture, false, false},         // 9
      {Step::kPicture, true, true},           // 10
  };
  H265Continuity continuity;
  for (std::uint64_t frame = 0; frame < steps.size(); ++frame) {
    SCOPED_TRACE(frame);
    const Step& step = steps[frame];
    switch (step.kind) {
      case Step::kPicture:
        EXPECT_EQ(continuity.admit(frame, step.key), step.admitted);
        break;
      case Step::kDropped:
        EXPECT_EQ(continuity.dropped(frame), step.episode);
        break;
      case Step::kRefused:
        EXPECT_EQ(continuity.lost(), step.episode);
        break;
    }
  }
  EXPECT_FALSE(continuity.withholding());
  EXPECT_EQ(continuity.withheldCount(), 4u);
  EXPECT_EQ(continuity.note(), "published late: 0; withheld: 4 (frames 2-4, 9)");
}

TEST(H265Continuity, TheNoteNamesRunsOfFramesUpToItsLimitAndCountsTheRest) {
  H265Continuity continuity;
  EXPECT_EQ(continuity.note(), "published late: 0; withheld: 0");
  continuity.publishedLate(7);
  EXPECT_EQ(continuity.note(), "published late: 1 (frame 7); withheld: 0");
  for (std::uint64_t run = 1; run <= H265Continuity::kNotedRuns + 1; ++run) continuity.publishedLate(10 * run);
  EXPECT_EQ(continuity.lateCount(), H265Continuity::kNotedRuns + 2);
  EXPECT_EQ(continuity.note(), "published late: 10 (frames 7, 10, 20, 30, 40, 50, 60, 70, ...); withheld: 0");
}

}  // namespace
}  // namespace camera_parking
