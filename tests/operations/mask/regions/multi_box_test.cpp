// The two operations driven by drawn rectangles.
#include <gtest/gtest.h>

#include <limits>

#include "operations/mask/regions/multi_box_crop.h"
#include "operations/mask/regions/multi_box_roi.h"
#include "operations/mask/regions/region_fixtures.h"

namespace vx {
namespace {

using test::capture_sized;
using test::is_box;
using test::kBlackRgb;
using test::kGreenRgb;
using test::rgb_at;
using test::true_pixels;

// Shared by both operations, and compared word for word.
const char* const kNoRects =
    "No rectangles drawn. Draw at least one rectangle on the image before adding to workflow.";

// Each entry is {x, y, w, h} in percent with x and y at the centre. An empty list still sets the
// key, which differs from leaving "rects" out.
ParamMap rects(std::initializer_list<std::array<double, 4>> list, ParamMap more = {}) {
  ValueList out;
  for (const auto& r : list) out.push_back(Value::list({r[0], r[1], r[2], r[3]}));
  more["rects"] = Value(std::move(out));
  return more;
}

TEST(DrawnRectangles, BoxesAtTheImageEdges) {
  auto cap = capture_sized(500, 1000);
  struct Case {
    std::array<double, 4> rect;
    std::array<int, 4> box;  // rows [r0, r1), columns [c0, c1)
  };
  // At 1000 columns and 500 rows one percent is 10 pixels across and 5 down. For {-4, 50, 10, 10}
  // the centre is -40 and the left side -90, so the box is shifted to 0 and keeps its 100 columns.
  // For the tiny one the left side is 500 - 0.05 = 499.95, cut to 499, which is why it lands just
  // before the centre.
  const Case cases[] = {
      {{50, 50, 20, 10}, {225, 275, 400, 600}},
      {{0, 0, 10, 10}, {0, 50, 0, 100}},             // moved in, full size
      {{100, 100, 10, 10}, {475, 500, 950, 1000}},   // cut at the edges
      {{-4, 50, 10, 10}, {225, 275, 0, 100}},        // mostly left of the image: moved in
      {{50, 50, 0.01, 0.01}, {249, 250, 499, 500}},  // less than a pixel: one pixel
  };
  for (const Case& c : cases) {
    MultiRectRoiDraw roi;
    ParamMap p = rects({c.rect});
    const RoiRegions regions = roi.get_roi_regions(*cap, p);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].label, "1");
    const Image crop = *MultiRectCropDraw().apply(*cap, std::nullopt, p);
    EXPECT_TRUE(is_box(regions[0].mask(), c.box[0], c.box[1], c.box[2], c.box[3]));
    // The region step and the crop must agree on the geometry, so a change to the edge rules of
    // one has to reach the other.
    EXPECT_TRUE(crop.equals(regions[0].mask()));
  }
  // 29 % of 100 pixels is 28 pixels (29 / 100 x 100 falls just short of 29).
  auto small = capture_sized(100, 100);
  ParamMap p = rects({{50, 50, 29, 10}});
  // Row 50 lies inside the box, so its set pixels give the width.
  EXPECT_EQ(cv::countNonZero(MultiRectRoiDraw().get_roi_regions(*small, p)[0].mask().mat().row(50)),
            28);
}

TEST(DrawnRectangles, RegionStepDrawsOutlinesOneBeyondTheBox) {
  auto cap = capture_sized(500, 1000);
  MultiRectRoiDraw op;
  const Image m = *op.apply(*cap, std::nullopt, rects({{50, 50, 20, 10}, {55, 50, 20, 10}}));
  // The boxes cover columns 400 to 600 and 450 to 650, together 250 columns by 50 rows.
  EXPECT_EQ(true_pixels(m), 250 * 50);  // the union of the overlapping two
  const Image& overlay = *op.viz_overlay;
  EXPECT_EQ(rgb_at(overlay, 225, 500), kGreenRgb);
  EXPECT_EQ(rgb_at(overlay, 250, 400), kGreenRgb);
  EXPECT_EQ(rgb_at(overlay, 250, 600), kGreenRgb);  // corner (600, 275): outside the box
  EXPECT_EQ(rgb_at(overlay, 275, 500), kGreenRgb);
  EXPECT_EQ(rgb_at(overlay, 250, 650), kGreenRgb);  // the second outline too
  EXPECT_EQ(rgb_at(overlay, 226, 500), kBlackRgb);  // one pixel thick below 800 rows

  // An all-false current mask: nothing kept, every outline still drawn.
  const Image none =
      *op.apply(*cap, Image::zeros(500, 1000, DType::Bool), rects({{50, 50, 20, 10}}));
  EXPECT_EQ(true_pixels(none), 0);
  EXPECT_EQ(rgb_at(*op.viz_overlay, 225, 500), kGreenRgb);
  EXPECT_EQ(rgb_at(*op.viz_overlay, 250, 650), kBlackRgb);  // a new overlay each time
  // preview ignores the current mask.
  EXPECT_EQ(true_pixels(
                *op.preview(*cap, Image::zeros(500, 1000, DType::Bool), rects({{50, 50, 20, 10}}))),
            200 * 50);

  // No rectangles: the step refuses, the overlay stays; regions are none.
  const Image before = *op.viz_overlay;
  // A missing key, an empty list and a null value all count as nothing drawn.
  for (const ParamMap& p : {ParamMap{}, rects({}), ParamMap{{"rects", Value()}}}) {
    test::expect_value_error([&] { op.apply(*cap, std::nullopt, p); }, kNoRects);
    ParamMap dict = p;
    EXPECT_TRUE(op.get_roi_regions(*cap, dict).empty());
  }
  // The refusal has to come before the overlay is replaced, or the last good picture would be
  // lost.
  EXPECT_TRUE(op.viz_overlay->shares_buffer_with(before));
  // A rectangle needs four numbers; three are an error and not a shorter form.
  EXPECT_THROW(
      op.apply(*cap, std::nullopt, ParamMap{{"rects", Value::list({Value::list({1, 2, 3})})}}),
      ValueError);
}

TEST(DrawnRectangles, RegionsKeepTheirPlaceAndShareOverlaps) {
  auto cap = capture_sized(500, 1000);
  // The all-false mask travels in the parameters here, and the full counts below show that it does
  // not cut the regions. The small second rectangle lies above the others, so sorting by position
  // would change the labels.
  ParamMap p = rects({{50, 50, 20, 10}, {5, 5, 2, 2}, {55, 50, 20, 10}},
                     {{"current_mask", Image::zeros(500, 1000, DType::Bool)}});
  const ParamMap before = p;
  const RoiRegions r = MultiRectRoiDraw().get_roi_regions(*cap, p);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].label, "2");
  EXPECT_TRUE(is_box(r[1].mask(), 20, 30, 40, 60));
  EXPECT_EQ(r[2].label, "3");
  // The first box ends at column 600 and the third starts at 450, so 150 columns belong to both.
  // Neither region gives them up to the other.
  EXPECT_EQ(test::set_in(r[0].mask(), 225, 275, 450, 600), 150 * 50);
  EXPECT_EQ(test::set_in(r[2].mask(), 225, 275, 450, 600), 150 * 50);  // the overlap in both
  // The parameters, including "current_mask", must come back unchanged.
  EXPECT_EQ(p, before);
}

// As the matrix form refuses a NaN percent: a rectangle that is no
// rectangle, or one whose box is empty, would make an empty region, and an
// empty region is analysed as the whole image (or, cut out of a crop,
// removes nothing).
TEST(DrawnRectangles, RectanglesWithoutPixelsInTheImageAreRefused) {
  auto cap = capture_sized(500, 1000);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::array<double, 4> rect;
    std::string message;
  } cases[] = {
      {{50, nan, 10, 10}, "rectangle [50.0, nan, 10.0, 10.0] holds a value that is not a number"},
      {{inf, 50, 10, 10}, "rectangle [inf, 50.0, 10.0, 10.0] holds an infinite value"},
      {{50, 50, -inf, 10}, "rectangle [50.0, 50.0, -inf, 10.0] holds an infinite value"},
      {{50, 50, inf, inf}, "rectangle [50.0, 50.0, inf, inf] holds an infinite value"},
      {{250, 50, 10, 10}, "rectangle [250.0, 50.0, 10.0, 10.0] lies wholly outside the image"},
      {{50, 150, 10, 10}, "rectangle [50.0, 150.0, 10.0, 10.0] lies wholly outside the image"},
      {{1e300, 50, 10, 10}, "rectangle [1e+300, 50.0, 10.0, 10.0] lies wholly outside the image"},
      {{-250, 50, 10, 10}, "rectangle [-250.0, 50.0, 10.0, 10.0] lies wholly outside the image"},
      {{50, -5.1, 10, 10}, "rectangle [50.0, -5.1, 10.0, 10.0] lies wholly outside the image"},
      {{-1e300, 50, 10, 10}, "rectangle [-1e+300, 50.0, 10.0, 10.0] lies wholly outside the image"},
      // Its pixels overflow to infinities: it was analysed as a full-width strip.
      {{-1.7e308, 50, 1.5e308, 10},
       "rectangle [-1.7e+308, 50.0, 1.5e+308, 10.0] lies wholly outside the image"},
      {{50, -1.7e308, 10, 1.5e308},
       "rectangle [50.0, -1.7e+308, 10.0, 1.5e+308] lies wholly outside the image"},
      {{30, 30, -10, 10},
       "rectangle [30.0, 30.0, -10.0, 10.0] has a width that is not a positive number"},
      {{30, 30, 0, 0},
       "rectangle [30.0, 30.0, 0.0, 0.0] has a width that is not a positive number"},
      {{30, 30, 10, -0.0},
       "rectangle [30.0, 30.0, 10.0, -0.0] has a height that is not a positive number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = "Parameter 'rects': " + c.message;
    // A valid rectangle comes first, so one bad entry must refuse the whole list and not merely be
    // skipped.
    ParamMap p = rects({{50, 50, 20, 10}, c.rect});
    test::expect_value_error([&] { MultiRectRoiDraw().get_roi_regions(*cap, p); }, message);
    test::expect_value_error([&] { MultiRectRoiDraw().apply(*cap, std::nullopt, p); }, message);
    // With invert, a skipped rectangle would keep the whole image instead of failing, so both
    // settings are tried.
    for (bool invert : {false, true}) {
      test::expect_value_error(
          [&] {
            MultiRectCropDraw().apply(*cap, std::nullopt, rects({c.rect}, {{"invert", invert}}));
          },
          message);
    }
  }
  // A box just inside an edge is kept: right, bottom, left, top.
  ParamMap p =
      rects({{104.95, 50, 10, 10}, {50, 109.95, 10, 20}, {-4.95, 50, 10, 10}, {50, -4.9, 10, 10}});
  const RoiRegions r = MultiRectRoiDraw().get_roi_regions(*cap, p);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(is_box(r[0].mask(), 225, 275, 999, 1000));
  EXPECT_TRUE(is_box(r[1].mask(), 499, 500, 450, 550));
  EXPECT_TRUE(is_box(r[2].mask(), 225, 275, 0, 100));
  EXPECT_TRUE(is_box(r[3].mask(), 0, 50, 450, 550));
}

TEST(DrawnRectangles, CropKeepsOrRemovesTheRectangles) {
  auto cap = capture_sized(500, 1000);
  MultiRectCropDraw op;
  const Image out = *op.apply(*cap, std::nullopt, rects({{50, 50, 20, 10}}, {{"invert", true}}));
  // The box has 200 x 50 pixels, leaving 500000 - 10000 = 490000.
  EXPECT_EQ(true_pixels(out), 500 * 1000 - 200 * 50);
  EXPECT_EQ(test::set_in(out, 225, 275, 400, 600), 0);
  EXPECT_EQ(
      true_pixels(*op.apply(*cap, std::nullopt, rects({{50, 50, 100, 100}}, {{"invert", true}}))),
      0);
  // Overlaps are not toggled twice.
  EXPECT_EQ(true_pixels(*op.apply(*cap, std::nullopt,
                                  rects({{50, 50, 20, 10}, {55, 50, 20, 10}}, {{"invert", true}}))),
            500 * 1000 - 250 * 50);
  const Image current = test::mask_of(500, 1000, {{0, 0, 500, 500}});
  const Image cleared = *op.apply(*cap, current, rects({{50, 50, 20, 10}}, {{"invert", true}}));
  // The current mask covers columns 0 to 499, so inversion clears just the 100 box columns from
  // 400 on. Pixels outside the current mask stay off.
  EXPECT_EQ(true_pixels(cleared), 500 * 500 - 100 * 50);
  // Half of the box lies outside `current`, so the full 200 x 50 shows that preview leaves the
  // mask out.
  EXPECT_EQ(true_pixels(*op.preview(*cap, current, rects({{50, 50, 20, 10}}))), 200 * 50);
  EXPECT_FALSE(op.viz_overlay.has_value());
  test::expect_value_error(
      [&] {
        op.apply(*cap, std::nullopt, rects({}, {{"invert", true}}));
      },
      kNoRects);
}

TEST(DrawnRectangles, PickHooks) {
  const PickInteraction rects_tool("rects", "region", "");
  // Picks are fractions of the image and parameters are percentages rounded to four decimals:
  // 0.2345678 becomes 23.4568 and a third becomes 33.3333.
  const PickGeometry drawn = PickRects{{{0.2345678, 0.5, 1.0 / 3, 0.1}, {0.5, 0.5, 0.2, 0.2}}};
  for (const ParamMap& p : {MultiRectRoiDraw::params_from_pick(rects_tool, drawn),
                            MultiRectCropDraw::params_from_pick(rects_tool, drawn)}) {
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.at("rects"), Value::list({Value::list({23.4568, 50.0, 33.3333, 10.0}),
                                          Value::list({50.0, 50.0, 20.0, 20.0})}));
  }
  // An empty drawing gives no parameters at all, not an empty "rects" list; a single PickRect is
  // no drawn list either.
  EXPECT_TRUE(MultiRectRoiDraw::params_from_pick(rects_tool, PickRects{}).empty());
  EXPECT_TRUE(
      MultiRectCropDraw::params_from_pick(rects_tool, PickRect{0.5, 0.5, 0.1, 0.1}).empty());
  const OperationClass& cls = operation_class_of<MultiRectRoiDraw>();
  const auto items = cls.items_from_params(rects({{50, 50, 10, 20}}));
  ASSERT_TRUE(items.has_value());
  // The way back: 10 % and 20 % become 0.1 and 0.2, so stored rectangles can be shown as picks
  // again.
  EXPECT_EQ(std::get<PickRect>(items->at(0)), (PickRect{0.5, 0.5, 0.1, 0.2}));
  // The class record must lead to the same hook as the direct static call.
  EXPECT_EQ(cls.params_from_pick(rects_tool, drawn),
            MultiRectRoiDraw::params_from_pick(rects_tool, drawn));
}

}  // namespace
}  // namespace vx
