// The generic result operations on a 2000 x 2000 capture: morphological
// statistics of n objects from the object analysis' stored detection (each
// object measured inside its own box, so the time grows with the objects,
// not with objects x image), the spot table and the plant size.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/imgproc.hpp>

#include "capture/capture_group.h"
#include "operations/mask/regions/blob_analysis.h"
#include "operations/result/generic/morph_stats.h"
#include "operations/result/generic/plant_area.h"
#include "operations/result/generic/spot_table.h"

namespace {

constexpr int kSize = 2000;

// A measurement holding only its images.
struct Images : vx::Measurement {
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<Images>(*this);
  }
};

std::shared_ptr<vx::CaptureSet> capture() {
  auto m = std::make_shared<Images>();
  m->images()["Fm"] = vx::Image::zeros(kSize, kSize, vx::DType::UInt16);
  vx::CaptureSet::Measurements ms;
  ms["PSD"] = m;
  return std::make_shared<vx::CaptureSet>("bench", nullptr, ms);
}

// n discs of radius 25 on a regular grid.
vx::Image objects(int n) {
  vx::Image mask = vx::Image::zeros(kSize, kSize, vx::DType::Bool);
  int placed = 0;
  for (int y = 40; y + 40 < kSize && placed < n; y += 80) {
    for (int x = 40; x + 40 < kSize && placed < n; x += 80, ++placed) {
      cv::circle(mask.mutable_mat(), cv::Point(x, y), 25, cv::Scalar(1), cv::FILLED);
    }
  }
  return mask;
}

// The capture after the object analysis step, masked as the executor
// hands it to the result operations.
std::shared_ptr<vx::CaptureSet> analysed(int n) {
  const auto cap = capture();
  const vx::Image mask = objects(n);
  vx::MorphologicalObjectAnalysis step;
  step.apply(*cap, mask, {{"area_pixels", vx::Value::list({10, 100000})}});
  return cap->apply_mask(mask, "unknown", std::nullopt, false, step.findings());
}

void BM_MorphologicalStatistics(benchmark::State& state) {
  const auto cap = analysed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vx::MorphologicalStatistics op;
    benchmark::DoNotOptimize(op.run(*cap, nullptr, {}));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MorphologicalStatistics)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// Without the stored detection: components found again from the mask.
void BM_MorphologicalStatisticsFresh(benchmark::State& state) {
  const auto cap = analysed(static_cast<int>(state.range(0)));
  cap->operation_metadata().erase("morphology_data");
  for (auto _ : state) {
    vx::MorphologicalStatistics op;
    benchmark::DoNotOptimize(op.run(*cap, nullptr, {}));
  }
}
BENCHMARK(BM_MorphologicalStatisticsFresh)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_SpotTable(benchmark::State& state) {
  const auto cap = analysed(500);
  const vx::ValueMap& data = cap->operation_metadata().at("morphology_data").as_map();
  vx::ValueList spots;
  for (const vx::Value& obj : data.at("valid_objects").as_list()) {
    spots.push_back(vx::Value(vx::ValueMap{{"label", obj.at("label")},
                                           {"centroid_x", 1.5},
                                           {"centroid_y", 2.5},
                                           {"mean_signal", 100.0}}));
  }
  cap->operation_metadata()["spray_spot_data"] =
      vx::Value(vx::ValueMap{{"spots", spots}, {"labels", data.at("labels")}});
  for (auto _ : state) {
    vx::IndividualSpotData op;
    benchmark::DoNotOptimize(op.run(*cap, nullptr, {}));
  }
}
BENCHMARK(BM_SpotTable)->Unit(benchmark::kMillisecond);

void BM_PlantSize(benchmark::State& state) {
  const auto cap = analysed(500);
  for (auto _ : state) {
    vx::PlantSize op;
    benchmark::DoNotOptimize(op.run(*cap, nullptr, {}));
  }
}
BENCHMARK(BM_PlantSize)->Unit(benchmark::kMillisecond);

}  // namespace
