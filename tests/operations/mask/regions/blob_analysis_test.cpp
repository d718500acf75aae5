#include "operations/mask/regions/blob_analysis.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "operations/mask/regions/region_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_sized;
using test::mask_of;
using test::rgb_at;
using test::true_pixels;

const char* const kNeedMask =
    "Morphological Object Analysis requires a mask from previous operations. Please add "
    "segmentation operations before this operation.";

const test::Rgb kWhite{255, 255, 255};
const test::Rgb kYellow{255, 255, 0};
const test::Rgb kBlue{0, 0, 255};
const test::Rgb kMagenta{255, 0, 255};

// An L (rows 100..139: a bar of columns 100..109, and a foot of rows
// 130..139 reaching to column 139) with a hole-free 40 x 40 square above it,
// and a 3 x 3 speck that the area filter rejects.
Image scene() {
  Image m = mask_of(200, 200, {{100, 100, 10, 40}, {100, 130, 40, 10}, {150, 20, 40, 40}});
  test::paint(m, 180, 183, 10, 13, cv::Scalar(1));
  return m;
}

TEST(MorphologyClass, ParametersAndStatusText) {
  const auto params = MorphologicalObjectAnalysis::get_parameters();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "area_pixels");
  EXPECT_EQ(params[1].name, "merge_distance");
  EXPECT_EQ(params[1].default_value, Value(0));
  EXPECT_EQ(params[1].description,
            "Merge nearby objects (pixels). Closes gaps between fragments. 0=disabled, "
            "5-20=typical");
  EXPECT_EQ(params[2].default_value, Value("Click Preview to detect objects"));
  MorphologicalObjectAnalysis op;
  EXPECT_TRUE(op.get_parameter_value("info_label").is_null());
}

TEST(Morphology, ApplyRecordsTheObjectsAndHandsTheMaskOn) {
  auto cap = capture_sized(200, 200);
  const Image mask = scene();
  MorphologicalObjectAnalysis op;
  test::LogCapture log;
  const std::optional<Image> out = op.apply(*cap, mask, {{"area_pixels", Value::list({50, 5000})}});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->shares_buffer_with(mask));
  EXPECT_TRUE(out->equals(mask));

  // The record comes back with the mask; the capture is left as it was.
  EXPECT_TRUE(cap->operation_metadata().empty());
  const ValueMap& meta = op.findings();
  ASSERT_TRUE(meta.count("morphology_data"));
  const ValueMap& data = meta.at("morphology_data").as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"parameters", "valid_objects", "labels"}));
  ValueMap parameters;
  parameters["min_area_pixels"] = 50;
  parameters["max_area_pixels"] = 5000;
  parameters["merge_distance"] = 0;
  EXPECT_EQ(data.at("parameters"), Value(parameters));
  EXPECT_EQ(meta.at("morphology_parameters"), Value(parameters));

  // Reading order: the square (row 20) before the L (row 100).
  const ValueList& objects = data.at("valid_objects").as_list();
  ASSERT_EQ(objects.size(), 2u);
  const Value& square = objects[0];
  EXPECT_EQ(square.at("x"), Value(150));
  EXPECT_EQ(square.at("area"), Value(1600));
  EXPECT_EQ(square.at("centroid"), Value::list({169.5, 39.5}));
  std::vector<std::string> fields;
  for (const auto& [k, v] : square.as_map()) fields.push_back(k);
  EXPECT_EQ(fields,
            (std::vector<std::string>{"label", "area", "x", "y", "width", "height", "centroid"}));
  const Image& labels = data.at("labels").as_image();
  ASSERT_EQ(labels.dtype(), DType::Int32);
  EXPECT_EQ(labels.mat().at<int32_t>(120, 105), objects[1].at("label").as_int());
  EXPECT_NE(labels.mat().at<int32_t>(181, 11), 0);  // the rejected speck keeps its label

  EXPECT_EQ(op.get_parameter_value("info_label"), Value("Detected 2 objects"));
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Analysis: Detecting objects (area: 50-5000px, "
                      "merge=0px)"));
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Analysis: Detected 2 valid objects (sorted "
                      "left->right, top->bottom)"));
  EXPECT_TRUE(log.has("INFO", "Morphological Analysis: Generated shape overlay for 2 objects"));

  // Missing area_pixels: 100 to 100000; the merge distance is recorded.
  MorphologicalObjectAnalysis merged;
  merged.apply(*cap, mask, {{"merge_distance", 5}});
  EXPECT_EQ(merged.findings().at("morphology_parameters"),
            Value(ValueMap{
                {"min_area_pixels", 100}, {"max_area_pixels", 100000}, {"merge_distance", 5}}));
  // The masked capture made after the step carries the record.
  EXPECT_TRUE(cap->apply_mask(mask, "unknown", std::nullopt, false, merged.findings())
                  ->operation_metadata()
                  .count("morphology_data"));

  // A caller without use for the drawing (the executor's chain) gets the
  // same mask and record, and no drawing.
  const Value recorded = merged.findings().at("morphology_data");
  MorphologicalObjectAnalysis undrawn;
  undrawn.overlay_wanted = false;
  test::LogCapture quiet;
  const std::optional<Image> same = undrawn.apply(*cap, mask, {{"merge_distance", 5}});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->shares_buffer_with(mask));
  EXPECT_EQ(undrawn.findings().at("morphology_data"), recorded);
  EXPECT_FALSE(undrawn.viz_overlay.has_value());
  EXPECT_FALSE(quiet.contains("Generated shape overlay"));
}

TEST(Morphology, OverlayShapesColoursAndNumberPlacement) {
  auto cap = capture_sized(200, 200);
  MorphologicalObjectAnalysis op;
  op.apply(*cap, scene(), {{"area_pixels", Value::list({50, 5000})}});
  const Image& o = *op.viz_overlay;
  ASSERT_EQ(o.channels(), 3);
  // The L's outline where nothing else is drawn, its hull across the notch,
  // the left-most point of its enclosing circle (centre 119, radius 27), the
  // rotated rectangle on its right side, the box one pixel further out.
  EXPECT_EQ(rgb_at(o, 130, 120), kWhite);
  EXPECT_EQ(rgb_at(o, 115, 109), kWhite);
  EXPECT_EQ(rgb_at(o, 115, 124), kYellow);
  EXPECT_EQ(rgb_at(o, 119, 92), kBlue);
  EXPECT_EQ(rgb_at(o, 120, 139), kMagenta);
  EXPECT_EQ(rgb_at(o, 120, 140), test::kGreenRgb);
  EXPECT_EQ(rgb_at(o, 120, 120), test::kBlackRgb);  // inside the L's notch
  EXPECT_EQ(rgb_at(o, 181, 11), test::kBlackRgb);   // the rejected speck: nothing

  // Number 2 (the L) starts at the box's left edge with its baseline
  // b + 2 rows above the box; number 1 (the square at row 20) too.
  int baseline = 0;
  const cv::Size size = cv::getTextSize("2", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
  const int base_row = 100 - baseline - 2;
  std::vector<cv::Mat> planes;
  cv::split(o.mat(), planes);
  // Grey to white: the number (shapes carry a zero channel).
  const cv::Mat grey = (planes[0] > 0) & (planes[1] > 0) & (planes[2] > 0);
  cv::Mat ink;
  cv::findNonZero(grey(cv::Range(0, 100), cv::Range(100, 140)), ink);
  ASSERT_FALSE(ink.empty());
  const cv::Rect number = cv::boundingRect(ink);
  EXPECT_LE(number.y + number.height - 1, base_row + 1);
  EXPECT_GE(number.y, base_row - size.height - 1);
  EXPECT_LE(number.x, 2);

  // An object at row 0 gets its number inside the image, origin row th + b.
  auto top = capture_sized(100, 100);
  MorphologicalObjectAnalysis at_top;
  at_top.apply(*top, mask_of(100, 100, {{30, 0, 40, 40}}), {});
  cv::split(at_top.viz_overlay->mat(), planes);
  const cv::Mat lit = (planes[0] > 0) & (planes[1] > 0) & (planes[2] > 0);
  const int origin_row = size.height + baseline;
  EXPECT_GT(cv::countNonZero(lit(cv::Range(1, origin_row + 1), cv::Range(31, 45))), 0);
  EXPECT_EQ(cv::countNonZero(lit(cv::Range(origin_row + 2, 39), cv::Range(31, 45))), 0);
}

TEST(Morphology, ShapeLinesThickenEvery400Rows) {
  std::vector<int> widths;
  for (int rows : {799, 800}) {
    auto cap = capture_sized(rows, 60);
    MorphologicalObjectAnalysis op;
    op.apply(*cap, mask_of(rows, 60, {{10, 400, 20, 100}}), {});
    std::vector<cv::Mat> planes;
    cv::split(op.viz_overlay->mat(), planes);
    // The green box's bottom side at row 500, below the object.
    const cv::Mat green_only = (planes[1] == 255) & (planes[0] == 0);
    widths.push_back(cv::countNonZero(green_only.col(20)(cv::Range(495, 510), cv::Range::all())));
  }
  EXPECT_EQ(widths[0], 1);
  EXPECT_GT(widths[1], 1);
}

TEST(Morphology, PreviewFillsBoundingBoxesAndCutsNumbers) {
  auto cap = capture_sized(200, 200);
  MorphologicalObjectAnalysis op;
  // Two objects whose boxes overlap (an L and a bar inside its notch).
  const Image mask =
      mask_of(200, 200, {{100, 100, 10, 40}, {100, 130, 40, 10}, {115, 100, 20, 20}});
  test::LogCapture log;
  const Image preview = *op.preview(*cap, mask, {});
  const Image expected =
      regions::numbered_boxes_preview({{115, 100, 135, 120}, {100, 100, 140, 140}}, 200, 200);
  EXPECT_TRUE(preview.equals(expected));
  EXPECT_GT(cv::countNonZero((preview.mat() > 0) & (preview.mat() < 255)), 0);
  EXPECT_TRUE(op.findings().empty());
  EXPECT_FALSE(op.viz_overlay.has_value());
  EXPECT_EQ(op.get_parameter_value("info_label"), Value("Detected 2 objects"));
  EXPECT_TRUE(log.has("INFO", "Morphological Analysis Preview: Detected 2 objects"));
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Analysis Preview: Returning mask with 2 numbered "
                      "regions (numbers as holes)"));
}

TEST(Morphology, FailuresWriteNothing) {
  auto cap = capture_sized(50, 50);
  MorphologicalObjectAnalysis op;
  {
    test::LogCapture log;
    test::expect_value_error([&] { op.apply(*cap, std::nullopt, {}); }, kNeedMask);
    EXPECT_TRUE(log.records().empty());
  }
  test::expect_value_error([&] { op.preview(*cap, std::nullopt, {}); }, kNeedMask);
  EXPECT_THROW(op.apply(*cap, std::nullopt, {{"area_pixels", Value::list({50})}}), IndexError);
  test::expect_value_error(
      [&] { op.apply(*cap, Image::zeros(50, 50, DType::Bool), {}); },
      "Morphological Analysis: No objects detected (area constraints: 100-100000px)");
  test::expect_value_error(
      [&] {
        op.apply(*cap, mask_of(50, 50, {{0, 0, 20, 20}}), {{"area_pixels", 50}});
      },
      "Morphological Analysis: No objects detected (area constraints: 100-50px)");
  EXPECT_THROW(op.apply(*cap, mask_of(50, 50, {{0, 0, 20, 20}}), {{"merge_distance", 2.5}}),
               TypeError);
  EXPECT_TRUE(op.findings().empty());
  EXPECT_TRUE(op.get_parameter_value("info_label").is_null());
  EXPECT_FALSE(op.viz_overlay.has_value());
}

}  // namespace
}  // namespace vx
