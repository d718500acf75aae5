// The spectral and colour operations on a 1000 x 1000 capture: the index
// images alone (NDRE in float32, the chlorophyll index and GLI in float64),
// whole runs (statistics, picture, histogram) of NDRE, GLI and a channel
// analysis, and the RGB export of a float32 colour picture.
#include <benchmark/benchmark.h>

#include <memory>

#include "capture/capture_group.h"
#include "operations/result/color/gli_idx.h"
#include "operations/result/color/red_stats.h"
#include "operations/result/color/rgb_export.h"
#include "operations/result/spectral/chl_idx.h"
#include "operations/result/spectral/ndre.h"

namespace {

// A measurement holding only the images it is given.
struct Images : vx::Measurement {
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Images>(*this);
  }
};

constexpr int kSide = 1000;

// Fills one band with a repeating ramp instead of random numbers, so every run times the same
// pixels. Values stay within base to base + spread - 1: with frame(1500, 1000), pixel (2, 3) gets
// 1500 + (14 + 39) % 1000 = 1553. The spread must not be zero, and the top value must fit in 16
// bits.
vx::Image frame(int base, int spread) {
  cv::Mat m(kSide, kSide, CV_16UC1);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c)
      m.at<uint16_t>(r, c) = static_cast<uint16_t>(base + (r * 7 + c * 13) % spread);
  return vx::Image(m, vx::DType::UInt16);
}

// Channel values lie from 0 to just below 1; pixel (250, 500) holds 0.25, 0.5 and (750 % 100) /
// 100 = 0.5.
vx::Image rgb_picture() {
  cv::Mat m(kSide, kSide, CV_32FC3);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c)
      m.at<cv::Vec3f>(r, c) = cv::Vec3f(r / 1000.0f, c / 1000.0f, ((r + c) % 100) / 100.0f);
  return vx::Image(m, vx::DType::Float32);
}

// Built on the first call and kept for the rest of the process, so all benchmarks here read the
// same images.
const vx::CaptureSet& capture() {
  static const std::shared_ptr<vx::CaptureSet> cap = [] {
    auto spc = std::make_shared<Images>();
    spc->images()["Anthocyanin"] = frame(200, 300);
    spc->images()["RedEdge"] = frame(400, 600);
    // NIR starts at 1500, above the red edge's highest value of 999, so their difference is
    // positive at every pixel.
    spc->images()["NIR"] = frame(1500, 1000);
    auto clr = std::make_shared<Images>();
    clr->images()["Red"] = frame(100, 900);
    clr->images()["Green"] = frame(800, 1200);
    clr->images()["Blue"] = frame(50, 400);
    clr->images()["RGB"] = rgb_picture();
    vx::CaptureSet::Measurements m;
    m["SPC"] = spc;
    m["CLR"] = clr;
    return std::make_shared<vx::CaptureSet>("E1P1N1", nullptr, std::move(m));
  }();
  return *cap;
}

void BM_CalculateNDRE(benchmark::State& state) {
  // Bands are fetched before the loop, which keeps the lookup out of the timing.
  const vx::Image nir = capture().get_band("NIR");
  const vx::Image red_edge = capture().get_band("RedEdge");
  for (auto _ : state) benchmark::DoNotOptimize(vx::NDRE::_calculate_ndre(nir, red_edge));
}
BENCHMARK(BM_CalculateNDRE)->Unit(benchmark::kMillisecond);

void BM_CalculateChlIdx(benchmark::State& state) {
  const vx::Image red_edge = capture().get_band("RedEdge");
  const vx::Image nir = capture().get_band("NIR");
  // Red edge comes first here, while the NDRE call takes NIR first; both are plain images, so the
  // compiler would not notice a swap.
  for (auto _ : state)
    benchmark::DoNotOptimize(vx::ChlorophyllIndex::_calculate_chl_idx(red_edge, nir));
}
BENCHMARK(BM_CalculateChlIdx)->Unit(benchmark::kMillisecond);

void BM_CalculateGLI(benchmark::State& state) {
  const vx::Image r = capture().get_band("Red");
  const vx::Image g = capture().get_band("Green");
  const vx::Image b = capture().get_band("Blue");
  for (auto _ : state) benchmark::DoNotOptimize(vx::GreenLeafIndex::_calculate_gli(r, g, b));
}
BENCHMARK(BM_CalculateGLI)->Unit(benchmark::kMillisecond);

template <class Op>
void BM_Run(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh operation for each pass, so its construction is part of the measured time.
    Op op;
    benchmark::DoNotOptimize(op.run(capture(), nullptr, {{"include_histogram", true}}));
  }
}
BENCHMARK(BM_Run<vx::NDRE>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<vx::GreenLeafIndex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<vx::RedChannelAnalysis>)->Unit(benchmark::kMillisecond);

void BM_RunRGBExport(benchmark::State& state) {
  vx::SaveRGBImage op;
  for (auto _ : state) benchmark::DoNotOptimize(op.run(capture(), nullptr, {}));
}
BENCHMARK(BM_RunRGBExport)->Unit(benchmark::kMillisecond);

}  // namespace
