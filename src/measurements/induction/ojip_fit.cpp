/*
 * Estimates the rise time of an induction curve by bounded least squares with Ceres. compute_tau
 * selects the points, measures the peak and passes both to fit_rise, which checks them, sets up
 * the problem around RiseCost and solves it. RiseCost and EvaluationCap share one evaluation
 * counter that lives in fit_rise. Errors thrown by fit_rise become a logged warning and an empty
 * result in compute_tau, while direct callers of fit_rise must handle them.
 */
#include "measurements/induction/ojip_fit.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/text_form.h"

namespace vx {
namespace {

// All residuals of the fit in one block, so that one Evaluate() is one
// evaluation of the model over every point.
class RiseCost final : public ceres::CostFunction {
 public:
  // The vectors are kept by reference and the counter by pointer, so all of them must outlive the
  // problem that owns this object. The single parameter block holds tau, then the amplitude.
  RiseCost(const std::vector<double>& t, const std::vector<double>& f,
           const std::vector<double>& inv_sigma, double f0, int* evaluations)
      : t_(t), f_(f), inv_sigma_(inv_sigma), f0_(f0), evaluations_(evaluations) {
    set_num_residuals(static_cast<int>(t.size()));
    mutable_parameter_block_sizes()->push_back(2);
  }

  bool Evaluate(double const* const* params, double* residuals, double** jacobians) const override {
    // Every call counts, whether or not derivatives are requested.
    ++*evaluations_;
    const double tau = params[0][0];
    const double a = params[0][1];
    for (size_t i = 0; i < t_.size(); ++i) {
      const double e = std::exp(-t_[i] / tau);
      const double g = 1.0 - e;
      const double w = inv_sigma_[i];
      residuals[i] = (f0_ + a * g - f_[i]) * w;
      // Ceres passes null pointers when it needs residuals only. The Jacobian is row-major, so
      // point i fills entries 2i (tau) and 2i+1 (amplitude).
      if (jacobians && jacobians[0]) {
        // The derivative of a*(1 - exp(-t/tau)) by tau is -a*exp(-t/tau)*t/tau^2, scaled by the
        // same weight as the residual.
        jacobians[0][2 * i] = -a * e * (t_[i] / (tau * tau)) * w;
        jacobians[0][2 * i + 1] = g * w;
      }
      // Returning false tells Ceres that the evaluation failed, so a non-finite residual does not
      // enter the cost.
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

 private:
  const std::vector<double>& t_;
  const std::vector<double>& f_;
  const std::vector<double>& inv_sigma_;
  double f0_;
  int* evaluations_;
};

// Stops the solver once the evaluation cap is reached.
class EvaluationCap final : public ceres::IterationCallback {
 public:
  EvaluationCap(const int* evaluations, int cap) : evaluations_(evaluations), cap_(cap) {}
  // Ceres calls this between iterations, not between evaluations, so the count may pass the cap
  // before the solver stops. An abort does not count as convergence, and fit_rise then throws.
  ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
    return *evaluations_ >= cap_ ? ceres::SOLVER_ABORT : ceres::SOLVER_CONTINUE;
  }

 private:
  const int* evaluations_;
  int cap_;
};

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

double ojip_rise_model(double t_us, double tau_us, double amplitude, double f0) {
  return f0 + amplitude * (1.0 - std::exp(-t_us / tau_us));
}

RiseFitParams fit_rise(const std::vector<double>& t_us, const std::vector<double>& f, double f0,
                       double fv, const std::vector<double>* sigma, const RiseFitLimits& limits) {
  // Sizes are compared first because the later loops index all the vectors by the same i.
  if (t_us.size() != f.size() || (sigma && sigma->size() != f.size()))
    throw ValueError("The data to fit must have one time, one value and one deviation per point");
  if (t_us.empty()) throw ValueError("No points to fit");
  if (!all_finite(t_us) || !all_finite(f) || !std::isfinite(f0) || (sigma && !all_finite(*sigma)))
    throw ValueError("The data to fit contain infinite or NaN values");
  if (!std::isfinite(fv) || !(fv > 0.0))
    throw ValueError("The amplitude range must be finite and positive, got " + text::real(fv));

  // Without deviations each weight is 1, which leaves the residuals in the units of the data.
  std::vector<double> inv_sigma(f.size(), 1.0);
  if (sigma) {
    for (size_t i = 0; i < f.size(); ++i) {
      if (!((*sigma)[i] > 0.0)) throw ValueError("Standard deviations must be positive");
      inv_sigma[i] = 1.0 / (*sigma)[i];
    }
  }

  int evaluations = 0;
  // Holds the start values and, after the solve, the solution.
  double x[2] = {limits.tau_start_us, fv};
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  // The problem deletes the cost object. The null loss function means plain squared residuals.
  problem.AddResidualBlock(new RiseCost(t_us, f, inv_sigma, f0, &evaluations), nullptr, x);
  // The start values must lie inside these bounds, or Ceres rejects the problem as infeasible.
  // With the default limits and fv=400, tau runs from 100 to 5000000 and the amplitude from 0 to
  // 2000.
  problem.SetParameterLowerBound(x, 0, limits.tau_min_us);
  problem.SetParameterUpperBound(x, 0, limits.tau_max_us);
  problem.SetParameterLowerBound(x, 1, 0.0);
  problem.SetParameterUpperBound(x, 1, limits.amplitude_max_factor * fv);

  EvaluationCap cap(&evaluations, limits.max_evaluations);
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = limits.max_evaluations;
  options.function_tolerance = 1e-10;
  options.parameter_tolerance = 1e-10;
  options.gradient_tolerance = 1e-12;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  options.num_threads = 1;
  // Ceres does not take ownership of callbacks, so cap must stay alive until Solve returns.
  options.callbacks.push_back(&cap);

  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // Tested before the general failure so that reaching the cap gets its own message. A solve that
  // converged is accepted even if the count has reached the cap.
  if (evaluations >= limits.max_evaluations && summary.termination_type != ceres::CONVERGENCE)
    throw RuntimeError("Optimal parameters not found: the model was evaluated " +
                       std::to_string(limits.max_evaluations) + " times without converging");
  if (summary.termination_type != ceres::CONVERGENCE)
    throw RuntimeError("Optimal parameters not found: " + summary.message);
  if (!std::isfinite(x[0]) || !std::isfinite(x[1]))
    throw RuntimeError("Optimal parameters not found: the solution is not finite");
  return {x[0], x[1]};
}

TauResult compute_tau(const OjipFrameMap& frames_by_idx, const OjipRecord& f0_entry,
                      const OjipRecord& fm_entry, int64_t n_plottable, TauOptions options,
                      const std::vector<TimedMean>* cached_pairs, Logger& log) {
  if (n_plottable < 4) return {};
  if (!f0_entry || !f0_entry->mean || !fm_entry || !fm_entry->mean) return {};

  const double f0 = *f0_entry->mean;
  // Without an Fm time stamp every point counts as before Fm: none is dropped and none gets the
  // larger deviation.
  const double fm_t_us = fm_entry->timestamp_us ? static_cast<double>(*fm_entry->timestamp_us)
                                                : std::numeric_limits<double>::infinity();

  // Declared at function level because cached_pairs may point to it for the rest of the call.
  std::vector<TimedMean> own_pairs;
  if (!cached_pairs) {
    own_pairs = sorted_valid_pairs(frames_by_idx);
    cached_pairs = &own_pairs;
  }
  const std::vector<TimedMean>& pairs = *cached_pairs;

  // The measured peak; the first of equal (or incomparable) values stays.
  double fm_true = *fm_entry->mean;
  if (!pairs.empty()) {
    fm_true = pairs.front().mean;
    for (const TimedMean& p : pairs)
      if (p.mean > fm_true) fm_true = p.mean;
  }
  // Uses the highest mean of all pairs, including points after Fm that pre_fm_only later drops, so
  // it can exceed the labelled Fm minus F0.
  const double fv = fm_true - f0;
  if (fv <= 0.0) return {};

  std::vector<double> t_us;
  std::vector<double> f_arr;
  std::vector<double> sigma;
  for (const TimedMean& p : pairs) {
    const double t = static_cast<double>(p.timestamp_us);
    if (options.pre_fm_only && !(t <= fm_t_us)) continue;
    t_us.push_back(t);
    f_arr.push_back(p.mean);
    // A deviation of 10 scales the residual by 0.1 and its square by 0.01.
    sigma.push_back(t <= fm_t_us ? 1.0 : 10.0);
  }
  if (t_us.size() < 2) return {};
  // With pre_fm_only every remaining deviation is 1, so passing them would change nothing.
  const bool use_sigma = options.weighted && !options.pre_fm_only;

  try {
    const RiseFitParams fit = fit_rise(t_us, f_arr, f0, fv, use_sigma ? &sigma : nullptr);
    const double tau_ms = fit.tau_us / 1000.0;
    // The plateau that the fitted model approaches as time grows.
    const double fm_curve = f0 + fit.amplitude;

    double ss_res = 0.0;
    double f_sum = 0.0;
    for (size_t i = 0; i < t_us.size(); ++i) {
      // Residuals here are unweighted even after a weighted fit, so R2 describes all fitted points
      // equally.
      const double d = f_arr[i] - ojip_rise_model(t_us[i], fit.tau_us, fit.amplitude, f0);
      ss_res += d * d;
      f_sum += f_arr[i];
    }
    const double f_mean = f_sum / static_cast<double>(f_arr.size());
    double ss_tot = 0.0;
    for (double v : f_arr) ss_tot += (v - f_mean) * (v - f_mean);
    std::optional<double> r2;
    // Identical means leave no variance to explain, so R2 stays empty while tau is still returned.
    if (ss_tot > 0.0) r2 = 1.0 - ss_res / ss_tot;

    log.info("PSDMeasurement tau_ms=" + text::fixed(tau_ms, 4) +
             " (n_fit=" + std::to_string(t_us.size()) + ", n_all=" + std::to_string(n_plottable) +
             ", pre_fm_only=" + text::boolean(options.pre_fm_only) +
             ", weighted=" + text::boolean(options.weighted) + ", F0=" + text::fixed(f0, 1) +
             ", Fm_true=" + text::fixed(fm_true, 1) + ", Fm_labeled=" +
             text::fixed(*fm_entry->mean, 1) + ", Fm_curve=" + text::fixed(fm_curve, 1) +
             ", R2=" + (r2 ? text::fixed(*r2, 4) : std::string("n/a")) + ")");
    return {tau_ms, r2, fm_curve};
  } catch (const std::exception& e) {
    log.warning(std::string("PSDMeasurement curve_fit failed: ") + e.what());
    return {};
  }
}

}  // namespace vx
