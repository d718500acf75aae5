// Where a loop over an image's pixels starts to pay for OpenCV's threads:
// one pass of a typical pixel loop (uint16 to float32 scaled, as the index
// operations do) over square images, on the calling thread and split into
// row blocks on OpenCV's pool. kSerialLoopPixels (core/parallel_loops.h)
// is the size below which the pool does not pay.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "core/parallel_loops.h"

namespace {

void scale_rows(const cv::Mat& in, cv::Mat& out, int r0, int r1) {
  for (int r = r0; r < r1; ++r) {
    const uint16_t* s = in.ptr<uint16_t>(r);
    float* d = out.ptr<float>(r);
    for (int c = 0; c < in.cols; ++c) d[c] = static_cast<float>(s[c]) * (1.0f / 4095.0f);
  }
}

// state.range(0): the side of the image; state.range(1): 1 for the pool.
void BM_PixelLoop(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  cv::Mat in(side, side, CV_16U);
  cv::randu(in, 0, 4096);
  cv::Mat out(side, side, CV_32F);
  const bool pool = state.range(1) == 1;
  for (auto _ : state) {
    if (pool) {
      cv::parallel_for_(cv::Range(0, side),
                        [&](const cv::Range& r) { scale_rows(in, out, r.start, r.end); });
    } else {
      scale_rows(in, out, 0, side);
    }
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["pixels"] = static_cast<double>(side) * side;
  state.counters["threshold"] = static_cast<double>(vx::kSerialLoopPixels);
}
BENCHMARK(BM_PixelLoop)
    ->ArgsProduct({{32, 64, 128, 256, 362, 512, 1024, 2048}, {0, 1}})
    ->ArgNames({"side", "pool"})
    ->UseRealTime();

}  // namespace
