/*
 * Checks that AutoRoi turns a mask into region boxes, per-object masks and saved box records.
 * Small masks drawn from known rectangles go in, and pixel counts, box edges, log lines and error
 * types are compared with values worked out by hand. A run of apply() leaves its detection in the
 * op, where a later get_roi_regions() finds it, while preview() leaves that state unset. With
 * lock_regions on, boxes stored under "_saved_regions" in the parameter map take the place of
 * detection, and get_roi_regions() also writes or removes that entry. The last tests restore such
 * records and cover image bounds, labels that become folder names, and a YAML round trip.
 */
#include "operations/mask/regions/roi_finder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "core/paths.h"
#include "core/serialisation.h"
#include "operations/mask/regions/region_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_sized;
using test::is_box;
using test::mask_of;
using test::true_pixels;

// The same text is expected from apply(), preview() and get_roi_regions(), so a change of wording
// in one of them fails here.
const char* const kNeedMask =
    "Auto ROI requires a mask from previous operations. Please add segmentation operations "
    "(e.g., Otsu, Color Range) before Auto ROI.";

// Builds a record in the form AutoRoi saves, with the box as left, top, width and height. The keys
// go in with "index" first, as in the written records, and without a label the key is left out
// altogether rather than set to null.
ValueMap saved_box(Value index, int x, int y, int w, int h, std::optional<Value> label = {}) {
  ValueMap m;
  m["index"] = std::move(index);
  if (label) m["label"] = *label;
  m["x"] = x;
  m["y"] = y;
  m["width"] = w;
  m["height"] = h;
  return m;
}

// The list is checked by position as well as by name, so reordering the parameters fails here just
// as a changed default or limit does.
TEST(AutoRoiClass, ParametersAndStatusText) {
  const std::vector<OperationParameter> params = AutoRoi::get_parameters();
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[0], OperationParameter({.name = "area_pixels",
                                           .param_type = ParameterType::IMAGE_PIXEL_RANGE,
                                           .default_value = Value::list({100, 100000}),
                                           .min_value = 1,
                                           .max_value = 10000000,
                                           .description = "Object area filter [min, max] in "
                                                          "pixels. Max auto-scales to image "
                                                          "size."}));
  const char* names[] = {"area_pixels",      "padding",      "merge_distance",
                         "reset_mask_chain", "lock_regions", "info_label"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(params[i].name, names[i]);
  EXPECT_EQ(params[1].default_value, Value(5));  // a single number although a RANGE
  EXPECT_EQ(params[1].max_value, Value(200));
  EXPECT_EQ(params[2].default_value, Value(0));
  EXPECT_EQ(params[2].max_value, Value(100));
  EXPECT_EQ(params[5].param_type, ParameterType::INFO_LABEL);
  EXPECT_EQ(params[5].default_value, Value("Click Preview to detect regions"));
  EXPECT_EQ(AutoRoi::get_parameters(), params);

  AutoRoi op;
  // The declared default text is not the op's value: a fresh op reports null until the label is
  // written, and a second write replaces the first.
  EXPECT_TRUE(op.get_parameter_value("info_label").is_null());
  op.update_info_label("first");
  op.update_info_label("second");
  EXPECT_EQ(op.get_parameter_value("info_label"), Value("second"));
  // Callers that hold the step by its base type must read the same label as those that hold an
  // AutoRoi.
  const MaskStepOperation& as_step = op;
  EXPECT_EQ(as_step.get_parameter_value("info_label"), Value("second"));
}

// GoogleTest builds a new fixture for each test, so the op starts without a detection or label.
// Within one test its state carries over from call to call. The capture is 60 rows by 80 columns,
// and the masks must have that size.
class AutoRoiApply : public ::testing::Test {
 protected:
  std::shared_ptr<CaptureSet> cap = capture_sized(60, 80);
  AutoRoi op;
};

TEST_F(AutoRoiApply, AreaLimitsComeFromAreaPixels) {
  // Objects of 400 and 2100 pixels.
  const Image mask = mask_of(60, 80, {{2, 2, 20, 20}, {10, 24, 60, 35}});
  struct Case {
    Value area;  // null: missing
    std::string range;
    size_t found;
  };
  // A missing area gives 100 to 1000000, which is wider than the declared default of [100,
  // 100000]. A single number replaces the upper limit and leaves 100 as the lower one. A list uses
  // its first two entries, so the 9 is ignored; with 50 to 2000 the 400 pixel object passes and
  // the 2100 pixel one does not.
  const Case cases[] = {
      {Value(), "100-1000000", 2},
      {Value(5000), "100-5000", 2},
      {Value::list({50, 2000, 9}), "50-2000", 1},
  };
  for (const Case& c : cases) {
    ParamMap p;
    if (!c.area.is_null()) p["area_pixels"] = c.area;
    test::LogCapture log;
    op.apply(*cap, mask, p);
    EXPECT_EQ(op._detected_regions->size(), c.found) << c.range;
    EXPECT_TRUE(log.has("INFO", "Auto ROI: Detecting objects (area: " + c.range +
                                    "px, padding=5px, merge_distance=0px)"));
  }
  // No mask is given here, yet the error is IndexError and not the one about a missing mask:
  // area_pixels is read before the mask is checked.
  EXPECT_THROW(op.apply(*cap, std::nullopt, {{"area_pixels", Value::list({50})}}), IndexError);
  EXPECT_THROW(op.apply(*cap, mask, {{"area_pixels", "big"}}), TypeError);
  EXPECT_THROW(op.apply(*cap, mask, {{"area_pixels", Value::list({50.5, 2000})}}), TypeError);
}

TEST_F(AutoRoiApply, PaddedBoxesAreClippedAndCutToTheMaskUnlessTheChainIsReset) {
  // Object 1 starts at column 3, object 2 touches the right edge; a small
  // rejected object lies inside object 1's padded box.
  const Image mask = mask_of(60, 80, {{3, 10, 12, 12}, {66, 10, 14, 12}, {16, 12, 2, 2}});
  test::LogCapture log;
  const Image kept = *op.apply(*cap, mask, {});
  // Without a reset the result is the part of the input mask that lies inside the boxes. The 2 x 2
  // object is below the lower limit of 100 and gets no box, but its 4 pixels lie in object 1's box
  // and come back: 144 + 168 + 4 = 316.
  EXPECT_EQ(true_pixels(kept), 144 + 168 + 4);
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Detected 2 valid objects"));
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Updated info_label with: Detected 2 regions"));
  // Padding of 5 moves columns 3 to 15 out to -2 to 20, clipped to 0 to 20, and columns 66 to 80
  // out to 61 to 85, clipped to 80. Both boxes are 22 rows high, so they cover 20 * 22 + 19 * 22 =
  // 440 + 418 = 858 pixels.
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Created combined ROI mask covering 858 pixels"));
  EXPECT_TRUE(log.has("INFO",
                      "Auto ROI: reset_mask_chain=False - returning intersection (plant "
                      "shapes only, 316 pixels)"));
  EXPECT_EQ(op.get_parameter_value("info_label"), Value("Detected 2 regions"));
  // The op keeps the settings of the run beside the detection, so that region masks asked for
  // later agree with the boxes made here.
  EXPECT_EQ(op._padding, 5);
  EXPECT_EQ(op._image_shape, std::make_pair(60, 80));
  EXPECT_EQ(op._reset_mask_chain, false);
  ASSERT_EQ(op._labels->dtype(), DType::Int32);

  // Boxes [0, 20) x [5, 27) and [61, 80) x [5, 27); outlines one pixel
  // beyond on the right and bottom, so the second's right side is cut off.
  const Image& overlay = *op.viz_overlay;
  EXPECT_EQ(overlay.channels(), 3);
  EXPECT_EQ(test::rgb_at(overlay, 5, 10), test::kGreenRgb);
  EXPECT_EQ(test::rgb_at(overlay, 15, 0), test::kGreenRgb);
  EXPECT_EQ(test::rgb_at(overlay, 15, 20), test::kGreenRgb);
  EXPECT_EQ(test::rgb_at(overlay, 27, 10), test::kGreenRgb);
  EXPECT_EQ(test::rgb_at(overlay, 15, 19), test::kBlackRgb);
  EXPECT_EQ(test::rgb_at(overlay, 15, 61), test::kGreenRgb);
  EXPECT_EQ(test::rgb_at(overlay, 15, 79), test::kBlackRgb);

  test::LogCapture log2;
  const Image boxes = *op.apply(*cap, mask, {{"reset_mask_chain", true}});
  EXPECT_EQ(true_pixels(boxes), 858);
  EXPECT_EQ(test::set_in(boxes, 5, 27, 0, 20), 440);
  EXPECT_TRUE(log2.has("INFO",
                       "Auto ROI: reset_mask_chain=True - returning full rectangular "
                       "masks (includes background)"));

  // Without padding a box is the object's own rectangle, so the small object at column 16 is no
  // longer covered and 144 + 168 = 312 pixels remain.
  const Image tight = *op.apply(*cap, mask, {{"padding", 0}, {"reset_mask_chain", true}});
  EXPECT_EQ(true_pixels(tight), 144 + 168);
}

TEST_F(AutoRoiApply, OutlinesThickenEvery400Rows) {
  std::vector<int> widths;
  // 799 and 800 lie on either side of the first step, and 1200 is the next one.
  for (int rows : {799, 800, 1200}) {
    auto capture = capture_sized(rows, 40);
    const Image mask = mask_of(rows, 40, {{10, 300, 20, 100}});
    AutoRoi roi;
    roi.apply(*capture, mask, {{"padding", 0}});
    // Column 20 runs through the middle of the box, which spans columns 10 to 30, so it misses the
    // vertical sides. Rows 280 to 320 hold the top edge at row 300 but not the bottom one near row
    // 400. The green count is therefore the thickness of a single line.
    const cv::Mat column = roi.viz_overlay->mat().col(20);
    std::vector<cv::Mat> planes;
    cv::split(column, planes);
    widths.push_back(cv::countNonZero(planes[1](cv::Range(280, 320), cv::Range::all())));
  }
  EXPECT_EQ(widths[0], 1);
  EXPECT_LT(widths[0], widths[1]);
  EXPECT_LT(widths[1], widths[2]);
}

TEST_F(AutoRoiApply, RefusesMissingMasksEmptyDetectionsAndBadValues) {
  {
    // The call fails before anything is logged, but the parameters have been taken over by then,
    // so the op shows padding 3 after the error.
    test::LogCapture log;
    test::expect_value_error([&] { op.apply(*cap, std::nullopt, {{"padding", 3}}); }, kNeedMask);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(op.get_parameter_value("padding"), Value(3));
  }
  // A lock without saved boxes detects, and so needs a mask.
  test::expect_value_error(
      [&] {
        op.apply(*cap, std::nullopt,
                 {{"lock_regions", true}, {"_saved_regions", Value(ValueList{})}});
      },
      kNeedMask);
  test::expect_value_error([&] { op.preview(*cap, std::nullopt, {}); }, kNeedMask);

  // A label from before must not outlive a failed detection, or the op would go on reporting it
  // for a mask without objects.
  op.update_info_label("earlier");
  test::expect_value_error([&] { op.apply(*cap, Image::zeros(60, 80, DType::Bool), {}); },
                           "Auto ROI: No objects detected (area constraints: 100-1000000px)");
  EXPECT_TRUE(op.get_parameter_value("info_label").is_null());
  EXPECT_FALSE(op._detected_regions.has_value());
  test::expect_value_error([&] { op.preview(*cap, Image::zeros(60, 80, DType::Bool), {}); },
                           "Auto ROI: No objects detected (area constraints: 100-1000000px)");

  const Image mask = mask_of(60, 80, {{3, 10, 12, 12}});
  // Values of the wrong type are refused and not converted: the text "5" is not read as 5, and the
  // text "false" does not count as a flag. Numbers out of range give ValueError, the upper limits
  // being 200 for padding and 100 for merge_distance.
  EXPECT_THROW(op.apply(*cap, mask, {{"padding", 5.5}}), TypeError);
  EXPECT_THROW(op.apply(*cap, mask, {{"padding", "5"}}), TypeError);
  EXPECT_THROW(op.apply(*cap, mask, {{"padding", 201}}), ValueError);
  EXPECT_THROW(op.apply(*cap, mask, {{"padding", -1}}), ValueError);
  EXPECT_THROW(op.apply(*cap, mask, {{"merge_distance", 1000000}}), ValueError);
  EXPECT_THROW(op.apply(*cap, mask, {{"lock_regions", "false"}}), TypeError);
  EXPECT_NO_THROW(op.apply(*cap, mask, {{"merge_distance", -3}}));  // no closing
}

TEST_F(AutoRoiApply, LockedStepUsesTheSavedBoxesAsStored) {
  ValueList saved{saved_box(1, 0, 0, 10, 10, Value("1")), saved_box(2, 75, 0, 10, 5),
                  saved_box(3, 20, 30, 5, 5)};
  ParamMap p{{"lock_regions", true}, {"_saved_regions", Value(saved)}};
  test::LogCapture log;
  // No mask is needed with saved boxes, and no padding is added to them. Box 2 would end at column
  // 75 + 10 = 85 of 80 and is dropped whole instead of being clipped, which leaves 100 + 25 = 125
  // pixels.
  const Image m = *op.apply(*cap, std::nullopt, p);
  EXPECT_EQ(true_pixels(m), 125);
  EXPECT_EQ(test::set_in(m, 0, 10, 0, 10), 100);
  EXPECT_EQ(test::set_in(m, 30, 35, 20, 25), 25);
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Using 3 locked regions from workflow (UI preview)"));
  EXPECT_TRUE(log.has("WARNING", "Auto ROI: Saved region 2 out of bounds, skipping"));
  EXPECT_TRUE(log.has("INFO", "Auto ROI (apply): Using 3 locked regions"));
  // The count here is the length of the saved list, so it stays 3 although one box was skipped.
  // _restore_regions_from_saved() counts the boxes it really restored.
  EXPECT_EQ(op.get_parameter_value("info_label"), Value("Using 3 locked regions"));
  EXPECT_FALSE(op.viz_overlay.has_value());
  EXPECT_FALSE(op._detected_regions.has_value());

  const Image top = mask_of(60, 80, {{0, 0, 80, 5}});
  // The mask sets rows 0 to 5 over the full width, so 10 * 5 = 50 pixels of box 1 remain and
  // nothing of box 3, which starts at row 30. With the reset the mask no longer cuts the boxes.
  EXPECT_EQ(true_pixels(*op.apply(*cap, top, p)), 50);
  p["reset_mask_chain"] = true;
  EXPECT_EQ(true_pixels(*op.apply(*cap, top, p)), 125);

  // Boxes that are not pixel boxes are skipped the same way.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ValueMap fractional = saved_box(6, 0, 0, 4, 4);
  fractional["width"] = 2.5;
  ValueMap not_a_number = saved_box(5, 0, 0, 4, 4);
  not_a_number["x"] = nan;
  p["_saved_regions"] = Value(
      ValueList{saved_box(4, -1, 0, 4, 4), not_a_number, fractional, saved_box(7, 1, 1, 2, 2)});
  test::LogCapture log2;
  // Box 7 is the one that passes, with 2 * 2 = 4 pixels. The negative, NaN and fractional values
  // cost their own box and do not stop the call.
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt, p)), 4);
  for (int i : {4, 5, 6}) {
    EXPECT_TRUE(log2.has(
        "WARNING", "Auto ROI: Saved region " + std::to_string(i) + " out of bounds, skipping"));
  }
  // Text in place of a number, or a missing coordinate, ends the call with an error, unlike the
  // numbers above that are logged and skipped.
  ValueMap text_x = saved_box(8, 0, 0, 4, 4);
  text_x["x"] = "3";
  p["_saved_regions"] = Value(ValueList{text_x});
  EXPECT_THROW(op.apply(*cap, std::nullopt, p), TypeError);
  p["_saved_regions"] = Value(ValueList{ValueMap{{"index", 1}}});
  EXPECT_THROW(op.apply(*cap, std::nullopt, p), KeyError);
}

TEST_F(AutoRoiApply, PreviewFillsThePaddedBoxesAndCutsTheirNumbers) {
  const Image mask = mask_of(60, 80, {{3, 10, 12, 12}, {40, 30, 30, 25}});
  test::LogCapture log;
  const Image preview = *op.preview(*cap, mask, {{"padding", 2}});
  // The corners are left, top, right and bottom, the last two exclusive. The object at column 3,
  // row 10, 12 pixels wide and high, becomes 1, 8, 17, 24 with padding 2.
  const Image expected =
      regions::numbered_boxes_preview({{1, 8, 17, 24}, {38, 28, 72, 57}}, 60, 80);
  EXPECT_TRUE(preview.equals(expected));
  EXPECT_EQ(test::set_in(preview, 0, 60, 0, 80), test::set_in(expected, 0, 60, 0, 80));
  // Unbroken boxes would hold 256 + 986 = 1242 pixels at 255; the digits are cut out of them, so
  // the count must be lower.
  EXPECT_LT(cv::countNonZero(preview.mat() == 255), 16 * 16 + 34 * 29);  // holes
  EXPECT_TRUE(log.has("INFO",
                      "Auto ROI Preview: Detecting objects (area: 100-1000000px, "
                      "padding=2px, merge_distance=0px)"));
  EXPECT_TRUE(log.has("INFO", "Auto ROI Preview: Updated info_label with: Detected 2 regions"));
  EXPECT_TRUE(log.has("INFO",
                      "Auto ROI Preview: Returning mask with 2 numbered regions "
                      "(numbers as holes)"));
  // A preview must not pass for a detection, since get_roi_regions() would then answer from it
  // instead of running its own.
  EXPECT_FALSE(op._detected_regions.has_value());
  EXPECT_FALSE(op.viz_overlay.has_value());
}

// Three objects: B (top left), the L-shaped A (top right), C below.
class AutoRoiRegions : public ::testing::Test {
 protected:
  // The L is made of two touching rectangles of 75 pixels each. Its 150 pixels pass the lower area
  // limit, while its bounding box holds 20 * 15 = 300, so a test can tell the object's shape from
  // its box.
  AutoRoiRegions() {
    mask = mask_of(60, 80, {{5, 8, 12, 12}, {50, 5, 5, 15}, {55, 15, 15, 5}, {30, 40, 15, 15}});
    l_shape = mask_of(60, 80, {{50, 5, 5, 15}, {55, 15, 15, 5}});
  }
  // get_roi_regions() has no mask argument and reads the mask from the "current_mask" entry of its
  // parameters.
  ParamMap dict(ParamMap p = {}) const {
    p["current_mask"] = mask;
    return p;
  }
  std::shared_ptr<CaptureSet> cap = capture_sized(60, 80);
  Image mask;
  Image l_shape;
};

TEST_F(AutoRoiRegions, OneMaskPerObjectInReadingOrder) {
  struct Case {
    ParamMap params;
    std::function<void(const RoiRegions&)> check;
  };
  const Case cases[] = {
      {{{"padding", 0}},
       [&](const RoiRegions& r) {
         // B is region 1 although A starts higher, at row 5 against row 8: a small difference in
         // height does not decide the order, and the left object comes first.
         EXPECT_TRUE(is_box(r[0].mask(), 8, 20, 5, 17));
         EXPECT_TRUE(r[1].mask().equals(l_shape));  // the object's own pixels
         EXPECT_TRUE(is_box(r[2].mask(), 40, 55, 30, 45));
       }},
      {{{"padding", 0}, {"reset_mask_chain", true}},
       [&](const RoiRegions& r) { EXPECT_TRUE(is_box(r[1].mask(), 5, 20, 50, 70)); }},
      {{{"padding", 5}},
       [&](const RoiRegions& r) {
         // With padding a region is the full padded box, even without reset_mask_chain. A becomes
         // a plain rectangle of 25 by 30 pixels here and loses its L shape.
         EXPECT_TRUE(is_box(r[0].mask(), 3, 25, 0, 22));
         EXPECT_TRUE(is_box(r[1].mask(), 0, 25, 45, 75));
       }},
  };
  for (const Case& c : cases) {
    AutoRoi op;
    ParamMap p = dict(c.params);
    test::LogCapture log;
    const RoiRegions r = op.get_roi_regions(*cap, p);
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r[i].label, std::to_string(i + 1));
      EXPECT_EQ(r[i].mask().dtype(), DType::Bool);
      EXPECT_EQ(r[i].mask().rows(), 60);
      EXPECT_EQ(r[i].mask().cols(), 80);
      // Each region holds only the box of its pixels.
      EXPECT_EQ(r[i].frame_size(), cv::Size(80, 60));
      EXPECT_EQ(r[i].box(), cv::boundingRect(r[i].mask().mat()));
      EXPECT_EQ(r[i].box_mask().cols(), r[i].box().width);
      EXPECT_EQ(r[i].box_mask().rows(), r[i].box().height);
    }
    c.check(r);
    EXPECT_TRUE(log.has("INFO",
                        "Auto ROI: get_roi_regions() called before apply(), running "
                        "detection now."));
    EXPECT_TRUE(log.has("INFO", "Auto ROI: Returning 3 individual region masks"));
    // The map belongs to the caller, so the mask must still be in it after the call.
    EXPECT_TRUE(p.count("current_mask"));
  }
}

TEST_F(AutoRoiRegions, LockStateMovesWithTheLockFlag) {
  // The label "7" differs from the index 1, and the box matches none of the drawn objects, so a
  // restored region cannot be mistaken for a detected one.
  const Value one_saved(ValueList{saved_box(1, 0, 0, 5, 5, Value("7"))});
  struct Case {
    bool lock;
    bool saved_before;
    size_t regions;
    std::optional<size_t> saved_after;  // records, or absent
    std::string info_label;
    std::string log_line;
  };
  // With the lock on, a saved entry is restored and a missing one is detected and written. With
  // the lock off, detection runs and a saved entry is removed, so that turning the lock on again
  // later does not bring back old boxes.
  const Case cases[] = {
      {true, true, 1, 1, "Using 1 locked regions",
       "Auto ROI: Using 1 locked regions from workflow"},
      {true, false, 3, 3, "Detected and locked 3 regions",
       "Auto ROI: Detected and locked 3 regions for reuse"},
      {false, true, 3, std::nullopt, "Detected 3 regions",
       "Auto ROI: Removed saved regions (lock disabled)"},
      {false, false, 3, std::nullopt, "Detected 3 regions",
       "Auto ROI: Returning 3 individual "
       "region masks"},
  };
  for (const Case& c : cases) {
    AutoRoi op;
    ParamMap p = dict({{"lock_regions", c.lock}});
    if (c.saved_before) p["_saved_regions"] = one_saved;
    test::LogCapture log;
    const RoiRegions r = op.get_roi_regions(*cap, p);
    EXPECT_EQ(r.size(), c.regions);
    if (c.saved_after) {
      ASSERT_TRUE(p.count("_saved_regions"));
      EXPECT_EQ(p["_saved_regions"].as_list().size(), *c.saved_after);
    } else {
      EXPECT_FALSE(p.count("_saved_regions"));
    }
    EXPECT_EQ(op.get_parameter_value("info_label"), Value(c.info_label));
    EXPECT_TRUE(log.has("INFO", c.log_line)) << c.log_line;
    if (c.lock && c.saved_before) {
      // Restoring reads the entry without rewriting it, and no detection is left behind in the op.
      EXPECT_EQ(p["_saved_regions"], one_saved);
      EXPECT_EQ(r[0].label, "7");
      EXPECT_TRUE(is_box(r[0].mask(), 0, 5, 0, 5));
      EXPECT_FALSE(op._detected_regions.has_value());
    }
  }

  // The records written: index 1 to n, label "1" to n, the masks' boxes.
  AutoRoi op;
  ParamMap p = dict({{"lock_regions", true}, {"padding", 0}});
  op.get_roi_regions(*cap, p);
  const ValueList& saved = p["_saved_regions"].as_list();
  EXPECT_EQ(saved[0], Value(saved_box(1, 5, 8, 12, 12, Value("1"))));
  // A record holds just the box of the L, 20 by 15. Its shape is not saved, so restoring this
  // record gives a full rectangle.
  EXPECT_EQ(saved[1], Value(saved_box(2, 50, 5, 20, 15, Value("2"))));
  EXPECT_EQ(saved[2], Value(saved_box(3, 30, 40, 15, 15, Value("3"))));
  // The map keeps the order in which keys were added; sorted by name, "height" would come first.
  EXPECT_EQ(saved[0].as_map().begin()->first, "index");

  // A detection failure leaves a present entry alone.
  AutoRoi failing;
  // The lock is off, so a successful run would remove the entry. Detection throws before that
  // step, and the saved boxes survive the failure.
  ParamMap q{{"current_mask", Image::zeros(60, 80, DType::Bool)}, {"_saved_regions", one_saved}};
  EXPECT_THROW(failing.get_roi_regions(*cap, q), ValueError);
  EXPECT_EQ(q["_saved_regions"], one_saved);
  ParamMap no_mask;
  test::expect_value_error([&] { AutoRoi().get_roi_regions(*cap, no_mask); }, kNeedMask);
}

TEST_F(AutoRoiRegions, AnEarlierDetectionIsReused) {
  AutoRoi op;
  op.apply(*cap, mask, {{"padding", 0}});
  ParamMap p{{"current_mask", mask_of(60, 80, {{0, 0, 30, 30}})}};
  test::LogCapture log;
  // The new mask holds one object, yet the three regions of the earlier apply() come back. Its
  // padding of 0 holds as well: p names no padding, and the L is returned unpadded.
  const RoiRegions r = op.get_roi_regions(*cap, p);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[1].mask().equals(l_shape));
  EXPECT_FALSE(log.contains("called before apply()"));
}

TEST_F(AutoRoiRegions, SerializedBoxesSkipEmptyMasksAndRestoreAsFullBoxes) {
  AutoRoi op;
  const RoiRegions regions{{l_shape, "1"},
                           {Image::zeros(60, 80, DType::Bool), "2"},
                           {mask_of(60, 80, {{1, 2, 3, 4}}), "3"}};
  const ValueList records = op._serialize_regions(regions);
  // The region with an empty mask has no box and is left out. The next record keeps index 3 and is
  // not renumbered to 2.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Value(saved_box(1, 50, 5, 20, 15, Value("1"))));
  EXPECT_EQ(records[1], Value(saved_box(3, 1, 2, 3, 4, Value("3"))));

  // x + width = W is restored, W + 1 skipped; the others keep their labels,
  // a record without a label takes its index.
  const Value saved(ValueList{saved_box(1, 70, 0, 10, 5, Value("1")),
                              saved_box(2, 71, 0, 10, 5, Value("2")), saved_box(3, 0, 50, 4, 10)});
  test::LogCapture log;
  const RoiRegions restored = op._restore_regions_from_saved(saved, *cap);
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].label, "1");
  EXPECT_TRUE(is_box(restored[0].mask(), 0, 5, 70, 80));
  EXPECT_EQ(restored[1].label, "3");
  EXPECT_TRUE(is_box(restored[1].mask(), 50, 60, 0, 4));
  EXPECT_TRUE(log.has("WARNING",
                      "Saved region 2 exceeds image bounds (region: 71+10=81 vs image "
                      "width 80), skipping"));
  EXPECT_TRUE(log.has("INFO", "Auto ROI: Restored 2 regions from saved coordinates"));
  EXPECT_EQ(op.get_parameter_value("info_label"), Value("Using 2 locked regions"));

  EXPECT_TRUE(op._restore_regions_from_saved(Value(ValueList{}), *cap).empty());
  ValueMap no_index = saved_box(1, 0, 0, 2, 2, Value("1"));
  no_index.erase("index");
  EXPECT_THROW(op._restore_regions_from_saved(Value(ValueList{no_index}), *cap), KeyError);
  EXPECT_THROW(op._restore_regions_from_saved(Value(ValueMap{}), *cap), TypeError);
  // This capture has no measurements, so there is no image size to check the boxes against or to
  // build masks in.
  const CaptureSet bare("bare");
  EXPECT_THROW(op._restore_regions_from_saved(saved, bare), ValueError);

  // Empty saved list with the lock on: no regions and no detection.
  ParamMap p{{"lock_regions", true}, {"_saved_regions", Value(ValueList{})}};
  // The present but empty entry counts as saved here, so the call succeeds even without a mask.
  // apply() treats the same list as nothing saved and goes on to detect.
  EXPECT_TRUE(op.get_roi_regions(*cap, p).empty());
  EXPECT_FALSE(op._detected_regions.has_value());
}

TEST_F(AutoRoiRegions, RestoredBoxesTakeTheFramesSizeNotACurvePictures) {
  // The first measurement holds only a curve picture of another size.
  const auto mixed =
      test::capture_of({{"ADP", {{"Curve visualisation", Image::zeros(30, 40, DType::UInt8, 3)}}},
                        {"PSD", {{"Fm", Image::zeros(60, 80, DType::UInt16)}}}});
  AutoRoi op;
  // The box ends at column 50 + 20 = 70. Measured against the 40 columns of the curve picture it
  // would be skipped as out of bounds, so a wrong choice of image shows up as a missing region.
  const RoiRegions r = op._restore_regions_from_saved(
      Value(ValueList{saved_box(1, 50, 5, 20, 30, Value("1"))}), *mixed);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].mask().rows(), 60);
  EXPECT_EQ(r[0].mask().cols(), 80);
  EXPECT_TRUE(is_box(r[0].mask(), 5, 35, 50, 70));
}

TEST_F(AutoRoiRegions, CraftedLabelsCannotLeaveTheResultsFolder) {
  const std::pair<Value, std::string> labels[] = {
      {Value("../../x"), "1"}, {Value("a/b"), "2"},   {Value(".."), "3"},  {Value(""), "4"},
      {Value("CON"), "5"},     {Value("C:\\x"), "6"}, {Value("ok"), "ok"}, {Value(8), "8"},
  };
  ValueList saved;
  for (size_t i = 0; i < std::size(labels); ++i) {
    saved.push_back(saved_box(static_cast<int>(i + 1), 0, 0, 2, 2, labels[i].first));
  }
  // This record has no label, so its index would serve as one, but that is a path too. The
  // fallback is then its place in the list, 9.
  ValueMap index_only = saved_box(Value("../y"), 0, 0, 2, 2);
  saved.push_back(index_only);

  AutoRoi op;
  test::LogCapture log;
  const RoiRegions r = op._restore_regions_from_saved(Value(saved), *cap);
  ASSERT_EQ(r.size(), std::size(labels) + 1);
  const fs::path results = fs::path("run") / "results";
  for (size_t i = 0; i < r.size(); ++i) {
    if (i < std::size(labels)) {
      EXPECT_EQ(r[i].label, labels[i].second);
    }
    EXPECT_EQ(safe_path_component(r[i].label), r[i].label);
    // Normalising resolves any ".." in the text of the path without touching the disk, so a label
    // that climbs out of its folder would change the parent checked below.
    const fs::path folder = (results / ("roi_" + r[i].label)).lexically_normal();
    EXPECT_EQ(folder.parent_path(), results) << r[i].label;
  }
  EXPECT_EQ(r.back().label, "9");
  EXPECT_TRUE(log.has("WARNING",
                      "Auto ROI: Saved region 1 has the label '../../x', which cannot "
                      "name a results folder; using '1'"));
}

// A replacement label is one no other region has, and a label too long for
// the file names made from it is replaced like an unsafe one.
TEST_F(AutoRoiRegions, RestoredLabelsAreUniqueAndShortEnoughForFileNames) {
  const std::string longest(kMaxRegionLabelBytes, 'x');
  // Usable labels are reserved first, even those further down the list. A replacement then starts
  // at the region's own index and counts up to a free number: region 1 passes over "1" and "2" and
  // takes "3", and region 3 finds "3" taken and gets "4". Region 6 gets "6" although "5" is free,
  // because the search starts at its index.
  const std::pair<Value, std::string> labels[] = {
      {Value("../../evil"), "3"},           // "1" and "2" are others' labels
      {Value("1"), "1"},                    //
      {Value(std::string(300, 'x')), "4"},  // too long: the next free number
      {Value("2"), "2"},                    //
      {Value(longest), longest},            // just short enough
      {Value("1"), "6"},                    // a second "1": its own index
      {Value("A"), "A"},                    //
      {Value("a"), "8"},                    // "A" and "a" name one folder on some systems
  };
  ValueList saved;
  for (size_t i = 0; i < std::size(labels); ++i) {
    saved.push_back(saved_box(static_cast<int>(i + 1), 0, 0, 2, 2, labels[i].first));
  }
  AutoRoi op;
  test::LogCapture log;
  const RoiRegions r = op._restore_regions_from_saved(Value(saved), *cap);
  ASSERT_EQ(r.size(), std::size(labels));
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].label, labels[i].second) << i;
  EXPECT_TRUE(log.has("WARNING",
                      "Auto ROI: Saved region 1 has the label '../../evil', which cannot name a "
                      "results folder; using '3'"));
  EXPECT_TRUE(log.has("WARNING",
                      "Auto ROI: Saved region 6 has the label '1', which another region has; "
                      "using '6'"));
}

// A saved box without width or height is skipped as empty, not as one
// beyond the image.
TEST_F(AutoRoiRegions, ASavedBoxWithoutWidthIsSkippedAsEmpty) {
  AutoRoi op;
  test::LogCapture log;
  const RoiRegions r = op._restore_regions_from_saved(
      Value(ValueList{saved_box(1, 10, 10, 0, 5, Value("1")), saved_box(2, 10, 10, 5, 0),
                      saved_box(3, 10, 10, 5, 5, Value("3"))}),
      *cap);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].label, "3");
  EXPECT_TRUE(log.has("WARNING", "Saved region 1 has an empty box (width 0, height 5), skipping"));
  EXPECT_TRUE(log.has("WARNING", "Saved region 2 has an empty box (width 5, height 0), skipping"));
  // An empty box at (10, 10) lies within the image, so it has to be tested for on its own, and the
  // message must name the real reason.
  EXPECT_FALSE(log.contains("exceeds image bounds"));
}

TEST_F(AutoRoiRegions, SavedRegionsSurviveAWorkflowFileRoundTrip) {
  AutoRoi op;
  // The padding matters for the last comparison: padded regions are full boxes, which a record can
  // restore exactly. With padding 0 the L would come back as its bounding rectangle and differ
  // from the first mask.
  ParamMap p = dict({{"lock_regions", true}, {"padding", 2}});
  const RoiRegions first = op.get_roi_regions(*cap, p);
  // The mask is an input of this one run; what goes into the workflow file is the settings and the
  // box records.
  p.erase("current_mask");

  ValueMap step;
  step["op"] = "roi_finder";
  step["params"] = Value(p);
  const Value back = parse_yaml(yaml_text(Value(step)));
  const Value& saved = back.at("params").at("_saved_regions");
  EXPECT_EQ(saved, p["_saved_regions"]);
  // The label "1" looks like a number, so the writer has to mark it as text. Read back as an
  // integer it would no longer equal the saved value.
  EXPECT_TRUE(saved.as_list()[0].at("label").is_text());
  EXPECT_EQ(saved.as_list()[0].at("label"), Value("1"));
  EXPECT_TRUE(saved.as_list()[0].at("index").is_int());

  // The next capture restores the very same boxes.
  ParamMap next = back.at("params").as_map();
  // A new op without a mask is enough, since the lock flag and the boxes both come from the file.
  const RoiRegions again = AutoRoi().get_roi_regions(*cap, next);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].label, first[i].label);
    EXPECT_TRUE(again[i].mask().equals(first[i].mask()));
  }
}

}  // namespace
}  // namespace vx
