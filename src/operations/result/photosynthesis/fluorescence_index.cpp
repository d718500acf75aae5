#include "operations/result/photosynthesis/fluorescence_index.h"

#include <limits>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/logger.h"

namespace vx {
namespace {

// Below this many elements a loop stays on the calling thread.
constexpr size_t kParallelElements = size_t{1} << 16;

Value custom_colormap_choices() {
  ValueList names;
  for (std::string& name : ColormapMixin::get_custom_colormap_names_static()) {
    names.emplace_back(std::move(name));
  }
  return Value(std::move(names));
}

}  // namespace

std::vector<OperationParameter> FluorescenceIndexOperation::index_parameters(
    const std::string& include_histogram_description, const std::string& colormap_default,
    const std::string& colormap_description) {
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
      P({.name = "colormap_name",
         .param_type = T::CHOICE,
         .default_value = colormap_default,
         .choices = custom_colormap_choices(),
         .description = colormap_description}),
      P({.name = "stretch",
         .param_type = T::INT,
         .default_value = 10,
         .min_value = 1,
         .max_value = 500,
         .description = "Stretch factor for colormap (10=no stretch)"}),
  };
}

IndexArgs FluorescenceIndexOperation::read_index_args(const ParamMap& params,
                                                      const std::string& colormap_default) const {
  const ParamReader reader = read_params(params);
  IndexArgs a;
  a.include_histogram = reader.flag("include_histogram", true);
  a.include_csv = reader.flag("include_csv", true);
  a.colormap_name = reader.text("colormap_name", colormap_default);
  // A number only: integer() alone would also read a text of digits.
  static const Value kStretchDefault(10);
  if (const Value& stretch = reader.value("stretch", kStretchDefault);
      !(stretch.is_number() || stretch.is_bool())) {
    throw TypeError(std::string("Parameter 'stretch': expected int, got ") + stretch.kind_name());
  }
  a.stretch = reader.integer("stretch", 10);
  return a;
}

ResultRecord FluorescenceIndexOperation::run_index(
    const CaptureSet& capture, const IndexTexts& texts, const FailureForm& failure,
    const IndexArgs& args, const ParamMap& params, const std::function<IndexMap()>& compute,
    const IndexHooks& hooks, vx::SourceLocation loc) const {
  try {
    IndexMap index = compute();
    const std::optional<Image>& mask = capture.mask();

    ResultRecord record;
    record.metrics = _calculate_index_statistics(index.map, mask, texts.operation_key);
    if (texts.keeps_data) {
      record.data = OrderedMap<std::string, Image>{};
      (*record.data)[texts.operation_key] = index.map;
    }
    record.images = OrderedMap<std::string, ResultImage>{};
    record.histogram_csv_data = TableRows{};
    for (auto& [key, value] : index.extra_metrics) (*record.metrics)[key] = std::move(value);
    if (hooks.after_statistics) hooks.after_statistics(index.map, mask);

    ColormapOptions options;
    options.colormap_name = args.colormap_name;
    options.output_format = "RGB";
    options.stretch = args.stretch;
    options.mask = mask;
    options.value_range = texts.value_range;
    options.filename_legend = texts.picture_title;
    options.experiment_name = capture.name();
    // A custom table that cannot be applied has been logged by the colouring;
    // the record then has no picture.
    std::optional<Image> picture = _apply_colormap(index.map, options);
    if (hooks.after_colormap) hooks.after_colormap(picture.has_value());
    if (picture) (*record.images)[texts.picture_key()] = std::move(*picture);

    if (args.include_histogram || args.include_csv) {
      const int64_t bins = read_params(params).size("bins", 256);
      const HistogramData h = _generate_histogram(index.map, mask, bins, texts.value_range);
      (*record.metrics)[texts.operation_key + ".histogram.bins"] = bins;
      if (args.include_csv) {
        record.histogram_csv_data = _prepare_histogram_csv_rows(h.hist_values, h.bin_edges);
      }
      if (args.include_histogram) {
        (*record.images)[texts.histogram_key()] = _create_histogram_figure(
            h.hist_values, h.bin_edges, texts.histogram_title, texts.histogram_xlabel);
      }
    }
    return record;
  } catch (const MissingInput& missing) {
    return ResultRecord::failure(missing.what());
  } catch (const std::exception& e) {
    return failure_record(failure, e, loc);
  }
}

ResultRecord FluorescenceIndexOperation::failure_record(const FailureForm& failure,
                                                        const std::exception& e,
                                                        vx::SourceLocation loc) {
  if (failure.log_prefix) {
    if (failure.attach_failure) {
      logger.error(*failure.log_prefix, e, loc);
    } else {
      logger.error(*failure.log_prefix + e.what(), loc);
    }
  }
  return ResultRecord::failure(failure.record_prefix + e.what());
}

void FluorescenceIndexOperation::for_rows(int rows, size_t row_elements,
                                          const std::function<void(int, int)>& body) {
  if (rows <= 0) return;
  if (static_cast<size_t>(rows) * row_elements < kParallelElements) {
    body(0, rows);
    return;
  }
  cv::parallel_for_(cv::Range(0, rows),
                    [&](const cv::Range& range) { body(range.start, range.end); });
}

void FluorescenceIndexOperation::check_same_shape(const Image& first, const Image& other) {
  if (!first.same_size(other) || first.channels() != other.channels()) {
    throw ValueError("operands could not be broadcast together with shapes " + first.shape_text() +
                     " " + other.shape_text());
  }
}

bool FluorescenceIndexOperation::round_to_int32(double x, int32_t& out) {
  if (!std::isfinite(x)) return false;
  // The current rounding mode, to nearest with ties to even.
  const double r = std::nearbyint(x);
  if (r < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      r > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  out = static_cast<int32_t>(r);
  return true;
}

}  // namespace vx
