/*
 * Provides the fluorescence operations with their parameter list, their run texts and a checked
 * rounding step. The first two fill the structures of the shared index code, and rounded_map()
 * calls the third for each non-integer pixel pair.
 */
#include "operations/result/photosynthesis/fluorescence_index.h"

#include <limits>

namespace vx {

std::vector<OperationParameter> FluorescenceIndexOperation::fluorescence_parameters(
    const std::string& include_histogram_description, const std::string& colormap_default,
    const std::string& colormap_description) {
  return index_parameters({.include_histogram_description = include_histogram_description,
                           .colormap_default = colormap_default,
                           .colormap_description = colormap_description});
}

// The two image keys are derived from the stem: "etr" gives "etr_colormap" and "etr_histogram".
// Changing a stem therefore renames both images in the result.
IndexTexts FluorescenceIndexOperation::index_texts(const FluorescenceTexts& t) {
  return IndexTexts{.operation_key = t.operation_key,
                    .picture_key = t.stem + "_colormap",
                    .picture_caption = t.picture_caption,
                    .histogram_key = t.stem + "_histogram",
                    .histogram_title = t.histogram_title,
                    .histogram_xlabel = t.histogram_xlabel,
                    .failure_prefix = t.failure_prefix,
                    .keeps_data = t.keeps_data,
                    .failure_log = t.failure_log,
                    .failure_log_attached = t.failure_log_attached};
}

bool FluorescenceIndexOperation::round_to_int32(double x, int32_t& out) {
  if (!std::isfinite(x)) return false;
  // The current rounding mode, to nearest with ties to even.
  const double r = std::nearbyint(x);
  // The range is tested after rounding and before the cast, which is undefined for values that do
  // not fit. 2147483647.4 rounds to the largest int32 and passes; 2147483647.5 rounds up and is
  // refused, leaving `out` untouched.
  if (r < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      r > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  out = static_cast<int32_t>(r);
  return true;
}

}  // namespace vx
