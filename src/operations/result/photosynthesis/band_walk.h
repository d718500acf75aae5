#pragma once
// Where the fluorescence index operations find their inputs: band tables
// walked over the capture's measurements, the "bands not found" text, the
// maps earlier operations of the same pass left in `previous_results`, and
// F0' taken from the calculated-F0' operation when no measurement holds it.
#include <optional>
#include <string>
#include <vector>

#include "core/image.h"
#include "operations/framework/op_core.h"

namespace vx {

class CaptureSet;

// One row of a band table: a measurement type code and, for each band in
// the table's order, the name of the image holding it in that measurement
// (none: the type does not supply the band).
struct BandRow {
  std::string type_code;
  std::vector<std::optional<std::string>> images;
};
using BandTable = std::vector<BandRow>;

// Each band from the first row, in table order, whose measurement the
// capture holds and which gives that image, so one result may combine
// images of several measurements. A failing fetch ends the work on its row
// (what the row gave before stays); the walk stops once every band is found.
std::vector<std::optional<Image>> walk_bands(const CaptureSet& capture, const BandTable& table);

// The first row whose measurement the capture holds and gives every image
// of the row (a failing fetch passes the row over), with its images.
struct ChosenRow {
  std::string type_code;
  std::vector<Image> images;
};
std::optional<ChosenRow> first_complete_row(const CaptureSet& capture, const BandTable& table);

// One fixed image of the PAM protocol ("PMT"): the band's name in messages
// and the image's name.
struct ProtocolBand {
  std::string band;   // "Fm''"
  std::string image;  // "DarkRecovery_Fm"
};
// The bands' images in order. A lookup that fails is IndexRunStop
// "Required band (<band> - <image>) not found in PMT measurement" at once; a
// lookup that gives none (no "PMT" measurement, or no such image) is
// IndexRunStop `missing` once every lookup is made.
std::vector<Image> protocol_images(const CaptureSet& capture,
                                   const std::vector<ProtocolBand>& bands,
                                   const std::string& missing);

// `prefix`, the members of the first group of `required` joined by ", ",
// ". Available: " and the capture's measurement types joined by ", ".
std::string bands_not_found_text(const std::string& prefix, const RequiredMeasurements& required,
                                 const CaptureSet& capture);

// The map an earlier operation of the pass left: the record of `key`, its
// "data", in it `key`. IndexRunStop `missing_record` when there are no
// previous results or no record of `key`; IndexRunStop `missing_map` when
// the record holds no such map (a failed operation's record holds none).
Image previous_map(const ResultMap* previous_results, const std::string& key,
                   const std::string& missing_record, const std::string& missing_map);
// The same without failing: none when any level is missing.
std::optional<Image> find_previous_map(const ResultMap* previous_results, const std::string& key);

// The measurement group of the operations that combine light- and
// dark-adapted images: a PAM protocol, both induction types, both PAM pulse
// types, or NPQ.
inline RequiredMeasurements light_and_dark_requirements() {
  return RequiredMeasurements::any({"PMT", std::vector<std::string>{"PSL", "PSD"},
                                    std::vector<std::string>{"PML", "PMD"}, "NPQ"});
}

inline constexpr const char* kF0PrimeOperation = "photosynthesis.f0p_estimate";

// Where F0' came from, as the "<key>.f0_prime_source" metric tells.
struct F0Prime {
  Image image;
  std::string source;  // "measured" or "calculated"
};

// The measured F0' when a walk found one; else the calculated-F0' map of
// `previous_results` ("F0' not found in measurements and F0PrimeCalculated
// operation not run" without its record, "F0' data not found in
// F0PrimeCalculated operation result" without its map, as IndexRunStop).
F0Prime f0_prime(const std::optional<Image>& measured, const ResultMap* previous_results);

}  // namespace vx
