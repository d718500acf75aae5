/*
 * Times turning a double into text and taking the 98th percentile of 1048576 doubles in scrambled,
 * repeating order.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/array_ops.h"
#include "core/text_form.h"

static void BM_RealText(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vx::text::real(x));
    // A new value each pass, so the timing is not that of one number.
    x += 1.37e-3;
  }
}
BENCHMARK(BM_RealText);

static void BM_Percentile(benchmark::State& state) {
  std::vector<double> v(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((i * 7919) % 10007);
  for (auto _ : state) benchmark::DoNotOptimize(vx::arr::percentile(v, 98));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Percentile)->Arg(1 << 20);
