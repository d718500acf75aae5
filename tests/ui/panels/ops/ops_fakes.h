#pragma once
// Fake result operations for the result operations panel tests, registered
// while an OpsRegistryTest runs, and small in-memory captures.
//
//   category        key                        requirement            parameters
//   generic         generic.plain              none                   none
//   generic         generic.broken             none (run fails)       none
//   generic         generic.with_mask          mask "*"               bins INT 10
//   generic         generic.with_blob          masks "BLOB_*", "thr?" none
//   photosynthesis  photosynthesis.fv_fm       PSD                    low FLOAT 0.5, label STRING
//   photosynthesis  photosynthesis.light       any of PSL, PMT        none
//   photosynthesis  photosynthesis.pixels      PSD                    size IMAGE_PIXEL_RANGE [10,
//   500],
//                                                                     channel CHANNEL_CHOICE "Fm"
//   photosynthesis  photosynthesis.failing     PSD (run fails)        none
//   spectral        spectral.ndvi              SPC and CLR            none
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/capture_group.h"

namespace vx::test {

// A capture "plant" of `rows` x `cols` frames, one measurement per type
// code, each holding the images named in `images` (uint16 frames).
std::shared_ptr<CaptureSet> plant_capture(const std::vector<std::string>& types = {"PSD"},
                                          int rows = 6, int cols = 8,
                                          const std::vector<std::string>& images = {"F0", "Fm"});

class OpsRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vx::test
