/*
 * Checks the helpers shared by the region operations: finding connected objects, putting them in
 * reading order, sizing and drawing their numbers, and combining masks. Detection optionally
 * closes gaps, labels the components, filters them by area and returns the surviving records
 * together with the label image. Its two styles share those results but differ in their log and
 * error texts, which the tests check word for word. The last test looks the operations up in the
 * registry and compares their names, flags and parameters with a table.
 */
#include "operations/mask/regions/region_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "operations/mask/op_scan.h"
#include "operations/mask/regions/region_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using regions::DetectionStyle;
using test::mask_of;

// Defaults to no merging and the Auto ROI texts, so most tests need to give just the area bounds.
regions::Detection detect(const Image& mask, int64_t lo, int64_t hi, int64_t merge = 0,
                          DetectionStyle style = DetectionStyle::AutoRoi) {
  return regions::find_connected_regions(mask, lo, hi, merge, style);
}

TEST(Detection, AreaBoundsAreInclusiveAndTheLabelImageKeepsRejectedComponents) {
  // Labels in raster order: A 2x2 (1), C 1x1 (2), B 3x3 (3), D 4x4 (4).
  const Image mask = mask_of(20, 20, {{1, 1, 2, 2}, {10, 1, 1, 1}, {1, 10, 3, 3}, {10, 10, 4, 4}});
  // The areas are 4, 1, 9 and 16, so bounds of 4 and 9 accept A and B exactly on the limits. The
  // result is the same in both styles; just the log differs.
  for (DetectionStyle style : {DetectionStyle::AutoRoi, DetectionStyle::Morphology}) {
    test::LogCapture log;
    const regions::Detection d = detect(mask, 4, 9, 0, style);
    ASSERT_EQ(d.regions.size(), 2u);
    EXPECT_EQ(d.regions[0], (DetectedRegion{1, 4, 1, 1, 2, 2, {1.5, 1.5}}));
    // B keeps label 3 although it is the second record, so a record's label can be looked up in
    // the label image. The centroid is (x, y): columns 1 to 3 average 2, rows 10 to 12 average 11.
    EXPECT_EQ(d.regions[1], (DetectedRegion{3, 9, 1, 10, 3, 3, {2.0, 11.0}}));
    ASSERT_EQ(d.labels.dtype(), DType::Int32);
    // Indexed by row, then column, so this is C, rejected for its area but still labelled.
    EXPECT_EQ(d.labels.mat().at<int32_t>(1, 10), 2);
    EXPECT_EQ(d.labels.mat().at<int32_t>(12, 12), 4);
    EXPECT_EQ(d.labels.mat().at<int32_t>(0, 0), 0);
    if (style == DetectionStyle::AutoRoi) {
      EXPECT_TRUE(log.has("DEBUG", "Auto ROI: Rejected object 2 - area 1px outside range [4, 9]"));
      EXPECT_TRUE(log.has("DEBUG", "Auto ROI: Rejected object 4 - area 16px outside range [4, 9]"));
      EXPECT_TRUE(log.has("DEBUG",
                          "Auto ROI: Sorted 2 regions into 2 rows (left->right, "
                          "top->bottom)"));
    } else {
      // This style logs totals, while Auto ROI names each rejected object.
      EXPECT_TRUE(log.has("DEBUG", "Morphological Analysis: Found 4 connected components"));
      EXPECT_TRUE(log.has("DEBUG",
                          "Morphological Analysis: Rejected 2 objects outside size "
                          "range [4, 9]px"));
      EXPECT_FALSE(log.contains("Rejected object"));
    }
  }
}

TEST(Detection, DiagonalNeighboursAreOneComponent) {
  // The pixels touch at their corners alone, so 4-connectivity would give three objects of area 1.
  const Image mask = test::bool_image({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  const regions::Detection d = detect(mask, 1, 100);
  ASSERT_EQ(d.regions.size(), 1u);
  EXPECT_EQ(d.regions[0].area, 3);
  EXPECT_EQ(d.regions[0].width, 3);
}

TEST(Detection, MergeDistanceClosesGapsBetweenFragments) {
  // Two 10 x 10 blocks three columns apart.
  const Image mask = mask_of(24, 40, {{5, 7, 10, 10}, {18, 7, 10, 10}});
  {
    test::LogCapture log;
    // A merge distance of 0 skips the closing step altogether, hence no log line.
    EXPECT_EQ(detect(mask, 1, 10000, 0).regions.size(), 2u);
    EXPECT_FALSE(log.contains("closing"));
  }
  {
    test::LogCapture log;
    const regions::Detection d = detect(mask, 1, 10000, 1);
    // A 1 x 1 kernel changes no pixel, yet the step runs and is logged.
    EXPECT_EQ(d.regions.size(), 2u);
    EXPECT_TRUE(log.has("DEBUG", "Auto ROI: Applied morphological closing with kernel size 1x1"));
  }
  test::LogCapture log;
  const regions::Detection d = detect(mask, 1, 10000, 5, DetectionStyle::Morphology);
  ASSERT_EQ(d.regions.size(), 1u);
  EXPECT_GT(d.regions[0].area, 200);  // the bridged pixels count
  // From column 5 to column 27, both blocks and the gap: 10 + 3 + 10.
  EXPECT_EQ(d.regions[0].width, 23);
  EXPECT_EQ(d.labels.mat().at<int32_t>(12, 16), d.regions[0].label);  // inside the gap
  EXPECT_TRUE(log.has("DEBUG", "Morphological Analysis: Applied closing with kernel size 5x5"));
}

TEST(Detection, NoObjectWithinTheBoundsIsAnErrorNamingThem) {
  struct Case {
    DetectionStyle style;
    Image mask;
    int64_t lo, hi;
    std::string message;
  };
  const Image one = mask_of(10, 10, {{2, 2, 3, 3}});
  // Four ways to end up with nothing: an empty mask in either style, bounds the wrong way round
  // (50 to 10), and an object of 9 pixels below the lower bound of 10. Each raises the error
  // instead of returning an empty list, and the message repeats the bounds as given.
  const Case cases[] = {
      {DetectionStyle::AutoRoi, Image::zeros(10, 10, DType::Bool), 100, 100000,
       "Auto ROI: No objects detected (area constraints: 100-100000px)"},
      {DetectionStyle::AutoRoi, one, 50, 10,
       "Auto ROI: No objects detected (area constraints: "
       "50-10px)"},
      {DetectionStyle::Morphology, Image::zeros(10, 10, DType::Bool), 100, 100000,
       "Morphological Analysis: No objects detected (area constraints: 100-100000px)"},
      {DetectionStyle::Morphology, one, 10, 20,
       "Morphological Analysis: No objects detected (area constraints: 10-20px)"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    test::expect_value_error([&] { detect(c.mask, c.lo, c.hi, 0, c.style); }, c.message);
    // The same text is logged as an error, so it is seen even where the exception is caught.
    EXPECT_TRUE(log.has("ERROR", c.message));
  }
  test::LogCapture log;
  EXPECT_THROW(detect(Image::zeros(4, 4, DType::Bool), 1, 9, 0, DetectionStyle::Morphology),
               ValueError);
  // The count is logged before the failure, which tells an empty mask from one whose objects were
  // all rejected.
  EXPECT_TRUE(log.has("DEBUG", "Morphological Analysis: Found 0 connected components"));
}

TEST(Detection, ForegroundRulesOfTheTwoStyles) {
  // Auto ROI: greater than zero is foreground, negative values are not.
  Image values = Image::zeros(12, 12, DType::Int32);
  // Two blocks of equal size; testing for nonzero instead of greater than zero would find both.
  test::paint(values, 1, 4, 1, 4, cv::Scalar(-1));
  test::paint(values, 6, 9, 6, 9, cv::Scalar(2));
  const regions::Detection a = detect(values, 1, 100);
  ASSERT_EQ(a.regions.size(), 1u);
  EXPECT_EQ(a.regions[0].x, 6);

  // Morphology: a bool mask and the same mask as 0/255 give the same
  // records and labels, which are also those of Auto ROI.
  const Image b = mask_of(16, 16, {{1, 1, 4, 4}, {8, 9, 5, 3}});
  Image u8 = test::filled(16, 16, DType::UInt8);
  // The mask argument limits the write to the set pixels of b, giving 255 there and 0 elsewhere.
  u8.mutable_mat().setTo(cv::Scalar(255), b.mat());
  const regions::Detection from_bool = detect(b, 1, 100, 0, DetectionStyle::Morphology);
  const regions::Detection from_u8 = detect(u8, 1, 100, 0, DetectionStyle::Morphology);
  const regions::Detection roi = detect(b, 1, 100);
  EXPECT_EQ(from_bool.regions, from_u8.regions);
  EXPECT_EQ(from_bool.regions, roi.regions);
  EXPECT_TRUE(from_bool.labels.equals(from_u8.labels));
  // Compares whole label images, so the numbering must match too and not just the records.
  EXPECT_TRUE(from_bool.labels.equals(roi.labels));
}

TEST(ReadingOrder, RowsFollowTheRunningMeanWithinHalfTheMeanHeight) {
  struct Rec {
    double cx, cy;
    int height;
  };
  struct Case {
    const char* what;
    std::vector<Rec> records;
    std::vector<int> order;  // input positions in reading order
    size_t rows;
  };
  // The tolerance is half the mean height, inclusive. In the worked example it is 10: y 14 joins y
  // 10, the row mean becomes 12, and 30 is 18 away and starts a row. In the slope it is 5: the
  // mean runs 0, 2.5, 4, so 7 and 9 still join though they are more than 5 from the first record.
  // In the tall case the mean height is 40 and the tolerance 20, so 15 joins 0, while 30 is 22.5
  // from the mean 7.5.
  const Case cases[] = {
      {"worked example", {{40, 10, 20}, {5, 14, 20}, {20, 30, 20}}, {1, 0, 2}, 2},
      {"exactly the tolerance away joins", {{10, 10, 10}, {0, 15, 10}}, {1, 0}, 1},
      {"just beyond it starts a row", {{10, 10, 10}, {0, 15.0001, 10}}, {0, 1}, 2},
      {"equal y by x", {{30, 5, 4}, {10, 5, 4}}, {1, 0}, 1},
      {"equal x and y keep their order", {{10, 5, 4}, {10, 5, 4}}, {0, 1}, 1},
      {"a gentle slope stays one row",
       {{40, 0, 10}, {30, 5, 10}, {20, 7, 10}, {10, 9, 10}},
       {3, 2, 1, 0},
       1},
      {"a tall record widens every row", {{5, 0, 10}, {0, 15, 10}, {50, 30, 100}}, {1, 0, 2}, 2},
      {"one record", {{3, 3, 2}}, {0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<DetectedRegion> in;
    for (size_t i = 0; i < c.records.size(); ++i) {
      DetectedRegion r;
      // The label remembers the input position, one-based, so the output order can be read back
      // from it.
      r.label = static_cast<int64_t>(i + 1);
      r.height = c.records[i].height;
      r.centroid = {c.records[i].cx, c.records[i].cy};
      in.push_back(r);
    }
    test::LogCapture log;
    const std::vector<DetectedRegion> out = regions::sort_regions(in, DetectionStyle::AutoRoi);
    ASSERT_EQ(out.size(), c.order.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].label, c.order[i] + 1) << c.what << " at " << i;
    }
    // The returned list is flat, so the log line is where the number of rows can be seen.
    EXPECT_TRUE(log.has("DEBUG", "Auto ROI: Sorted " + std::to_string(in.size()) +
                                     " regions into " + std::to_string(c.rows) +
                                     " rows (left->right, top->bottom)"))
        << c.what;
  }
  EXPECT_TRUE(regions::sort_regions({}, DetectionStyle::Morphology).empty());
}

TEST(DrawingRules, NumberSizesAndLineThickness) {
  struct Size {
    int64_t min_dim;
    double scale;
    int thickness;
  };
  // The scales fit min_dim / 80 held between 0.8 and 12. The thicknesses fit 2.5 times the scale
  // with the fraction dropped: 100 gives 1.25 and 3.125, so 3.
  const Size preview[] = {{40, 0.8, 2},  {64, 0.8, 2},   {80, 1.0, 2},    {100, 1.25, 3},
                          {200, 2.5, 6}, {400, 5.0, 12}, {960, 12.0, 30}, {3000, 12.0, 30}};
  for (const Size& s : preview) {
    const regions::NumberStyle st = regions::preview_number_style(s.min_dim);
    EXPECT_DOUBLE_EQ(st.font_scale, s.scale) << s.min_dim;
    EXPECT_EQ(st.thickness, s.thickness) << s.min_dim;
  }
  // The overlay uses the same division but holds the scale between 0.5 and 8, with thickness twice
  // the scale and the fraction dropped: 60 gives 0.75 and 1.5, so 1.
  const Size overlay[] = {{40, 0.5, 1},   {60, 0.75, 1},  {80, 1.0, 2},
                          {100, 1.25, 2}, {120, 1.5, 3},  {200, 2.5, 5},
                          {400, 5.0, 10}, {640, 8.0, 16}, {2000, 8.0, 16}};
  for (const Size& s : overlay) {
    const regions::NumberStyle st = regions::overlay_number_style(s.min_dim);
    EXPECT_DOUBLE_EQ(st.font_scale, s.scale) << s.min_dim;
    EXPECT_EQ(st.thickness, s.thickness) << s.min_dim;
  }
  // The pairs sit on either side of the steps at 800 and 1200 rows; zero rows still give a line
  // one pixel thick.
  const std::pair<int, int> thickness[] = {{0, 1}, {799, 1}, {800, 2}, {1199, 2}, {1200, 3}};
  for (const auto& [rows, t] : thickness) EXPECT_EQ(regions::line_thickness(rows), t) << rows;
}

TEST(NumberedPreview, NumbersAreCentredWithFloorDivisionAndStayHolesInNeighbours) {
  // Box 2 is narrower than its number by an odd count of pixels, so the
  // number starts left of it (floor division) and reaches into box 1.
  int baseline = 0;
  // The text is measured rather than assumed, so the box width follows the installed font.
  const cv::Size two = cv::getTextSize("2", cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
  // Seven less makes the offset -7 / 2 = -3.5. Floor gives -4 and a start at column 36; plain
  // integer division would give -3 and column 37.
  const int bw = two.width - 7;
  ASSERT_GT(bw, 0);
  const regions::Box b1{10, 10, 40, 50};
  const regions::Box b2{40, 10, 40 + bw, 50};
  const Image preview = regions::numbered_boxes_preview({b1, b2}, 60, 100);
  ASSERT_EQ(preview.dtype(), DType::UInt8);

  cv::Mat expected = cv::Mat::zeros(60, 100, CV_8U);
  // The boxes meet at column 40, so one rectangle stands for both. The picture is built fills
  // first and numbers after; filling box 1 after drawing number 2 would paint over the part that
  // reaches into it.
  expected(cv::Rect(10, 10, 30 + bw, 40)).setTo(255);
  const cv::Size one = cv::getTextSize("1", cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
  // putText takes the lower left corner of the text, so half the text height is added to the
  // middle instead of subtracted.
  cv::putText(expected, "1",
              {10 + static_cast<int>(std::floor((30 - one.width) / 2.0)),
               10 + static_cast<int>(std::floor((40 + one.height) / 2.0))},
              cv::FONT_HERSHEY_SIMPLEX, 0.8, 0, 2, cv::LINE_AA);
  const cv::Point origin(40 + static_cast<int>(std::floor((bw - two.width) / 2.0)),
                         10 + static_cast<int>(std::floor((40 + two.height) / 2.0)));
  EXPECT_EQ(origin.x, 36);
  cv::putText(expected, "2", origin, cv::FONT_HERSHEY_SIMPLEX, 0.8, 0, 2, cv::LINE_AA);
  // The largest single difference must be 0, so every pixel has to match.
  EXPECT_EQ(cv::norm(preview.mat(), expected, cv::NORM_INF), 0.0);

  // Number 2 cuts into box 1, and the edges are anti-aliased.
  EXPECT_LT(cv::countNonZero(preview.mat()(cv::Rect(36, 10, 4, 40)) == 255), 4 * 40);
  EXPECT_GT(cv::countNonZero((preview.mat() > 0) & (preview.mat() < 255)), 0);
}

TEST(MaskCombination, ShapesMustAgree) {
  const Image a = mask_of(4, 5, {{0, 0, 2, 2}});
  const Image b = mask_of(4, 5, {{1, 1, 2, 2}});
  // The squares overlap in the one pixel at row 1, column 1, and a leaves 20 - 4 = 16 pixels
  // unset.
  EXPECT_EQ(test::true_pixels(regions::and_masks(a, b)), 1);
  EXPECT_EQ(test::true_pixels(regions::not_mask(a)), 16);
  // 5 x 4 holds as many pixels as 4 x 5, so the shape has to be compared, not the total.
  EXPECT_THROW(regions::and_masks(a, mask_of(5, 4, {})), ValueError);
}

// The seven operations as the registry and the controller see them.
TEST(RegionOperations, RegistryEntriesAndClassFlags) {
  using B = std::optional<bool>;
  // The flags are optional so that an unset one, written {}, stays distinct from an explicit
  // false.
  struct Case {
    std::string key;
    std::string display_name;
    std::string description;
    bool roi;
    B accumulated, unconstrained, pick_first;
    std::optional<RequiredMeasurements> required;
    bool preview;
  };
  // Among the crops, multi_box_crop leaves the accumulated-mask flag unset where the other two say
  // false. blob_analysis has a requirement that is present but empty, which is not equal to none
  // at all.
  const Case cases[] = {
      {"roi_finder",
       "Auto ROI (Object Detection)",
       "Automatic ROI detection based on masked objects.",
       true,
       true,
       true,
       {},
       {},
       true},
      {"box_roi",
       "Rectangle ROI (Matrix)",
       "Rectangle ROI (Matrix) operation",
       true,
       false,
       {},
       {},
       {},
       false},
      {"multi_box_roi",
       "Multi-Rect ROI (Draw)",
       "Multi-rectangle ROI driven entirely by drawn rectangles.",
       true,
       false,
       {},
       true,
       {},
       true},
      {"box_crop",
       "Rectangular Crop",
       "Crop/mask operation to remove edges, borders, or unwanted regions.",
       false,
       false,
       true,
       {},
       {},
       true},
      {"disc_crop",
       "Circular Crop",
       "Circular crop/mask operation to remove edges, borders, or unwanted regions.",
       false,
       false,
       true,
       {},
       {},
       true},
      {"multi_box_crop",
       "Multi-Rect Crop (Draw)",
       "Multi-rectangle crop driven entirely by drawn rectangles.",
       false,
       {},
       true,
       true,
       {},
       true},
      {"blob_analysis",
       "Morphological Object Analysis",
       "Detect objects in mask and visualize with shape analysis overlay.",
       false,
       true,
       true,
       {},
       RequiredMeasurements::all({}),
       true},
  };
  for (const Case& c : cases) {
    const MaskOperationInfoPtr info = get_mask_operation_info(c.key);
    const OperationClass& cls = *info->operation_class;
    EXPECT_EQ(info->display_name, c.display_name) << c.key;
    EXPECT_EQ(info->description, c.description) << c.key;
    EXPECT_EQ(cls.is_roi_operation(), c.roi) << c.key;
    EXPECT_EQ(cls.attributes()._requires_accumulated_mask, c.accumulated) << c.key;
    EXPECT_EQ(cls.attributes()._preview_unconstrained, c.unconstrained) << c.key;
    EXPECT_EQ(cls.attributes()._requires_pick_before_preview, c.pick_first) << c.key;
    EXPECT_EQ(cls.attributes()._required_measurements, c.required) << c.key;
    EXPECT_EQ(cls.has_preview(), c.preview) << c.key;
    // The registry's parameter list must equal the class's own, so the two cannot drift apart.
    EXPECT_EQ(cls.get_parameters(), info->parameters) << c.key;
  }
  const auto draw = get_mask_operation("multi_box_crop").get_pick_interactions();
  ASSERT_EQ(draw.size(), 1u);
  // The tool is named "rects" like the parameter its drawing fills; the two drawn operations
  // differ in the prompt text.
  EXPECT_EQ(draw[0], PickInteraction("rects", "region",
                                     "Draw crop regions on image (right-click to finish)"));
  EXPECT_EQ(get_mask_operation("multi_box_roi").get_pick_interactions().at(0).description,
            "Draw ROI regions on image (right-click to finish)");
}

}  // namespace
}  // namespace vx
