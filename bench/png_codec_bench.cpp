#include <benchmark/benchmark.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "core/png_codec.h"

namespace {

using namespace vx;

// A result picture as the colour maps make it (1300 x 1292, R, G, B): black
// around round plants of noisy colour, a legend band below.
cv::Mat result_picture() {
  const int rows = 1292, cols = 1300;
  cv::Mat rgb(rows, cols, CV_8UC3, cv::Scalar::all(0));
  cv::RNG rng(7);
  for (int r = 0; r < 1000; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int dr = r % 500 - 250, dc = c % 433 - 216;
      if (dr * dr + dc * dc > 140 * 140) continue;
      const int v = 180 + static_cast<int>(rng.uniform(0, 24));
      rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(250, static_cast<uint8_t>(v), 90);
    }
  }
  rgb.rowRange(1000, 1002).setTo(cv::Scalar::all(255));
  for (int c = 250; c < 1050; ++c) {
    rgb(cv::Rect(c, 1030, 1, 60)).setTo(cv::Scalar(c % 256, 255 - c % 256, 128));
  }
  return rgb;
}

// A figure's surface (1486 x 886): native 32-bit words 0x00RRGGBB, white
// with a grid and bars.
cv::Mat figure_surface() {
  cv::Mat argb(886, 1486, CV_8UC4, cv::Scalar::all(255));
  for (int r = 0; r < argb.rows; ++r) {
    auto* px = argb.ptr<uint32_t>(r);
    for (int c = 0; c < argb.cols; ++c) {
      if (r % 90 == 0 || c % 150 == 0) px[c] = 0x00b0b0b0;
      if (c > 200 && c < 1300 && r > 800 - (c * 7 % 600)) px[c] = 0x004682b4;
    }
  }
  return argb;
}

// A result picture as the executor writes it: unfiltered rows.
void BM_ResultPicturePng(benchmark::State& state) {
  const cv::Mat rgb = result_picture();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string file = encode_png(rgb, {.level = 1, .filter = PngFilter::None});
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ResultPicturePng)->Unit(benchmark::kMillisecond)->UseRealTime();

// A figure: four bytes a pixel in B, G, R order and a filler, "Up" filter.
void BM_FigurePng(benchmark::State& state) {
  const cv::Mat argb = figure_surface();
  PngRows rows = png_rows(argb);
  rows.channels = 3;
  rows.drop_fourth = true;
  rows.bgr = true;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string file = encode_png(rows, {.level = 1, .filter = PngFilter::Up, .dpi = 150.0});
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FigurePng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
