// Loading the imaging measurements at camera size: a colour-camera capture
// of three 2048 x 2448 frames (HSV, Lab, tone-mapped RGB), and a 4000 x 3000
// colour photograph as JPEG and as 16-bit PNG.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "capture/header_parser.h"
#include "measurements/imaging/clr_reading.h"
#include "measurements/imaging/rgb_image_reading.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 2048;
constexpr int kCols = 2448;

// Writes the input files once and owns their folder, which is removed again on destruction.
struct Files {
  fs::path dir;
  std::shared_ptr<const vx::Header> header;

  Files() {
    // The process id keeps runs going on at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("vx_bench_imaging_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the header is complete on disk
    // before it is parsed below.
    std::ofstream(dir / "HDR_E1P1N1.INF") << "TimeStamp=45292.5\r\nImageRows=" << kRows
                                          << "\r\nImageCols=" << kCols << "\r\nClrMeasDone=1\r\n";
    header = std::make_shared<const vx::Header>(dir / "HDR_E1P1N1.INF");
    std::string bytes(size_t{3} * kRows * kCols * 2, '\0');
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      // Spreads the sample index over 0 to 4095 and stores it low byte first. Index 1 gives 3827,
      // or 0xEF3, written as F3 then 0E.
      const auto v = static_cast<uint16_t>((i * 2654435761u >> 7) % 4096);
      bytes[2 * i] = static_cast<char>(v & 0xff);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    std::ofstream(dir / "CLR_E1P1N1.DAT", std::ios::binary) << bytes;

    cv::Mat photo(3000, 4000, CV_8UC3);
    cv::randu(photo, 0, 255);
    // Blurring ties neighbouring pixels together; pure noise would compress unlike a photograph.
    cv::GaussianBlur(photo, photo, cv::Size(0, 0), 3.0);
    cv::imwrite((dir / "leaf.jpg").string(), photo);
    cv::Mat deep;
    // The factor 257 maps the 8-bit range onto the full 16-bit one: 255 * 257 = 65535.
    photo.convertTo(deep, CV_16U, 257.0);
    cv::imwrite((dir / "leaf.png").string(), deep);
  }
  ~Files() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_LoadClrCapture(benchmark::State& state) {
  // Fetched before the loop so that writing the files is not timed; each iteration then constructs
  // a new measurement from them.
  const Files& f = files();
  for (auto _ : state) {
    vx::CLRMeasurement m((f.dir / "CLR_E1P1N1.DAT").string(), f.header, vx::logger);
    benchmark::DoNotOptimize(m.images().size());
  }
  // Three frames of two-byte samples make 30,081,024 bytes per iteration. With UseRealTime the
  // rate is based on wall time.
  state.SetBytesProcessed(state.iterations() * int64_t{3} * kRows * kCols * 2);
}
BENCHMARK(BM_LoadClrCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPhotograph(benchmark::State& state, const char* name) {
  const std::string path = (files().dir / name).string();
  for (auto _ : state) {
    vx::ColorImageMeasurement m(path, &vx::logger);
    benchmark::DoNotOptimize(m.images().size());
  }
}
BENCHMARK_CAPTURE(BM_LoadPhotograph, jpeg_12mp, "leaf.jpg")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadPhotograph, png16_12mp, "leaf.png")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
