/*
 * Turns the pulses of a PMT measurement into plant means, pairs them with times and delivers
 * metrics, a table and a figure in one record. do_run reads the light pulses, then the dark ones,
 * splits the monitor times by the number of light pulses and fills one PulseSeries that both
 * output helpers read. The helpers treat unequal lists differently: the table stops at the
 * shortest, the figure rejects them. Problems end either in a directly returned failure record or
 * in an exception that do_run catches, logs and converts.
 */
#include "operations/result/photosynthesis/pam_yields.h"

#include <exception>
#include <limits>
#include <numeric>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "core/ui_kit.h"
#include "measurements/kinetic/kinetic_means.h"
#include "measurements/kinetic/pmt_reading.h"
#include "operations/result/photosynthesis/series_figure.h"
#include "plot/colors.h"

namespace vx {
namespace {

// Means of pulse images over the plant: over the mask's set pixels when it
// has any, else over the whole image.
class PlantMean {
 public:
  // A mask without set pixels leaves pixels_ unset, so it is treated like no mask and no mean is
  // taken over an empty selection. The pixel selection is built once here and reused for each
  // image of the run.
  explicit PlantMean(const std::optional<Image>& mask) {
    if (mask) {
      MaskPixels pixels(*mask);
      if (pixels.count() > 0) pixels_ = std::move(pixels);
    }
  }
  double operator()(const Image& image) const {
    return pixels_ ? masked_mean(image, *pixels_) : plain_mean(image);
  }

 private:
  std::optional<MaskPixels> pixels_;
};

// The returned reference points into the pulse's own image map, so it is valid only while that
// pulse lives. An entry that holds an empty image counts as missing, and the label in the error
// tells which pulse lacks it.
const Image& pulse_image(const Measurement& pulse, const std::string& name,
                         const std::string& pulse_label) {
  const auto it = pulse.images().find(name);
  if (it == pulse.images().end() || it->second.empty()) {
    throw KeyError("Image " + name + " not found in " + pulse_label);
  }
  return it->second;
}

// A header time in seconds.
double header_seconds(const Header& header, const std::string& key) {
  if (!header.has_key(key)) throw KeyError("Header has no " + key);
  const Value v = header.get_value(key);
  if (!v.is_number()) {
    throw ValueError("Header value of " + key + " is not a number: " + Header::value_text(v));
  }
  // The header value is divided by a million, so 2500000 becomes 2.5 s. Absent and non-numeric
  // values have thrown by now, so neither can pass as time 0.
  return v.as_number() / 1000000.0;
}

// An empty list gives 0 instead of 0/0. A protocol without light pulses therefore reports 0 for
// the Fs' and Fm' averages, and num_pml_frames = 0 tells this apart from a measured zero.
double average(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::string cell(const Value& v) { return text::str(v); }

}  // namespace

TableRows PAMFluorescence::_prepare_csv_rows(const PulseSeries& series) {
  const auto& [pmd_timestamps, pml_timestamps, F0_list, Fm_list, Fs_prime_list, Fm_prime_list,
               F0_prime_time, F0_prime_val] = series;
  TableRows rows;
  rows.push_back({"Measurement", "Timestamp (s)", "Value"});
  // The shortest length keeps the index valid in all three lists: 2 times with 3 values each of F0
  // and Fm give 2 pairs of rows, and the third pulse is left out.
  const size_t dark = std::min({pmd_timestamps.size(), F0_list.size(), Fm_list.size()});
  for (size_t i = 0; i < dark; ++i) {
    rows.push_back({"F0", text::real(pmd_timestamps[i]), text::real(F0_list[i])});
    rows.push_back({"Fm", text::real(pmd_timestamps[i]), text::real(Fm_list[i])});
  }
  const size_t light =
      std::min({pml_timestamps.size(), Fs_prime_list.size(), Fm_prime_list.size()});
  for (size_t j = 0; j < light; ++j) {
    rows.push_back({"Fs'", text::real(pml_timestamps[j]), text::real(Fs_prime_list[j])});
    rows.push_back({"Fm'", text::real(pml_timestamps[j]), text::real(Fm_prime_list[j])});
  }
  rows.push_back({"F0'", text::real(F0_prime_time), cell(Value(F0_prime_val))});
  return rows;
}

FigurePtr PAMFluorescence::_create_plot_figure(const PulseSeries& series, const EventTimes& times) {
  const auto& [pmd_timestamps, pml_timestamps, F0_list, Fm_list, Fs_prime_list, Fm_prime_list,
               F0_prime_time, F0_prime_val] = series;
  std::shared_ptr<plot::Figure> fig = dark_series_figure("PAM Fluorescence Time Series");
  plot::Axes& ax = fig->axes;

  const struct {
    double x;
    BrenlowColor color;
    const char* label;
  } events[] = {{times.actinic_time, BrenlowColors::BLUE_BACKGROUND, "Actinic On"},
                {times.red_on_time, BrenlowColors::RED, "Red On"},
                {times.dark_on_time, BrenlowColors::GRAY, "Dark On"}};
  for (const auto& e : events) {
    plot::VLine line;
    line.x = e.x;
    line.color = plot::color(e.color.hex());
    line.style = plot::LineStyle::Dashed;
    line.width = 1.0;
    line.zorder = 1.0;
    line.label = e.label;
    ax.add(std::move(line));
  }

  add_square_series(*fig, "F0", BrenlowColors::AMBER.hex(), pmd_timestamps, F0_list);
  add_square_series(*fig, "Fm", BrenlowColors::RED.hex(), pmd_timestamps, Fm_list);
  // Testing Fs' alone is enough for both series, because do_run appends one Fs' and one Fm' per
  // light pulse. Without light pulses neither series is added to the figure.
  if (!Fs_prime_list.empty()) {
    add_square_series(*fig, "Fs'", BrenlowColors::LIGHT_GREEN.hex(), pml_timestamps, Fs_prime_list);
    add_square_series(*fig, "Fm'", BrenlowColors::MID_GREEN.hex(), pml_timestamps, Fm_prime_list);
  }
  // One-element lists let the single F0' point use the same helper as the pulse series.
  add_square_series(*fig, "F0'", BrenlowColors::DARK_GREEN.hex(), {F0_prime_time}, {F0_prime_val});
  return fig;
}

ResultRecord PAMFluorescence::do_run(const CaptureSet& source_capture, const ResultMap*,
                                     const ParamMap&) {
  try {
    const Measurement* measurement = source_capture.get_measurement("PMT");
    if (!measurement) return ResultRecord::failure("PMT measurement not found in capture");
    const PlantMean mean(measurement->mask());

    // Only the protocol type holds pulses.
    const auto* pmt = dynamic_cast<const PMTMeasurement*>(measurement);
    // For another measurement type both pmt and pulses are null. The PMD test further down then
    // returns, and the later uses of pmt without a null check depend on that return.
    const PMTMeasurement::Pulses* pulses = pmt ? &pmt->measurements() : nullptr;

    std::vector<double> fs_prime, fm_prime;
    if (pulses && pulses->count("PML")) {
      size_t n = 0;
      for (const auto& pulse : pulses->at("PML")) {
        // The increment comes first, so the labels in error messages count from 1. An absent PML
        // entry is no error and leaves both light lists empty.
        const std::string label = "light pulse " + std::to_string(++n);
        fs_prime.push_back(mean(pulse_image(*pulse, "Fs_prime", label)));
        fm_prime.push_back(mean(pulse_image(*pulse, "Fm_prime", label)));
      }
    }
    if (!pulses || !pulses->count("PMD")) {
      return ResultRecord::failure("No PMD measurements found in PMT data");
    }
    std::vector<double> f0, fm;
    size_t n = 0;
    for (const auto& pulse : pulses->at("PMD")) {
      const std::string label = "dark pulse " + std::to_string(++n);
      f0.push_back(mean(pulse_image(*pulse, "F0", label)));
      fm.push_back(mean(pulse_image(*pulse, "Fm", label)));
    }
    const PMTMeasurement::PulseList& dark_pulses = pulses->at("PMD");
    // The empty test must come first, since back() on an empty list is undefined. The last dark
    // pulse's header supplies the times of the whole series, light pulses included.
    if (dark_pulses.empty() || !dark_pulses.back()->header()) {
      return ResultRecord::failure("No PMD measurement header found for timestamps");
    }

    // The first monitor time is the dark-adapted pulse's, the next L the
    // light pulses', the rest the dark-recovery pulses'.
    const std::vector<double> times =
        dark_pulses.back()->header()->get_monitor_times("TmPamMeasTime");
    const size_t light_count = fs_prime.size();
    // With 3 light pulses and 6 times light_end is 4: indices 1 to 3 are light times, and 0, 4 and
    // 5 are dark times. With only 3 times it is capped at 3, which leaves two light times for
    // three pulses; the figure rejects such a mismatch, so the run ends in the failure record.
    const size_t light_end = std::min(times.size(), 1 + light_count);
    std::vector<double> pml_times(times.begin() + 1, times.begin() + light_end);
    std::vector<double> pmd_times{times.front()};
    // The condition keeps the start iterator from running past the end when there are fewer times
    // than pulses.
    if (times.size() > 1 + light_count) {
      pmd_times.insert(pmd_times.end(), times.begin() + 1 + light_count, times.end());
    }

    // Without a frame of its own F0' was not measured: absent (NaN in the
    // table and the metric, no point in the figure), not 0.
    double f0_prime_value = std::numeric_limits<double>::quiet_NaN();
    // F0' is looked up among the images of the PMT measurement itself, not in a pulse.
    const auto f0p = pmt->images().find("F0_prime");
    if (f0p != pmt->images().end() && !f0p->second.empty()) {
      f0_prime_value = mean(f0p->second);
    } else {
      logger.warning(
          "PAMFluorescence.run: The capture has no F0' frame after its last pulse - F0' is left "
          "out of the time series (nan)");
    }

    if (!pmt->header()) throw ValueError("PMT measurement has no header");
    const Header& header = *pmt->header();
    // This header belongs to the PMT measurement, unlike the dark pulse's header that gave the
    // monitor times. All four keys are required: the F0' time must be present even when the F0'
    // frame is not, or the run fails.
    const double f0_prime_time = header_seconds(header, "TmPamTimeF0p");
    const double actinic_time = header_seconds(header, "TmPamTimeActinicOn");
    const double red_on_time = header_seconds(header, "TmPamTimeFrRdOn");
    const double dark_on_time = header_seconds(header, "TmPamTimeDarkOn");

    const std::string k = *attributes()._operation_key;
    ValueMap metrics;
    metrics[k + ".F0.average"] = text::round(average(f0), 3);
    metrics[k + ".Fm.average"] = text::round(average(fm), 3);
    metrics[k + ".Fs_prime.average"] = text::round(average(fs_prime), 3);
    metrics[k + ".Fm_prime.average"] = text::round(average(fm_prime), 3);
    metrics[k + ".F0_prime"] = text::round(f0_prime_value, 3);
    // Both counts must be taken before the lists are moved into the series below, after which
    // their sizes no longer tell the number of pulses.
    metrics[k + ".num_pml_frames"] = static_cast<int64_t>(fs_prime.size());
    metrics[k + ".num_pmd_frames"] = static_cast<int64_t>(f0.size());
    metrics[k + ".actinic_timestamp"] = text::round(actinic_time, 3);
    metrics[k + ".red_on_timestamp"] = text::round(red_on_time, 3);
    metrics[k + ".dark_on_timestamp"] = text::round(dark_on_time, 3);

    ResultRecord record;
    record.metrics = std::move(metrics);
    // The series take the lists: nothing reads them after this.
    const PulseSeries series{std::move(pmd_times), std::move(pml_times), std::move(f0),
                             std::move(fm),        std::move(fs_prime),  std::move(fm_prime),
                             f0_prime_time,        f0_prime_value};
    record.agg_batch_table = _prepare_csv_rows(series);
    // The optional image map has to be created before the next statement dereferences it to store
    // the figure.
    record.images = OrderedMap<std::string, ResultImage>{};
    (*record.images)["pam_fluorescence"] =
        _create_plot_figure(series, {actinic_time, red_on_time, dark_on_time});
    return record;
  } catch (const std::exception& e) {
    logger.error(std::string("PAMFluorescence.run: Error - ") + e.what(), e);
    return ResultRecord::failure(std::string("Failed to calculate PAM fluorescence time series: ") +
                                 error_text(e));
  }
}

OperationModule pam_yields_module() {
  return result_operation_module<PAMFluorescence>("photosynthesis", "pam_yields");
}

}  // namespace vx
