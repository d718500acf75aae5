// The yield and quenching operations on a 1000 x 1000 capture: the Fv/Fm
// map of rounded counts, the qP map in 32-bit floats, and whole runs of
// Fv/Fm and qP (statistics, picture, histogram).
#include <benchmark/benchmark.h>

#include <memory>

#include "capture/capture_group.h"
#include "operations/result/photosynthesis/fvfm_yield.h"
#include "operations/result/photosynthesis/qp.h"

namespace {

// A measurement holding only the images it is given.
struct Images : vx::Measurement {
  // Copying through the derived type keeps the dynamic type, so a clone is again an Images and
  // carries over what the base holds.
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Images>(*this);
  }
};

constexpr int kSide = 1000;

// A repeatable pattern instead of random noise, with values from base to base + spread - 1. For
// frame(300, 200), row 10 and column 20 give 300 + (70 + 260) % 200 = 430. The spread must be
// above zero, and the largest value must fit 16 bits.
vx::Image frame(int base, int spread) {
  cv::Mat m(kSide, kSide, CV_16UC1);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c)
      m.at<uint16_t>(r, c) = static_cast<uint16_t>(base + (r * 7 + c * 13) % spread);
  return vx::Image(m, vx::DType::UInt16);
}

// Built on the first call and shared by every benchmark here, so the reference stays valid between
// them. The value ranges do not overlap where it matters: Fm starts at 2200 while F0 ends at 499,
// and Fm_prime starts at 1600 while F0_prime ends at 349, so both differences stay positive at
// each pixel.
const vx::CaptureSet& capture() {
  static const std::shared_ptr<vx::CaptureSet> cap = [] {
    auto pmt = std::make_shared<Images>();
    pmt->images()["DarkAdapted_F0"] = frame(300, 200);
    pmt->images()["DarkAdapted_Fm"] = frame(2200, 500);
    pmt->images()["LightAdapted_Fs_prime"] = frame(900, 300);
    pmt->images()["LightAdapted_Fm_prime"] = frame(1600, 400);
    pmt->images()["F0_prime"] = frame(250, 100);
    vx::CaptureSet::Measurements m;
    m["PMT"] = pmt;
    return std::make_shared<vx::CaptureSet>("E1P1N1", nullptr, std::move(m));
  }();
  return *cap;
}

// The name must be one of the keys set in capture(); at() throws for another.
const vx::Image& image(const char* name) {
  return capture().get_measurement("PMT")->images().at(name);
}

void BM_FvFmMap(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vx::FvFmRatio::fv_fm_map(image("DarkAdapted_F0"), image("DarkAdapted_Fm")));
  }
}
BENCHMARK(BM_FvFmMap)->Unit(benchmark::kMillisecond);

void BM_QpMap(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vx::QP::qp_map(image("LightAdapted_Fm_prime"),
                                            image("LightAdapted_Fs_prime"), image("F0_prime")));
  }
}
BENCHMARK(BM_QpMap)->Unit(benchmark::kMillisecond);

// One operation object serves all iterations, with no earlier results and no parameters passed.
void BM_RunFvFm(benchmark::State& state) {
  vx::FvFmRatio op;
  for (auto _ : state) benchmark::DoNotOptimize(op.run(capture(), nullptr, {}));
}
BENCHMARK(BM_RunFvFm)->Unit(benchmark::kMillisecond);

void BM_RunQp(benchmark::State& state) {
  vx::QP op;
  for (auto _ : state) benchmark::DoNotOptimize(op.run(capture(), nullptr, {}));
}
BENCHMARK(BM_RunQp)->Unit(benchmark::kMillisecond);

}  // namespace
