/*
 * Measures what a result operation spends on its output for one synthetic camera-sized frame,
 * apart from any capture loading. A random index image and a disc-shaped mask are built before
 * each timing loop, so only the picture or the statistics and histogram work is timed. The picture
 * benchmark is registered once per colour map name; the other chains the histogram's values and
 * edges into its table rows.
 */
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "operations/framework/op_core.h"

namespace {

using namespace vx;

// An index image of a camera frame: values -1..1 with a round object mask.
struct Frame {
  Image values;
  Image mask;
  Frame(int rows, int cols) {
    cv::Mat v(rows, cols, CV_32F);
    cv::randu(v, cv::Scalar(-1), cv::Scalar(1));
    values = Image(v, DType::Float32);
    mask = Image::zeros(rows, cols, DType::Bool);
    // The disc is centred on the frame with a radius of about a third of the rows: for 1040 rows
    // the limit is 1040 * 1040 / 9 = 120177, a radius of roughly 346 pixels.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        if ((r - rows / 2) * (r - rows / 2) + (c - cols / 2) * (c - cols / 2) < rows * rows / 9)
          mask.mutable_row<uint8_t>(r)[c] = 1;
  }
};

// The picture a result operation stores: colours, legend and caption.
void BM_ColourPicture(benchmark::State& state, const char* map) {
  const Frame f(1040, 1392);
  const ColormapMixin mixin;
  for (auto _ : state) {
    auto pic = mixin._apply_colormap(f.values, {.colormap_name = map,
                                                .stretch = 20,
                                                .mask = f.mask,
                                                .value_range = ValueRange{-1, 1},
                                                .filename_legend = "NDVI Colormap",
                                                .experiment_name = "E1P1N1_2024"});
    benchmark::DoNotOptimize(pic);
  }
}
BENCHMARK_CAPTURE(BM_ColourPicture, plotting_map, "viridis")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ColourPicture, custom_table, "Fv/fm Brenlow")->Unit(benchmark::kMillisecond);

// Statistics and the 256-bin histogram table of the same frame.
void BM_StatisticsAndHistogram(benchmark::State& state) {
  const Frame f(1040, 1392);
  for (auto _ : state) {
    auto stats = IndexCalculationMixin::_calculate_index_statistics(f.values, f.mask, "x");
    // The histogram range equals the range the frame was filled with, so the bins span all its
    // values.
    auto h = HistogramMixin::_generate_histogram(f.values, f.mask, 256, {-1.0, 1.0});
    auto rows = HistogramMixin::_prepare_histogram_csv_rows(h.hist_values, h.bin_edges);
    benchmark::DoNotOptimize(stats);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StatisticsAndHistogram)->Unit(benchmark::kMillisecond);

}  // namespace
