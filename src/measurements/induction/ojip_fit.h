#pragma once
// Rise-time fit of the dark-adapted induction curve: a single-exponential
// rise F(t) = F0 + A * (1 - exp(-t / tau)) with F0 held fixed, fitted by
// bounded least squares.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/logger.h"
#include "measurements/induction/ojip_frames.h"

namespace vx {

// The model at time t (microseconds).
double ojip_rise_model(double t_us, double tau_us, double amplitude, double f0);

// Bounds, start values and evaluation cap of the fit.
struct RiseFitLimits {
  double tau_start_us = 50000.0;
  double tau_min_us = 100.0;
  double tau_max_us = 5000000.0;
  double amplitude_max_factor = 5.0;  // A from 0 to factor * fv
  int max_evaluations = 10000;
};

struct RiseFitParams {
  double tau_us = 0.0;
  double amplitude = 0.0;
};

// Fits (tau, A) to the points, starting at (tau_start_us, fv). `sigma`, when
// given, holds one absolute standard deviation per point. Non-finite data,
// a non-finite or non-positive fv and a solve that does not converge within
// the evaluation cap are errors (vx::ValueError / vx::RuntimeError).
RiseFitParams fit_rise(const std::vector<double>& t_us, const std::vector<double>& f, double f0,
                       double fv, const std::vector<double>* sigma = nullptr,
                       const RiseFitLimits& limits = {});

// Result of the rise-time fit; all three are none when the data allow no fit
// or the fit failed.
struct TauResult {
  std::optional<double> tau_ms;
  std::optional<double> tau_r_squared;
  std::optional<double> tau_fm_from_curve;
  bool empty() const { return !tau_ms && !tau_r_squared && !tau_fm_from_curve; }
  bool operator==(const TauResult&) const = default;
};

struct TauOptions {
  bool pre_fm_only = true;  // fit only the points up to the Fm time stamp
  bool weighted = false;    // points after Fm weigh 100 times less (all-frames fits only)
};

// Fits the rise time to the sequence. `cached_pairs`, when given, is the
// caller's sorted (time stamp, mean) list and replaces the one built from
// `frames_by_idx`. Refusals (fewer than 4 plottable points, no F0 or Fm mean,
// a peak not above F0, fewer than 2 points to fit) give three nones
// silently; a failed fit logs "PSDMeasurement curve_fit failed: ..." at
// warning level and gives three nones; a fit logs one info line.
TauResult compute_tau(const OjipFrameMap& frames_by_idx, const OjipRecord& f0_entry,
                      const OjipRecord& fm_entry, int64_t n_plottable, TauOptions options,
                      const std::vector<TimedMean>* cached_pairs, Logger& log);

}  // namespace vx
