/*
 * Runs the GrabCut step on synthetic captures whose right mask is known in advance: dark noise
 * with bright noisy boxes, the boxes being the expected foreground. Small helpers build the image,
 * store it in a capture as CLR/RGB and put rectangles given in percent into a ParamMap; a test
 * then calls apply or preview and compares the mask, the error or the log. Two kinds of error are
 * kept apart: missing rectangles, an iter_count of the wrong type and an empty result come out as
 * they are, while failures during the work are wrapped in one general message. The last tests
 * check how drawn rectangles become parameters, and the parameter defaults.
 */
#include "operations/mask/segmentation/grabcut_mask.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/array_ops.h"
#include "core/text_form.h"
#include "operations/mask/segmentation/segmentation_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_of;
using test::filled;
using test::true_pixels;

// The general message of wrapped failures; the tests check it together with the kind and text of
// the inner error. The two messages below reach the caller unwrapped, as plain value errors.
const char* const kWrapped = "GrabCut segmentation failed. Check logs or contact support.";
const char* const kEmpty =
    "GrabCut produced an empty mask. Try drawing a larger rectangle around the foreground.";
const char* const kNoRects =
    "No rectangles drawn. Draw at least one rectangle on the image before adding to workflow.";

// Dark noise, with an optional bright noisy square (rows and columns
// [s0, s1)).
Image scene(int rows, int cols, int s0 = 0, int s1 = 0) {
  cv::Mat img(rows, cols, CV_8UC3);
  // The fixed seed gives the same noise on each run, so the exact masks expected below stay
  // reproducible. The upper bound of a uniform integer fill is exclusive: the background holds
  // 0..59 and the square 200..255, with no overlap.
  cv::RNG rng(3);
  rng.fill(img, cv::RNG::UNIFORM, 0, 60);
  // With the default s0 = s1 = 0 no square is drawn and the image is plain noise.
  if (s1 > s0) {
    cv::Mat square = img(cv::Range(s0, s1), cv::Range(s0, s1));
    rng.fill(square, cv::RNG::UNIFORM, 200, 256);
  }
  return Image(img, DType::UInt8);
}

// Dark noise with bright noisy boxes: GrabCut's foreground inside a
// rectangle around them.
Image scene_with(int rows, int cols, std::initializer_list<cv::Rect> boxes) {
  cv::Mat img = scene(rows, cols).mat().clone();
  cv::RNG rng(5);
  for (const cv::Rect& b : boxes) {
    // A view into img, not a copy, so the fill below changes the image itself. cv::Rect is x, y,
    // width, height, that is, column before row.
    cv::Mat part = img(b);
    rng.fill(part, cv::RNG::UNIFORM, 200, 256);
  }
  return Image(img, DType::UInt8);
}

std::shared_ptr<CaptureSet> colour_capture(const Image& rgb) {
  return capture_of({{"CLR", {{"RGB", rgb}}}});
}

// Centre and size of a rectangle in percent, x and width relative to the columns, y and height to
// the rows: (50, 50, 60, 60) on 80 x 80 is centred on pixel 40 and 48 pixels wide.
Value rect(double cx, double cy, double w, double h) { return Value::list({cx, cy, w, h}); }

// One iteration is enough for the well separated classes of these scenes; the step's own default
// is 5.
ParamMap with_rects(ValueList rects, int64_t iter_count = 1) {
  ParamMap p;
  p["rects"] = Value(std::move(rects));
  p["iter_count"] = iter_count;
  return p;
}

TEST(GrabCut, BrightSquareIsFoundInsideItsRectangle) {
  const auto cap = colour_capture(scene(80, 80, 25, 55));
  GrabCutSegmentation op;
  test::LogCapture log;
  const Image m = *op.apply(*cap, std::nullopt, with_rects({rect(50, 50, 60, 60)}, 5));
  const Image truth = test::bool_box(80, 80, 25, 55, 25, 55);
  cv::Mat inter, uni;
  cv::bitwise_and(m.mat(), truth.mat(), inter);
  cv::bitwise_or(m.mat(), truth.mat(), uni);
  // Intersection over union, so missed and surplus pixels both lower the score. The square has 30
  // x 30 = 900 pixels: without surplus ones, at least 811 must be found to pass 0.9.
  const double iou = double(cv::countNonZero(inter)) / double(cv::countNonZero(uni));
  EXPECT_GT(iou, 0.9);
  EXPECT_TRUE(log.has(
      "INFO", "GrabCutSegmentation.apply: " + std::to_string(true_pixels(m)) + " positive pixels"));
}

TEST(GrabCut, RectanglesInPercentBecomePixelBoxes) {
  // A bright box exactly where the rectangle lands is the whole foreground.
  struct Case {
    int rows, cols;
    Value entry;
    int x, y, w, h;
  };
  // Centre and size are cut to whole pixels before the half size is taken off. In the third case
  // 29% of 100 comes out just below 29 in floating point, so the width is 28 and the left edge 50
  // - 14 = 36. In the fourth, 10.6 becomes 10 and 10 - 5 / 2 = 8, where rounding to 11 would give
  // 9. In the first, the left edge 0 - 20 is moved to 0 and the width stays 40; in the second, 180
  // + 40 passes column 200 and the width is cut to 20.
  const Case cases[] = {
      {100, 200, rect(0, 0, 20, 20), 0, 0, 40, 20},         // shifted inward
      {100, 200, rect(100, 100, 20, 20), 180, 90, 20, 10},  // cut at the edges
      {100, 100, rect(50, 50, 29, 29), 36, 36, 28, 28},     // 28.999... truncated
      {100, 100, rect(10.6, 50, 5, 10), 8, 45, 5, 10},      // truncation, not nearest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::repr(c.entry));
    GrabCutSegmentation op;
    const Image m =
        *op.apply(*colour_capture(scene_with(c.rows, c.cols, {cv::Rect(c.x, c.y, c.w, c.h)})),
                  std::nullopt, with_rects({c.entry}));
    // is_box takes the row range first, so y and h come before x and w here.
    EXPECT_TRUE(test::is_box(m, c.y, c.y + c.h, c.x, c.x + c.w));
  }
}

TEST(GrabCut, TooSmallRectanglesAreSkipped) {
  const auto cap = colour_capture(scene(100, 100));
  GrabCutSegmentation op;
  // One side of a single pixel is enough to skip a rectangle: 1.9 is truncated to 1, and the last
  // one starts at column 109 - 10 = 99, which leaves one column of the image. It still touches the
  // image, so it is a warning and not the error for rectangles outside.
  for (const Value& entry : {rect(50, 50, 1, 1), rect(50, 50, 1.9, 30), rect(109, 50, 20, 20)}) {
    SCOPED_TRACE(text::repr(entry));
    test::LogCapture log;
    test::expect_value_error([&] { op.apply(*cap, std::nullopt, with_rects({entry})); }, kEmpty);
    EXPECT_TRUE(log.has("WARNING", "GrabCutSegmentation.apply: rect too small, skipping"));
  }
  // Inverted, the empty union is the whole image.
  ParamMap p = with_rects({rect(50, 50, 1, 1)});
  // Inversion comes before the check for an empty mask, so the same skipped rectangle succeeds
  // here.
  p["invert"] = true;
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt, p)), 100 * 100);
}

// The drawn-box check of the other rectangle steps: a rectangle that is no
// rectangle or holds no pixel of the image fails the step, beside a good
// one too, instead of being moved in at an edge or cut to a strip of the
// image.
TEST(GrabCut, RectanglesWithoutPixelsInTheImageFailTheStep) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const auto cap = colour_capture(scene_with(100, 100, {cv::Rect(15, 15, 20, 20)}));
  const Value good = rect(25, 25, 20, 20);
  // The edges decide, not the centre: (50, -5.1, 10, 10) ends at -0.1 and so misses the image. The
  // huge values probe the arithmetic: -1.7e308 less half of 1.5e308 overflows a double to minus
  // infinity, and values near 9.2e18 are at the limit of a 64-bit integer, yet they must be
  // reported as outside and not as infinite or as some wrapped position.
  const struct {
    Value rect;
    std::string why;
  } cases[] = {
      {rect(-60, 50, 10, 10), "lies wholly outside the image"},
      {rect(50, -1.7e308, 10, 1.5e308), "lies wholly outside the image"},
      {rect(-1.7e308, 50, 1.5e308, 10), "lies wholly outside the image"},
      {rect(120, 50, 20, 20), "lies wholly outside the image"},
      {rect(50, -5.1, 10, 10), "lies wholly outside the image"},
      {rect(9e18, 50, 9e18, 10), "lies wholly outside the image"},
      {rect(50, 9.2e18, 10, 9.2e18), "lies wholly outside the image"},
      {rect(1e300, 1e300, 1e300, 1e300), "lies wholly outside the image"},
      {rect(kNaN, 50, 10, 10), "holds a value that is not a number"},
      {rect(50, 50, kInf, 10), "holds an infinite value"},
      {rect(-kInf, 50, 10, 10), "holds an infinite value"},
      {rect(50, 50, -5, 10), "has a width that is not a positive number"},
      {rect(50, 50, 10, 0), "has a height that is not a positive number"},
  };
  for (const auto& c : cases) {
    const std::string message = "Parameter 'rects': rectangle " + text::repr(c.rect) + " " + c.why;
    SCOPED_TRACE(message);
    GrabCutSegmentation op;
    test::LogCapture log;
    test::expect_wrapped(
        [&] {
          // The good rectangle goes first, so finding a usable one must not hide the bad one after
          // it.
          op.apply(*cap, std::nullopt, with_rects({good, c.rect}));
        },
        kWrapped, "ValueError", message);
    EXPECT_TRUE(log.has("ERROR", "GrabCutSegmentation.apply: " + message));
  }
  // A box just inside an edge is kept: left and top.
  GrabCutSegmentation op;
  // The rectangle spans -9..5 percent, so its centre is outside but part of it lies in the image.
  // It is moved in to start at 0 and then covers the bright 5 x 5 corner.
  const auto corner = colour_capture(scene_with(100, 100, {cv::Rect(0, 0, 5, 5)}));
  EXPECT_TRUE(test::is_box(*op.apply(*corner, std::nullopt, with_rects({rect(-2, -2, 14, 14)})), 0,
                           5, 0, 5));
}

TEST(GrabCut, SeparateRunsAreUnited) {
  const auto cap =
      colour_capture(scene_with(100, 100, {cv::Rect(15, 15, 20, 20), cv::Rect(65, 65, 20, 20)}));
  GrabCutSegmentation op;
  // Each rectangle is its own run; the same one twice adds nothing.
  const Image m =
      *op.apply(*cap, std::nullopt,
                with_rects({rect(25, 25, 20, 20), rect(75, 75, 20, 20), rect(25, 25, 20, 20)}));
  // Two boxes of 20 x 20; a sum of the runs instead of their union would show in the repeated
  // rectangle.
  EXPECT_EQ(true_pixels(m), 400 + 400);
  EXPECT_EQ(m.at(70, 70), 1);
  EXPECT_EQ(m.at(20, 20), 1);
}

TEST(GrabCut, CurrentMaskAfterEverythingPreviewWithout) {
  const auto cap = colour_capture(scene_with(100, 100, {cv::Rect(15, 15, 20, 20)}));
  GrabCutSegmentation op;
  const ParamMap p = with_rects({rect(25, 25, 20, 20)});
  const Image current = test::bool_box(100, 100, 0, 100, 0, 20);
  // The current mask holds columns 0..19, so of the box in columns 15..34 five columns remain. The
  // preview below gets the same mask and ignores it.
  EXPECT_TRUE(test::is_box(*op.apply(*cap, current, p), 15, 35, 15, 20));
  EXPECT_TRUE(test::is_box(*op.preview(*cap, current, p), 15, 35, 15, 35));
  // Empty only after the constraint: the empty-mask error, not wrapped.
  test::expect_value_error([&] { op.apply(*cap, test::bool_box(100, 100, 80, 100, 80, 100), p); },
                           kEmpty);
}

TEST(GrabCut, MissingRectanglesFailBeforeAnyWork) {
  const auto cap = colour_capture(scene(10, 10));
  GrabCutSegmentation op;
  // Null, an empty list and, further down, an absent entry all count as no rectangles. The check
  // comes before anything is logged.
  for (const Value& rects : {Value(), Value(ValueList{})}) {
    ParamMap p;
    p["rects"] = rects;
    test::LogCapture log;
    test::expect_value_error([&] { op.apply(*cap, std::nullopt, p); }, kNoRects);
    EXPECT_TRUE(log.records().empty());
  }
  test::expect_value_error([&] { op.apply(*cap, std::nullopt, {}); }, kNoRects);
  ParamMap bad;
  bad["rects"] = Value::list({rect(50, 50, 50, 50)});
  bad["iter_count"] = "5";
  // The type error is caught by hand because its text must name the parameter; ADD_FAILURE marks
  // the case in which nothing is thrown.
  try {
    op.apply(*cap, std::nullopt, bad);
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("iter_count"), std::string::npos);
  }
}

TEST(GrabCut, FailuresInsideTheWorkAreWrapped) {
  GrabCutSegmentation op;
  const ParamMap p = with_rects({rect(50, 50, 50, 50)});
  {
    test::LogCapture log;
    test::expect_wrapped([&] { op.apply(*capture_of({}), std::nullopt, p); }, kWrapped,
                         "ValueError", "CLR measurement not found");
    EXPECT_TRUE(log.has("ERROR", "GrabCutSegmentation.apply: CLR measurement not found"));
  }
  // Without an RGB image all three colour planes are needed; Red alone does not do.
  const auto no_rgb = capture_of({{"CLR", {{"Red", filled(10, 10, DType::UInt8)}}}});
  test::expect_wrapped([&] { op.apply(*no_rgb, std::nullopt, p); }, kWrapped, "ValueError",
                       "No RGB or Red/Green/Blue channels in CLR measurement");
  const auto cap = colour_capture(scene(10, 10));
  test::expect_wrapped(
      [&] {
        op.apply(*cap, std::nullopt, with_rects({Value::list({50, 50, 50})}));
      },
      kWrapped, "ValueError");
  test::expect_wrapped(
      [&] {
        // Text is not parsed as a number, so "50" is a type error, whereas the list of three
        // numbers above is a value error.
        op.apply(*cap, std::nullopt, with_rects({Value::list({50, "50", 50, 50})}));
      },
      kWrapped, "TypeError");
  test::expect_wrapped([&] { op.apply(*cap, filled(3, 3, DType::Bool, 1), p); }, kWrapped,
                       "ValueError", "current_mask");
  // A single plane stored under the name RGB; the failure it causes is reported with the kind
  // "Exception", neither a value nor a type error.
  const auto grey = colour_capture(filled(10, 10, DType::UInt8, 9));
  test::expect_wrapped([&] { op.apply(*grey, std::nullopt, p); }, kWrapped, "Exception");
}

TEST(GrabCut, ColourInputAndItsEightBitForm) {
  // Stacked channels are segmented; the pick image needs "RGB" itself.
  const Image rgb = scene_with(20, 20, {cv::Rect(5, 5, 10, 10)});
  std::vector<cv::Mat> planes;
  cv::split(rgb.mat(), planes);
  const auto stacked = capture_of({{"CLR",
                                    {{"Red", Image(planes[0], DType::UInt8)},
                                     {"Green", Image(planes[1], DType::UInt8)},
                                     {"Blue", Image(planes[2], DType::UInt8)}}}});
  GrabCutSegmentation op;
  EXPECT_TRUE(test::is_box(*op.apply(*stacked, std::nullopt, with_rects({rect(50, 50, 50, 50)})), 5,
                           15, 5, 15));
  const PickInteraction pick = GrabCutSegmentation::attributes()._pick_interactions->front();
  EXPECT_FALSE(GrabCutSegmentation::get_image_data_for_pick(*stacked, pick));
  const auto image = GrabCutSegmentation::get_image_data_for_pick(*colour_capture(rgb), pick);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->shares_buffer_with(rgb));

  // The range is taken over all channels together: 1000..5000 maps to 0..255, and 3000 gives 2000
  // / 4000 x 255 = 127.5, truncated to 127. Scaled one by one, the constant channels could not
  // give three different values.
  cv::Mat u16(1, 3, CV_16UC3, cv::Scalar(1000, 3000, 5000));
  const Image u8 = grabcut_mask::_to_uint8_rgb(Image(u16, DType::UInt16));
  EXPECT_EQ(u8.at(0, 0, 0), 0);
  EXPECT_EQ(u8.at(0, 0, 1), 127);
  EXPECT_EQ(u8.at(0, 0, 2), 255);
  EXPECT_EQ(arr::count_nonzero(grabcut_mask::_to_uint8_rgb(filled(2, 2, DType::Float32, 0.4, 3))),
            0);
  // An image that is already 8-bit is passed on without a copy, so the result shares its pixels
  // with the input and must not be written to.
  EXPECT_TRUE(grabcut_mask::_to_uint8_rgb(rgb).shares_buffer_with(rgb));
}

TEST(GrabCutPick, RectanglesInPercentWithFourDecimals) {
  // Picked rectangles are fractions of the image and are multiplied by 100 to become the percent
  // values that apply reads.
  const PickInteraction pick = GrabCutSegmentation::attributes()._pick_interactions->front();
  EXPECT_EQ(pick.group, "grabcut_rects");
  EXPECT_FALSE(pick.accumulate);
  EXPECT_EQ(
      text::repr(Value(GrabCutSegmentation::fit_from_items({PickRect{0.246813, 0.5, 0.25, 0.1}}))),
      "{'rects': [[24.6813, 50.0, 25.0, 10.0]]}");
  EXPECT_EQ(text::repr(Value(GrabCutSegmentation::fit_from_items({}))), "{'rects': []}");
  EXPECT_THROW(GrabCutSegmentation::fit_from_items({PickPoint{0.5, 0.5}}), TypeError);

  // An empty set of rectangles is a valid pick with no items, while points are the wrong kind and
  // give no value at all.
  EXPECT_EQ(GrabCutSegmentation::sample_pick_items(PickRects{})->size(), 0u);
  EXPECT_FALSE(GrabCutSegmentation::sample_pick_items(PickPoints{{{0.5, 0.5}}}));
  // An empty pick gives no parameters, unlike fit_from_items, which returns an empty 'rects' list
  // for no items.
  EXPECT_TRUE(GrabCutSegmentation::params_from_pick(pick, PickRects{}).empty());
  EXPECT_TRUE(GrabCutSegmentation::params_from_pick(pick, PickPoints{{{0.5, 0.5}}}).empty());
  EXPECT_EQ(text::repr(Value(GrabCutSegmentation::params_from_pick(
                pick, PickRects{{PickRect{0.5, 0.5, 0.2, 0.2}, PickRect{0.1, 0.1, 0.1, 0.1}}}))),
            "{'rects': [[50.0, 50.0, 20.0, 20.0], [10.0, 10.0, 10.0, 10.0]]}");
  // Stored rectangles are not turned back into pick items, even when they are valid.
  EXPECT_FALSE(
      GrabCutSegmentation::items_from_params({{"rects", Value::list({rect(50, 50, 20, 20)})}}));
}

TEST(GrabCutParameters, EveryPostProcessingSwitchOffByDefault) {
  // The text also fixes the order of the parameters, on which the indices below rely. The default
  // 'rects' is empty, so a step run with its defaults alone ends in the error for missing
  // rectangles.
  const ParamMap d = operation_class_of<GrabCutSegmentation>().get_default_params();
  EXPECT_EQ(text::repr(Value(d)),
            "{'rects': [], 'iter_count': 5, 'remove_small_objects': False, 'min_object_size': "
            "100, 'fill_holes': False, 'max_hole_size': 5, 'remove_one_pixels': False, "
            "'invert': False}");
  const auto params = GrabCutSegmentation::get_parameters();
  EXPECT_EQ(params[0].param_type, ParameterType::RECTS_LIST);
  EXPECT_EQ(params[1].max_value, Value(20));
  EXPECT_EQ(params[7].description, "Invert the mask");
}

}  // namespace
}  // namespace vx
