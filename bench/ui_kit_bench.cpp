// Display conversion of a camera-sized frame, as the image viewer does it.
#include <benchmark/benchmark.h>

#include "core/ui_kit.h"

namespace {

vx::Image frame(vx::DType t) {
  // OpenCV reads a bare depth as a one-channel type, so the frame is single-channel; randu then
  // fills it from 0 up to, but not including, 4000.
  cv::Mat m(1024, 1360, vx::dtype_cv_depth(t));
  cv::randu(m, 0, 4000);
  return vx::Image(m, t);
}

void BM_NormalizeUInt16(benchmark::State& state) {
  const vx::Image img = frame(vx::DType::UInt16);
  const bool stretch = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(vx::normalize_image_to_uint8(img, stretch));
}
BENCHMARK(BM_NormalizeUInt16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NormalizeFloat32(benchmark::State& state) {
  const vx::Image img = frame(vx::DType::Float32);
  // The argument selects the mode: 0 passes stretch as false, 1 as true.
  const bool stretch = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(vx::normalize_image_to_uint8(img, stretch));
}
BENCHMARK(BM_NormalizeFloat32)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
