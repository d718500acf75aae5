// Kinetic captures of 1000 x 1000 samples: loading a probing series of 200
// frames (400 MB) with its frame means and curve picture, redrawing the
// curve from masked means, and cutting a PAM quenching protocol of
// 3 dark and 10 light pulses (53 frames) into its pulses.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "capture/header_parser.h"
#include "measurements/kinetic/adp_reading.h"
#include "measurements/kinetic/pmt_reading.h"
#include "support/induction_builders.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSide = 1000;
constexpr int kAdpFrames = 200;
// Four frames for each of the 13 pulses and one more, 53 in all. The 3 and 10 must agree with
// TmPamMeasFvfm and TmPamMeasFqfm in the PMT header written below.
constexpr int kPmtFrames = 4 * (3 + 10) + 1;

// Writes both series to disk on construction and keeps their descriptions, since the load
// functions ask these for the header and frame paths. The files last as long as the object.
struct Captures {
  fs::path dir;
  vx::test::InductionCapture adp;
  vx::test::InductionCapture pmt;

  static vx::test::InductionCapture series(const std::string& code, int frames) {
    vx::test::InductionCapture cap;
    cap.type_code = code;
    cap.rows = kSide;
    cap.cols = kSide;
    cap.n_frames = frames;
    // The frame number shifts the whole frame and the position adds 0 to 100: frame 2, row 1,
    // column 3 gives 800 + 14 + 82 = 896. Even frame 199 stays at or below 2293, well within 16
    // bits.
    cap.pixel = [](int f, int r, int c) {
      return static_cast<uint16_t>(800 + 7 * f + (r * 31 + c * 17) % 101);
    };
    vx::test::induction_common_header(cap);
    return cap;
  }

  Captures() {
    // The process id keeps two runs at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("vx_bench_kinetic_" + std::to_string(::getpid()));
    fs::create_directories(dir / "adp");
    fs::create_directories(dir / "pmt");
    adp = series("ADP", kAdpFrames);
    adp.write(dir / "adp");
    pmt = series("PMT", kPmtFrames);
    pmt.set("TmPamMeasDone", "1").set("TmPamMeasFvfm", "3").set("TmPamMeasFqfm", "10");
    pmt.write(dir / "pmt");
  }
  ~Captures() {
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Parses the header anew on each call, so a timed load includes that too. The caller owns the
  // measurement.
  std::unique_ptr<vx::ADPMeasurement> load_adp() const {
    auto header = std::make_shared<const vx::Header>(adp.header_path(dir / "adp"));
    return std::make_unique<vx::ADPMeasurement>(adp.frame_path(dir / "adp").string(), header,
                                                vx::logger);
  }
  std::unique_ptr<vx::PMTMeasurement> load_pmt() const {
    auto header = std::make_shared<const vx::Header>(pmt.header_path(dir / "pmt"));
    return std::make_unique<vx::PMTMeasurement>(pmt.frame_path(dir / "pmt").string(), header,
                                                vx::logger);
  }
};

// Built on the first call and destroyed at exit. Benchmarks call it before their timed loop, so
// writing the files is not measured.
const Captures& captures() {
  static const Captures c;
  return c;
}

void BM_LoadAdp200Frames(benchmark::State& state) {
  const Captures& c = captures();
  for (auto _ : state) {
    auto m = c.load_adp();
    benchmark::DoNotOptimize(m->metadata().size());
  }
  // 200 frames of 1000 x 1000 two-byte samples make 400,000,000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * int64_t{kAdpFrames} * kSide * kSide * 2);
}
BENCHMARK(BM_LoadAdp200Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdpMaskedCurveRedraw(benchmark::State& state) {
  // Loaded once outside the loop; each iteration redraws the curve of this same measurement.
  auto m = captures().load_adp();
  cv::Mat mask(kSide, kSide, CV_8UC1, cv::Scalar(0));
  // Selects 600 x 600 pixels, 36% of the frame.
  mask(cv::Rect(200, 200, 600, 600)).setTo(1);
  const vx::Image mask_img(mask, vx::DType::Bool);
  for (auto _ : state) m->generate_curve_visualizations(mask_img);
}
BENCHMARK(BM_AdpMaskedCurveRedraw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPmt13Pulses(benchmark::State& state) {
  const Captures& c = captures();
  for (auto _ : state) {
    auto m = c.load_pmt();
    benchmark::DoNotOptimize(m->images().size());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kPmtFrames} * kSide * kSide * 2);
}
BENCHMARK(BM_LoadPmt13Pulses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
