#include "operations/result/index_operation.h"

#include <limits>

#include "capture/capture_group.h"
#include "core/array_ops.h"
#include "core/logger.h"
#include "core/text_form.h"

namespace vx {
namespace {

// Below this many elements a loop stays on the calling thread.
constexpr size_t kParallelElements = size_t{1} << 16;

OperationParameter include_histogram_parameter(const std::string& description) {
  return OperationParameter({.name = "include_histogram",
                             .param_type = ParameterType::BOOL,
                             .default_value = true,
                             .description = description});
}

OperationParameter bins_parameter() {
  return OperationParameter(
      {.name = "bins",
       .param_type = ParameterType::INT,
       .default_value = 256,
       .min_value = 10,
       .max_value = 1000,
       .description = "Number of histogram bins (only if histogram enabled)"});
}

OperationParameter include_csv_parameter() {
  return OperationParameter(
      {.name = "include_csv",
       .param_type = ParameterType::BOOL,
       .default_value = true,
       .description = "Include CSV data for histogram (only if histogram enabled)"});
}

Value custom_colormap_choices() {
  ValueList names;
  for (std::string& name : ColormapMixin::get_custom_colormap_names_static()) {
    names.emplace_back(std::move(name));
  }
  return Value(std::move(names));
}

}  // namespace

std::vector<OperationParameter> IndexOperation::index_parameters(const IndexParameterTexts& texts) {
  return {
      include_histogram_parameter(texts.include_histogram_description),
      bins_parameter(),
      include_csv_parameter(),
      OperationParameter({.name = "colormap_name",
                          .param_type = ParameterType::CHOICE,
                          .default_value = texts.colormap_default,
                          .choices = custom_colormap_choices(),
                          .description = texts.colormap_description}),
      OperationParameter({.name = "stretch",
                          .param_type = ParameterType::INT,
                          .default_value = 10,
                          .min_value = 1,
                          .max_value = 500,
                          .description = "Stretch factor for colormap (10=no stretch)"}),
  };
}

std::vector<OperationParameter> IndexOperation::channel_parameters(
    const std::string& include_histogram_description) {
  return {include_histogram_parameter(include_histogram_description), bins_parameter(),
          include_csv_parameter()};
}

IndexRunArgs IndexOperation::read_index_args(const ParamMap& params, bool include_histogram_default,
                                             const std::string& colormap_default) const {
  const ParamReader reader = read_params(params, {{"include_histogram", include_histogram_default},
                                                  {"colormap_name", colormap_default}});
  IndexRunArgs a;
  a.include_histogram = reader.flag("include_histogram");
  a.include_csv = reader.flag("include_csv");
  a.colormap_name = reader.text("colormap_name");
  a.stretch = reader.integer("stretch");
  return a;
}

IndexRunArgs IndexOperation::channel_args(const ParamMap& params,
                                          const std::string& colormap_name) const {
  const ParamReader reader = read_params(params);
  IndexRunArgs a;
  a.include_histogram = reader.flag("include_histogram");
  a.include_csv = reader.flag("include_csv");
  a.colormap_name = colormap_name;
  a.stretch = 10;
  return a;
}

ResultRecord IndexOperation::run_index(const CaptureSet& capture, const IndexTexts& texts,
                                       const IndexRunArgs& args, const ParamMap& params,
                                       const std::function<IndexImage()>& steps,
                                       const IndexHooks& hooks, vx::SourceLocation loc) const {
  try {
    IndexImage index = steps();
    const std::optional<Image>& mask = capture.mask();

    ResultRecord record;
    record.metrics = _calculate_index_statistics(index.image, mask, texts.operation_key);
    record.images = OrderedMap<std::string, ResultImage>{};
    if (texts.keeps_data) {
      record.data = OrderedMap<std::string, Image>{};
      (*record.data)[texts.operation_key] = index.image;
    }
    record.histogram_csv_data = TableRows{};
    for (auto& [key, value] : index.extra_metrics) (*record.metrics)[key] = std::move(value);
    if (hooks.after_statistics) hooks.after_statistics(index.image, mask);

    // Taken anew on every run: nothing of a run stays on the object.
    const ValueRange range = index.value_range ? *index.value_range : data_range(index.image);

    ColormapOptions options;
    options.colormap_name = args.colormap_name;
    options.output_format = "RGB";
    options.stretch = args.stretch;
    options.mask = mask;
    options.value_range = range;
    options.filename_legend = texts.picture_caption;
    options.experiment_name = capture.name();
    // A custom table that cannot be applied has been logged by the colouring;
    // the record then has no picture.
    std::optional<Image> picture = _apply_colormap(index.image, options);
    if (hooks.after_colormap) hooks.after_colormap(picture.has_value());
    if (picture) (*record.images)[texts.picture_key] = std::move(*picture);

    if (args.include_histogram || args.include_csv) {
      const int64_t bins = read_params(params).integer("bins");
      const HistogramData h = _generate_histogram(index.image, mask, bins, range);
      (*record.metrics)[texts.operation_key + ".histogram.bins"] = bins;
      if (args.include_csv) {
        record.histogram_csv_data = _prepare_histogram_csv_rows(h.hist_values, h.bin_edges);
      }
      if (args.include_histogram) {
        (*record.images)[texts.histogram_key] = _create_histogram_figure(
            h.hist_values, h.bin_edges, texts.histogram_title, texts.histogram_xlabel);
      }
    }
    return record;
  } catch (const IndexRunStop& stop) {
    return ResultRecord::failure(stop.what());
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    if (texts.failure_log && texts.failure_log_attached) {
      logger.error(*texts.failure_log, e, loc);
    } else if (texts.failure_log) {
      logger.error(*texts.failure_log + text, loc);
    }
    return ResultRecord::failure(texts.failure_prefix + text);
  }
}

ResultRecord IndexOperation::run_band(const CaptureSet& capture, const IndexTexts& texts,
                                      const std::string& band, const std::string& colormap_name,
                                      const std::string& missing_message, ValueRange range,
                                      const ParamMap& params) const {
  const IndexRunArgs args = channel_args(params, colormap_name);
  return run_index(capture, texts, args, params, [&] {
    Image image = capture.get_band(band);
    if (image.empty()) throw IndexRunStop(missing_message);
    return IndexImage{std::move(image), range};
  });
}

std::vector<Image> IndexOperation::required_bands(const CaptureSet& capture,
                                                  std::initializer_list<const char*> names) {
  std::vector<Image> bands;
  bands.reserve(names.size());
  for (const char* name : names) bands.push_back(capture.get_band(name));
  return bands;
}

bool IndexOperation::any_empty(const std::vector<Image>& images) {
  for (const Image& image : images)
    if (image.empty()) return true;
  return false;
}

ValueRange IndexOperation::data_range(const Image& image) {
  const auto finite = arr::minmax_finite(image);
  if (!finite) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    return {kNaN, kNaN};
  }
  return *finite;
}

void IndexOperation::for_rows(int rows, size_t row_elements,
                              const std::function<void(int, int)>& body) {
  if (rows <= 0) return;
  if (static_cast<size_t>(rows) * row_elements < kParallelElements) {
    body(0, rows);
    return;
  }
  cv::parallel_for_(cv::Range(0, rows),
                    [&](const cv::Range& range) { body(range.start, range.end); });
}

namespace {

// A message that is already a quoted text ('key', as a map lookup raises it).
bool is_quoted(const std::string& s) {
  return s.size() >= 2 && text::quoted(std::string_view(s).substr(1, s.size() - 2)) == s;
}

}  // namespace

std::string IndexOperation::failure_text(const std::exception& e) {
  if (dynamic_cast<const KeyError*>(&e) && !is_quoted(e.what())) return text::quoted(e.what());
  return e.what();
}

void IndexOperation::check_same_shape(const Image& first, const Image& other) {
  if (!first.same_size(other) || first.channels() != other.channels()) {
    throw ValueError("operands could not be broadcast together with shapes " + first.shape_text() +
                     " " + other.shape_text());
  }
}

}  // namespace vx
