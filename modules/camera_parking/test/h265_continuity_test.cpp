// H265Continuity: which of a camera's H.265 images may go out after one did not reach the receivers.
#include "camera_parking/h265_continuity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace camera_parking {
namespace {

// One stream of the camera, in the encoder's order.
struct Step {
  enum Kind { kPicture, kLost } kind;
  bool key = false;
  bool admitted = false;  // kPicture: whether it may go out
  bool episode = false;   // kLost: whether an episode starts (the caller says so)
};

TEST(H265Continuity, PPicturesAfterALostImageWaitForTheNextKeyFrame) {
  const std::vector<Step> steps = {
      {Step::kPicture, true, true},        // 0
      {Step::kPicture, false, true},       // 1
      {Step::kLost, false, false, true},   // 2: the node could not publish it
      {Step::kPicture, false, false},      // 3
      {Step::kPicture, false, false},      // 4
      {Step::kPicture, true, true},        // 5: refers to nothing earlier
      {Step::kPicture, false, true},       // 6
      {Step::kLost, false, false, true},   // 7: refused by the transport
      {Step::kLost, false, false, false},  // 8: the same episode
      {Step::kPicture, false, false},      // 9
      {Step::kPicture, true, true},        // 10
  };
  H265Continuity continuity;
  for (std::uint64_t frame = 0; frame < steps.size(); ++frame) {
    SCOPED_TRACE(frame);
    const Step& step = steps[frame];
    if (step.kind == Step::kPicture) {
      EXPECT_EQ(continuity.admit(step.key), step.admitted);
    } else {
      EXPECT_EQ(continuity.lost(), step.episode);
    }
  }
  EXPECT_FALSE(continuity.withholding());
  EXPECT_EQ(continuity.withheldCount(), 3u) << "frames 3, 4 and 9";
}

}  // namespace
}  // namespace camera_parking
