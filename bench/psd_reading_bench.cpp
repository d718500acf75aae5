// Loading a dark-adapted induction capture of 200 frames of 1000 x 1000
// samples (400 MB): frame file, frame means, derived values, rise-time fit
// and curve picture; and redrawing its curve from masked means.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/header_parser.h"
#include "measurements/induction/psd_reading.h"
#include "support/induction_builders.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSide = 1000;
constexpr int kInductionFrames = 199;

struct Capture {
  fs::path dir;
  vx::test::InductionCapture cap;

  Capture() {
    // The process id in the name keeps benchmark processes running at the same time out of each
    // other's folder.
    dir = fs::temp_directory_path() / ("vx_bench_psd_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    vx::test::PsdCaptureLayout s;
    s.rows = kSide;
    s.cols = kSide;
    s.induction_frames = kInductionFrames;
    s.f0 = 0;
    s.fj = 40;
    s.fi = 90;
    s.fm = 150;
    s.frame_rate = "1000";
    // Times are spaced evenly on a log scale: i = 0 gives 10 us, i = 99 about 3162 us, i = 198
    // gives 1,000,000 us.
    for (int i = 0; i < kInductionFrames; ++i)
      s.time_points_us.push_back(
          static_cast<int64_t>(std::llround(10.0 * std::pow(1e5, i / 198.0))));
    // The lambda takes its own copy of the times, so it does not depend on the lifetime of s.
    const auto times = s.time_points_us;
    s.pixel = [times](int f, int r, int c) -> uint16_t {
      // Frame 0 has no time point, so frame f reads times[f - 1]; its values run from 100 to 112.
      if (f == 0) return static_cast<uint16_t>(100 + (r + c) % 13);
      const double t = static_cast<double>(times[static_cast<size_t>(f - 1)]);
      // Rises from 500 towards 3000; at t = 30000 us it is about 2080.
      const double level = 500.0 + 2500.0 * (1.0 - std::exp(-t / 30000.0));
      // The pixel factor runs from 0.6 to 1.4, so values stay below 4200 and fit 16 bits.
      return static_cast<uint16_t>(level * (0.6 + 0.8 * ((r * 31 + c * 17) % 101) / 100.0));
    };
    cap = vx::test::psd_capture(s);
    cap.write(dir);
  }
  ~Capture() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<vx::PSDMeasurement> load() const {
    auto header = std::make_shared<const vx::Header>(cap.header_path(dir));
    return std::make_unique<vx::PSDMeasurement>(cap.frame_path(dir).string(), header, vx::logger);
  }
};

// Built and written on the first call, then shared by both benchmarks; the folder goes at normal
// process exit.
const Capture& capture() {
  static const Capture c;
  return c;
}

void BM_LoadPsd200Frames(benchmark::State& state) {
  // Fetched before the loop, so writing the files is not timed.
  const Capture& c = capture();
  for (auto _ : state) {
    // Freed at the end of each iteration, so the time includes releasing the measurement.
    auto m = c.load();
    benchmark::DoNotOptimize(m->frames_by_idx.size());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kInductionFrames + 1} * kSide * kSide * 2);
}
BENCHMARK(BM_LoadPsd200Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsdMaskedCurveRedraw(benchmark::State& state) {
  // Loaded once outside the loop; every iteration redraws on this same object.
  auto m = capture().load();
  cv::Mat mask(kSide, kSide, CV_8UC1, cv::Scalar(0));
  // Selects 360,000 of the 1,000,000 pixels.
  mask(cv::Rect(200, 200, 600, 600)).setTo(1);
  const vx::Image mask_img(mask, vx::DType::Bool);
  for (auto _ : state) m->generate_curve_visualizations(mask_img);
}
BENCHMARK(BM_PsdMaskedCurveRedraw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
