/*
 * Builds the result record for operations that compute an image of values: statistics over the
 * mask, a colour-mapped picture and, if switched on, a histogram as figure and table. The masked
 * values are gathered once for both statistics and histogram, and the picture shares its value
 * range with the histogram. Hooks let an operation step in after the statistics or after the
 * colouring. The remaining functions list the user parameters, check image shapes and turn
 * exceptions into failure records.
 */
#include "operations/result/image_result.h"

#include <limits>
#include <span>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/parallel_loops.h"
#include "core/text_form.h"

namespace vx {

std::vector<OperationParameter> ImageResultOperation::histogram_parameters(
    const std::string& include_histogram_description) {
  using P = OperationParameter;
  using T = ParameterType;
  return {
      P({.name = "include_histogram",
         .param_type = T::BOOL,
         .default_value = true,
         .description = include_histogram_description}),
      P({.name = "bins",
         .param_type = T::INT,
         .default_value = 256,
         .min_value = 10,
         .max_value = 1000,
         .description = "Number of histogram bins (only if histogram enabled)"}),
      P({.name = "include_csv",
         .param_type = T::BOOL,
         .default_value = true,
         .description = "Include CSV data for histogram (only if histogram enabled)"}),
  };
}

std::vector<OperationParameter> ImageResultOperation::image_parameters(
    const ImageParameterTexts& texts, Value colormap_choices,
    std::vector<OperationParameter> before_stretch) {
  std::vector<OperationParameter> list = histogram_parameters(texts.include_histogram_description);
  list.push_back(OperationParameter({.name = "colormap_name",
                                     .param_type = ParameterType::CHOICE,
                                     .default_value = texts.colormap_default,
                                     .choices = std::move(colormap_choices),
                                     .description = texts.colormap_description}));
  // The caller's own parameters go between the colormap and the stretch factor. The list was taken
  // by value, so its items can be moved out.
  for (OperationParameter& p : before_stretch) list.push_back(std::move(p));
  list.push_back(
      OperationParameter({.name = "stretch",
                          .param_type = ParameterType::INT,
                          .default_value = 10,
                          .min_value = 1,
                          .max_value = 500,
                          .description = "Stretch factor for colormap (10=no stretch)"}));
  return list;
}

ResultRecord ImageResultOperation::image_record(const CaptureSet& capture, const ResultTexts& texts,
                                                const ResultArgs& args, IndexImage result,
                                                const IndexHooks& hooks) const {
  const std::optional<Image>& mask = capture.mask();
  ResultRecord record;
  // One gather of the masked values serves the statistics and the histogram.
  const MaskedValues gathered = gather_masked_values(result.image, mask);
  // The span owns nothing: gathered has to outlive both the statistics task and the histogram.
  const std::span<const double> values = gathered.values();
  // The statistics' sums run in order on one thread: they are taken beside
  // the colouring, which runs on the others. A hook after them makes them
  // come first.
  SideTask<ValueMap> statistics;
  if (!hooks.after_statistics) {
    statistics =
        run_beside([values, &texts] { return _index_statistics_of(values, texts.operation_key); });
  }
  // To be called once per record, as it collects the side task's result and moves the extra
  // metrics out. If no task was started, the statistics are computed here. Extra metrics are
  // written last, so one with the same key replaces a statistic.
  auto take_statistics = [&] {
    record.metrics =
        statistics.valid() ? statistics.get() : _index_statistics_of(values, texts.operation_key);
    for (auto& [key, value] : result.extra_metrics) (*record.metrics)[key] = std::move(value);
  };
  if (hooks.after_statistics) {
    take_statistics();
    hooks.after_statistics(result.image, mask);
  }
  record.images = OrderedMap<std::string, ResultImage>{};
  if (texts.keeps_data) {
    record.data = OrderedMap<std::string, Image>{};
    (*record.data)[texts.operation_key] = result.image;
  }
  record.histogram_csv_data = TableRows{};

  // A range given with the result is used as it is; otherwise it comes from the whole image,
  // including pixels outside the mask.
  const ValueRange range = result.value_range ? *result.value_range : data_range(result.image);

  ColormapOptions options;
  options.colormap_name = args.colormap_name();
  options.output_format = "RGB";
  options.stretch = args.stretch();
  options.mask = mask;
  options.value_range = range;
  options.filename_legend = texts.picture_caption;
  options.experiment_name = capture.name();
  std::optional<Image> picture = _apply_colormap(result.image, options);
  // The hook learns whether a picture was made. Without an after_statistics hook the metrics are
  // not in the record yet at this point.
  if (hooks.after_colormap) hooks.after_colormap(picture.has_value());
  if (picture) (*record.images)[texts.picture_key] = std::move(*picture);
  // This must come before the histogram step, which writes through record.metrics; until now that
  // optional holds no value.
  if (!hooks.after_statistics) take_statistics();

  const bool include_histogram = args.include_histogram();
  const bool include_csv = args.include_csv();
  // One histogram serves both outputs, so either switch is enough to compute it. With both off
  // there is no bins metric, and the table stays present but empty.
  if (include_histogram || include_csv) {
    const int64_t bins = args.bins();
    const HistogramData h = _histogram_of(values, bins, range);
    (*record.metrics)[texts.operation_key + ".histogram.bins"] = bins;
    if (include_csv) {
      record.histogram_csv_data = _prepare_histogram_csv_rows(h.hist_values, h.bin_edges);
    }
    if (include_histogram) {
      (*record.images)[texts.histogram_key] = _create_histogram_figure(
          h.hist_values, h.bin_edges, texts.histogram_title, texts.histogram_xlabel);
    }
  }
  return record;
}

ResultRecord ImageResultOperation::failure_record(const ResultTexts& texts, const std::exception& e,
                                                  vx::SourceLocation loc) {
  const std::string text = failure_text(e);
  // With the attached flag the logger gets the fixed message and the exception itself; otherwise
  // the error text is appended to the message. Without a failure_log nothing is logged here, but
  // the failure record is still returned.
  if (texts.failure_log && texts.failure_log_attached) {
    logger.error(*texts.failure_log, e, loc);
  } else if (texts.failure_log) {
    logger.error(*texts.failure_log + text, loc);
  }
  return ResultRecord::failure(texts.failure_prefix + text);
}

namespace {

// A message that is already a quoted text ('key', as a map lookup raises it).
bool is_quoted(const std::string& s) {
  // Strips the outer characters, quotes the rest again and compares: 'bins' comes back unchanged
  // and counts as quoted, while a bare bins does not. The length test keeps size() - 2 from
  // wrapping around.
  return s.size() >= 2 && text::quoted(std::string_view(s).substr(1, s.size() - 2)) == s;
}

}  // namespace

std::string ImageResultOperation::failure_text(const std::exception& e) {
  // A KeyError may carry just the bare key, which would read poorly as a message, so it is quoted
  // once; a key already in quotes is not quoted twice.
  if (dynamic_cast<const KeyError*>(&e) && !is_quoted(e.what())) return text::quoted(e.what());
  return error_text(e);
}

ValueRange ImageResultOperation::data_range(const Image& image) {
  const auto finite = arr::minmax_finite(image);
  // With no finite value there are no extremes to return, so both ends become NaN and callers must
  // expect that.
  if (!finite) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    return {kNaN, kNaN};
  }
  return *finite;
}

void ImageResultOperation::check_same_shape(const Image& first, const Image& other, size_t number) {
  // Channel counts must agree as well as the size. The number only names the other image in the
  // message, where the first is called image 1.
  if (!first.same_size(other) || first.channels() != other.channels()) {
    throw ValueError(
        shape_mismatch("input image 1", first, "input image " + std::to_string(number), other));
  }
}

}  // namespace vx
