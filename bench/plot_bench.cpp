/*
 * Times three steps of plotting: rendering a histogram chart in memory, saving such a chart as a
 * PNG file, and turning a matrix of numbers into colours. The chart or matrix is built once before
 * each timed loop, so the loops measure only the drawing, saving or mapping.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "plot/colormaps.h"
#include "plot/figure.h"

namespace {

using namespace vx::plot;

// The histogram chart of a result operation: 10 x 6 in, `bins` bars.
Figure histogram(int bins) {
  Figure fig(10, 6);
  fig.tight_layout = true;
  Axes& ax = fig.axes;
  std::vector<double> centres, counts;
  const double width = 1.0 / bins;
  for (int i = 0; i < bins; ++i) {
    centres.push_back((i + 0.5) * width);
    // A bell curve peaking at the middle bar. With 50 bins, bar 25 has its centre at 25.5 * 0.02 =
    // 0.51 and a count of 1000, while bar 0 gets 1000 * exp(-9), which rounds to 0.
    counts.push_back(std::round(1000 * std::exp(-std::pow((i - bins / 2.0) / (bins / 6.0), 2))));
  }
  ax.add(Bars{
      .x = centres, .heights = counts, .width = width, .color = color("steelblue"), .alpha = 0.7});
  ax.x.label = "NDVI Value";
  ax.x.label_font.size = 12;
  ax.y.label = "Frequency";
  ax.y.label_font.size = 12;
  ax.title = "NDVI Distribution";
  ax.title_font = {14, true};
  ax.grid = {.visible = true, .style = LineStyle::Dashed, .alpha = 0.3};
  ax.add(Text{.text = "Bins: " + std::to_string(bins),
              .x = 0.98,
              .y = 0.98,
              .coords = Coords::Axes,
              .ha = HAlign::Right,
              .va = VAlign::Top,
              .box = TextBox{.face = color("wheat"), .alpha = 0.5}});
  return fig;
}

void BM_HistogramRender(benchmark::State& state) {
  const Figure fig = histogram(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(render(fig, {.dpi = 150, .tight_bbox = true}));
  }
}
BENCHMARK(BM_HistogramRender)->Arg(50)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_HistogramPng(benchmark::State& state) {
  const Figure fig = histogram(256);
  const auto path = std::filesystem::temp_directory_path() / "vx_plot_bench_histogram.png";
  // Every iteration writes to the same path, so one file is left to remove afterwards.
  for (auto _ : state) save_png(fig, path.string(), {.dpi = 150, .tight_bbox = true});
  std::filesystem::remove(path);
}
BENCHMARK(BM_HistogramPng)->Unit(benchmark::kMillisecond);

void BM_ColormapImage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  cv::Mat_<double> v(n, n);
  for (int r = 0; r < n; ++r) {
    // A ramp in row order from 0 to just below 1: with n = 1024 the last value is 1048575 /
    // 1048576.
    for (int c = 0; c < n; ++c) v(r, c) = static_cast<double>(r * n + c) / (n * n);
  }
  const vx::Image img(v);
  const Colormap& map = colormap("viridis");
  for (auto _ : state) benchmark::DoNotOptimize(map.map_to_rgb(img));
  state.SetItemsProcessed(state.iterations() * n * n);
}
BENCHMARK(BM_ColormapImage)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
