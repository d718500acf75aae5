// The image viewer with a 1300 x 1000 frame: showing it, zooming, the blue
// highlight, the mask preview and the content bounds.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "ui/viewer/image_canvas.h"
#include "ui/viewer/image_canvas_pixels.h"

namespace {

// One widget application for the whole run (offscreen unless chosen).
QApplication& app() {
  // QApplication keeps a reference to argc and uses argv for its whole life, so these must be
  // static like the application itself.
  static int argc = 1;
  static char name[] = "image_canvas_bench";
  static char* argv[] = {name, nullptr};
  // The last argument 0 leaves a platform already set in the environment alone. This has to come
  // before the constructor, which picks the platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication a(argc, argv);
  return a;
}

// Both pixel types get values from the same range, 0 up to but not including 4000, so their
// timings differ by type rather than by content.
vx::Image frame(vx::DType t) {
  cv::Mat m(1000, 1300, vx::dtype_cv_depth(t));
  cv::randu(m, 0, 4000);
  return vx::Image(m, t);
}

// The application must exist before any widget is created, hence app() first. Argument 0 shows a
// 16-bit frame, 1 a float frame.
void BM_SetImage(benchmark::State& state) {
  app();
  const vx::Image img = frame(state.range(0) ? vx::DType::Float32 : vx::DType::UInt16);
  vx::InteractiveImageViewer viewer;
  viewer.resize(1000, 800);
  for (auto _ : state) viewer.set_image(img, "Fm");
}
BENCHMARK(BM_SetImage)->ArgName("float")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ZoomStepAndRepaint(benchmark::State& state) {
  app();
  vx::InteractiveImageViewer viewer;
  viewer.resize(1000, 800);
  viewer.set_image(frame(vx::DType::Float32), "NDVI");
  QPixmap target(viewer.viewport()->size());
  int i = 0;
  for (auto _ : state) {
    // Steps alternate between 1 / 1.15 and 1.15, so each pair cancels out and the zoom does not
    // drift however many iterations run.
    const double f = (i++ % 2) ? 1.15 : 1.0 / 1.15;
    viewer.scale(f, f);
    // scale() by itself only schedules a repaint; rendering into the pixmap makes the painting
    // happen inside the timed step.
    viewer.viewport()->render(&target);
  }
}
BENCHMARK(BM_ZoomStepAndRepaint)->Unit(benchmark::kMillisecond);

void BM_BlueHighlightToggle(benchmark::State& state) {
  app();
  vx::InteractiveImageViewer viewer;
  viewer.set_image(frame(vx::DType::UInt16), "Fm");
  bool on = false;
  // Flips the state on each pass, so no call repeats the setting before it.
  for (auto _ : state) viewer.set_blue_mask_highlight(on = !on);
}
BENCHMARK(BM_BlueHighlightToggle)->Unit(benchmark::kMillisecond);

void BM_MaskPreview(benchmark::State& state) {
  app();
  vx::Image mask = vx::Image::zeros(1000, 1300, vx::DType::Bool);
  cv::circle(mask.mutable_mat(), {650, 500}, 400, cv::Scalar(1), -1);
  vx::InteractiveImageViewer viewer;
  viewer.set_image(frame(vx::DType::UInt16), "Fm");
  for (auto _ : state) viewer.set_mask_overlay(mask);
}
BENCHMARK(BM_MaskPreview)->Unit(benchmark::kMillisecond);

void BM_ContentBounds(benchmark::State& state) {
  vx::Image img = vx::Image::zeros(1000, 1300, vx::DType::Float32);
  // The only non-zero pixel lies at row 700, column 900, far from the first row and column.
  img.mutable_row<float>(700)[900] = 1.0f;
  for (auto _ : state) benchmark::DoNotOptimize(vx::content_bounds(img));
}
BENCHMARK(BM_ContentBounds)->Unit(benchmark::kMillisecond);

}  // namespace
