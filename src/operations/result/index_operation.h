#pragma once
// The index family of result operations, whose arguments are read before
// any step and whose record comes from image_result.h's sequence: NDRE, NDVI,
// the chlorophyll and anthocyanin indices, alpha, GLI, the red, green, blue
// and hue analyses, the GFP channel analysis, and the fluorescence yields and
// quenching coefficients (photosynthesis/fluorescence_index.h).
//
// A member derives from IndexOperation, declares its class attributes and
// parameters (index_parameters() or channel_parameters()), reads its
// arguments before any step (read_index_args() / channel_args(), with the
// declared defaults) and hands its own steps, the bands and the per-pixel
// image, to run_index():
//
//   ResultRecord ChlorophyllIndex::do_run(const CaptureSet& capture, const ResultMap*,
//                                         const ParamMap& params) {
//     const IndexRunArgs args = read_index_args(params);
//     return run_index(capture, texts(), args, params, [&] {
//       const std::vector<Image> b = required_bands(capture, {"RedEdge", "NIR"});
//       if (any_empty(b)) throw IndexRunStop("Required bands ...");
//       return IndexImage{chlorophyll_index(b[0], b[1]), ValueRange{0.0, 10.0}};
//     });
//   }
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/source_location.h"
#include "core/value.h"
#include "operations/result/image_result.h"

namespace vx {

class CaptureSet;

using IndexTexts = ResultTexts;

// The cells of the five-parameter list in which the members differ.
using IndexParameterTexts = ImageParameterTexts;

// The arguments of one run that are read before its first step.
struct IndexRunArgs {
  bool include_histogram{};
  bool include_csv{};
  std::string colormap_name;
  int64_t stretch{};
};

// Ends a run with an "error" record holding exactly this text (no failure
// prefix): the members' messages for a band that is present but empty.
class IndexRunStop : public std::runtime_error {
 public:
  explicit IndexRunStop(const std::string& message) : std::runtime_error(message) {}
};

class IndexOperation : public ImageResultOperation {
 public:
  // image_parameters(): include_histogram, bins (10..1000), include_csv,
  // colormap_name (choices: the custom colour tables as they are when
  // called) and stretch (1..500).
  static std::vector<OperationParameter> index_parameters(const IndexParameterTexts& texts);
  // include_histogram, bins, include_csv.
  static std::vector<OperationParameter> channel_parameters(
      const std::string& include_histogram_description);

  // The switches, colormap_name and stretch; an absent one takes its
  // declared default, or its entry in `call_defaults` where the member's
  // run states one of its own. A switch given as text, a colormap_name that
  // is not text or a stretch that is not a number raises TypeError naming
  // it; a fractional stretch is truncated toward zero.
  IndexRunArgs read_index_args(const ParamMap& params, ParamMap call_defaults = {}) const;
  // The switches; the colour map is `colormap_name` at stretch 10.
  IndexRunArgs channel_args(const ParamMap& params, const std::string& colormap_name) const;

  // `steps` gives the image, then image_record() makes the record with
  // these arguments (bins read from `params` only when used, held to
  // 10..1000, so a count that is never used is never refused). IndexRunStop
  // ends the run with its own text; any other failure gives
  // failure_record(); nothing computed so far is kept.
  ResultRecord run_index(const CaptureSet& capture, const IndexTexts& texts,
                         const IndexRunArgs& args, const ParamMap& params,
                         const std::function<IndexImage()>& steps, const IndexHooks& hooks = {},
                         vx::SourceLocation loc = vx::SourceLocation::current()) const;

  // The run sequence of one band as stored (the colour-channel and hue
  // analyses): the band `band` of the capture, `missing_message` when it is
  // stored empty, the colour map `colormap_name` at stretch 10 over `range`.
  ResultRecord run_band(const CaptureSet& capture, const IndexTexts& texts, const std::string& band,
                        const std::string& colormap_name, const std::string& missing_message,
                        ValueRange range, const ParamMap& params) const;

  // The bands in order, each looked up with CaptureSet::get_band (a missing
  // name raises its KeyError); an empty stored band comes back empty.
  static std::vector<Image> required_bands(const CaptureSet& capture,
                                           std::initializer_list<const char*> names);
  static bool any_empty(const std::vector<Image>& images);
};

}  // namespace vx
