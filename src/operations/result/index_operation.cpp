#include "operations/result/index_operation.h"

#include <utility>

#include "capture/capture_group.h"

namespace vx {
namespace {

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

namespace {

// Arguments read before the run; bins only when the sequence asks.
class ReadIndexArgs final : public ResultArgs {
 public:
  ReadIndexArgs(const IndexRunArgs& args, std::function<int64_t()> bins)
      : args_(args), bins_(std::move(bins)) {}
  std::string colormap_name() const override { return args_.colormap_name; }
  int64_t stretch() const override { return args_.stretch; }
  bool include_histogram() const override { return args_.include_histogram; }
  bool include_csv() const override { return args_.include_csv; }
  int64_t bins() const override { return bins_(); }

 private:
  const IndexRunArgs& args_;
  std::function<int64_t()> bins_;
};

}  // namespace

ResultRecord IndexOperation::run_index(const CaptureSet& capture, const IndexTexts& texts,
                                       const IndexRunArgs& args, const ParamMap& params,
                                       const std::function<IndexImage()>& steps,
                                       const IndexHooks& hooks, vx::SourceLocation loc) const {
  try {
    const ReadIndexArgs read(args, [&] { return read_params(params).integer("bins"); });
    return image_record(capture, texts, read, steps(), hooks);
  } catch (const IndexRunStop& stop) {
    return ResultRecord::failure(stop.what());
  } catch (const std::exception& e) {
    return failure_record(texts, e, loc);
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

}  // namespace vx
