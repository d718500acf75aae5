// Region and object operations on a 1000 x 1300 mask of n small objects:
// the per-object work stays inside each object's box, so the time per
// object does not grow with the image (only the full-size region masks do).
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>

#include "capture/capture_group.h"
#include "operations/mask/regions/blob_analysis.h"
#include "operations/mask/regions/disc_crop.h"
#include "operations/mask/regions/roi_finder.h"

namespace {

constexpr int kRows = 1000;
constexpr int kCols = 1300;

// A measurement holding only its images.
struct Images : vx::Measurement {
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Images>(*this);
  }
};

std::shared_ptr<vx::CaptureSet> capture() {
  auto m = std::make_shared<Images>();
  m->images()["Fm"] = vx::Image::zeros(kRows, kCols, vx::DType::UInt16);
  vx::CaptureSet::Measurements ms;
  ms["PSD"] = m;
  return std::make_shared<vx::CaptureSet>("bench", nullptr, ms);
}

// n objects of 20 x 20 pixels on a regular grid.
vx::Image objects(int n) {
  vx::Image mask = vx::Image::zeros(kRows, kCols, vx::DType::Bool);
  int placed = 0;
  for (int r = 10; r + 20 < kRows && placed < n; r += 30) {
    for (int c = 10; c + 20 < kCols && placed < n; c += 30, ++placed) {
      mask.mutable_mat()(cv::Rect(c, r, 20, 20)).setTo(1);
    }
  }
  return mask;
}

void BM_AutoRoiRegions(benchmark::State& state) {
  const auto cap = capture();
  const vx::Image mask = objects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vx::AutoRoi op;
    vx::ParamMap p{
        {"current_mask", mask}, {"padding", 0}, {"area_pixels", vx::Value::list({1, 1000})}};
    benchmark::DoNotOptimize(op.get_roi_regions(*cap, p));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AutoRoiRegions)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_MorphologyApply(benchmark::State& state) {
  const auto cap = capture();
  const vx::Image mask = objects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vx::MorphologicalObjectAnalysis op;
    benchmark::DoNotOptimize(op.apply(*cap, mask, {{"area_pixels", vx::Value::list({1, 1000})}}));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MorphologyApply)->Arg(16)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_CircleCropMatrix(benchmark::State& state) {
  const auto cap = capture();
  const vx::ParamMap p{{"x", 10},   {"y", 10},         {"radius", 4},     {"rows", 8},
                       {"cols", 8}, {"spacing_x", 10}, {"spacing_y", 12}, {"invert", true}};
  for (auto _ : state) {
    vx::CircleCrop op;
    benchmark::DoNotOptimize(op.apply(*cap, std::nullopt, p));
  }
}
BENCHMARK(BM_CircleCropMatrix)->Unit(benchmark::kMillisecond);

}  // namespace
