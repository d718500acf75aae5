/*
 * Tests for picking HSV ranges from an image and for masking a colour image with them. The path
 * under test runs from a drawn box to HSV samples, from the samples to three parameter ranges, and
 * from the ranges through an 8-bit stretch and an in-range test to a bool mask. The helpers build
 * one-row images, so a mask can be compared as a list of 0 and 1. A mask without pixels is a bare
 * ValueError, while a failure inside the operation arrives wrapped with its cause nested.
 */
#include "operations/mask/segmentation/hsv_mask.h"

#include <gtest/gtest.h>

#include <array>
#include <opencv2/imgproc.hpp>

#include "core/text_form.h"
#include "operations/mask/segmentation/segmentation_fixtures.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using test::capture_of;
using test::filled;
using test::true_pixels;

// Outer message of the RuntimeError that apply raises when a step fails; the real reason is nested
// inside it and checked separately by expect_wrapped.
const char* const kWrapped = "HSV segmentation failed. Check logs or contact support.";
const char* const kEmpty =
    "No pixels matched the HSV color range. Adjust the hue, saturation, and value parameters.";

// A 1 x N colour image of element type T from (R, G, B) pixels.
template <class T>
Image rgb_row(std::initializer_list<std::array<double, 3>> pixels, DType t) {
  // T decides how the row is addressed and t how it is allocated, so callers must pass a matching
  // pair such as uint16_t with DType::UInt16.
  Image img = Image::zeros(1, static_cast<int>(pixels.size()), t, 3);
  int c = 0;
  for (const auto& p : pixels) {
    auto* px = img.mutable_row<T>(0) + 3 * c++;
    for (int k = 0; k < 3; ++k) px[k] = static_cast<T>(p[static_cast<size_t>(k)]);
  }
  return img;
}

std::shared_ptr<CaptureSet> colour_capture(const Image& rgb) {
  return capture_of({{"CLR", {{"RGB", rgb}}}});
}

ParamMap ranges(Value hue, Value sat, Value val) {
  ParamMap p;
  p["hue_range"] = std::move(hue);
  p["saturation_range"] = std::move(sat);
  p["value_range"] = std::move(val);
  return p;
}

std::vector<int> row(const Image& m) {
  std::vector<int> out;
  for (int c = 0; c < m.cols(); ++c) out.push_back(static_cast<int>(m.at(0, c)));
  return out;
}

// ---- Fitting and sampling ----

PickItems items_of(std::initializer_list<std::array<double, 3>> hsv) {
  PickItems items;
  for (const auto& p : hsv) items.emplace_back(std::vector<double>(p.begin(), p.end()));
  return items;
}

// Each range runs from the smallest to the largest sample, widened by 10 for hue and by 15 for
// saturation and value, then clamped to 0..179 or 0..255. In the first case hue 50..60 becomes
// 40..70, and the value maximum 250 + 15 = 265 stops at 255.
TEST(HsvFit, MinimumAndMaximumWidenedByTheMarginsWithinTheScale) {
  struct Case {
    PickItems items;
    const char* expected;
  };
  const Case cases[] = {
      {items_of({{50, 100, 120}, {60, 200, 250}}),
       "{'hue_range': [40, 70], 'saturation_range': [85, 215], 'value_range': [105, 255]}"},
      {items_of({{5, 0, 3}, {175, 250, 20}}),
       "{'hue_range': [0, 179], 'saturation_range': [0, 255], 'value_range': [0, 35]}"},
      {items_of({{2, 100, 100}, {178, 100, 100}}),  // no hue wrap-around
       "{'hue_range': [0, 179], 'saturation_range': [85, 115], 'value_range': [85, 115]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::repr(Value(HsvSegmentationDraw::fit_from_items(c.items))), c.expected);
  }
  EXPECT_THROW(HsvSegmentationDraw::fit_from_items({}), ValueError);
  EXPECT_THROW(HsvSegmentationDraw::fit_from_items({PickRect{0.5, 0.5, 0.1, 0.1}}), TypeError);
  EXPECT_THROW(HsvSegmentationDraw::fit_from_items(items_of({{300, 0, 0}})), ValueError);
}

// Boxes are given as centre x, centre y, width and height in fractions of the image. For the first
// box the columns run from (0.5 - 0.125) * 200 = 75 up to 125, exclusive, and the rows from (0.5 -
// 0.25) * 100 = 25 up to 75, which makes 50 * 50 = 2500 items.
TEST(HsvSampling, OneItemPerPixelOfEveryBoxRowByRow) {
  cv::Mat noise(100, 200, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  const Image rgb(noise, DType::UInt8);
  cv::Mat hsv;
  cv::cvtColor(noise, hsv, cv::COLOR_RGB2HSV);
  const auto hsv_at = [&](int r, int c) {
    const auto px = hsv.at<cv::Vec3b>(r, c);
    return PickItem(std::vector<double>{double(px[0]), double(px[1]), double(px[2])});
  };

  const auto items = HsvSegmentationDraw::sample_pick_items(
      PickRects{{PickRect{0.5, 0.5, 0.25, 0.5}, PickRect{0.9375, 0.0, 0.125, 0.0625}}}, rgb);
  ASSERT_TRUE(items.has_value());
  // Columns 75..124, rows 25..74; then the second box clipped to the image:
  // columns 175..199 (not 200..212), rows 0..2 (not -3..-1).
  ASSERT_EQ(items->size(), 2500u + 25u * 3u);
  // The first box is 50 columns wide, so index 50 starts its second row and index 2499 is its last
  // pixel; the items of the second box follow directly.
  EXPECT_EQ((*items)[0], hsv_at(25, 75));
  EXPECT_EQ((*items)[1], hsv_at(25, 76));
  EXPECT_EQ((*items)[50], hsv_at(26, 75));
  EXPECT_EQ((*items)[2499], hsv_at(74, 124));
  EXPECT_EQ((*items)[2500], hsv_at(0, 175));
  EXPECT_EQ(items->back(), hsv_at(2, 199));

  // One PickRect is a pick too; other geometry, no image or empty boxes: none.
  // Columns 98..100 (98.4375 to 101.5625 truncated), rows 48..50.
  EXPECT_EQ(
      HsvSegmentationDraw::sample_pick_items(PickRect{0.5, 0.5, 0.015625, 0.03125}, rgb)->size(),
      9u);
  EXPECT_FALSE(HsvSegmentationDraw::sample_pick_items(PickPoints{{{0.5, 0.5}}}, rgb));
  EXPECT_FALSE(HsvSegmentationDraw::sample_pick_items(PickRects{{PickRect{0.5, 0.5, 0.2, 0.2}}}));
  EXPECT_FALSE(
      HsvSegmentationDraw::sample_pick_items(PickRects{{PickRect{1.5, 0.5, 0.2, 0.2}}}, rgb));
}

TEST(HsvSampling, FailuresAreLoggedAndGiveNone) {
  test::LogCapture log;
  // The 3 is the fill value and not a channel count, so this image has a single channel and cannot
  // be converted to HSV. Sampling turns that failure into an empty optional, which leaves the log
  // as the place to find its reason.
  EXPECT_FALSE(HsvSegmentationDraw::sample_pick_items(PickRects{{PickRect{0.5, 0.5, 0.2, 0.2}}},
                                                      filled(10, 10, DType::UInt8, 3)));
  EXPECT_TRUE(log.contains("HsvSegmentationDraw.sample_pick_items: "));
}

// The stretch takes one minimum and one maximum over all elements of all channels, here 0 and
// 5000, so 1000 becomes 1000 * 255 / 5000 = 51 and 3000 becomes 153. Scaling each channel apart
// could change the hue.
TEST(HsvSampling, NonEightBitImagesAreStretchedOverEveryElement) {
  const Image u16 = rgb_row<uint16_t>({{1000, 3000, 5000}, {0, 0, 0}}, DType::UInt16);
  const Image u8 = hsv_mask::_to_uint8(u16);
  EXPECT_EQ(row(u8), (std::vector<int>{51, 0}));  // channel 0 of each pixel
  EXPECT_EQ(u8.at(0, 0, 2), 255);
  EXPECT_EQ(u8.at(0, 0, 1), 153);
  const Image same = rgb_row<uint8_t>({{1, 2, 3}}, DType::UInt8);
  EXPECT_TRUE(hsv_mask::_to_uint8(same).shares_buffer_with(same));
  // A constant image has no spread to divide by; it gives zeros.
  EXPECT_EQ(row(hsv_mask::_to_uint8(filled(1, 2, DType::Float32, 0.5, 3))),
            (std::vector<int>{0, 0}));
}

TEST(HsvPick, ImageDataAndParametersFromOnePick) {
  // The box drawn below covers both pixels. Their values 100 and 200 widen to 85..215, the hue 60
  // to 50..70, and the saturation 255 to 240..255 because its upper end is clamped.
  const Image rgb = rgb_row<uint8_t>({{0, 200, 0}, {0, 100, 0}}, DType::UInt8);
  const auto cap = colour_capture(rgb);
  const PickInteraction pick = HsvSegmentationDraw::attributes()._pick_interactions->front();
  EXPECT_EQ(pick.group, "color_sample");
  EXPECT_TRUE(pick.accumulate);
  const auto image = HsvSegmentationDraw::get_image_data_for_pick(*cap, pick);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->shares_buffer_with(rgb));

  // Green at V 200 and 100: H 60, S 255.
  EXPECT_EQ(text::repr(Value(HsvSegmentationDraw::params_from_pick(
                pick, PickRects{{PickRect{0.5, 0.5, 1.0, 1.0}}}, image))),
            "{'hue_range': [50, 70], 'saturation_range': [240, 255], 'value_range': [85, 215]}");

  test::LogCapture log;
  // A missing image and a pick without boxes both give an empty parameter map instead of an
  // exception; the missing image also leaves a warning.
  EXPECT_TRUE(HsvSegmentationDraw::params_from_pick(pick, PickRects{}, std::nullopt).empty());
  EXPECT_TRUE(log.has("WARNING", "HsvSegmentationDraw.params_from_pick: no image_data provided"));
  EXPECT_TRUE(HsvSegmentationDraw::params_from_pick(pick, PickRects{}, image).empty());

  // Picking needs a stored RGB composite. Separate Red, Green and Blue frames are not stacked for
  // it, although apply accepts them.
  const auto channels_only = capture_of({{"CLR",
                                          {{"Red", filled(1, 2, DType::UInt8)},
                                           {"Green", filled(1, 2, DType::UInt8)},
                                           {"Blue", filled(1, 2, DType::UInt8)}}}});
  EXPECT_FALSE(HsvSegmentationDraw::get_image_data_for_pick(*channels_only, pick));
  EXPECT_FALSE(HsvSegmentationDraw::get_image_data_for_pick(*capture_of({}), pick));
}

// ---- Segmentation ----

// Every hue at full saturation and value, and a few dull pixels, with the
// HSV values OpenCV gives them.
class HsvApply : public ::testing::Test {
 protected:
  // 8-bit HSV to RGB and back is not exact, so a pixel written with hue h may return with a
  // neighbouring hue. The expectations therefore come from hsv, the values after the round trip,
  // and not from the column index.
  void SetUp() override {
    cv::Mat hsv_in(1, 180 + 3, CV_8UC3);
    for (int h = 0; h < 180; ++h) hsv_in.at<cv::Vec3b>(0, h) = {uint8_t(h), 255, 255};
    hsv_in.at<cv::Vec3b>(0, 180) = {60, 40, 255};  // low saturation
    hsv_in.at<cv::Vec3b>(0, 181) = {60, 255, 40};  // dark
    hsv_in.at<cv::Vec3b>(0, 182) = {60, 255, 50};  // at the value bound
    cv::Mat rgb;
    cv::cvtColor(hsv_in, rgb, cv::COLOR_HSV2RGB);
    cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
    image = Image(rgb, DType::UInt8);
  }
  // What the in-range test must select.
  std::vector<int> expected(int h0, int h1, int s0, int v0) const {
    std::vector<int> out;
    for (int c = 0; c < hsv.cols; ++c) {
      const auto px = hsv.at<cv::Vec3b>(0, c);
      out.push_back(px[0] >= h0 && px[0] <= h1 && px[1] >= s0 && px[2] >= v0);
    }
    return out;
  }
  std::optional<Image> run(const ParamMap& p, const std::optional<Image>& current = std::nullopt) {
    HsvSegmentationDraw op;
    return op.apply(*colour_capture(image), current, p);
  }
  cv::Mat hsv;
  Image image;
};

TEST_F(HsvApply, RangesAreInclusiveAtBothEnds) {
  const auto got =
      row(*run(ranges(Value::list({40, 80}), Value::list({50, 255}), Value::list({50, 255}))));
  EXPECT_EQ(got, expected(40, 80, 50, 50));
  // The comparison above would also hold if no pixel had landed on a bound. Counting the selected
  // pixels of hue 40 and 80 shows that the bounds were really exercised.
  int at_bounds = 0;
  for (int c = 0; c < hsv.cols; ++c) {
    const int h = hsv.at<cv::Vec3b>(0, c)[0];
    if (h == 40 || h == 80) at_bounds += got[static_cast<size_t>(c)];
    if (h == 39 || h == 81) {
      EXPECT_EQ(got[static_cast<size_t>(c)], 0) << c;
    }
  }
  EXPECT_GE(at_bounds, 2);
}

TEST_F(HsvApply, AbsentRangesUseTheDefaultsAndAreLoggedAsPassed) {
  test::LogCapture log;
  // An empty map must act like the ranges 40..80, 50..255 and 50..255, yet the parameter line logs
  // None: it records what was passed, while the threshold line shows what was used.
  EXPECT_EQ(row(*run({})), expected(40, 80, 50, 50));
  EXPECT_TRUE(log.has("INFO", "Applying HSV color segmentation mask"));
  EXPECT_TRUE(log.has("INFO",
                      "HsvSegmentation.apply: Parameters - hue_range=None, "
                      "saturation_range=None, value_range=None, invert=False, "
                      "fill_holes=False, max_hole_size=5, remove_small_objects=False, "
                      "min_object_size=100, remove_one_pixels=False"));
  EXPECT_TRUE(log.has("DEBUG",
                      "HsvSegmentation.apply: HSV thresholds - lower=[40 50 50], "
                      "upper=[80 255 255]"));
  EXPECT_TRUE(log.has("DEBUG",
                      "HsvSegmentation.apply: Processing RGB image with shape (1, 183, "
                      "3)"));
}

// The lower hue 80 exceeds the upper hue 40 and no value satisfies both. The ends are neither
// swapped nor read as a range through 179 and 0, so the result is the empty-mask error.
TEST_F(HsvApply, ReversedRangeSelectsNothing) {
  test::expect_value_error(
      [&] {
        run(ranges(Value::list({80, 40}), Value::list({0, 255}), Value::list({0, 255})));
      },
      kEmpty);
}

TEST_F(HsvApply, InversionBeforeTheConstraintAndPreviewWithoutIt) {
  const ParamMap p = [] {
    ParamMap m = ranges(Value::list({0, 179}), Value::list({0, 255}), Value::list({0, 255}));
    m["invert"] = true;
    return m;
  }();
  // Everything matches, so the inverted mask is empty.
  test::expect_value_error([&] { run(p); }, kEmpty);

  ParamMap q = ranges(Value::list({40, 80}), Value::list({50, 255}), Value::list({50, 255}));
  q["invert"] = true;
  // Columns 0 to 19 hold hues near their index, well outside 40..80, so the inverted mask selects
  // them and the constrained result still has pixels.
  const Image current = test::bool_box(1, 183, 0, 1, 0, 20);
  const std::vector<int> outside = [&] {
    auto e = expected(40, 80, 50, 50);
    for (auto& v : e) v = !v;
    return e;
  }();
  std::vector<int> inside = outside;
  for (size_t c = 20; c < inside.size(); ++c) inside[c] = 0;
  EXPECT_EQ(row(*run(q, current)), inside);
  HsvSegmentationDraw op;
  EXPECT_EQ(row(*op.preview(*colour_capture(image), current, q)), outside);
}

TEST(HsvStretch, StretchSetOfAnUnsignedSourceWithoutWrapAround) {
  // Without a current mask the black pixel is outside the stretch set; it
  // lies below the set's minimum and stays black (value 0).
  const Image u16 = rgb_row<uint16_t>({{1000, 5000, 1000}, {0, 0, 0}}, DType::UInt16);
  // The stretch set is the first pixel, with 1000 mapped to 0 and 5000 to 255. Unsigned arithmetic
  // would turn 0 - 1000 into 64536 and make the black pixel bright, and the value range 0..0 would
  // then miss it.
  HsvSegmentation op;
  const Image m =
      *op.apply(*colour_capture(u16), std::nullopt,
                ranges(Value::list({0, 179}), Value::list({0, 255}), Value::list({0, 0})));
  EXPECT_EQ(row(m), (std::vector<int>{0, 1}));

  // Float 0..1: the darkest and brightest elements of the pixels above zero
  // map to 0 and 255: (0.2, 0.6, 0.2) -> (51, 255, 51), (0.1, 0.3, 0.1) ->
  // (0, 102, 0).
  const Image f32 = rgb_row<float>({{0, 0, 0}, {0.2, 0.6, 0.2}, {0.1, 0.3, 0.1}}, DType::Float32);
  // The value of a pixel is its largest channel, so the three pixels have values 0, 255 and 102,
  // and each single-value range below picks exactly one of them.
  const auto cap = colour_capture(f32);
  EXPECT_EQ(
      row(*op.apply(*cap, std::nullopt,
                    ranges(Value::list({0, 179}), Value::list({0, 255}), Value::list({255, 255})))),
      (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(
      row(*op.apply(*cap, std::nullopt,
                    ranges(Value::list({0, 179}), Value::list({0, 255}), Value::list({102, 102})))),
      (std::vector<int>{0, 0, 1}));
}

TEST(HsvInput, StackedChannelsEqualTheComposite) {
  // With the default ranges the greens at hue 60 and about 62 pass, and the red at hue 0 does not.
  const Image rgb = rgb_row<uint8_t>({{0, 200, 0}, {200, 0, 0}, {0, 120, 10}}, DType::UInt8);
  std::vector<cv::Mat> planes;
  cv::split(rgb.mat(), planes);
  const auto stacked = capture_of({{"CLR",
                                    {{"Red", Image(planes[0], DType::UInt8)},
                                     {"Green", Image(planes[1], DType::UInt8)},
                                     {"Blue", Image(planes[2], DType::UInt8)}}}});
  HsvSegmentation op;
  test::LogCapture log;
  EXPECT_EQ(row(*op.apply(*stacked, std::nullopt, {})), (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(log.has("DEBUG", "HsvSegmentation.apply: Combining individual R,G,B channels"));
  EXPECT_EQ(row(*op.apply(*colour_capture(rgb), std::nullopt, {})), (std::vector<int>{1, 0, 1}));
}

TEST(HsvInput, MissingColourInputIsTheWrappedFailure) {
  HsvSegmentation op;
  {
    test::LogCapture log;
    test::expect_wrapped(
        [&] {
          op.apply(*capture_of({{"PSD", {}}}), std::nullopt, {});
        },
        kWrapped, "ValueError", "CLR measurement not found in image stack");
    EXPECT_TRUE(log.has("WARNING",
                        "HsvSegmentation.apply: CLR measurement not found in image "
                        "stack"));
    EXPECT_TRUE(log.has("ERROR",
                        "HsvSegmentation.apply: Error in HSV segmentation - CLR "
                        "measurement not found in image stack"));
  }
  {
    test::LogCapture log;
    const auto two = capture_of(
        {{"CLR", {{"Red", filled(2, 2, DType::UInt8)}, {"Green", filled(2, 2, DType::UInt8)}}}});
    test::expect_wrapped([&] { op.apply(*two, std::nullopt, {}); }, kWrapped, "ValueError",
                         "CLR measurement must have RGB image or Red/Green/Blue channels");
    EXPECT_TRUE(log.has("WARNING",
                        "HsvSegmentation.apply: CLR measurement must have RGB image "
                        "or Red/Green/Blue channels"));
  }
  test::expect_wrapped(
      [&] { op.apply(*colour_capture(filled(2, 2, DType::UInt8)), std::nullopt, {}); }, kWrapped,
      "ValueError", "3 channels");
  // A list of one number passes argument reading and fails when its second bound is needed, so it
  // arrives wrapped, unlike the type errors in the next test.
  ParamMap one = ranges(Value::list({40}), Value(), Value());
  test::expect_wrapped(
      [&] { op.apply(*colour_capture(filled(2, 2, DType::UInt8, 0, 3)), std::nullopt, one); },
      kWrapped, "IndexError");
}

TEST(HsvInput, ArgumentErrorsComeFirst) {
  HsvSegmentation op;
  const auto cap = colour_capture(filled(2, 2, DType::UInt8, 0, 3));
  // A value of the wrong kind raises a bare TypeError that names the parameter. The text "40, 80"
  // is not parsed into a list.
  for (const auto& [name, value] : {std::pair<const char*, Value>{"hue_range", "40, 80"},
                                    {"value_range", 5},
                                    {"input_channel", 5},
                                    {"min_object_size", "big"}}) {
    ParamMap p;
    p[name] = value;
    test::LogCapture log;
    try {
      op.apply(*cap, std::nullopt, p);
      ADD_FAILURE() << name;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
    }
    // The arguments are read before the first log line, so an empty log shows that no work had
    // begun.
    EXPECT_TRUE(log.records().empty()) << name;
  }
}

}  // namespace
}  // namespace vx
