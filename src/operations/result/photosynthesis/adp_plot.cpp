/*
 * Turns the raw frames of the "ADP" measurement into summary metrics, a table and a plot. do_run()
 * averages each frame, pairs the averages with the header's monitor times by position, and hands
 * both series to the table and figure builders. The two series are brought to one length before
 * anything is derived from them, so metrics, table and plot describe the same points. Missing
 * inputs and exceptions alike end in a failure record, never a partial one.
 */
#include "operations/result/photosynthesis/adp_plot.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "measurements/kinetic/kinetic_means.h"
#include "operations/result/photosynthesis/series_figure.h"
#include "plot/colors.h"

namespace vx {
namespace {

// Divides by n, not n - 1: for 1 and 3 with mean 2 the squares sum to 2, and sqrt(2 / 2) gives 1.
// `v` must not be empty, which do_run() ensures by its branch for empty means.
double population_std(const std::vector<double>& v, double mean) {
  double sum = 0.0;
  for (double x : v) sum += (x - mean) * (x - mean);
  return std::sqrt(sum / static_cast<double>(v.size()));
}

}  // namespace

TableRows ADPCurve::_prepare_csv_rows(const std::vector<double>& timestamps,
                                      const std::vector<double>& fluorescences,
                                      const std::vector<std::string>& frame_names) {
  TableRows rows;
  rows.push_back({"Frame", "Timestamp (s)", "Mean Fluorescence"});
  // do_run() does not shorten the names with the other lists: with 5 frames and 4 timestamps it
  // passes 5 names but 4 means, and the minimum gives 4 rows.
  const size_t n = std::min({frame_names.size(), timestamps.size(), fluorescences.size()});
  for (size_t i = 0; i < n; ++i) {
    rows.push_back({frame_names[i], text::real(text::round(timestamps[i], 4)),
                    text::real(text::round(fluorescences[i], 4))});
  }
  return rows;
}

FigurePtr ADPCurve::_create_plot_figure(const std::vector<double>& timestamps,
                                        const std::vector<double>& fluorescences) {
  std::shared_ptr<plot::Figure> fig = dark_series_figure("ADP Probing Fluorescence Time Series");
  add_square_series(*fig, "Probing Fluorescence", BrenlowColors::BLUE_BACKGROUND.hex(), timestamps,
                    fluorescences);
  plot::Line line;
  line.x = timestamps;
  line.y = fluorescences;
  line.color = plot::color(BrenlowColors::BLUE_BACKGROUND.hex());
  line.alpha = 0.3;
  line.width = 1.0;
  line.zorder = 1.0;
  fig->axes.add(std::move(line));
  return fig;
}

ResultRecord ADPCurve::do_run(const CaptureSet& source_capture, const ResultMap*, const ParamMap&) {
  try {
    const Measurement* adp = source_capture.get_measurement("ADP");
    if (!adp) return ResultRecord::failure("ADP measurement not found in capture");
    const std::optional<Image>& mask = adp->mask();

    // The probing frames are the measurement's raw frames, in file order;
    // its image set holds only the curve picture.
    if (!adp->all_frames() || adp->all_frames()->empty()) {
      return ResultRecord::failure("No images found in ADP measurement");
    }
    const Measurement::Frames frames = adp->all_frames()->images();
    std::vector<double> means;
    // A mask without a single set pixel selects nothing to average, so it is treated like an
    // absent mask and the whole frame counts.
    if (mask && arr::count_nonzero(*mask) > 0) {
      means = frame_means(frames, MaskPixels(*mask));
    } else {
      means = frame_means(frames);
    }
    // Frames are named by their zero-based position, "0", "1" and so on.
    std::vector<std::string> names;
    names.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) names.push_back(std::to_string(i));

    if (!adp->header())
      return ResultRecord::failure("ADP measurement header not found for timestamps");
    std::vector<double> timestamps = adp->header()->get_monitor_times("TmPamMonitorTime");

    // A mismatch is logged, not fatal: both lists keep their leading entries, so 5 means against 4
    // timestamps lose the last mean. Equal lengths are also what _create_plot_figure() requires;
    // without the cut it would raise and the run would fail.
    if (means.size() != timestamps.size()) {
      logger.warning("Length mismatch: " + std::to_string(means.size()) + " frames vs " +
                     std::to_string(timestamps.size()) + " timestamps");
      const size_t n = std::min(means.size(), timestamps.size());
      means.resize(n);
      timestamps.resize(n);
    }

    const std::string k = *attributes()._operation_key;
    ValueMap metrics;
    // Reached with no means when the header gives no monitor times. The zeros avoid a division by
    // zero and dereferencing the end iterator that min_element and max_element return for an empty
    // range.
    if (means.empty()) {
      metrics[k + ".probing_average"] = 0.0;
      metrics[k + ".probing_min"] = 0.0;
      metrics[k + ".probing_max"] = 0.0;
      metrics[k + ".probing_std"] = 0.0;
    } else {
      const double average =
          std::accumulate(means.begin(), means.end(), 0.0) / static_cast<double>(means.size());
      metrics[k + ".probing_average"] = text::round(average, 3);
      metrics[k + ".probing_min"] = text::round(*std::min_element(means.begin(), means.end()), 3);
      metrics[k + ".probing_max"] = text::round(*std::max_element(means.begin(), means.end()), 3);
      // Takes the unrounded average, so the rounding of the reported mean does not leak into the
      // deviation.
      metrics[k + ".probing_std"] = text::round(population_std(means, average), 3);
    }
    metrics[k + ".num_frames"] = static_cast<int64_t>(means.size());
    // Span from first to last kept timestamp: 0.5, 1.5 and 4.0 give 3.5. A single point has no
    // span and gives 0.0, and the size check also keeps front() and back() off an empty list.
    metrics[k + ".duration_seconds"] =
        timestamps.size() >= 2 ? text::round(timestamps.back() - timestamps.front(), 3) : 0.0;

    ResultRecord record;
    record.metrics = std::move(metrics);
    record.agg_batch_table = _prepare_csv_rows(timestamps, means, names);
    record.images = OrderedMap<std::string, ResultImage>{};
    (*record.images)["adp_plot"] = _create_plot_figure(timestamps, means);
    return record;
  } catch (const std::exception& e) {
    logger.error(std::string("ADPProbing.run: Error - ") + e.what(), e);
    return ResultRecord::failure(std::string("Failed to calculate ADP probing fluorescence: ") +
                                 error_text(e));
  }
}

OperationModule adp_plot_module() { return result_operation_module<ADPCurve>(); }

}  // namespace vx
