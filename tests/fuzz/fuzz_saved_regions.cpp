// The saved boxes of a locked "Auto ROI" step as a workflow file holds them:
// the step's parameters from YAML, the region lock on, then the regions a
// results run restores (with the labels that name their results folders)
// and the mask step over the same boxes. Layout of an input: byte 0 the
// capture's rows (1 to 64), byte 1 its columns (1 to 64), then the step's
// parameters as a YAML mapping ("_saved_regions": [...]).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "capture/capture_group.h"
#include "capture/measurement_core.h"
#include "core/errors.h"
#include "core/serialisation.h"
#include "core/text_form.h"
#include "fuzz_support.h"
#include "operations/framework/base.h"
#include "operations/mask/regions/roi_finder.h"

namespace {

using vx::fuzz::require;

// One frame of the capture's size.
class OneFrame : public vx::Measurement {
 public:
  OneFrame(int rows, int cols) : Measurement(std::string("PSD"), std::nullopt, nullptr, nullptr) {
    auto images = std::make_shared<vx::ImageSet>();
    (*images)["Fm"] = vx::Image::zeros(rows, cols, vx::DType::UInt16);
    set_images(std::move(images));
  }
  std::unique_ptr<vx::Measurement> clone() const override {
    return std::make_unique<OneFrame>(*this);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::start_on_one_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int rows = 1 + data[0] % 64;
  const int cols = 1 + data[1] % 64;
  vx::Value doc;
  try {
    doc = vx::parse_yaml(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2),
                         "workflow.yaml");
  } catch (const vx::Error&) {
    return 0;
  }
  if (!doc.is_map()) return 0;
  vx::ParamMap params = doc.as_map();
  params["lock_regions"] = true;
  const size_t saved = params.count("_saved_regions") && params.at("_saved_regions").is_list()
                           ? params.at("_saved_regions").as_list().size()
                           : 0;

  vx::CaptureSet::Measurements measurements;
  measurements["PSD"] = std::make_shared<OneFrame>(rows, cols);
  const vx::CaptureSet capture("E1P1N1", nullptr, std::move(measurements));

  try {
    vx::AutoRoi op;
    vx::ParamMap run_params = params;
    const vx::RoiRegions regions = op.get_roi_regions(capture, run_params);
    require(regions.size() <= saved, "at most one region per saved box");
    std::set<std::string> folders;
    for (const vx::RoiRegion& r : regions) {
      require(vx::region_label_usable(r.label), "every label can name a results folder");
      require(folders.insert(vx::text::lower(r.label)).second, "no two regions share a folder");
    }
  } catch (const vx::Error&) {
    // A saved box that is not a mapping of numbers, or no saved boxes at all.
  }

  try {
    vx::AutoRoi op;
    const vx::Image current = vx::Image::zeros(rows, cols, vx::DType::Bool);
    const std::optional<vx::Image> mask = op.apply(capture, current, params);
    require(mask && mask->rows() == rows && mask->cols() == cols, "a mask of the capture's size");
  } catch (const vx::Error&) {
    // The same refusals, or a step without saved boxes and no objects.
  }
  return 0;
}
