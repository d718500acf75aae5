#include "measurements/induction/ojip_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "support/log_capture.h"

namespace vx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Curve {
  OjipFrameMap frames;
  OjipRecord f0;
  OjipRecord fm;
};

// Records at the given times and means, index = position; F0 is the record
// at `f0_pos` and Fm the one at `fm_pos`.
Curve curve(const std::vector<int64_t>& t, const std::vector<double>& f, size_t f0_pos,
            size_t fm_pos) {
  Curve c;
  for (size_t i = 0; i < t.size(); ++i) {
    std::optional<std::string> name;
    if (i == f0_pos) name = "F0";
    if (i == fm_pos) name = "Fm";
    auto rec = make_ojip_record(t[i], f[i], name);
    c.frames[static_cast<int64_t>(i)] = rec;
    if (i == f0_pos) c.f0 = rec;
    if (i == fm_pos) c.fm = rec;
  }
  return c;
}

// Log-spaced time stamps from 10 us to 1 s, with t = 0 first.
std::vector<int64_t> induction_times(int n) {
  std::vector<int64_t> t{0};
  for (int i = 0; i < n; ++i)
    t.push_back(static_cast<int64_t>(std::llround(10.0 * std::pow(1e5, i / double(n - 1)))));
  return t;
}

std::vector<double> model_means(const std::vector<int64_t>& t, double f0, double a, double tau_us) {
  std::vector<double> f;
  for (int64_t ti : t) f.push_back(ojip_rise_model(double(ti), tau_us, a, f0));
  return f;
}

// The best amplitude for a fixed tau has a closed form: the model is linear
// in A. Weights are 1 / sigma^2.
double best_amplitude(const std::vector<double>& t, const std::vector<double>& f, double f0,
                      double tau_us, const std::vector<double>& w) {
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < t.size(); ++i) {
    const double g = 1.0 - std::exp(-t[i] / tau_us);
    num += w[i] * g * (f[i] - f0);
    den += w[i] * g * g;
  }
  return num / den;
}

double weighted_sse(const std::vector<double>& t, const std::vector<double>& f, double f0,
                    double tau_us, double a, const std::vector<double>& w) {
  double s = 0.0;
  for (size_t i = 0; i < t.size(); ++i) {
    const double d = f[i] - ojip_rise_model(t[i], tau_us, a, f0);
    s += w[i] * d * d;
  }
  return s;
}

TEST(RiseTimeFit, ExactDataRecoversTauAndAmplitude) {
  test::LogCapture logs;
  const auto t = induction_times(40);
  const auto f = model_means(t, 500.0, 2000.0, 12000.0);
  const Curve c = curve(t, f, 0, t.size() - 1);

  const TauResult r = compute_tau(c.frames, c.f0, c.fm, plottable_count(c.frames),
                                  {.pre_fm_only = false, .weighted = false}, nullptr, logger);
  ASSERT_TRUE(r.tau_ms && r.tau_r_squared && r.tau_fm_from_curve);
  EXPECT_NEAR(*r.tau_ms, 12.0, 1e-6);
  EXPECT_NEAR(*r.tau_fm_from_curve, 2500.0, 1e-5);
  EXPECT_NEAR(*r.tau_r_squared, 1.0, 1e-12);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(
      logs.records()[0].starts_with("INFO: PSDMeasurement tau_ms=12.0000 (n_fit=41, "
                                    "n_all=41, pre_fm_only=False, weighted=False, "
                                    "F0=500.0, Fm_true="));
  EXPECT_TRUE(logs.records()[0].ends_with(", Fm_curve=2500.0, R2=1.0000)"));
}

TEST(RiseTimeFit, NoisyFitIsTheLeastSquaresOptimum) {
  // A point after Fm falls back (the P-S decline), so the curve is not the
  // model: check against the closed-form amplitude and the profile in tau.
  std::vector<int64_t> t = induction_times(30);
  std::vector<double> f = model_means(t, 400.0, 1800.0, 30000.0);
  for (size_t i = 0; i < f.size(); ++i) f[i] += 15.0 * std::sin(1.7 * double(i));
  t.push_back(1500000);
  f.push_back(1200.0);
  t.push_back(2000000);
  f.push_back(1000.0);
  size_t fm_pos = 0;
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i] > f[fm_pos]) fm_pos = i;
  const Curve c = curve(t, f, 0, fm_pos);
  const double fm_t = double(t[fm_pos]);

  std::vector<double> td(t.begin(), t.end());
  std::vector<double> unit(td.size(), 1.0), down(td.size());
  for (size_t i = 0; i < td.size(); ++i) down[i] = td[i] <= fm_t ? 1.0 : 0.01;

  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    const TauResult r = compute_tau(c.frames, c.f0, c.fm, plottable_count(c.frames),
                                    {.pre_fm_only = false, .weighted = weighted}, nullptr, logger);
    ASSERT_TRUE(r.tau_ms && r.tau_fm_from_curve && r.tau_r_squared);
    const double tau = *r.tau_ms * 1000.0;
    const double a = *r.tau_fm_from_curve - 400.0;
    const auto& w = weighted ? down : unit;
    EXPECT_NEAR(a, best_amplitude(td, f, 400.0, tau, w), 1e-8 * a);
    const double sse = weighted_sse(td, f, 400.0, tau, a, w);
    for (double step : {0.99, 1.01}) {
      const double tau2 = tau * step;
      EXPECT_GE(weighted_sse(td, f, 400.0, tau2, best_amplitude(td, f, 400.0, tau2, w), w), sse);
    }
    // R2 is the unweighted one in both configurations.
    double ss_res = 0, mean = 0, ss_tot = 0;
    for (double v : f) mean += v / double(f.size());
    for (size_t i = 0; i < td.size(); ++i) {
      ss_res += std::pow(f[i] - ojip_rise_model(td[i], tau, a, 400.0), 2);
      ss_tot += std::pow(f[i] - mean, 2);
    }
    EXPECT_NEAR(*r.tau_r_squared, 1 - ss_res / ss_tot, 1e-9);
  }

  const TauResult uw = compute_tau(c.frames, c.f0, c.fm, 32, {false, false}, nullptr, logger);
  const TauResult wt = compute_tau(c.frames, c.f0, c.fm, 32, {false, true}, nullptr, logger);
  // Down-weighting the decline lifts the fitted plateau towards the peak.
  EXPECT_GT(*wt.tau_fm_from_curve, *uw.tau_fm_from_curve + 10.0);
  // Weights only apply to the all-frames fit.
  EXPECT_EQ(compute_tau(c.frames, c.f0, c.fm, 32, {true, true}, nullptr, logger),
            compute_tau(c.frames, c.f0, c.fm, 32, {true, false}, nullptr, logger));
}

TEST(RiseTimeFit, RefusalsGiveThreeNonesWithoutLogLine) {
  const std::vector<int64_t> t{0, 100, 1000, 10000, 100000};
  const Curve c = curve(t, model_means(t, 500, 2000, 5000), 0, 4);
  const auto no_mean = make_ojip_record(100, std::nullopt, "F0");
  const auto equal_peak = make_ojip_record(0, c.fm->mean, "F0");
  const auto early_fm = make_ojip_record(0, 2500.0, "Fm");  // only t = 0 before it
  const std::vector<TimedMean> empty;

  struct Case {
    const char* what;
    int64_t n;
    OjipRecord f0, fm;
    bool pre_fm;
    const std::vector<TimedMean>* cached;
  } cases[] = {
      {"three plottable points", 3, c.f0, c.fm, false, nullptr},
      {"no F0 record", 5, nullptr, c.fm, false, nullptr},
      {"F0 without mean", 5, no_mean, c.fm, false, nullptr},
      {"no Fm record", 5, c.f0, nullptr, false, nullptr},
      {"Fm without mean", 5, c.f0, make_ojip_record(5, std::nullopt, "Fm"), false, nullptr},
      {"peak equal to F0", 5, equal_peak, c.fm, false, nullptr},
      {"one point before Fm", 5, c.f0, early_fm, true, nullptr},
      {"empty cached pairs", 5, c.f0, c.fm, false, &empty},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::LogCapture logs;
    EXPECT_TRUE(
        compute_tau(c.frames, k.f0, k.fm, k.n, {k.pre_fm, false}, k.cached, logger).empty());
    EXPECT_TRUE(logs.records().empty());
  }
  // Four plottable points go on to the fit.
  EXPECT_FALSE(compute_tau(c.frames, c.f0, c.fm, 4, {false, false}, nullptr, logger).empty());
}

TEST(RiseTimeFit, PreFmSelectionAndCachedPairs) {
  const std::vector<int64_t> t{0, 500, 2000, 2000, 8000, 30000, 100000};
  const Curve c = curve(t, model_means(t, 300, 1000, 6000), 0, 4);  // Fm at 8000 us
  {
    test::LogCapture logs;
    ASSERT_FALSE(compute_tau(c.frames, c.f0, c.fm, 7, {true, false}, nullptr, logger).empty());
    // The point at the Fm time stamp and both equal stamps take part.
    EXPECT_TRUE(logs.contains("(n_fit=5, n_all=7, pre_fm_only=True, weighted=False,"));
  }
  {
    // An Fm without time stamp sets no limit.
    const auto fm = make_ojip_record(std::nullopt, c.fm->mean, "Fm");
    EXPECT_EQ(compute_tau(c.frames, c.f0, fm, 7, {true, false}, nullptr, logger),
              compute_tau(c.frames, c.f0, c.fm, 7, {false, false}, nullptr, logger));
  }
  {
    // The given list is used as it is, even against the map.
    test::LogCapture logs;
    const std::vector<TimedMean> pairs = sorted_valid_pairs(c.frames);
    EXPECT_EQ(compute_tau(OjipFrameMap{}, c.f0, c.fm, 7, {false, false}, &pairs, logger),
              compute_tau(c.frames, c.f0, c.fm, 7, {false, false}, nullptr, logger));
  }
}

TEST(RiseTimeFit, TauAtTheLowerBoundIsReturned) {
  // Saturated long before the first point: the best tau is the bound.
  const std::vector<int64_t> t{1000, 2000, 5000, 10000, 20000};
  const Curve c = curve(t, {2500, 2500, 2500, 2500, 2500}, 0, 4);
  const auto f0 = make_ojip_record(0, 500.0, "F0");
  const TauResult r = compute_tau(c.frames, f0, c.fm, 5, {false, false}, nullptr, logger);
  ASSERT_TRUE(r.tau_ms);
  EXPECT_DOUBLE_EQ(*r.tau_ms, 0.1);
  EXPECT_NEAR(*r.tau_fm_from_curve, 2500.0, 0.05);
  EXPECT_FALSE(r.tau_r_squared);  // the fitted means have no spread
}

TEST(RiseTimeFit, EqualFittedMeansGiveNoRSquared) {
  test::LogCapture logs;
  // Pre-Fm points all equal; the peak lies after Fm and is not fitted.
  const Curve c = curve({100, 500, 1000, 2000}, {200, 200, 200, 300}, 0, 2);
  const auto f0 = make_ojip_record(0, 100.0, "F0");
  const TauResult r = compute_tau(c.frames, f0, c.fm, 4, {true, false}, nullptr, logger);
  EXPECT_TRUE(r.tau_ms && r.tau_fm_from_curve);
  EXPECT_FALSE(r.tau_r_squared);
  EXPECT_TRUE(logs.contains(", R2=n/a)"));
}

TEST(RiseTimeFit, NonFiniteInputIsAFitFailure) {
  const std::vector<int64_t> t{0, 100, 1000, 10000, 100000};
  std::vector<double> f = model_means(t, 500, 2000, 5000);
  f[2] = kNaN;
  const Curve c = curve(t, f, 0, 4);
  const auto nan_f0 = make_ojip_record(0, kNaN, "F0");
  for (const OjipRecord& f0 : {c.f0, nan_f0}) {
    test::LogCapture logs;
    EXPECT_TRUE(compute_tau(c.frames, f0, c.fm, 5, {false, false}, nullptr, logger).empty());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.records()[0].starts_with("WARNING: PSDMeasurement curve_fit failed: "));
  }
}

TEST(RiseTimeFit, FitterErrors) {
  const std::vector<double> t{0, 100, 1000, 10000, 100000};
  std::vector<double> f;
  for (double ti : t) f.push_back(ojip_rise_model(ti, 3000, 1000, 100));
  // A solve that cannot converge within its evaluations is an error.
  RiseFitLimits few;
  few.max_evaluations = 2;
  EXPECT_THROW(fit_rise(t, f, 100, 1000, nullptr, few), RuntimeError);
  const std::vector<double> bad{0, kNaN, 1, 2, 3};
  EXPECT_THROW(fit_rise(t, bad, 100, 1000), ValueError);
  EXPECT_THROW(fit_rise(t, f, 100, std::numeric_limits<double>::infinity()), ValueError);
  const RiseFitParams p = fit_rise(t, f, 100, 1000);
  EXPECT_NEAR(p.tau_us, 3000, 1e-4);
  EXPECT_NEAR(p.amplitude, 1000, 1e-6);
}

}  // namespace
}  // namespace vx
