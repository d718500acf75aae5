// The per-pixel induction parameter images on a 1000 x 1000 capture: the VJ
// calculation alone (one fused pass, bounds, clip), delta R0 from VI and VJ
// computed on the way, and a whole VJ run (statistics, picture, histogram).
#include <benchmark/benchmark.h>

#include <memory>

#include "capture/capture_group.h"
#include "operations/result/photosynthesis/delta_ro_param.h"
#include "operations/result/photosynthesis/vj.h"

namespace {

// A measurement holding only the images it is given.
struct Images : vx::Measurement {
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Images>(*this);
  }
};

constexpr int kSide = 1000;

vx::Image frame(int base, int spread) {
  cv::Mat m(kSide, kSide, CV_16UC1);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c)
      m.at<uint16_t>(r, c) = static_cast<uint16_t>(base + (r * 7 + c * 13) % spread);
  return vx::Image(m, vx::DType::UInt16);
}

const vx::CaptureSet& capture() {
  static const std::shared_ptr<vx::CaptureSet> cap = [] {
    auto psd = std::make_shared<Images>();
    psd->images()["F0"] = frame(300, 200);
    psd->images()["Fj"] = frame(900, 400);
    psd->images()["Fi"] = frame(1500, 400);
    psd->images()["Fm"] = frame(2200, 500);
    vx::CaptureSet::Measurements m;
    m["PSD"] = psd;
    return std::make_shared<vx::CaptureSet>("E1P1N1", nullptr, std::move(m));
  }();
  return *cap;
}

void BM_CalculateVJ(benchmark::State& state) {
  const bool automatic = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(vx::VJ::_calculate_vj(capture(), automatic));
}
BENCHMARK(BM_CalculateVJ)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CalculateDeltaR0(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vx::DeltaR0::_calculate_delta_ro_param(capture()));
}
BENCHMARK(BM_CalculateDeltaR0)->Unit(benchmark::kMillisecond);

void BM_RunVJ(benchmark::State& state) {
  vx::VJ op;
  for (auto _ : state) benchmark::DoNotOptimize(op.run(capture(), nullptr, {}));
}
BENCHMARK(BM_RunVJ)->Unit(benchmark::kMillisecond);

}  // namespace
