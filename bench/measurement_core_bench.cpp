// Loading a frame file: 100 frames of 1000 x 1000 samples (200 MB), against
// reading the same bytes into memory in one piece.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/header_parser.h"
#include "capture/measurement_core.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 1000;
constexpr int kCols = 1000;
constexpr int kFrames = 100;

// Writes a 200 MB frame file and a small header once, and parses that header for the readers to
// share. The destructor removes the folder at exit.
struct Files {
  fs::path dir;
  fs::path dat;
  std::shared_ptr<const vx::Header> header;

  Files() {
    dir = fs::temp_directory_path() / ("vx_bench_frames_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    dat = dir / "PSD_E1P1N1.DAT";
    std::vector<uint16_t> frame(static_cast<size_t>(kRows) * kCols);
    // The product is cut to 16 bits, so the samples vary across the whole range: i = 9 gives 71271
    // - 65536 = 5735.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i * 7919);
    std::ofstream out(dat, std::ios::binary);
    for (int f = 0; f < kFrames; ++f) {
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size() * 2));
    }
    // Flushes the last buffered bytes, so that the file has its full size before a benchmark asks
    // for it or reads it.
    out.close();
    const fs::path hdr = dir / "HDR_E1P1N1.INF";
    // The unnamed stream closes at the end of this statement, before Header opens the file on the
    // next one.
    std::ofstream(hdr) << "TimeStamp=45292.5\nImageRows=" << kRows << "\nImageCols=" << kCols
                       << "\n";
    header = std::make_shared<const vx::Header>(hdr);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

// A minimal concrete measurement: it supplies the clone the base class needs, and its using
// declaration makes the loader callable from the benchmark.
struct Reader : vx::Measurement {
  Reader(std::string path, std::shared_ptr<const vx::Header> h)
      : vx::Measurement(std::move(path), std::move(h), nullptr) {}
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Reader>(*this);
  }
  using vx::Measurement::_load_dat_file;
};

void BM_ReadFrameFileBytes(benchmark::State& state) {
  const fs::path& dat = files().dat;
  const auto bytes = static_cast<std::streamsize>(fs::file_size(dat));
  for (auto _ : state) {
    // new char[] leaves the buffer uninitialised, so the baseline spends no time on zeroing it as
    // a vector would.
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(bytes)]);
    std::ifstream in(dat, std::ios::binary);
    in.read(buf.get(), bytes);
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ReadFrameFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadDatFile(benchmark::State& state) {
  // Built outside the loop, so only the loading and the release of the frames are timed.
  Reader reader(files().dat.string(), files().header);
  for (auto _ : state) {
    auto frames = reader._load_dat_file();
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(files().dat)));
}
BENCHMARK(BM_LoadDatFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
