// FrameLedger: the closing summary's account of a camera's frames, published or lost by reason.
#include "camera_parking/frame_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace camera_parking {
namespace {

TEST(FrameList, NamesRunsOfFramesUpToItsLimitAndCountsTheRest) {
  FrameList list;
  EXPECT_EQ(list.text(), "0");
  list.add(7);
  EXPECT_EQ(list.text(), "1 (frame 7)");
  // Frames 8 and 9 each follow the last frame added, so they extend the run begun by 7 instead of
  // starting new ones.
  list.add(8);
  list.add(9);
  EXPECT_EQ(list.text(), "3 (frames 7-9)");
  // The added frames lie 10 apart, so none joins another's run. With 7-9 already noted, the last
  // of them, 81, is one run over the limit: it shows only as "..." but still counts, 3 + 8 = 11.
  for (std::uint64_t run = 1; run <= FrameList::kNotedRuns; ++run) list.add(10 * run + 1);
  EXPECT_EQ(list.count(), 3 + FrameList::kNotedRuns);
  EXPECT_EQ(list.text(), "11 (frames 7-9, 11, 21, 31, 41, 51, 61, 71, ...)");
}

TEST(FrameLedger, ListsThePublishedFramesAndOnlyTheReasonsThatMetAFrame) {
  FrameLedger<ImageLoss> images;
  EXPECT_EQ(images.text(0), "0 of 0 frames");
  for (std::uint64_t frame : {0, 1, 5, 6, 7}) images.published(frame);
  // Frame 5 is already among the published, so marking it late adds nothing to the total: 5
  // published and 5 lost make 10.
  images.publishedLate(5);
  images.lost(ImageLoss::kEncoderFailed, 2);
  images.lost(ImageLoss::kWithheld, 3);
  images.lost(ImageLoss::kWithheld, 4);
  images.lost(ImageLoss::kNotSentToEncoder, 8);
  images.lost(ImageLoss::kLeftInEncoder, 9);
  EXPECT_EQ(images.total(), 10u);
  EXPECT_EQ(images.lostCount(ImageLoss::kWithheld), 2u);
  // Reasons appear in a fixed order, not the order of the calls: frame 8's comes before frame 2's.
  // The argument supplies the "of 10".
  EXPECT_EQ(images.text(10),
            "5 of 10 frames, 1 of them late (frame 5); not sent to the encoder (in-flight limit): 1 (frame 8); "
            "failed at the encoder: 1 (frame 2); left in the encoder: 1 (frame 9); withheld: 2 (frames 3-4)");

  FrameLedger<PictureLoss> pictures;
  pictures.published(0);
  pictures.lost(PictureLoss::kPreprocessingFailed, 1);
  pictures.lost(PictureLoss::kNoMemoryBuffer, 2);
  pictures.lost(PictureLoss::kRefused, 3);
  pictures.lost(PictureLoss::kNotOffered, 4);
  pictures.lost(PictureLoss::kNoFrameBuffer, 5);
  EXPECT_EQ(pictures.total(), 6u);
  EXPECT_EQ(pictures.text(6),
            "1 of 6 frames; failed in preprocessing: 1 (frame 1); no memory buffer: 1 (frame 2); refused by the "
            "transport: 1 (frame 3); service not offered: 1 (frame 4); no frame buffer: 1 (frame 5)");
}

}  // namespace
}  // namespace camera_parking
