/*
 * Turns the selected pixels of an image into bin counts, and counts into table rows or a bar
 * chart. _generate_histogram gathers the values and hands them to _histogram_of, which checks the
 * input and does the counting. The counts and edges then feed the row and figure builders, which
 * accept vectors from elsewhere too and so check for themselves that there is one edge more than
 * there are counts. No state is kept between calls.
 */
#include "operations/framework/histogram.h"

#include <memory>

#include "core/array_ops.h"
#include "core/errors.h"
#include "core/text_form.h"
#include "operations/framework/stats.h"
#include "plot/colors.h"
#include "plot/figure.h"

namespace vx {

HistogramMixin::HistogramData HistogramMixin::_generate_histogram(
    const Image& data_array, const std::optional<Image>& mask, int64_t bins,
    std::pair<double, double> value_range) {
  std::vector<double> values = masked_values(data_array, mask);
  HistogramData out = _histogram_of(values, bins, value_range);
  // Moved only after the counting, because _histogram_of reads the values through a span that does
  // not own them.
  out.masked_data = std::move(values);
  return out;
}

HistogramMixin::HistogramData HistogramMixin::_histogram_of(std::span<const double> values,
                                                            int64_t bins,
                                                            std::pair<double, double> value_range) {
  HistogramData out;
  // Tested before the bin count, so an empty selection with a bad `bins` reports the missing data.
  if (values.empty()) throw ValueError("No data available for histogram");
  // Checked before anything is allocated: the count comes from parameters.
  if (bins < 1) throw ValueError("`bins` must be positive, when an integer");
  if (bins > kMaxBins) {
    throw ValueError("`bins` must be at most " + std::to_string(kMaxBins) + ", got " +
                     std::to_string(bins));
  }
  // The narrowing to int loses nothing: `bins` lies between 1 and kMaxBins here.
  arr::Histogram h =
      arr::histogram(values, static_cast<int>(bins), value_range.first, value_range.second);
  out.hist_values = std::move(h.counts);
  out.bin_edges = std::move(h.edges);
  return out;
}

TableRows HistogramMixin::_prepare_histogram_csv_rows(const std::vector<int64_t>& hist_values,
                                                      const std::vector<double>& bin_edges) {
  // Row i reads edges i and i + 1, so this one test keeps the whole loop in range. Surplus edges
  // are ignored.
  if (bin_edges.size() < hist_values.size() + 1) {
    throw IndexError("index " + std::to_string(hist_values.size()) + " is out of bounds for the " +
                     std::to_string(bin_edges.size()) + " bin edges");
  }
  auto cell = [](double x) { return Value(text::real(text::round(x, 4))); };
  TableRows rows;
  rows.reserve(hist_values.size() + 1);
  rows.push_back({"Bin_Start", "Bin_End", "Bin_Center", "Count"});
  for (size_t i = 0; i < hist_values.size(); ++i) {
    const double start = bin_edges[i];
    const double end = bin_edges[i + 1];
    // With edges 0, 0.25, 0.5 the first row reads "0.0", "0.25", "0.125" and its count.
    rows.push_back(
        {cell(start), cell(end), cell((start + end) / 2), Value(std::to_string(hist_values[i]))});
  }
  return rows;
}

FigurePtr HistogramMixin::_create_histogram_figure(const std::vector<int64_t>& hist_values,
                                                   const std::vector<double>& bin_edges,
                                                   const std::string& title,
                                                   const std::string& xlabel) {
  // Two edges are needed even with no counts, since the bar width is read from the first two.
  if (bin_edges.size() < 2 || bin_edges.size() < hist_values.size() + 1) {
    throw IndexError("Histogram needs counts + 1 bin edges, got " +
                     std::to_string(hist_values.size()) + " counts and " +
                     std::to_string(bin_edges.size()) + " edges");
  }
  auto fig = std::make_shared<plot::Figure>(10.0, 6.0);
  plot::Axes& ax = fig->axes;

  plot::Bars bars;
  bars.x.reserve(hist_values.size());
  bars.heights.reserve(hist_values.size());
  for (size_t i = 0; i < hist_values.size(); ++i) {
    bars.x.push_back((bin_edges[i] + bin_edges[i + 1]) / 2);
    bars.heights.push_back(static_cast<double>(hist_values[i]));
  }
  // One width serves all bars, which fits the equal bins of _histogram_of. Unequal edges would
  // still give right centres, but each bar would be as wide as the first bin.
  bars.width = bin_edges[1] - bin_edges[0];
  bars.color = plot::color("steelblue");
  bars.edge = std::nullopt;
  bars.alpha = 0.7;
  ax.add(std::move(bars));

  ax.x.label = xlabel;
  ax.x.label_font.size = 12;
  ax.y.label = "Frequency";
  ax.y.label_font.size = 12;
  ax.title = title;
  ax.title_font = plot::Font{14.0, true};

  ax.grid.visible = true;
  ax.grid.alpha = 0.3;
  ax.grid.style = plot::LineStyle::Dashed;

  plot::Text box_text;
  box_text.text = "Bins: " + std::to_string(hist_values.size());
  // A position in fractions of the axes, not in data units: the right and top alignment puts the
  // box's corner just inside the plot's upper right, whatever the value range.
  box_text.x = 0.98;
  box_text.y = 0.98;
  box_text.coords = plot::Coords::Axes;
  box_text.font.size = 10;
  box_text.ha = plot::HAlign::Right;
  box_text.va = plot::VAlign::Top;
  plot::TextBox box;
  box.rounded = true;
  box.face = plot::color("wheat");
  box.alpha = 0.5;
  box_text.box = box;
  ax.add(std::move(box_text));

  fig->tight_layout = true;
  return fig;
}

}  // namespace vx
