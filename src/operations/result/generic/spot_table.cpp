/*
 * Turns the spots and the label image stored in the capture's metadata into a table: a header,
 * then one row per spot with pixels inside the mask. The run checks the stored entry, measures the
 * region, tallies all the spot labels together and joins tallies to spots by their position. Areas
 * are counted afresh, whereas centroids and mean signals are taken as stored. The helpers throw on
 * malformed entries, and the run turns standard exceptions into a failure record.
 */
#include "operations/result/generic/spot_table.h"

#include <opencv2/core.hpp>

#include "capture/capture_group.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/text_form.h"
#include "operations/result/generic/label_kit.h"
#include "operations/result/index_operation.h"

namespace vx {
namespace {

constexpr const char* kNeedSpots =
    "Individual Spot Data requires 'Spray Spot Analysis' mask operation in workflow to provide "
    "pre-computed spot data.";

// Throws KeyError rather than giving a default, so one absent field fails the whole export. The
// reference points into the map and is good only while the map lives.
const Value& entry(const ValueMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw KeyError(key);
  return it->second;
}

const ValueMap& mapping(const Value& v, const std::string& what) {
  if (!v.is_map()) throw TypeError(what + " must be a mapping, got " + v.kind_phrase());
  return v.as_map();
}

// A stored measure as a real number.
double real_of(const ValueMap& spot, const std::string& key) {
  const Value& v = entry(spot, key);
  // A boolean is accepted as a number here; other kinds raise an error that names the field.
  if (!(v.is_number() || v.is_bool())) {
    throw TypeError(key + " must be a number, got " + v.kind_phrase());
  }
  return v.as_number();
}

// A spot's label: a whole number of 1 or more (0 is the background).
int64_t spot_label(const ValueMap& spot) {
  const Value& v = entry(spot, "label");
  if (!v.is_int())
    throw TypeError(std::string("Spot label must be a whole number, got ") + v.kind_phrase());
  if (v.as_int() < 1) {
    throw ValueError("Spot label must be 1 or more, got " + std::to_string(v.as_int()));
  }
  return v.as_int();
}

}  // namespace

const std::vector<std::string>& IndividualSpotData::CSV_HEADER() {
  static const std::vector<std::string> header = {"roi_area_pixels", "spot_centroid_x",
                                                  "spot_centroid_y", "spot_area_pixels",
                                                  "spot_mean_signal"};
  return header;
}

ResultRecord IndividualSpotData::do_run(const CaptureSet& source_capture, const ResultMap*,
                                        const ParamMap&) {
  try {
    const ValueMap& metadata = source_capture.operation_metadata();
    const auto found = metadata.find("spray_spot_data");
    if (found == metadata.end()) return ResultRecord::failure(kNeedSpots);
    const ValueMap& spot_data = mapping(found->second, "spray_spot_data");
    const ValueList& spots = entry(spot_data, "spots").as_list();
    const Image& label_image = entry(spot_data, "labels").as_image();

    const std::optional<Image>& mask = source_capture.mask();
    // The region is the set part of the mask or, without a mask, the whole label image: 100 rows
    // of 200 columns give 20000. The same figure is repeated in every row of the table.
    const int64_t region_area = mask
                                    ? cv::countNonZero(labels::set_pixels(*mask, label_image))
                                    : static_cast<int64_t>(label_image.rows()) * label_image.cols();

    std::vector<int64_t> wanted;
    wanted.reserve(spots.size());
    // Labels keep the order of the spots, because the row loop pairs tallies[i] with spots[i]. A
    // malformed spot is rejected here, before the counting pass.
    for (const Value& spot : spots) wanted.push_back(spot_label(mapping(spot, "spot")));
    // One counting pass, inside the mask, whatever the number of spots.
    const labels::LabelTallies counts = labels::tally_labels(label_image, wanted, mask);
    if (counts.any_negative) throw ValueError("Spot labels must not be negative");

    TableRows table;
    ValueList header;
    for (const std::string& name : CSV_HEADER()) header.emplace_back(name);
    table.push_back(std::move(header));
    for (size_t i = 0; i < spots.size(); ++i) {
      const int64_t area = counts.tallies[i].count;
      // A spot without pixels in the region gets no row. Its centroid and signal are not read
      // either, so a bad value there does not fail the export.
      if (area <= 0) continue;
      // No kind check is needed, since mapping() has already passed every spot while the labels
      // were collected.
      const ValueMap& spot = spots[i].as_map();
      table.push_back({region_area, text::round(real_of(spot, "centroid_x"), 1),
                       text::round(real_of(spot, "centroid_y"), 1), area,
                       text::round(real_of(spot, "mean_signal"), 2)});
    }
    // The header is not a spot, hence the minus 1. With no spots left the run still succeeds, with
    // a table of just the header.
    logger.info("IndividualSpotData: Exporting " + std::to_string(table.size() - 1) +
                " spots for region");
    ResultRecord record;
    record.agg_roi_batch = std::move(table);
    return record;
  } catch (const std::exception& e) {
    const std::string text = IndexOperation::failure_text(e);
    logger.error("IndividualSpotData: Error - " + text);
    return ResultRecord::failure("Failed to export individual spot data: " + text);
  }
}

OperationModule spot_table_module() { return result_operation_module<IndividualSpotData>(); }

}  // namespace vx
