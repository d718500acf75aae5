/*
 * Checks how HistogramMixin turns an image into bin counts, a CSV table and a figure. One-row
 * images built by row_of go through _generate_histogram, and its counts and edges are then handed
 * to _prepare_histogram_csv_rows; the figure test gives counts and edges to
 * _create_histogram_figure directly. There is one more edge than there are counts, and the table
 * and figure steps depend on that. The tests share no mutable state, so they can run in any order.
 */
#include "operations/framework/histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "plot/colors.h"
#include "plot/figure.h"

namespace vx {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Image row_of(std::initializer_list<double> values) {
  Image img = Image::zeros(1, static_cast<int>(values.size()), DType::Float64);
  int c = 0;
  for (double v : values) img.mutable_row<double>(0)[c++] = v;
  return img;
}

Image mask_of(std::initializer_list<double> values) {
  return row_of(values);  // a numeric mask
}

std::vector<std::string> texts(const ValueList& row) {
  std::vector<std::string> out;
  for (const Value& v : row) out.push_back(v.as_text());
  return out;
}

TEST(Histogram, CountsWithTheClosedLastBinAndDropsTheRest) {
  // Four bins of width 0.25: 0 opens bin 0, 0.25 opens bin 1, 0.5 opens bin 2, and 1.0 lands in
  // bin 3 because the last bin includes its upper edge. 1.5 and NaN fall in no bin, so four of the
  // six values are counted.
  const auto h = HistogramMixin::_generate_histogram(row_of({0, 0.25, 0.5, 1.0, 1.5, kNaN}),
                                                     std::nullopt, 4, {0.0, 1.0});
  EXPECT_EQ(h.hist_values, (std::vector<int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(h.bin_edges, (std::vector<double>{0, 0.25, 0.5, 0.75, 1.0}));
  // The selected values, out-of-range and NaN included.
  ASSERT_EQ(h.masked_data.size(), 6u);
  // Compared one element at a time: NaN is not equal to itself, so comparing the whole vector
  // would fail.
  EXPECT_EQ(h.masked_data[4], 1.5);
  EXPECT_TRUE(std::isnan(h.masked_data[5]));

  const TableRows rows = HistogramMixin::_prepare_histogram_csv_rows(h.hist_values, h.bin_edges);
  ASSERT_EQ(rows.size(), 5u);
  using S = std::vector<std::string>;
  EXPECT_EQ(texts(rows[0]), (S{"Bin_Start", "Bin_End", "Bin_Center", "Count"}));
  EXPECT_EQ(texts(rows[1]), (S{"0.0", "0.25", "0.125", "1"}));
  EXPECT_EQ(texts(rows[2]), (S{"0.25", "0.5", "0.375", "1"}));
  EXPECT_EQ(texts(rows[3]), (S{"0.5", "0.75", "0.625", "1"}));
  EXPECT_EQ(texts(rows[4]), (S{"0.75", "1.0", "0.875", "1"}));
}

TEST(Histogram, MaskSelection) {
  const Image data = row_of({1, 2, 3, 4});
  // An all-zero mask counts every pixel.
  auto all = HistogramMixin::_generate_histogram(data, mask_of({0, 0, 0, 0}), 4, {1.0, 4.0});
  EXPECT_EQ(all.hist_values, (std::vector<int64_t>{1, 1, 1, 1}));
  // Positive mask values select, even 0.5; 0 and -2 do not. That leaves 1 and 3, which land in
  // bins 0 and 2 of the edges 1, 1.75, 2.5, 3.25, 4.
  auto some = HistogramMixin::_generate_histogram(data, mask_of({1, 0, 0.5, -2}), 4, {1.0, 4.0});
  EXPECT_EQ(some.hist_values, (std::vector<int64_t>{1, 0, 1, 0}));
  EXPECT_EQ(some.masked_data, (std::vector<double>{1, 3}));

  // A mask whose only non-zero values are negative selects nothing.
  try {
    // The mask has non-zero values, so the rule for an all-zero mask does not apply, and the empty
    // selection raises an error instead of giving zero counts.
    HistogramMixin::_generate_histogram(data, mask_of({-1, 0, -1, 0}), 4, {1.0, 4.0});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No data available for histogram");
  }
}

TEST(Histogram, RangeAndBinErrors) {
  const Image data = row_of({1, 2, 3});
  // Equal ends widen by 0.5 each way.
  auto eq = HistogramMixin::_generate_histogram(row_of({5, 5}), std::nullopt, 2, {5.0, 5.0});
  EXPECT_EQ(eq.bin_edges, (std::vector<double>{4.5, 5.0, 5.5}));
  // 5.0 is the edge shared by the two bins and belongs to the upper one.
  EXPECT_EQ(eq.hist_values, (std::vector<int64_t>{0, 2}));

  // Bad bin counts fail before anything is allocated.
  for (int64_t bins : {int64_t{0}, int64_t{-3}, HistogramMixin::kMaxBins + 1,
                       std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(bins);
    EXPECT_THROW(HistogramMixin::_generate_histogram(data, std::nullopt, bins, {0.0, 1.0}),
                 ValueError);
  }
  // The limit is inclusive: kMaxBins passes, one more was refused above.
  EXPECT_NO_THROW(
      HistogramMixin::_generate_histogram(data, std::nullopt, HistogramMixin::kMaxBins, {0, 1}));

  // Reversed, NaN and infinite ends are refused; only equal ends are repaired.
  EXPECT_THROW(HistogramMixin::_generate_histogram(data, std::nullopt, 4, {2.0, 1.0}), ValueError);
  EXPECT_THROW(HistogramMixin::_generate_histogram(data, std::nullopt, 4, {kNaN, 1.0}), ValueError);
  EXPECT_THROW(HistogramMixin::_generate_histogram(data, std::nullopt, 4,
                                                   {0.0, std::numeric_limits<double>::infinity()}),
               ValueError);
  // Two mask pixels cannot be paired with three data pixels.
  EXPECT_THROW(HistogramMixin::_generate_histogram(data, mask_of({1, 1}), 4, {0.0, 1.0}),
               ValueError);
}

TEST(HistogramTable, RoundsUnroundedCentresAndCountsRows) {
  // 256 bins over -1..1: 257 rows, the first centre from the unrounded
  // edges -1 and -0.9921875.
  auto h = HistogramMixin::_generate_histogram(row_of({-1, 0, 1}), std::nullopt, 256, {-1.0, 1.0});
  // Each bin is 2 / 256 = 0.0078125 wide. Row 0 is the header, so rows[128] describes bin 127,
  // which ends at -1 + 128 * 0.0078125 = 0, and rows[256] describes bin 255, which takes the value
  // 1.
  const TableRows rows = HistogramMixin::_prepare_histogram_csv_rows(h.hist_values, h.bin_edges);
  ASSERT_EQ(rows.size(), 257u);
  EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"-1.0", "-0.9922", "-0.9961", "1"}));
  EXPECT_EQ(texts(rows[128])[1], "0.0");
  EXPECT_EQ(texts(rows[256]), (std::vector<std::string>{"0.9922", "1.0", "0.9961", "1"}));

  // Small and large magnitudes stay positional; -0.0 keeps its sign.
  const TableRows odd =
      HistogramMixin::_prepare_histogram_csv_rows({7, 0}, {-0.00001, 0.00012, 2e16});
  // With four decimals, -0.00001 becomes -0.0 and 0.00012 becomes 0.0001; their centre, 0.000055,
  // rounds up to 0.0001.
  EXPECT_EQ(texts(odd[1]), (std::vector<std::string>{"-0.0", "0.0001", "0.0001", "7"}));
  EXPECT_EQ(texts(odd[2])[1], "2e+16");

  // Two counts need three edges; here the second bin has no end.
  EXPECT_THROW(HistogramMixin::_prepare_histogram_csv_rows({1, 2}, {0.0, 1.0}), IndexError);
}

TEST(HistogramFigure, BarsLabelsGridAndBinsBox) {
  const FigurePtr fig =
      HistogramMixin::_create_histogram_figure({3, 0, 5}, {0.0, 0.5, 1.0, 1.5}, "NDVI", "NDVI");
  ASSERT_TRUE(fig);
  EXPECT_EQ(fig->width_in(), 10.0);
  EXPECT_EQ(fig->height_in(), 6.0);
  EXPECT_TRUE(fig->tight_layout);
  const plot::Axes& ax = fig->axes;
  EXPECT_EQ(ax.title, "NDVI");
  EXPECT_EQ(ax.title_font.size, 14.0);
  EXPECT_TRUE(ax.title_font.bold);
  EXPECT_EQ(ax.x.label, "NDVI");
  EXPECT_EQ(ax.y.label, "Frequency");
  EXPECT_EQ(ax.x.label_font.size, 12.0);
  EXPECT_EQ(ax.y.label_font.size, 12.0);
  EXPECT_TRUE(ax.grid.visible);
  EXPECT_EQ(ax.grid.alpha, 0.3);
  EXPECT_EQ(ax.grid.style, plot::LineStyle::Dashed);

  ASSERT_EQ(ax.artists().size(), 2u);
  // The bars are drawn first and the text second. std::get throws if the artist at an index is of
  // another kind, so a changed order fails here.
  const auto& bars = std::get<plot::Bars>(ax.artists()[0]);
  EXPECT_EQ(bars.x, (std::vector<double>{0.25, 0.75, 1.25}));
  EXPECT_EQ(bars.heights, (std::vector<double>{3, 0, 5}));
  EXPECT_EQ(bars.width, 0.5);
  EXPECT_EQ(bars.color, plot::color("steelblue"));
  EXPECT_FALSE(bars.edge);
  EXPECT_EQ(bars.alpha, 0.7);

  const auto& box = std::get<plot::Text>(ax.artists()[1]);
  EXPECT_EQ(box.text, "Bins: 3");
  EXPECT_EQ(box.coords, plot::Coords::Axes);
  // Axes coordinates run from 0 to 1, so this point with right and top alignment keeps the box in
  // the upper right corner whatever the data range.
  EXPECT_EQ(box.x, 0.98);
  EXPECT_EQ(box.y, 0.98);
  EXPECT_EQ(box.ha, plot::HAlign::Right);
  EXPECT_EQ(box.va, plot::VAlign::Top);
  EXPECT_EQ(box.font.size, 10.0);
  ASSERT_TRUE(box.box);
  EXPECT_TRUE(box.box->rounded);
  EXPECT_EQ(box.box->face, plot::color("wheat"));
  EXPECT_EQ(box.box->alpha, 0.5);

  // It renders off-screen at the figure's size.
  const Image png = plot::render(*fig);
  // 10 x 6 inches at 100 pixels per inch.
  EXPECT_EQ(png.cols(), 1000);
  EXPECT_EQ(png.rows(), 600);

  // No counts and a single edge is an error, not an empty plot.
  EXPECT_THROW(HistogramMixin::_create_histogram_figure({}, {0.0}, "t"), IndexError);
}

}  // namespace
}  // namespace vx
