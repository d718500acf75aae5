// The mask clean-up toolkit of MaskOperation.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "operations/framework/op_core.h"
#include "support/log_capture.h"

namespace vx {
namespace {

// The smallest concrete MaskOperation, present so that the inherited clean-up methods can be
// called on an object. Its class name is also the prefix of the log lines checked below.
class Cleaner : public MaskOperation {
  VX_OPERATION_CLASS(Cleaner, "")

 protected:
  // The tests call the clean-up methods directly, so this has no mask to produce.
  std::optional<Image> do_apply(const CaptureSet&, const std::optional<Image>&,
                                const ParamMap&) override {
    return std::nullopt;
  }
};

// A 0/255 8-bit mask from rows of '#' (inside) and '.' (outside).
Image mask_of(std::initializer_list<const char*> rows, DType t = DType::UInt8) {
  const int h = static_cast<int>(rows.size());
  // The width is taken from the first row; the other rows must be at least as long, or the loop
  // reads past their end.
  const int w = static_cast<int>(std::strlen(*rows.begin()));
  Image img = Image::zeros(h, w, t);
  int r = 0;
  for (const char* row : rows) {
    for (int c = 0; c < w; ++c) {
      if (row[c] != '#') continue;
      if (t == DType::Float32) {
        // A fraction below one, to show that float masks count any positive value as inside.
        img.mutable_mat().at<float>(r, c) = 0.5f;
      } else {
        // Bool images store 1 for inside, and 8-bit masks store 255.
        img.mutable_mat().at<uint8_t>(r, c) = t == DType::Bool ? 1 : 255;
      }
    }
    ++r;
  }
  return img;
}

// Turns a mask back into text and checks on the way that it is 8-bit and holds nothing but 0 and
// 255. It therefore accepts only UInt8 masks, even for inputs.
std::vector<std::string> rows_of(const Image& m) {
  EXPECT_EQ(m.dtype(), DType::UInt8);
  std::vector<std::string> out;
  for (int r = 0; r < m.rows(); ++r) {
    std::string row;
    for (int c = 0; c < m.cols(); ++c) {
      const uint8_t v = m.mat().at<uint8_t>(r, c);
      EXPECT_TRUE(v == 0 || v == 255);
      row += v ? '#' : '.';
    }
    out.push_back(row);
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(RemoveSmallObjects, SizeBoundaryWithEightConnectivity) {
  const Cleaner op;
  // Objects of 3 pixels (diagonal, 8-connected), 4 pixels and 1 pixel.
  const Image m = mask_of({
      "#.....##",
      ".#....##",
      "..#.....",
      "......#.",
  });
  // An object is removed when its size is at most min_size: at 3 the diagonal goes and the 4-pixel
  // square stays.
  EXPECT_EQ(rows_of(op.remove_small_objects(m, 3)), (Rows{
                                                        "......##",
                                                        "......##",
                                                        "........",
                                                        "........",
                                                    }));
  // At 2 the diagonal survives whole, which needs 8-connectivity; with 4-connectivity it would be
  // three objects of one pixel.
  EXPECT_EQ(rows_of(op.remove_small_objects(m, 2)), (Rows{
                                                        "#.....##",
                                                        ".#....##",
                                                        "..#.....",
                                                        "........",
                                                    }));
  // No object has zero pixels, so a limit of 0 removes nothing.
  EXPECT_EQ(rows_of(op.remove_small_objects(m, 0)), rows_of(m));
}

TEST(RemoveSmallObjects, BoolAndEmptyMasksAndLogLines) {
  const Cleaner op;
  test::LogCapture log;
  const Image b = mask_of({"##..", "##..", "...#"}, DType::Bool);
  // The input is Bool, yet the result must be a 0/255 8-bit mask, which rows_of() verifies.
  EXPECT_EQ(rows_of(op.remove_small_objects(b, 1)), (Rows{"##..", "##..", "...."}));
  EXPECT_TRUE(log.has("DEBUG", "Cleaner.remove_small_objects: Starting with min_size=1"));
  EXPECT_TRUE(log.has("DEBUG", "Cleaner.remove_small_objects: Removed 1 small objects"));
  log.clear();
  // Uses the default min_size on a mask without objects; the result stays empty and the log
  // reports 0.
  const Image none = op.remove_small_objects(Image::zeros(3, 4, DType::UInt8));
  EXPECT_EQ(rows_of(none), (Rows{"....", "....", "...."}));
  EXPECT_TRUE(log.has("DEBUG", "Cleaner.remove_small_objects: Removed 0 small objects"));
}

TEST(RemoveSmallObjects, FailureReturnsTheInputItself) {
  const Cleaner op;
  test::LogCapture log;
  // Three channels do not make a mask, which brings about the failure.
  const Image rgb = Image::zeros(4, 4, DType::UInt8, 3);
  const Image out = op.remove_small_objects(rgb, 5);
  // On failure the caller gets the same buffer back, not a copy or an empty mask, and the
  // exception does not escape.
  EXPECT_TRUE(out.shares_buffer_with(rgb));
  EXPECT_EQ(out.channels(), 3);
  int errors = 0;
  for (const auto& r : log.records()) {
    // A result of 0 from rfind(..., 0) means that the record starts with this text.
    if (r.rfind("ERROR: Cleaner.remove_small_objects: Error - ", 0) == 0) ++errors;
  }
  EXPECT_EQ(errors, 1);
}

TEST(RemoveOnePixels, ErodesWithTheDefaultAnchor) {
  const Cleaner op;
  const Image m = mask_of({
      "..#.....",
      "...###..",
      "...###..",
      "...###..",
      "########",
  });
  // A pixel stays where it and its left, upper and upper-left neighbours are set.
  EXPECT_EQ(rows_of(op.remove_one_pixels(m)), (Rows{
                                                  "........",
                                                  "........",
                                                  "....##..",
                                                  "....##..",
                                                  "....##..",
                                              }));
  // A kernel of one pixel leaves the mask as it was, and so do zero iterations below.
  EXPECT_EQ(rows_of(op.remove_one_pixels(m, 1)), rows_of(m));
  EXPECT_EQ(rows_of(op.remove_one_pixels(m, 2, 0)), rows_of(m));
  EXPECT_EQ(rows_of(op.remove_one_pixels(mask_of({"##", "##"}, DType::Bool))),
            (Rows{"##", "##"}));  // the border never erodes

  test::LogCapture log;
  // Called only for its log lines, which also show the defaults: a kernel of 2 and one iteration.
  op.remove_one_pixels(m);
  EXPECT_TRUE(
      log.has("DEBUG", "Cleaner.remove_one_pixels: Starting with kernel_size=2, iterations=1"));
  EXPECT_TRUE(log.has("DEBUG", "Cleaner.remove_one_pixels: Erosion completed successfully"));
  log.clear();
  // A negative kernel size fails inside the method, which then hands back its input.
  const Image out = op.remove_one_pixels(m, -1);
  EXPECT_TRUE(out.shares_buffer_with(m));
  EXPECT_EQ(log.records().size(), 2u);  // the starting line and one error line
  EXPECT_TRUE(log.contains("Cleaner.remove_one_pixels: Error - "));
}

TEST(FillSmallHoles, ClosesGapsNarrowerThanTheElement) {
  const Cleaner op;
  const Image m = mask_of({
      "...........",
      "...........",
      "..###.###..",
      "..#.#.###..",
      "..###.###..",
      "...........",
      "...........",
  });
  // An element of one pixel cannot bridge a gap.
  EXPECT_EQ(rows_of(op.fill_small_holes(m, 1)), rows_of(m));
  // The hole is filled and the two squares one column apart are joined.
  EXPECT_EQ(rows_of(op.fill_small_holes(m, 3)), (Rows{
                                                    "...........",
                                                    "...........",
                                                    "..#######..",
                                                    "..#######..",
                                                    "..#######..",
                                                    "...........",
                                                    "...........",
                                                }));
  // Any positive value counts as inside, fractions included.
  const Image f =
      mask_of({".......", ".......", "..###..", "..#.#..", "..###..", ".......", "......."},
              DType::Float32);
  // The mask goes in as 0.5 and comes out as 255 in 8 bits, with its hole closed.
  EXPECT_EQ(rows_of(op.fill_small_holes(f, 3)),
            (Rows{".......", ".......", "..###..", "..###..", "..###..", ".......", "......."}));
}

TEST(Watershed, SplitsTwoTouchingDiscs) {
  const Cleaner op;
  // An all-zero mask has no objects to separate and must come back empty, without an error.
  const Image none = op._apply_watershed_separation(Image::zeros(20, 20, DType::UInt8));
  EXPECT_EQ(cv::countNonZero(none.mat()), 0);

  // Two discs of radius 15 joined by a neck 5 pixels high: the neck's
  // distance values stay below 0.3 of the largest.
  Image two = Image::zeros(80, 110, DType::UInt8);
  cv::circle(two.mutable_mat(), {30, 40}, 15, 255, cv::FILLED);
  cv::circle(two.mutable_mat(), {75, 40}, 15, 255, cv::FILLED);
  // The neck covers rows 38 to 42, so its distance to the background reaches about 3, against
  // about 4.5 for 0.3 of a disc's radius of 15.
  cv::rectangle(two.mutable_mat(), cv::Rect(30, 38, 45, 5), 255, cv::FILLED);
  cv::Mat labels;
  // The count includes the background, so 2 means a single object.
  ASSERT_EQ(cv::connectedComponents(two.mat(), labels, 8), 2);  // one object
  const Image split = op._apply_watershed_separation(two);
  EXPECT_EQ(cv::connectedComponents(split.mat(), labels, 8), 3);  // background + 2
  // Pixels are addressed as row, column, while the circle centres above are x, y: both centres lie
  // on row 40, in columns 30 and 75.
  EXPECT_NE(labels.at<int>(40, 30), labels.at<int>(40, 75));
  EXPECT_EQ(split.mat().at<uint8_t>(40, 30), 255);
  EXPECT_EQ(split.mat().at<uint8_t>(40, 75), 255);
  int line = 0;  // zeros along the neck's middle row between the discs
  // The discs end at about columns 45 and 60, so columns 46 to 59 hold only the neck. At least one
  // of them must have been cleared to part the objects.
  for (int c = 46; c < 60; ++c) line += split.mat().at<uint8_t>(40, c) == 0;
  EXPECT_GE(line, 1);

  Image one = Image::zeros(60, 60, DType::UInt8);
  cv::circle(one.mutable_mat(), {30, 30}, 15, 255, cv::FILLED);
  // A single disc must not be split: the background and one object remain.
  EXPECT_EQ(cv::connectedComponents(op._apply_watershed_separation(one).mat(), labels, 8), 2);
}

}  // namespace
}  // namespace vx
