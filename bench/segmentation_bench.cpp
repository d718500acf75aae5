// Segmentation mask operations on synthetic colour captures: the LAB
// clustering is bounded by its pixel sample, GrabCut grows with the image.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>

#include "capture/capture_group.h"
#include "operations/mask/segmentation/grabcut_mask.h"
#include "operations/mask/segmentation/lab_kmeans_mask.h"

namespace {

// A measurement holding only the images it is given.
struct Images : vx::Measurement {
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Images>(*this);
  }
};

// A square capture: noisy dark background, a bright centred square.
std::shared_ptr<vx::CaptureSet> colour_capture(int side) {
  cv::Mat rgb(side, side, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 60);
  cv::Mat square = rgb(cv::Range(side / 4, 3 * side / 4), cv::Range(side / 4, 3 * side / 4));
  rng.fill(square, cv::RNG::UNIFORM, 150, 256);
  auto m = std::make_shared<Images>();
  m->images()["RGB"] = vx::Image(rgb, vx::DType::UInt8);
  vx::CaptureSet::Measurements ms;
  ms["CLR"] = m;
  return std::make_shared<vx::CaptureSet>("bench", nullptr, ms);
}

void BM_LabKMeans(benchmark::State& state) {
  const auto cap = colour_capture(static_cast<int>(state.range(0)));
  vx::LabDualChannelAutoSegmentationWith3DKMeans::seed_sampling(1);
  for (auto _ : state) {
    vx::LabDualChannelAutoSegmentationWith3DKMeans op;
    benchmark::DoNotOptimize(op.apply(*cap, std::nullopt, {}));
  }
  state.SetComplexityN(state.range(0) * state.range(0));
}
BENCHMARK(BM_LabKMeans)->Arg(128)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_GrabCutOneRect(benchmark::State& state) {
  const auto cap = colour_capture(static_cast<int>(state.range(0)));
  vx::ParamMap p;
  p["rects"] = vx::Value::list({vx::Value::list({50.0, 50.0, 60.0, 60.0})});
  for (auto _ : state) {
    vx::GrabCutSegmentation op;
    benchmark::DoNotOptimize(op.apply(*cap, std::nullopt, p));
  }
}
BENCHMARK(BM_GrabCutOneRect)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
