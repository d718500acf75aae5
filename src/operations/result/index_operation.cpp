/*
 * Runs the index family's operations: arguments are read first, then the member's own steps give a
 * per-pixel image, and image_record() turns that image into the record. run_index() is the centre,
 * and run_band() is a ready-made caller of it for members whose image is simply one stored band.
 * Failures inside run_index() become "error" records, while those raised by read_index_args() or
 * channel_args() reach the caller, since both run before its try block.
 */
#include "operations/result/index_operation.h"

#include <utility>

#include "capture/capture_group.h"

namespace vx {
namespace {

Value custom_colormap_choices() {
  ValueList names;
  for (std::string& name : ColormapMixin::get_custom_colormap_names_static()) {
    names.emplace_back(std::move(name));
  }
  return Value(std::move(names));
}

}  // namespace

std::vector<OperationParameter> IndexOperation::index_parameters(const IndexParameterTexts& texts) {
  return image_parameters(texts, custom_colormap_choices());
}

std::vector<OperationParameter> IndexOperation::channel_parameters(
    const std::string& include_histogram_description) {
  return histogram_parameters(include_histogram_description);
}

IndexRunArgs IndexOperation::read_index_args(const ParamMap& params, ParamMap call_defaults) const {
  const ParamReader reader = read_params(params, std::move(call_defaults));
  return {.include_histogram = reader.flag("include_histogram"),
          .include_csv = reader.flag("include_csv"),
          .colormap_name = reader.text("colormap_name"),
          .stretch = reader.integer("stretch")};
}

// channel_parameters() declares neither colormap_name nor stretch, so both are supplied here
// instead of being looked up in `params`.
IndexRunArgs IndexOperation::channel_args(const ParamMap& params,
                                          const std::string& colormap_name) const {
  const ParamReader reader = read_params(params);
  return {.include_histogram = reader.flag("include_histogram"),
          .include_csv = reader.flag("include_csv"),
          .colormap_name = colormap_name,
          .stretch = 10};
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
  // Held by reference: the IndexRunArgs must outlive this object, which holds because run_index()
  // builds it on the stack and drops it before returning.
  const IndexRunArgs& args_;
  std::function<int64_t()> bins_;
};

}  // namespace

ResultRecord IndexOperation::run_index(const CaptureSet& capture, const IndexTexts& texts,
                                       const IndexRunArgs& args, const ParamMap& params,
                                       const std::function<IndexImage()>& steps,
                                       const IndexHooks& hooks, vx::SourceLocation loc) const {
  try {
    // The lambda delays the bins lookup until image_record() asks. steps() is evaluated before
    // image_record() is entered, so a refused bins value shows up only after the image was
    // computed, and then as a failure_record().
    const ReadIndexArgs read(args, [&] { return read_params(params).integer("bins"); });
    return image_record(capture, texts, read, steps(), hooks);
  } catch (const IndexRunStop& stop) {
    // Must stand before the std::exception handler: IndexRunStop derives from std::runtime_error,
    // and the general handler would add the failure prefix to its text.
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
    // Only a band that is stored empty gives `missing_message` unprefixed; an exception from
    // get_band() takes the failure_record() path.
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
