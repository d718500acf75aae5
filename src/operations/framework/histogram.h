#pragma once
// The histogram of a parameter image for result operations: the counts over
// a fixed value range, the rows of the histogram table ("histogram_csv_data")
// and the bar chart (an "images" entry whose name contains "histogram").
// Stateless; each call makes its own figure.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/image.h"
#include "operations/framework/result.h"

namespace vx {

struct HistogramMixin {
  // Largest bin count the counting accepts.
  static constexpr int64_t kMaxBins = 1000000;

  struct HistogramData {
    std::vector<int64_t> hist_values;  // one count per bin
    std::vector<double> bin_edges;     // bins + 1 edges
    std::vector<double> masked_data;   // the selected values, out-of-range and NaN included
  };

  // Counts the masked values (masked_values(): an all-zero mask counts every
  // pixel) in `bins` equal bins over `value_range`; the last bin is closed,
  // values outside the range and NaNs are not counted, and equal ends are
  // widened by 0.5 each way. ValueError "No data available for histogram"
  // when nothing is selected; ValueError for bins below 1 or above kMaxBins,
  // a low end above the high end, a range that is not finite, or a mask of
  // another shape.
  static HistogramData _generate_histogram(const Image& data_array,
                                           const std::optional<Image>& mask, int64_t bins,
                                           std::pair<double, double> value_range);
  // The same counts of values gathered already (masked_values());
  // `masked_data` is left empty.
  static HistogramData _histogram_of(std::span<const double> values, int64_t bins,
                                     std::pair<double, double> value_range);

  // Header row "Bin_Start", "Bin_End", "Bin_Center", "Count", then one row
  // per bin: the edges and the centre (of the unrounded edges) rounded to 4
  // decimals in shortest form ("0.25", "1.0", "-0.9961"), and the count.
  // IndexError when there are fewer than hist_values.size() + 1 edges.
  static TableRows _prepare_histogram_csv_rows(const std::vector<int64_t>& hist_values,
                                               const std::vector<double>& bin_edges);

  // A 10 x 6 inch bar chart of the counts with the text box "Bins: <n>".
  // IndexError when there are fewer than two edges or fewer edges than
  // counts + 1.
  static FigurePtr _create_histogram_figure(const std::vector<int64_t>& hist_values,
                                            const std::vector<double>& bin_edges,
                                            const std::string& title,
                                            const std::string& xlabel = "Value");
};

}  // namespace vx
