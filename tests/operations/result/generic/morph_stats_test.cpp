/*
 * Checks object measurement on drawn shapes in three layers: the record of a single object, the
 * sizes of the legend strip and object numbers, and the whole operation with its table and
 * picture. The operation cases take their capture from analysed, which stores a finished detection
 * for the run to reuse, or from undetected, which stores only parameters so that the run has to
 * detect for itself. Two further cases cut a region from an analysed capture and measure the
 * objects inside it. Expected numbers follow from the painted coordinates, so moving a shape means
 * working them out again.
 */
#include "operations/result/generic/morph_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/text_form.h"
#include "operations/framework/colormap.h"
#include "operations/mask/regions/blob_analysis.h"
#include "operations/result/band_fixture.h"
#include "support/log_capture.h"

namespace vx {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using Morph = MorphologicalStatistics;

// All pixels within distance r of (cx, cy).
void paint_disc(Image& m, int cx, int cy, int r, uint8_t v = 1) {
  // Comparing squared distances keeps the test in whole numbers, so the disc is exactly symmetric
  // and 2 * r + 1 pixels wide. Passing v = 0 erases a disc, which is how the holes are made.
  for (int y = 0; y < m.rows(); ++y)
    for (int x = 0; x < m.cols(); ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) m.mutable_mat().at<uint8_t>(y, x) = v;
}

Image disc(int cx, int cy, int r, int size = 100) {
  Image m = Image::zeros(size, size, DType::Bool);
  paint_disc(m, cx, cy, r);
  return m;
}

// A filled rectangle of w x h centred at (cx, cy), turned by `degrees`.
Image turned_rect(double cx, double cy, double w, double h, double degrees, int size = 200) {
  Image m = Image::zeros(size, size, DType::Bool);
  cv::Point2f corners[4];
  cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(w, h), degrees).points(corners);
  std::vector<cv::Point> poly;
  // Corners are rounded to whole pixels, so a turned rectangle differs slightly from its nominal
  // size and angle. The cases that use it therefore compare with tolerances.
  for (const auto& p : corners) poly.emplace_back(cvRound(p.x), cvRound(p.y));
  cv::fillConvexPoly(m.mutable_mat(), poly, cv::Scalar(1));
  return m;
}

// Measures a mask that covers the whole image: its own size is passed as the image shape and no
// offset is given, so coordinates come back in the mask's frame.
std::optional<ObjectMorphology> measure(const Image& mask, Value label = 1) {
  return Morph::_calculate_object_morphology(mask, label, {mask.rows(), mask.cols()});
}

// Compares the records key by key for exact equality, the stored contour, hull and rotated
// rectangle included. The trace names the key that differs.
void expect_same_record(const ObjectMorphology& a, const ObjectMorphology& b) {
  for (const std::string_view key : ObjectMorphology::keys()) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(a.get(key), b.get(key));
  }
}

// ---- Object measures ----

TEST(ObjectMorphology, DiscOfRadiusTwenty) {
  const auto r = measure(disc(50, 50, 20));
  ASSERT_TRUE(r);
  // Columns 30 to 70 are 41 pixels, while the longest path runs between the centres of the
  // outermost pixels and is therefore 40.
  EXPECT_EQ(r->width, 41);
  EXPECT_EQ(r->height, 41);
  EXPECT_EQ(r->bbox_x, 30);
  EXPECT_EQ(r->bbox_y, 30);
  EXPECT_EQ(r->aspect_ratio, 1.0);
  EXPECT_EQ(r->longest_path, 40.0);
  EXPECT_EQ(r->center_of_mass_x, 50.0);
  EXPECT_EQ(r->center_of_mass_y, 50.0);
  // The circle passes through pixel centres, so its radius is near 20 and not 20.5. It comes from
  // a floating-point search, hence the tolerance.
  EXPECT_NEAR(r->min_enclosing_circle_radius, 20.0, 0.05);
  EXPECT_EQ(r->min_enclosing_circle_diameter, 2.0 * r->min_enclosing_circle_radius);
  // One piece without a hole has a single border, so both lengths agree. The ring case below shows
  // them apart.
  EXPECT_EQ(r->total_edge_length, r->perimeter);
  EXPECT_EQ(r->solidity, r->area / r->convex_hull_area);
  EXPECT_EQ(r->equivalent_diameter, std::sqrt(4.0 * r->area / M_PI));
  EXPECT_EQ(r->convex_hull_vertices, static_cast<int64_t>(r->_hull.size()));
  EXPECT_EQ(r->label, 1);
}

// None of these shapes has more than four corners, and none gives a record. That is an ordinary
// outcome, not a failure: the result is empty and the log stays empty too, unlike in
// ArgumentsAndFailures. An empty mask is treated the same way.
TEST(ObjectMorphology, ShapesWithoutARecord) {
  Image rect = Image::zeros(50, 50, DType::Bool);
  rect.mutable_mat()(cv::Rect(5, 5, 20, 10)).setTo(1);
  Image diamond = Image::zeros(50, 50, DType::Bool);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x)
      if (std::abs(x - 25) + std::abs(y - 25) <= 10) diamond.mutable_mat().at<uint8_t>(y, x) = 1;
  Image pixel = Image::zeros(50, 50, DType::Bool);
  pixel.mutable_mat().at<uint8_t>(7, 9) = 1;
  Image line = Image::zeros(50, 50, DType::Bool);
  line.mutable_mat()(cv::Rect(3, 20, 40, 1)).setTo(1);
  Image diagonal = Image::zeros(50, 50, DType::Bool);
  for (int i = 0; i < 30; ++i) diagonal.mutable_mat().at<uint8_t>(10 + i, 5 + i) = 1;
  test::LogCapture log;
  for (const Image* m : {&rect, &diamond, &pixel, &line, &diagonal, &rect}) {
    EXPECT_FALSE(measure(*m));
  }
  EXPECT_FALSE(measure(Image::zeros(50, 50, DType::Bool)));
  EXPECT_TRUE(log.records().empty());
}

TEST(ObjectMorphology, RingAndTwoPieces) {
  const auto full = measure(disc(50, 50, 30));
  Image ring = disc(50, 50, 30);
  paint_disc(ring, 50, 50, 10, 0);
  const auto hole = measure(disc(50, 50, 10));
  const auto r = measure(ring);
  ASSERT_TRUE(full && hole && r);
  // The outer border alone gives area and perimeter; the edges add the hole's.
  EXPECT_EQ(r->area, full->area);
  EXPECT_EQ(r->perimeter, full->perimeter);
  // The hole's border runs round the object pixels around it.
  const double inner = r->total_edge_length - full->perimeter;
  // The hole's border runs about one pixel outside the erased disc. A radius larger by 1 adds
  // roughly 2 * pi, or 6.3, to the length, which stays below the 8.0 allowed.
  EXPECT_GT(inner, hole->perimeter);
  EXPECT_LT(inner, hole->perimeter + 8.0);

  // Two pieces: the larger one is measured, both borders are summed.
  Image two = disc(30, 30, 20);
  paint_disc(two, 80, 80, 8);
  const auto small = measure(disc(80, 80, 8));
  const auto big = measure(disc(30, 30, 20));
  const auto pair = measure(two);
  ASSERT_TRUE(small && big && pair);
  EXPECT_EQ(pair->area, big->area);
  // Equal contours prove that the larger piece was picked, where equal areas alone would leave its
  // position open.
  EXPECT_EQ(pair->_contour, big->_contour);
  EXPECT_EQ(pair->total_edge_length, big->perimeter + small->perimeter);
}

TEST(ObjectMorphology, TurnedRectangleInvariants) {
  const auto a = measure(turned_rect(100, 100, 120, 40, 30));
  // The same rectangle a quarter turn further on, so the pair covers both orientations of the long
  // side.
  const auto b = measure(turned_rect(100, 100, 120, 40, 120));
  ASSERT_TRUE(a && b);
  for (const ObjectMorphology* r : {&*a, &*b}) {
    // Long side first whatever the search returned; the stored rectangle is
    // the one as returned.
    const double w = r->_rot_rect.size.width;
    const double h = r->_rot_rect.size.height;
    EXPECT_EQ(r->rot_rect_width, std::max(w, h));
    EXPECT_EQ(r->rot_rect_height, std::min(w, h));
    // When the long side was returned as the height, the sides are swapped and the angle gains 90
    // degrees. The modulo keeps it below 180: a returned 30 becomes 120, and a returned 90 becomes
    // 0.
    EXPECT_EQ(r->rot_rect_angle, w < h ? text::floor_mod(r->_rot_rect.angle + 90.0, 180.0)
                                       : static_cast<double>(r->_rot_rect.angle));
    EXPECT_GE(r->rot_rect_angle, 0.0);
    EXPECT_LT(r->rot_rect_angle, 180.0);
    EXPECT_NEAR(r->rot_rect_width, 120.0, 2.5);
    EXPECT_NEAR(r->rot_rect_height, 40.0, 2.5);
    // The longest path of a rectangle is its diagonal, here the root of 120 * 120 + 40 * 40, about
    // 126.5.
    EXPECT_NEAR(r->longest_path, std::hypot(120.0, 40.0), 2.5);
    EXPECT_NEAR(r->rot_rect_center_x, 100.0, 1.0);
    EXPECT_GE(r->rot_rect_width, r->rot_rect_height);
  }
  // The two long sides stand at right angles.
  EXPECT_NEAR(std::fabs(a->rot_rect_angle - b->rot_rect_angle), 90.0, 1.0);
  EXPECT_NEAR(a->area, b->area, 0.02 * a->area);
}

TEST(ObjectMorphology, CutMaskWithOffsetGivesTheSameRecord) {
  // An irregular shape with a hole, measured on the whole map and on its
  // padded box only.
  Image shape = turned_rect(90, 110, 100, 30, 20);
  // The disc overlaps the rectangle and makes the outline irregular, and the small erased disc
  // puts a hole inside it. Border lengths and the rotated rectangle are thus compared on a shape
  // without symmetry.
  paint_disc(shape, 60, 80, 18);
  paint_disc(shape, 95, 110, 5, 0);
  const auto whole = measure(shape, 4);
  ASSERT_TRUE(whole);
  // One pixel of background is kept on every side, so the shape does not touch the edge of the
  // cut.
  const cv::Rect box(whole->bbox_x - 1, whole->bbox_y - 1, whole->width + 2, whole->height + 2);
  // The cut is measured with the shape of the whole map, 200 x 200, and the box's top left corner
  // as offset. The offset moves positions back into the map's frame; without it, BBox_X and the
  // other coordinates would be relative to the cut.
  const auto cut = Morph::_calculate_object_morphology(Image(shape.mat()(box).clone(), DType::Bool),
                                                       4, {200, 200}, box.tl());
  ASSERT_TRUE(cut);
  expect_same_record(*whole, *cut);
  EXPECT_EQ(whole->_rot_rect.angle, cut->_rot_rect.angle);
}

TEST(ObjectMorphology, ArgumentsAndFailures) {
  const Image d = disc(50, 50, 20);
  // Labels are cut towards zero: 7.9 gives 7 and -2.5 gives -2, where rounding down would give -3.
  // Text or an empty value is a caller's mistake and throws, whereas a failure while measuring is
  // logged and gives an empty result.
  EXPECT_EQ(measure(d, 7.9)->label, 7);
  EXPECT_EQ(measure(d, -2.5)->label, -2);
  EXPECT_THROW(measure(d, "7"), TypeError);
  EXPECT_THROW(measure(d, Value()), TypeError);

  test::LogCapture log;
  EXPECT_FALSE(Morph::_calculate_object_morphology(d, 4, {100, 100, 3}));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0],
            "ERROR: Morphological Statistics: Failed to calculate properties for object 4 - "
            "image_shape must be (rows, cols), got 3 values");
  log.clear();
  // Three channels fail inside the measurement. Only the start of the message is pinned, not the
  // reason that follows the dash.
  EXPECT_FALSE(measure(Image::zeros(100, 100, DType::UInt8, 3), 5));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_THAT(log.records()[0],
              StartsWith("ERROR: Morphological Statistics: Failed to calculate properties for "
                         "object 5 - "));
  // Any element type: non-zero after the 8-bit conversion is object.
  const auto wide = measure(test::image_of(DType::Float32, [&] {
    test::Rows rows(100, std::vector<double>(100, 0.0));
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) rows[y][x] = d.at(y, x) * 3.0;
    return rows;
  }()));
  ASSERT_TRUE(wide);
  expect_same_record(*wide, *measure(d));
}

TEST(ObjectMorphology, RecordKeysInOrder) {
  const auto& k = ObjectMorphology::keys();
  EXPECT_EQ(k.front(), "label");
  // Positions 3, 17 and 26 match the table header checked in
  // TableAndPictureFromTheStoredDetection, where Object_ID takes the place of label. The
  // underscore entries come after the numbers and have no column there.
  EXPECT_EQ(k[3], "total_edge_length");
  EXPECT_EQ(k[17], "convex_hull_vertices");
  EXPECT_EQ(k[26], "min_enclosing_circle_diameter");
  EXPECT_THAT(std::vector<std::string_view>(k.end() - 3, k.end()),
              ElementsAre("_contour", "_hull", "_rot_rect"));
  const auto r = measure(disc(50, 50, 20));
  EXPECT_TRUE(r->get("width").is_int());
  EXPECT_TRUE(r->get("area").is_real());
  EXPECT_EQ(r->get("_hull").as_list().size(), r->_hull.size());
  EXPECT_THROW(r->get("volume"), KeyError);
}

// ---- Legend strip and numbers ----

TEST(MorphologyLegend, LayoutByWidth) {
  struct Case {
    int64_t width;
    double font_scale;
    int padding, line_len, line_th;
  };
  // The table fits simple rules: the font scale is width / 1400 held between 0.28 and 0.65, so 392
  // and 910 sit exactly on the limits. Padding fits 1.2 % of the width but at least 4, and line
  // length 2.8 % but at least 18, both cut to whole pixels: 1400 gives 16.8, so 16, and 39.2, so
  // 39.
  const std::vector<Case> cases = {
      {300, 0.28, 4, 18, 2},   {392, 0.28, 4, 18, 2},   {500, 500 / 1400.0, 6, 18, 2},
      {700, 0.5, 8, 19, 2},    {910, 0.65, 10, 25, 2},  {1000, 0.65, 12, 28, 2},
      {1400, 0.65, 16, 39, 2}, {2000, 0.65, 24, 56, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const LegendStripLayout l = Morph::legend_strip_layout(c.width);
    EXPECT_EQ(l.font_scale, c.font_scale);
    EXPECT_EQ(l.padding, c.padding);
    EXPECT_EQ(l.line_len, c.line_len);
    EXPECT_EQ(l.line_th, c.line_th);
    int baseline = 0;
    // This label alone is measured because its width has to equal max_text_w, the widest of the
    // labels.
    const cv::Size text =
        cv::getTextSize("Bounding box", cv::FONT_HERSHEY_SIMPLEX, l.font_scale, 1, &baseline);
    EXPECT_EQ(l.max_text_w, text.width);
    EXPECT_EQ(l.entry_w, 3 * l.padding + l.line_len + l.max_text_w);
    EXPECT_EQ(l.row_h, l.max_text_h + 2 * l.padding);
    // An entry wider than the strip would give 0 per row, and the next line would then divide by
    // it, so at least one is kept.
    EXPECT_EQ(l.entries_per_row, std::max<int>(c.width / l.entry_w, 1));
    // Five entries divided by the entries per row, rounded up: with 3 per row, (4 + 3) / 3 gives 2
    // rows, and with 5, 9 / 5 gives 1.
    EXPECT_EQ(l.n_rows, (4 + l.entries_per_row) / l.entries_per_row);
    const Image strip = Morph::_build_legend_strip(c.width);
    EXPECT_EQ(strip.rows(), l.n_rows * l.row_h + l.padding);
    EXPECT_EQ(strip.cols(), c.width);
    EXPECT_EQ(strip.channels(), 3);
  }
  // Wide: one centred row; narrow: one entry per row.
  EXPECT_EQ(Morph::legend_strip_layout(2000).n_rows, 1);
  EXPECT_EQ(Morph::legend_strip_layout(300).n_rows, 2);
  EXPECT_EQ(Morph::legend_strip_layout(60).n_rows, 5);
  EXPECT_THROW(Morph::_build_legend_strip(-1), ValueError);
}

TEST(MorphologyLegend, EntriesInTheirColours) {
  const LegendStripLayout l = Morph::legend_strip_layout(2000);
  const Image strip = Morph::_build_legend_strip(2000);
  // Each entry's width includes a padding after its text. The last one needs none, so it is taken
  // off before the row is centred.
  const int x_offset = (2000 - (5 * l.entry_w - l.padding)) / 2;
  const int y_mid = l.padding + l.row_h / 2;
  const std::vector<cv::Vec3b> colours = {
      {255, 255, 255}, {255, 255, 0}, {0, 0, 255}, {0, 255, 0}, {255, 0, 255}};
  for (int c = 0; c < 5; ++c) {
    const int x = x_offset + c * l.entry_w;
    EXPECT_EQ(strip.mat().at<cv::Vec3b>(y_mid, x + l.line_len / 2), colours[c]) << c;
    // Two pixels left of the sample line must still be black, which fixes where the line begins.
    // The padding of 24 at this width leaves room for that.
    EXPECT_EQ(strip.mat().at<cv::Vec3b>(y_mid, x - 2), cv::Vec3b(0, 0, 0)) << c;
  }
  // Label text in light grey, drawn anti-aliased.
  std::vector<cv::Mat> planes;
  // minMaxLoc finds positions in single-channel images only, so the strip is split first. The area
  // read is the second entry's text, which starts one padding after its sample line.
  cv::split(strip.mat(), planes);
  double top = 0.0;
  cv::minMaxLoc(planes[1](cv::Rect(x_offset + l.line_len + l.padding + l.entry_w, 0, l.max_text_w,
                                   strip.rows())),
                nullptr, &top);
  EXPECT_GE(top, 150.0);
  EXPECT_LE(top, 200.0);
  // The same strip for the same width.
  EXPECT_TRUE(strip.equals(Morph::_build_legend_strip(2000)));
}

TEST(MorphologyLegend, NumberSizes) {
  struct Case {
    int64_t w, h;
    double scale;
    int thickness, rim;
  };
  // The scale follows the size and stops at 0.5 and 8.0, so 800 x 1000 and 2000 x 3000 come out
  // alike, and swapping the sides changes nothing. Thickness is twice the scale and the rim 2
  // more: 1.5 gives 3 and 5.
  const std::vector<Case> cases = {{30, 40, 0.5, 1, 3},       {40, 30, 0.5, 1, 3},
                                   {120, 200, 1.5, 3, 5},     {800, 1000, 8.0, 16, 18},
                                   {2000, 3000, 8.0, 16, 18}, {1, 1, 0.5, 1, 3}};
  for (const Case& c : cases) {
    const ObjectNumberStyle s = Morph::object_number_style(c.w, c.h);
    EXPECT_EQ(s.font_scale, c.scale) << c.w;
    EXPECT_EQ(s.thickness, c.thickness) << c.w;
    EXPECT_EQ(s.rim_thickness, c.rim) << c.w;
  }
}

// ---- The operation ----

constexpr const char* kNeedAnalysis =
    "Morphological Statistics requires 'Morphological Object Analysis' mask operation in "
    "workflow.";

// 200 x 200: a disc (r 20 at 60, 60), a square (no record), a turned
// rectangle and a small disc, found by the object analysis step.
Image scene() {
  Image m = turned_rect(140, 140, 60, 20, 35);
  paint_disc(m, 60, 60, 20);
  m.mutable_mat()(cv::Rect(130, 30, 30, 30)).setTo(1);
  paint_disc(m, 40, 160, 9);
  return m;
}

// Runs the real analysis step and passes its findings on with the mask, so the returned capture
// carries both the parameters and the detected objects.
std::shared_ptr<CaptureSet> analysed(const Image& mask, ValueMap params = {}) {
  auto capture =
      test::band_capture({{"PSD", {{"Fm", Image::zeros(200, 200, DType::UInt16)}}}}, "E1P2_plate");
  // The default limits let every object of scene() through, the smallest being the disc of radius
  // 9 with about 250 pixels. A case that sets its own limits keeps them.
  if (!params.count("area_pixels")) params["area_pixels"] = Value::list({50, 100000});
  MorphologicalObjectAnalysis step;
  step.apply(*capture, mask, params);
  return capture->apply_mask(mask, "unknown", std::nullopt, false, step.findings());
}

ResultRecord run(const CaptureSet& capture, const ParamMap& params = {}) {
  return Morph().run(capture, nullptr, params);
}

std::vector<std::string> header_of(const ResultRecord& r) {
  std::vector<std::string> out;
  for (const Value& v : r.agg_roi_batch->at(0)) out.push_back(v.as_text());
  return out;
}

// Row 0 is the header, so measured objects start at row 1. An unknown column gives an index one
// past the header, which at() rejects instead of reading beyond the row.
Value cell(const ResultRecord& r, size_t row, const std::string& column) {
  const std::vector<std::string> h = header_of(r);
  const size_t i = static_cast<size_t>(std::find(h.begin(), h.end(), column) - h.begin());
  return r.agg_roi_batch->at(row).at(i);
}

TEST(MorphologicalStatistics, TableAndPictureFromTheStoredDetection) {
  const auto capture = analysed(scene());
  test::LogCapture log;
  // A parameter the operation does not know is passed along on purpose and must not cause an
  // error.
  const ResultRecord r = run(*capture, {{"previous_junk", 1}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.metrics || r.data || r.histogram_csv_data);

  // Every switch on: all 26 columns after the number.
  const std::vector<std::string> h = header_of(r);
  ASSERT_EQ(h.size(), 27u);
  EXPECT_EQ(h[0], "Object_ID");
  EXPECT_EQ(h[1], "Area_px");
  EXPECT_EQ(h[3], "Total_Edge_Length_px");
  EXPECT_EQ(h[17], "Convex_Hull_Vertices");
  EXPECT_EQ(h[26], "Min_Circle_Diameter_px");

  // Reading order: disc, square (no record: not numbered), turned
  // rectangle, small disc; the numbers follow the measured objects.
  ASSERT_EQ(r.agg_roi_batch->size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(r.agg_roi_batch->at(i)[0], Value(int64_t(i)));
  EXPECT_EQ(cell(r, 1, "Width_px"), Value(41));
  EXPECT_EQ(cell(r, 1, "Aspect_Ratio"), Value(1.0));
  EXPECT_EQ(cell(r, 1, "Longest_Path_px"), Value(40.0));
  EXPECT_EQ(cell(r, 1, "BBox_X"), Value(40));
  EXPECT_EQ(cell(r, 3, "BBox_Y"), Value(151));
  // A two-decimal column holds the rounded value: the equivalent diameter
  // of the table's area, sqrt(4 A / pi), to 2 places.
  const double area = cell(r, 2, "Area_px").as_real();
  const double diameter = std::sqrt(4.0 * area / std::numbers::pi);
  // Guards the next check: if the diameter already had two decimals, a missing rounding would go
  // unnoticed.
  ASSERT_NE(diameter, text::round(diameter, 2));
  EXPECT_EQ(cell(r, 2, "Equivalent_Diameter_px").as_real(), text::round(diameter, 2));
  const double circularity = cell(r, 2, "Circularity").as_real();
  EXPECT_EQ(circularity, text::round(circularity, 4));
  EXPECT_NEAR(cell(r, 2, "RotRect_Width_px").as_real(), 60.0, 2.5);
  EXPECT_NEAR(cell(r, 2, "RotRect_Height_px").as_real(), 20.0, 2.5);

  EXPECT_TRUE(
      log.has("INFO", "Morphological Statistics: Using parameters (area=50-100000px, merge=0px)"));
  // The cache counts all 4 detected objects, the square included, while the lines after it count
  // the 3 that gave a record.
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Statistics: Using cached detection (4 objects, "
                      "skipping re-detection)"));
  EXPECT_TRUE(log.has("INFO", "Morphological Statistics: Calculated properties for 3 objects"));
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Statistics: Prepared per-object CSV with 3 objects "
                      "(26 data columns)"));
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Statistics: Generated visualization with 3 objects "
                      "(outlines + rotated rect + numbers)"));

  // Canvas, colour key and caption, stacked.
  const Image& picture = test::picture(r, "morphology_visualization");
  const Image strip = Morph::_build_legend_strip(200);
  // Builds the expected caption from a blank canvas of the same size. The part below the strip can
  // then be compared pixel by pixel without knowing how the text is drawn.
  const Image captioned = ColormapMixin::_add_metadata_overlay(
      Image::zeros(200 + strip.rows(), 200, DType::UInt8, 3), "Morphology Results", "E1P2_plate");
  ASSERT_EQ(picture.rows(), captioned.rows());
  ASSERT_EQ(picture.cols(), 200);
  EXPECT_EQ(cv::norm(picture.mat()(cv::Rect(0, 200, 200, strip.rows())), strip.mat()), 0.0);
  EXPECT_EQ(cv::norm(picture.mat()(cv::Rect(0, 200 + strip.rows(), 200,
                                            captioned.rows() - 200 - strip.rows())),
                     captioned.mat()(cv::Rect(0, 200 + strip.rows(), 200,
                                              captioned.rows() - 200 - strip.rows()))),
            0.0);
  // The disc's box on the right side one pixel beyond the object, the
  // unmeasured square left black inside.
  EXPECT_EQ(picture.mat().at<cv::Vec3b>(75, 81), cv::Vec3b(0, 255, 0));
  // The patch lies 3 pixels inside the square, which covers columns 130 to 159 and rows 30 to 59,
  // so nothing drawn along its edge could reach it.
  EXPECT_EQ(cv::countNonZero([&] {
              cv::Mat grey;
              cv::cvtColor(picture.mat()(cv::Rect(133, 33, 24, 24)), grey, cv::COLOR_RGB2GRAY);
              return grey;
            }()),
            0);
}

TEST(MorphologicalStatistics, SwitchesSelectColumnsOnly) {
  const auto capture = analysed(scene());
  ParamMap off;
  for (const OperationParameter& p : operation_class_of<Morph>().get_parameters()) {
    EXPECT_EQ(p.param_type, ParameterType::BOOL);
    EXPECT_EQ(p.default_value, Value(true));
    off[p.name] = false;
  }
  ASSERT_EQ(off.size(), 14u);
  test::LogCapture log;
  const ResultRecord none = run(*capture, off);
  ASSERT_FALSE(none.error) << *none.error;
  // With all 14 switches off the objects are still measured and numbered, and only Object_ID
  // remains as a column.
  EXPECT_EQ(*none.agg_roi_batch, (TableRows{{"Object_ID"}, {1}, {2}, {3}}));
  EXPECT_TRUE(log.has("INFO",
                      "Morphological Statistics: Prepared per-object CSV with 3 objects "
                      "(0 data columns)"));
  // The picture is drawn in full whatever the switches.
  const ResultRecord all = run(*capture);
  EXPECT_TRUE(test::picture(none, "morphology_visualization")
                  .equals(test::picture(all, "morphology_visualization")));

  ParamMap rotated = off;
  // The number 1 is accepted as true for a switch, while the text "false" below is refused with an
  // error that names the parameter.
  rotated["include_rotated_rect"] = 1;
  EXPECT_EQ(
      header_of(run(*capture, rotated)),
      (std::vector<std::string>{"Object_ID", "RotRect_Center_X", "RotRect_Center_Y",
                                "RotRect_Width_px", "RotRect_Height_px", "RotRect_Angle_deg"}));
  ParamMap texts;
  texts["include_area"] = "false";
  EXPECT_THAT(run(*capture, texts).error.value_or(""), ::testing::HasSubstr("include_area"));
}

// Metadata with stored parameters but no stored detection.
std::shared_ptr<CaptureSet> undetected(const Image& mask, ValueMap parameters) {
  auto capture = test::band_capture(
      {{"PSD", {{"Fm", Image::zeros(mask.rows(), mask.cols(), DType::UInt16)}}}});
  // Written before apply_mask, because the run works on the capture returned from there and reads
  // these parameters from it.
  capture->operation_metadata()["morphology_parameters"] = Value(std::move(parameters));
  return capture->apply_mask(mask);
}

TEST(MorphologicalStatistics, FreshDetectionWithTheStoredParameters) {
  // 100 pixels (a square less one corner, plus one pixel below) and 99
  // pixels (a square less one corner), 3 columns apart.
  Image m = Image::zeros(60, 60, DType::Bool);
  m.mutable_mat()(cv::Rect(5, 5, 10, 10)).setTo(1);
  // The missing corner also keeps the piece from being a plain rectangle, which would give no
  // record.
  m.mutable_mat().at<uint8_t>(5, 14) = 0;
  m.mutable_mat().at<uint8_t>(15, 5) = 1;
  m.mutable_mat()(cv::Rect(18, 5, 10, 10)).setTo(1);
  m.mutable_mat().at<uint8_t>(5, 27) = 0;

  test::LogCapture log;
  // Both limits include their own value: 100 pixels pass a minimum of 100 while 99 do not, and
  // further down 99 pass a maximum of 99 while 100 do not.
  const ResultRecord r = run(*undetected(m, {{"min_area_pixels", 100}, {"max_area_pixels", 1000}}));
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.agg_roi_batch->size(), 2u);
  EXPECT_EQ(cell(r, 1, "BBox_X"), Value(5));
  EXPECT_EQ(cell(r, 1, "Height_px"), Value(11));
  EXPECT_TRUE(
      log.has("INFO", "Morphological Statistics: Using parameters (area=100-1000px, merge=0px)"));
  // Components are counted before the area limits apply, so 2 are found although the table has one
  // object.
  EXPECT_TRUE(log.has("DEBUG", "Morphological Statistics: Found 2 connected components"));

  // Both pieces merged by a 7 x 7 closing into one object of both boxes.
  const ResultRecord merged = run(*undetected(
      m, {{"min_area_pixels", 100}, {"max_area_pixels", 1000}, {"merge_distance", 7.9}}));
  ASSERT_FALSE(merged.error) << *merged.error;
  ASSERT_EQ(merged.agg_roi_batch->size(), 2u);
  // Columns 5 to 27 make 23, the three bridged columns 15 to 17 included. The distance is logged
  // as given, 7.9, although the closing uses 7.
  EXPECT_EQ(cell(merged, 1, "Width_px"), Value(23));
  EXPECT_TRUE(
      log.has("INFO", "Morphological Statistics: Using parameters (area=100-1000px, merge=7.9px)"));
  const ResultRecord upper = run(*undetected(m, {{"min_area_pixels", 1}, {"max_area_pixels", 99}}));
  ASSERT_FALSE(upper.error) << *upper.error;
  ASSERT_EQ(upper.agg_roi_batch->size(), 2u);
  EXPECT_EQ(cell(upper, 1, "BBox_X"), Value(18));
}

TEST(MorphologicalStatistics, NothingMeasurable) {
  Image square = Image::zeros(30, 50, DType::Bool);
  square.mutable_mat()(cv::Rect(5, 5, 10, 10)).setTo(1);
  test::LogCapture log;
  // The square passes the area limits but gives no record, so the run reaches the branch for
  // nothing measured, which still succeeds.
  const ResultRecord r =
      run(*undetected(square, {{"min_area_pixels", 1}, {"max_area_pixels", 500}}),
          {{"include_area", false}});
  ASSERT_FALSE(r.error) << *r.error;
  // The header keeps following the switches: 27 columns less Area_px. It is the table's only row.
  EXPECT_EQ(header_of(r).size(), 26u);
  EXPECT_EQ(r.agg_roi_batch->size(), 1u);
  const Image& picture = test::picture(r, "morphology_visualization");
  // The blank picture has the size of the mask, with neither legend strip nor caption added.
  EXPECT_EQ(picture.rows(), 30);
  EXPECT_EQ(picture.cols(), 50);
  EXPECT_EQ(picture.channels(), 3);
  EXPECT_EQ(cv::norm(picture.mat()), 0.0);
  const std::vector<std::string> records = log.records();
  const auto at = std::find(records.begin(), records.end(),
                            "INFO: Morphological Statistics: Calculated properties for 0 objects");
  ASSERT_NE(at, records.end());
  ASSERT_NE(at + 1, records.end());
  // The two messages have to be neighbours. The ASSERTs above make sure that both positions exist
  // before this one is read.
  EXPECT_EQ(*(at + 1),
            "INFO: Morphological Statistics: No objects detected, returning empty CSV "
            "and blank visualization");
}

TEST(MorphologicalStatistics, Failures) {
  const Image mask = scene();
  auto plain = test::band_capture({{"PSD", {{"Fm", Image::zeros(200, 200, DType::UInt16)}}}});
  {
    const auto masked = plain->apply_mask(mask);
    test::LogCapture log;
    // A mask without stored analysis parameters ends the run before anything is logged.
    EXPECT_EQ(run(*masked).error, std::optional<std::string>(kNeedAnalysis));
    EXPECT_TRUE(log.records().empty());
  }
  {
    // Parameters but no mask: the parameter line, then the error.
    auto unmasked = test::band_capture({{"PSD", {{"Fm", Image::zeros(20, 20, DType::UInt16)}}}});
    unmasked->operation_metadata()["morphology_parameters"] =
        Value(ValueMap{{"min_area_pixels", 5}, {"max_area_pixels", 9.5}});
    test::LogCapture log;
    EXPECT_EQ(run(*unmasked).error, std::optional<std::string>("No mask found in this region"));
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO: Morphological Statistics: Using parameters (area=5-9.5px, "
                                 "merge=0px)"}));
  }
  struct Case {
    const char* what;
    std::function<void(ValueMap&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no minimum",
       [](ValueMap& m) { m["morphology_parameters"].as_map().erase("min_area_pixels"); },
       "'min_area_pixels'"},
      {"text label",
       [](ValueMap& m) { m["morphology_data"]["valid_objects"].as_list()[1]["label"] = "2"; },
       "label_id must be a number, got a text"},
      {"colour label map",
       [](ValueMap& m) {
         m["morphology_data"]["labels"] = Image::zeros(200, 200, DType::Int32, 3);
       },
       "Label map must have two dimensions, got shape (200, 200, 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The change damages the stored findings in place, so each case needs a capture of its own.
    auto capture = analysed(mask);
    c.change(capture->operation_metadata());
    test::LogCapture log;
    const ResultRecord r = run(*capture);
    EXPECT_EQ(r.error, std::optional<std::string>(c.error));
    // An error leaves neither table nor picture behind, even where the damage concerns a single
    // object.
    EXPECT_FALSE(r.agg_roi_batch || r.images);
    EXPECT_TRUE(log.has("ERROR", "Morphological Statistics: Error - " + c.error));
  }
}

TEST(MorphologicalStatistics, RegionRunMeasuresTheRegionsObjectsOnly) {
  // Region: a disc of radius 45 around (100, 100); its box reaches the
  // corners, where a neighbour (outside the region) and a straddler (half
  // inside) lie. A third object lies outside the box altogether.
  Image mask = disc(100, 100, 20, 200);
  paint_disc(mask, 62, 62, 6);     // in the box's corner, outside the region's disc
  paint_disc(mask, 142, 100, 10);  // straddles the disc's and the box's edge
  paint_disc(mask, 190, 20, 5);    // outside the box
  auto capture = test::band_capture({{"PSD", {{"Fm", Image::zeros(200, 200, DType::UInt16)}}}});
  // The region is cut from the capture with what the analysis found, as
  // the executor cuts it.
  MorphologicalObjectAnalysis step;
  step.apply(*capture, mask, {{"area_pixels", Value::list({10, 5000})}});
  capture->operation_metadata() = step.findings();

  // The neighbour's centre at (62, 62) is about 53.7 from (100, 100). With its radius of 6 it
  // stays outside this disc of 45, though inside the box.
  const Image region = disc(100, 100, 45, 200);
  // The disc's bounding box: it starts at 100 - 45 = 55 and is 2 * 45 + 1 = 91 wide, so the last
  // column is 145.
  const cv::Rect box(55, 55, 91, 91);
  const auto cut =
      capture->crop({{"x", box.x}, {"y", box.y}, {"width", box.width}, {"height", box.height}});
  cv::Mat both;
  // The mask handed to the cut holds only pixels that belong to both the region and an object,
  // which removes the neighbour in the corner.
  cv::bitwise_and(region.mat(), mask.mat(), both);
  const auto in_region = cut->apply_mask(Image(both(box).clone(), DType::Bool));
  // The stored detection must have come through the crop marked as a region's, otherwise the rest
  // would not exercise the region path.
  ASSERT_TRUE(in_region->operation_metadata().at("morphology_data").at("is_roi_context").as_bool());

  const ResultRecord r = run(*in_region);
  ASSERT_FALSE(r.error) << *r.error;
  // The disc and the straddler's part inside the box, numbered from 1; the
  // corner neighbour and the far object give no row.
  ASSERT_EQ(r.agg_roi_batch->size(), 3u);
  EXPECT_EQ(cell(r, 1, "BBox_X"), Value(25));  // the disc, in the box's frame
  EXPECT_EQ(cell(r, 1, "Width_px"), Value(41));
  EXPECT_EQ(cell(r, 2, "Object_ID"), Value(2));
  // The straddler starts at column 132, and 132 - 55 is 77 in the box's frame.
  EXPECT_EQ(cell(r, 2, "BBox_X"), Value(77));
  EXPECT_EQ(cell(r, 2, "Width_px"), Value(14));  // columns 132 to 145 of 132 to 152
  EXPECT_EQ(test::picture(r, "morphology_visualization").cols(), 91);
}

TEST(MorphologicalStatistics, RegionRunKeepsMergedObjectsWhole) {
  // Two discs 2 px apart, merged into one object by the analysis' closing.
  // A region holding both (its box cut with the plant mask, which lacks the
  // bridging pixels) measures the merged object as the whole run does.
  Image mask = disc(80, 100, 15, 200);
  paint_disc(mask, 113, 100, 15);
  auto capture = test::band_capture({{"PSD", {{"Fm", Image::zeros(200, 200, DType::UInt16)}}}});
  MorphologicalObjectAnalysis step;
  step.apply(*capture, mask, {{"area_pixels", Value::list({50, 100000})}, {"merge_distance", 7}});
  // Here the findings are set on the capture itself, so both the whole run and the region cut from
  // it work from the same detection.
  capture->operation_metadata() = step.findings();
  const ResultRecord all = run(*capture->apply_mask(mask));
  ASSERT_FALSE(all.error) << *all.error;
  ASSERT_EQ(all.agg_roi_batch->size(), 2u);
  // The discs cover columns 65 to 95 and 98 to 128, so the merged object spans 64 columns.
  ASSERT_EQ(cell(all, 1, "Width_px"), Value(64));

  const cv::Rect box(50, 70, 100, 60);
  const auto cut =
      capture->crop({{"x", box.x}, {"y", box.y}, {"width", box.width}, {"height", box.height}});
  const auto in_region = cut->apply_mask(Image(mask.mat()(box).clone(), DType::Bool));
  const ResultRecord r = run(*in_region);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.agg_roi_batch->size(), 2u);
  // These measures do not depend on position and must match exactly. Had the region been measured
  // from its mask, the missing bridge would leave two pieces and a different area.
  for (const char* column : {"Area_px", "Perimeter_px", "Width_px", "Height_px", "Solidity"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(cell(r, 1, column), cell(all, 1, column));
  }
  // Only the position changes: 65 in the whole image becomes 65 - 50 = 15 in the box.
  EXPECT_EQ(cell(r, 1, "BBox_X"), Value(cell(all, 1, "BBox_X").as_int() - box.x));
}

TEST(MorphologicalStatistics, ClassAttributes) {
  const OperationClass& cls = operation_class_of<Morph>();
  EXPECT_EQ(cls.attributes()._operation_key, std::optional<std::string>("generic.morph_stats"));
  EXPECT_EQ(cls.attributes()._requires_mask_operation,
            std::optional<std::vector<std::string>>({"blob_analysis"}));
  // The list of measurements is set but empty, which differs from the unset value checked for the
  // input image statistics.
  EXPECT_EQ(cls.attributes()._required_measurements, RequiredMeasurements::all({}));
  const auto params = cls.get_parameters();
  EXPECT_EQ(params.front().name, "include_area");
  EXPECT_EQ(params.back().description,
            "Min enclosing circle (Min_Circle_Center_X/Y, Radius_px, Diameter_px)");
}

}  // namespace
}  // namespace vx
